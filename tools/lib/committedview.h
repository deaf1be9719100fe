// The committed state of an open database, as the tools read it: the file's
// bytes, the committed root and its object index, and bounds-checked access
// to the objects it names. Built inside a read transaction of the caller,
// which keeps it valid (no writer commits and the file cannot grow) until the
// transaction ends.
//
// The file is untrusted input here: every entry is checked against the file
// size before its object is handed out, so a damaged file gives null, never
// a read outside the mapping.
#pragma once

#include "zelvo/database.h"

#include <cstddef>
#include <utility>
#include <vector>

class dbStore;

class CommittedView {
  public:
    // REQUIRES: the calling thread holds a lock of `db`.
    explicit CommittedView(const dbDatabase& db);

    const byte* base() const { return start; }
    size_t fileSize() const { return size; }
    const dbFileHeader& header() const { return *reinterpret_cast<const dbFileHeader*>(start); }
    const dbRootRecord& root() const { return header().root[header().currentRoot]; }
    // Whether the root and its index array lie inside the file.
    bool sound() const { return index != nullptr; }
    // Entries of the committed index: every oid below indexUsed().
    uint32_t indexUsed() const { return root().indexUsed; }
    offs_t entry(oid_t oid) const { return index[oid]; }

    // The object `oid` names and its size (a record's size word, or the size
    // of the internal object's kind); null when the oid is out of range or
    // free, or the object does not lie inside the file.
    const byte* object(oid_t oid, size_t& objectSize) const;
    // The record `oid` names (kind 0, at least a record header long), or null.
    const byte* record(oid_t oid) const;
    // Space freed by commits whose release waits for a checkpoint: the
    // committed bitmap marks it allocated, a clean copy frees it. False
    // when the commit log could not be read. Each is a place and a size.
    bool deferredSpace(std::vector<std::pair<offs_t, uint32_t>>& space) const;

  private:
    const dbStore* store;
    const byte* start;
    size_t size;
    const offs_t* index = nullptr;
};
