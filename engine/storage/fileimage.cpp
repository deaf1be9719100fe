#include "storage/fileimage.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>

dbFileImage::~dbFileImage()
{
    if (address != nullptr) {
        munmap(address, length);
    }
}

int dbFileImage::map(int fd, bool privateCopy)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return EINVAL;
    }
    if (st.st_size == 0) {
        return 0;
    }
    int prot = privateCopy ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, size_t(st.st_size), prot, privateCopy ? MAP_PRIVATE : MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    address = static_cast<byte*>(p);
    length = size_t(st.st_size);
    return 0;
}
