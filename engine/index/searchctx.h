// What a select hands to an index search (hash table or T-tree), and the two
// calls through which the searches deliver their results.
//
// The searches know nothing about cursors or the expression interpreter: they
// call dbAddToSelection for every record they deliver and dbConditionHolds for
// every candidate when a condition is given. The cursor layer defines both
// functions; the searches only pass the context through.
//
// Thread rule: a context belongs to the one thread that runs the search,
// under at least the database's read lock.
#pragma once

#include "zelvo/stdtp.h"

class dbDatabase;
class dbAnyCursor;  // the cursor layer's cursor: collects the result
class dbExprNode;   // the compiled condition

struct dbIndexSearchContext {
    dbDatabase* db = nullptr;
    dbExprNode* condition = nullptr;  // extra condition every delivered record must satisfy; null for none
    dbAnyCursor* cursor = nullptr;    // receives the records through dbAddToSelection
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

// Defined by the cursor layer. The T-tree traversals, which are given a cursor
// and a condition rather than a context, call them with a context holding
// only db, cursor and condition.
//
// Adds `oid` to ctx.cursor's selection if the cursor still takes records.
// Returns false when it takes no more (its limit is reached); the search then
// stops at once and makes no further call.
bool dbAddToSelection(dbIndexSearchContext& ctx, oid_t oid);
// Evaluates ctx.condition on the record `oid`. Called only when the
// condition is not null, before the record is offered to the cursor.
bool dbConditionHolds(dbIndexSearchContext& ctx, oid_t oid);
