// The thread of a database that makes the pages its allocator is about to
// hand out writable before a transaction writes them, so that a commit does
// not pay their page faults itself. A fault on a page of the shared file
// mapping that no process touched yet costs the kernel a page-cache page and
// the file system's block reservation, and after a flush every page is
// write-protected again: paid in the background, the writer meets mapped,
// writable pages.
//
// What it does is only a hint to the kernel: it never changes a byte of the
// file (dbMappedFile::populateWritable), and a range it could not prepare is
// simply written later with its faults. The store hands it ranges that lie
// inside the part of the view the file backs, and calls cancel() before it
// shrinks the file, maps scratch memory or unmaps the view, so that it never
// touches a page beyond the file.
//
// A process made by fork() while the thread existed has no such thread: its
// copy of this object prepares nothing and neither waits for nor joins it
// (its mutex may have been held by the thread at the fork). The thread is
// past its start before the call that made it returns: a thread's start
// allocates, and a fork while it does would leave the child a memory
// allocator's lock that nobody holds any more to release; once running,
// the thread allocates nothing.
//
// Thread rule: the store's writer (under the write lock) hands ranges over
// and cancels; the thread itself only prepares them.
#pragma once

#include "zelvo/stdtp.h"
#include "zelvo/sync.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <vector>

#include <sys/types.h>

class dbPrefaulter {
  public:
    struct Range {
        byte* start;
        size_t length;
    };

    dbPrefaulter() = default;
    // Drops what waits, lets the range under way end, then ends the thread.
    ~dbPrefaulter();
    dbPrefaulter(const dbPrefaulter&) = delete;
    dbPrefaulter& operator=(const dbPrefaulter&) = delete;

    // Queues `ranges` to be made writable, nearest first, after what still
    // waits (the thread is started at the first call).
    void prepare(const std::vector<Range>& ranges);
    // Drops what waits, without waiting for the chunk under way (pages that
    // a flush has write-protected again are asked for anew).
    void forget();
    // Drops what waits and returns once no page is being prepared.
    void cancel();
    // Returns once nothing waits and no page is being prepared (for tests).
    void wait();

  private:
    // The most a call to the kernel covers: what cancel() may wait for.
    static constexpr size_t chunkSize = 256 * 1024;

    dbPlainMutex mutex;
    std::condition_variable changed;
    std::vector<Range> queue GUARDED_BY(mutex);  // what waits, in order
    size_t next GUARDED_BY(mutex) = 0;           // the first range of `queue` not yet taken
    bool busy GUARDED_BY(mutex) = false;         // a chunk is being prepared
    bool stopping GUARDED_BY(mutex) = false;
    bool running GUARDED_BY(mutex) = false;      // the thread is past its start
    // Started under the mutex; joined by the destructor alone.
    std::thread thread;
    std::atomic<pid_t> owner{0};  // the process that started the thread, or 0

    void run();
    bool inOwner() const;
};
