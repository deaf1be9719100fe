// A growable block of bytes that gives its memory back when it shrinks or
// goes away. Large blocks (from `mappedFrom` bytes on) are mapped pages of
// their own, so that freeing one returns it to the system at once: the C
// allocator would keep large freed blocks in its heaps, and a server that
// once sent 300 replies of 4 MiB at the same time would hold them for good.
#pragma once

#include <cstddef>
#include <utility>

class ByteBuffer {
  public:
    static const size_t mappedFrom = 256 * 1024;

    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() const { return bytes; }
    size_t capacity() const { return cap; }

    // Gives the buffer room for `capacity` bytes, larger or smaller, keeping
    // its first `keep` bytes (keep <= both capacities). False, with nothing
    // changed, when the memory cannot be had.
    bool resize(size_t capacity, size_t keep);
    // Frees the memory; the capacity becomes 0.
    void release();
    void swap(ByteBuffer& other)
    {
        std::swap(bytes, other.bytes);
        std::swap(cap, other.cap);
    }

  private:
    char* bytes = nullptr;
    size_t cap = 0;
};
