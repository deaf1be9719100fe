// Counts the visits of company pages. A visit is a deferred commit
// (dbDatabase::dbDeferred): a page does not wait for the disk, and a power
// cut may lose the visits of its last moments, never anything else. The
// pages of many clients are served at once: visits that arrive while one
// batch is being committed join the next batch, which is committed in one
// transaction. A page joins a batch before it reads its company and waits
// for the batch once it has the page ready, so its own work overlaps the
// commits; it is sent once its visit's commit has returned, before its
// record is synced. A batch that fails (damage in one of its records, a full
// disk) is retried visit by visit, so that one bad record costs only its own
// visit.
//
// Thread rule: any attached thread; a visit is waited for (done()) by the
// thread that added it, holding no transaction then.
#pragma once

#include "zelvoDatabase.h"

#include "zelvo/sync.h"

#include <condition_variable>
#include <memory>
#include <vector>

class VisitCounter {
    struct Batch;

  public:
    // One visit of company `oid`. The first visit of a batch commits the
    // batch when it is done with, so done() is called on every path (the
    // destructor calls it when nobody did).
    class Visit {
      public:
        Visit(VisitCounter& counter, zelvoDatabase& db, oid_t oid);
        ~Visit();
        Visit(const Visit&) = delete;
        Visit& operator=(const Visit&) = delete;
        // Waits until the visit's commit has returned (its record is in the
        // log, its sync under way); returns whether it was committed (a
        // record that is no company is not counted and reported committed).
        bool done();

      private:
        VisitCounter& counter;
        zelvoDatabase& db;
        oid_t oid;
        std::shared_ptr<Batch> batch;
        bool first = false;
        bool waited = false;
        bool committed = false;
    };

    // The visits in the batch now being collected: they will share its
    // commit. Tests read it to hold a commit until a batch is full.
    size_t collected();

  private:
    // A batch's fields are guarded by the counter's mutex.
    struct Batch {
        std::vector<oid_t> oids;
        bool done = false;
        bool committed = false;
        std::condition_variable finished;
    };
    dbPlainMutex mutex;
    std::shared_ptr<Batch> collecting GUARDED_BY(mutex);  // the batch new visits join
    // A batch is being committed: the next one waits its turn.
    bool committing GUARDED_BY(mutex) = false;
    std::condition_variable turn;

    // Counts the visits in the calling thread's write transaction and
    // commits it (deferred).
    static bool commitVisits(zelvoDatabase& db, std::vector<oid_t> oids);
};
