// Hash tables: the equality index of one field of one table, stored in the
// database file as internal objects (a header, bucket pages and chain items)
// and so committed and rolled back with the records it indexes.
//
// Contract: every operation takes the open database and runs inside the
// caller's transaction. create, insert, remove and drop change the file and
// need the write lock; find needs at least the read lock. A table is used by
// one thread at a time. The record passed to insert and remove must hold the
// key the table has for it (remove is called before the record changes).
//
// The stored layout is described at the top of hashtab.cpp.
#pragma once

#include "index/searchctx.h"
#include "zelvo/stdtp.h"

class dbDatabase;

class dbHashTable {
  public:
    // Images of the stored objects. DO NOT CHANGE: they are the file format.
    // (Their index kinds are dbHashTableHeader, dbPageObject and dbHashItem.)
    struct Header {
        uint32_t size;  // modulus, 2^k - 1 with k >= 14
        uint32_t used;  // non-empty chains; advisory, recounted by every growth
        oid_t page;     // first of (size + 1) / 1024 consecutive bucket page oids
    };
    struct Item {
        oid_t next;     // next item of the chain, 0 at the end
        oid_t record;   // the indexed record
        uint32_t hash;  // hash code of the record's key
    };

    static constexpr uint32_t initialSize = 16383;
    static constexpr size_t slotsPerPage = dbPageSize / sizeof(oid_t);  // 1024

    // A new, empty table sized for `nRows` rows; returns its header oid.
    static oid_t create(dbDatabase* db, uint32_t nRows = 0);
    // Adds `record`, whose key is the field of type `type` at `offs`. The table
    // doubles first when its modulus is below both `sizeHint` and 3/2 of the
    // non-empty chains; a hint of 0 never grows it.
    static void insert(dbDatabase* db, oid_t hashId, oid_t record, int type, int offs, uint32_t sizeHint);
    // REQUIRES: the table holds `record` under the record's current key.
    static void remove(dbDatabase* db, oid_t hashId, oid_t record, int type, int offs);
    // Offers ctx.sink every record whose key equals ctx.firstKey, in chain
    // order, until the sink refuses one.
    static void find(dbDatabase* db, oid_t hashId, dbIndexSearchContext& ctx);
    // Frees the header, every bucket page and every item.
    static void drop(dbDatabase* db, oid_t hashId);

    // h = h * 31 + byte over the key's bytes (taken unsigned), modulo 2^32.
    static uint32_t hashCode(const byte* key, size_t keylen);
};

static_assert(sizeof(dbHashTable::Header) == 12);
static_assert(sizeof(dbHashTable::Item) == 12);
