// A dump read one line at a time, and again from where a line started: the
// loader reads the records once to check the dump and insert them, and once
// more for the references that point forward. A dump that is no regular
// file (a pipe) is first copied into an unnamed temporary file, which goes
// with this object. Memory: the longest line.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>

class DumpLines {
  public:
    DumpLines() = default;
    ~DumpLines();
    DumpLines(const DumpLines&) = delete;
    DumpLines& operator=(const DumpLines&) = delete;

    // Reads `dump` (which stays the caller's) from where it stands.
    bool open(FILE* dump);
    // The next line without its line break; false at the end or on a read
    // error (problem() then says which).
    bool next(std::string& line);
    // Where the line last read starts.
    off_t lineStart() const { return at; }
    bool seek(off_t offset);
    // Empty, or what went wrong.
    const std::string& problem() const { return error; }

  private:
    bool fail(const char* what);

    FILE* in = nullptr;
    FILE* spool = nullptr;
    char* buffer = nullptr;
    size_t capacity = 0;
    off_t at = 0;
    std::string error;
};
