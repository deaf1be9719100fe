/*
 * Gives the fixed sizes of internal object kinds and ends the process when an assertion fails.
 */
#include "zelvo/stdtp.h"

#include <cstdio>
#include <cstdlib>

size_t dbInternalObjectSize(unsigned kind)
{
    static const size_t sizes[8] = {0, dbPageSize, 4, 512, 12, 12, 0, 0};
    return sizes[kind & dbInternalObjectMarker];
}

void dbAssertionFailed(const char* expr, const char* unit, int line)
{
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, unit, line);
    fflush(stderr);
#ifdef ZELVO_FUZZING
    abort();  // a fuzzer keeps the input that led here
#endif
    // _Exit skips static destructors and atexit handlers.
    std::_Exit(3);
}
