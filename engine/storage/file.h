// The database file mapped whole into memory: the engine's only access to it.
//
// The view is MAP_SHARED, so every process that maps the same file sees the
// same bytes; writes reach the disk when flush() returns. Growth reserves the
// disk blocks first (posix_fallocate), so a full disk is an error code here
// rather than a SIGBUS when a new page is first touched.
//
// Thread rule: used only under the database's write lock (growth) or by the
// thread that opens and closes the database.
#pragma once

#include "zelvo/filesystem.h"
#include "zelvo/stdtp.h"

#include <atomic>
#include <string>
#include <sys/types.h>

// Positions are 32-bit: no database file is larger.
const size_t dbMaxFileSize = size_t(1) << 32;

class dbMappedFile {
  public:
    dbMappedFile() = default;
    ~dbMappedFile() { close(); }
    dbMappedFile(const dbMappedFile&) = delete;
    dbMappedFile& operator=(const dbMappedFile&) = delete;

    // Each operation returns 0 or the errno value of the failing system call.

    // Opens (or, unless readOnly, creates) the file and maps it whole; a file
    // smaller than initSize is grown to it unless readOnly. The mapping name
    // only labels the view: on this system processes share a view by sharing
    // the file itself.
    int open(const char* fileName, const char* mappingName, bool readOnly, size_t initSize);
    // Gives the view a new size. The view stays where it is: the address
    // range of the largest possible file is reserved when the file is mapped.
    // On failure the file keeps its size.
    int setSize(const char* mappingName, size_t newSize);
    // Shrinks the file to `newSize` bytes and the view with it (nothing when
    // it is not larger). The new size reaches the disk at the next flush; on
    // failure the file and the view keep their size.
    int shrink(size_t newSize);
    // Maps memory that belongs to no file over the view from its end up to
    // `newSize`: a write transaction whose growth failed runs on in it, to be
    // rolled back, instead of stopping half way. Returns 0 or errno.
    int mapScratch(size_t newSize);
    // Takes the scratch memory away: the view ends where the file does again.
    void dropScratch();
    // Bytes of the view that the file backs (getSize() less any scratch).
    size_t getBackedSize() const { return backedSize; }
    // Writes the whole view back to the disk. A failure is final: the caller
    // must not carry on as if the data were durable.
    int flush();
    // Makes the pages of [offset, offset + length) writable ahead of writes to
    // them, in one call instead of one page fault each (a fault on a shared
    // file mapping is costly, and after a flush every written page faults
    // again). Only a hint: failures are ignored.
    void prepareWrite(size_t offset, size_t length);
    // The same for `length` bytes of a view at `start` (page-aligned), from
    // any thread: the kernel takes the faults, not a byte changes, and a
    // range that is not mapped writable is left as it is.
    static void populateWritable(byte* start, size_t length);
    // The file is new in its folder (whoever created it): the next flush
    // also makes its name durable by syncing the folder.
    void syncFolderAtNextFlush() { created = true; }
    // Unmaps the view and closes the file; returns the first error.
    int close();

    byte* getAddress() const { return address; }
    size_t getSize() const { return mappedSize; }
    bool isOpen() const { return fd >= 0; }
    const char* getMappingName() const { return mappingName; }

    void setFileSystem(dbFileSystem* calls) { fs.store(calls); }

  private:
    int fd = -1;
    bool readOnly = false;
    bool sizeChanged = false;  // the size must reach the disk at the next flush
    bool created = false;      // the folder entry must reach the disk at the next flush
    std::string fileName;
    char mappingName[256] = "";
    byte* address = nullptr;
    size_t mappedSize = 0;
    size_t backedSize = 0;  // [backedSize, mappedSize) is scratch memory
    // Set from any thread (a test swaps it while a server runs), read by the
    // thread that grows or flushes the file.
    std::atomic<dbFileSystem*> fs{&dbFileSystem::standard()};

    int map(size_t size);
    void placeGuard();
    void restoreSize(off_t oldSize);
};

// Writes the system's text for an error code into buf (at most size bytes,
// NUL included), or "unknown error code %u" when the system has none.
void formatOsError(int code, char* buf, size_t size);
