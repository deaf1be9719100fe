// Numeric keys of T-tree items, remembered in process memory.
//
// A T-tree node holds record oids, not keys, so every comparison on the way
// down reads the key from its record: a random read into the mapped file for
// each of the twenty-odd comparisons of an insert or a removal. The cache
// keeps, per tree and per record oid, the 8 bytes of the record's key, so a
// descent compares against one dense array instead.
//
// Invariant: an entry is valid only while its record is held by the tree, and
// then it equals the record's key. Insert sets the record's entry from the key
// it is given, or forgets it before reading the key (its oid may have been
// reused, or its key changed while it was out of the tree); remove forgets it
// afterwards. Purging a tree forgets its entries; a rollback, an open and a
// commit of another process (which may have changed anything) forget all:
// the store tells it of them through its hooks (storage/store.h).
//
// Only the thread holding the write lock uses the cache (the tree's insert and
// remove), so readers of other threads never see it change under them.
#pragma once

#include "storage/store.h"
#include "zelvo/stdtp.h"

#include <cstring>
#include <unordered_map>
#include <vector>

class dbKeyCache final : public dbStoreHooks {
  public:
    struct Entry {
        byte key[8];
        uint32_t stamp;  // valid when equal to the cache's stamp
    };

    // The entries of one tree, indexed by record oid.
    class Tree {
      public:
        // The cached key of `record`, or nullptr when not cached.
        const byte* find(oid_t record) const
        {
            return record < entries.size() && entries[record].stamp == *stamp ? entries[record].key : nullptr;
        }
        // Remembers `key` (of `width` bytes) for `record`; returns the copy.
        const byte* store(oid_t record, const void* key, size_t width)
        {
            if (record >= entries.size()) {
                entries.resize(size_t(record) * 3 / 2 + 1024, Entry{{}, 0});
            }
            Entry& e = entries[record];
            memcpy(e.key, key, width);
            e.stamp = *stamp;
            return e.key;
        }
        void forget(oid_t record)
        {
            if (record < entries.size()) {
                entries[record].stamp = 0;
            }
        }

      private:
        friend class dbKeyCache;
        explicit Tree(const uint32_t* cacheStamp) : stamp(cacheStamp) {}
        const uint32_t* stamp;
        std::vector<Entry> entries;
    };

    dbKeyCache() = default;
    dbKeyCache(const dbKeyCache&) = delete;
    dbKeyCache& operator=(const dbKeyCache&) = delete;

    // The entries of tree `treeId` (created on first use).
    Tree& tree(oid_t treeId) { return trees.try_emplace(treeId, Tree(&stamp)).first->second; }
    // Forgets the tree (it is dropped or purged).
    void drop(oid_t treeId) { trees.erase(treeId); }
    // Forgets every entry of every tree.
    void clear()
    {
        if (++stamp == 0) {  // the stamp wrapped: old entries could match again
            trees.clear();
            stamp = 1;
        }
    }

    // The store's hooks.
    void rolledBack() override { clear(); }
    void othersCommitted() override { clear(); }

    // The key cache of `db`, for the thread holding its write lock.
    static dbKeyCache& of(const dbDatabase& db) { return dbLayers::keyCache(db); }

  private:
    uint32_t stamp = 1;  // entries with stamp 0 are never valid
    std::unordered_map<oid_t, Tree> trees;
};
