// The sink a select hands to its index searches: it takes every record
// found that meets the select's extra condition into the cursor.
#pragma once

#include "index/searchctx.h"

class dbAnyCursor;
class dbExprNode;

class dbCursorSink final : public dbSearchSink {
  public:
    // `condition` (null for none) is evaluated on every record offered.
    dbCursorSink(dbDatabase* database, dbAnyCursor* target, dbExprNode* extra)
        : db(database),
          cursor(target),
          condition(extra)
    {}
    bool offer(oid_t oid) override;

    dbDatabase* const db;
    dbAnyCursor* const cursor;
    dbExprNode* condition;  // a search may change it between index calls
};
