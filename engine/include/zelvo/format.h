// The database file's own structures. DO NOT CHANGE: they are the file format.
//
// All numbers are little-endian; positions are byte offsets from the start of
// the file; every object starts at a multiple of 16 bytes.
//
// File header, at position 0 of the first page (the rest of the page is zero):
//   pos  size  field
//     0     4  size         current size of the file (equals the mapped size)
//     4     4  currentRoot  0 or 1: the committed root; the other is the working root
//     8     4  dirty        1 from the first write transaction until a clean close
//    12     4  initialized  0 in a new file; 1 once the initial layout is on the disk
//    16    24  root[0]
//    40    24  root[1]
//
// Root record:
//   off  size  field
//     0     4  indexOffset          position of this root's object index array
//     4     4  shadowIndexOffset    array the other root takes over at commit
//     8     4  indexCapacity        entries of the array at indexOffset
//    12     4  shadowIndexCapacity  entries of the array at shadowIndexOffset
//    16     4  indexUsed            oids in use (all below are allocated or free-listed), >= 8194
//    20     4  freeIdList           head of the free oid list, 0 when empty
//
// Object index entry (one u32 per oid):
//   bit 31 set            free oid; the low 31 bits are the next free oid (0 ends the list)
//   low three bits 0      a record at position = entry
//   low three bits 1..5   an internal object of that kind at position = entry - kind
// so an object starts below 2 GB (dbObjectStartLimit), bitmap pages included.
//
// Reserved oids: 0 the null reference (entry permanently dbFreeHandleMarker);
// 1 the metatable's descriptor record; 2..8193 allocation bitmap pages, page p
// covering [(p-2) * 512K, (p-1) * 512K); an unused bitmap oid is
// dbFreeHandleMarker and never on the free list.
//
// Allocation bitmap: one bit per 16-byte quantum, set when allocated. Quantum
// q = pos / 16 is bit q % 8 (bit 0 the lowest address) of byte (q % 32768) / 8
// of bitmap page q / 32768 + 2.
//
// Record: a 12-byte header (size in bytes including the header, next and
// previous oid of the same table's row chain), then the fields.
#pragma once

#include "zelvo/stdtp.h"

struct dbRootRecord {
    offs_t indexOffset;
    offs_t shadowIndexOffset;
    uint32_t indexCapacity;
    uint32_t shadowIndexCapacity;
    uint32_t indexUsed;
    oid_t freeIdList;
};

struct dbFileHeader {
    uint32_t size;
    uint32_t currentRoot;
    uint32_t dirty;
    uint32_t initialized;
    dbRootRecord root[2];
};

struct dbRecord {
    uint32_t size;
    oid_t next;
    oid_t prev;
};

static_assert(sizeof(dbRootRecord) == 24);
static_assert(sizeof(dbFileHeader) == 64);
static_assert(sizeof(dbRecord) == 12);
