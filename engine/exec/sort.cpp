// Putting a selection into ORDER BY order (heapsort in place on the
// segments), and scanning a large table with several threads whose private
// selections are then joined, or merged in key order.
#define DB_SOURCE_UNIT "engine\\sort"

#include "zelvo/cursor.h"
#include "zelvo/database.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Reduces a 64-bit difference to -1, 0 or 1, since narrowing it to int could lose its sign.
int sign(int64_t d)
{
    return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Compares one key of two stored records; the result is negative, zero or positive and ignores the
// key's direction, which compareRecords applies. Both record starts and oids are passed along
// because a string is found through its whole record, not from its slot alone.
int compareKey(dbDatabase* db, const dbOrderKey* key, const byte* a, oid_t aOid, const byte* b, oid_t bOid)
{
    const dbFieldDescriptor* fd = key->field;
    const byte* p = a + fd->storedOffset;
    const byte* q = b + fd->storedOffset;
    // Tested before the type switch, as an array has no case there and can be ordered only by its
    // length.
    if (key->length) {  // LENGTH(array): the element counts
        return sign(int64_t(int32_t(reinterpret_cast<const dbVarying*>(p)->size))
                    - int32_t(reinterpret_cast<const dbVarying*>(q)->size));
    }
    switch (fd->type) {
    case dbField::tpBool:
        // For these narrow types the difference always fits an int: the widest, 32767 - (-32768),
        // is 65535.
        return int(*p) - int(*q);
    case dbField::tpInt1:
        return int(*reinterpret_cast<const int8_t*>(p)) - *reinterpret_cast<const int8_t*>(q);
    case dbField::tpInt2:
        return int(*reinterpret_cast<const int16_t*>(p)) - *reinterpret_cast<const int16_t*>(q);
    case dbField::tpInt4: {
        int32_t x = *reinterpret_cast<const int32_t*>(p), y = *reinterpret_cast<const int32_t*>(q);
        // Compared rather than subtracted, because the difference of two 32-bit values can
        // overflow an int.
        return x < y ? -1 : x > y ? 1 : 0;
    }
    case dbField::tpInt8: {
        int64_t x, y;
        // Copying the bytes puts no 8-byte alignment demand on the slot.
        memcpy(&x, p, 8);
        memcpy(&y, q, 8);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    case dbField::tpReal4: {
        float x = *reinterpret_cast<const float*>(p), y = *reinterpret_cast<const float*>(q);
        return !(x >= y) ? -1 : x == y ? 0 : 1;
    }
    case dbField::tpReal8: {
        double x, y;
        memcpy(&x, p, 8);
        memcpy(&y, q, 8);
        return !(x >= y) ? -1 : x == y ? 0 : 1;
    }
    case dbField::tpString:
        return strcmp(db->storedString(a, reinterpret_cast<const dbRecord*>(a)->size, fd->storedOffset, aOid),
                      db->storedString(b, reinterpret_cast<const dbRecord*>(b)->size, fd->storedOffset, bOid));
    case dbField::tpReference: {
        oid_t x = *reinterpret_cast<const oid_t*>(p), y = *reinterpret_cast<const oid_t*>(q);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    default:
        dbAssertionFailed("false", DB_SOURCE_UNIT, __LINE__);
    }
}

}  // namespace

// Walks the keys in ORDER BY order and lets the first one that differs decide, so later keys only
// break ties. Sorting and merging both use it, which keeps their orders the same.
int dbDatabase::compareRecords(oid_t a, oid_t b, const dbOrderKey* keys)
{
    // With slots at offset 16 of size 4 and offset 40 of size 8, fixedEnd becomes at least 48, so
    // both records are requested once with room for all keys.
    size_t fixedEnd = sizeof(dbRecord);  // the records must hold every key's slot
    for (const dbOrderKey* key = keys; key != nullptr; key = key->next) {
        fixedEnd = std::max<size_t>(fixedEnd, key->field->storedOffset + key->field->storedSize);
    }
    const byte* x = getRecord(a, fixedEnd);
    const byte* y = getRecord(b, fixedEnd);
    for (const dbOrderKey* key = keys; key != nullptr; key = key->next) {
        int diff = compareKey(this, key, x, a, y, b);
        if (diff != 0) {
            return key->ascent ? diff : -diff;
        }
    }
    return 0;
}

// Reorders the oids within the existing segments. Heapsort is not stable, so records equal on
// every key may change their relative order.
void dbDatabase::sortSelection(dbOidSelection& selection, const dbOrderKey* keys)
{
    size_t m = selection.size;
    if (m < 2) {
        return;
    }
    std::vector<dbSelectionSegment*> segments;
    for (dbSelectionSegment* seg = selection.head; seg != nullptr; seg = seg->next) {
        segments.push_back(seg);
    }
    // Position p (1 .. m) lies at slot (p - 1) % 1024 of segment (p - 1) / 1024.
    auto at = [&segments](size_t p) -> oid_t& {
        // Holds only if every segment but the last is full: position 1025 maps to segment 1, slot
        // 0.
        return segments[(p - 1) / dbSelectionSegment::capacity]->rows[(p - 1) % dbSelectionSegment::capacity];
    };
    // Restores the heap (no parent compares less than its children) below p, within positions 1 to
    // end. The oid being placed is kept aside while larger children move up, and is written once
    // at the end.
    auto siftDown = [&](size_t p, size_t end) {
        oid_t placed = at(p);
        for (size_t child; (child = 2 * p) <= end; p = child) {
            if (child + 1 <= end && compareRecords(at(child), at(child + 1), keys) <= 0) {
                child += 1;  // the right child unless the left compares greater
            }
            if (compareRecords(at(child), placed, keys) <= 0) {
                break;
            }
            at(p) = at(child);
        }
        at(p) = placed;
    };
    // Positions above m / 2 have no children, so building starts there; for m = 5 it sifts 2, then
    // 1.
    for (size_t p = m / 2; p >= 1; p--) {
        siftDown(p, m);
    }
    // The root is the greatest remaining record: it goes to the end of the heap, which then
    // shrinks by one.
    for (size_t last = m; last >= 2; last--) {
        std::swap(at(1), at(last));
        siftDown(1, last - 1);
    }
}

namespace {

// One share of a scan, with a private selection so that workers add results without locking.
struct ScanWorker {
    dbDatabase* db;
    // dbDatabase::scanShare, which the worker's thread runs.
    void (dbDatabase::*share)(dbOidSelection&, dbQuery&, dbTableDescriptor*, oid_t, unsigned, unsigned);
    dbQuery* query;
    dbTableDescriptor* table;
    oid_t firstRecord;
    unsigned index, n;
    dbOidSelection selection;
    dbThread thread;

    static void run(void* arg) { static_cast<ScanWorker*>(arg)->scan(); }
    void scan();
};

}  // namespace

// Evaluates every n-th record, starting after `share` of them: with n = 3, share 1 takes the 2nd,
// 5th and 8th. Each worker still follows the chain through the others' records, so only the
// evaluation and sorting are divided.
void dbDatabase::scanShare(dbOidSelection& selection, dbQuery& query, dbTableDescriptor* table, oid_t first,
                           unsigned share, unsigned n)
{
    oid_t oid = firstInChain(first);
    byte* rec = oid != 0 ? getRecord(oid, table->fixedSize) : nullptr;
    for (unsigned i = 0; i < share && oid != 0; i++) {
        oid = nextInChain(oid, rec, table->fixedSize);
    }
    while (oid != 0) {
        if (evaluate(query.tree, oid, rec, table)) {
            selection.add(oid);
        }
        for (unsigned i = 0; i < n && oid != 0; i++) {
            oid = nextInChain(oid, rec, table->fixedSize);
        }
    }
    // Sorted here, in the worker's own thread, because the merge in parallelScan needs each
    // selection already in key order.
    if (query.order != nullptr) {
        sortSelection(selection, query.order);
    }
}

void ScanWorker::scan()
{
    (db->*share)(selection, *query, table, firstRecord, index, n);
}

// Requires n of at least 1, since the calling thread always runs worker n - 1; n = 4 starts three
// threads.
void dbDatabase::parallelScan(dbAnyCursor* cursor, dbQuery& query, unsigned n)
{
    oid_t first = reinterpret_cast<const dbTable*>(getRecord(cursor->table->tableId))->firstRecord;
    // Held by pointer so that a worker's address, which its thread receives, does not depend on
    // the vector's storage.
    std::vector<std::unique_ptr<ScanWorker>> workers;
    for (unsigned i = 0; i < n; i++) {
        workers.emplace_back(new ScanWorker{this, &dbDatabase::scanShare, &query, cursor->table, first, i, n, {}, {}});
    }
    for (unsigned i = 0; i + 1 < n; i++) {
        workers[i]->thread.create(&ScanWorker::run, workers[i].get());
    }
    workers[n - 1]->scan();  // the selecting thread takes the last share
    // No worker's selection may be read before its thread has finished.
    for (unsigned i = 0; i + 1 < n; i++) {
        workers[i]->thread.join();
    }
    // Without an order the shares simply follow one another: for n = 2, records 1, 3, 5 come
    // before 2, 4, 6.
    if (query.order == nullptr) {
        for (auto& w : workers) {
            cursor->selection.join(w->selection);
        }
        return;
    }
    // Merge: the lowest current record next; ties go to the lower worker.
    struct Reader {
        dbSelectionSegment* seg;
        uint32_t pos;
    };
    std::vector<Reader> readers;
    for (auto& w : workers) {
        // A worker that found nothing has a null head and takes no part in the merge.
        readers.push_back({w->selection.head, 0});
    }
    for (;;) {
        int best = -1;
        for (unsigned i = 0; i < n; i++) {
            if (readers[i].seg != nullptr
                && (best < 0
                    || compareRecords(readers[i].seg->rows[readers[i].pos], readers[best].seg->rows[readers[best].pos],
                                      query.order)
                        < 0)) {
                best = int(i);
            }
        }
        // No reader has a segment left, so everything is merged.
        if (best < 0) {
            break;
        }
        Reader& r = readers[best];
        cursor->selection.add(r.seg->rows[r.pos]);
        // Moving on as soon as a segment is used up keeps pos valid for the next comparison, which
        // reads rows[pos] unchecked.
        if (++r.pos == r.seg->count) {
            r.seg = r.seg->next;
            r.pos = 0;
        }
    }
}
