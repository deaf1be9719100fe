#define DB_SOURCE_UNIT "engine\\rowowners"

#include "records/rowowners.h"
#include "zelvo/database.h"
#include "zelvo/metatable.h"
#include "storage/store.h"

namespace {

// A live record's image, or null when `oid` is out of range or names no record.
const dbRecord* recordAt(const dbDatabase& db, oid_t oid, size_t indexSize)
{
    if (oid == 0 || oid >= indexSize || (db.indexEntry(oid) & (dbFreeHandleMarker | dbInternalObjectMarker)) != 0) {
        return nullptr;
    }
    return reinterpret_cast<const dbRecord*>(db.getRecord(oid));
}

}  // namespace

oid_t dbRowOwners::tableOf(const dbDatabase& db, oid_t oid, uint64_t commitCount)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!valid || stamp != commitCount) {
        rebuild(db);
        changes.clear();
        rebuilds += 1;
        valid = true;
        stamp = commitCount;
    }
    return oid < owner.size() ? owner[oid] : 0;
}

void dbRowOwners::added(oid_t oid, oid_t tableId)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (valid) {
        if (oid >= owner.size()) {
            owner.resize(size_t(oid) + 1 + owner.size() / 2);
        }
        note(oid);
        owner[oid] = tableId;
    }
}

void dbRowOwners::removed(oid_t oid)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (valid && oid < owner.size()) {
        note(oid);
        owner[oid] = 0;
    }
}

void dbRowOwners::note(oid_t oid)
{
    changes.push_back({oid, owner[oid]});
}

void dbRowOwners::showCommitted()
{
    std::lock_guard<std::mutex> guard(mutex);
    rebuildsWhenShown = rebuilds;
    if (valid) {
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
            std::swap(owner[it->oid], it->other);
        }
    }
}

void dbRowOwners::showWorking()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (rebuilds != rebuildsWhenShown) {
        valid = false;  // a reader rebuilt it from the committed state: the writer's changes are not in it
    } else if (valid) {
        for (Change& c : changes) {
            std::swap(owner[c.oid], c.other);
        }
    }
}

void dbRowOwners::committed(uint64_t before, uint64_t after)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (valid && stamp == before) {
        stamp = after;
    } else {
        valid = false;
    }
    changes.clear();
}

void dbRowOwners::forget()
{
    std::lock_guard<std::mutex> guard(mutex);
    valid = false;
    changes.clear();
}

// Walks the metatable's rows and each table's row chain. Every walk is
// bounded by the chain's row count and stops at a link that names no record,
// so a damaged chain yields a partial map, never a loop or a stray read.
void dbRowOwners::rebuild(const dbDatabase& db)
{
    size_t indexSize = dbLayers::objectIndexSize(db);
    owner.assign(indexSize, 0);
    std::vector<oid_t> tables;
    auto walk = [&](oid_t tableId, const dbTable* table) {
        oid_t at = table->firstRecord;
        for (uint32_t n = 0; n < table->nRows; n++) {
            const dbRecord* rec = recordAt(db, at, indexSize);
            if (rec == nullptr) {
                break;
            }
            owner[at] = tableId;
            if (tableId == dbMetatableId) {
                tables.push_back(at);
            }
            at = rec->next;
        }
    };
    const dbRecord* meta = recordAt(db, dbMetatableId, indexSize);
    if (meta == nullptr) {
        return;
    }
    walk(dbMetatableId, reinterpret_cast<const dbTable*>(meta));
    for (oid_t t : tables) {
        walk(t, reinterpret_cast<const dbTable*>(db.getRecord(t)));
    }
}
