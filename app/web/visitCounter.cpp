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
    dbPlainLock guard(counter.mutex);
    if (first) {
        while (counter.committing) {
            guard.wait(counter.turn);
        }
        counter.committing = true;
        guard.unlock();
        bool noticed = db.status().damageNotice;  // by this page, before the batch
        // Visits that come while the write lock is taken (the disk busy with
        // the last batch) still join this one; later ones start the next.
        bool ok = db.beginTransaction(true);
        guard.lock();
        if (counter.collecting == batch) {
            counter.collecting.reset();
        }
        std::vector<oid_t> oids = batch->oids;
        guard.unlock();
        ok = ok && commitVisits(db, std::move(oids));
        if (!ok && batch->oids.size() > 1 && !noticed) {
            db.clearDamageNotice();  // the damage may be in another page's record: its own retry tells
        }
        guard.lock();
        counter.committing = false;
        batch->done = true;
        batch->committed = ok;
        batch->finished.notify_all();
        counter.turn.notify_one();
    } else {
        while (!batch->done) {
            guard.wait(batch->finished);
        }
    }
    committed = batch->committed;
    if (!committed && batch->oids.size() > 1) {
        guard.unlock();
        committed = db.beginTransaction(true) && commitVisits(db, {oid});
    }
    return committed;
}

size_t VisitCounter::collected()
{
    dbPlainLock guard(mutex);
    return collecting ? collecting->oids.size() : 0;
}

bool VisitCounter::commitVisits(zelvoDatabase& db, std::vector<oid_t> oids)
{
    // A popular company is visited many times in one batch: one update each.
    std::sort(oids.begin(), oids.end());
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
