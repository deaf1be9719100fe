#include "searchCache.h"

SearchCache::Oids SearchCache::find(const std::string& key, uint64_t commits)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (commits != stateCommits) {
        return nullptr;
    }
    auto it = kept.find(key);
    return it != kept.end() ? it->second : nullptr;
}

void SearchCache::keep(const std::string& key, uint64_t commits, Oids found)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (commits < stateCommits) {
        return;  // found by a reader of an older state
    }
    if (commits != stateCommits || kept.size() >= capacity) {
        kept.clear();
        stateCommits = commits;
    }
    kept[key] = std::move(found);
}
