// Transactions: copy on write against the working root, commit by switching
// the header's currentRoot.
//
// States of a thread: no lock -> read lock -> (upgrade) write lock -> commit or
// rollback -> no lock. A thread with no context uses nothing.
//
// Invariants, between transactions (no thread holds the write lock):
//  1. The working root is a copy of the committed root: same entries below
//     indexUsed, same used count and free list; its array lies at the
//     committed root's shadowIndexOffset.
//  2. Every object reachable from the committed root has its bits set in the
//     committed root's bitmap pages, and so does each index array.
//  3. transactionModified is false and writtenRanges is empty. A dirty bit
//     may be set only for an index page whose working entries equal the
//     committed ones (a rollback logs the entries it restored; without room
//     in the log it keeps their bits and marks, so that this process's next
//     commit record carries them).
//  4. Every byte of the committed state that may differ from the database
//     file's durable contents is in a complete record of the commit log.
// Inside a write transaction, an object whose entry is equal in both arrays
// is still the committed version and is copied before it changes
// (writableRecord, writableInternal); the dirty map names every index page
// whose working entries may differ from the committed ones, and
// writtenEntries the entries that were written.
//
// Commit order (commit(), one function per step):
//  1. prepareCommit hooks: the layers above put in what they held back.
//  2. placeNextWorkingArray (when the working array grew) and
//     freeReplacedVersions: the places of the versions this transaction
//     replaced are to be freed (deferredFrees). The last allocations of the
//     transaction; damage met or a failed growth rolls it back.
//  3. Either logCommitRecord: append the commit record, which names those
//     places as deferred space (still allocated until the next checkpoint
//     releases them, storage/commitlog.h), to the log, and syncCommitRecord:
//     sync it; or, for a record larger than a quarter of the checkpoint
//     size, syncBeforeDirectSwitch: free them in the working bitmap, release
//     the log's deferred space, sync the file and restart the log empty.
//  4. switchRoot: currentRoot switches (the commit point); a direct commit
//     then syncs the file again and restarts the log (checkpoint).
//  5. copyBack: the old committed root becomes the next working root, by
//     copying the dirty index pages (invariant 1 again).
// A deferred commit (dbDeferred) runs steps 1 to 3's append in the caller's
// thread, then hands the sync and steps 4 and 5, with the write lock, to the
// flusher thread, and returns: the order is the same, only the thread that
// waits for the disk differs, so every invariant holds as for a durable
// commit, and the next transaction of any thread or process begins after
// the flusher released the lock, when the commit is durable. A process
// killed meanwhile leaves the write lock to the dead-writer recovery, which
// brings back the last switched root: the record it may have left in the log
// is never applied, since the recovery restarts the log.
// Readers are let in during the syncs of step 3 (waitWithReaders), never
// during the switch. A crash before the record is durable leaves the old
// state, after it the new one: the first opener replays the log and
// rebuilds the working root. The database file itself is synced only at
// checkpoints and around the switch of a direct commit.
#define DB_SOURCE_UNIT "engine\\transaction"

#include "storage/store.h"
#include "storage/context.h"
#include "storage/commitlog.h"
#include "storage/file.h"
#include "storage/lock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

bool dbStore::beginTransaction(bool exclusive, dbDatabaseThreadContext* ctx)
{
    dbAssert(ctx != NULL);
    if (exclusive) {
        dbAssert(accessType != dbReadOnly);
        if (!ctx->holdsWrite) {
            if (!ctx->holdsRead) {
                flusher.runHere();  // a deferred commit of this process, which holds the write lock
            }
            if (lock->lockExclusive(ctx->holdsRead != 0) == dbLockDeadlock) {
                reportError(dbErrDeadlock, "Deadlock is caused by upgrading shared locks to exclusive", 0);
                rollback();
                return false;
            }
            ctx->holdsWrite = 1;
            ctx->writeError = 0;
        }
    } else if (!ctx->holdsRead && !ctx->holdsWrite) {
        if (lock->lockShared() == dbLockNeedsRecovery) {
            reportError(dbErrOpen,
                        "A program ended while it wrote the database: a program that writes it must open it first", 0);
            return false;
        }
        ctx->holdsRead = 1;
    }
    if (!refreshView(exclusive || ctx->holdsWrite)) {
        endTransaction();
        return false;
    }
    if (exclusive && lock->commitCount() != seenCommits) {
        callHooks([](dbStoreHooks& h) { h.othersCommitted(); });
        seenCommits = lock->commitCount();
    }
    if (exclusive && !header->dirty) {
        // A database whose commit log is there at the first open was not
        // closed cleanly and gets its working root rebuilt whatever this flag
        // says on the disk; it is kept for files read by older tools.
        header->dirty = 1;
    }
    return true;
}

// Brings the view of the file up to date with the mapping version and the
// commit count, which stay as they are while the calling thread holds the
// lock. A writer is alone in the process and recomputes it; of the readers
// that begin together, the first recomputes it and the others find it done.
bool dbStore::refreshView(bool exclusive)
{
    int32_t version = lock->monitor()->version;
    uint64_t commits = lock->commitCount();
    if (!exclusive && viewCommits.load(std::memory_order_acquire) == commits
        && viewVersion.load(std::memory_order_acquire) == version) {
        return true;
    }
    std::lock_guard<std::mutex> guard(viewMutex);
    if (exclusive || viewCommits.load(std::memory_order_relaxed) != commits
        || viewVersion.load(std::memory_order_relaxed) != version) {
        if (version != mappedVersion && !mapCurrentVersion()) {
            return false;
        }
        if (!refreshIndexAddresses(exclusive)) {
            return false;
        }
        viewVersion.store(version, std::memory_order_release);
        viewCommits.store(exclusive ? noView : commits, std::memory_order_release);
    }
    return true;
}

// Maps the version of the file the monitor names (the file grew in another
// process, or this process has not mapped it yet).
bool dbStore::mapCurrentVersion()
{
    int32_t version = lock->monitor()->version;
    setMappingName(version);
    if (!file->isOpen()) {
        if (file->open(fileName.c_str(), nameBuffer.c_str(), accessType == dbReadOnly, 0) != 0) {
            reportError(dbErrOpen, "Failed to open database file", 0);
            return false;
        }
    } else if (int err = file->setSize(nameBuffer.c_str(), header->size)) {
        reportError(dbErrFile, "Failed to reopen database file", err);
    }
    baseAddr = file->getAddress();
    viewSize = file->getSize();
    header = reinterpret_cast<dbFileHeader*>(baseAddr);
    if (file->getSize() != header->size) {
        reportCorruption("file size in header differs from actual file size");
        return false;
    }
    mappedVersion = version;
    return true;
}

// Whether the header's roots fit the mapped file: for each root, its array
// lies in the file, aligned, and holds its used entries, and so does the
// array the root names for the other one (its shadow), which rollback and
// recovery fill with the committed entries. The header is shared with every
// process that opens the file, so nothing of it is trusted before this.
bool dbStore::rootsFit() const
{
    if (header->currentRoot > 1) {
        return false;
    }
    uint32_t committedUsed = header->root[header->currentRoot].indexUsed;
    auto array = [this](offs_t pos, uint32_t capacity, uint32_t used) {
        return used >= dbFirstRecordId && capacity >= used && pos >= dbPageSize && pos % dbAllocationQuantum == 0
            && size_t(pos) + size_t(capacity) * sizeof(offs_t) <= viewSize;
    };
    auto apart = [](offs_t a, uint32_t aCapacity, offs_t b, uint32_t bCapacity) {
        return size_t(a) + size_t(aCapacity) * sizeof(offs_t) <= b
            || size_t(b) + size_t(bCapacity) * sizeof(offs_t) <= a;
    };
    for (const dbRootRecord& r : header->root) {
        if (!array(r.indexOffset, r.indexCapacity, r.indexUsed)
            || !array(r.shadowIndexOffset, r.shadowIndexCapacity, committedUsed)
            || !apart(r.indexOffset, r.indexCapacity, r.shadowIndexOffset, r.shadowIndexCapacity)) {
            return false;
        }
    }
    // Copy on write tells the committed version by the two arrays' entries: they must be two arrays.
    const dbRootRecord* r = header->root;
    return apart(r[0].indexOffset, r[0].indexCapacity, r[1].indexOffset, r[1].indexCapacity);
}

// A writer works in the working array; readers look at the committed one.
// Between transactions the two hold the same entries, but while a writer
// waits for the disk with readers let in, only the committed one is theirs.
bool dbStore::refreshIndexAddresses(bool working)
{
    if (!rootsFit()) {
        currIdCount = 0;  // no oid is valid in this view
        reportCorruption("invalid root in the file header");
        return false;
    }
    uint32_t c = header->currentRoot;
    uint32_t v = working ? 1 - c : c;
    index[0] = reinterpret_cast<offs_t*>(baseAddr + header->root[0].indexOffset);
    index[1] = reinterpret_cast<offs_t*>(baseAddr + header->root[1].indexOffset);
    currIndex = index[v];
    currIdCount = header->root[v].indexUsed;
    committedIdCount = header->root[c].indexUsed;
    return true;
}

// Marks entries [from, to) of the working index as written.
void dbStore::markIndexEntriesDirty(size_t from, size_t to)
{
    for (size_t p = from / dbIndexEntriesPerPage; p * dbIndexEntriesPerPage < to; p++) {
        markIndexPageDirty(oid_t(std::max(from, p * dbIndexEntriesPerPage)));
    }
    if (from < to) {
        writtenEntries.push_back({oid_t(from), oid_t(to)});
    }
}

// Clears the dirty bits of the index pages from `fromPage` on that hold any
// of the first `entries` entries (the bits of the pages before it stay).
void dbStore::clearDirtyMap(size_t fromPage, size_t entries)
{
    size_t endPage = (entries + dbIndexEntriesPerPage - 1) / dbIndexEntriesPerPage;
    for (size_t p = fromPage; p < endPage && p % 32 != 0; p++) {
        dirtyIndexPages[p / 32] &= ~(1u << (p % 32));
    }
    for (size_t w = (fromPage + 31) / 32; w < (endPage + 31) / 32; w++) {
        dirtyIndexPages[w] = 0;
    }
}

// What the steps of a commit share.
struct dbStore::CommitPlan {
    uint32_t c;                     // the committed root
    uint32_t w;                     // the working root, which becomes the committed one
    bool arrayGrew;                 // the working array grew: the next working array is a new one
    bool direct;                    // the commit writes the file directly instead of logging a record
    size_t fullPages;               // index pages wholly below the committed used count
    dbCommitLogPosition logNext{};  // the log's position once the commit is in it
};

bool dbStore::commit(dbDatabase::dbDurability durability)
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr) {
        return true;
    }
    if (ctx->damaged) {
        rollback();  // nothing computed from damaged data is committed
        return false;
    }
    if (ctx->holdsWrite && transactionModified) {
        callHooks([](dbStoreHooks& h) { h.prepareCommit(); });
        CommitPlan plan;
        plan.c = header->currentRoot;
        plan.w = 1 - plan.c;
        plan.arrayGrew = header->root[plan.w].indexCapacity > header->root[plan.c].indexCapacity;
        plan.fullPages = committedIdCount / dbIndexEntriesPerPage;
        if (plan.arrayGrew) {
            placeNextWorkingArray(plan);
        }
        freeReplacedVersions(plan);
        if (ctx->damaged || growthError != 0) {
            // Damage met on the way, or the file could not grow for it
            // (reported then): the commit point is not reached.
            rollback();
            return false;
        }
        // A large transaction goes to the file directly: its record would be
        // written nearly as large again at the next checkpoint.
        plan.direct = recordSize(plan.w) > checkpointSize / 4;
        if (plan.direct) {
            // No record reads these places: the log restarts before the switch.
            for (const dbLogFree& f : deferredFrees) {
                freeSpace(f.pos, f.size);
            }
            deferredFrees.clear();
            syncBeforeDirectSwitch(plan);
        } else if (!logCommitRecord(plan)) {
            return false;  // rolled back and reported
        } else {
            if (plan.logNext.generation != deferredGeneration) {
                deferredGeneration = plan.logNext.generation;
                deferredBytes = 0;
            }
            for (const dbLogFree& f : deferredFrees) {
                deferredBytes += f.size;
            }
        }
        if (durability == dbDatabase::dbDeferred && !plan.direct) {
            // The caller's transaction ends here; the write lock stays taken
            // until the flusher has made the record durable and switched.
            endTransaction(false);
            flusher.hand([this, plan] {
                syncCommitRecord();
                finishCommit(plan);
                lock->unlock(true);
            });
            return true;
        }
        if (!plan.direct) {
            syncCommitRecord();
        }
        finishCommit(plan);
    }
    if (ctx->holdsRead || ctx->holdsWrite) {
        endTransaction();
    }
    return true;
}

// Steps 4 and 5, once the record is durable (or the file synced), and a
// checkpoint when the log has grown past its size.
void dbStore::finishCommit(const CommitPlan& plan)
{
    switchRoot(plan);
    if (plan.direct) {
        // The file holds the new state now: the log starts again from it,
        // so that the records that follow are tied to that state.
        checkpoint();
    }
    copyBack(plan);
    currIndex = index[plan.c];
    committedIdCount = currIdCount;
    transactionModified = false;
    inPlaceLinks.clear();
    writtenRanges.clear();
    deferredFrees.clear();
    if (lock->logPosition()->tail >= checkpointSize || deferredBytes >= checkpointSize / 2) {
        releaseDeferredSpace();
        waitWithReaders([this] { syncAndRestartLog(); });
    }
    prepareAhead();
}

// The next working root needs an array as large as the new committed one:
// placed now, while the commit may still allocate; the old committed array,
// which it replaces, is freed.
void dbStore::placeNextWorkingArray(CommitPlan& plan)
{
    uint32_t capacity = header->root[plan.w].indexCapacity;
    offs_t pos = allocateSpace(size_t(capacity) * sizeof(offs_t));
    header->root[plan.w].shadowIndexOffset = pos;
    header->root[plan.w].shadowIndexCapacity = capacity;
    offs_t old = header->root[plan.c].indexOffset;
    size_t oldSize = size_t(header->root[plan.c].indexCapacity) * sizeof(offs_t);
    privatizeBitmap(old, oldSize);
    deferredFrees.push_back({old, uint32_t(oldSize)});
}

// Frees, in the working bitmap, the places of the committed versions this
// transaction replaced or freed: the entries of the dirty index pages that
// differ between the two arrays.
void dbStore::freeReplacedVersions(const CommitPlan& plan)
{
    const offs_t* committed = index[plan.c];
    const offs_t* working = index[plan.w];
    auto freeReplaced = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            offs_t pos = committed[i];
            if (pos != working[i] && !(pos & dbFreeHandleMarker)) {
                // Freeing must not allocate now: whoever replaced or freed
                // the object privatised the bitmap page already. An entry
                // that differs without that is damage in the index.
                unsigned kind = pos & dbInternalObjectMarker;
                offs_t place = pos - kind;
                size_t size = kind != 0 ? dbInternalObjectSize(kind) : sizeof(dbRecord);
                if (place < dbPageSize || place % dbAllocationQuantum != 0 || size == 0
                    || size_t(place) + size > viewSize) {
                    reportCorruption("object outside the file", oid_t(i));
                } else if (isCommittedVersion(
                               oid_t(pos / dbAllocationQuantum / (dbPageSize * 8) + dbFirstBitmapPageId))) {
                    reportCorruption("object index roots disagree", oid_t(i));
                } else {
                    size = kind != 0 ? size : reinterpret_cast<dbRecord*>(baseAddr + pos)->size;
                    if (size_t(place) + size > viewSize) {
                        reportCorruption("object outside the file", oid_t(i));
                    } else {
                        if (size < dbLogCopyThreshold) {
                            freeSpace(place, size);  // logged whole: nothing copies from it
                        } else {
                            deferredFrees.push_back({place, uint32_t(size)});
                        }
                    }
                }
            }
        }
    };
    for (size_t p = 0; p < plan.fullPages; p++) {
        if (isIndexPageDirty(p)) {
            freeReplaced(p * dbIndexEntriesPerPage, (p + 1) * dbIndexEntriesPerPage);
        }
    }
    freeReplaced(plan.fullPages * dbIndexEntriesPerPage, committedIdCount);
}

// The log path: appends the commit record. False when the log could not
// grow: like a full disk for the file, the transaction is rolled back and its
// caller told.
bool dbStore::logCommitRecord(CommitPlan& plan)
{
    if (int err = writeCommitRecord(plan.w, plan.logNext)) {
        reportError(dbErrNoSpace, "Failed to write commit log", err);
        rollback();
        threadContext.get()->writeError = err;
        return false;
    }
    return true;
}

// Syncs the log, with readers let in meanwhile; a failed sync is fatal.
void dbStore::syncCommitRecord()
{
    waitWithReaders([this] {
        if (int failed = commitLog->sync()) {
            reportError(dbErrFile, "Failed to write commit log", failed);
        }
    });
}

// The direct path, before the switch: the file is synced with readers let
// in, and the log restarts empty, so that no older record can be replayed
// over what this commit writes. (The file is synced again after the switch.)
void dbStore::syncBeforeDirectSwitch(CommitPlan& plan)
{
    releaseDeferredSpace();  // the records that defer it are about to go
    waitWithReaders([this, &plan] {
        flushOrDie();
        plan.logNext = *lock->logPosition();
        if (int err = restartCommitLog(plan.logNext.generation + 1, plan.logNext)) {
            reportError(dbErrFile, "Failed to write commit log", err);
        }
    });
}

// The commit point: the header's root switches, under the monitor, together
// with the log position and the shared commit count.
void dbStore::switchRoot(const CommitPlan& plan)
{
    uint64_t before = 0;
    lock->withMonitor([this, &plan, &before](dbMonitor&) {
        header->currentRoot = plan.w;  // the commit point
        *lock->logPosition() = plan.logNext;
        before = lock->commitCount();
        seenCommits = lock->noteCommit();
    });
    callHooks([before, after = seenCommits](dbStoreHooks& h) { h.committed(before, after); });
}

// Makes the old committed root the next working root: its header fields
// follow the new committed root's, and its array gets the entries of the
// dirty pages (all of them when the array grew and the next one is new).
void dbStore::copyBack(const CommitPlan& plan)
{
    offs_t* committed = index[plan.c];
    const offs_t* working = index[plan.w];
    dbRootRecord& next = header->root[plan.c];
    dbRootRecord& now = header->root[plan.w];
    next.indexUsed = currIdCount;
    next.freeIdList = now.freeIdList;
    if (plan.arrayGrew) {
        next.indexOffset = now.shadowIndexOffset;
        next.indexCapacity = now.shadowIndexCapacity;
        next.shadowIndexOffset = now.indexOffset;
        next.shadowIndexCapacity = now.indexCapacity;
        index[plan.c] = reinterpret_cast<offs_t*>(baseAddr + next.indexOffset);
        memcpy(index[plan.c], working, size_t(currIdCount) * sizeof(offs_t));
        clearDirtyMap(0, currIdCount);
        writtenEntries.clear();
        if (plan.direct) {
            markIndexEntriesDirty(0, currIdCount);  // see below
        }
        return;
    }
    size_t fullPages = plan.fullPages;
    for (size_t p = 0; p < fullPages;) {
        size_t run = 0;
        while (p + run < fullPages && isIndexPageDirty(p + run)) {
            run += 1;
        }
        if (run != 0) {  // the flush made them read-only: one call instead of a fault each
            file->prepareWrite(reinterpret_cast<byte*>(committed + p * dbIndexEntriesPerPage) - baseAddr,
                               run * dbPageSize);
        }
        p += run + 1;
    }
    // What a large commit copies back here is neither logged nor synced (its
    // record was not written, its flush came before): the pages keep their
    // dirty bits and the written entries stay marked, so that the next
    // commit's record, which makes this array the committed one, carries them.
    if (!plan.direct) {
        writtenEntries.clear();
    }
    for (size_t p = 0; p < fullPages; p++) {
        if (isIndexPageDirty(p)) {
            if (!plan.direct) {
                dirtyIndexPages[p / 32] &= ~(1u << (p % 32));
            }
            memcpy(committed + p * dbIndexEntriesPerPage, working + p * dbIndexEntriesPerPage, dbPageSize);
        }
    }
    size_t tail = fullPages * dbIndexEntriesPerPage;
    if (tail < currIdCount) {
        memcpy(committed + tail, working + tail, (currIdCount - tail) * sizeof(offs_t));
        clearDirtyMap(fullPages, currIdCount);
        if (plan.direct) {
            markIndexEntriesDirty(tail, currIdCount);
        }
    }
}

void dbStore::rollback()
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr) {
        return;
    }
    if (ctx->holdsWrite && transactionModified) {
        uint32_t c = header->currentRoot;
        uint32_t w = 1 - c;
        dbRootRecord& committed = header->root[c];
        dbRootRecord& working = header->root[w];
        if (working.indexOffset != committed.shadowIndexOffset) {
            // The working array moved (it grew): go back to the array whose
            // space the restored bitmap still marks allocated, and refill it
            // whole, since its old place may have been reused meanwhile.
            working.indexOffset = committed.shadowIndexOffset;
            index[w] = reinterpret_cast<offs_t*>(baseAddr + working.indexOffset);
            memcpy(index[w], index[c], size_t(committedIdCount) * sizeof(offs_t));
            markIndexEntriesDirty(0, committedIdCount);
        } else {
            size_t pages = (committedIdCount + dbIndexEntriesPerPage - 1) / dbIndexEntriesPerPage;
            for (size_t p = 0; p < pages; p++) {
                if (isIndexPageDirty(p)) {
                    memcpy(index[w] + p * dbIndexEntriesPerPage, index[c] + p * dbIndexEntriesPerPage, dbPageSize);
                }
            }
        }
        // The restored entries are logged (logRestoredEntries, below).
        size_t keptPages = (committedIdCount + dbIndexEntriesPerPage - 1) / dbIndexEntriesPerPage;
        for (size_t p = keptPages; p < (currIdCount + dbIndexEntriesPerPage - 1) / dbIndexEntriesPerPage; p++) {
            dirtyIndexPages[p / 32] &= ~(1u << (p % 32));
        }
        // A commit that failed after placing the next working array
        // (growthError) named it as the shadow: the committed array is.
        working.shadowIndexOffset = committed.indexOffset;
        working.shadowIndexCapacity = committed.indexCapacity;
        working.indexCapacity = committed.shadowIndexCapacity;
        working.indexUsed = committedIdCount;
        working.freeIdList = committed.freeIdList;
        currIndex = index[w];
        currIdCount = committedIdCount;
        // Inserts linked their records in place, also behind committed
        // records: undo the writes that hit a committed image, newest first.
        for (auto it = inPlaceLinks.rbegin(); it != inPlaceLinks.rend(); ++it) {
            if (it->oid < committedIdCount && currIndex[it->oid] == it->pos) {
                reinterpret_cast<dbRecord*>(baseAddr + it->pos)->next = it->oldNext;
            }
        }
        inPlaceLinks.clear();
        writtenRanges.clear();
        deferredFrees.clear();
        // Space freed by the rollback makes the remembered page bounds too low.
        std::fill(pageHoleBound.begin(), pageHoleBound.end(), unknownHoleBound);
        if (currIndex[allocPage] == dbFreeHandleMarker) {
            // The bitmap pages the transaction added are gone: searching on
            // from there would add the next ones behind a gap.
            allocPage = dbFirstBitmapPageId;
            allocOffset = 0;
        }
        if (growthError != 0) {
            // Everything the transaction put beyond the file's end goes.
            ctx->writeError = growthError;
            growthError = 0;
            file->dropScratch();
            header->size = uint32_t(file->getBackedSize());
            viewSize = file->getSize();  // reads check against the view without the scratch
        }
        logRestoredEntries();
        damagedTail = 0;
        transactionModified = false;
        callHooks([](dbStoreHooks& h) { h.rolledBack(); });
    }
    endTransaction();
}

void dbStore::endTransaction(bool releaseLock)
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    dbAssert(ctx != NULL);
    while (!ctx->members.isEmpty()) {
        static_cast<dbTransactionMember*>(ctx->members.next)->transactionEnded();  // unlinks it
    }
    if (!releaseLock) {
        // A deferred commit hands the write lock on to the flusher.
    } else if (ctx->holdsWrite) {
        lock->unlock(true);
    } else if (ctx->holdsRead) {
        lock->unlock(false);
    }
    ctx->holdsWrite = ctx->holdsRead = 0;
    ctx->damaged = false;
}

// The lock found that a writer died: this thread holds the write lock on its
// behalf and brings the working root back to the committed state.
void dbStore::recoverAfterDeadWriter()
{
    if (lock->monitor()->version != mappedVersion && !mapCurrentVersion()) {
        reportError(dbErrFile, "Failed to reopen database file", 0);
    }
    recoverWorkingRoot();
    // The dead writer's working pages may reach the disk, and its last record
    // may be in the log although its commit never happened: make the file
    // hold the committed state and restart the log.
    checkpoint();
    viewCommits.store(noView, std::memory_order_release);
}

// Runs `wait` (a sync of the log or of the file, which changes nothing a
// reader sees) with readers let in beside this writer: they see the committed
// state. The writer's working view steps aside for that time: this process's
// view is the committed array, its map of row owners the committed one, and
// the links its inserts wrote in place into committed records (the only
// bytes of the committed state a transaction writes) hold their committed
// values; all of it comes back once the readers are out again.
// REQUIRES: the write lock, and nothing else changes the file meanwhile.
void dbStore::waitWithReaders(const std::function<void()>& wait)
{
    uint32_t c = header->currentRoot;
    std::vector<oid_t> linked(inPlaceLinks.size());
    for (size_t i = inPlaceLinks.size(); i-- > 0;) {
        const dbInPlaceLink& l = inPlaceLinks[i];
        if (l.oid < committedIdCount && index[c][l.oid] == l.pos) {
            oid_t& next = reinterpret_cast<dbRecord*>(baseAddr + l.pos)->next;
            linked[i] = next;
            next = l.oldNext;
        }
    }
    offs_t* working = currIndex;
    uint32_t workingCount = currIdCount;
    currIndex = index[c];
    currIdCount = committedIdCount;
    viewVersion.store(lock->monitor()->version, std::memory_order_release);
    viewCommits.store(lock->commitCount(), std::memory_order_release);
    callHooks([](dbStoreHooks& h) { h.readersAdmitted(); });

    lock->admitReaders();
    wait();
    lock->excludeReaders();

    callHooks([](dbStoreHooks& h) { h.readersExcluded(); });
    viewCommits.store(noView, std::memory_order_release);
    currIndex = working;
    currIdCount = workingCount;
    for (size_t i = 0; i < inPlaceLinks.size(); i++) {
        const dbInPlaceLink& l = inPlaceLinks[i];
        if (l.oid < committedIdCount && index[c][l.oid] == l.pos) {
            reinterpret_cast<dbRecord*>(baseAddr + l.pos)->next = linked[i];
        }
    }
}

// About the bytes the commit record of working root `w` would hold: what the
// transaction wrote and the index entries it wrote, twice (see writeCommitRecord).
size_t dbStore::recordSize(uint32_t w) const
{
    size_t bytes = 0;
    for (const dbWrittenRange& r : writtenRanges) {
        bytes += r.size;
    }
    if (header->root[w].indexCapacity > header->root[1 - w].indexCapacity) {
        return bytes + 2 * size_t(currIdCount) * sizeof(offs_t);
    }
    for (auto [first, end] : writtenEntries) {
        bytes += 2 * size_t(std::min(end, currIdCount) - std::min(first, currIdCount)) * sizeof(offs_t);
    }
    return bytes + 2 * size_t(currIdCount - std::min(currIdCount, committedIdCount)) * sizeof(offs_t);
}

// Appends the commit record of this write transaction, whose working root `w`
// is about to become the committed one (the caller syncs the log). On
// success `next` is the log position after it. Returns 0, or the errno of a
// write that failed for want of room (the log could not grow); any other
// failure is fatal.
int dbStore::writeCommitRecord(uint32_t w, dbCommitLogPosition& next)
{
    uint32_t c = 1 - w;
    std::vector<dbLogRange> ranges;
    ranges.reserve(2 * writtenRanges.size() + 16);
    for (const dbWrittenRange& r : writtenRanges) {
        logChanges(ranges, r);
    }
    // The object index entries this transaction wrote (writtenEntries), in
    // the array that becomes the committed one and in the one the commit then
    // copies them to. Every written entry, not only those that now differ: an
    // entry changed and changed back in the transaction may have reached the
    // disk between. The other entries are on the disk as committed (copy on
    // write: nobody else writes this array, and a recovery or dead-writer
    // recovery that rebuilt it synced the file).
    const dbRootRecord& now = header->root[w];
    bool arrayGrew = now.indexCapacity > header->root[c].indexCapacity;
    offs_t nextArray = arrayGrew ? now.shadowIndexOffset : header->root[c].indexOffset;
    // With each page, the digest of its entries as committed before this
    // commit (pages that held committed entries only), which ties the
    // record to the state the log started from (storage/commitlog.h).
    std::vector<dbLogPageDigest> digests;
    auto entries = [&](size_t from, size_t to) {
        const byte* src = reinterpret_cast<const byte*>(index[w] + from);
        uint32_t bytes = uint32_t((to - from) * sizeof(offs_t));
        ranges.push_back({offs_t(src - baseAddr), bytes, src});
        ranges.push_back({offs_t(nextArray + from * sizeof(offs_t)), bytes, src, 0, true});
        addPageDigests(digests, from, to);
    };
    if (arrayGrew) {
        entries(0, currIdCount);
    } else {
        // The entries it wrote, and all those it added behind the committed
        // ones (an id allocated and given back again is written too).
        for (auto [from, to] : writtenSpans(currIdCount, committedIdCount)) {
            entries(from, to);
        }
    }
    // Last, the header as it is once the root has switched.
    dbFileHeader image = *header;
    image.currentRoot = w;
    ranges.push_back({0, uint32_t(sizeof image), reinterpret_cast<const byte*>(&image)});

    dbCommitLogPosition* pos = lock->logPosition();
    if (pos->tail == 0) {
        // The first opener only read, so no process has started the log yet
        // (and none committed: the file is as the last clean close left it).
        if (int err = restartCommitLog(pos->generation + 1, *pos)) {
            reportError(dbErrFile, "Failed to write commit log", err);
        }
    }
    int err = commitLog->append(*pos, ranges, digests, deferredFrees, next);
    if (err == ENOSPC || err == EDQUOT || err == EFBIG) {
        return err;
    }
    if (err != 0) {
        reportError(dbErrFile, "Failed to write commit log", err);
    }
    return 0;
}

// The entries of writtenEntries below `end`, and all of [added, end), as
// spans in order; spans a few entries apart go as one (a range costs as much
// as four entries, and its copy for the second array as much again).
std::vector<std::pair<oid_t, oid_t>> dbStore::writtenSpans(oid_t end, oid_t added) const
{
    std::vector<std::pair<oid_t, oid_t>> spans;
    spans.reserve(writtenEntries.size() + 1);
    for (auto [first, last] : writtenEntries) {
        if (first < std::min(last, end)) {
            spans.push_back({first, std::min(last, end)});
        }
    }
    if (added < end) {
        spans.push_back({added, end});
    }
    std::sort(spans.begin(), spans.end());
    const oid_t gap = 8;
    size_t n = 0;
    for (size_t i = 0; i < spans.size(); n++) {
        oid_t from = spans[i].first, to = spans[i].second;
        for (i += 1; i < spans.size() && spans[i].first <= to + gap; i++) {
            to = std::max(to, spans[i].second);
        }
        spans[n] = {from, to};
    }
    spans.resize(n);
    return spans;
}

// Adds to `digests` the digest of each object index page that holds entries
// of [from, to) and committed entries, as committed, unless it is there
// already (spans come in order).
void dbStore::addPageDigests(std::vector<dbLogPageDigest>& digests, size_t from, size_t to) const
{
    const offs_t* committed = index[header->currentRoot];
    for (size_t p = from / dbIndexEntriesPerPage; p * dbIndexEntriesPerPage < std::min<size_t>(to, committedIdCount);
         p++) {
        if (digests.empty() || digests.back().page < p) {
            size_t first = p * dbIndexEntriesPerPage;
            size_t count = std::min<size_t>(dbIndexEntriesPerPage, committedIdCount - first);
            digests.push_back({uint32_t(p), dbIndexPageDigest(p, committed + first, count)});
        }
    }
}

// After a rollback, whose working entries are the committed ones again: the
// entries it restored may have reached the disk with the discarded values,
// and the next commit, of whichever process, makes this array the committed
// one and logs only what it writes itself. So a record of the restored
// entries (and the header, whose root stays) goes to the log now, synced
// like a commit's: a record behind one that a cut left torn would read as
// damage. Replaying it writes the working array only. Without room in the
// log, the pages keep their dirty bits and their entries stay marked: this
// process's next commit record carries them.
void dbStore::logRestoredEntries()
{
    uint32_t w = 1 - header->currentRoot;
    std::vector<dbLogRange> ranges;
    // With each page, the digest of its committed entries, as a commit
    // record gives it: the pages a record names are not compared with the
    // origin on the disk, where this array's may hold the discarded entries.
    std::vector<dbLogPageDigest> digests;
    for (auto [from, to] : writtenSpans(committedIdCount, committedIdCount)) {
        const byte* src = reinterpret_cast<const byte*>(index[w] + from);
        ranges.push_back({offs_t(src - baseAddr), uint32_t((to - from) * sizeof(offs_t)), src});
        addPageDigests(digests, from, to);
    }
    if (ranges.empty() || !commitLog->isOpen()) {
        return;
    }
    dbFileHeader image = *header;
    ranges.push_back({0, uint32_t(sizeof image), reinterpret_cast<const byte*>(&image)});
    dbCommitLogPosition* pos = lock->logPosition();
    if (pos->tail == 0 && restartCommitLog(pos->generation + 1, *pos) != 0) {
        return;  // (the first opener only read: see writeCommitRecord)
    }
    dbCommitLogPosition next;
    if (commitLog->append(*pos, ranges, digests, {}, next) != 0) {
        return;
    }
    syncCommitRecord();
    lock->withMonitor([this, &next](dbMonitor&) { *lock->logPosition() = next; });
    writtenEntries.clear();
    clearDirtyMap(0, committedIdCount);
}

// The ranges that redo written range `r`: its bytes; or, for a copy of a
// committed version, the copy and then the bytes that differ from it, and
// its first 12 bytes always: a record's row links, which are written in
// place into committed records, so that a rolled back write may have
// reached the source's place on the disk. Runs closer than a range's own
// head are logged as one.
void dbStore::logChanges(std::vector<dbLogRange>& ranges, const dbWrittenRange& r) const
{
    if (r.source == 0 || r.sourceSize < dbLogCopyThreshold) {
        ranges.push_back({r.pos, r.size, baseAddr + r.pos});
        return;
    }
    const byte* now = baseAddr + r.pos;
    const byte* was = baseAddr + r.source;
    size_t n = std::min(r.sourceSize, r.size);
    ranges.push_back({r.pos, uint32_t(n), nullptr, r.source});
    const size_t gap = 32;
    size_t i = std::min(sizeof(dbRecord), n);
    if (i != 0) {
        ranges.push_back({r.pos, uint32_t(i), now});
    }
    while (i < n) {
        if (n - i >= 64 && memcmp(now + i, was + i, 64) == 0) {
            i += 64;
            continue;
        }
        if (now[i] == was[i]) {
            i += 1;
            continue;
        }
        size_t start = i, end = i + 1, same = 0;
        for (i += 1; i < n && same < gap; i++) {
            if (now[i] == was[i]) {
                same += 1;
            } else {
                same = 0;
                end = i + 1;
            }
        }
        i = end;
        ranges.push_back({offs_t(r.pos + start), uint32_t(end - start), now + start});
    }
    if (n < r.size) {
        ranges.push_back({offs_t(r.pos + n), uint32_t(r.size - n), now + n});
    }
}

// Makes the database file hold every commit (syncs it), releases the space
// its records deferred and restarts the log empty. REQUIRES: the write lock,
// or the start-up barrier with no other user.
void dbStore::checkpoint()
{
    releaseDeferredSpace();
    syncAndRestartLog();
}

// Releasing before the sync is sound: until the restart of the log is
// durable, a crash replays the records, which name the space again for the
// recovery to release; nothing reuses it before this writer returns.
void dbStore::releaseDeferredSpace()
{
    dbCommitLogPosition* pos = lock->logPosition();
    if (!commitLog->isOpen() || pos->tail == 0) {
        return;
    }
    std::vector<dbLogFree> space;
    if (int err = commitLog->deferredSpace(*pos, space)) {
        reportError(dbErrFile, "Failed to read commit log", err);
        return;  // the space stays allocated: lost, never reused too early
    }
    releaseSpace(space, true);
}

void dbStore::syncAndRestartLog()
{
    flushOrDie();
    dbCommitLogPosition* pos = lock->logPosition();
    if (int err = restartCommitLog(pos->generation + 1, *pos)) {
        reportError(dbErrFile, "Failed to write commit log", err);
    }
}

void dbStore::linkInPlace(oid_t oid, dbRecord* rec, oid_t next)
{
    inPlaceLinks.push_back({oid, currIndex[oid], rec->next});
    rec->next = next;
    noteWritten(offs_t(reinterpret_cast<byte*>(&rec->next) - baseAddr), sizeof(rec->next));
}
