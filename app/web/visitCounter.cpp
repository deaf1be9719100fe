#include "visitCounter.h"

#include "company.h"
#include "zelvo/cursor.h"

bool VisitCounter::count(zelvoDatabase& db, oid_t oid)
{
    std::unique_lock<std::mutex> guard(mutex);
    if (!collecting) {
        collecting = std::make_shared<Batch>();
    }
    std::shared_ptr<Batch> mine = collecting;
    mine->oids.push_back(oid);
    // The first visit of a batch commits it once the batch before is done;
    // the others wait for it.
    finished.wait(guard, [&] { return mine->done || (!committing && collecting == mine); });
    if (!mine->done) {
        committing = true;
        collecting.reset();
        guard.unlock();
        bool committed = commitVisits(db, mine->oids);
        if (!committed && mine->oids.size() > 1) {
            db.takeDamageNotice();  // the damage may be another page's record: its own retry will tell
        }
        guard.lock();
        committing = false;
        mine->done = true;
        mine->committed = committed;
        finished.notify_all();
    }
    if (mine->committed) {
        return true;
    }
    guard.unlock();
    return mine->oids.size() > 1 && commitVisits(db, {oid});
}

bool VisitCounter::commitVisits(zelvoDatabase& db, const std::vector<oid_t>& oids)
{
    if (!db.beginTransaction(true)) {
        return false;
    }
    dbCursor<Company> visit(dbCursorForUpdate);
    for (oid_t oid : oids) {
        if (db.isRecordOf(&Company::dbDescriptor, oid)) {
            visit.at(dbReference<Company>(oid));
            visit->visitNo += 1;
            visit.updateCurrent();
        }
    }
    return db.commit();
}
