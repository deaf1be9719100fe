// The integrity check of the storage layer: rebuilds the allocation bitmap
// from the object index and compares it with the stored one, after checking
// the header, both roots and the free oid list. The tables are checked next
// (records/tablecheck.cpp) when all of this is sound.
#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "storage/context.h"
#include "storage/file.h"
#include "storage/report.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The quanta every object of the file should occupy, marked one object at a
// time; an object outside the file or over another is a problem.
class ExpectedBitmap {
  public:
    ExpectedBitmap(Report& report, size_t fileSize) : fail(report), size(fileSize), used(fileSize / dbAllocationQuantum)
    {}
    void mark(offs_t pos, size_t len, const char* what, oid_t oid)
    {
        if (pos % dbAllocationQuantum != 0 || pos + len > size) {
            fail("%s %u at %u (%zu bytes) lies outside the file of %zu bytes", what, oid, pos, len, size);
            return;
        }
        for (size_t q = pos / dbAllocationQuantum,
                    end = dbRoundUp(pos + len, dbAllocationQuantum) / dbAllocationQuantum;
             q < end; q++) {
            if (used[q]) {
                fail("%s %u at %u overlaps another object", what, oid, pos);
                return;
            }
            used[q] = true;
        }
    }
    size_t quanta() const { return used.size(); }
    bool isUsed(size_t q) const { return q < used.size() && used[q]; }

  private:
    Report& fail;
    size_t size;
    std::vector<bool> used;
};

}  // namespace

class dbDatabase::IntegrityCheck {
  public:
    IntegrityCheck(dbDatabase& owner, Report& report) : db(owner), fail(report), expected(report, owner.header->size) {}

    uint32_t checkRoots(bool betweenTransactions);
    size_t markObjects(uint32_t used);
    void checkFreeList(uint32_t used, size_t freeEntries);
    void compareBitmap();

  private:
    dbDatabase& db;
    Report& fail;
    ExpectedBitmap expected;
};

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
    applyPendingInserts();  // only the writer can have any
    IntegrityCheck check(*this, fail);
    uint32_t used = check.checkRoots(ownTransaction);
    check.checkFreeList(used, check.markObjects(used));
    check.compareBitmap();
    if (fail.clean()) {
        checkTables(problems);
    }
    if (ownTransaction) {
        commit();
    }
    return problems.empty();
}

// The header page and both index arrays; between transactions, that the
// roots agree. Returns the working root's used count, clamped into range.
uint32_t dbDatabase::IntegrityCheck::checkRoots(bool betweenTransactions)
{
    size_t size = db.header->size;
    if (db.file->getSize() != size) {
        fail("header size %zu differs from the mapped size %zu", size, db.file->getSize());
    }
    uint32_t c = db.header->currentRoot;
    uint32_t w = 1 - c;
    const dbRootRecord& committed = db.header->root[c];
    const dbRootRecord& working = db.header->root[w];
    expected.mark(0, dbPageSize, "header page", 0);
    expected.mark(working.indexOffset, size_t(working.indexCapacity) * sizeof(offs_t), "working index array", w);
    expected.mark(committed.indexOffset, size_t(committed.indexCapacity) * sizeof(offs_t), "committed index array", c);
    uint32_t used = working.indexUsed;
    if (used < dbFirstRecordId || used > working.indexCapacity) {
        fail("used count %u is out of range", used);
        used = std::min(std::max(used, uint32_t(dbFirstRecordId)), working.indexCapacity);
    }
    if (betweenTransactions) {
        if (working.indexOffset != committed.shadowIndexOffset || committed.indexOffset != working.shadowIndexOffset) {
            fail("the roots do not name each other's arrays as shadows");
        }
        if (working.indexUsed != committed.indexUsed || working.freeIdList != committed.freeIdList) {
            fail("the working root's counts differ from the committed root's");
        }
        for (oid_t i = 0; i < used; i++) {
            if (db.index[0][i] != db.index[1][i]) {
                fail("entry %u differs between the roots", i);
                break;
            }
        }
    }
    return used;
}

// Marks every object the working index names; returns the free record oids.
size_t dbDatabase::IntegrityCheck::markObjects(uint32_t used)
{
    size_t size = db.header->size;
    if (db.currIndex[0] != dbFreeHandleMarker) {
        fail("entry of oid 0 is %x", db.currIndex[0]);
    }
    size_t freeEntries = 0;
    for (oid_t oid = 1; oid < used; oid++) {
        offs_t e = db.currIndex[oid];
        if (e & dbFreeHandleMarker) {
            if (oid >= dbFirstRecordId) {
                freeEntries += 1;
            } else if (oid == dbMetatableId) {
                fail("the metatable's oid is free");
            }
            continue;
        }
        unsigned kind = e & dbInternalObjectMarker;
        offs_t pos = e - kind;
        if (kind == 0) {
            if (pos + sizeof(dbRecord) > size) {
                fail("record %u at %u lies outside the file", oid, pos);
                continue;
            }
            expected.mark(pos, reinterpret_cast<dbRecord*>(db.baseAddr + pos)->size, "record", oid);
        } else if (kind > dbHashItem) {
            fail("object %u has the unknown kind %u", oid, kind);
        } else {
            if (oid >= dbFirstBitmapPageId && oid < dbFirstRecordId && kind != dbPageObject) {
                fail("bitmap page %u has kind %u", oid, kind);
            }
            expected.mark(pos, dbInternalObjectSize(kind), "object", oid);
        }
    }
    return freeEntries;
}

// The free oid list holds exactly the free record oids, without a cycle.
void dbDatabase::IntegrityCheck::checkFreeList(uint32_t used, size_t freeEntries)
{
    size_t listed = 0;
    for (oid_t oid = db.header->root[1 - db.header->currentRoot].freeIdList; oid != 0;
         oid = db.currIndex[oid] - dbFreeHandleMarker) {
        if (oid < dbFirstRecordId || oid >= used || !(db.currIndex[oid] & dbFreeHandleMarker)) {
            fail("free list holds oid %u, which is not a free record oid", oid);
            break;
        }
        if (++listed > freeEntries) {
            fail("free list is longer than the number of free oids (a cycle?)");
            break;
        }
    }
    if (listed != freeEntries) {
        fail("%zu free oids, but %zu on the free list", freeEntries, listed);
    }
}

// The stored bitmap against the expected one, page by page.
void dbDatabase::IntegrityCheck::compareBitmap()
{
    const size_t perPage = dbPageSize * 8;
    size_t covered = 0;
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId && !(db.currIndex[p] & dbFreeHandleMarker); p++) {
        const byte* bm = db.getInternal(p);
        size_t first = size_t(p - dbFirstBitmapPageId) * perPage;
        covered = first + perPage;
        for (size_t q = first; q < covered; q++) {
            bool stored = bm[(q - first) / 8] & (1 << (q % 8));
            if (stored != expected.isUsed(q)) {
                fail(stored ? "quantum at %zu is marked allocated but no object uses it"
                            : "quantum at %zu is used but not marked allocated",
                     q * dbAllocationQuantum);
                break;
            }
        }
    }
    for (size_t q = covered; q < expected.quanta(); q++) {
        if (expected.isUsed(q)) {
            fail("position %zu is used but no bitmap page covers it", q * dbAllocationQuantum);
            break;
        }
    }
}
