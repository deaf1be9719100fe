// The text dump of a database (format in storedschema.h): the schema of
// every table, then every record, read generically from the descriptor
// records, inside one read transaction (one commit).
#pragma once

#include "toolsupport.h"

#include <cstdio>
#include <string>
#include <vector>

// Writes the dump of `db` (of the named tables only, when any are named) to
// `out`. References to records that no longer exist are dumped as null and
// counted in `dangling`. Takes and releases a read lock of the calling thread.
ToolError dumpDatabase(dbDatabase& db, const std::vector<std::string>& tables, FILE* out, size_t& dangling);
// The same for a committed state the caller keeps in place.
ToolError dumpView(const CommittedView& view, const std::vector<std::string>& tables, FILE* out, size_t& dangling);
