// The integrity check of the storage layer: rebuilds the allocation bitmap
// from the object index and compares it with the stored one, after checking
// the header, both roots and the free oid list. The tables are checked next
// (records/tablecheck.cpp) when all of this is sound. Nothing is read before
// it is known to lie inside the file: the header and roots first
// (headercheck), then each object's place, before any object is read.
#define DB_SOURCE_UNIT "engine\\checker"

#include "storage/store.h"
#include "storage/context.h"
#include "storage/file.h"
#include "storage/commitlog.h"
#include "storage/fileimage.h"
#include "storage/headercheck.h"
#include "storage/lock.h"
#include "storage/report.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// The quanta every object of the file should occupy, marked one object at a
// time; an object outside the file or over another is a problem. One bit per
// quantum, in 64-bit words laid out as the stored bitmap is (quantum q is
// bit q % 64 of word q / 64: on this little-endian system, bit q % 8 of byte
// q / 8), so that a whole bitmap page compares with one memcmp.
static_assert(std::endian::native == std::endian::little, "the stored bitmap is compared as words");

class ExpectedBitmap {
  public:
    ExpectedBitmap(Report& report, size_t fileSize)
        : fail(report),
          size(fileSize),
          nQuanta(fileSize / dbAllocationQuantum),
          words((nQuanta + 63) / 64 + dbPageSize / 8)  // a page's worth of zeros past the end
    {}
    void mark(offs_t pos, size_t len, const char* what, oid_t oid)
    {
        if (pos % dbAllocationQuantum != 0 || pos + len > size) {
            fail("%s %u at %u (%zu bytes) lies outside the file of %zu bytes", what, oid, pos, len, size);
            return;
        }
        size_t q = pos / dbAllocationQuantum;
        size_t end = dbRoundUp(pos + len, dbAllocationQuantum) / dbAllocationQuantum;
        while (q < end) {
            size_t bit = q % 64;
            size_t n = std::min(end - q, 64 - bit);
            uint64_t mask = (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << bit;
            uint64_t& w = words[q / 64];
            if (w & mask) {
                fail("%s %u at %u overlaps another object", what, oid, pos);
                return;
            }
            w |= mask;
            q += n;
        }
    }
    size_t quanta() const { return nQuanta; }
    bool isUsed(size_t q) const { return q < nQuanta && (words[q / 64] >> (q % 64) & 1); }
    // The expected bits of quanta [q, q + dbPageSize * 8), as bitmap bytes.
    // REQUIRES: q is a multiple of 64 and lies inside the file.
    const byte* bits(size_t q) const { return reinterpret_cast<const byte*>(&words[q / 64]); }

  private:
    Report& fail;
    size_t size;
    size_t nQuanta;
    std::vector<uint64_t> words;
};

}  // namespace

class dbStore::IntegrityCheck {
  public:
    IntegrityCheck(dbStore& owner, Report& report, size_t fileSize)
        : db(owner),
          fail(report),
          size(fileSize),
          expected(report, fileSize)
    {}

    // All of the storage checks; false when they found a problem.
    bool run(bool betweenTransactions);

  private:
    dbStore& db;
    Report& fail;
    size_t size;
    ExpectedBitmap expected;

    bool checkRoots(bool betweenTransactions, uint32_t& used);
    size_t markObjects(uint32_t used);
    void checkFreeList(uint32_t used, size_t freeEntries);
    void compareBitmap();
};

bool dbStore::checkIntegrity(std::string& problems, const std::function<void()>& tables)
{
    Report fail(problems);
    dbDatabaseThreadContext* ctx = threadContext.get();
    dbAssert(ctx != NULL);
    bool ownTransaction = !ctx->holdsRead && !ctx->holdsWrite;
    // The roots must be at rest: a reader may come in beside a writer whose
    // commit waits for the disk, and then waits that commit out.
    while (ownTransaction) {
        if (!beginTransaction(false)) {
            fail("cannot start a transaction");
            return false;
        }
        if (lock->monitor()->nWriters == 0) {
            break;
        }
        commit();
        usleep(1000);
    }
    callHooks([](dbStoreHooks& h) { h.prepareCommit(); });  // only the writer has anything held back
    if (IntegrityCheck(*this, fail, file->getSize()).run(ownTransaction)) {
        tables();
    }
    if (ownTransaction) {
        commit();
    }
    return problems.empty();
}

// A file is read where it lies, through a private copy-on-write view:
// recovery of a dirty file and anything else written stays in this process,
// so the file, and every process using it, sees no change and no copy is
// made. The start-up barrier is held shared meanwhile (a byte lock, which a
// descriptor opened for reading may take): an opener, which takes it
// exclusively, waits, so no process starts to use the file, or recovers
// it, under the reader. Processes that have it open already go on; a file
// they write meanwhile may be read with problems it does not have.
int dbStore::viewFile(const char* path, std::string& problems, const std::function<void()>& reader,
                         bool unusedOnly)
{
    Report fail(problems);
    if (opened) {
        fail("the database object is open");
        return 2;
    }
    struct Descriptor {
        int fd;
        ~Descriptor()
        {
            if (fd >= 0) {
                ::close(fd);  // drops the barrier lock with it
            }
        }
    } source{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};  // a FIFO must not hold the open
    if (source.fd < 0) {
        fail("cannot open %s: %s", path, strerror(errno));
        return 2;
    }
    struct stat st;
    if (fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail("cannot read %s: it is not a regular file", path);
        return 2;
    }
    if (int err = dbLockFileByte(source.fd, dbInitLockByte, false, true)) {
        fail("cannot lock %s: %s", path, strerror(err));
        return 2;
    }
    if (unusedOnly && dbFileByteTaken(source.fd, dbUsersLockByte)) {
        return 3;
    }
    // A commit log beside the file: the database was not closed cleanly. Its
    // complete records go into the view first, as the next open would apply
    // them to the file.
    std::string logPath = dbCommitLog::pathFor(path);
    bool unclean = hasCommitLog(path);
    dbLogReplay log = dbCommitLog::read(logPath, source.fd);
    if (log.outcome == dbLogReplay::damaged || log.outcome == dbLogReplay::foreign
        || log.outcome == dbLogReplay::unusable) {
        fail("%s", log.problem.c_str());
        return 1;
    }
    if (log.outcome == dbLogReplay::failed) {
        fail("cannot read %s: %s", logPath.c_str(), strerror(log.err));
        return 2;
    }
    dbFileImage image;
    if (int err = image.map(source.fd, true, log.end)) {
        fail("cannot read %s: %s", path, strerror(err));
        return 2;
    }
    dbCommitLog::apply(log, [&image](size_t offset, const byte* data, size_t len) {
        memcpy(image.data() + offset, data, len);  // inside: the view holds log.end bytes
        return 0;
    });
    if (log.ending != dbLogReplay::clean) {
        // Not damage (its commit never returned), but a reader of the view
        // learns, as the next opener will, that it ends there.
        std::string note = std::string("Database file ") + path + ": " + dbLogEndingNote(log);
        reportError(dbErrRecovery, note.c_str(), 0);
    }
    for (const std::string& problem : dbCheckFileHeader(image.data(), image.size(), unclean)) {
        fail("%s", problem.c_str());
    }
    if (!fail.clean()) {
        return 1;
    }
    // This object looks at the image until the reader is done.
    struct View {
        dbStore& db;
        ~View()
        {
            db.header = nullptr;
            db.baseAddr = nullptr;
            db.viewSize = 0;
            db.currIdCount = 0;
            db.currIndex = db.index[0] = db.index[1] = nullptr;
        }
    } view{*this};
    baseAddr = image.data();
    viewSize = image.size();
    header = reinterpret_cast<dbFileHeader*>(baseAddr);
    if (header->dirty || unclean) {
        recoverWorkingRoot(image.size());  // as the next open would
    }
    refreshIndexAddresses(true);
    reader();
    return 0;
}

bool dbStore::checkView(std::string& problems)
{
    Report fail(problems);
    return IntegrityCheck(*this, fail, viewSize).run(true);
}

bool dbStore::IntegrityCheck::run(bool betweenTransactions)
{
    for (const std::string& problem : dbCheckFileHeader(db.baseAddr, size, false)) {
        fail("%s", problem.c_str());
    }
    // The flags are 0 or 1 (currentRoot is checked with the roots).
    if (size >= sizeof(dbFileHeader)) {
        const dbFileHeader* h = reinterpret_cast<const dbFileHeader*>(db.baseAddr);
        if (h->dirty > 1) {
            fail("header's dirty flag holds %u, not 0 or 1", h->dirty);
        }
        if (h->initialized > 1) {
            fail("header's initialized flag holds %u, not 0 or 1", h->initialized);
        }
    }
    // The format keeps the rest of the header page zero.
    for (size_t i = sizeof(dbFileHeader); i < dbPageSize && i < size; i++) {
        if (db.baseAddr[i] != 0) {
            fail("header page holds %u at byte %zu, where the format keeps zeros", unsigned(db.baseAddr[i]), i);
            break;
        }
    }
    uint32_t used = 0;
    if (!fail.clean() || !checkRoots(betweenTransactions, used)) {
        return false;
    }
    checkFreeList(used, markObjects(used));
    compareBitmap();
    return fail.clean();
}

// The header page and both index arrays; between transactions, that the
// roots agree. False when the working array cannot be read; else `used` is
// the working root's used count, clamped into range.
bool dbStore::IntegrityCheck::checkRoots(bool betweenTransactions, uint32_t& used)
{
    if (db.header->size != size) {
        fail("header size %u differs from the mapped size %zu", db.header->size, size);
    }
    uint32_t c = db.header->currentRoot;
    uint32_t w = 1 - c;
    const dbRootRecord& committed = db.header->root[c];
    const dbRootRecord& working = db.header->root[w];
    size_t workingBytes = size_t(working.indexCapacity) * sizeof(offs_t);
    if (working.indexOffset % dbAllocationQuantum != 0 || working.indexOffset < dbPageSize
        || working.indexOffset + workingBytes > size || working.indexCapacity < dbFirstRecordId) {
        fail("working index array at %u (%u entries) lies outside the file", working.indexOffset,
             working.indexCapacity);
        return false;
    }
    expected.mark(0, dbPageSize, "header page", 0);
    expected.mark(working.indexOffset, workingBytes, "working index array", w);
    expected.mark(committed.indexOffset, size_t(committed.indexCapacity) * sizeof(offs_t), "committed index array", c);
    used = working.indexUsed;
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
        for (oid_t i = 0; i < std::min(used, committed.indexCapacity); i++) {
            if (db.index[0][i] != db.index[1][i]) {
                fail("entry %u differs between the roots", i);
                break;
            }
        }
    }
    return true;
}

// Marks every object the working index names; returns the free record oids.
size_t dbStore::IntegrityCheck::markObjects(uint32_t used)
{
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
            uint32_t len = reinterpret_cast<dbRecord*>(db.baseAddr + pos)->size;
            if (len < sizeof(dbRecord)) {
                fail("record %u at %u has the size %u, less than its header", oid, pos, len);
                continue;
            }
            expected.mark(pos, len, "record", oid);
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
void dbStore::IntegrityCheck::checkFreeList(uint32_t used, size_t freeEntries)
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
void dbStore::IntegrityCheck::compareBitmap()
{
    const size_t perPage = dbPageSize * 8;
    size_t covered = 0;
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId && !(db.currIndex[p] & dbFreeHandleMarker); p++) {
        offs_t pos = db.currIndex[p] & ~dbInternalObjectMarker;
        if (pos % dbAllocationQuantum != 0 || pos + dbPageSize > size) {
            return;  // reported by markObjects
        }
        const byte* bm = db.getInternal(p);
        size_t first = size_t(p - dbFirstBitmapPageId) * perPage;
        covered = first + perPage;
        if (first < expected.quanta() && memcmp(bm, expected.bits(first), dbPageSize) == 0) {
            continue;
        }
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
