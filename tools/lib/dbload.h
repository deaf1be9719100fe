// Builds a database from a whole dump (format in storedschema.h) with no
// compiled-in classes: the tables are described at run time from the dump's
// schema, so the loaded file stores the same descriptions, and the records
// are inserted in their dumped order, so every table keeps its row order and
// the dump of the loaded database equals the dump it was loaded from.
//
// References to tables loaded earlier are set as the records go in (the
// tables go in referenced ones first, where no cycle stands in the way); the
// others, and every array of references, in a second pass once every record
// has its new oid. The engine keeps the inverse arrays as usual, and each
// inverse array is finally written in its dumped order. The whole load is
// one transaction: it happens completely or not at all.
//
// Do not link this unit into a program that declares its own tables (the
// model of an application): open attaches every declared table to the
// database it opens.
#pragma once

#include "toolsupport.h"

#include <functional>
#include <istream>
#include <string>

struct LoadOptions {
    // Called now and then with the records done and the total.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Loads the dump read from `in` into the database file `target`, which must
// not exist, be empty, or be a database whose tables hold no records.
ToolError loadDatabase(const std::string& target, std::istream& in, const LoadOptions& options);
