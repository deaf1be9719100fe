/*
 * Reads and writes the same buffer through two pointers; an escape shrinks three bytes to one, so
 * the write pointer never passes the read pointer and no unread byte is lost.
 */
#include "urldecode.h"

// The value of a hexadecimal digit of either case, or -1.
static int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

size_t decodeInPlace(char* src, char* end)
{
    char* start = src;
    char* dst = src;
    while (src < end) {
        char c = *src++;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && end - src >= 2 && hexValue(src[0]) >= 0 && hexValue(src[1]) >= 0) {
            // "%4a" gives (4 << 4) + 10 = 74, the letter 'J'.
            c = char((hexValue(src[0]) << 4) + hexValue(src[1]));
            src += 2;
        }
        *dst++ = c;
    }
    *dst = '\0';
    return size_t(dst - start);
}
