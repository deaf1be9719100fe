// Which table each record belongs to, kept in process memory so that an oid
// that comes from outside (a web link, say) can be checked in O(1) instead of
// by walking a row chain. The stored records carry no table id: the map is
// built from the row chains when first needed and then kept up to date by
// this process's own inserts and removals.
//
// Validity: the map describes the file as of the commit count `stamp` (the
// shared lock's count of commits by every process). A commit by another
// process raises the count past the stamp and the next lookup rebuilds the
// map; this process's own commits carry the stamp forward. A rollback
// forgets the map, since its inserts and removals did not happen.
//
// While the writer waits for the disk with readers let in beside it, the map
// shows the committed state (showCommitted): the writer's own changes step
// aside until showWorking().
//
// The store tells it of commits, rollbacks and readers let in through its
// hooks (storage/store.h).
//
// Thread rule: lookups run under the read or the write lock, updates under
// the write lock; a mutex orders the lookups of concurrent readers, one of
// which may be rebuilding.
#pragma once

#include "storage/store.h"
#include "zelvo/stdtp.h"

#include <cstdint>
#include <mutex>
#include <vector>

class dbDatabase;

class dbRowOwners final : public dbStoreHooks {
  public:
    // The table (its descriptor's oid) whose row chain holds `oid`, or 0,
    // rebuilding the map first when the file has seen commits it has not.
    oid_t tableOf(const dbDatabase& db, oid_t oid, uint64_t commitCount);
    // This process's writer added or removed a record.
    void added(oid_t oid, oid_t tableId);
    void removed(oid_t oid);
    void forget();
    // The writer's changes step aside for readers and come back.
    void showCommitted();
    void showWorking();

    // The store's hooks.
    void committed(uint64_t before, uint64_t after) override;
    void rolledBack() override { forget(); }
    void readersAdmitted() override { showCommitted(); }
    void readersExcluded() override { showWorking(); }

  private:
    std::mutex mutex;
    std::vector<oid_t> owner;  // by oid; 0 for oids that are not records
    bool valid = false;
    uint64_t stamp = 0;
    // The owners the writer's changes replaced, oldest first, while valid;
    // between showCommitted and showWorking, the owners they set.
    struct Change {
        oid_t oid;
        oid_t other;
    };
    std::vector<Change> changes;
    uint64_t rebuilds = 0;
    uint64_t rebuildsWhenShown = 0;

    void note(oid_t oid);

    void rebuild(const dbDatabase& db);
};
