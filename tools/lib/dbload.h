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
// Hostile input: every line is checked for its nesting before it is parsed,
// every value against its field's type, the schema for what the engine can
// build (inverse pairs, index kinds and places) before anything is built, and
// both sides of each inverse pair against each other before the commit. The
// dump is read one line at a time (a pipe is first copied to an unnamed
// temporary file, since the records are read twice), so memory beyond the
// database stays a small multiple of the longest line.
//
// Do not link this unit into a program that declares its own tables (the
// model of an application): open attaches every declared table to the
// database it opens.
#pragma once

#include "toolsupport.h"

#include <cstdio>
#include <functional>
#include <string>

struct LoadOptions {
    // Called now and then with the records done and the total.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// Loads the dump read from `dump` into the database file `target`, which
// must not exist, be empty, or be a database whose tables hold no records
// (a FIFO or another file of no regular kind is refused).
// On failure the target is left as it was found (a file made for the load is
// removed, with its commit log) and the error names the line at fault:
// toolCannotRead for a dump that is not well-formed, toolRefused for one the
// database cannot store exactly.
ToolError loadDatabase(const std::string& target, FILE* dump, const LoadOptions& options);
