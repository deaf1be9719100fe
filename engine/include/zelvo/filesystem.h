// The seam between the engine and the file system calls that make the
// database file durable or give it room (dbDatabase::setFileSystem).
//
// The file is mapped MAP_SHARED: the engine writes its pages through the
// view, never with write(), so those writes never pass through this seam.
// They are in the page cache, though: a file system that models the disk
// (tests that cut the power) reads the file at each sync() to see what the
// call is about to make durable, and compares it with what it made durable
// before, page by page.
//
// Durability rules the engine follows, under the strict model (nothing is on
// the disk that was not synced):
//  - sync(fd) makes the file's written pages and its size durable;
//  - a file's name (its entry in the folder) is durable only once
//    syncFolder() has returned for its folder after the file was created.
#pragma once

#include <sys/types.h>

// The system calls whose failure the engine must report rather than crash on.
// Tests derive from it to make a call fail or to model what the disk holds.
class dbFileSystem {
  public:
    virtual ~dbFileSystem() = default;
    // Makes the file at least `size` bytes long with its blocks reserved.
    // Returns 0 or an errno value (ENOSPC on a full disk).
    virtual int reserve(int fd, off_t size);
    // Makes every page written through the shared view, and the file's size,
    // durable. Returns 0 or an errno value.
    virtual int sync(int fd);
    // Makes the entries of `folder` durable: a file created in it survives a
    // power cut only after this. Returns 0 or an errno value.
    virtual int syncFolder(const char* folder);

    static dbFileSystem& standard();
};
