#define DB_SOURCE_UNIT "engine\\file"

#include "storage/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int dbFileSystem::reserve(int fd, off_t size)
{
    return posix_fallocate(fd, 0, size);
}

int dbFileSystem::sync(int fd)
{
    return fdatasync(fd) == 0 ? 0 : errno;
}

int dbFileSystem::syncFolder(const char* folder)
{
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return errno;
    }
    int err = fsync(dir) == 0 ? 0 : errno;
    ::close(dir);
    return err;
}

dbFileSystem& dbFileSystem::standard()
{
    static dbFileSystem fs;
    return fs;
}

static void setName(char* dst, const char* src)
{
    snprintf(dst, 256, "%s", src);
}

int dbMappedFile::open(const char* name, const char* mapName, bool ro, size_t initSize)
{
    close();
    readOnly = ro;
    setName(mappingName, mapName);
    int flags = (ro ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
    fd = ::open(name, ro ? flags : flags | O_EXCL, 0644);
    created = fd >= 0;
    if (fd < 0 && !ro && errno == EEXIST) {
        fd = ::open(name, flags, 0644);
    }
    if (fd < 0) {
        return errno;
    }
    fileName = name;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close();
        return err;
    }
    if (st.st_size >> 32 != 0) {  // a 32-bit file position must reach every byte
        dbAssertionFailed("highSize == 0", DB_SOURCE_UNIT, __LINE__);
    }
    size_t size = size_t(st.st_size);
    if (!ro && size < initSize) {
        if (int err = fs.load()->reserve(fd, off_t(initSize))) {
            close();
            return err;
        }
        size = initSize;
        sizeChanged = true;
    }
    if (int err = map(size)) {
        close();
        return err;
    }
    return 0;
}

// The view lives at the start of an address range reserved for the largest
// possible file, so growing it never moves it: addresses into the file stay
// valid for the life of the view.
//
// One page of zeros, readable only, follows the view's end (the guard). A
// text is read up to its terminating zero byte; in a damaged file that byte
// may be missing, and the guard makes such a read end there instead of
// faulting past the file. Readers check each text's place and size against
// its record, which costs nothing; the terminator itself is checked where a
// text is written back or copied into an index.
static size_t guardSize()
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

static size_t pageRound(size_t n)
{
    return (n + guardSize() - 1) / guardSize() * guardSize();
}

void dbMappedFile::placeGuard()
{
    // Mapping over a range the view owns; if it failed the pages past the end
    // would merely stay inaccessible, as without a guard.
    mmap(address + pageRound(mappedSize), guardSize(), PROT_READ,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

int dbMappedFile::map(size_t size)
{
    if (address == nullptr) {
        void* p =
            mmap(nullptr, dbMaxFileSize + guardSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            return errno;
        }
        address = static_cast<byte*>(p);
    }
    // Growth maps only what is new behind a view of whole pages without
    // scratch: mapping the view whole again would drop the page table
    // entries of every page already in use, which each fault back after.
    size_t from = backedSize == mappedSize && backedSize % guardSize() == 0 && size > backedSize ? backedSize : 0;
    if (size > from) {
        void* p = mmap(address + from, size - from, readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, fd, off_t(from));
        if (p == MAP_FAILED) {
            return errno;
        }
        madvise(address + from, size - from, MADV_RANDOM);
    }
    mappedSize = backedSize = size;
    placeGuard();
    return 0;
}

int dbMappedFile::setSize(const char* mapName, size_t newSize)
{
    setName(mappingName, mapName);
    if (newSize > dbMaxFileSize) {
        return EFBIG;
    }
    off_t oldSize = -1;  // the file's size before it was grown here
    if (!readOnly) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return errno;
        }
        if (size_t(st.st_size) < newSize) {
            oldSize = st.st_size;
            if (int err = fs.load()->reserve(fd, off_t(newSize))) {
                restoreSize(oldSize);
                return err;
            }
            sizeChanged = true;
        }
    }
    if (int err = map(newSize)) {
        restoreSize(oldSize);
        return err;
    }
    return 0;
}

// A growth that failed half way (a reservation that extended the file before
// the disk ran full, a view that could not be mapped) leaves the file as it
// was: a clean file whose size differs from its header's is refused at open.
void dbMappedFile::restoreSize(off_t oldSize)
{
    struct stat st;
    if (oldSize >= 0 && fstat(fd, &st) == 0 && st.st_size > oldSize) {
        if (ftruncate(fd, oldSize) != 0) {
            // Nothing more to do: the header still tells the committed size.
        }
    }
}

int dbMappedFile::shrink(size_t newSize)
{
    if (fd < 0 || readOnly || newSize >= backedSize) {
        return 0;
    }
    if (ftruncate(fd, off_t(newSize)) != 0) {
        return errno;
    }
    sizeChanged = true;
    // The pages past the new end would fault: back to the reserved range.
    size_t keep = pageRound(newSize);
    mmap(address + keep, pageRound(mappedSize) + guardSize() - keep, PROT_NONE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    mappedSize = backedSize = newSize;
    placeGuard();
    return 0;
}

int dbMappedFile::mapScratch(size_t newSize)
{
    if (newSize > dbMaxFileSize) {
        return EFBIG;
    }
    if (newSize > mappedSize) {
        void* p = mmap(address + mappedSize, newSize - mappedSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        if (p == MAP_FAILED) {
            return errno;
        }
        mappedSize = newSize;
        placeGuard();
    }
    return 0;
}

void dbMappedFile::dropScratch()
{
    if (mappedSize > backedSize) {
        // Back to the reserved, inaccessible range (this cannot fail on an
        // address range the view owns; if it did, the scratch pages would
        // merely stay mapped).
        mmap(address + backedSize, mappedSize - backedSize, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        mappedSize = backedSize;
        placeGuard();
    }
}

// The folder that holds `fileName`: its path up to the last slash.
static std::string folderOf(const char* fileName)
{
    const char* slash = strrchr(fileName, '/');
    if (slash == nullptr) {
        return ".";
    }
    return slash == fileName ? std::string("/") : std::string(fileName, slash);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

void dbMappedFile::prepareWrite(size_t offset, size_t length)
{
    if (fd < 0 || readOnly) {
        return;
    }
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t from = offset / page * page;
    size_t to = std::min((offset + length + page - 1) / page * page, mappedSize);
    if (from < to) {
        populateWritable(address + from, to - from);
    }
}

void dbMappedFile::populateWritable(byte* start, size_t length)
{
    madvise(start, length, MADV_POPULATE_WRITE);  // a hint: failures (EFAULT, ENOMEM) change nothing
}

int dbMappedFile::flush()
{
    if (fd < 0 || readOnly) {
        return 0;
    }
    // fdatasync writes every page dirtied through the shared view and, after
    // growth, the new file size.
    if (int err = fs.load()->sync(fd)) {
        return err;
    }
    sizeChanged = false;
    if (created) {
        if (int err = fs.load()->syncFolder(folderOf(fileName.c_str()).c_str())) {
            return err;
        }
        created = false;
    }
    return 0;
}

int dbMappedFile::close()
{
    int err = 0;
    if (address != nullptr && munmap(address, dbMaxFileSize + guardSize()) != 0) {
        err = errno;
    }
    address = nullptr;
    mappedSize = backedSize = 0;
    if (fd >= 0 && ::close(fd) != 0 && err == 0) {
        err = errno;
    }
    fd = -1;
    fileName.clear();
    return err;
}

void formatOsError(int code, char* buf, size_t size)
{
    char tmp[256];
    // GNU strerror_r returns its text, which may or may not be in tmp.
    const char* text = strerror_r(code, tmp, sizeof tmp);
    if (code <= 0 || text == nullptr || strncmp(text, "Unknown error", 13) == 0) {
        snprintf(buf, size, "unknown error code %u", unsigned(code));
    } else {
        snprintf(buf, size, "%s", text);
    }
}
