// Records a write transaction added to T-trees of numeric fields, not yet in
// the trees. An insert holds them back here; they go into their trees, in
// key order, before anything reads or changes a tree (a select, an update, a
// removal, the checker) and before the commit (the store's prepareCommit
// hook). A rollback forgets them.
//
// Thread rule: only the thread holding the write lock adds or applies them.
#pragma once

#include "storage/store.h"
#include "zelvo/stdtp.h"

#include <vector>

class dbDatabase;
class dbFieldDescriptor;

class dbPendingInserts final : public dbStoreHooks {
  public:
    explicit dbPendingInserts(dbDatabase& owner) : db(owner) {}

    // Holds back record `oid`'s insert into `field`'s tree; `key` is the
    // field's stored value (at most 8 bytes are kept).
    void add(dbFieldDescriptor* field, oid_t oid, const byte* key, size_t keySize);
    // Puts every insert held back into its tree.
    void apply()
    {
        if (!pending.empty()) {
            applyAll();
        }
    }

    // The store's hooks.
    void prepareCommit() override { apply(); }
    void rolledBack() override { pending.clear(); }

  private:
    void applyAll();

    struct Insert {
        dbFieldDescriptor* field;
        oid_t oid;
        byte key[8];
    };
    dbDatabase& db;
    std::vector<Insert> pending;
};
