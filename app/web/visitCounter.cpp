/*
 * Visits pass from the calling threads to one worker through a list guarded by the mutex, and a
 * single condition variable carries the wake-ups in both directions. The worker loop swaps the
 * list out, commits it as one transaction and falls back to one transaction per company when that
 * fails. It releases the mutex around its database calls, so adding a visit does not wait for a
 * commit.
 */
#include "visitCounter.h"

#include "company.h"
#include "zelvo/cursor.h"

#include <algorithm>

VisitCounter::~VisitCounter()
{
    {
        dbPlainLock guard(mutex);
        stopping = true;
        changed.notify_all();
    }
    // Joined with the mutex released, since the worker needs it to finish; without a first visit
    // there is no thread to join.
    if (thread.joinable()) {
        thread.join();
    }
}

void VisitCounter::add(zelvoDatabase& database, oid_t oid)
{
    dbPlainLock guard(mutex);
    if (!thread.joinable()) {
        thread = std::thread([this, &database] { run(database); });
    }
    waiting.push_back(oid);
    if (waiting.size() == 1) {
        changed.notify_all();  // the first of a batch: the thread starts gathering
    }
}

size_t VisitCounter::collected()
{
    dbPlainLock guard(mutex);
    return waiting.size();
}

void VisitCounter::settle()
{
    dbPlainLock guard(mutex);
    settling += 1;
    changed.notify_all();
    // Visits added during the wait prolong it.
    while (!waiting.empty() || committing) {
        guard.wait(changed);
    }
    settling -= 1;
}

void VisitCounter::run(zelvoDatabase& database)
{
    database.attachThread();
    dbPlainLock guard(mutex);
    // Backdated so that the first visit is already due.
    auto lastBatch = std::chrono::steady_clock::now() - gathering;
    for (;;) {
        while (waiting.empty() && !stopping) {
            guard.wait(changed);
        }
        if (waiting.empty()) {
            break;
        }
        auto gathered = lastBatch + gathering;
        // With 5 ms gathering, a batch begun at 100 ms holds a visit of 102 ms until 105 ms; one
        // of 120 ms goes at once.
        while (!stopping && settling == 0 && guard.waitUntil(changed, gathered) == std::cv_status::no_timeout) {}
        lastBatch = std::chrono::steady_clock::now();
        // Set before the list is emptied, or settle() could return mid-commit.
        committing = true;
        guard.unlock();
        // Visits that come while the write lock is taken still join this
        // batch; later ones form the next.
        bool locked = database.beginTransaction(true);
        guard.lock();
        std::vector<oid_t> oids;
        oids.swap(waiting);
        guard.unlock();
        std::sort(oids.begin(), oids.end());
        if (!(locked && commitVisits(database, oids))) {
            // A failed batch of a single company is not retried, as the retry would be the same
            // transaction.
            if (!locked || oids.front() != oids.back()) {
                commitEach(database, oids);
            }
            database.clearDamageNotice();  // the damage met is in the pages' records: their own reads tell
        }
        guard.lock();
        committing = false;
        changed.notify_all();
    }
    guard.unlock();
    database.detachThread();
}

void VisitCounter::commitEach(zelvoDatabase& database, const std::vector<oid_t>& oids)
{
    for (size_t i = 0, n; i < oids.size(); i += n) {
        // For sorted oids 4, 4, 7 the runs are n = 2, then n = 1.
        n = size_t(std::upper_bound(oids.begin() + long(i), oids.end(), oids[i]) - oids.begin()) - i;
        if (database.beginTransaction(true)) {
            commitVisits(database, std::vector<oid_t>(n, oids[i]));
        }
    }
}

bool VisitCounter::commitVisits(zelvoDatabase& database, const std::vector<oid_t>& oids)
{
    // A popular company is visited many times in one batch (the oids come
    // sorted): one update each.
    dbCursor<Company> visit(dbCursorForUpdate);
    for (size_t i = 0, n; i < oids.size(); i += n) {
        n = size_t(std::upper_bound(oids.begin() + long(i), oids.end(), oids[i]) - oids.begin()) - i;
        if (database.isRecordOf(&Company::dbDescriptor, oids[i])) {
            visit.at(dbReference<Company>(oids[i]));
            visit->visitNo += int32_t(n);
            visit.updateCurrent();
        }
    }
    return database.commit(dbDatabase::dbDeferred);
}
