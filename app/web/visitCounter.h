// Counts the visits of company pages. A visit is a deferred commit
// (dbDatabase::dbDeferred): a power cut may lose the visits of its last
// moments, never anything else, and a page never waits for the disk on its
// own visit's behalf. The pages of many clients are served at once: visits
// that arrive while one batch is being committed, or while its committer
// waits for the write lock (the disk busy with the batch before), join the
// next batch, which the batch's first visit commits in one transaction once
// its page is ready; the other visits' pages go on at once. A batch that
// fails (damage in one of its records, a full disk) is committed again
// company by company, so that one bad record costs only its own visits.
//
// Thread rule: any attached thread; a visit is done with (done()) by the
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
        // The batch's first visit commits the batch and returns whether its
        // own visit was committed (its record in the log, its sync under
        // way; a record that is no company is not counted and reported
        // committed); any other returns at once, true: its batch's first
        // commits it.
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
    // A batch's visits, guarded by the counter's mutex while it collects.
    struct Batch {
        std::vector<oid_t> oids;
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
