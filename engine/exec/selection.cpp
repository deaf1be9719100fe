// Where index searches deliver their records: the cursor that a select hands
// them, and the interpreter for their extra condition. Kept in a unit of its
// own so that a program may supply its own delivery (the index tests collect
// records without cursors).
#define DB_SOURCE_UNIT "engine\\selection"

#include "zelvo/cursor.h"
#include "zelvo/database.h"
#include "index/searchctx.h"

bool dbAddToSelection(dbIndexSearchContext& ctx, oid_t oid)
{
    return ctx.cursor->addToSelection(oid);
}

bool dbConditionHolds(dbIndexSearchContext& ctx, oid_t oid)
{
    return ctx.db->evaluate(ctx.condition, oid, ctx.cursor->getTable());
}
