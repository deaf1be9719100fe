// The application's database: the engine's database object with Firmbook's
// parameters, and the typed insert.
#pragma once

#include "zelvo/database.h"

#include <string>

class zelvoDatabase : public dbDatabase {
  public:
    zelvoDatabase(dbAccessType type, size_t fileSize, size_t growth, size_t indexSize, unsigned nThreads)
        : dbDatabase(type, fileSize, growth, indexSize, nThreads)
    {}

    // Firmbook's database: read-write, 4 MB to start, growing by 4 MB at least,
    // room for 65536 objects, one thread.
    static constexpr size_t initialSize = 4 * 1024 * 1024;
    static constexpr size_t extensionQuantum = 4 * 1024 * 1024;
    static constexpr size_t initialIndexSize = 65536;

    // The text of the last open failure; empty when there was none. Read it
    // on the thread that opened the database.
    const std::string& openFailure() const { return lastOpenFailure; }

  protected:
    // Reports as the engine does; the text of an open failure (dbErrOpen) is
    // kept as well, for the operator's message.
    void handleError(int code, const char* msg, int arg) override;

  private:
    std::string lastOpenFailure;
};

// Stores `record` as a new record of T's table, in the calling thread's write
// transaction (which stays open for the caller to commit). Returns a null
// reference when the write lock could not be had.
template <class T>
dbReference<T> insert(const T& record)
{
    dbDatabase* db = T::dbDescriptor.database;
    return dbReference<T>(db->insertRecord(&T::dbDescriptor, &record));
}
