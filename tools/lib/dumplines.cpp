/*
 * Gives the lines of a dump with their offsets, so that a caller can seek back and read them
 * again. open must succeed before next or seek, as it chooses between the dump itself and a
 * temporary copy.
 */
#include "dumplines.h"
#include "toolsupport.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

DumpLines::~DumpLines()
{
    if (spool != nullptr) {
        fclose(spool);
    }
    free(buffer);
}

bool DumpLines::fail(const char* what)
{
    error = systemError(what, errno);
    return false;
}

bool DumpLines::open(FILE* dump)
{
    struct stat st;
    // The seek to the current position moves nothing; it only tests that the stream can seek.
    if (fstat(fileno(dump), &st) == 0 && S_ISREG(st.st_mode) && fseeko(dump, 0, SEEK_CUR) == 0) {
        in = dump;
        return true;
    }
    spool = tmpfile();
    if (spool == nullptr) {
        return fail("cannot make a temporary copy of the dump");
    }
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, dump)) > 0) {
        if (fwrite(chunk, 1, n, spool) != n) {
            return fail("cannot make a temporary copy of the dump");
        }
    }
    if (ferror(dump)) {
        return fail("cannot read the dump");
    }
    if (fflush(spool) != 0 || fseeko(spool, 0, SEEK_SET) != 0) {
        return fail("cannot make a temporary copy of the dump");
    }
    in = spool;
    return true;
}

bool DumpLines::next(std::string& line)
{
    at = ftello(in);
    // Cleared so that ENOMEM below can only come from this getline.
    errno = 0;
    ssize_t n = getline(&buffer, &capacity, in);
    if (n < 0) {  // a line too long for the memory is no end of the dump
        return ferror(in) || errno == ENOMEM ? fail("cannot read the dump") : false;
    }
    // The last line may lack a line break, so one is cut only where present.
    line.assign(buffer, size_t(n) - (buffer[n - 1] == '\n'));
    return true;
}

bool DumpLines::seek(off_t offset)
{
    return fseeko(in, offset, SEEK_SET) == 0 || fail("cannot read the dump again");
}
