// The results of recent searches, each valid for one state of the database:
// the oids a search found, in order or (when the search ordered only the
// page it was asked for) in any order, with the commit count they were
// found at. A listing page read at the same count (in a read transaction,
// where the count cannot change) takes them instead of searching again, so
// that the many requests for the same pages between two commits cost a
// fetch of one page each once the oids are in order.
//
// Thread rule: any worker thread.
#pragma once

#include "zelvo/stdtp.h"
#include "zelvo/sync.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SearchCache {
  public:
    struct Found {
        std::vector<oid_t> oids;
        bool ordered = false;  // in the search's order; else in any order
    };
    using Kept = std::shared_ptr<const Found>;

    // What the search named `key` found at `commits`, or null.
    Kept find(const std::string& key, uint64_t commits);
    // Keeps what the search `key` found at `commits` (in place of what it
    // kept for that key); results of other counts go, and so does
    // everything once `capacity` other results are kept.
    void keep(const std::string& key, uint64_t commits, Kept found);

    static constexpr size_t capacity = 32;

  private:
    dbPlainMutex mutex;
    uint64_t stateCommits GUARDED_BY(mutex) = 0;
    std::map<std::string, Kept> kept GUARDED_BY(mutex);  // all of stateCommits
};
