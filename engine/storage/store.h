// The storage of one open database in this process: the mapped file and the
// view of it, the two roots of the object index, the dirty map, the
// allocator, the commit log, the lock shared by threads and processes, open
// and close, checkpoints, and begin, commit and rollback of transactions.
//
// The store knows nothing of what the records mean. The layers above keep
// their own state in step with its transactions through dbStoreHooks: the
// store calls every registered hook at the points named there, and never
// calls a layer above it otherwise.
//
// The view the inline accessors of dbDatabase read (baseAddr, currIndex,
// currIdCount, viewSize) lives in the database object, beside those
// accessors, so that a record lookup costs what it always did; the store is
// its only writer and refers to it by the same names.
//
// Thread rule: as dbDatabase's. The allocator and everything a write
// transaction changes belong to the thread that holds the write lock.
#pragma once

#include "storage/commitlog.h"
#include "zelvo/database.h"
#include "zelvo/format.h"
#include "storage/flusher.h"
#include "storage/prefaulter.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class dbMappedFile;
class dbDatabaseLock;
struct dbMonitor;
struct dbCommitLogPosition;
class dbDatabaseThreadContext;

// What a layer above storage keeps in step with the transactions. Every
// call is made by the thread that holds the write lock (or, at open, the
// opening thread before any other may use the database).
class dbStoreHooks {
  public:
    // A write transaction's changes are about to be read whole: by its
    // commit (before anything of it is written) or by the integrity check.
    // Changes held back in process memory go into the file now.
    virtual void prepareCommit() {}
    // This process's commit switched the root; the shared commit count went
    // from `before` to `after`.
    virtual void committed(uint64_t /*before*/, uint64_t /*after*/) {}
    // The write transaction's changes are gone (rolled back), or the database
    // was opened: nothing remembered of the file may be trusted.
    virtual void rolledBack() {}
    // A write transaction begins after another process committed: what was
    // remembered of the file may be stale.
    virtual void othersCommitted() {}
    // While a commit waits for the disk, readers of this process come in and
    // see the committed state: the writer's changes step aside until
    // readersExcluded, when they come back.
    virtual void readersAdmitted() {}
    virtual void readersExcluded() {}

  protected:
    ~dbStoreHooks() = default;
};

// On a cache line of its own, its first members those every begin reads: a
// reader's transaction then touches one line of the store.
class alignas(64) dbStore {
  public:
    using enum dbDatabase::dbErrorClass;
    using dbAccessType = dbDatabase::dbAccessType;
    using enum dbDatabase::dbAccessType;

    dbStore(dbDatabase& owner, dbAccessType type, size_t initSize, size_t extensionQuantum, size_t initIndexSize);
    // Gives back the file, its locks and the lock slot (not a close).
    ~dbStore();
    dbStore(const dbStore&) = delete;
    dbStore& operator=(const dbStore&) = delete;

    // `hooks` is told of every transaction's end from now on; it outlives the store.
    void addHooks(dbStoreHooks* hooks) { hookList.push_back(hooks); }

    // Opens or creates the file and joins or initialises the shared objects
    // (see store.cpp). On success the start-up barrier is still held when
    // this process initialised the file (`finishOpen` drops it); on failure
    // everything is given back (reported).
    bool open(const char* name, const char* fileName);
    // The schema is loaded: let the next opener in and count this user.
    void finishOpen();
    // Gives back everything a failed open took (reported already).
    bool abandonOpen();
    // The last user gives back the free end of the file (after a session
    // that wrote), marks the file clean and removes the log; every user
    // gives back the file and the shared objects. REQUIRES: the calling
    // thread holds no lock.
    void close();
    bool isOpen() const { return opened; }

    // The calling thread's transaction, as dbDatabase's calls of these names.
    bool beginTransaction(bool exclusive) { return beginTransaction(exclusive, threadContext.get()); }
    // The same, given the calling thread's context (a caller that has it already).
    bool beginTransaction(bool exclusive, dbDatabaseThreadContext* ctx);
    bool commit(dbDatabase::dbDurability durability = dbDatabase::dbDurable);
    void rollback();
    // `releaseLock` false: the lock is handed on with a deferred commit.
    void endTransaction(bool releaseLock = true);

    // The storage part of dbDatabase::checkIntegrity; `tables` runs the
    // checks of the layers above when the storage is sound.
    bool checkIntegrity(std::string& problems, const std::function<void()>& tables);
    // Reads the database file `fileName` without opening it and without
    // writing to it, to its commit log or to anything a process using it
    // sees: the file is mapped privately and, when it was not closed cleanly,
    // its log is applied and its working root recovered in this process's
    // memory only, as the next open would do on the disk. Then `reader` runs
    // with the view in place (header, and getRecord without a lock).
    // Meanwhile no process can open the database (openers wait), so a file
    // that none has open stays as it is read. With `unusedOnly`, a file that
    // a process has open is not read (its view would change under the
    // reader): the caller opens it instead. Only on an object that is not
    // open. Appends a line per problem to `problems`. Returns 0 when `reader`
    // ran, 1 when the file or its log is damaged, 2 when it cannot be read,
    // 3 when `unusedOnly` and the file is in use.
    int viewFile(const char* fileName, std::string& problems, const std::function<void()>& reader, bool unusedOnly);
    // The storage checks of a file in view (viewFile); true when sound.
    bool checkView(std::string& problems);
    // Whether the database file `fileName` has its commit log beside it: the
    // database is open, or was not closed cleanly and its next open recovers
    // it, whatever the clean flag in its header says.
    static bool hasCommitLog(const std::string& fileName);

    // The space the commit log's records defer, which the committed bitmap
    // marks allocated although nothing uses it (storage/commitlog.h): a
    // clean copy of the committed state releases it. Empty for a view of a
    // file (viewFile releases it). REQUIRES: a lock. Returns 0 or errno.
    int committedDeferredSpace(std::vector<dbLogFree>& space) const;
    // The shared lock's counters while open, else null.
    const dbMonitor* getMonitor() const;
    uint64_t commitCount() const;
    void setFileSystem(dbFileSystem* fs);

    // Allocation inside a write transaction (copy on write against the working root).
    offs_t allocateSpace(size_t size, oid_t oid = 0);
    void freeSpace(offs_t pos, size_t size);
    void privatizeBitmap(offs_t pos, size_t size);
    oid_t allocateId(size_t n = 1);
    void freeId(oid_t oid, size_t n = 1);
    oid_t allocateInternal(dbInternalObject kind);
    void freeInternal(oid_t oid);
    byte* writableRecord(oid_t oid);
    byte* writableInternal(oid_t oid);
    // Entry `oid` of the working index is about to change.
    void markIndexPageDirty(oid_t oid)
    {
        writtenEntries.push_back({oid, oid + 1});
        uint32_t& word = dirtyIndexPages[oid / 32768];
        uint32_t bit = 1u << ((oid / 1024) % 32);
        if (!(word & bit)) {
            word |= bit;
            prepareIndexPage(oid);
        }
    }
    void markModified() { transactionModified = true; }
    bool isCommittedVersion(oid_t oid) const { return oid < committedIdCount && index[0][oid] == index[1][oid]; }
    // An insert of this transaction writes `rec`'s next link (`rec` is the
    // record of `oid`) in place, also in a committed record: rollback puts
    // the old link back, and the commit record holds the new one.
    void linkInPlace(oid_t oid, dbRecord* rec, oid_t next);

    // pageHoleBound of a bitmap page the allocator has not scanned whole yet.
    static constexpr int32_t unknownHoleBound = INT32_MAX;

    // ---- State. The layers above read it; only the store changes it.

    // First what every transaction's begin reads, together.
    dbDatabase& db;
    dbThreadContext<dbDatabaseThreadContext>& threadContext;
    std::unique_ptr<dbDatabaseLock> lock;
    int32_t mappedVersion = 0;
    // The mapping version and commit count that the view of the file
    // (baseAddr, header, index, currIndex, currIdCount, committedIdCount) was
    // last computed for; noView while a write transaction of this process
    // changes it. Readers compare them without a lock (refreshView).
    static constexpr uint64_t noView = ~uint64_t(0);
    std::atomic<int32_t> viewVersion{0};
    std::atomic<uint64_t> viewCommits{noView};

    dbAccessType accessType;
    size_t initSize;
    size_t extensionQuantum;
    size_t initIndexSize;

    std::string name;
    // The current file mapping's name ("firmbook.1"), or the start-up
    // barrier's while opening.
    std::string nameBuffer;
    std::string fileName;
    std::mutex viewMutex;  // readers that begin together compute the view once
    std::unique_ptr<dbMappedFile> file;
    std::unique_ptr<dbCommitLog> commitLog;  // makes commits durable (storage/commitlog.h)
    // Set from any thread (setFileSystem), read by the thread that opens.
    std::atomic<dbFileSystem*> fileSystem{&dbFileSystem::standard()};
    // The commit log's size beyond which a commit syncs the file and restarts
    // the log (a checkpoint): larger means fewer, longer checkpoints and a
    // longer replay after a crash.
    size_t checkpointSize;
    int anchorFd = -1;  // the file, opened for its byte locks
    // Rolls back a dead writer's changes when the lock finds one.
    class DeadWriterRecovery;
    std::unique_ptr<DeadWriterRecovery> deadWriterRecovery;
    bool opened = false;
    bool initialising = false;  // this process holds the start-up barrier to initialise the file

    // The view, in the database object (see above).
    byte*& baseAddr;
    offs_t*& currIndex;
    uint32_t& currIdCount;
    size_t& viewSize;

    dbFileHeader* header = nullptr;
    offs_t* index[2] = {nullptr, nullptr};
    uint32_t committedIdCount = 0;

    std::vector<uint32_t> dirtyIndexPages;  // one bit per 1024 index entries
    // The working index entries written since the last commit record, as
    // spans [first, end) in the order they were marked (repeats allowed):
    // the next commit record logs them.
    // The entries outside them equal the committed ones, in memory and on
    // the disk.
    std::vector<std::pair<oid_t, oid_t>> writtenEntries;
    // Per bitmap page id: a run of free quanta this long is known not to fit
    // in the page (unknownHoleBound until a scan of the page proved one).
    std::vector<int32_t> pageHoleBound;
    oid_t allocPage = dbFirstBitmapPageId;
    size_t allocOffset = 0;
    int allocDepth = 0;

    // Next links an insert of this transaction wrote in place: where, and
    // what was there before (rollback puts it back in committed records).
    struct dbInPlaceLink {
        oid_t oid;
        offs_t pos;
        oid_t oldNext;
    };
    std::vector<dbInPlaceLink> inPlaceLinks;
    // What this write transaction wrote besides the object index and the
    // header: the places it allocated (objects, bitmap pages) and the links
    // it wrote in place. Its commit record holds their contents: for a copy
    // of a committed version (`source`, of which the first `sourceSize`
    // bytes were copied), as that copy and the bytes that differ from it.
    struct dbWrittenRange {
        offs_t pos;
        uint32_t size;
        offs_t source = 0;
        uint32_t sourceSize = 0;
    };
    std::vector<dbWrittenRange> writtenRanges;
    void noteWritten(offs_t pos, size_t size) { writtenRanges.push_back({pos, uint32_t(size)}); }
    // The place just allocated at `pos` starts as a copy of the first `size`
    // bytes of the committed record at `source` (a record that grows).
    void noteCopySource(offs_t pos, offs_t source, size_t size)
    {
        if (!writtenRanges.empty() && writtenRanges.back().pos == pos) {
            writtenRanges.back().source = source;
            writtenRanges.back().sourceSize = uint32_t(std::min<size_t>(size, writtenRanges.back().size));
        }
    }
    // The committed places this commit frees: their release waits for the
    // next checkpoint (storage/commitlog.h, "Deferred space").
    std::vector<dbLogFree> deferredFrees;
    // The space this process's commits deferred in the log's generation
    // `deferredGeneration`: past half the checkpoint size, a
    // checkpoint releases it.
    size_t deferredBytes = 0;
    uint64_t deferredGeneration = 0;

    bool transactionModified = false;
    // The errno of a file growth that failed in the current write
    // transaction, or 0. Once set the transaction cannot commit: it runs on
    // in scratch memory beyond the file's end (dbMappedFile::mapScratch), so
    // that no caller has to stop half way, and its commit rolls it back.
    int growthError = 0;
    // The pages prepareWrite made writable last, and how many it made
    // writable since the last flush.
    size_t preparedFrom = 1, preparedTo = 0;
    size_t preparedPages = 0;
    uint64_t seenCommits = 0;  // the lock's commit count when this process last wrote or saw it
    // Where allocations of a transaction that met a damaged bitmap go: fresh
    // space behind the file, one after the other (0: none yet).
    size_t damagedTail = 0;
    // Finishes deferred commits (transaction.cpp); waited for before close.
    dbFlusher flusher;
    // Makes the pages ahead of the allocator writable in the background
    // (prepareAhead); the file pages it was asked for since the last flush.
    dbPrefaulter prefaulter;
    size_t aheadFrom = 1, aheadTo = 0;

    std::vector<dbStoreHooks*> hookList;

    // The steps of checkIntegrity.
    class IntegrityCheck;

    // The database object's error channel and accessors.
    void reportError(int code, const char* msg, int arg = 0) { db.reportError(code, msg, arg); }
    void reportCorruption(const char* what, oid_t oid = 0) { db.reportCorruption(what, oid); }
    byte* getRecord(oid_t oid) const { return db.getRecord(oid); }
    byte* getInternal(oid_t oid, unsigned kind = 0) const { return db.getInternal(oid, kind); }
    bool isDamaged(const void* p) const { return db.isDamaged(p); }

    // Open's steps.
    bool failOpen(const char* msg);
    void releaseSharedObjects(bool lastUser);
    bool isLastUser();
    void resetAllocatorState();
    bool examineFile(size_t indexCapacity, bool unclean, bool& unused);
    void initializeFile(size_t indexCapacity);
    void recoverWorkingRoot();
    void recoverWorkingRoot(size_t fileSize);
    bool recoverFromLog(bool& unclean);
    bool startCommitLog(bool first);
    dbRecord* recordInFile(oid_t oid, size_t minSize, size_t fileSize) const;
    void repairRowChains(size_t fileSize);

    // Commit's steps, in their order (transaction.cpp).
    struct CommitPlan;
    void placeNextWorkingArray(CommitPlan& plan);
    void freeReplacedVersions(const CommitPlan& plan);
    bool logCommitRecord(CommitPlan& plan);
    void syncCommitRecord();
    void finishCommit(const CommitPlan& plan);
    void syncBeforeDirectSwitch(CommitPlan& plan);
    void switchRoot(const CommitPlan& plan);
    void copyBack(const CommitPlan& plan);
    size_t recordSize(uint32_t w) const;
    int writeCommitRecord(uint32_t newRoot, dbCommitLogPosition& next);
    void logChanges(std::vector<dbLogRange>& ranges, const dbWrittenRange& r) const;
    int restartCommitLog(uint64_t generation, dbCommitLogPosition& pos);
    void checkpoint();
    void syncAndRestartLog();
    // Releases the space whose release the records of the log's current
    // generation deferred (storage/commitlog.h). REQUIRES: the write lock.
    void releaseDeferredSpace();
    // Clears the bitmap bits of `space` in the committed bitmap pages and in
    // the working copies of them (in place); `prepare`: in the mapped file.
    void releaseSpace(const std::vector<dbLogFree>& space, bool prepare);
    // The deferred space of the log that recovery applied, released once
    // the working root is recovered.
    std::vector<dbLogFree> recoveredSpace;
    void waitWithReaders(const std::function<void()>& wait);

    void setMappingName(int32_t version);
    bool mapCurrentVersion();
    bool refreshView(bool exclusive);
    // False (reported) when the header's roots do not fit the file.
    bool refreshIndexAddresses(bool working);
    bool rootsFit() const;
    void recoverAfterDeadWriter();
    void flushOrDie();
    void extendFile(size_t size);
    void prepareWrite(offs_t pos, size_t size);
    // Makes the working index page that holds `oid` writable before its entries change.
    void prepareIndexPage(oid_t oid);
    bool isFreePage(size_t page) const;
    // After a commit: has the prefaulter prepare the pages next-fit will
    // take from the cursor on, so that the next transactions find them
    // writable. REQUIRES: the write lock.
    void prepareAhead();
    size_t allocatedEnd() const;
    void giveBackFreeTail();
    bool overlapsFixedParts(offs_t pos, size_t size) const;
    offs_t freshSpaceBehindFile(size_t size, bool pageSized);
    bool isIndexPageDirty(size_t page) const { return dirtyIndexPages[page / 32] & (1u << (page % 32)); }
    void clearDirtyMap(size_t fromPage, size_t entries);
    void markIndexEntriesDirty(size_t from, size_t to);
    std::vector<std::pair<oid_t, oid_t>> writtenSpans(oid_t end, oid_t added) const;
    void addPageDigests(std::vector<dbLogPageDigest>& digests, size_t from, size_t to) const;
    void logRestoredEntries();
    void setBitsBackwards(oid_t page, size_t byteOffset, size_t hole);
    offs_t growBitmap(oid_t endPage, size_t holeQuanta, size_t size);
    byte* bitmapPageForWriting(oid_t page) { return writableInternal(page); }

    template <class Call>
    void callHooks(Call call)
    {
        for (dbStoreHooks* h : hookList) {
            call(*h);
        }
    }
};

class dbKeyCache;

// How the engine's layers reach the parts of a database object that its
// public interface does not show.
class dbLayers {
  public:
    static dbStore& store(const dbDatabase& db) { return *db.store; }
    static dbKeyCache& keyCache(const dbDatabase& db) { return *db.keyCache; }
    static byte* getInternal(const dbDatabase& db, oid_t oid, unsigned kind = 0) { return db.getInternal(oid, kind); }
    static uint32_t objectIndexSize(const dbDatabase& db) { return db.getObjectIndexSize(); }
};

inline dbStore& dbStoreOf(const dbDatabase& db)
{
    return dbLayers::store(db);
}
