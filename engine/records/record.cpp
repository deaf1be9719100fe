// Inserting, updating and removing records, and the row chain that links the
// records of a table in insertion order.
//
// Row chain invariants (between transactions):
//  1. The table's descriptor record names the first and last record and
//     counts nRows records; following next links from firstRecord visits
//     exactly nRows records and ends at lastRecord, whose next is 0.
//  2. Previous links mirror next links.
// An insert links its record behind the last one by writing that record's
// next link in place, without copying it; rollback and recovery cut such a
// link again when the insert does not survive.
#define DB_SOURCE_UNIT "engine\\record"

#include "zelvo/database.h"
#include "index/hashtab.h"
#include "index/ttree.h"
#include "records/pending.h"
#include "records/rowowners.h"
#include "schema/changedkeys.h"
#include "storage/store.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A scratch copy of a record: inline up to 1024 bytes, on the heap beyond.
class dbSmallBuffer {
  public:
    explicit dbSmallBuffer(size_t size) : heap(size > sizeof inline_ ? new byte[size] : nullptr) {}
    byte* base() { return heap ? heap.get() : inline_; }

  private:
    byte inline_[1024];
    std::unique_ptr<byte[]> heap;
};

dbTable* tableRecord(byte* rec)
{
    return reinterpret_cast<dbTable*>(rec);
}

dbRecord* recordHeader(byte* rec)
{
    return reinterpret_cast<dbRecord*>(rec);
}

}  // namespace

oid_t dbDatabase::allocateRecord(oid_t tableId, size_t size)
{
    oid_t oid = store->allocateId();
    currIndex[oid] = store->allocateSpace(size);
    // The new place holds no header yet: getRecord would take it for damage.
    recordHeader(baseAddr + currIndex[oid])->size = uint32_t(size);
    dbTable* table = tableRecord(writableRecord(tableId));
    dbRecord* rec = recordHeader(getRecord(oid));
    rec->size = uint32_t(size);
    rec->next = 0;
    rec->prev = table->lastRecord;
    dbRecord* last = table->lastRecord != 0 ? recordHeader(getRecord(table->lastRecord)) : nullptr;
    if (last != nullptr && !isDamaged(last)) {
        // In place, also in a committed record: see the row chain invariants.
        store->linkInPlace(table->lastRecord, last, oid);
    } else {
        table->firstRecord = oid;
    }
    table->lastRecord = oid;
    table->nRows += 1;
    rowOwners->added(oid, tableId);
    return oid;
}

void dbDatabase::freeRecord(oid_t tableId, oid_t oid)
{
    dbTable* table = tableRecord(writableRecord(tableId));
    dbRecord* rec = recordHeader(getRecord(oid));
    if (isDamaged(rec)) {
        return;  // reported; the transaction will be rolled back
    }
    oid_t next = rec->next, prev = rec->prev;
    size_t size = rec->size;
    table->nRows -= 1;
    if (prev == 0) {
        table->firstRecord = next;
    }
    if (next == 0) {
        table->lastRecord = prev;
    }
    if (prev != 0) {
        recordHeader(writableRecord(prev))->next = next;
    }
    if (next != 0) {
        recordHeader(writableRecord(next))->prev = prev;
    }
    offs_t pos = currIndex[oid];
    if (store->isCommittedVersion(oid)) {
        store->privatizeBitmap(pos, size);  // commit frees the committed place
    } else {
        store->freeSpace(pos, size);
    }
    store->freeId(oid);
    rowOwners->removed(oid);
}

bool dbDatabase::isRecordOf(const dbTableDescriptor* table, oid_t oid)
{
    return table->tableId != 0 && oid < currIdCount
        && rowOwners->tableOf(*this, oid, store->commitCount()) == table->tableId
        && (currIndex[oid] & (dbFreeHandleMarker | dbInternalObjectMarker)) == 0;
}

byte* dbDatabase::resizeRecord(oid_t oid, size_t newSize)
{
    byte* current = getRecord(oid);  // checks the oid, the place and the size
    if (isDamaged(current)) {
        return current;
    }
    offs_t pos = currIndex[oid];
    dbRecord old = *recordHeader(current);
    if (store->isCommittedVersion(oid)) {
        store->markIndexPageDirty(oid);
        store->privatizeBitmap(pos, old.size);
        currIndex[oid] = store->allocateSpace(newSize);  // the committed copy stays for commit to free
        store->noteCopySource(currIndex[oid], pos, old.size);  // what the caller keeps of it is logged as a copy
    } else if (old.size != newSize) {
        currIndex[oid] = store->allocateSpace(newSize);
        store->privatizeBitmap(pos, old.size);
        store->freeSpace(pos, old.size);
    }
    byte* rec = baseAddr + currIndex[oid];  // a new place holds no header yet
    recordHeader(rec)->size = uint32_t(newSize);
    recordHeader(rec)->next = old.next;
    recordHeader(rec)->prev = old.prev;
    return rec;
}

void dbDatabase::insertIntoIndices(dbTableDescriptor* table, oid_t oid, size_t sizeHint)
{
    for (dbFieldDescriptor* fd = table->hashedList; fd != nullptr; fd = fd->nextHashed) {
        dbHashTable::insert(this, fd->hashTable, oid, fd->type, fd->storedOffset, sizeHint);
    }
    for (dbFieldDescriptor* fd = table->indexedList; fd != nullptr; fd = fd->nextIndexed) {
        if (fd->type == dbField::tpString) {
            dbTtree::insert(this, fd->tTree, oid, fd->type, fd->storedOffset);
        } else {
            pendingInserts->add(fd, oid, getRecord(oid) + fd->storedOffset, fd->storedSize);
        }
    }
}

void dbDatabase::removeFromIndices(dbTableDescriptor* table, oid_t oid)
{
    for (dbFieldDescriptor* fd = table->hashedList; fd != nullptr; fd = fd->nextHashed) {
        dbHashTable::remove(this, fd->hashTable, oid, fd->type, fd->storedOffset);
    }
    for (dbFieldDescriptor* fd = table->indexedList; fd != nullptr; fd = fd->nextIndexed) {
        dbTtree::remove(this, fd->tTree, oid, fd->type, fd->storedOffset);
    }
}

oid_t dbDatabase::insertRecord(dbTableDescriptor* table, const void* record)
{
    dbAssert(store->isOpen());
    if (!beginTransaction(true) || status().damaged) {
        return 0;
    }
    store->markModified();
    const byte* obj = static_cast<const byte*>(record);
    size_t size = dbTableDescriptor::recordSize(table->firstColumn, obj, table->fixedSize);
    oid_t oid = allocateRecord(table->tableId, size);
    dbTableDescriptor::packRecord(table->firstColumn, getRecord(oid), obj, table->fixedSize);
    size_t nRows = tableRecord(getRecord(table->tableId))->nRows;

    for (dbFieldDescriptor* fd = table->inverseList; fd != nullptr; fd = fd->nextInverse) {
        const byte* member = obj + fd->objectOffset;
        if (fd->type == dbField::tpArray) {
            const dbAnyArray& arr = *reinterpret_cast<const dbAnyArray*>(member);
            const oid_t* elems = static_cast<const oid_t*>(arr.elements());
            for (size_t i = arr.length(); i-- != 0;) {
                if (elems[i] != 0) {
                    insertInverseReference(fd, oid, elems[i]);
                }
            }
        } else if (oid_t target = *reinterpret_cast<const oid_t*>(member)) {
            insertInverseReference(fd, oid, target);
        }
    }
    insertIntoIndices(table, oid, nRows);
    if (store->growthError != 0) {
        rollback();  // the file could not grow for the record (reported then)
        return 0;
    }
    return status().damaged ? 0 : oid;  // met damage: the transaction will be rolled back
}

// Calls visit(x) for every non-zero element of `from` that has no partner in
// `in`. Elements are matched with a moving cursor, so that two arrays whose
// common elements keep their relative order are compared in one pass.
template <class Visit>
static void forEachUnmatched(const oid_t* from, size_t nFrom, const oid_t* in, size_t nIn, Visit visit)
{
    size_t cursor = 0;
    for (size_t j = 0; j < nFrom; j++) {
        oid_t x = from[j];
        if (x == 0) {
            continue;
        }
        size_t i = cursor;
        while (i < nIn && in[i] != x) {
            i++;
        }
        if (i < nIn) {
            cursor = i + 1;
            continue;
        }
        i = cursor;
        while (i-- != 0 && in[i] != x) {}
        if (i == size_t(-1)) {
            visit(x);
        }
    }
}

void dbDatabase::updateRecord(oid_t oid, dbTableDescriptor* table, const void* record)
{
    pendingInserts->apply();
    if (status().damaged || isDamaged(getRecord(oid, table->fixedSize))) {
        return;  // the transaction met damage and will be rolled back
    }
    // The unpacked texts may point into the stored record: its terminators
    // are checked before anything is measured or copied from it.
    const byte* current = getRecord(oid);
    if (!dbTableDescriptor::slotsInside(table->firstColumn, current, current,
                                        current + reinterpret_cast<const dbRecord*>(current)->size)) {
        return reportCorruption("string or array outside its record", oid);
    }
    const byte* obj = static_cast<const byte*>(record);
    size_t size = dbTableDescriptor::recordSize(table->firstColumn, obj, table->fixedSize);
    dbChangedKeys changed(table->nFields);
    changed.collect(table->firstColumn, current, obj);
    recordInUpdate = oid;

    for (dbFieldDescriptor* fd = table->inverseList; fd != nullptr; fd = fd->nextInverse) {
        const byte* member = obj + fd->objectOffset;
        if (fd->type == dbField::tpArray) {
            const dbAnyArray& arr = *reinterpret_cast<const dbAnyArray*>(member);
            const oid_t* now = static_cast<const oid_t*>(arr.elements());
            // The stored elements may move while inverses change: work on a copy.
            const byte* rec = getRecord(oid);
            uint32_t n = 0;
            const oid_t* stored = reinterpret_cast<const oid_t*>(
                storedArray(rec, recordHeader(const_cast<byte*>(rec))->size, fd->storedOffset, sizeof(oid_t), n, oid));
            std::vector<oid_t> before(stored, stored + n);
            forEachUnmatched(before.data(), before.size(), now, arr.length(),
                             [&](oid_t x) { removeInverseReference(fd, oid, x); });
            forEachUnmatched(now, arr.length(), before.data(), before.size(),
                             [&](oid_t x) { insertInverseReference(fd, oid, x); });
        } else {
            oid_t before = *reinterpret_cast<const oid_t*>(getRecord(oid) + fd->storedOffset);
            oid_t now = *reinterpret_cast<const oid_t*>(member);
            if (before != now) {
                if (before != 0) {
                    removeInverseReference(fd, oid, before);
                }
                if (now != 0) {
                    insertInverseReference(fd, oid, now);
                }
            }
        }
    }
    for (dbFieldDescriptor* fd = table->hashedList; fd != nullptr; fd = fd->nextHashed) {
        if (changed.contains(fd)) {
            dbHashTable::remove(this, fd->hashTable, oid, fd->type, fd->storedOffset);
        }
    }
    for (dbFieldDescriptor* fd = table->indexedList; fd != nullptr; fd = fd->nextIndexed) {
        if (changed.contains(fd)) {
            dbTtree::remove(this, fd->tTree, oid, fd->type, fd->storedOffset);
        }
    }

    if (status().damaged) {
        recordInUpdate = 0;
        return;  // damage met on the way: the transaction will be rolled back
    }
    byte* old = getRecord(oid);
    byte* rec = resizeRecord(oid, size);
    if (rec == old) {
        // The object's strings may point into the record being overwritten.
        dbSmallBuffer buf(size);
        dbTableDescriptor::packRecord(table->firstColumn, buf.base(), obj, table->fixedSize);
        memcpy(rec + sizeof(dbRecord), buf.base() + sizeof(dbRecord), size - sizeof(dbRecord));
    } else {
        dbTableDescriptor::packRecord(table->firstColumn, rec, obj, table->fixedSize);
    }

    store->markModified();
    for (dbFieldDescriptor* fd = table->hashedList; fd != nullptr; fd = fd->nextHashed) {
        if (changed.contains(fd)) {
            dbHashTable::insert(this, fd->hashTable, oid, fd->type, fd->storedOffset, 0);
        }
    }
    for (dbFieldDescriptor* fd = table->indexedList; fd != nullptr; fd = fd->nextIndexed) {
        if (changed.contains(fd)) {
            dbTtree::insert(this, fd->tTree, oid, fd->type, fd->storedOffset);
        }
    }
    recordInUpdate = 0;
}

void dbDatabase::removeRecord(dbTableDescriptor* table, oid_t oid)
{
    pendingInserts->apply();
    if (status().damaged || isDamaged(getRecord(oid, table->fixedSize))) {
        return;  // the transaction met damage and will be rolled back
    }
    store->markModified();
    removeInverseReferences(table, oid);
    removeFromIndices(table, oid);
    freeRecord(table->tableId, oid);
}
