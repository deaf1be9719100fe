// Helpers shared by the engine's tests: temporary folders, child processes,
// and a database that exposes its internals to tests.
#pragma once

#include "zelvo/database.h"
#include "storage/store.h"

#include <functional>
#include <string>
#include <sys/types.h>

// A fresh folder under /tmp, removed with its contents by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir + "/" + name; }
    const std::string& str() const { return dir; }

  private:
    std::string dir;
};

// Forks; the child runs body and exits with its result without running
// destructors. Returns the child's pid.
pid_t forkChild(const std::function<int()>& body);
// Waits for the child; returns its exit status, or 128 + signal.
int waitChild(pid_t pid);
void killChild(pid_t pid);

// How long a test waits for something it expects before it calls it a hang.
// Only a hang reaches it: a test decides by what it observes, never by how
// long it took, so the limit is generous for a machine under heavy load.
const int hangLimitMs = 120 * 1000;

// Polls `done` (every millisecond) until it holds; false when it still does
// not after hangLimitMs.
bool waitFor(const std::function<bool()>& done);

// A pipe for a child to tell its parent where it is.
class Pipe {
  public:
    Pipe();
    ~Pipe();
    void send(uint32_t value);
    // Waits at most timeoutMs for a value; false on timeout or end of file.
    bool receive(uint32_t& value, int timeoutMs = hangLimitMs);

  private:
    int fds[2];
};

// A database with the engine's internals opened up for tests.
class TestDatabase : public dbDatabase {
  public:
    using dbDatabase::baseAddr;
    using dbDatabase::checkTables;
    using dbDatabase::currIdCount;
    using dbDatabase::currIndex;
    using dbDatabase::dbDatabase;
    using dbDatabase::endTransaction;
    using dbDatabase::firstInChain;
    using dbDatabase::getInternal;
    using dbDatabase::getObjectIndexSize;
    using dbDatabase::nextInChain;
    using dbDatabase::resizeRecord;
    using dbDatabase::storedArray;
    using dbDatabase::writableRecord;

    // The store's state and allocation, as the engine's layers see them.
    dbStore& storage() const { return dbStoreOf(*this); }
    const dbFileHeader* getHeader() const { return storage().header; }
    const dbMonitor* getMonitor() const { return storage().getMonitor(); }
    const char* getNameBuffer() const { return storage().nameBuffer.c_str(); }
    int32_t getMappedVersion() const { return storage().mappedVersion; }
    void setCheckpointSize(size_t bytes) { storage().checkpointSize = bytes; }
    void markModified() { storage().markModified(); }
    int viewFile(const char* path, std::string& problems, const std::function<void()>& reader, bool unusedOnly = false)
    {
        return storage().viewFile(path, problems, reader, unusedOnly);
    }
    oid_t& allocPage = storage().allocPage;
    size_t& allocOffset = storage().allocOffset;
    uint32_t& committedIdCount = storage().committedIdCount;
    std::unique_ptr<dbMappedFile>& file = storage().file;
    offs_t* (&index)[2] = storage().index;
    std::vector<int32_t>& pageHoleBound = storage().pageHoleBound;
    offs_t allocateSpace(size_t size, oid_t oid = 0) { return storage().allocateSpace(size, oid); }
    void freeSpace(offs_t pos, size_t size) { storage().freeSpace(pos, size); }
    void privatizeBitmap(offs_t pos, size_t size) { storage().privatizeBitmap(pos, size); }
    oid_t allocateId(size_t n = 1) { return storage().allocateId(n); }
    void freeId(oid_t oid, size_t n = 1) { storage().freeId(oid, n); }
    oid_t allocateInternal(dbInternalObject kind) { return storage().allocateInternal(kind); }
    void freeInternal(oid_t oid) { storage().freeInternal(oid); }
    byte* writableInternal(oid_t oid) { return storage().writableInternal(oid); }
    void markIndexPageDirty(oid_t oid) { storage().markIndexPageDirty(oid); }

    // A record of `size` bytes (header included) in the current write
    // transaction, its payload zeroed.
    oid_t createRecord(size_t size);
    // Frees the record and its oid the way the engine's record removal does.
    void removeRawRecord(oid_t oid);
    // Record payload as 32-bit words (after the 12-byte header).
    uint32_t* words(oid_t oid) { return reinterpret_cast<uint32_t*>(getRecord(oid) + sizeof(dbRecord)); }
    uint32_t* writableWords(oid_t oid) { return reinterpret_cast<uint32_t*>(writableRecord(oid) + sizeof(dbRecord)); }
    bool isAllocated(offs_t pos);
    dbFileHeader* mutableHeader() { return storage().header; }
};

// The checker's verdict as one string: empty when the file is consistent.
std::string checkDatabase(dbDatabase& db);
