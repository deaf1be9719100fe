// Synchronisation primitives of the engine: in-process mutexes and
// thread-local slots, and the cross-process pieces a database shares with
// every process that opens the same file (byte-range locks on the file,
// a POSIX shared-memory segment, process-shared semaphores and mutexes).
#pragma once

#include "zelvo/stdtp.h"
#include "zelvo/threadsafety.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <semaphore.h>
#include <sys/types.h>

// Recursive in-process mutex.
class CAPABILITY("mutex") dbMutex {
  public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

  private:
    std::recursive_mutex mutex;
};

// Holds a dbMutex for its scope.
class SCOPED_CAPABILITY dbCriticalSection {
  public:
    explicit dbCriticalSection(dbMutex& m) ACQUIRE(m) : mutex(m) { mutex.lock(); }
    ~dbCriticalSection() RELEASE() { mutex.unlock(); }
    dbCriticalSection(const dbCriticalSection&) = delete;
    dbCriticalSection& operator=(const dbCriticalSection&) = delete;

  private:
    dbMutex& mutex;
};

// A std::mutex, not recursive, for data that threads also wait on through a
// condition variable (dbPlainLock::wait).
class CAPABILITY("mutex") dbPlainMutex {
  public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

  private:
    friend class dbPlainLock;
    std::mutex mutex;
};

// Holds a dbPlainMutex from its construction to its end, or to unlock(). wait()
// gives the mutex up while it sleeps and holds it again when it returns, so
// the analysis rightly sees it held throughout: a caller rechecks its
// condition in a loop (`while (!ready) held.wait(changed);`), which also
// keeps the guarded reads out of a lambda the analysis cannot see into.
class SCOPED_CAPABILITY dbPlainLock {
  public:
    explicit dbPlainLock(dbPlainMutex& m) ACQUIRE(m) : held(m.mutex) {}
    ~dbPlainLock() RELEASE() {}
    dbPlainLock(const dbPlainLock&) = delete;
    dbPlainLock& operator=(const dbPlainLock&) = delete;

    void lock() ACQUIRE() { held.lock(); }
    void unlock() RELEASE() { held.unlock(); }
    void wait(std::condition_variable& changed) { changed.wait(held); }
    template <class TimePoint>
    std::cv_status waitUntil(std::condition_variable& changed, TimePoint t)
    {
        return changed.wait_until(held, t);
    }

  private:
    std::unique_lock<std::mutex> held;
};

// A thread of the engine. create() starts a thread that runs `f(arg)`;
// the owner then either joins it or detaches it (the thread runs on). A
// destructor that finds the thread neither joined nor detached detaches it.
// One owner thread calls these operations.
class dbThread {
  public:
    typedef void (*dbThreadProc)(void* arg);

    dbThread() = default;
    ~dbThread() { detach(); }
    dbThread(const dbThread&) = delete;
    dbThread& operator=(const dbThread&) = delete;

    void create(dbThreadProc f, void* arg);
    // Waits until the thread has ended.
    void join();
    void detach();

  private:
    std::thread thread;
};

// One thread-local pointer per object (one slot per database object).
// `destroy`, when given, is called with a thread's non-null value when that
// thread ends.
class dbThreadLocalSlot {
  public:
    explicit dbThreadLocalSlot(void (*destroy)(void*) = nullptr);
    ~dbThreadLocalSlot() { pthread_key_delete(key); }
    dbThreadLocalSlot(const dbThreadLocalSlot&) = delete;
    dbThreadLocalSlot& operator=(const dbThreadLocalSlot&) = delete;

    void* get() const { return pthread_getspecific(key); }
    void set(void* value) { pthread_setspecific(key, value); }

  private:
    pthread_key_t key;
};

// A thread-local object per owner; a thread's object is deleted when the
// thread ends without having cleared its slot.
template <class T>
class dbThreadContext {
  public:
    T* get() const { return static_cast<T*>(slot.get()); }
    void set(T* value) { slot.set(value); }

  private:
    static void destroy(void* p) { delete static_cast<T*>(p); }
    dbThreadLocalSlot slot{&destroy};
};

// Byte-range locks on an open file description (F_OFD_SETLK): they belong to
// the descriptor, not the process, so two database objects of one process
// exclude each other like two processes do, and the kernel drops them when the
// descriptor closes or its process dies. Positions may lie beyond the end of file.
// Each returns 0 or an errno value (EAGAIN when `wait` is false and the byte is taken).
int dbLockFileByte(int fd, off_t pos, bool exclusive, bool wait);
int dbUnlockFileByte(int fd, off_t pos);
// Whether a lock of another descriptor holds byte `pos` (a test only: it
// takes nothing, and works on a descriptor opened for reading alone).
bool dbFileByteTaken(int fd, off_t pos);

// A POSIX shared-memory segment mapped read-write; unmapped by the destructor.
class dbSharedMemory {
  public:
    dbSharedMemory() = default;
    ~dbSharedMemory() { close(); }
    dbSharedMemory(const dbSharedMemory&) = delete;
    dbSharedMemory& operator=(const dbSharedMemory&) = delete;

    // Opens or creates the segment `name` ("/..."), sized `size`. Returns 0 or errno.
    int open(const char* name, size_t size);
    void close();
    void* get() const { return address; }
    static void remove(const char* name);

  private:
    void* address = nullptr;
    size_t size = 0;
};

// A counting semaphore living in shared memory.
class dbSharedSemaphore {
  public:
    // Returns 0 or errno.
    int init();
    void signal(unsigned n = 1);
    // Waits at most `msec` milliseconds; true when signalled.
    bool wait(unsigned msec);
    bool tryWait() { return sem_trywait(&sem) == 0; }

  private:
    sem_t sem;
};

// A robust, process-shared mutex living in shared memory. lock() returns true
// when the previous owner died holding it: the state it guarded may be half
// updated and the caller must repair it.
class CAPABILITY("mutex") dbSharedMutex {
  public:
    // Returns 0 or an errno value.
    int init();
    bool lock() ACQUIRE();
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex); }

  private:
    pthread_mutex_t mutex;
};
