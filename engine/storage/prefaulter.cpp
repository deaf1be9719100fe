/*
 * Runs one background thread that takes byte ranges from a queue and has the kernel make their
 * pages writable, chunk by chunk. The queue, its read position and the flags are shared under one
 * mutex, and a single condition variable signals every change in both directions. Calls compare
 * the process id with the one that started the thread before they touch the mutex.
 */
#include "storage/prefaulter.h"

#include "storage/file.h"

#include <algorithm>
#include <new>

#include <unistd.h>

dbPrefaulter::~dbPrefaulter()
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
        queue.clear();
        next = 0;
    }
    changed.notify_all();
    thread.join();
}

bool dbPrefaulter::inOwner() const
{
    return owner == getpid();
}

void dbPrefaulter::prepare(const std::vector<Range>& ranges)
{
    // An owner of 0 means no thread was started yet, so the first call passes.
    if (ranges.empty() || (owner != 0 && !inOwner())) {
        return;
    }
    dbPlainLock guard(mutex);
    if (!thread.joinable()) {
        owner = getpid();
        running = false;
        thread = std::thread([this] { run(); });
        // The wait releases the mutex, which run() needs before it can set the flag.
        while (!running) {
            guard.wait(changed);
        }
    }
    // Taken ranges stay in the vector until all are used up, so that next remains a valid index.
    if (next == queue.size()) {
        queue.clear();
        next = 0;
    }
    queue.insert(queue.end(), ranges.begin(), ranges.end());
    changed.notify_all();
}

void dbPrefaulter::forget()
{
    if (!inOwner()) {
        return;  // no thread, or the parent's
    }
    dbPlainLock guard(mutex);
    queue.clear();
    next = 0;
}

void dbPrefaulter::cancel()
{
    if (!inOwner()) {
        return;
    }
    dbPlainLock guard(mutex);
    queue.clear();
    next = 0;
    while (busy) {
        guard.wait(changed);
    }
}

void dbPrefaulter::wait()
{
    if (!inOwner()) {
        return;
    }
    dbPlainLock guard(mutex);
    while (busy || next != queue.size()) {
        guard.wait(changed);
    }
}

void dbPrefaulter::run()
{
    dbPlainLock guard(mutex);
    running = true;
    changed.notify_all();
    for (;;) {
        while (!stopping && next == queue.size()) {
            guard.wait(changed);
        }
        if (stopping) {
            return;
        }
        // One chunk at a time, so that cancel() waits for no more than that.
        Range& r = queue[next];
        // The range is advanced before the mutex is released, because prepare() may then
        // reallocate the queue or forget() empty it, leaving r dangling. A range of 600 KB goes
        // out as 256, 256 and 88 KB.
        Range now{r.start, std::min(r.length, chunkSize)};
        r.start += now.length;
        r.length -= now.length;
        if (r.length == 0) {
            next += 1;
        }
        busy = true;
        guard.unlock();
        dbMappedFile::populateWritable(now.start, now.length);
        guard.lock();
        busy = false;
        // Wakes cancel() and wait(), which recheck their own conditions.
        changed.notify_all();
    }
}
