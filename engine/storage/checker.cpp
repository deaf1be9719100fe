// The integrity checker: rebuilds the allocation bitmap from the object index
// and compares it with the stored one.
#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "index/hashtab.h"
#include "index/ttree.h"
#include "storage/context.h"
#include "storage/file.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

class Report {
  public:
    explicit Report(std::string& out) : out(out) {}
    void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (++count > 20) {
            return;  // the first problems tell the story
        }
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        out += line;
        out += '\n';
    }
    bool clean() const { return count == 0; }

  private:
    std::string& out;
    int count = 0;
};

}  // namespace

bool dbDatabase::checkIntegrity(std::string& problems)
{
    Report fail(problems);
    dbDatabaseThreadContext* ctx = threadContext.get();
    dbAssert(ctx != NULL);
    bool ownTransaction = !ctx->holdsRead && !ctx->holdsWrite;
    if (ownTransaction && !beginTransaction(false)) {
        fail("cannot start a transaction");
        return false;
    }
    applyPendingInserts();  // only the writer can have any
    size_t size = header->size;
    size_t quanta = size / dbAllocationQuantum;
    std::vector<bool> expected(quanta);
    auto mark = [&](offs_t pos, size_t len, const char* what, oid_t oid) {
        if (pos % dbAllocationQuantum != 0 || pos + len > size) {
            fail("%s %u at %u (%zu bytes) lies outside the file of %zu bytes", what, oid, pos, len, size);
            return;
        }
        for (size_t q = pos / dbAllocationQuantum, end = (pos + len + dbAllocationQuantum - 1) / dbAllocationQuantum;
             q < end; q++) {
            if (expected[q]) {
                fail("%s %u at %u overlaps another object", what, oid, pos);
                return;
            }
            expected[q] = true;
        }
    };

    if (file->getSize() != size) {
        fail("header size %zu differs from the mapped size %zu", size, file->getSize());
    }
    uint32_t c = header->currentRoot;
    uint32_t w = 1 - c;
    const dbRootRecord& committed = header->root[c];
    const dbRootRecord& working = header->root[w];
    mark(0, dbPageSize, "header page", 0);
    mark(working.indexOffset, size_t(working.indexCapacity) * sizeof(offs_t), "working index array", w);
    mark(committed.indexOffset, size_t(committed.indexCapacity) * sizeof(offs_t), "committed index array", c);
    uint32_t used = working.indexUsed;
    if (used < dbFirstRecordId || used > working.indexCapacity) {
        fail("used count %u is out of range", used);
        used = std::min(std::max(used, uint32_t(dbFirstRecordId)), working.indexCapacity);
    }
    if (ownTransaction) {
        if (working.indexOffset != committed.shadowIndexOffset || committed.indexOffset != working.shadowIndexOffset) {
            fail("the roots do not name each other's arrays as shadows");
        }
        if (working.indexUsed != committed.indexUsed || working.freeIdList != committed.freeIdList) {
            fail("the working root's counts differ from the committed root's");
        }
        for (oid_t i = 0; i < used; i++) {
            if (index[0][i] != index[1][i]) {
                fail("entry %u differs between the roots", i);
                break;
            }
        }
    }
    if (currIndex[0] != dbFreeHandleMarker) {
        fail("entry of oid 0 is %x", currIndex[0]);
    }
    size_t freeEntries = 0;
    for (oid_t oid = 1; oid < used; oid++) {
        offs_t e = currIndex[oid];
        if (e & dbFreeHandleMarker) {
            if (oid >= dbFirstRecordId) {
                freeEntries += 1;
            } else if (oid == dbMetatableId) {
                fail("the metatable's oid is free");
            }
            continue;
        }
        unsigned kind = e & dbInternalObjectMarker;
        offs_t pos = e - kind;
        if (kind == 0) {
            if (pos + sizeof(dbRecord) > size) {
                fail("record %u at %u lies outside the file", oid, pos);
                continue;
            }
            mark(pos, reinterpret_cast<dbRecord*>(baseAddr + pos)->size, "record", oid);
        } else if (kind > dbHashItem) {
            fail("object %u has the unknown kind %u", oid, kind);
        } else {
            if (oid >= dbFirstBitmapPageId && oid < dbFirstRecordId && kind != dbPageObject) {
                fail("bitmap page %u has kind %u", oid, kind);
            }
            mark(pos, dbInternalObjectSize(kind), "object", oid);
        }
    }
    size_t listed = 0;
    for (oid_t oid = working.freeIdList; oid != 0; oid = currIndex[oid] - dbFreeHandleMarker) {
        if (oid < dbFirstRecordId || oid >= used || !(currIndex[oid] & dbFreeHandleMarker)) {
            fail("free list holds oid %u, which is not a free record oid", oid);
            break;
        }
        if (++listed > freeEntries) {
            fail("free list is longer than the number of free oids (a cycle?)");
            break;
        }
    }
    if (listed != freeEntries) {
        fail("%zu free oids, but %zu on the free list", freeEntries, listed);
    }

    // Compare with the stored bitmap, page by page.
    const size_t perPage = dbPageSize * 8;
    size_t covered = 0;
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId && !(currIndex[p] & dbFreeHandleMarker); p++) {
        const byte* bm = getInternal(p);
        size_t first = size_t(p - dbFirstBitmapPageId) * perPage;
        covered = first + perPage;
        for (size_t q = first; q < covered; q++) {
            bool stored = bm[(q - first) / 8] & (1 << (q % 8));
            bool wanted = q < quanta && expected[q];
            if (stored != wanted) {
                fail(stored ? "quantum at %zu is marked allocated but no object uses it"
                            : "quantum at %zu is used but not marked allocated",
                     q * dbAllocationQuantum);
                break;
            }
        }
    }
    for (size_t q = covered; q < quanta; q++) {
        if (expected[q]) {
            fail("position %zu is used but no bitmap page covers it", q * dbAllocationQuantum);
            break;
        }
    }
    if (fail.clean()) {
        checkTables(problems);
    }
    if (ownTransaction) {
        commit();
    }
    return problems.empty();
}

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
        fail("%s.%s: the T-tree holds %zu items, not each of the %zu records once", t.name.c_str(), field,
             items.size(), rows.size());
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
void dbDatabase::checkTables(std::string& problems)
{
    Report fail(problems);
    auto isRecord = [this](oid_t oid) {
        return oid != 0 && oid < currIdCount && !(currIndex[oid] & (dbFreeHandleMarker | dbInternalObjectMarker));
    };
    auto recordSize = [this](oid_t oid) { return reinterpret_cast<const dbRecord*>(getRecord(oid))->size; };
    // Follows a row chain: every link a live record, previous links mirrored,
    // the count equal to nRows, no cycle.
    auto walkChain = [&](const char* what, const dbTable* desc, std::vector<oid_t>& rows) {
        oid_t prev = 0;
        for (oid_t oid = desc->firstRecord; oid != 0; oid = reinterpret_cast<const dbRecord*>(getRecord(oid))->next) {
            if (!isRecord(oid)) {
                fail("%s: row chain reaches %u, which is no record", what, oid);
                return;
            }
            if (reinterpret_cast<const dbRecord*>(getRecord(oid))->prev != prev) {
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
    };

    const dbTable* meta = reinterpret_cast<const dbTable*>(getRecord(dbMetatableId));
    std::vector<oid_t> tableIds;
    walkChain("metatable", meta, tableIds);
    std::vector<StoredTable> tables;
    for (oid_t id : tableIds) {
        const dbTable* desc = reinterpret_cast<const dbTable*>(getRecord(id));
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
    std::map<std::string, const StoredTable*> byName;
    for (const StoredTable& t : tables) {
        byName[t.name] = &t;
    }

    for (const StoredTable& t : tables) {
        for (size_t i = 0; i < t.fields.size(); i++) {
            const dbField* f = t.fields[i];
            std::string fieldName = text(f, f->name);
            bool inRecord = fieldName.find("[]") == std::string::npos;  // offsets from the record start
            if (!inRecord || f->offset + f->size > t.desc->fixedSize) {
                continue;
            }
            size_t elemSize = f->type == dbField::tpArray && i + 1 < t.fields.size() ? t.fields[i + 1]->size : 0;
            const StoredTable* target = byName.count(text(f, f->tableName)) ? byName[text(f, f->tableName)] : nullptr;
            const char* inverse = text(f, f->inverse);
            for (oid_t oid : t.rows) {
                const byte* rec = getRecord(oid);
                size_t recSize = recordSize(oid);
                if (recSize < t.desc->fixedSize) {
                    fail("%s %u: record of %zu bytes is shorter than its fixed part", t.name.c_str(), oid, recSize);
                    break;
                }
                const dbVarying& slot = *reinterpret_cast<const dbVarying*>(rec + f->offset);
                if (f->type == dbField::tpString
                    && (slot.size == 0 || slot.offs + size_t(slot.size) > recSize || rec[slot.offs + slot.size - 1] != 0)) {
                    fail("%s %u: string %s lies outside the record", t.name.c_str(), oid, fieldName.c_str());
                }
                if (f->type == dbField::tpArray && slot.size != 0 && slot.offs + slot.size * elemSize > recSize) {
                    fail("%s %u: array %s lies outside the record", t.name.c_str(), oid, fieldName.c_str());
                }
                // References, and the inverse each one must be listed in.
                std::vector<oid_t> refs;
                if (f->type == dbField::tpReference) {
                    refs.push_back(*reinterpret_cast<const oid_t*>(rec + f->offset));
                } else if (f->type == dbField::tpArray && i + 1 < t.fields.size()
                           && t.fields[i + 1]->type == dbField::tpReference) {
                    target = byName.count(text(t.fields[i + 1], t.fields[i + 1]->tableName))
                                 ? byName[text(t.fields[i + 1], t.fields[i + 1]->tableName)]
                                 : nullptr;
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
                    if (*inverse == '\0' || target == nullptr || ref == oid) {
                        continue;
                    }
                    const dbField* g = nullptr;
                    for (const dbField* candidate : target->fields) {
                        if (strcmp(text(candidate, candidate->name), inverse) == 0) {
                            g = candidate;
                        }
                    }
                    if (g == nullptr) {
                        fail("%s: inverse field %s missing in %s", t.name.c_str(), inverse, target->name.c_str());
                        continue;
                    }
                    const byte* back = getRecord(ref);
                    bool listed = false;
                    if (g->type == dbField::tpReference) {
                        listed = *reinterpret_cast<const oid_t*>(back + g->offset) == oid;
                    } else {
                        const dbVarying& arr = *reinterpret_cast<const dbVarying*>(back + g->offset);
                        const oid_t* elems = reinterpret_cast<const oid_t*>(back + arr.offs);
                        listed = std::find(elems, elems + arr.size, oid) != elems + arr.size;
                    }
                    if (!listed) {
                        fail("%s %u: %s refers to %u, whose %s does not refer back", t.name.c_str(), oid,
                             fieldName.c_str(), ref, inverse);
                    }
                }
            }
            if (f->tTree != 0) {
                checkTtree(this, fail, t, *f);
            }
            if (f->hashTable != 0) {
                checkHashTable(this, fail, t, *f);
            }
        }
    }
}

