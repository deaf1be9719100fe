/*
 * One mutex-guarded slot passes a job from hand() to the loop in run(), or to runHere() if that
 * caller takes it first. The busy flag stays set from hand-over until the job has returned,
 * whichever thread runs it, so wait() covers both stages. Start, hand-over, completion and stop
 * share one condition variable, so each waiter rechecks its own state in a loop.
 */
#include "storage/flusher.h"

#include <new>

#include <unistd.h>

dbFlusher::~dbFlusher()
{
    if (!thread.joinable()) {
        return;
    }
    if (!inOwner()) {
        // The thread lives in the parent only: this handle names nothing here.
        new (&thread) std::thread();  // forgets it without the termination a joinable handle's end would bring
        return;
    }
    {
        dbPlainLock guard(mutex);
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

bool dbFlusher::inOwner() const
{
    return owner == getpid();
}

void dbFlusher::hand(std::function<void()> next)
{
    dbPlainLock guard(mutex);
    if (thread.joinable() && !inOwner()) {
        new (&thread) std::thread();  // the parent's thread: forgotten, as in the destructor
    }
    if (!thread.joinable()) {
        owner = getpid();
        // After a fork the copied flags may describe a job of the parent's thread; a stale busy
        // would block the wait below forever.
        busy = false;
        job = nullptr;
        running = false;
        thread = std::thread([this] { run(); });
        while (!running) {
            guard.wait(changed);
        }
    }
    while (busy || job) {
        guard.wait(changed);
    }
    job = std::move(next);
    busy = true;
    changed.notify_all();
}

void dbFlusher::wait()
{
    dbPlainLock guard(mutex);
    if (!thread.joinable() || !inOwner()) {
        return;
    }
    while (busy) {
        guard.wait(changed);
    }
}

bool dbFlusher::runHere()
{
    dbPlainLock guard(mutex);
    if (!job || !inOwner()) {
        return false;
    }
    std::function<void()> now = takeJob();
    guard.unlock();
    now();
    guard.lock();
    jobDone();
    return true;
}

void dbFlusher::run()
{
    dbPlainLock guard(mutex);
    running = true;
    changed.notify_all();
    for (;;) {
        while (!stopping && !job) {
            guard.wait(changed);
        }
        // Stopping alone does not end the loop: a job already handed over runs first.
        if (!job) {
            return;
        }
        std::function<void()> now = takeJob();
        guard.unlock();
        now();
        guard.lock();
        jobDone();
    }
}

std::function<void()> dbFlusher::takeJob()
{
    std::function<void()> now = std::move(job);
    // A moved-from std::function has an unspecified state, so the slot is emptied explicitly.
    job = nullptr;
    return now;
}

void dbFlusher::jobDone()
{
    busy = false;
    changed.notify_all();
}
