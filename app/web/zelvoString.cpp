/*
 * Holds a text as a length plus a heap buffer that ends in a NUL. Constructors, assign() and
 * read() all store through assignRaw(), while append() builds its own joined buffer. Both fill the
 * new buffer completely before replacing the old one, so the source may be the string itself.
 */
#include "zelvoString.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <string>

zelvoString::zelvoString(const char* text)
{
    size_t n = text != nullptr ? strlen(text) : 0;
    assignRaw(int32_t(n), text);
}

zelvoString::zelvoString(int32_t size, const char* bytes)
{
    assignRaw(size, bytes);
}

zelvoString::zelvoString(const zelvoString& other)
{
    assignRaw(other.length, other.data.get());
}

std::unique_ptr<zelvoString> zelvoString::clone() const
{
    return std::make_unique<zelvoString>(*this);
}

void zelvoString::assignRaw(int32_t n, const char* bytes)
{
    // A negative length or null bytes gives an empty text, which still gets a one-byte buffer for
    // its NUL.
    if (n < 0 || bytes == nullptr) {
        n = 0;
    }
    // A fresh buffer first: `bytes` may point into the old one.
    std::unique_ptr<char[]> copy(new char[size_t(n) + 1]);
    if (n > 0) {
        memcpy(copy.get(), bytes, size_t(n));
    }
    copy[size_t(n)] = '\0';
    data = std::move(copy);
    length = n;
}

bool zelvoString::read(std::istream& in)
{
    unsigned char head[4];
    if (!in.read(reinterpret_cast<char*>(head), 4)) {
        return false;
    }
    // Lowest byte first: 05 00 00 00 gives 5. The casts to unsigned keep the shift by 24 out of
    // the sign bit of an int.
    uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (n > uint32_t(INT32_MAX)) {
        return false;
    }
    // Read in pieces, so that a length the stream cannot back allocates no
    // more than the stream holds.
    std::string text;
    char piece[65536];
    for (uint32_t left = n; left != 0;) {
        // A length of 70000 is read as 65536 bytes, then 4464. The object is touched only after
        // the loop, so a failure midway leaves the old text.
        uint32_t chunk = left < sizeof piece ? left : uint32_t(sizeof piece);
        if (!in.read(piece, chunk)) {
            return false;
        }
        text.append(piece, chunk);
        left -= chunk;
    }
    assignRaw(int32_t(n), text.data());
    return true;
}

bool zelvoString::write(std::ostream& out) const
{
    uint32_t n = uint32_t(length);
    const char head[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
    out.write(head, 4);
    // getData() gives a valid pointer even without a buffer, so an empty string writes just its
    // four length bytes.
    out.write(getData(), length);
    return bool(out);
}

zelvoString operator+(const zelvoString& a, const zelvoString& b)
{
    zelvoString sum(a);
    sum.append(b);
    return sum;
}

zelvoString& zelvoString::append(const zelvoString& other)
{
    int32_t n = length + other.length;
    std::unique_ptr<char[]> joined(new char[size_t(n) + 1]);
    memcpy(joined.get(), getData(), size_t(length));
    memcpy(joined.get() + length, other.getData(), size_t(other.length));
    joined[size_t(n)] = '\0';
    data = std::move(joined);
    length = n;
    return *this;
}

zelvoString& zelvoString::assign(const zelvoString& other)
{
    if (this != &other) {
        assignRaw(other.length, other.getData());
    }
    return *this;
}

bool zelvoString::operator==(const zelvoString& other) const
{
    // strcmp stops at the first NUL, so bytes after an embedded one do not take part.
    return length == other.length && strcmp(getData(), other.getData()) == 0;
}
