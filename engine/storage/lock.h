// The database lock: many readers or one writer, writers preferred, and a
// reader may upgrade to writer. Preference never starves readers: when a
// writer leaves while readers wait, those readers go before the next writer. It serves every thread of every process that
// has the database open, through a shared-memory segment named after the
// database file's identity (device and inode), so two databases of the same
// name in different folders never share it.
//
// How it is realised:
//  - The monitor's counters change only under a robust process-shared mutex;
//    they may be read without it (dbMonitorCounter). Everything else in the
//    segment, the slots included, is read and written only under the mutex.
//  - Every open database object (normally one per process) owns a slot of the
//    segment holding its share of the counters and its own writers, readers
//    and upgrade semaphores. A grant names the slot it goes to, so the slots
//    always say exactly what each process holds and waits for.
//  - A slot's owner holds an exclusive byte lock on the database file at
//    dbSlotLockBase + slot while it is open; the kernel drops it when the
//    process dies. A thread that has waited dbLockPollMsec tests the slots and
//    takes the share of a dead process out of the counters ("reaping").
//  - A dead writer may have left uncommitted changes in the working root. Its
//    write lock is not released but turned into a pending recovery: the next
//    thread that asks for the lock claims it, has the database roll the working
//    root back to the committed one (dbLockRecovery), then releases the write
//    lock as usual. No reader or writer runs before that. A database opened
//    to read only may not write the file: its request fails instead
//    (dbLockNeedsRecovery), and the recovery waits for a writer.
//  - Upgrade conflict: a reader asking for the write lock while another reader
//    already waits for its upgrade can never be served (each waits for the
//    other to leave). That request fails with dbLockDeadlock and changes
//    nothing; the caller reports it, rolls its transaction back and so
//    releases its read lock, which lets the first upgrade proceed.
//  - A writer that waits for the disk lets readers in (admitReaders): while
//    its commit record or the file is being synced, readers are granted the
//    lock beside it, even when other writers wait, and they see the last
//    committed state. Before it changes anything again it shuts the door
//    (excludeReaders) and waits for the readers inside to leave. A reader let
//    in so cannot upgrade while that writer is there (dbLockDeadlock: its
//    reads predate the writer's commit). A writer that dies meanwhile leaves
//    a pending recovery that runs once the readers inside have left.
//
// Invariants, under the mutex, when no process died inside it:
//  1. Every monitor counter equals the sum of that counter over the slots,
//     except nWriters, which also counts a pending unclaimed recovery, and
//     nUsers, which counts the slots whose open succeeded.
//  2. nWriters is 0 or 1; nWriters == 1 implies nReaders == 0 unless the
//     writer let readers in or waits for them to leave, or it died so.
//  3. waitForUpgrade is set in at most one slot, and then in the monitor.
//  4. A waiting thread's counter moves from "waiting" to "holding" only by the
//     thread that grants it, together with one signal of the slot's semaphore.
#pragma once

#include "storage/commitlog.h"
#include "zelvo/stdtp.h"
#include "zelvo/sync.h"

#include <atomic>
#include <sys/types.h>

// One counter of the monitor. It changes only under the monitor's mutex, so
// an update is a plain load and store, never a locked instruction; but it may
// be read at any time without the mutex (getMonitor(), a transaction's check
// of the mapping version, a thread checking the lock it was just granted), so
// every access is atomic. Relaxed order: a reader without the mutex wants the
// counter's value, never the memory the mutex guards; whoever needs that
// memory takes the mutex or the database lock, which order it.
class dbMonitorCounter {
  public:
    operator int32_t() const { return value.load(std::memory_order_relaxed); }
    // The updates. REQUIRES: the monitor's mutex.
    dbMonitorCounter& operator=(int32_t v)
    {
        value.store(v, std::memory_order_relaxed);
        return *this;
    }
    dbMonitorCounter& operator+=(int32_t d) { return *this = *this + d; }
    dbMonitorCounter& operator-=(int32_t d) { return *this = *this - d; }
    int32_t operator++() { return *this = *this + 1; }

    dbMonitorCounter(const dbMonitorCounter&) = delete;
    dbMonitorCounter& operator=(const dbMonitorCounter&) = delete;

  private:
    std::atomic<int32_t> value;
};
// Lives in memory shared between processes: it must be a plain 32-bit word
// that needs no lock of the library's own.
static_assert(sizeof(dbMonitorCounter) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free);

// The monitor: the counters the lock algorithm works on. DO NOT CHANGE the
// order: processes of one build share it.
struct dbMonitor {
    dbMonitorCounter lockCount;         // kept for the record layout; the mutex guards the monitor
    dbMonitorCounter nReaders;          // threads holding the read lock
    dbMonitorCounter nWriters;          // threads holding the write lock (0 or 1)
    dbMonitorCounter nWaitReaders;      // threads waiting for the read lock
    dbMonitorCounter nWaitWriters;      // threads waiting for the write lock, an upgrader included
    dbMonitorCounter waitForUpgrade;    // 1 while a reader waits to upgrade
    dbMonitorCounter backupInProgress;  // reserved, always 0
    dbMonitorCounter version;           // version of the file mapping; raised when the file grows
    dbMonitorCounter nUsers;            // open database objects in all processes
};

const int dbMaxSlots = 128;                   // open database objects per file at one time
const off_t dbInitLockByte = off_t(1) << 40;  // byte locks lie beyond any 32-bit file position
const off_t dbUsersLockByte = dbInitLockByte + 1;
const off_t dbSlotLockBase = dbInitLockByte + 16;
const unsigned dbLockPollMsec = 200;

// dbLockNeedsRecovery: a dead writer's changes wait to be rolled back, and
// this database may not do it (it only reads).
enum dbLockResult { dbLockGranted, dbLockDeadlock, dbLockNeedsRecovery };

// What the lock asks of its database when a writer died.
class dbLockRecovery {
  public:
    // Called with the write lock held by the calling thread: bring the working
    // root back to the last committed state.
    virtual void recoverAfterDeadWriter() = 0;
    // Whether the database may write the file to do so (one opened to read
    // only may not: it leaves the recovery to a writer).
    virtual bool mayRecover() const { return true; }

  protected:
    ~dbLockRecovery() = default;
};

struct dbLockSlot;
struct dbLockSegment;

class dbDatabaseLock {
  public:
    dbDatabaseLock() = default;
    ~dbDatabaseLock() { close(false); }
    dbDatabaseLock(const dbDatabaseLock&) = delete;
    dbDatabaseLock& operator=(const dbDatabaseLock&) = delete;

    // Maps the segment of the file open at `fd` and takes a slot. The first
    // user of the file (`initialise`) resets the segment. Returns 0 or errno.
    int open(int fd, bool initialise, dbLockRecovery* recovery);
    // Counts the object as a user of the database (its open succeeded).
    void addUser();
    // Gives the slot back with whatever it still held or waited for (a write
    // lock becomes a pending recovery) and, when counted, the object's user;
    // the last user removes the segment.
    void close(bool lastUser);
    bool isOpen() const { return segment != nullptr; }

    // The counters; read them at any time, change them only in withMonitor().
    dbMonitor* monitor() const;
    // Commits made to the file by every process so far. A process that sees
    // the count differ from its own last view knows others changed the file.
    uint64_t commitCount() const;
    // Counts a commit (called at the commit point); returns the new count.
    uint64_t noteCommit();
    // Where the next record of the commit log goes: read and changed only by
    // the thread that holds the write lock (or opens the database first).
    dbCommitLogPosition* logPosition() const;

    // The calling thread takes the read lock; dbLockNeedsRecovery (nothing
    // taken) when a dead writer's changes must be rolled back first and this
    // database may not. REQUIRES: it holds no lock.
    dbLockResult lockShared();
    // The calling thread takes the write lock; `holdsRead` when it upgrades.
    dbLockResult lockExclusive(bool holdsRead);
    // The calling thread gives back the lock it holds (`exclusive` for the
    // write lock, also after an upgrade).
    void unlock(bool exclusive);
    // The write lock's holder is about to wait for the disk: readers may come
    // in beside it until excludeReaders(), which returns once every reader
    // is out again. REQUIRES: the calling thread holds the write lock.
    void admitReaders();
    void excludeReaders();

    // Runs f() under the monitor's mutex (for version and user counts).
    template <class F>
    void withMonitor(F f)
    {
        enter();
        f(*monitor());
        leave();
    }

  private:
    enum Wait { waitRead, waitWrite, waitUpgrade, waitDrained };

    int fd = -1;
    int slotNo = -1;
    char segmentName[64] = "";
    dbSharedMemory memory;
    dbLockSegment* segment = nullptr;
    dbLockRecovery* recovery = nullptr;

    dbLockSlot& mySlot() const;
    void enter();
    void leave();
    void checkInvariants() const;
    void rebuildCounters();
    void releaseSlot(int i);
    void reap();
    void dispatch();
    void grantWaitingReaders();
    bool recoverIfPending();
    bool waitForGrant(Wait kind);
    void cancelWait(Wait kind);
};
