// Where index searches deliver their records: the cursor that a select hands
// them. Kept in a unit of its own so that a program may supply its own
// delivery (the index tests collect records without cursors).
#define DB_SOURCE_UNIT "engine\\cursor"

#include "searchctx.h"

bool dbAddToSelection(dbIndexSearchContext& ctx, oid_t)
{
    dbAssert(ctx.cursor != NULL);  // only selects search, and they always pass their cursor
    return false;
}

bool dbConditionHolds(dbIndexSearchContext& ctx, oid_t)
{
    dbAssert(ctx.condition != NULL);
    return false;
}
