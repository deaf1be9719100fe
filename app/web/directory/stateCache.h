// What the directory's front keeps of one state of the database, by key:
// the results of recent searches, and whole replies. Each value is valid
// for the commit count it was made at; a reader at that count (in a read
// transaction, where the count cannot change, or before it made its reply
// from a later state: see reply.h) takes it instead of making it again, so
// that the many requests for the same pages between two commits cost the
// first one's work once.
//
// Thread rule: any worker thread.
#pragma once

#include "reply.h"

#include "zelvo/stdtp.h"
#include "zelvo/sync.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

template <class T, size_t capacity>
class StateCache {
  public:
    using Kept = std::shared_ptr<const T>;

    // What was kept for `key` at `commits`, or null.
    Kept find(const std::string& key, uint64_t commits)
    {
        dbPlainLock guard(mutex);
        if (commits != stateCommits) {
            return nullptr;
        }
        auto it = kept.find(key);
        return it != kept.end() ? it->second : nullptr;
    }
    // Keeps `value` for `key` at `commits` (in place of what it kept for that
    // key); values of other counts go, and so does everything once
    // `capacity` other values are kept.
    void keep(const std::string& key, uint64_t commits, Kept value)
    {
        dbPlainLock guard(mutex);
        if (commits < stateCommits) {
            return;  // made by a reader of an older state
        }
        if (commits != stateCommits || (kept.size() >= capacity && kept.count(key) == 0)) {
            kept.clear();
            stateCommits = commits;
        }
        kept[key] = std::move(value);
    }

  private:
    dbPlainMutex mutex;
    uint64_t stateCommits GUARDED_BY(mutex) = 0;
    std::map<std::string, Kept> kept GUARDED_BY(mutex);  // all of stateCommits
};

// What a search found: the oids, in order or (when the search ordered only
// the page it was asked for) in any order.
struct SearchFound {
    std::vector<oid_t> oids;
    bool ordered = false;  // in the search's order; else in any order
};
using SearchCache = StateCache<SearchFound, 32>;

// Whole cacheable replies (a listing page weighs about 11 KB), by what the
// request asked for; larger replies are not kept.
using ReplyCache = StateCache<Reply, 64>;
inline constexpr size_t replyCacheBodyLimit = 65536;
