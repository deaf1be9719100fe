// Statistics of a database file, as of one commit: the file and its space,
// the object index, the objects by kind, and per table its rows, record sizes
// and indices (kind, size, depth). Read-only.
#pragma once

#include "toolsupport.h"

#include <cstdio>

// Writes the statistics of `db` to `out`. Takes and releases a read lock of
// the calling thread.
ToolError writeStatistics(dbDatabase& db, FILE* out);
// The same for a committed state the caller keeps in place.
ToolError writeStatistics(const CommittedView& view, FILE* out);
