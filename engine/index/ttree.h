// T-trees: the ordered index of one field of one table, a height-balanced
// binary tree whose nodes hold up to 125 record oids in key order, stored in
// the database file as internal objects (a header and 512-byte nodes) and so
// committed and rolled back with the records it indexes.
//
// Contract: every operation takes the open database and runs inside the
// caller's transaction. create, insert, remove, purge and drop change the file
// and need the write lock; find and the traversals need at least the read
// lock. A tree is used by one thread at a time. The record passed to insert
// and remove must hold the key the tree has for it (remove is called before
// the record changes). Results go to the sink of searchctx.h.
//
// The stored layout and the tree's invariants are described at the top of
// ttree.cpp.
#pragma once

#include "index/searchctx.h"
#include "zelvo/stdtp.h"

class dbDatabase;

class dbTtree {
  public:
    // Images of the stored objects. DO NOT CHANGE: they are the file format.
    // (Their index kinds are dbTtreeHeader and dbTtreeNode.)
    struct Header {
        oid_t root;  // root node, 0 for an empty tree
    };
    static constexpr int maxItems = 125;
    struct Node {
        oid_t left;      // root of the left subtree, 0 if none
        oid_t right;     // root of the right subtree, 0 if none
        int8_t balance;  // height(right) - height(left): -1, 0 or +1
        uint8_t reserved;
        uint16_t nItems;       // 1..125
        oid_t item[maxItems];  // record oids in ascending key order
    };

    // A new, empty tree; returns its header oid.
    static oid_t create(dbDatabase* db);
    // Adds `record`, whose key is the field of type `type` at `offs`. A
    // caller that holds a copy of a numeric key may pass it as `key`.
    static void insert(dbDatabase* db, oid_t treeId, oid_t record, int type, int offs, const void* key = nullptr);
    // REQUIRES: the tree holds `record` under the record's current key.
    static void remove(dbDatabase* db, oid_t treeId, oid_t record, int type, int offs);
    // Offers ctx.sink, in ascending key order, every record between
    // ctx.firstKey and ctx.lastKey (each bound optional, inclusive or not),
    // until the sink refuses one.
    static void find(dbDatabase* db, oid_t treeId, dbIndexSearchContext& ctx);
    // Offer `sink` every record in ascending (forward) or descending
    // (backward) key order, until the sink refuses one.
    static void traverseForward(dbDatabase* db, oid_t treeId, dbSearchSink& sink);
    static void traverseBackward(dbDatabase* db, oid_t treeId, dbSearchSink& sink);
    // Frees every node; the tree is empty afterwards.
    static void purge(dbDatabase* db, oid_t treeId);
    // Purges the tree and frees its header.
    static void drop(dbDatabase* db, oid_t treeId);

    // Orders two keys of a field of `type`: negative, zero or positive. Numbers
    // are given as pointers to their stored values, strings as NUL-terminated
    // texts (compared byte-wise, bytes taken unsigned).
    static int compareKeys(const void* a, const void* b, int type);
};

static_assert(sizeof(dbTtree::Header) == 4);
static_assert(sizeof(dbTtree::Node) == 512);
