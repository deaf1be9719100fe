/*
 * Maps a regular file whole, either shared and read-only or as a private writable copy padded with
 * zeros, and unmaps it in the destructor.
 */
#include "storage/fileimage.h"

#include <algorithm>
#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>

dbFileImage::~dbFileImage()
{
    if (address != nullptr) {
        munmap(address, length);
    }
}

int dbFileImage::map(int fd, bool privateCopy, size_t minSize)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    size_t fileSize = size_t(st.st_size);
    size_t size = privateCopy ? std::max(fileSize, minSize) : fileSize;
    // mmap rejects a zero length, so an empty view stays null and counts as success.
    if (size == 0) {
        return 0;
    }
    int prot = privateCopy ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p;
    if (size > fileSize) {
        // Zeros first, then the file over their start.
        p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // MAP_FIXED replaces only the leading pages: with 5000 file bytes and a size of 12288,
        // bytes from 5000 on read as zero.
        if (p != MAP_FAILED && fileSize != 0 && mmap(p, fileSize, prot, MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) {
            int err = errno;
            munmap(p, size);
            return err;
        }
    } else {
        p = mmap(nullptr, size, prot, privateCopy ? MAP_PRIVATE : MAP_SHARED, fd, 0);
    }
    if (p == MAP_FAILED) {
        return errno;
    }
    address = static_cast<byte*>(p);
    length = size;
    return 0;
}
