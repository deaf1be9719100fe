#define DB_SOURCE_UNIT "engine\\pending"

#include "records/pending.h"
#include "index/ttree.h"
#include "zelvo/class.h"

#include <algorithm>
#include <cstring>

void dbPendingInserts::add(dbFieldDescriptor* field, oid_t oid, const byte* key, size_t keySize)
{
    Insert p = {field, oid, {}};
    memcpy(p.key, key, std::min(keySize, sizeof p.key));
    pending.push_back(p);
}

// In key order: consecutive inserts then descend the same path, whose nodes
// and keys stay in the processor's cache, where inserts in the order of the
// records would each read a chain of nodes and keys from memory.
void dbPendingInserts::applyAll()
{
    std::vector<Insert> inserts;
    inserts.swap(pending);
    std::sort(inserts.begin(), inserts.end(), [](const Insert& a, const Insert& b) {
        if (a.field != b.field) {
            return a.field < b.field;
        }
        int diff = dbTtree::compareKeys(a.key, b.key, a.field->type);
        return diff != 0 ? diff < 0 : a.oid < b.oid;
    });
    for (const Insert& p : inserts) {
        dbTtree::insert(&db, p.field->tTree, p.oid, p.field->type, p.field->storedOffset, p.key);
    }
}
