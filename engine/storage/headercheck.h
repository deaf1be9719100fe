// What open and the checker may believe of a database file before they use
// it: the header, both roots, the reserved entries of the object index and
// the metatable's record, checked against the file's real size. Nothing here
// writes or follows a link beyond those; the cost is the header page and the
// 8194 reserved entries of each index array checked, not the objects.
//
// Thread rule: plain functions over bytes the caller holds still.
#pragma once

#include "zelvo/stdtp.h"

#include <cstddef>
#include <string>
#include <vector>

// Where initialising writes a new file whose object index holds n entries:
//   0                  header page
//   4096               index array of root 0 (n entries)
//   4096 + 4n          index array of root 1 (n entries)
//   4096 + 8n          k bitmap pages, oids 2 .. k + 1
//   4096 + 8n + 4096k  the metatable's descriptor record (oid 1), then free space
struct dbInitialLayout {
    explicit dbInitialLayout(size_t indexCapacity);
    size_t indexCapacity;
    size_t arrayPos[2];
    size_t bitmapPos;
    size_t bitmapPages;
    size_t metaPos;
    size_t end;  // just past the metatable's record
};

// Problems of the header and roots of the file whose `size` bytes start at
// `image`, one line of text each, the most basic first ("invalid root index",
// "file size in header differs from actual file size", ...). Empty when the
// file is an initialised database whose header, roots, reserved index
// entries and metatable record lie where the engine may use them. Only the
// root the next open works from is trusted: a dirty file's committed root,
// which recovery copies, or both roots of a clean file. A file with a commit
// log beside it (`unclean`) was not closed cleanly, whatever its flag says:
// it is recovered, so it is checked as a dirty file.
std::vector<std::string> dbCheckFileHeader(const byte* image, size_t size, bool unclean);

// What open does with a file.
enum class dbFileState {
    unused,    // nothing but (part of) what initialising writes: initialise it
    database,  // an initialised database whose header open may trust
    damaged,   // holds data that open must not touch: refuse it
};
struct dbFileVerdict {
    dbFileState state;
    std::vector<std::string> problems;  // for a damaged file, as dbCheckFileHeader
};

// The verdict on the file whose `size` bytes start at `image`, for an open
// that would give a new file an index of `indexCapacity` entries. A file is
// unused when it is empty or all zero, or when a crash interrupted its
// initialisation: its header says it was never initialised, and no byte
// lies outside what initialising writes. A header that says "never
// initialised" over any other byte is damage, not a new file.
dbFileVerdict dbExamineFile(const byte* image, size_t size, size_t indexCapacity, bool unclean);
