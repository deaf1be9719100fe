// Holds the records a select found and moves over them, one current record at a time. The rows
// take one of three forms: a list of oid segments filled through addToSelection, the table's own
// record chain when allRecordsMode is set, or currId alone after selectRecord. A select resets the
// cursor, lets the database fill it, then calls moveFirst. The move methods change currId but
// leave the record buffer as it was; fetchCurrent unpacks the record that currId names, and
// updates and removals act on that same oid.
#define DB_SOURCE_UNIT "engine\\cursor"

#include "zelvo/cursor.h"
#include "zelvo/database.h"
#include "storage/context.h"
#include "storage/store.h"

#include <algorithm>

void dbOidSelection::add(oid_t oid)
{
    // A new segment is started only when an oid is about to go into it, so a segment made here
    // does not stay empty. moveFirst, moveLast and removeCurrent rely on this when they read a row
    // without checking count.
    if (tail == nullptr || tail->count == dbSelectionSegment::capacity) {
        dbSelectionSegment* seg = spare != nullptr ? spare : new dbSelectionSegment;
        spare = nullptr;
        seg->prev = tail;
        seg->next = nullptr;
        seg->count = 0;
        if (tail != nullptr) {
            tail->next = seg;
        } else {
            head = seg;
        }
        tail = seg;
    }
    tail->rows[tail->count++] = oid;
    size += 1;
}

void dbOidSelection::addNonNull(const oid_t* oids, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (oids[i] != 0) {
            add(oids[i]);
        }
    }
}

// Hands each segment to release, which keeps one as the spare for the next add and deletes the
// others. The loop itself leaves head null, so just the remaining fields need resetting.
void dbOidSelection::clear()
{
    while (head != nullptr) {
        // Read the link first: release may delete the segment.
        dbSelectionSegment* next = head->next;
        release(head);
        head = next;
    }
    tail = currSegment = nullptr;
    size = posInSegment = 0;
}

// Splices the other list on without copying rows and takes over its segments, so `other` must be
// left empty or both would free them. The old tail may be only partly full, which is why walks go
// by each segment's count and not by capacity.
void dbOidSelection::join(dbOidSelection& other)
{
    if (other.head == nullptr) {
        return;
    }
    if (tail != nullptr) {
        tail->next = other.head;
        other.head->prev = tail;
    } else {
        head = other.head;
    }
    tail = other.tail;
    size += other.size;
    other.head = other.tail = other.currSegment = nullptr;
    other.size = 0;
}

void dbOidSelection::reverse()
{
    // The links are swapped before the loop steps, so prev now holds the old next and the walk
    // still runs from the old head to the old tail.
    for (dbSelectionSegment* seg = head; seg != nullptr; seg = seg->prev) {
        std::swap(seg->next, seg->prev);
        std::reverse(seg->rows, seg->rows + seg->count);
    }
    std::swap(head, tail);
}

// Unlinks one segment; where a neighbour is missing, head or tail takes its place. The caller must
// correct size and move currSegment off the segment, as removeCurrent does.
void dbOidSelection::remove(dbSelectionSegment* seg)
{
    (seg->prev != nullptr ? seg->prev->next : head) = seg->next;
    (seg->next != nullptr ? seg->next->prev : tail) = seg->prev;
    release(seg);
}

void dbOidSelection::release(dbSelectionSegment* seg)
{
    if (spare == nullptr) {
        spare = seg;
    } else {
        delete seg;
    }
}

// type changes with each select, while defaultType keeps the constructor's choice for selects
// given just a condition text. The record buffer may be null as long as nothing fetches or updates
// through the cursor.
dbAnyCursor::dbAnyCursor(dbTableDescriptor* aTable, dbCursorType aType, byte* record)
    : table(aTable),
      type(aType),
      defaultType(aType),
      recordBuffer(record)
{}

dbAnyCursor::~dbAnyCursor()
{
    // Leaves the thread context's member list, which would otherwise still point at a destroyed
    // cursor.
    unlink();
}

// Binds the cursor to its table's database on first use, then drops the rows and position of the
// last select. The mark bitmap keeps its memory; enableDuplicateElimination zeroes it before it is
// used again.
void dbAnyCursor::resetCursor()
{
    if (db == nullptr) {
        db = table->database;
        if (db == nullptr || table->tableId == 0) {
            dbAssertionFailed("((void)\"cursor associated with online database table\", table->tableId != 0)",
                              DB_SOURCE_UNIT, __LINE__);
        }
    } else if (table->database != db) {
        // A descriptor copied for each database: use this database's copy.
        for (dbTableDescriptor* t = db->getTables(); t != nullptr; t = t->nextAttached) {
            if (t->templateTable == table
                || (table->templateTable != nullptr && t->templateTable == table->templateTable)) {
                table = t;
                break;
            }
        }
    }
    unlink();
    selection.clear();
    dedupActive = false;
    allRecordsMode = false;
    // moveFirst falls back on currId when there are no segments, so an old oid left here would
    // make an empty result look like one record.
    currId = 0;
}

uint32_t dbAnyCursor::select(dbQuery& query, dbCursorType aType)
{
    // Set before the database's select runs, which reads it to decide whether the transaction is
    // for update.
    type = aType;
    resetCursor();
    db->select(this, query);
    if (moveFirst() && prefetchOnSelect) {
        fetchCurrent();
    }
    return selection.size;
}

uint32_t dbAnyCursor::select(const char* condition)
{
    dbQuery query(condition);
    return select(query, defaultType);
}

void dbAnyCursor::selectRecord(oid_t oid)
{
    if (oid == 0) {
        dbAssertionFailed("ref.oid != 0", DB_SOURCE_UNIT, __LINE__);
    }
    resetCursor();
    dbDatabaseThreadContext* ctx = db->threadContext.get();
    if (!dbStoreOf(*db).beginTransaction(type == dbCursorForUpdate, ctx)) {
        return;
    }
    unlink();
    ctx->members.link(this);  // as linkCursor, with the context at hand
    // Set only once the transaction has begun; if that fails, the cursor stays without a current
    // record.
    currId = oid;
    if (prefetchOnSelect) {
        fetchCurrent();
    }
}

static const dbRecord* recordOf(dbDatabase* db, oid_t oid)
{
    return reinterpret_cast<const dbRecord*>(db->getRecord(oid));
}

// The neighbour `to` that the link of record `from` names, when its link back
// names `from` (`back` reads that link). A chain whose first record has no
// previous one and whose every step is answered by the link back cannot
// return to a record it passed, so a walk of it ends. Anything else is damage.
template <class Back>
static bool linkedBack(dbDatabase* db, oid_t from, oid_t to, Back back)
{
    if (back(recordOf(db, to)) == from) {
        return true;
    }
    db->reportCorruption("row chain links disagree", to);
    return false;
}

bool dbAnyCursor::moveFirst()
{
    if (allRecordsMode) {
        currId = firstRowId;
        // The first record must have no previous one, hence the 0 as the expected link back.
        if (currId != 0 && !linkedBack(db, 0, currId, [](const dbRecord* r) { return r->prev; })) {
            currId = 0;
        }
        return currId != 0;
    }
    selection.currSegment = selection.head;
    selection.posInSegment = 0;
    if (selection.head != nullptr) {
        currId = selection.head->rows[0];
        return true;
    }
    // With no segments, a record set by selectRecord is still current; otherwise currId is 0 and
    // the result is empty.
    return currId != 0;
}

bool dbAnyCursor::moveLast()
{
    if (allRecordsMode) {
        currId = lastRowId;
        if (currId != 0 && !linkedBack(db, 0, currId, [](const dbRecord* r) { return r->next; })) {
            currId = 0;
        }
        return currId != 0;
    }
    selection.currSegment = selection.tail;
    if (selection.tail != nullptr) {
        selection.posInSegment = selection.tail->count - 1;
        currId = selection.tail->rows[selection.posInSegment];
        return true;
    }
    return currId != 0;
}

// At the end it returns false and leaves the current record and position as they were. A record
// set by selectRecord has no segment, so there is nothing to step to.
bool dbAnyCursor::moveNext()
{
    if (allRecordsMode) {
        if (currId == 0) {
            return false;
        }
        oid_t nextId = recordOf(db, currId)->next;
        if (nextId == 0 || !linkedBack(db, currId, nextId, [](const dbRecord* r) { return r->prev; })) {
            return false;
        }
        currId = nextId;
        return true;
    }
    dbSelectionSegment* seg = selection.currSegment;
    if (seg == nullptr) {
        return false;
    }
    if (selection.posInSegment + 1 == seg->count) {
        if (seg->next == nullptr) {
            return false;
        }
        selection.currSegment = seg = seg->next;
        selection.posInSegment = 0;
    } else {
        selection.posInSegment += 1;
    }
    currId = seg->rows[selection.posInSegment];
    return true;
}

bool dbAnyCursor::movePrev()
{
    if (allRecordsMode) {
        if (currId == 0) {
            return false;
        }
        oid_t prevId = recordOf(db, currId)->prev;
        if (prevId == 0 || !linkedBack(db, currId, prevId, [](const dbRecord* r) { return r->next; })) {
            return false;
        }
        currId = prevId;
        return true;
    }
    dbSelectionSegment* seg = selection.currSegment;
    if (seg == nullptr) {
        return false;
    }
    if (selection.posInSegment == 0) {
        if (seg->prev == nullptr) {
            return false;
        }
        selection.currSegment = seg = seg->prev;
        // One past the last row, brought back by the decrement below: stepping into a segment of 5
        // rows sets 5, then 4.
        selection.posInSegment = seg->count;
    }
    selection.posInSegment -= 1;
    currId = seg->rows[selection.posInSegment];
    return true;
}

bool dbAnyCursor::atFirst() const
{
    if (allRecordsMode) {
        return currId != 0 && recordOf(db, currId)->prev == 0;
    }
    const dbSelectionSegment* seg = selection.currSegment;
    return seg != nullptr && selection.posInSegment == 0 && seg->prev == nullptr;
}

bool dbAnyCursor::atLast() const
{
    if (allRecordsMode) {
        return currId != 0 && recordOf(db, currId)->next == 0;
    }
    const dbSelectionSegment* seg = selection.currSegment;
    return seg != nullptr && selection.posInSegment + 1 == seg->count && seg->next == nullptr;
}

void dbAnyCursor::fetchCurrent()
{
    // getRecord checks the oid and the record's place; unpacking checks
    // every string and array against the record's end. A damaged record is
    // reported and reads as zeros and empty texts.
    byte* rec = db->getRecord(currId);
    const byte* end = rec + reinterpret_cast<const dbRecord*>(rec)->size;
    // Unpacking checks strings and arrays against the end, so the fixed part has to be checked
    // here before its slots are read. isDamaged keeps a record already reported from being
    // reported twice.
    if (reinterpret_cast<const dbRecord*>(rec)->size < table->fixedSize) {
        if (!db->isDamaged(rec)) {
            db->reportCorruption("record shorter than its fields", currId);
        }
        rec = db->getRecord(0);  // the zeroed scratch record: every slot reads as empty
        end = rec;
    }
    if (!dbTableDescriptor::unpackRecord(table->firstColumn, recordBuffer, rec, end) && !db->isDamaged(rec)) {
        db->reportCorruption("string or array outside its record", currId);
    }
}

void dbAnyCursor::updateCurrent()
{
    if (!(type == dbCursorForUpdate && currId != 0)) {
        dbAssertionFailed("type == dbCursorForUpdate && currId != 0", DB_SOURCE_UNIT, __LINE__);
    }
    db->updateRecord(currId, table, recordBuffer);
}

void dbAnyCursor::removeCurrent()
{
    if (!(type == dbCursorForUpdate && currId != 0)) {
        dbAssertionFailed("type == dbCursorForUpdate && currId != 0", DB_SOURCE_UNIT, __LINE__);
    }
    if (allRecordsMode) {
        const dbRecord* rec = recordOf(db, currId);
        // Both links are copied before the removal, after which the record can no longer be read
        // for them.
        oid_t nextId = rec->next, prevId = rec->prev;
        db->removeRecord(table, currId);
        // The next record becomes current, or the previous one when the last was removed. With
        // chain 5, 6, 7, removing 6 makes 7 current; removing 7 then makes 5 current and last.
        if (nextId != 0) {
            if (currId == firstRowId) {
                firstRowId = nextId;
            }
            currId = nextId;
        } else if (currId == firstRowId) {
            currId = firstRowId = lastRowId = 0;
        } else {
            currId = lastRowId = prevId;
        }
    } else if (selection.currSegment == nullptr) {
        db->removeRecord(table, currId);  // the one record selectRecord made current
        currId = 0;
    } else {
        db->removeRecord(table, currId);
        dbSelectionSegment* seg = selection.currSegment;
        uint32_t pos = selection.posInSegment;
        if (seg->count > 1) {
            seg->count -= 1;
            // Closes the gap, so the following row slides into the current position. With rows 4,
            // 7, 9 and position 1, count drops to 2, one oid is moved and 9 becomes current.
            memmove(seg->rows + pos, seg->rows + pos + 1, (seg->count - pos) * sizeof(oid_t));
            if (pos == seg->count) {
                selection.posInSegment = pos = pos - 1;
            }
            currId = seg->rows[pos];
        } else {
            // The segment's only row is going, so the whole segment goes too. Its neighbours are
            // read first because remove may delete it.
            dbSelectionSegment* nextSeg = seg->next;
            dbSelectionSegment* prevSeg = seg->prev;
            selection.remove(seg);
            if (nextSeg != nullptr) {
                selection.currSegment = nextSeg;
                selection.posInSegment = 0;
                currId = nextSeg->rows[0];
            } else if (prevSeg != nullptr) {
                selection.currSegment = prevSeg;
                selection.posInSegment = prevSeg->count - 1;
                currId = prevSeg->rows[selection.posInSegment];
            } else {
                selection.currSegment = nullptr;
                currId = 0;
            }
        }
        selection.size -= 1;
    }
    // Reloads the buffer so that it matches the record that is now current.
    if (currId != 0) {
        fetchCurrent();
    }
}

// False tells the caller to stop, not that the oid was refused: with a limit of 10, the tenth
// record is stored and false returned. A duplicate returns true, since it takes no room and the
// search may go on.
bool dbAnyCursor::addToSelection(oid_t oid)
{
    if (selection.size >= selectionLimit) {
        return false;
    }
    if (dedupActive) {
        if (isMarked(oid)) {
            return true;
        }
        mark(oid);
    }
    selection.add(oid);
    return selection.size < selectionLimit;
}

bool dbAnyCursor::addAllToSelection(const oid_t* oids, size_t n)
{
    // The bulk path is taken only if the limit cannot be reached, because it does not report a
    // full cursor. With limit 10, 4 rows held and 6 offered, 4 + 6 >= 10 goes one by one, and the
    // last add returns false.
    if (dedupActive || size_t(selection.size) + n >= selectionLimit) {
        for (size_t i = 0; i < n; i++) {
            if (oids[i] != 0 && !addToSelection(oids[i])) {
                return false;
            }
        }
        return true;
    }
    selection.addNonNull(oids, n);
    return true;
}

// Starts one mark bit per oid; rows added earlier are not marked. A repeated call keeps the marks
// already set, and a limit below 2 leaves no room for a duplicate.
void dbAnyCursor::enableDuplicateElimination()
{
    if (dedupActive || selectionLimit < 2) {
        return;
    }
    dedupActive = true;
    // Rounds up to whole 32-bit words: an index of 33 entries needs (33 + 31) / 32 = 2.
    size_t words = (db->getObjectIndexSize() + 31) / 32;
    markBitmap.assign(std::max(markBitmap.size(), words), 0);
}

void dbAnyCursor::mark(oid_t oid)
{
    if (markBitmap.empty() || oid >= db->getObjectIndexSize()) {
        return;  // no oid beyond the index names a record (a damaged link; reading it reports)
    }
    if (oid / 32 >= markBitmap.size()) {
        // The object index grew during the transaction: grow the bitmap with it.
        markBitmap.resize(std::max(markBitmap.size() * 2, size_t(oid / 32 + 1)));
    }
    // Oid 70 is bit 6 of word 2.
    markBitmap[oid / 32] |= 1u << (oid % 32);
}

bool dbAnyCursor::isMarked(oid_t oid) const
{
    // An oid beyond the bitmap has not been marked, as mark would have grown the bitmap to hold
    // it.
    return oid / 32 < markBitmap.size() && (markBitmap[oid / 32] & (1u << (oid % 32)));
}
