#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "storage/keycache.h"
#include "storage/rowowners.h"
#include "storage/context.h"
#include "storage/file.h"
#include "storage/lock.h"
#include "zelvo/metatable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One bit per page of the object index. The index never holds more than
// 2^30 entries: its two arrays would then fill the 4 GiB that a 32-bit file
// position reaches.
const size_t dbMaxObjectIndexEntries = size_t(1) << 30;
const size_t dbDirtyPageMapWords = dbMaxObjectIndexEntries / dbIndexEntriesPerPage / 32;

// Object index capacity of a new file: at least every reserved oid, in whole pages.
size_t indexCapacityFor(size_t requested)
{
    return dbRoundUp(requested > dbFirstRecordId ? requested : dbFirstRecordId + 1, dbIndexEntriesPerPage);
}

// Size of a new file: whole bitmap pages, and room for both index arrays at least.
size_t initialSizeFor(size_t requested, size_t indexCapacity)
{
    size_t size = dbRoundUp(requested == 0 ? dbDefaultInitSize : requested, dbBitmapPageCoverage);
    return size < indexCapacity * 16 ? indexCapacity * 16 : size;
}

}  // namespace

// The lock calls back into its database through this when it finds that a
// writer died holding the write lock.
class dbDatabase::DeadWriterRecovery : public dbLockRecovery {
  public:
    explicit DeadWriterRecovery(dbDatabase* owner) : db(owner) {}
    void recoverAfterDeadWriter() override { db->recoverAfterDeadWriter(); }

  private:
    dbDatabase* db;
};

dbDatabase::dbDatabase(dbAccessType type, size_t fileSize, size_t growth, size_t indexSize, unsigned nThreads)
    : accessType(type),
      initSize(fileSize),
      extensionQuantum(growth),
      initIndexSize(indexSize),
      scanThreads(nThreads > 64 ? 64 : nThreads),
      file(std::make_unique<dbMappedFile>()),
      deadWriterRecovery(std::make_unique<DeadWriterRecovery>(this)),
      lock(std::make_unique<dbDatabaseLock>()),
      dirtyIndexPages(dbDirtyPageMapWords),
      pageHoleBound(dbFirstRecordId),
      keyCache(std::make_unique<dbKeyCache>()),
      rowOwners(std::make_unique<dbRowOwners>())
{
    if (scanThreads == 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        scanThreads = n < 1 ? 1 : n > 64 ? 64 : unsigned(n);
    }
}

dbDatabase::~dbDatabase()
{
    // Not a close: nothing is committed and the file stays as it is, but the
    // descriptors and the lock slot go back to the system.
    releaseSharedObjects(false);
    delete threadContext.get();
    threadContext.set(nullptr);
}

void dbDatabase::reportError(int code, const char* msg, int arg)
{
    switch (code) {
    case dbErrQuery:
        fprintf(stderr, "%s in position %d\n", msg, arg);
        return;
    case dbErrArithmetic:
        fprintf(stderr, "%s\n", msg);
        break;
    case dbErrIndexOutOfRange:
        fprintf(stderr, "Index %d is out of range\n", arg);
        break;
    case dbErrOpen:
        fprintf(stderr, "%s\n", msg);
        return;
    case dbErrFile: {
        char text[256];
        formatOsError(arg, text, sizeof text);
        fprintf(stderr, "%s: %s\n", msg, text);
        break;
    }
    case dbErrNoMemory:
        fprintf(stderr, "Not enough memory: failed to allocate %d bytes\n", arg);
        break;
    case dbErrDeadlock:
        // The upgrade was refused and its transaction rolled back: the program goes on.
        fprintf(stderr, "Deadlock is caused by upgrading shared locks to exclusive\n");
        return;
    case dbErrNullReference:
        fprintf(stderr, "Null object reference is accessed\n");
        break;
    case dbErrCorrupted:
        // The transaction that met the damage is rolled back: the program goes on.
        fprintf(stderr, "Database file %s%swas corrupted: %s", fileName.c_str(), fileName.empty() ? "" : " ", msg);
        if (arg != 0) {
            fprintf(stderr, " (object %u)", unsigned(arg));
        }
        fputc('\n', stderr);
        return;
    default:
        return;
    }
    fflush(stderr);
    std::_Exit(3);
}

void dbDatabase::attachThread()
{
    if (threadContext.get() == nullptr) {
        threadContext.set(new dbDatabaseThreadContext);
    }
}

void dbDatabase::detachThread()
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr) {
        commit();
        delete ctx;
        threadContext.set(nullptr);
    }
}

const dbMonitor* dbDatabase::getMonitor() const
{
    return lock->isOpen() ? lock->monitor() : nullptr;
}

bool dbDatabase::holdsLock() const
{
    const dbDatabaseThreadContext* ctx = threadContext.get();
    return ctx != nullptr && (ctx->holdsRead != 0 || ctx->holdsWrite != 0);
}

void dbDatabase::setFileSystem(dbFileSystem* fs)
{
    file->setFileSystem(fs);
}

void dbDatabase::resetAllocatorState()
{
    std::fill(dirtyIndexPages.begin(), dirtyIndexPages.end(), 0);
    std::fill(pageHoleBound.begin(), pageHoleBound.end(), unknownHoleBound);
    allocPage = dbFirstBitmapPageId;
    allocOffset = 0;
    allocDepth = 0;
    transactionModified = false;
    keyCache->clear();
    rowOwners->forget();
}

void dbDatabase::setMappingName(int32_t version)
{
    nameBuffer = name + "." + std::to_string(version);
}

// Reports an open failure and gives back everything this open took, so that
// neither this process nor another is left waiting on it.
bool dbDatabase::failOpen(const char* msg)
{
    reportError(dbErrOpen, msg, 0);
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr && (ctx->holdsRead | ctx->holdsWrite)) {
        rollback();
    }
    detachTables();
    releaseSharedObjects(false);
    return false;
}

void dbDatabase::releaseSharedObjects(bool lastUser)
{
    file->close();
    header = nullptr;
    baseAddr = nullptr;
    viewSize = 0;
    currIdCount = 0;
    currIndex = index[0] = index[1] = nullptr;
    lock->close(lastUser);
    if (anchorFd >= 0) {
        ::close(anchorFd);  // drops the start-up barrier and the user lock
        anchorFd = -1;
    }
}

// The calling process holds the start-up barrier. True when no other process
// has the file open: the user lock can be taken exclusively.
bool dbDatabase::isLastUser()
{
    if (dbLockFileByte(anchorFd, dbUsersLockByte, true, false) == 0) {
        return true;
    }
    return false;
}

// Open, step by step. On this system the named objects of a database are keyed
// by its file, so the file is opened first:
//  - the start-up barrier is an exclusive byte lock on the file; the holder
//    initialises or joins, then lets the next opener in;
//  - every user holds a shared "user" byte lock; an opener that can take it
//    exclusively is the first user and initialises;
//  - the monitor and the semaphores live in a shared segment named from the
//    file's device and inode (dbDatabaseLock).
// The kernel drops byte locks when their process dies, so a process killed
// while opening never blocks the next one.
bool dbDatabase::open(const char* dbName, const char* dbFileName)
{
    if (opened) {
        close();
    }
    opened = false;
    viewCommits.store(noView, std::memory_order_relaxed);  // a view of an earlier open is no view of this file
    name = dbName;
    nameBuffer = name + ".in";
    fileName = dbFileName != nullptr ? std::string(dbFileName) : name + ".zdb";
    bool readOnly = accessType == dbReadOnly;

    anchorFd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC | (readOnly ? 0 : O_CREAT), 0644);
    if (anchorFd < 0) {
        return failOpen("Failed to create database file");
    }
    if (dbLockFileByte(anchorFd, dbInitLockByte, true, true) != 0) {
        return failOpen("Failed to start database initialization");
    }
    bool initialising = isLastUser();
    if (dbLockFileByte(anchorFd, dbUsersLockByte, false, false) != 0) {
        return failOpen("Failed to start database initialization");
    }
    if (!initialising) {
        dbUnlockFileByte(anchorFd, dbInitLockByte);
    }
    if (lock->open(anchorFd, initialising, deadWriterRecovery.get()) != 0) {
        return failOpen("Failed to open database monitor");
    }

    resetAllocatorState();
    size_t indexCapacity = indexCapacityFor(initIndexSize);
    attachThread();

    if (initialising) {
        mappedVersion = 1;
        setMappingName(mappedVersion);
        if (file->open(fileName.c_str(), nameBuffer.c_str(), readOnly, initialSizeFor(initSize, indexCapacity)) != 0) {
            return failOpen("Failed to create database file");
        }
        baseAddr = file->getAddress();
        viewSize = file->getSize();
        header = reinterpret_cast<dbFileHeader*>(baseAddr);
        if (!checkHeaderAndPrepare(indexCapacity) || !loadSchema(true)) {
            return false;
        }
        dbUnlockFileByte(anchorFd, dbInitLockByte);
    } else {
        mappedVersion = 0;  // the first transaction maps the file
        if (!loadSchema(false)) {
            return false;
        }
    }
    lock->withMonitor([](dbMonitor& m) { m.nUsers += 1; });
    opened = true;
    return true;
}

// Header checks of the initialising process, in their order of precedence.
bool dbDatabase::checkHeaderAndPrepare(size_t indexCapacity)
{
    bool readOnly = accessType == dbReadOnly;
    if (file->getSize() < dbPageSize) {  // only an empty file opened read-only is this short
        return failOpen("Can not open uninitialized file in read only moode");
    }
    if (header->currentRoot > 1) {
        return failOpen("Database file was corrupted: invalid root index");
    }
    if (header->initialized == 0) {
        if (readOnly) {
            return failOpen("Can not open uninitialized file in read only moode");
        }
        initializeFile(indexCapacity);
    } else if (header->dirty) {
        if (readOnly) {
            return failOpen("Can not open dirty file in read only moode");
        }
        if (!rootsFit()) {  // recovery would copy through them
            return failOpen("Database file was corrupted: invalid root");
        }
        recoverWorkingRoot();
    } else if (file->getSize() != header->size) {
        return failOpen("Database file was corrupted: file size in header differs from actual file size");
    }
    return true;
}

// Sets the bits of [pos, pos + size) in a bitmap laid out contiguously from `bitmap`.
static void markAllocated(byte* bitmap, size_t pos, size_t size)
{
    for (size_t q = pos / dbAllocationQuantum, end = dbRoundUp(pos + size, dbAllocationQuantum) / dbAllocationQuantum;
         q < end; q++) {
        bitmap[q / 8] |= byte(1 << (q % 8));
    }
}

// Writes the layout of a new file:
//   0                 header page
//   4096              index array of root 0 (n entries)
//   4096 + 4n         index array of root 1 (n entries)
//   4096 + 8n         k bitmap pages, oids 2 .. k + 1
//   4096 + 8n + 4096k the metatable's descriptor record (oid 1), then free space
void dbDatabase::initializeFile(size_t n)
{
    size_t size = file->getSize();
    size_t arrays = dbPageSize + 8 * n;
    size_t k = (arrays + dbBitmapPageCoverage - dbPageSize - 1) / (dbBitmapPageCoverage - dbPageSize);
    offs_t bitmapPos = offs_t(arrays);
    offs_t metaPos = offs_t(arrays + k * dbPageSize);
    size_t metaSize = dbMetatableRecordSize();

    memset(header, 0, sizeof(dbFileHeader));
    header->size = uint32_t(size);
    header->currentRoot = 0;
    for (int i = 0; i < 2; i++) {
        dbRootRecord& r = header->root[i];
        r.indexOffset = offs_t(dbPageSize + 4 * n * i);
        r.shadowIndexOffset = offs_t(dbPageSize + 4 * n * (1 - i));
        r.indexCapacity = r.shadowIndexCapacity = uint32_t(n);
        r.indexUsed = dbFirstRecordId;
        r.freeIdList = 0;
    }
    index[0] = reinterpret_cast<offs_t*>(baseAddr + header->root[0].indexOffset);
    index[1] = reinterpret_cast<offs_t*>(baseAddr + header->root[1].indexOffset);
    currIndex = index[0];
    currIdCount = dbFirstRecordId;
    committedIdCount = 0;

    byte* bitmap = baseAddr + bitmapPos;
    memset(bitmap, 0, k * dbPageSize);
    markAllocated(bitmap, 0, metaPos + metaSize);  // header, arrays, bitmap, metatable: contiguous
    currIndex[0] = dbFreeHandleMarker;
    currIndex[dbMetatableId] = metaPos;
    for (oid_t p = 0; p < dbMaxBitmapPages; p++) {
        currIndex[dbFirstBitmapPageId + p] =
            p < k ? offs_t(bitmapPos + p * dbPageSize + dbPageObject) : dbFreeHandleMarker;
    }
    dbWriteMetatableRecord(baseAddr + metaPos);
    header->dirty = 1;
    memcpy(index[1], index[0], dbFirstRecordId * sizeof(offs_t));
    flushOrDie();
    header->initialized = 1;
    flushOrDie();
}

void dbDatabase::flushOrDie()
{
    if (int err = file->flush()) {
        reportError(dbErrFile, "Failed to flush database file", err);
    }
    // Writing the pages back made them read-only again.
    preparedFrom = 1;
    preparedTo = 0;
    preparedPages = 0;
}

// A file left dirty: the working root may hold changes that were never
// committed. Make it a copy of the committed root again.
void dbDatabase::recoverWorkingRoot()
{
    uint32_t c = header->currentRoot;
    uint32_t w = 1 - c;
    header->size = uint32_t(file->getSize());
    dbRootRecord& committed = header->root[c];
    dbRootRecord& working = header->root[w];
    working.indexUsed = committed.indexUsed;
    working.freeIdList = committed.freeIdList;
    working.indexOffset = committed.shadowIndexOffset;
    working.indexCapacity = committed.shadowIndexCapacity;
    working.shadowIndexOffset = committed.indexOffset;
    working.shadowIndexCapacity = committed.indexCapacity;
    index[c] = reinterpret_cast<offs_t*>(baseAddr + committed.indexOffset);
    index[w] = reinterpret_cast<offs_t*>(baseAddr + working.indexOffset);
    currIndex = index[w];
    currIdCount = committed.indexUsed;
    for (uint32_t i = 0; i < committed.indexUsed; i++) {
        if (index[w][i] != index[c][i]) {
            index[w][i] = index[c][i];
        }
    }
    repairRowChains();
}

// An insert links its record behind the table's last record by writing that
// record's next link in place, so after a crash a committed last record may
// point at a record that was never committed. Cut those links.
void dbDatabase::repairRowChains()
{
    auto repair = [this](oid_t tableId) {
        dbTable* table = reinterpret_cast<dbTable*>(getRecord(tableId));
        if (table->lastRecord != 0) {
            dbRecord* last = reinterpret_cast<dbRecord*>(getRecord(table->lastRecord));
            if (last->next != 0) {
                last->next = 0;
            }
        }
        return table->firstRecord;
    };
    for (oid_t t = repair(dbMetatableId); t != 0; t = reinterpret_cast<dbRecord*>(getRecord(t))->next) {
        repair(t);
    }
}

void dbDatabase::close()
{
    if (!opened) {
        return;
    }
    detachThread();
    opened = false;
    lock->withMonitor([](dbMonitor& m) { m.nUsers -= 1; });

    // Only the last user may mark the file clean: another process may still be
    // inside a write transaction whose crash must be recovered at the next open.
    dbLockFileByte(anchorFd, dbInitLockByte, true, true);
    dbUnlockFileByte(anchorFd, dbUsersLockByte);
    bool last = isLastUser();
    if (last && file->isOpen() && lock->monitor()->version != mappedVersion) {
        mapCurrentVersion();  // the file grew in a process that closed before us
    }
    if (last && header != nullptr && header->dirty && accessType != dbReadOnly) {
        flushOrDie();
        header->dirty = 0;
        flushOrDie();
    }
    detachTables();
    releaseSharedObjects(last);
}
