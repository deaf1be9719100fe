// Open and close of the store: the file, the shared objects, recovery of a
// file that was not closed cleanly, and a new file's layout.
#define DB_SOURCE_UNIT "engine\\store"

#include "storage/store.h"
#include "storage/context.h"
#include "storage/commitlog.h"
#include "storage/file.h"
#include "storage/fileimage.h"
#include "storage/headercheck.h"
#include "storage/lock.h"
#include "zelvo/metatable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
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

// The lock calls back into its store through this when it finds that a
// writer died holding the write lock.
class dbStore::DeadWriterRecovery : public dbLockRecovery {
  public:
    explicit DeadWriterRecovery(dbStore* owner) : store(owner) {}
    void recoverAfterDeadWriter() override { store->recoverAfterDeadWriter(); }
    bool mayRecover() const override { return store->accessType != dbStore::dbReadOnly; }

  private:
    dbStore* store;
};

dbStore::dbStore(dbDatabase& owner, dbAccessType type, size_t fileSize, size_t growth, size_t indexSize)
    : db(owner),
      threadContext(owner.threadContext),
      lock(std::make_unique<dbDatabaseLock>()),
      accessType(type),
      initSize(fileSize),
      extensionQuantum(growth),
      initIndexSize(indexSize),
      file(std::make_unique<dbMappedFile>()),
      commitLog(std::make_unique<dbCommitLog>()),
      checkpointSize(dbCheckpointSize),
      deadWriterRecovery(std::make_unique<DeadWriterRecovery>(this)),
      baseAddr(owner.baseAddr),
      currIndex(owner.currIndex),
      currIdCount(owner.currIdCount),
      viewSize(owner.viewSize),
      dirtyIndexPages(dbDirtyPageMapWords),
      pageHoleBound(dbFirstRecordId)
{}

dbStore::~dbStore()
{
    // Not a close: nothing is committed and the file stays as it is, but the
    // descriptors and the lock slot go back to the system.
    flusher.wait();
    releaseSharedObjects(false);
}

void dbStore::resetAllocatorState()
{
    std::fill(dirtyIndexPages.begin(), dirtyIndexPages.end(), 0);
    writtenEntries.clear();
    std::fill(pageHoleBound.begin(), pageHoleBound.end(), unknownHoleBound);
    allocPage = dbFirstBitmapPageId;
    allocOffset = 0;
    allocDepth = 0;
    transactionModified = false;
    callHooks([](dbStoreHooks& h) { h.rolledBack(); });
}

void dbStore::setMappingName(int32_t version)
{
    nameBuffer = name + "." + std::to_string(version);
}

// Reports an open failure and gives back everything this open took.
bool dbStore::failOpen(const char* msg)
{
    reportError(dbErrOpen, msg, 0);
    return abandonOpen();
}

// Gives back everything a failed open took (reported already), so that
// neither this process nor another is left waiting on it and the shared
// counters are as if it had never been tried; the last user removes the
// shared segment, as a close does.
bool dbStore::abandonOpen()
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr && (ctx->holdsRead | ctx->holdsWrite)) {
        rollback();
    }
    bool last = false;
    if (anchorFd >= 0 && lock->isOpen()) {
        dbLockFileByte(anchorFd, dbInitLockByte, true, true);  // held already when initialising
        dbUnlockFileByte(anchorFd, dbUsersLockByte);
        last = isLastUser();
    }
    releaseSharedObjects(last);
    return false;
}

void dbStore::releaseSharedObjects(bool lastUser)
{
    prefaulter.cancel();  // no page of the view is touched once it is gone
    file->close();
    commitLog->close();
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
bool dbStore::isLastUser()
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
// while opening never blocks the next one. Between open and finishOpen the
// database object loads the schema (a first opener still holding the
// barrier, so that it may change the stored definitions alone).
bool dbStore::open(const char* dbName, const char* dbFileName)
{
    opened = false;
    viewCommits.store(noView, std::memory_order_relaxed);  // a view of an earlier open is no view of this file
    name = dbName;
    nameBuffer = name + ".in";
    fileName = dbFileName != nullptr ? std::string(dbFileName) : name + ".zdb";
    bool readOnly = accessType == dbReadOnly;

    // Never blocks on a FIFO; anything but a regular file (a FIFO, a device,
    // a folder, or a link to one) is refused before it is mapped or written.
    anchorFd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (readOnly ? 0 : O_CREAT), 0644);
    if (anchorFd < 0) {
        return failOpen("Failed to create database file");
    }
    struct stat st;
    if (fstat(anchorFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return failOpen("Failed to open database file");
    }
    if (dbLockFileByte(anchorFd, dbInitLockByte, true, true) != 0) {
        return failOpen("Failed to start database initialization");
    }
    initialising = isLastUser();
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
    db.attachThread();

    if (initialising) {
        mappedVersion = 1;
        setMappingName(mappedVersion);
        bool unclean = false;
        if (!recoverFromLog(unclean)) {
            return false;
        }
        bool unused = false;
        if (!examineFile(indexCapacity, unclean, unused)) {
            return false;
        }
        // Only a new file grows to the initial size: a database keeps its own.
        size_t mapSize = unused ? initialSizeFor(initSize, indexCapacity) : 0;
        if (file->open(fileName.c_str(), nameBuffer.c_str(), readOnly, mapSize) != 0) {
            return failOpen("Failed to create database file");
        }
        baseAddr = file->getAddress();
        viewSize = file->getSize();
        header = reinterpret_cast<dbFileHeader*>(baseAddr);
        if (unused) {
            initializeFile(indexCapacity);
        } else if (header->dirty || unclean) {
            recoverWorkingRoot();
            if (!readOnly) {
                // The log restarts below: the space its records deferred is
                // released first (a crash before the restart replays them).
                releaseSpace(recoveredSpace, true);
                recoveredSpace.clear();
                flushOrDie();  // commits log only what they change: the rest must be on the disk
            }
        }
        if (!startCommitLog(true)) {
            return abandonOpen();
        }
    } else {
        mappedVersion = 0;  // the first transaction maps the file
        if (!startCommitLog(false)) {
            return abandonOpen();
        }
    }
    return true;
}

void dbStore::finishOpen()
{
    if (initialising) {
        dbUnlockFileByte(anchorFd, dbInitLockByte);
        initialising = false;
    }
    lock->addUser();
    opened = true;
}

// Whether a log is there: any kind of entry under its name counts, a
// dangling link or a FIFO included, so that recovery refuses it.
bool dbStore::hasCommitLog(const std::string& file)
{
    struct stat st;
    return lstat(dbCommitLog::pathFor(file).c_str(), &st) == 0;
}

// The first opener: a commit log beside the file means that the database was
// not closed cleanly (`unclean`). The log is read and judged first, writing
// nothing; then its complete records are applied to the file, and the file
// synced, before anything looks at the file. A log that cannot be applied
// as it is (damaged, of another file or state, not a regular file) refuses
// the open and both files stay as they are.
bool dbStore::recoverFromLog(bool& unclean)
{
    std::string logPath = dbCommitLog::pathFor(fileName);
    unclean = hasCommitLog(fileName);
    if (!unclean) {
        return true;
    }
    dbLogReplay log = dbCommitLog::read(logPath, anchorFd);
    if (log.outcome == dbLogReplay::unusable) {
        return failOpen(("Failed to open commit log: " + log.problem).c_str());
    }
    if (log.outcome == dbLogReplay::failed) {
        reportError(dbErrOpen, "Failed to recover database file from its commit log", log.err);
        return abandonOpen();
    }
    // A log beside a file that was never initialised is another database's
    // (that file was removed and made anew): it must not be applied here.
    dbFileHeader head = {};
    if (pread(anchorFd, &head, sizeof head, 0) != ssize_t(sizeof head) || head.initialized == 0) {
        if (accessType != dbReadOnly) {
            unlink(logPath.c_str());
            if (log.outcome != dbLogReplay::absent) {
                std::string note = "Database file " + fileName
                    + " is new: the commit log beside it, of an earlier database, was removed";
                reportError(dbErrRecovery, note.c_str(), 0);
            }
        }
        unclean = false;
        return true;
    }
    if (accessType == dbReadOnly) {
        return failOpen("Can not open dirty file in read only moode");
    }
    if (log.outcome == dbLogReplay::damaged) {
        return failOpen(("Database file was corrupted: " + log.problem).c_str());
    }
    if (log.outcome == dbLogReplay::foreign) {
        return failOpen(("Database file " + fileName + " is not opened: " + log.problem).c_str());
    }
    if (log.outcome == dbLogReplay::replayed) {
        recoveredSpace.clear();
        int err = dbCommitLog::replay(log, anchorFd, *fileSystem.load());
        if (err == 0) {
            err = dbCommitLog::deferredSpace(log, recoveredSpace);  // released once the file is mapped
        }
        if (err != 0) {
            reportError(dbErrOpen, "Failed to recover database file from its commit log", err);
            return abandonOpen();
        }
    }
    if (log.ending != dbLogReplay::clean) {
        std::string note = "Database file " + fileName + ": " + dbLogEndingNote(log);
        reportError(dbErrRecovery, note.c_str(), 0);
    }
    return true;
}

// Opens the commit log; the first opener (`first`) also starts a new
// generation of it, so that no record of an earlier one is ever replayed.
bool dbStore::startCommitLog(bool first)
{
    if (accessType == dbReadOnly) {
        return true;  // commits nothing
    }
    if (int err = commitLog->open(dbCommitLog::pathFor(fileName))) {
        const char* msg =
            err == EINVAL ? "Failed to open commit log: it is not a regular file" : "Failed to open commit log";
        reportError(dbErrOpen, msg, err);
        return false;
    }
    if (first) {
        std::random_device random;
        uint64_t generation = (uint64_t(random()) << 32) | random();
        if (int err = restartCommitLog(generation, *lock->logPosition())) {
            reportError(dbErrOpen, "Failed to open commit log", err);
            return false;
        }
    }
    return true;
}

// Starts generation `generation` of the log from the file's committed state.
// REQUIRES: the file's durable contents are the mapped ones (it was synced,
// or opened clean), and no other process changes it meanwhile.
int dbStore::restartCommitLog(uint64_t generation, dbCommitLogPosition& pos)
{
    return commitLog->restart(generation, dbLogOriginOf(baseAddr, viewSize), pos);
}

// Decides, from the file as it is and before anything is written to it,
// whether it is new (`unused`: initialise it), a database whose header and
// roots may be trusted (use it, recovering it when dirty), or damaged: then
// the open is refused and the file left exactly as it was. The refusals, in
// their order of precedence: damage ("invalid root index" first), a new file
// opened read-only, a dirty file opened read-only.
bool dbStore::examineFile(size_t indexCapacity, bool unclean, bool& unused)
{
    bool readOnly = accessType == dbReadOnly;
    dbFileImage image;
    if (image.map(anchorFd, false) != 0) {
        return failOpen("Failed to open database file");
    }
    dbFileVerdict verdict = dbExamineFile(image.data(), image.size(), indexCapacity, unclean);
    if (verdict.state == dbFileState::damaged) {
        std::string msg = "Database file was corrupted: " + verdict.problems.front();
        return failOpen(msg.c_str());
    }
    unused = verdict.state == dbFileState::unused;
    if (unused && readOnly) {
        return failOpen("Can not open uninitialized file in read only moode");
    }
    if (!unused && readOnly && reinterpret_cast<const dbFileHeader*>(image.data())->dirty) {
        return failOpen("Can not open dirty file in read only moode");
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

// Writes the layout of a new file (dbInitialLayout).
void dbStore::initializeFile(size_t n)
{
    size_t size = file->getSize();
    dbInitialLayout layout(n);
    size_t k = layout.bitmapPages;
    offs_t bitmapPos = offs_t(layout.bitmapPos);
    offs_t metaPos = offs_t(layout.metaPos);

    memset(header, 0, sizeof(dbFileHeader));
    header->size = uint32_t(size);
    header->currentRoot = 0;
    for (int i = 0; i < 2; i++) {
        dbRootRecord& r = header->root[i];
        r.indexOffset = offs_t(layout.arrayPos[i]);
        r.shadowIndexOffset = offs_t(layout.arrayPos[1 - i]);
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
    markAllocated(bitmap, 0, layout.end);  // header, arrays, bitmap, metatable: contiguous
    currIndex[0] = dbFreeHandleMarker;
    currIndex[dbMetatableId] = metaPos;
    for (oid_t p = 0; p < dbMaxBitmapPages; p++) {
        currIndex[dbFirstBitmapPageId + p] =
            p < k ? offs_t(bitmapPos + p * dbPageSize + dbPageObject) : dbFreeHandleMarker;
    }
    dbWriteMetatableRecord(baseAddr + metaPos);
    header->dirty = 1;
    memcpy(index[1], index[0], dbFirstRecordId * sizeof(offs_t));
    // Whoever created the file, its name must be durable before the first
    // commit returns: a power cut would otherwise lose the file whole.
    file->syncFolderAtNextFlush();
    flushOrDie();
    header->initialized = 1;
    flushOrDie();
}

void dbStore::flushOrDie()
{
    if (int err = file->flush()) {
        reportError(dbErrFile, "Failed to flush database file", err);
    }
    // Writing the pages back made them read-only again.
    preparedFrom = 1;
    preparedTo = 0;
    preparedPages = 0;
    aheadFrom = 1;
    aheadTo = 0;
    prefaulter.forget();
}

// A file left dirty: the working root may hold changes that were never
// committed. Make it a copy of the committed root again.
void dbStore::recoverWorkingRoot()
{
    recoverWorkingRoot(file->getSize());
}

// REQUIRES: the header and the committed root passed dbCheckFileHeader for a
// file of `fileSize` bytes (open examines the file first).
void dbStore::recoverWorkingRoot(size_t fileSize)
{
    uint32_t c = header->currentRoot;
    uint32_t w = 1 - c;
    header->size = uint32_t(fileSize);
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
    repairRowChains(fileSize);
}

// The record `oid` names in the working index when all of its `minSize`
// bytes and all its header says it holds lie inside the file; else null.
dbRecord* dbStore::recordInFile(oid_t oid, size_t minSize, size_t fileSize) const
{
    const dbRootRecord& working = header->root[1 - header->currentRoot];
    if (oid == 0 || oid >= working.indexUsed) {
        return nullptr;
    }
    offs_t pos = currIndex[oid];
    if ((pos & (dbFreeHandleMarker | dbInternalObjectMarker)) || pos < dbPageSize || pos + minSize > fileSize) {
        return nullptr;
    }
    dbRecord* rec = reinterpret_cast<dbRecord*>(baseAddr + pos);
    return rec->size >= minSize && pos + size_t(rec->size) <= fileSize ? rec : nullptr;
}

// An insert links its record behind the table's last record by writing that
// record's next link in place, so after a crash a committed last record may
// point at a record that was never committed. Cut those links. The walk goes
// no further than the metatable's row count and stops at a link that names
// no record: recovery mends what a crash leaves, and leaves damage to the
// checks that report it.
void dbStore::repairRowChains(size_t fileSize)
{
    auto repair = [this, fileSize](oid_t tableId) -> dbTable* {
        dbTable* table = reinterpret_cast<dbTable*>(recordInFile(tableId, sizeof(dbTable), fileSize));
        if (table != nullptr && table->lastRecord != 0) {
            dbRecord* last = recordInFile(table->lastRecord, sizeof(dbRecord), fileSize);
            if (last != nullptr && last->next != 0) {
                last->next = 0;
            }
        }
        return table;
    };
    dbTable* meta = repair(dbMetatableId);
    if (meta == nullptr) {
        return;
    }
    oid_t t = meta->firstRecord;
    for (uint32_t n = 0; t != 0 && n < meta->nRows; n++) {
        dbTable* table = repair(t);
        if (table == nullptr) {
            return;
        }
        t = table->header.next;
    }
}

void dbStore::close()
{
    flusher.wait();  // a deferred commit of this process is durable before the close goes on
    opened = false;

    // Only the last user may mark the file clean: another process may still be
    // inside a write transaction whose crash must be recovered at the next open.
    dbLockFileByte(anchorFd, dbInitLockByte, true, true);
    dbUnlockFileByte(anchorFd, dbUsersLockByte);
    bool last = isLastUser();
    if (last && file->isOpen() && lock->monitor()->version != mappedVersion) {
        mapCurrentVersion();  // the file grew in a process that closed before us
    }
    if (last && header != nullptr && accessType != dbReadOnly) {
        // The file alone holds the database again: the log can go. It is
        // emptied first, so that should its removal not survive a power cut,
        // no record of it is replayed over the newer file.
        if (header->dirty) {
            // A checkpoint first: the file holds every commit (the working
            // root above all, which no record holds, is on the disk before
            // the clean flag), the space the log's records deferred is
            // released, and the log restarts empty before any of that space
            // is given back: a crash in between replays no record that
            // copies from a place no longer in the file.
            if (refreshIndexAddresses(false)) {
                releaseDeferredSpace();
            }
            syncAndRestartLog();
            giveBackFreeTail();
            header->dirty = 0;
            flushOrDie();
        }
        dbCommitLogPosition* pos = lock->logPosition();
        if (int err = restartCommitLog(pos->generation + 1, *pos)) {
            reportError(dbErrFile, "Failed to write commit log", err);
        }
        commitLog->close();
        unlink(dbCommitLog::pathFor(fileName).c_str());
    }
    releaseSharedObjects(last);
}

int dbStore::committedDeferredSpace(std::vector<dbLogFree>& space) const
{
    if (!opened || !lock->isOpen()) {
        return 0;
    }
    dbCommitLogPosition pos = *lock->logPosition();
    if (commitLog->isOpen()) {
        return commitLog->deferredSpace(pos, space);
    }
    if (pos.tail == 0) {
        return 0;
    }
    // A reading process has no log open: it reads the one the writers share.
    int fd = ::open(dbCommitLog::pathFor(fileName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno;
    }
    int err = dbCommitLog::deferredSpace(fd, pos, space);
    ::close(fd);
    return err;
}

// The last close of a session that wrote: the free space at the end of the
// file goes back to the file system, down to the size a new file starts
// with. The file is still marked dirty on the disk, and a clean file must
// have its header's size, so the shorter size is made durable before the
// flag is cleared: a crash in between is recovered as any dirty file, whose
// header takes the size the file has. It runs after a checkpoint: the log
// is empty then, so no record can copy from the end given back. The bitmap
// keeps its pages; what they describe past the end is free, as after growth.
void dbStore::giveBackFreeTail()
{
    size_t end = std::max(allocatedEnd(), initialSizeFor(initSize, 0));
    prefaulter.cancel();  // nothing prepares a page past the new end
    if (end >= header->size || file->shrink(end) != 0) {
        return;  // nothing to give back, or the file keeps its size
    }
    header->size = uint32_t(end);
    viewSize = end;
    flushOrDie();
}

const dbMonitor* dbStore::getMonitor() const
{
    return lock->isOpen() ? lock->monitor() : nullptr;
}

uint64_t dbStore::commitCount() const
{
    return lock->isOpen() ? lock->commitCount() : 0;
}

void dbStore::setFileSystem(dbFileSystem* fs)
{
    fileSystem.store(fs);
    file->setFileSystem(fs);
    commitLog->setFileSystem(fs);
}
