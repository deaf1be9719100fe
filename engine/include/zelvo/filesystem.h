// The seam between the engine and the file system calls behind growing and
// flushing the database file (dbDatabase::setFileSystem).
#pragma once

#include <sys/types.h>

// The system calls whose failure the engine must report rather than crash on.
// Tests derive from it to make the Nth growth or flush fail.
class dbFileSystem {
  public:
    virtual ~dbFileSystem() = default;
    // Makes the file at least `size` bytes long with its blocks reserved.
    // Returns 0 or an errno value.
    virtual int reserve(int fd, off_t size);
    // Makes every page written through the shared view durable. Returns 0 or an errno value.
    virtual int sync(int fd);

    static dbFileSystem& standard();
};
