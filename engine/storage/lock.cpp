#define DB_SOURCE_UNIT "engine\\lock"

#include "storage/lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

// One open database object's share of the monitor.
struct dbLockSlot {
    int32_t inUse;
    int32_t pid;     // for people reading a core dump; liveness is the byte lock
    int32_t isUser;  // its open succeeded: it counts in monitor.nUsers
    int32_t nReaders;
    int32_t nWriters;
    int32_t nWaitReaders;
    int32_t nWaitWriters;  // an upgrade included
    int32_t waitForUpgrade;
    dbSharedSemaphore writers;
    dbSharedSemaphore readers;
    dbSharedSemaphore upgrade;
    dbSharedSemaphore drained;  // its writer waits for the readers it let in to leave
};

// The shared-memory segment of one database file.
struct dbLockSegment {
    dbMonitor monitor;
    // 1: a writer died and nobody has rolled its changes back yet; 2: claimed.
    int32_t recoveryPending;
    int32_t nextWriterSlot;   // where the search for the next writer to wake starts
    int32_t lastWasWriter;    // the lock was last granted to a writer
    int32_t readersAdmitted;  // 1: the writer waits for the disk and lets readers in
    int32_t drainingSlot;     // 1 + the slot of a writer waiting for readers to leave, or 0
    int32_t admittingSlot;    // the slot of the writer that let readers in
    uint64_t commits;         // commits of every process, raised at each commit point
    dbCommitLogPosition log;  // where the next commit record goes (changed by the writer)
    dbSharedMutex mutex;
    dbSharedSemaphore backupCompleted;  // kept with the database; not otherwise used
    dbLockSlot slots[dbMaxSlots];
};

dbMonitor* dbDatabaseLock::monitor() const
{
    return &segment->monitor;
}

uint64_t dbDatabaseLock::commitCount() const
{
    return __atomic_load_n(&segment->commits, __ATOMIC_ACQUIRE);
}

dbCommitLogPosition* dbDatabaseLock::logPosition() const
{
    return &segment->log;
}

uint64_t dbDatabaseLock::noteCommit()
{
    return __atomic_add_fetch(&segment->commits, 1, __ATOMIC_RELEASE);
}

dbLockSlot& dbDatabaseLock::mySlot() const
{
    return segment->slots[slotNo];
}

int dbDatabaseLock::open(int fileFd, bool initialise, dbLockRecovery* rec)
{
    close(false);
    struct stat st;
    if (fstat(fileFd, &st) != 0) {
        return errno;
    }
    snprintf(segmentName, sizeof segmentName, "/zelvo-%lx-%lx", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    if (initialise) {
        // A segment left by users that died is stale: start from a new one.
        dbSharedMemory::remove(segmentName);
    }
    if (int err = memory.open(segmentName, sizeof(dbLockSegment))) {
        return err;
    }
    segment = static_cast<dbLockSegment*>(memory.get());
    fd = fileFd;
    recovery = rec;
    if (initialise) {
        memset(static_cast<void*>(segment), 0, sizeof(dbLockSegment));
        segment->monitor.lockCount = 1;
        segment->monitor.version = 1;
        int err = segment->mutex.init();
        if (err == 0) {
            err = segment->backupCompleted.init();
        }
        if (err != 0) {
            memory.close();
            segment = nullptr;
            dbSharedMemory::remove(segmentName);  // half made: the next opener starts afresh
            return err;
        }
    }
    enter();
    int err = EMFILE;  // every slot taken
    for (int i = 0; i < dbMaxSlots; i++) {
        dbLockSlot& s = segment->slots[i];
        if (!s.inUse && dbLockFileByte(fd, dbSlotLockBase + i, true, false) == 0) {
            memset(static_cast<void*>(&s), 0, sizeof s);
            err = s.writers.init();
            if (err == 0) {
                err = s.readers.init();
            }
            if (err == 0) {
                err = s.upgrade.init();
            }
            if (err == 0) {
                err = s.drained.init();
            }
            if (err != 0) {
                dbUnlockFileByte(fd, dbSlotLockBase + i);
                break;
            }
            s.inUse = 1;
            s.pid = getpid();
            slotNo = i;
            break;
        }
    }
    leave();
    if (slotNo < 0) {
        close(false);
        return err;
    }
    return 0;
}

void dbDatabaseLock::addUser()
{
    enter();
    segment->monitor.nUsers += 1;
    mySlot().isUser = 1;
    leave();
}

void dbDatabaseLock::close(bool lastUser)
{
    if (segment == nullptr) {
        return;
    }
    if (slotNo >= 0) {
        // Whatever the object still held or waited for goes with it, as if it
        // had never existed; others waiting behind it are served.
        enter();
        releaseSlot(slotNo);
        dispatch();
        dbUnlockFileByte(fd, dbSlotLockBase + slotNo);
        leave();
        slotNo = -1;
    }
    memory.close();
    segment = nullptr;
    if (lastUser) {
        dbSharedMemory::remove(segmentName);
    }
}

// The segment's mutex is taken here and given back in leave(), around each
// use of the counters: the pair is the scope.
void dbDatabaseLock::enter() NO_THREAD_SAFETY_ANALYSIS
{
    if (segment->mutex.lock()) {
        // Its owner died inside: the counters may be half updated.
        rebuildCounters();
        reap();
    }
    checkInvariants();
}

void dbDatabaseLock::leave() NO_THREAD_SAFETY_ANALYSIS
{
    checkInvariants();
    segment->mutex.unlock();
}

// Invariants 1 to 3 (lock.h), checked under the mutex at every enter and
// leave in debug builds.
void dbDatabaseLock::checkInvariants() const
{
#ifndef NDEBUG
    const dbMonitor& m = segment->monitor;
    int32_t nReaders = 0, nWriters = segment->recoveryPending == 1 ? 1 : 0;
    int32_t nWaitReaders = 0, nWaitWriters = 0, upgrading = 0, nUsers = 0;
    for (const dbLockSlot& s : segment->slots) {
        if (s.inUse) {
            dbAssert(s.nReaders >= 0 && s.nWriters >= 0 && s.nWaitReaders >= 0 && s.nWaitWriters >= 0);
            nReaders += s.nReaders;
            nWriters += s.nWriters;
            nWaitReaders += s.nWaitReaders;
            nWaitWriters += s.nWaitWriters;
            upgrading += s.waitForUpgrade != 0;
            nUsers += s.isUser != 0;
        }
    }
    dbAssert(m.nReaders == nReaders);
    dbAssert(m.nWriters == nWriters);
    dbAssert(m.nWaitReaders == nWaitReaders);
    dbAssert(m.nWaitWriters == nWaitWriters);
    dbAssert(m.nUsers == nUsers);
    bool beside = segment->readersAdmitted || segment->drainingSlot != 0 || segment->recoveryPending == 1;
    dbAssert(m.nWriters <= 1 && (m.nWriters == 0 || m.nReaders == 0 || beside));
    dbAssert(m.nWriters == 1 || !beside);
    dbAssert(upgrading <= 1 && m.waitForUpgrade == upgrading);
#endif
}

// Recomputes the monitor's counters from the slots (invariant 1).
void dbDatabaseLock::rebuildCounters()
{
    dbMonitor* monitor = &segment->monitor;
    int32_t nReaders = 0, nWriters = segment->recoveryPending == 1 ? 1 : 0;
    int32_t nWaitReaders = 0, nWaitWriters = 0, waitForUpgrade = 0, nUsers = 0;
    for (const dbLockSlot& s : segment->slots) {
        if (s.inUse) {
            nReaders += s.nReaders;
            nWriters += s.nWriters;
            nWaitReaders += s.nWaitReaders;
            nWaitWriters += s.nWaitWriters;
            waitForUpgrade |= s.waitForUpgrade;
            nUsers += s.isUser != 0;
        }
    }
    monitor->nReaders = nReaders;
    monitor->nWriters = nWriters;
    monitor->nWaitReaders = nWaitReaders;
    monitor->nWaitWriters = nWaitWriters;
    monitor->waitForUpgrade = waitForUpgrade;
    monitor->nUsers = nUsers;
}

// Under the mutex: takes slot i's share out of the counters and frees it. A
// write lock it held stays taken as a pending recovery: its changes are
// rolled back before anyone else reads or writes.
void dbDatabaseLock::releaseSlot(int i)
{
    dbMonitor* monitor = &segment->monitor;
    dbLockSlot& s = segment->slots[i];
    monitor->nReaders -= s.nReaders;
    monitor->nWaitReaders -= s.nWaitReaders;
    monitor->nWaitWriters -= s.nWaitWriters;
    if (s.waitForUpgrade) {
        monitor->waitForUpgrade = 0;
    }
    if (s.nWriters != 0) {
        segment->recoveryPending = 1;  // monitor.nWriters now counts the recovery
        segment->readersAdmitted = 0;  // readers inside finish; the recovery waits for them
        segment->drainingSlot = 0;
    }
    if (s.isUser) {
        monitor->nUsers -= 1;
    }
    s.nReaders = s.nWriters = s.nWaitReaders = s.nWaitWriters = s.waitForUpgrade = s.isUser = 0;
    s.inUse = 0;
}

// Takes the share of every process that died out of the counters.
void dbDatabaseLock::reap()
{
    bool changed = false;
    for (int i = 0; i < dbMaxSlots; i++) {
        dbLockSlot& s = segment->slots[i];
        if (i == slotNo || !s.inUse || dbLockFileByte(fd, dbSlotLockBase + i, true, false) != 0) {
            continue;  // ours, free, or its owner is alive
        }
        dbUnlockFileByte(fd, dbSlotLockBase + i);
        releaseSlot(i);
        changed = true;
    }
    if (changed) {
        dispatch();
    }
}

// Grants the lock to whoever may have it now. Writers go first: a new reader
// waits while a writer holds or waits. A reader waiting to upgrade goes
// before any other writer. Readers are woken together, and when a writer
// leaves while readers wait, those readers go before the next writer, so
// that writers committing back to back cannot starve them.
void dbDatabaseLock::dispatch()
{
    dbMonitor* monitor = &segment->monitor;
    if (monitor->nWriters != 0) {
        if (segment->readersAdmitted) {
            grantWaitingReaders();
        } else if (segment->drainingSlot != 0 && monitor->nReaders == 0) {
            segment->slots[segment->drainingSlot - 1].drained.signal();
            segment->drainingSlot = 0;
        }
        return;
    }
    if (monitor->waitForUpgrade) {
        if (monitor->nReaders == 1) {
            for (dbLockSlot& s : segment->slots) {
                if (s.inUse && s.waitForUpgrade) {
                    s.waitForUpgrade = 0;
                    s.nWaitWriters -= 1;
                    s.nReaders -= 1;
                    s.nWriters += 1;
                    monitor->waitForUpgrade = 0;
                    monitor->nWaitWriters -= 1;
                    monitor->nReaders = 0;
                    monitor->nWriters = 1;
                    segment->lastWasWriter = 1;
                    s.upgrade.signal();
                    return;
                }
            }
            dbAssert(!"upgrading reader has a slot");
        }
        return;
    }
    bool readersTurn = segment->lastWasWriter && monitor->nWaitReaders > 0;
    if (monitor->nWaitWriters > 0 && !readersTurn) {
        if (monitor->nReaders != 0) {
            return;
        }
        for (int k = 0; k < dbMaxSlots; k++) {
            int i = (segment->nextWriterSlot + k) % dbMaxSlots;
            dbLockSlot& s = segment->slots[i];
            if (s.inUse && s.nWaitWriters > 0) {
                s.nWaitWriters -= 1;
                s.nWriters += 1;
                monitor->nWaitWriters -= 1;
                monitor->nWriters = 1;
                segment->lastWasWriter = 1;
                segment->nextWriterSlot = (i + 1) % dbMaxSlots;
                s.writers.signal();
                return;
            }
        }
        dbAssert(!"waiting writer has a slot");
    }
    if (monitor->nWaitReaders > 0) {
        segment->lastWasWriter = 0;
        grantWaitingReaders();
    }
}

void dbDatabaseLock::grantWaitingReaders()
{
    dbMonitor* monitor = &segment->monitor;
    for (dbLockSlot& s : segment->slots) {
        if (s.inUse && s.nWaitReaders > 0) {
            int n = s.nWaitReaders;
            s.nWaitReaders = 0;
            s.nReaders += n;
            monitor->nWaitReaders -= n;
            monitor->nReaders += n;
            s.readers.signal(unsigned(n));
        }
    }
}

// Under the mutex: when a dead writer's changes wait to be rolled back, claims
// the write lock, has the database recover, and releases it. Returns true when
// it did (the mutex was left and entered again meanwhile).
bool dbDatabaseLock::recoverIfPending()
{
    if (segment->recoveryPending != 1 || segment->monitor.nReaders != 0 || !recovery->mayRecover()) {
        return false;  // none, readers the dead writer let in are still inside, or not ours to do
    }
    segment->recoveryPending = 2;
    mySlot().nWriters += 1;  // monitor.nWriters already counts the pending recovery
    leave();
    recovery->recoverAfterDeadWriter();
    enter();
    segment->recoveryPending = 0;
    mySlot().nWriters -= 1;
    segment->monitor.nWriters -= 1;
    dispatch();
    return true;
}

void dbDatabaseLock::cancelWait(Wait kind)
{
    dbMonitor* monitor = &segment->monitor;
    dbLockSlot& s = mySlot();
    if (kind == waitRead) {
        s.nWaitReaders -= 1;
        monitor->nWaitReaders -= 1;
    } else {
        s.nWaitWriters -= 1;
        monitor->nWaitWriters -= 1;
    }
}

// Called after registering as a waiter and leaving the mutex. Returns true when
// the lock was granted, false when the wait was withdrawn to recover a dead
// writer (the caller asks again). Once granted, the caller checks its grant
// without the mutex: other threads go on changing the counters, but none can
// change nWriters, nor nReaders to or from 0, while this thread holds the lock.
bool dbDatabaseLock::waitForGrant(Wait kind)
{
    dbSharedSemaphore& sem = kind == waitRead ? mySlot().readers
        : kind == waitWrite                   ? mySlot().writers
        : kind == waitUpgrade                 ? mySlot().upgrade
                                              : mySlot().drained;
    while (!sem.wait(dbLockPollMsec)) {
        enter();
        if (sem.tryWait()) {  // granted just as the wait timed out
            leave();
            break;
        }
        reap();
        if ((kind == waitRead || kind == waitWrite) && segment->recoveryPending == 1
            && segment->monitor.nReaders == 0) {
            cancelWait(kind);
            recoverIfPending();
            leave();
            return false;
        }
        leave();
    }
    return true;
}

dbLockResult dbDatabaseLock::lockShared()
{
    dbMonitor* monitor = &segment->monitor;
    for (;;) {
        enter();
        if (segment->recoveryPending == 1 && !recovery->mayRecover()) {
            // No writer may come to roll the dead writer back: waiting for
            // one could last for ever.
            leave();
            return dbLockNeedsRecovery;
        }
        recoverIfPending();
        if (segment->readersAdmitted && segment->admittingSlot != slotNo
            && dbLockFileByte(fd, dbSlotLockBase + segment->admittingSlot, true, false) == 0) {
            // The writer died waiting for the disk: its share goes, and with
            // it the door it held open (its recovery waits for the readers).
            dbUnlockFileByte(fd, dbSlotLockBase + segment->admittingSlot);
            releaseSlot(segment->admittingSlot);
            dispatch();
        }
        if (segment->readersAdmitted) {
            monitor->nReaders += 1;
            mySlot().nReaders += 1;
            leave();
            return dbLockGranted;
        }
        if (monitor->nWriters + monitor->nWaitWriters == 0) {
            segment->lastWasWriter = 0;
            monitor->nReaders += 1;
            mySlot().nReaders += 1;
            leave();
            return dbLockGranted;
        }
        monitor->nWaitReaders += 1;
        mySlot().nWaitReaders += 1;
        leave();
        if (waitForGrant(waitRead)) {
            dbAssert(monitor->nReaders > 0);
            return dbLockGranted;
        }
    }
}

dbLockResult dbDatabaseLock::lockExclusive(bool holdsRead)
{
    dbMonitor* monitor = &segment->monitor;
    dbLockSlot& s = mySlot();
    if (holdsRead) {
        enter();
        if (monitor->nWriters != 0) {
            // This reader came in while a writer waited for the disk: what it
            // read is older than that writer's commit.
            leave();
            return dbLockDeadlock;
        }
        if (monitor->nReaders == 1) {
            monitor->nReaders = 0;
            monitor->nWriters = 1;
            segment->lastWasWriter = 1;
            s.nReaders -= 1;
            s.nWriters += 1;
            leave();
            return dbLockGranted;
        }
        if (monitor->waitForUpgrade) {
            leave();
            return dbLockDeadlock;
        }
        monitor->waitForUpgrade = 1;
        monitor->nWaitWriters += 1;
        s.waitForUpgrade = 1;
        s.nWaitWriters += 1;
        leave();
        waitForGrant(waitUpgrade);
        dbAssert(monitor->nWriters == 1 && monitor->nReaders == 0);
        return dbLockGranted;
    }
    for (;;) {
        enter();
        recoverIfPending();
        if (monitor->nWriters == 0 && monitor->nReaders == 0) {
            monitor->nWriters = 1;
            segment->lastWasWriter = 1;
            s.nWriters += 1;
            leave();
            return dbLockGranted;
        }
        monitor->nWaitWriters += 1;
        s.nWaitWriters += 1;
        leave();
        if (waitForGrant(waitWrite)) {
            dbAssert(monitor->nWriters == 1 && monitor->nReaders == 0);
            return dbLockGranted;
        }
    }
}

void dbDatabaseLock::unlock(bool exclusive)
{
    dbMonitor* monitor = &segment->monitor;
    enter();
    if (exclusive) {
        monitor->nWriters -= 1;
        mySlot().nWriters -= 1;
        dbAssert(monitor->nWriters == 0 && !monitor->waitForUpgrade);
    } else {
        monitor->nReaders -= 1;
        mySlot().nReaders -= 1;
    }
    dispatch();
    leave();
}

void dbDatabaseLock::admitReaders()
{
    enter();
    dbAssert(mySlot().nWriters == 1);
    segment->readersAdmitted = 1;
    segment->admittingSlot = slotNo;
    grantWaitingReaders();
    leave();
}

void dbDatabaseLock::excludeReaders()
{
    enter();
    segment->readersAdmitted = 0;
    if (segment->monitor.nReaders == 0) {
        leave();
        return;
    }
    segment->drainingSlot = slotNo + 1;
    leave();
    waitForGrant(waitDrained);
    // The readers' last unlock happened under the mutex: taking it orders
    // what they did before what this writer does next.
    enter();
    leave();
}
