// A consistent copy of a database that other threads and processes may be
// using: the copy is taken inside one read transaction, so it holds exactly
// the state of one commit, and it is written as a clean file (not dirty, both
// roots equal to that commit) under a temporary name, synced and renamed into
// place (see OutputFile).
//
// Compaction writes only the live objects, packed one after another behind
// a new index and bitmap, each under its old oid: records, descriptor
// records and index objects keep their oids (every stored link is an oid,
// never a position), so the copy holds the same data, answers the same oids
// and its dump equals the source's; only the free space is gone.
#pragma once

#include "toolsupport.h"

#include <cstdint>
#include <functional>
#include <string>

struct CopyOptions {
    bool compact = false;  // only the live objects, packed
    bool replace = false;  // replace an existing target
    // Called now and then with the bytes done and the total; returning false
    // cancels the copy (the target is left untouched).
    std::function<bool(uint64_t done, uint64_t total)> progress;
};

// Copies the open database `db` to the file `target` as of its last commit.
// Takes and releases a read lock of the calling thread, which must not be in
// a transaction of `db`.
ToolError copyDatabase(dbDatabase& db, const std::string& target, const CopyOptions& options);

// Opens the database file `source` for reading and copies it to `target`.
ToolError copyDatabaseFile(const std::string& source, const std::string& target, const CopyOptions& options);
