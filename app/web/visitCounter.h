// Counts the visits of company pages. A visit is a durable commit, and the
// pages of many clients are served at once: visits that arrive while one is
// being committed wait and are then committed together, in one transaction
// whose record reaches the disk with one sync (group commit). Each page still
// returns only after its own visit is durable. A batch that fails (damage in
// one of its records, a full disk) is retried visit by visit, so that one bad
// record costs only its own visit.
//
// Thread rule: count() from any attached thread that holds no transaction.
#pragma once

#include "zelvoDatabase.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class VisitCounter {
  public:
    // Adds one to the visit count of company `oid` (when it is a company);
    // returns whether that was committed.
    bool count(zelvoDatabase& db, oid_t oid);

  private:
    struct Batch {
        std::vector<oid_t> oids;
        bool done = false;
        bool committed = false;
    };
    std::mutex mutex;
    std::condition_variable finished;
    std::shared_ptr<Batch> collecting;  // the batch new visits join
    bool committing = false;            // a batch is being committed

    static bool commitVisits(zelvoDatabase& db, const std::vector<oid_t>& oids);
};
