// Where index searches deliver their records: the cursor that a select hands
// them, and the interpreter for their extra condition.
#define DB_SOURCE_UNIT "engine\\cursorsink"

#include "exec/cursorsink.h"
#include "zelvo/cursor.h"
#include "zelvo/database.h"

bool dbCursorSink::offer(oid_t oid)
{
    if (condition != nullptr && !db->evaluate(condition, oid, cursor->getTable())) {
        return true;
    }
    return cursor->addToSelection(oid);
}
