// The application's database: the engine's database object with Firmbook's
// parameters, and the transaction wrappers the windows call after each action.
#pragma once

#include "database.h"

class zelvoDatabase : public dbDatabase {
  public:
    zelvoDatabase(dbAccessType type, size_t initSize, size_t extensionQuantum, size_t initIndexSize,
                  unsigned nThreads)
        : dbDatabase(type, initSize, extensionQuantum, initIndexSize, nThreads)
    {
    }

    // Firmbook's database: read-write, 4 MB to start, growing by 4 MB at least,
    // room for 65536 objects, one thread.
    static constexpr size_t initialSize = 4 * 1024 * 1024;
    static constexpr size_t extensionQuantum = 4 * 1024 * 1024;
    static constexpr size_t initialIndexSize = 65536;
};
