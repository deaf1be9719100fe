// A file mapped whole for looking at it before (or instead of) opening it as
// a database: open examines a file with it before it writes anything, and
// the checker reads a file through it without changing it.
//
// Thread rule: owned by one thread; the view is unmapped by the destructor.
#pragma once

#include "zelvo/stdtp.h"

class dbFileImage {
  public:
    dbFileImage() = default;
    ~dbFileImage();
    dbFileImage(const dbFileImage&) = delete;
    dbFileImage& operator=(const dbFileImage&) = delete;

    // Maps the whole of `fd` as it is now. With privateCopy the view may be
    // written, but the writes stay in this process (copy on write) and never
    // reach the file, and it is at least `minSize` bytes long (zeros past the
    // file's end); otherwise it is read-only. Returns 0 or an errno value.
    int map(int fd, bool privateCopy, size_t minSize = 0);

    byte* data() const { return address; }
    size_t size() const { return length; }

  private:
    byte* address = nullptr;  // null for an empty file
    size_t length = 0;
};
