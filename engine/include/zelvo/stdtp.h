// Basic types, constants and the assertion convention shared by the engine.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t oid_t;   // object identifier; 0 is the null reference
typedef uint32_t offs_t;  // position in the database file
typedef int8_t db_int1;
typedef int16_t db_int2;
typedef int32_t db_int4;
typedef int64_t db_int8;
typedef float db_real4;
typedef double db_real8;
typedef uint8_t byte;

// File geometry. DO NOT CHANGE: these values are embedded in every database file.
const size_t dbPageSize = 4096;                                    // header page, bitmap page, index page, page object
const size_t dbAllocationQuantum = 16;                             // objects start at and occupy multiples of 16 bytes
const size_t dbIndexEntriesPerPage = dbPageSize / sizeof(offs_t);  // 1024
const size_t dbBitmapPageCoverage = dbPageSize * 8 * dbAllocationQuantum;  // 524288 bytes
const oid_t dbMetatableId = 1;
const oid_t dbFirstBitmapPageId = 2;
const oid_t dbMaxBitmapPages = 8192;
const oid_t dbFirstRecordId = dbFirstBitmapPageId + dbMaxBitmapPages;  // 8194
const size_t dbDefaultInitSize = 4 * 1024 * 1024;
const offs_t dbFreeHandleMarker = 0x80000000;
const offs_t dbInternalObjectMarker = 7;
// An index entry with bit 31 set is a free oid, so every object starts below
// 2 GB; one that starts there may run on to the end of a 4 GB file.
const size_t dbObjectStartLimit = dbFreeHandleMarker;

// `n` rounded up to a multiple of `unit`.
constexpr size_t dbRoundUp(size_t n, size_t unit)
{
    return (n + unit - 1) / unit * unit;
}

// Kinds of internal objects, kept in the three low bits of their index entry.
enum dbInternalObject {
    dbPageObject = 1,       // 4096 bytes: bitmap pages, hash bucket pages
    dbTtreeHeader = 2,      // 4 bytes
    dbTtreeNode = 3,        // 512 bytes
    dbHashTableHeader = 4,  // 12 bytes
    dbHashItem = 5,         // 12 bytes
};

// Size in bytes of an internal object of the given kind (0 for kinds 0, 6 and 7).
size_t dbInternalObjectSize(unsigned kind);

// Reports a violated invariant ("Assertion failed: " with the expression, the
// source unit and the line) and ends the program with status 3, running no
// destructors. Never returns.
[[noreturn]] void dbAssertionFailed(const char* expr, const char* unit, int line);

// Every engine source file defines DB_SOURCE_UNIT before it uses dbAssert:
// "engine\\" and its own name without the extension ("engine\\pack" in
// schema/pack.cpp), so a report's unit and line point at the code.
#define dbAssert(expr) ((expr) ? (void)0 : dbAssertionFailed(#expr, DB_SOURCE_UNIT, __LINE__))

// A circular doubly-linked list link; an unlinked element points at itself.
class dbL2List {
  public:
    dbL2List* next = this;
    dbL2List* prev = this;

    void link(dbL2List* elem)  // after this one
    {
        elem->prev = this;
        elem->next = next;
        next->prev = elem;
        next = elem;
    }
    void unlink()
    {
        next->prev = prev;
        prev->next = next;
        next = prev = this;
    }
    bool isEmpty() const { return next == this; }
};
