/*
 * Provides the memory behind a ByteBuffer, from malloc or as mapped pages by size alone. Blocks
 * carry no mark of their origin, so each must be freed with the exact size it was allocated with,
 * which is why `bytes` and `cap` change together.
 */
#include "bytebuffer.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

char* allocate(size_t size)
{
    if (size < ByteBuffer::mappedFrom) {
        return static_cast<char*>(malloc(size));
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void deallocate(char* p, size_t size)
{
    if (p == nullptr) {
        return;
    }
    if (size < ByteBuffer::mappedFrom) {
        free(p);
    } else {
        munmap(p, size);
    }
}

}  // namespace

bool ByteBuffer::resize(size_t capacity, size_t keep)
{
    if (capacity == cap) {
        return true;
    }
    // Allocates before freeing, so a failure leaves the old block intact.
    char* grown = capacity != 0 ? allocate(capacity) : nullptr;
    if (capacity != 0 && grown == nullptr) {
        return false;
    }
    // With nothing to keep, either pointer may be null, so memcpy is skipped.
    if (keep != 0) {
        memcpy(grown, bytes, keep);
    }
    deallocate(bytes, cap);
    bytes = grown;
    cap = capacity;
    return true;
}

void ByteBuffer::release()
{
    deallocate(bytes, cap);
    bytes = nullptr;
    cap = 0;
}
