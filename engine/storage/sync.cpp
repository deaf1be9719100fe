// Wraps POSIX threads, byte locks on files, shared memory, semaphores and mutexes for use between
// threads and processes. The calls that can fail for outside reasons return 0 or an errno value,
// while broken preconditions go to dbAssert. A semaphore or mutex must be initialised once, in
// memory its users share, before anyone waits on it or locks it.
#define DB_SOURCE_UNIT "engine\\sync"

#include "zelvo/sync.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

dbThreadLocalSlot::dbThreadLocalSlot(void (*destroy)(void*))
{
    if (pthread_key_create(&key, destroy) != 0) {
        dbAssertionFailed("index != TLS_OUT_OF_INDEXES", DB_SOURCE_UNIT, __LINE__);
    }
}

void dbThread::create(dbThreadProc f, void* arg)
{
    // Assigning over a std::thread that is still joinable would terminate the process.
    dbAssert(!thread.joinable());
    thread = std::thread(f, arg);
}

void dbThread::join()
{
    if (thread.joinable()) {
        thread.join();
    }
}

void dbThread::detach()
{
    if (thread.joinable()) {
        thread.detach();
    }
}

static int fileByteLock(int fd, off_t pos, short type, bool wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = 1;
    int rc;
    do {
        // These locks belong to the open file description, not the process, so two separate opens
        // in one process also exclude each other.
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        return 0;
    }
    return errno == EACCES ? EAGAIN : errno;
}

int dbLockFileByte(int fd, off_t pos, bool exclusive, bool wait)
{
    return fileByteLock(fd, pos, exclusive ? F_WRLCK : F_RDLCK, wait);
}

int dbUnlockFileByte(int fd, off_t pos)
{
    return fileByteLock(fd, pos, F_UNLCK, false);
}

bool dbFileByteTaken(int fd, off_t pos)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;  // conflicts with a lock of either kind
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = 1;
    // A failed query counts as taken. Locks held through fd itself do not conflict and are not
    // seen.
    return fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
}

int dbSharedMemory::open(const char* name, size_t sz)
{
    close();
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    if (ftruncate(fd, off_t(sz)) != 0) {
        err = errno;
    } else {
        void* p = mmap(nullptr, sz, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err = errno;
        } else {
            address = p;
            size = sz;
        }
    }
    ::close(fd);
    return err;
}

void dbSharedMemory::close()
{
    if (address != nullptr) {
        munmap(address, size);
        address = nullptr;
    }
}

void dbSharedMemory::remove(const char* name)
{
    shm_unlink(name);
}

void dbSharedSemaphore::signal(unsigned n)
{
    while (n-- != 0) {
        sem_post(&sem);
    }
}

bool dbSharedSemaphore::wait(unsigned msec)
{
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += msec / 1000;
    deadline.tv_nsec += long(msec % 1000) * 1000000;
    // Keeps tv_nsec below one second, as sem_timedwait requires: 1500 ms from 10 s + 700000000 ns
    // gives 11 s + 1200000000 ns, carried to 12 s + 200000000 ns. The deadline is absolute, so
    // retries after a signal do not lengthen the wait.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    int rc;
    do {
        rc = sem_timedwait(&sem, &deadline);
    } while (rc != 0 && errno == EINTR);
    dbAssert(rc == 0 || errno == ETIMEDOUT);
    return rc == 0;
}

int dbSharedSemaphore::init()
{
    return sem_init(&sem, 1, 0) == 0 ? 0 : errno;
}

int dbSharedMutex::init()
{
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        return err;
    }
    err = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (err == 0) {
        err = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    }
    if (err == 0) {
        err = pthread_mutex_init(&mutex, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return err;
}

// Returns true when the previous owner died holding the mutex: the caller now owns it, and the
// data it guards may be half changed.
bool dbSharedMutex::lock()
{
    int rc = pthread_mutex_lock(&mutex);
    if (rc == EOWNERDEAD) {
        // Without this, unlocking would leave the mutex permanently unusable.
        pthread_mutex_consistent(&mutex);
        return true;
    }
    dbAssert(rc == 0);
    return false;
}
