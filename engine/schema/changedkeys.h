// The key fields (hashed or T-tree) whose values one update changes.
//
// The set belongs to the update that fills it and lives on its stack: the
// field descriptors it names are shared by every thread and database that
// uses the table, and an update leaves them as they are.
#pragma once

#include "zelvo/class.h"

#include <cstdint>
#include <vector>

class dbChangedKeys {
  public:
    // For a table of `nFields` fields (numbered 0 .. nFields - 1).
    explicit dbChangedKeys(size_t nFields) : more(nFields > 64 ? (nFields - 1) / 64 : 0) {}

    // Adds each key field of the level at `first` whose value in the
    // application object `obj` differs from the one in the stored record
    // `rec` (whose strings must lie inside it).
    void collect(dbFieldDescriptor* first, const byte* rec, const byte* obj);
    void add(const dbFieldDescriptor* fd)
    {
        uint32_t n = fd->fieldNumber;
        (n < 64 ? low : more[n / 64 - 1]) |= bit(n);
    }
    bool contains(const dbFieldDescriptor* fd) const
    {
        uint32_t n = fd->fieldNumber;
        return ((n < 64 ? low : more[n / 64 - 1]) & bit(n)) != 0;
    }

  private:
    static uint64_t bit(uint32_t n) { return uint64_t(1) << (n % 64); }

    uint64_t low = 0;            // fields 0 .. 63: most tables need no more
    std::vector<uint64_t> more;  // fields from 64 on
};
