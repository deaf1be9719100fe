// What a select hands to an index search (hash table or T-tree), and the
// sink through which the searches deliver their results.
//
// The searches know nothing about cursors or the expression interpreter:
// they offer every record they find to the sink, which decides whether it
// belongs to the result (the cursor layer's sink evaluates the select's extra
// condition and fills the cursor; the index tests collect the oids).
//
// Thread rule: a context and its sink belong to the one thread that runs the
// search, under at least the database's read lock.
#pragma once

#include "zelvo/stdtp.h"

class dbDatabase;

class dbSearchSink {
  public:
    // Offers record `oid`, found by the search. Returns false when the sink
    // takes no more (a cursor's limit is reached): the search then stops at
    // once and makes no further call.
    virtual bool offer(oid_t oid) = 0;

  protected:
    ~dbSearchSink() = default;
};

struct dbIndexSearchContext {
    dbDatabase* db = nullptr;
    dbSearchSink* sink = nullptr;  // receives the records found
    // Bounds in the field's stored representation (numbers: a pointer to the
    // value; strings: NUL-terminated text). A null key means no bound. A hash
    // search uses firstKey as the key it looks for and ignores the rest.
    const void* firstKey = nullptr;
    int firstKeyInclusion = 0;  // 1: records equal to firstKey belong to the result
    const void* lastKey = nullptr;
    int lastKeyInclusion = 0;  // 1: records equal to lastKey belong to the result
    int type = 0;              // dbField::FieldTypes of the indexed field
    int offs = 0;              // offset of the field in the record
    uint32_t probes = 0;       // hash items or T-tree nodes visited
};
