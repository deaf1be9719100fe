// An owned, length-counted text, as the pages and the desktop assemble
// messages with it. The characters are always followed by a NUL; only a
// default-constructed string has no characters at all (getData() then gives
// "" so that callers never see a null text).
//
// Binary form (read/write): a 4-byte little-endian length, then that many
// bytes, no NUL.
//
// Ownership: a string owns its characters; copies are deep.
// Thread rule: a string is used by one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

class zelvoString {
  public:
    zelvoString() = default;
    zelvoString(const char* text);  // NOLINT: a text converts to a string
    zelvoString(int32_t length, const char* bytes);
    zelvoString(const zelvoString& other);
    zelvoString& operator=(const zelvoString& other) { return assign(other); }
    virtual ~zelvoString() = default;

    // A new copy of this string.
    virtual std::unique_ptr<zelvoString> clone() const;
    // Takes a fresh copy of `length` bytes at `bytes`.
    virtual void assignRaw(int32_t length, const char* bytes);
    // Replaces the text by the one read from `in` in the binary form. Returns
    // false and keeps the old text when the stream ends early or announces a
    // negative length.
    virtual bool read(std::istream& in);
    // Writes the binary form; true when the stream took every byte.
    virtual bool write(std::ostream& out) const;

    friend zelvoString operator+(const zelvoString& a, const zelvoString& b);
    zelvoString& append(const zelvoString& other);
    zelvoString& assign(const zelvoString& other);
    // Same length and the same characters up to the NUL.
    bool operator==(const zelvoString& other) const;

    int32_t getLength() const { return length; }
    const char* getData() const { return data ? data.get() : ""; }

  private:
    int32_t length = 0;
    std::unique_ptr<char[]> data;
};
