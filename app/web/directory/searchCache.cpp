/*
 * One commit count owns the whole map; a lookup at another count misses without touching it.
 */
#include "searchCache.h"

SearchCache::Kept SearchCache::find(const std::string& key, uint64_t commits)
{
    dbPlainLock guard(mutex);
    if (commits != stateCommits) {
        return nullptr;
    }
    auto it = kept.find(key);
    return it != kept.end() ? it->second : nullptr;
}

void SearchCache::keep(const std::string& key, uint64_t commits, Kept found)
{
    dbPlainLock guard(mutex);
    if (commits < stateCommits) {
        return;  // found by a reader of an older state
    }
    // At an unchanged count, replacing a key leaves a full map alone; a 33rd key empties it first.
    if (commits != stateCommits || (kept.size() >= capacity && kept.count(key) == 0)) {
        kept.clear();
        stateCommits = commits;
    }
    kept[key] = std::move(found);
}
