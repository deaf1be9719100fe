// The database object: one per database and process. It binds a database name
// to its file, shares the file and the lock with every process that opens the
// same file, gives each thread one transaction at a time, and reports every
// failure through reportError.
//
// Thread rule: open and close are called by one thread; every other thread
// calls attachThread before it uses the database and detachThread before it
// ends. A thread's transaction starts with its first access and ends with
// commit or rollback, which release its lock.
//
// Ownership: the application owns the database object and the table
// descriptors it declares; the object owns the mapping of the file, every
// pointer into it, and its store (the engine's storage, which the engine's
// layers reach through their internal headers).
#pragma once

#include "zelvo/class.h"
#include "zelvo/filesystem.h"
#include "zelvo/format.h"
#include "zelvo/stdtp.h"
#include "zelvo/sync.h"

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class dbAnyCursor;
class dbOidSelection;
class dbQuery;
class dbExprNode;
struct dbOrderKey;
struct dbMonitor;
class dbDatabaseThreadContext;
class dbStore;
class dbLayers;
class dbKeyCache;
class dbRowOwners;
class dbPendingInserts;

// What a thread's transaction keeps until it ends (its cursors): when the
// transaction commits or rolls back, each is unlinked and told.
class dbTransactionMember : public dbL2List {
  public:
    // Forget whatever belonged to the ended transaction; must unlink itself.
    virtual void transactionEnded() = 0;

  protected:
    ~dbTransactionMember() = default;
};

// What the engine's failures left in the calling thread's transaction: how a
// caller whose operation failed learns why (dbDatabase::status).
struct dbTransactionStatus {
    // The transaction met damage in the file (reported as dbErrCorrupted):
    // its writes do nothing and its commit rolls it back. Cleared when the
    // transaction ends.
    bool damaged = false;
    // Damage was reported to the thread since clearDamageNotice last ran, in
    // this transaction or an earlier one: a request handler clears it before
    // its work and looks at it after.
    bool damageNotice = false;
    // The errno of the file growth that failed the thread's last write
    // transaction (ENOSPC on a full disk), or 0. Cleared when the thread
    // next takes the write lock.
    int writeError = 0;
};

class dbDatabase {
  public:
    enum dbAccessType { dbReadOnly = 0, dbAllAccess = 1 };

    // Codes of reportError. DO NOT CHANGE: derived handlers switch on them.
    enum dbErrorClass {
        dbErrQuery = 1,            // returns
        dbErrArithmetic = 2,       // ends the program
        dbErrIndexOutOfRange = 3,  // ends the program
        dbErrOpen = 4,             // returns; the operation fails
        dbErrFile = 5,             // ends the program
        dbErrNoMemory = 6,         // ends the program
        dbErrDeadlock = 7,         // returns; the upgrading transaction is rolled back
        dbErrNullReference = 8,    // ends the program
        dbErrCorrupted = 9,        // returns; the transaction that met the damage is rolled back at its end
        dbErrNoSpace = 10,         // returns; the file could not grow, the write transaction is rolled back
        dbErrRecovery = 11,        // returns; open goes on: what recovery could not apply (a torn commit log)
    };

    // ---- Life and threads

    // Touches no file and no shared object. `initSize` and `initIndexSize`
    // size a new file (0: the defaults), `extensionQuantum` the room the
    // allocation bitmap grows by; `nThreads` caps a select's parallel scan
    // (0: one thread per processor).
    dbDatabase(dbAccessType type = dbAllAccess, size_t initSize = 0, size_t extensionQuantum = dbDefaultInitSize,
               size_t initIndexSize = 0, unsigned nThreads = 1);
    // Does not close: an open transaction is neither committed nor rolled
    // back, but the file, its locks and the lock slot are given back.
    virtual ~dbDatabase();

    // Opens the database `name` stored in `fileName` (name + ".zdb" when
    // null), creating the file when it is new and recovering it when it was
    // not closed cleanly, and attaches the program's tables (their
    // descriptors are bound to this object until close). Attaches the
    // calling thread. Returns false after reporting dbErrOpen; nothing is
    // then held. Opening an open object closes it first.
    bool open(const char* name, const char* fileName = nullptr);
    // Commits the calling thread's transaction, detaches it and the tables,
    // and releases the file and the shared objects. The last process to
    // close marks the file clean. Other threads must have detached.
    void close();
    bool isOpen() const;
    // Every thread but the one that opened calls attachThread before it uses
    // the database and detachThread (which commits its transaction) before
    // it ends.
    void attachThread();
    void detachThread();

    // ---- Errors and status (the calling thread's)

    // The engine's one error channel. Hands the report to handleError, then
    // ends the process itself for a fatal code, whatever the handler did:
    // stderr is flushed and the process exits without running destructors,
    // with status 3 (a fault of the program or of a query: 2, 3, 8) or the
    // file error status (the file: 5, 6; 3 unless setFileErrorExitStatus
    // chose another). A build with ZELVO_FUZZING (the fuzzers) aborts
    // instead, so that the fuzzer keeps the input. For every other code it
    // returns, and the operation that reported fails as its code says. Any
    // thread.
    void reportError(int code, const char* msg, int arg = 0);
    // The status a fatal error of the file (5, 6) ends the process with: a
    // tool that counts a disk it cannot write as a refusal sets its own. Not
    // 0 (taken as 3): a fatal error never ends as a success. Before other
    // threads use the database.
    void setFileErrorExitStatus(int status) { fileErrorExitStatus = status != 0 ? status : 3; }
    // Damage met while reading the file (an oid, a position, a size or a link
    // that cannot be): reports dbErrCorrupted and marks the calling thread's
    // transaction failed, so that its commit rolls it back and its writes do
    // nothing. `oid` names the object concerned (0: none).
    void reportCorruption(const char* what, oid_t oid = 0);
    // The calling thread's own state (see dbTransactionStatus): any thread,
    // no lock; all clear for a thread that never used the database.
    dbTransactionStatus status() const;
    // Forgets the calling thread's damage notice.
    void clearDamageNotice();

    // ---- Transactions (the calling thread's; it must be attached)

    // Takes the read or the write lock for the calling thread and maps a newer
    // file version. Returns false when the file cannot be mapped, when an
    // upgrade would deadlock (then the thread's transaction was rolled back),
    // or when a read-only database finds a dead writer's changes waiting for
    // a writer to roll them back (reported as dbErrOpen).
    bool beginTransaction(bool exclusive);
    // How long commit() waits.
    //  - dbDurable: it returns once the changes are on the disk; a power cut
    //    after that keeps them.
    //  - dbDeferred: it returns once the commit record is in the commit log
    //    (written, not yet synced); the sync, the switch that shows the
    //    changes to readers and the release of the write lock follow at once
    //    on the database's own thread, so the caller does not wait for the
    //    disk. The commit is ordered with every other one: any later write
    //    transaction of any thread or process begins only after it is
    //    durable, and so does the close (the database object's end too). A
    //    power cut, or the process killed, before that sync finishes loses
    //    it (and nothing before it): the database then holds the commits up
    //    to the one before, as if it had never been made. Until it is durable, readers see the state
    //    before it, the calling thread too. A commit too large for the log
    //    (see the commit log) is made durable before it returns whatever it
    //    asked.
    enum dbDurability { dbDurable, dbDeferred };
    // Commits the calling thread's changes and ends its transaction,
    // releasing its lock (a deferred commit: handing it on) and resetting its
    // cursors. Returns false when they could not be committed, and the
    // transaction was rolled back: it met damage, or the file or the commit
    // log could not grow for it (reported as dbErrNoSpace). status() tells
    // which.
    bool commit(dbDurability durability = dbDurable);
    // Discards the calling thread's changes and ends its transaction.
    void rollback();
    // Whether the calling thread holds the read or the write lock.
    bool holdsLock() const;
    // Commits made to the database by every process that shares it, a count
    // that only grows while the database is open (0 when it is not) and
    // starts again when every process has closed the file. Cheap, and safe
    // without a lock and from any thread: a window polls it to learn that
    // others changed the data it shows; a cache tells by it whether what it
    // keeps is current.
    uint64_t commitCount() const;

    // ---- Records (REQUIRES: the calling thread holds a lock)

    // Object access. The pointers answered point into the mapped file, which
    // the database owns: they stay valid until the calling thread's
    // transaction ends, and only the write lock's holder writes through a
    // record's writable copy (updateRecord). Every oid and every entry comes from the file or from a
    // caller, so each is checked against the cached bounds of this view (the
    // object index's used count and the mapped size) before it is followed.
    // Damage is reported (reportCorruption) and answered with a zeroed
    // scratch object of the calling thread: its fields read as 0, its
    // strings as "", its arrays as empty, so no caller reads past the file.
    // A record of at least `minSize` bytes (a table's fixed part, for a
    // reader of its fields).
    byte* getRecord(oid_t oid, size_t minSize = sizeof(dbRecord)) const
    {
        if (oid < currIdCount) {
            offs_t pos = currIndex[oid];
            // A record starts at a quantum behind the header page, and its
            // size (the first word) covers at least its header and ends in the file.
            if (!(pos & (dbFreeHandleMarker | (dbAllocationQuantum - 1))) && pos >= dbPageSize
                && size_t(pos) + sizeof(dbRecord) <= viewSize) {
                uint32_t size = reinterpret_cast<const dbRecord*>(baseAddr + pos)->size;
                if (size >= minSize && size >= sizeof(dbRecord) && size <= viewSize - pos) {
                    return baseAddr + pos;
                }
            }
        }
        return damagedRecord(oid);
    }
    // The next record of a table's row chain, for a scan that reads every
    // record: `rec` is the record of `oid` and becomes the record of the oid
    // answered (at least `minSize` bytes), so that each record is looked up
    // once; 0 at the end. The link back of the record reached must name
    // `oid`: a link that disagrees is reported and ends the walk (0), so a
    // walk ends even in a damaged file.
    oid_t nextInChain(oid_t oid, byte*& rec, size_t minSize)
    {
        oid_t next = reinterpret_cast<const dbRecord*>(rec)->next;
        if (next != 0) {
            rec = getRecord(next, minSize);
            if (reinterpret_cast<const dbRecord*>(rec)->prev != oid) {
                return brokenChain(next);
            }
        }
        return next;
    }
    // The raw entry; dbFreeHandleMarker for an oid beyond the index (it names nothing).
    offs_t indexEntry(oid_t oid) const { return oid < currIdCount ? currIndex[oid] : dbFreeHandleMarker; }
    // Whether `p` is the scratch object getRecord or getInternal answered damage with.
    bool isDamaged(const void* p) const { return uintptr_t(p) - uintptr_t(baseAddr) >= viewSize; }
    // Whether [p, p + n) lies inside the mapped file.
    bool inFile(const void* p, size_t n) const
    {
        uintptr_t at = uintptr_t(p) - uintptr_t(baseAddr);
        return at <= viewSize && n <= viewSize - at;
    }
    // The string a stored slot {size, offs} names inside the record at `rec`
    // (of `recSize` bytes): its size counts the NUL that ends it. A slot that
    // leaves the record or misses its NUL is reported, and reads as "".
    const char* storedString(const byte* rec, size_t recSize, size_t slotOffset, oid_t oid)
    {
        uint32_t slot[2];  // {size with the NUL, offset}, as dbVarying
        if (slotOffset + sizeof slot <= recSize) {
            memcpy(slot, rec + slotOffset, sizeof slot);
            if (slot[0] != 0 && slot[1] <= recSize && slot[0] <= recSize - slot[1]
                && rec[slot[1] + slot[0] - 1] == '\0') {
                return reinterpret_cast<const char*>(rec + slot[1]);
            }
        }
        return damagedString(rec, oid);
    }
    // Size of the mapped file: every object lies below it.
    size_t getFileSize() const { return viewSize; }

    // Records of the attached tables, whose descriptor the program declared.
    // Insert takes the write lock of the calling thread's transaction and
    // returns the new record's oid (0 when it could not be stored); update
    // and remove need the write lock held already.
    oid_t insertRecord(dbTableDescriptor* table, const void* record);
    void updateRecord(oid_t oid, dbTableDescriptor* table, const void* record);
    void removeRecord(dbTableDescriptor* table, oid_t oid);
    // Fills the cursor with the records the query names, taking the lock of
    // the cursor's type (cursors call it: dbAnyCursor::select).
    void select(dbAnyCursor* cursor, dbQuery& query);
    // Whether `oid` names a live record of `table`: O(1) once this process
    // knows the file's row chains.
    bool isRecordOf(const dbTableDescriptor* table, oid_t oid);
    // The attached table of that name, or null. Owned by this object.
    dbTableDescriptor* findTable(const char* tableName) const;

    // ---- Checks

    // Checks that the working object index and the allocation bitmap agree:
    // every object, index array and bitmap page lies inside the file with its
    // bits set, no two overlap, no other bit is set, and the free oid list
    // holds exactly the free oids. Between transactions it also checks that
    // the working root equals the committed one. Then it checks the tables:
    // row chains against their counts, strings and arrays inside their
    // records, references and the inverse arrays that list them, and every
    // index against its table. Appends a line per problem to `problems`;
    // returns true when there is none. Runs in the calling thread's
    // transaction, or in a read transaction of its own.
    bool checkIntegrity(std::string& problems);
    // Checks the database file `fileName` as checkIntegrity does, without
    // opening it and without writing to it, to its commit log or to anything
    // a process using it sees: a dirty file is checked as recovery would
    // leave it, in this process's memory only. When there is no problem,
    // calls `whenSound` while the view is still in place. Only on an object
    // that is not open. Returns 0 sound, 1 problems found, 2 the file cannot
    // be read.
    int checkFile(const char* fileName, std::string& problems, const std::function<void()>& whenSound = nullptr);

    // ---- The file

    // The database file's name, as open was given or made it.
    const char* getFileName() const;
    // Replaces the system calls behind growth and flushing (tests inject
    // failures); `fs` is not owned and must outlive its use. Safe while
    // other threads use the database: a commit under way may still make its
    // calls through the previous one.
    void setFileSystem(dbFileSystem* fs);

  protected:
    // The engine's layers reach what follows through their internal headers
    // (storage/store.h); applications never see it.
    friend class dbStore;
    friend class dbLayers;
    friend class dbAnyCursor;   // the engine's cursors (exec/)
    friend class dbCursorSink;  // what fills them from an index search (exec/cursorsink.h)

    dbDatabase(const dbDatabase&) = delete;
    dbDatabase& operator=(const dbDatabase&) = delete;

    // The report itself, called by reportError on the reporting thread
    // (several threads may report at once). It only reports: reportError
    // decides whether the process goes on. By default it prints the text of
    // `code` to stderr: 1 "MSG in position ARG"; 2, 4 and 11 MSG; 3 "Index
    // ARG is out of range"; 5 and 10 "MSG: " and the system's text for the
    // errno ARG; 6 "Not enough memory: failed to allocate ARG bytes"; 7 and 8
    // a fixed text; 9 "Database file NAME was corrupted: MSG (object ARG)".
    // An override keeps, shows or logs reports instead, or as well.
    virtual void handleError(int code, const char* msg, int arg);

    // Releases the calling thread's lock, ending its transaction.
    void endTransaction();
    // Walks of a row chain. The link back of each record reached must name
    // the record it was reached from, and the first record has none: such a
    // walk cannot come back to a record it passed, so it ends even in a
    // damaged file. A link that disagrees is reported and ends the walk (0).
    oid_t firstInChain(oid_t first)
    {
        if (first != 0 && reinterpret_cast<const dbRecord*>(getRecord(first))->prev != 0) {
            return brokenChain(first);
        }
        return first;
    }
    oid_t nextInChain(oid_t oid)
    {
        oid_t next = reinterpret_cast<const dbRecord*>(getRecord(oid))->next;
        if (next != 0 && reinterpret_cast<const dbRecord*>(getRecord(next))->prev != oid) {
            return brokenChain(next);
        }
        return next;
    }
    // An internal object of kind `kind` (any kind when 0).
    byte* getInternal(oid_t oid, unsigned kind = 0) const
    {
        if (oid < currIdCount) {
            offs_t entry = currIndex[oid];
            unsigned k = entry & dbInternalObjectMarker;
            offs_t pos = entry - k;
            if (!(entry & (dbFreeHandleMarker | (dbAllocationQuantum - 1 - dbInternalObjectMarker)))
                && k - 1 < dbInternalKinds && (kind == 0 || k == kind) && pos >= dbPageSize
                && size_t(pos) + internalSize[k] <= viewSize) {
                return baseAddr + pos;
            }
        }
        return damagedInternal(oid);
    }
    // The elements of a stored array slot {count, offs} of `elemSize`-byte
    // elements (oids: aligned to their size) inside the record; `count` is set
    // to 0 when the slot leaves the record or that alignment (reported).
    const byte* storedArray(const byte* rec, size_t recSize, size_t slotOffset, size_t elemSize, uint32_t& count,
                            oid_t oid);

    // The writable copy of record `oid` in the calling thread's write
    // transaction (copy on write: the committed version stays).
    byte* writableRecord(oid_t oid);

    // The part of checkIntegrity that reads the tables.
    void checkTables(std::string& problems);

    // Row chain primitives. REQUIRES: the write lock.
    oid_t allocateRecord(oid_t tableId, size_t size);
    void freeRecord(oid_t tableId, oid_t oid);
    // Address of the record's writable copy of `newSize` bytes, its row links
    // kept and its size set; the fields are not copied.
    byte* resizeRecord(oid_t oid, size_t newSize);

    // Inverse references. REQUIRES: the write lock.
    void insertInverseReference(dbFieldDescriptor* fd, oid_t reverseId, oid_t targetId);
    void removeInverseReference(dbFieldDescriptor* fd, oid_t reverseId, oid_t targetId);
    void removeInverseReferences(dbTableDescriptor* table, oid_t oid);

    // Whether the compiled condition holds for record `oid` of `table`.
    bool evaluate(const dbExprNode* expr, oid_t oid, const dbTableDescriptor* table);
    // The same for `rec`, the record of `oid` as getRecord(oid, table->fixedSize) answered it.
    bool evaluate(const dbExprNode* expr, oid_t oid, byte* rec, const dbTableDescriptor* table);
    // Keeps `cursor` until the calling thread's transaction ends.
    void linkCursor(dbAnyCursor* cursor);
    // Oids in use, free ones included: every valid oid is below this.
    uint32_t getObjectIndexSize() const { return currIdCount; }
    void sortSelection(dbOidSelection& selection, const dbOrderKey* keys);
    int compareRecords(oid_t a, oid_t b, const dbOrderKey* keys);
    // One worker's share of a parallel scan: records share, share + n, ...
    void scanShare(dbOidSelection& selection, dbQuery& query, dbTableDescriptor* table, oid_t first, unsigned share,
                   unsigned n);
    dbTableDescriptor* getTables() const { return tables; }

    // The record an update is working on (inverse updates leave it alone).
    oid_t recordInUpdate = 0;

    int fileErrorExitStatus = 3;     // setFileErrorExitStatus
    std::unique_ptr<dbStore> store;  // the file and the transactions (storage/store.h)
    // The view of the file the inline accessors read, beside the store they
    // go on to; only the store changes it (storage/store.h).
    byte* baseAddr = nullptr;
    offs_t* currIndex = nullptr;
    uint32_t currIdCount = 0;
    // The mapped size of the file, the bound every position read from the
    // file is checked against (dbMappedFile::getSize, cached for the inline
    // accessors).
    size_t viewSize = 0;
    unsigned scanThreads;

    dbTableDescriptor* tables = nullptr;               // attached to this database
    std::unique_ptr<dbPendingInserts> pendingInserts;  // T-tree inserts held back (records/pending.h)
    std::unique_ptr<dbKeyCache> keyCache;              // keys of T-tree items (index/keycache.h)
    std::unique_ptr<dbRowOwners> rowOwners;            // which table each record belongs to (records/rowowners.h)
    static constexpr unsigned dbInternalKinds = 5;
    static constexpr uint32_t internalSize[8] = {0, dbPageSize, 4, 512, 12, 12, 0, 0};
    // Reports damage met by getRecord or getInternal; the thread's scratch object.
    byte* damagedRecord(oid_t oid) const;
    byte* damagedInternal(oid_t oid) const;
    oid_t brokenChain(oid_t oid);
    const char* damagedString(const byte* rec, oid_t oid);

    dbThreadContext<dbDatabaseThreadContext> threadContext;

    // The steps of checkTables.
    class TableCheck;

    bool loadSchema(bool alter);
    bool sameDescription(dbTableDescriptor* desc, dbTable* table);
    bool matchStoredFields(dbTableDescriptor* desc, dbTable* table);
    void storeDescription(dbTableDescriptor* desc, dbTable* table);
    void attachTable(dbTableDescriptor* desc, oid_t tableId);
    void addTable(dbTableDescriptor* desc);
    void rewriteDescription(dbTableDescriptor* desc, oid_t tableId);
    void convertTable(oid_t tableId, dbTableDescriptor* desc);
    bool alignIndices(bool alter, dbTableDescriptor* desc);
    void detachTables();
    void selectAll(dbAnyCursor* cursor);
    void traverseFrom(dbAnyCursor* cursor, dbQuery& query);
    bool isIndexApplicable(dbAnyCursor* cursor, dbExprNode* expr, dbExprNode* andExpr,
                           dbFieldDescriptor*& indexedField);
    bool directSearch(dbAnyCursor* cursor, dbFieldDescriptor* fd, dbExprNode* expr, dbExprNode* condition,
                      dbExprNode* andExpr, bool selfField);
    bool followInverse(dbAnyCursor* cursor, oid_t oid, const std::vector<dbFieldDescriptor*>& steps, size_t step,
                       dbExprNode* condition);
    void finishOrderBy(dbAnyCursor* cursor, dbQuery& query, dbFieldDescriptor* indexed, bool whole);
    void parallelScan(dbAnyCursor* cursor, dbQuery& query, unsigned n);
    void dropIndex(dbFieldDescriptor* fd, oid_t hashTable, oid_t tTree);
    void insertIntoIndices(dbTableDescriptor* table, oid_t oid, size_t sizeHint);
    void removeFromIndices(dbTableDescriptor* table, oid_t oid);
};

// Whether dbDatabase::reportError of `code` ends the process: 2, 3, 5, 6 and 8.
constexpr bool dbIsFatalError(int code)
{
    return code == dbDatabase::dbErrArithmetic || code == dbDatabase::dbErrIndexOutOfRange
        || code == dbDatabase::dbErrFile || code == dbDatabase::dbErrNoMemory
        || code == dbDatabase::dbErrNullReference;
}
