// The table checks of the integrity checker: each table's row chain against
// its descriptor, strings and arrays inside their records, references and
// the inverse arrays that list them, and every hash table and T-tree
// against the records of its table.
#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "index/hashtab.h"
#include "index/ttree.h"
#include "storage/report.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The stored description of one table, as the metatable row gives it.
struct StoredTable {
    oid_t id;
    std::string name;
    const dbTable* desc;
    std::vector<const dbField*> fields;
    std::vector<oid_t> rows;
    std::set<oid_t> rowSet;
};

const char* text(const void* unit, const dbVarying& v)
{
    return static_cast<const char*>(unit) + v.offs;
}

// The key of `record` for an index on field `f`: its address and length.
std::pair<const byte*, size_t> keyOf(dbDatabase* db, oid_t record, const dbField& f)
{
    const byte* rec = db->getRecord(record);
    if (f.type == dbField::tpString) {
        const dbVarying& slot = *reinterpret_cast<const dbVarying*>(rec + f.offset);
        return {rec + slot.offs, slot.size - 1};
    }
    return {rec + f.offset, f.size};
}

// Walks a T-tree in key order, checking every node's fill and balance;
// returns the subtree's height.
int walkTtree(dbDatabase* db, Report& fail, oid_t node, int depth, std::vector<oid_t>& items)
{
    if (node == 0) {
        return 0;
    }
    if (depth > 64 || (db->indexEntry(node) & dbInternalObjectMarker) != dbTtreeNode) {
        fail("T-tree node %u is no node (or the tree has a cycle)", node);
        return 0;
    }
    dbTtree::Node n = *reinterpret_cast<const dbTtree::Node*>(db->getInternal(node));
    int left = walkTtree(db, fail, n.left, depth + 1, items);
    if (n.nItems < 1 || n.nItems > dbTtree::maxItems) {
        fail("T-tree node %u holds %u items", node, unsigned(n.nItems));
    }
    items.insert(items.end(), n.item, n.item + std::min<int>(n.nItems, dbTtree::maxItems));
    int right = walkTtree(db, fail, n.right, depth + 1, items);
    if (n.balance != right - left || right - left > 1 || left - right > 1) {
        fail("T-tree node %u has balance %d, heights %d and %d", node, int(n.balance), left, right);
    }
    return 1 + std::max(left, right);
}

void checkTtree(dbDatabase* db, Report& fail, const StoredTable& t, const dbField& f)
{
    const char* field = text(&f, f.name);
    if ((db->indexEntry(f.tTree) & dbInternalObjectMarker) != dbTtreeHeader) {
        fail("%s.%s: T-tree header %u is no header", t.name.c_str(), field, f.tTree);
        return;
    }
    std::vector<oid_t> items;
    walkTtree(db, fail, reinterpret_cast<const dbTtree::Header*>(db->getInternal(f.tTree))->root, 0, items);
    for (size_t i = 1; i < items.size(); i++) {
        if (!t.rowSet.count(items[i - 1]) || !t.rowSet.count(items[i])) {
            continue;  // reported below
        }
        if (dbTtree::compareKeys(keyOf(db, items[i - 1], f).first, keyOf(db, items[i], f).first, int(f.type)) > 0) {
            fail("%s.%s: T-tree items %u and %u are out of order", t.name.c_str(), field, items[i - 1], items[i]);
            break;
        }
    }
    std::vector<oid_t> rows = t.rows;
    std::sort(items.begin(), items.end());
    std::sort(rows.begin(), rows.end());
    if (items != rows) {
        fail("%s.%s: the T-tree holds %zu items, not each of the %zu records once", t.name.c_str(), field, items.size(),
             rows.size());
    }
}

void checkHashTable(dbDatabase* db, Report& fail, const StoredTable& t, const dbField& f)
{
    const char* field = text(&f, f.name);
    if ((db->indexEntry(f.hashTable) & dbInternalObjectMarker) != dbHashTableHeader) {
        fail("%s.%s: hash table header %u is no header", t.name.c_str(), field, f.hashTable);
        return;
    }
    dbHashTable::Header h = *reinterpret_cast<const dbHashTable::Header*>(db->getInternal(f.hashTable));
    std::vector<oid_t> items;
    for (uint32_t slot = 0; slot <= h.size; slot++) {
        oid_t page = h.page + slot / dbHashTable::slotsPerPage;
        oid_t item = reinterpret_cast<const oid_t*>(db->getInternal(page))[slot % dbHashTable::slotsPerPage];
        for (size_t n = 0; item != 0; n++) {
            if (n > t.rows.size() || (db->indexEntry(item) & dbInternalObjectMarker) != dbHashItem) {
                fail("%s.%s: hash chain of slot %u is broken", t.name.c_str(), field, slot);
                break;
            }
            dbHashTable::Item it = *reinterpret_cast<const dbHashTable::Item*>(db->getInternal(item));
            items.push_back(it.record);
            if (t.rowSet.count(it.record)) {
                auto key = keyOf(db, it.record, f);
                uint32_t code = dbHashTable::hashCode(key.first, key.second);
                if (code != it.hash || code % h.size != slot) {
                    fail("%s.%s: record %u is filed under the wrong hash", t.name.c_str(), field, it.record);
                }
            }
            item = it.next;
        }
    }
    std::vector<oid_t> rows = t.rows;
    std::sort(items.begin(), items.end());
    std::sort(rows.begin(), rows.end());
    if (items != rows) {
        fail("%s.%s: the hash table holds %zu items, not each of the %zu records once", t.name.c_str(), field,
             items.size(), rows.size());
    }
}

}  // namespace

// Checks what the tables' descriptor records say against the records, the
// inverse references and the indices. REQUIRES: the object index is sound.
class dbDatabase::TableCheck {
  public:
    TableCheck(dbDatabase& owner, Report& report) : db(owner), fail(report) {}

    void loadTables();
    void checkFields(const StoredTable& t);

  private:
    dbDatabase& db;
    Report& fail;
    std::vector<StoredTable> tables;
    std::map<std::string, const StoredTable*> byName;

    bool isRecord(oid_t oid) const
    {
        return oid != 0 && oid < db.currIdCount && !(db.currIndex[oid] & (dbFreeHandleMarker | dbInternalObjectMarker));
    }
    size_t recordSize(oid_t oid) const { return reinterpret_cast<const dbRecord*>(db.getRecord(oid))->size; }
    const StoredTable* tableNamed(const char* name) const
    {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
    void walkChain(const char* what, const dbTable* desc, std::vector<oid_t>& rows);
    bool checkExtents(const StoredTable& t, const dbField& f, const std::string& fieldName, size_t elemSize, oid_t oid);
    void checkInverse(const StoredTable& t, oid_t oid, const std::string& fieldName, oid_t ref,
                      const StoredTable& target, const char* inverse);

  public:
    const std::vector<StoredTable>& all() const { return tables; }
};

void dbDatabase::checkTables(std::string& problems)
{
    Report fail(problems);
    TableCheck check(*this, fail);
    check.loadTables();
    for (const StoredTable& t : check.all()) {
        check.checkFields(t);
    }
}

// Follows a row chain: every link a live record, previous links mirrored,
// the count equal to nRows, no cycle.
void dbDatabase::TableCheck::walkChain(const char* what, const dbTable* desc, std::vector<oid_t>& rows)
{
    oid_t prev = 0;
    for (oid_t oid = desc->firstRecord; oid != 0; oid = reinterpret_cast<const dbRecord*>(db.getRecord(oid))->next) {
        if (!isRecord(oid)) {
            fail("%s: row chain reaches %u, which is no record", what, oid);
            return;
        }
        if (reinterpret_cast<const dbRecord*>(db.getRecord(oid))->prev != prev) {
            fail("%s: record %u does not link back to %u", what, oid, prev);
        }
        rows.push_back(oid);
        if (rows.size() > desc->nRows) {
            fail("%s: row chain is longer than its %u rows (a cycle?)", what, desc->nRows);
            return;
        }
        prev = oid;
    }
    if (rows.size() != desc->nRows) {
        fail("%s: %zu records on the row chain, %u counted", what, rows.size(), desc->nRows);
    }
    if (desc->lastRecord != prev) {
        fail("%s: last record is %u, the chain ends at %u", what, desc->lastRecord, prev);
    }
}

// The metatable's rows, each table's descriptor and its row chain.
void dbDatabase::TableCheck::loadTables()
{
    const dbTable* meta = reinterpret_cast<const dbTable*>(db.getRecord(dbMetatableId));
    std::vector<oid_t> tableIds;
    walkChain("metatable", meta, tableIds);
    for (oid_t id : tableIds) {
        const dbTable* desc = reinterpret_cast<const dbTable*>(db.getRecord(id));
        size_t size = recordSize(id);
        if (desc->fields.offs + size_t(desc->fields.size) * sizeof(dbField) > size || desc->name.offs >= size) {
            fail("descriptor record %u: fields or name lie outside the record", id);
            continue;
        }
        StoredTable t{id, text(desc, desc->name), desc, {}, {}, {}};
        const dbField* f = reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(desc) + desc->fields.offs);
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            t.fields.push_back(&f[i]);
        }
        walkChain(t.name.c_str(), desc, t.rows);
        t.rowSet.insert(t.rows.begin(), t.rows.end());
        tables.push_back(std::move(t));
    }
    for (const StoredTable& t : tables) {
        byName[t.name] = &t;
    }
}

// Each top-level field of each record: strings and arrays inside the record,
// references to records of the named table listed in their inverse; then
// the field's indices.
void dbDatabase::TableCheck::checkFields(const StoredTable& t)
{
    for (size_t i = 0; i < t.fields.size(); i++) {
        const dbField* f = t.fields[i];
        std::string fieldName = text(f, f->name);
        bool inRecord = fieldName.find("[]") == std::string::npos;  // offsets from the record start
        if (!inRecord || f->offset + f->size > t.desc->fixedSize) {
            continue;
        }
        const dbField* elem = f->type == dbField::tpArray && i + 1 < t.fields.size() ? t.fields[i + 1] : nullptr;
        size_t elemSize = elem != nullptr ? elem->size : 0;
        bool refArray = elem != nullptr && elem->type == dbField::tpReference;
        const StoredTable* target = tableNamed(text(refArray ? elem : f, refArray ? elem->tableName : f->tableName));
        const char* inverse = text(f, f->inverse);
        for (oid_t oid : t.rows) {
            if (!checkExtents(t, *f, fieldName, elemSize, oid)) {
                break;
            }
            const byte* rec = db.getRecord(oid);
            std::vector<oid_t> refs;
            if (f->type == dbField::tpReference) {
                refs.push_back(*reinterpret_cast<const oid_t*>(rec + f->offset));
            } else if (refArray) {
                const dbVarying& slot = *reinterpret_cast<const dbVarying*>(rec + f->offset);
                const oid_t* elems = reinterpret_cast<const oid_t*>(rec + slot.offs);
                refs.assign(elems, elems + slot.size);
            }
            for (oid_t ref : refs) {
                if (ref == 0) {
                    continue;
                }
                if (target != nullptr && !target->rowSet.count(ref)) {
                    fail("%s %u: %s refers to %u, which is no %s", t.name.c_str(), oid, fieldName.c_str(), ref,
                         target->name.c_str());
                    continue;
                }
                if (*inverse != '\0' && target != nullptr && ref != oid) {
                    checkInverse(t, oid, fieldName, ref, *target, inverse);
                }
            }
        }
        if (f->tTree != 0) {
            checkTtree(&db, fail, t, *f);
        }
        if (f->hashTable != 0) {
            checkHashTable(&db, fail, t, *f);
        }
    }
}

// A record's fixed part, and a string or array field inside the record.
// False when the record is too short to check its fields at all.
bool dbDatabase::TableCheck::checkExtents(const StoredTable& t, const dbField& f, const std::string& fieldName,
                                          size_t elemSize, oid_t oid)
{
    const byte* rec = db.getRecord(oid);
    size_t recSize = recordSize(oid);
    if (recSize < t.desc->fixedSize) {
        fail("%s %u: record of %zu bytes is shorter than its fixed part", t.name.c_str(), oid, recSize);
        return false;
    }
    const dbVarying& slot = *reinterpret_cast<const dbVarying*>(rec + f.offset);
    if (f.type == dbField::tpString
        && (slot.size == 0 || slot.offs + size_t(slot.size) > recSize || rec[slot.offs + slot.size - 1] != 0)) {
        fail("%s %u: string %s lies outside the record", t.name.c_str(), oid, fieldName.c_str());
    }
    if (f.type == dbField::tpArray && slot.size != 0 && slot.offs + slot.size * elemSize > recSize) {
        fail("%s %u: array %s lies outside the record", t.name.c_str(), oid, fieldName.c_str());
    }
    return true;
}

// Record `ref` of `target`, referred to by `oid`, refers back through its
// field `inverse` (a reference, or an array of references).
void dbDatabase::TableCheck::checkInverse(const StoredTable& t, oid_t oid, const std::string& fieldName, oid_t ref,
                                          const StoredTable& target, const char* inverse)
{
    const dbField* g = nullptr;
    for (const dbField* candidate : target.fields) {
        if (strcmp(text(candidate, candidate->name), inverse) == 0) {
            g = candidate;
        }
    }
    if (g == nullptr) {
        fail("%s: inverse field %s missing in %s", t.name.c_str(), inverse, target.name.c_str());
        return;
    }
    const byte* back = db.getRecord(ref);
    bool listed = false;
    if (g->type == dbField::tpReference) {
        listed = *reinterpret_cast<const oid_t*>(back + g->offset) == oid;
    } else {
        const dbVarying& arr = *reinterpret_cast<const dbVarying*>(back + g->offset);
        const oid_t* elems = reinterpret_cast<const oid_t*>(back + arr.offs);
        listed = std::find(elems, elems + arr.size, oid) != elems + arr.size;
    }
    if (!listed) {
        fail("%s %u: %s refers to %u, whose %s does not refer back", t.name.c_str(), oid, fieldName.c_str(), ref,
             inverse);
    }
}
