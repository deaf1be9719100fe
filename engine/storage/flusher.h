// The thread of a database that finishes deferred commits: a commit that
// asked not to wait for the disk hands the rest of its work (the log's sync,
// the root switch, the copy back and the write lock's release) to it, and
// its caller goes on at once.
//
// One job at a time: the job it runs holds the write lock, so no second
// deferred commit can be handed over before it ends; hand() still waits for
// the thread to be idle, since the job's last step (releasing the lock) comes
// before the thread is idle again.
//
// A process made by fork() while the thread existed has no such thread: its
// copy of this object neither waits for nor joins it. The thread is past
// its start before hand() returns: a thread's start allocates, and a fork
// while it does would leave the child a memory allocator's lock that nobody
// holds any more to release.
//
// Thread rule: any thread hands over and waits; the thread itself only runs
// the jobs.
#pragma once

#include "zelvo/sync.h"

#include <condition_variable>
#include <functional>
#include <thread>

#include <sys/types.h>

class dbFlusher {
  public:
    dbFlusher() = default;
    // Waits for the job under way, then ends the thread.
    ~dbFlusher();
    dbFlusher(const dbFlusher&) = delete;
    dbFlusher& operator=(const dbFlusher&) = delete;

    // Runs `job` on the thread (started at the first job), after the one
    // under way.
    void hand(std::function<void()> job);
    // Returns once no job is under way.
    void wait();
    // Runs the job handed over, when the thread has not begun it yet, in
    // the calling thread, and says whether it did: a thread of this process
    // that would wait for the job's end anyway saves the hand-over's
    // wake-ups.
    bool runHere();

  private:
    dbPlainMutex mutex;
    std::condition_variable changed;
    std::function<void()> job GUARDED_BY(mutex);  // the job to run, or empty
    bool busy GUARDED_BY(mutex) = false;          // a job is under way
    bool stopping GUARDED_BY(mutex) = false;
    bool running GUARDED_BY(mutex) = false;       // the thread is past its start
    // Started and replaced under the mutex; joined by the destructor alone.
    std::thread thread;
    pid_t owner = 0;  // the process that started the thread

    void run();
    // The job handed over, taken out; then, once it has run, the thread
    // idle again.
    std::function<void()> takeJob() REQUIRES(mutex);
    void jobDone() REQUIRES(mutex);
    bool inOwner() const;
};
