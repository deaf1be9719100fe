// Counts the visits of company pages. A visit is a deferred commit
// (dbDatabase::dbDeferred): a power cut may lose the visits of its last
// moments, never anything else, and a page never waits for the disk on its
// visit's behalf. A page hands its visit to the counter's own thread, which
// commits the visits in batches, one transaction each: a batch begins at
// least the gathering time after the one before, and takes every visit
// that arrived meanwhile (and those that arrive while the thread waits for
// the write lock, the disk busy with the batch before). Each commit takes
// the write lock, which shuts the readers of every page out meanwhile, so a
// busy directory commits its visits a few hundred times a second, not once
// per sync, while the visit of a quiet one is committed at once. A batch
// that fails (damage in one of its records, a full disk) is committed again
// company by company, so that one bad record costs only its own visits.
//
// The thread starts with the first visit and ends with the counter, which
// commits what it still holds first: the counter must go before its
// database closes.
//
// Thread rule: any attached thread adds visits, all of one database.
#pragma once

#include "zelvoDatabase.h"

#include "zelvo/sync.h"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

class VisitCounter {
  public:
    VisitCounter() = default;
    // Commits the visits it holds, then ends its thread.
    ~VisitCounter();
    VisitCounter(const VisitCounter&) = delete;
    VisitCounter& operator=(const VisitCounter&) = delete;

    // Counts a visit of company `oid` of `db`: hands it to the counter's
    // thread and returns (a record that is no company is not counted).
    void add(zelvoDatabase& db, oid_t oid);

    // The visits waiting for the thread's next batch: they will share its
    // commit. Tests read it to hold a commit until a batch is full.
    size_t collected();
    // Returns once every visit added so far has been committed (deferred:
    // a write transaction that begins after this sees them). A batch
    // gathers no longer while a thread waits here.
    void settle();

    // The least time from one batch to the next.
    static constexpr std::chrono::milliseconds gathering{5};

  private:
    dbPlainMutex mutex;
    std::condition_variable changed;
    std::vector<oid_t> waiting GUARDED_BY(mutex);  // the next batch
    bool committing GUARDED_BY(mutex) = false;     // the thread has a batch in hand
    bool stopping GUARDED_BY(mutex) = false;
    int settling GUARDED_BY(mutex) = 0;  // threads in settle()
    // Started by the first visit, under the mutex, on that visit's database,
    // which every visit shares.
    std::thread thread;

    void run(zelvoDatabase& database);
    // Commits the visits of `oids` (sorted) company by company.
    static void commitEach(zelvoDatabase& database, const std::vector<oid_t>& oids);
    // Counts the visits in the calling thread's write transaction and
    // commits it (deferred).
    static bool commitVisits(zelvoDatabase& database, const std::vector<oid_t>& oids);
};
