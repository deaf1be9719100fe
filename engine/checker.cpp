// The integrity checker: rebuilds the allocation bitmap from the object index
// and compares it with the stored one.
#define DB_SOURCE_UNIT "engine\\database"

#include "database.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// Collects problem lines in the caller's string, which must outlive it. The format attribute
// counts the implicit this as argument 1, hence 2 and 3.
class Report {
  public:
    explicit Report(std::string& out) : out(out) {}
    void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        // The count still rises for lines that are dropped, so clean() stays correct however many
        // problems there are.
        if (++count > 20) {
            return;  // the first problems tell the story
        }
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        out += line;
        out += '\n';
    }
    bool clean() const { return count == 0; }

  private:
    std::string& out;
    int count = 0;
};

}  // namespace

// Marks in expected each quantum that the header page, the two index arrays and the live objects
// occupy, then checks the free list and compares the marks with the stored bitmap. Problems are
// appended to the string, and the result is true only if there were none. It joins a transaction
// the thread already holds, or else opens a read transaction for the duration.
bool dbDatabase::checkIntegrity(std::string& problems)
{
    Report fail(problems);
    dbDatabaseThreadContext* ctx = threadContext.get();
    dbAssert(ctx != NULL);
    bool ownTransaction = !ctx->holdsRead && !ctx->holdsWrite;
    if (ownTransaction && !beginTransaction(false)) {
        fail("cannot start a transaction");
        return false;
    }
    size_t size = header->size;
    size_t quanta = size / dbAllocationQuantum;
    std::vector<bool> expected(quanta);
    auto mark = [&](offs_t pos, size_t len, const char* what, oid_t oid) {
        if (pos % dbAllocationQuantum != 0 || pos + len > size) {
            fail("%s %u at %u (%zu bytes) lies outside the file of %zu bytes", what, oid, pos, len, size);
            return;
        }
        // The end is rounded up, so a partly filled last quantum belongs to the object. With a
        // quantum of 16, 40 bytes at 32 cover quanta 2 to 4, as (32 + 40 + 15) / 16 = 5 is the
        // exclusive end.
        for (size_t q = pos / dbAllocationQuantum, end = (pos + len + dbAllocationQuantum - 1) / dbAllocationQuantum;
             q < end; q++) {
            if (expected[q]) {
                fail("%s %u at %u overlaps another object", what, oid, pos);
                return;
            }
            expected[q] = true;
        }
    };

    if (file.getSize() != size) {
        fail("header size %zu differs from the mapped size %zu", size, file.getSize());
    }
    uint32_t c = header->currentRoot;
    uint32_t w = 1 - c;
    const dbRootRecord& committed = header->root[c];
    const dbRootRecord& working = header->root[w];
    mark(0, dbPageSize, "header page", 0);
    mark(working.indexOffset, size_t(working.indexCapacity) * sizeof(offs_t), "working index array", w);
    mark(committed.indexOffset, size_t(committed.indexCapacity) * sizeof(offs_t), "committed index array", c);
    uint32_t used = working.indexUsed;
    if (used < dbFirstRecordId || used > working.indexCapacity) {
        fail("used count %u is out of range", used);
        // Clamped so that the loops over the index below stay within the working array even when
        // the count is damaged.
        used = std::min(std::max(used, uint32_t(dbFirstRecordId)), working.indexCapacity);
    }
    // The roots are compared only in a transaction opened here, because inside a caller's write
    // transaction the working root may rightly be ahead of the committed one.
    if (ownTransaction) {
        if (working.indexOffset != committed.shadowIndexOffset || committed.indexOffset != working.shadowIndexOffset) {
            fail("the roots do not name each other's arrays as shadows");
        }
        if (working.indexUsed != committed.indexUsed || working.freeIdList != committed.freeIdList) {
            fail("the working root's counts differ from the committed root's");
        }
        for (oid_t i = 0; i < used; i++) {
            if (index[0][i] != index[1][i]) {
                fail("entry %u differs between the roots", i);
                break;
            }
        }
    }
    if (currIndex[0] != dbFreeHandleMarker) {
        fail("entry of oid 0 is %x", currIndex[0]);
    }
    size_t freeEntries = 0;
    for (oid_t oid = 1; oid < used; oid++) {
        offs_t e = currIndex[oid];
        if (e & dbFreeHandleMarker) {
            // Free oids below dbFirstRecordId are not counted, since the free list may hold record
            // oids only.
            if (oid >= dbFirstRecordId) {
                freeEntries += 1;
            } else if (oid == dbMetatableId) {
                fail("the metatable's oid is free");
            }
            continue;
        }
        // A live entry is the object's position plus its kind in the marker bits; taking the kind
        // off leaves the position, and kind 0 is a record.
        unsigned kind = e & dbInternalObjectMarker;
        offs_t pos = e - kind;
        if (kind == 0) {
            // The record's header must lie within the file before its size can be read from it.
            if (pos + sizeof(dbRecord) > size) {
                fail("record %u at %u lies outside the file", oid, pos);
                continue;
            }
            mark(pos, reinterpret_cast<dbRecord*>(baseAddr + pos)->size, "record", oid);
        } else if (kind > dbHashItem) {
            fail("object %u has the unknown kind %u", oid, kind);
        } else {
            if (oid >= dbFirstBitmapPageId && oid < dbFirstRecordId && kind != dbPageObject) {
                fail("bitmap page %u has kind %u", oid, kind);
            }
            mark(pos, dbInternalObjectSize(kind), "object", oid);
        }
    }
    size_t listed = 0;
    // A free entry holds the marker plus the next free oid, and 0 ends the list. Each oid is
    // checked before its entry is followed.
    for (oid_t oid = working.freeIdList; oid != 0; oid = currIndex[oid] - dbFreeHandleMarker) {
        if (oid < dbFirstRecordId || oid >= used || !(currIndex[oid] & dbFreeHandleMarker)) {
            fail("free list holds oid %u, which is not a free record oid", oid);
            break;
        }
        // Bounds the walk if the list loops: with 3 free oids, the fourth one visited stops it.
        if (++listed > freeEntries) {
            fail("free list is longer than the number of free oids (a cycle?)");
            break;
        }
    }
    if (listed != freeEntries) {
        fail("%zu free oids, but %zu on the free list", freeEntries, listed);
    }

    // Compare with the stored bitmap, page by page.
    const size_t perPage = dbPageSize * 8;
    size_t covered = 0;
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId && !(currIndex[p] & dbFreeHandleMarker); p++) {
        const byte* bm = getInternal(p);
        size_t first = size_t(p - dbFirstBitmapPageId) * perPage;
        covered = first + perPage;
        for (size_t q = first; q < covered; q++) {
            // Each page starts at a multiple of 8 quanta, so q % 8 is also the bit within the
            // page's byte. Quantum 10 of a page is bit 2 of byte 1.
            bool stored = bm[(q - first) / 8] & (1 << (q % 8));
            // Bits beyond the end of the file must be clear.
            bool wanted = q < quanta && expected[q];
            if (stored != wanted) {
                fail(stored ? "quantum at %zu is marked allocated but no object uses it"
                            : "quantum at %zu is used but not marked allocated",
                     q * dbAllocationQuantum);
                break;
            }
        }
    }
    for (size_t q = covered; q < quanta; q++) {
        if (expected[q]) {
            fail("position %zu is used but no bitmap page covers it", q * dbAllocationQuantum);
            break;
        }
    }
    // A transaction that the caller had open is left open.
    if (ownTransaction) {
        commit();
    }
    return fail.clean();
}
