// The results of recent searches, each valid for one state of the database:
// the oids a search found, in order, with the commit count they were found
// at. A listing page read at the same count (in a read transaction, where
// the count cannot change) takes them instead of searching again, so that
// the many requests for the same pages between two commits cost a fetch of
// one page each.
//
// Thread rule: any worker thread.
#pragma once

#include "zelvo/stdtp.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SearchCache {
  public:
    using Oids = std::shared_ptr<const std::vector<oid_t>>;

    // What the search named `key` found at `commits`, or null.
    Oids find(const std::string& key, uint64_t commits);
    // Keeps what the search `key` found at `commits`; results of other
    // counts go, and so does everything once `capacity` results are kept.
    void keep(const std::string& key, uint64_t commits, Oids found);

    static constexpr size_t capacity = 32;

  private:
    std::mutex mutex;
    uint64_t stateCommits = 0;         // guarded by mutex
    std::map<std::string, Oids> kept;  // guarded by mutex: all of stateCommits
};
