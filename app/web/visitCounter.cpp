#include "visitCounter.h"

#include "company.h"
#include "zelvo/cursor.h"

#include <algorithm>

VisitCounter::Visit::Visit(VisitCounter& c, zelvoDatabase& database, oid_t company)
    : counter(c),
      db(database),
      oid(company)
{
    dbPlainLock guard(counter.mutex);
    if (!counter.collecting) {
        counter.collecting = std::make_shared<Batch>();
        first = true;
    }
    batch = counter.collecting;
    batch->oids.push_back(oid);
}

VisitCounter::Visit::~Visit()
{
    done();
}

bool VisitCounter::Visit::done()
{
    if (waited) {
        return committed;
    }
    waited = true;
    if (!first) {
        committed = true;  // the batch's first visit commits it, with this one
        return committed;
    }
    dbPlainLock guard(counter.mutex);
    while (counter.committing) {
        guard.wait(counter.turn);
    }
    counter.committing = true;
    guard.unlock();
    bool noticed = db.status().damageNotice;  // by this page, before the batch
    // Visits that come while the write lock is taken (the disk busy with the
    // last batch) still join this one; later ones start the next.
    bool ok = db.beginTransaction(true);
    guard.lock();
    if (counter.collecting == batch) {
        counter.collecting.reset();
    }
    std::vector<oid_t> oids = batch->oids;
    guard.unlock();
    std::sort(oids.begin(), oids.end());
    committed = ok && commitVisits(db, oids);
    if (!committed && oids.size() > 1) {
        // Each company's visits alone, so that one bad record costs only its
        // own; the damage they meet is another page's, which its own read
        // tells.
        for (size_t i = 0, n; i < oids.size(); i += n) {
            n = size_t(std::upper_bound(oids.begin() + long(i), oids.end(), oids[i]) - oids.begin()) - i;
            std::vector<oid_t> one(n, oids[i]);
            bool stored = db.beginTransaction(true) && commitVisits(db, one);
            committed = oids[i] == oid ? stored : committed;
        }
        if (!noticed) {
            db.clearDamageNotice();
        }
    }
    guard.lock();
    counter.committing = false;
    counter.turn.notify_one();
    return committed;
}

size_t VisitCounter::collected()
{
    dbPlainLock guard(mutex);
    return collecting ? collecting->oids.size() : 0;
}

bool VisitCounter::commitVisits(zelvoDatabase& db, std::vector<oid_t> oids)
{
    // A popular company is visited many times in one batch (the oids come
    // sorted): one update each.
    dbCursor<Company> visit(dbCursorForUpdate);
    for (size_t i = 0, n; i < oids.size(); i += n) {
        n = size_t(std::upper_bound(oids.begin() + i, oids.end(), oids[i]) - oids.begin()) - i;
        if (db.isRecordOf(&Company::dbDescriptor, oids[i])) {
            visit.at(dbReference<Company>(oids[i]));
            visit->visitNo += int32_t(n);
            visit.updateCurrent();
        }
    }
    return db.commit(dbDatabase::dbDeferred);
}
