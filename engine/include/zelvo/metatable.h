// Table descriptor records: how the database file describes its own tables.
// Every table has a descriptor record; these records are the rows of the
// metatable, whose own descriptor is the record with oid 1.
//
// Descriptor record (positions from the record start; a string is stored as
// its size with the NUL and its offset):
//   pos  size       member
//     0    12       record header: size, next, previous (the metatable's row chain)
//    12     8       name         table name; its characters follow the field entries
//    20     8       fields       count of field entries (components included), offset 48
//    28     4       fixedSize    fixed-part size of the table's records, header included
//    32     4       nRows        number of records
//    36     4       nColumns     number of top-level fields
//    40     4       firstRecord  first record of the row chain
//    44     4       lastRecord   last record of the row chain
//    48  44 * count field entries
//    ...            strings: the table name, then each field's name, table name, inverse name
//
// Field entry, 44 bytes; its string offsets are relative to the entry's start:
//   off  size  member
//     0     8  name       qualified field name ("fields[].name" style)
//     8     8  tableName  referenced table's name, "" when none
//    16     8  inverse    inverse field's name, "" when none
//    24     4  type       field type (dbField::FieldTypes)
//    28     4  offset     stored offset
//    32     4  size       stored size
//    36     4  hashTable  oid of the hash table header, 0 when none
//    40     4  tTree      oid of the T-tree header, 0 when none
#pragma once

#include "zelvo/format.h"

// A string or array in a stored record: element count and offset.
struct dbVarying {
    uint32_t size;
    uint32_t offs;
};

struct dbField {
    // DO NOT CHANGE these values: they are stored in the metatable.
    enum FieldTypes {
        tpBool,
        tpInt1,
        tpInt2,
        tpInt4,
        tpInt8,
        tpReal4,
        tpReal8,
        tpString,
        tpReference,
        tpArray,
        tpMethodBool,
        tpMethodInt1,
        tpMethodInt2,
        tpMethodInt4,
        tpMethodInt8,
        tpMethodReal4,
        tpMethodReal8,
        tpMethodString,
        tpMethodReference,
        tpStructure,
        tpRawBinary,
        tpNotStored,
    };

    // Stored width of a numeric (or reference) key of `type`; 0 for others.
    static size_t keyWidth(int type)
    {
        switch (type) {
        case tpBool:
        case tpInt1:
            return 1;
        case tpInt2:
            return 2;
        case tpInt4:
        case tpReal4:
        case tpReference:
            return 4;
        case tpInt8:
        case tpReal8:
            return 8;
        default:
            return 0;
        }
    }

    // The bytes a key field of `type` takes in its record: the number's
    // width, or a string's two words {size, offset}. What an index reads of
    // a record ends there: a key may end its record.
    static size_t keySlotWidth(int type) { return type == tpString ? 2 * sizeof(uint32_t) : keyWidth(type); }

    // The alignment the record layout gives a field of `type` in its record
    // or array element: a number's width, 4 for the two words of a string or
    // an array; 1 where the type leaves it to its components (structures, raw
    // bytes). A stored field or array off it is damage.
    static size_t storedAlignment(uint32_t type)
    {
        if (type == tpString || type == tpArray) {
            return 4;
        }
        size_t width = keyWidth(int(type));
        return width != 0 ? width : 1;
    }

    dbVarying name;
    dbVarying tableName;
    dbVarying inverse;
    uint32_t type;
    uint32_t offset;
    uint32_t size;
    oid_t hashTable;
    oid_t tTree;
};

struct dbTable {
    dbRecord header;
    dbVarying name;
    dbVarying fields;
    uint32_t fixedSize;
    uint32_t nRows;
    uint32_t nColumns;
    oid_t firstRecord;
    oid_t lastRecord;
};

static_assert(sizeof(dbField) == 44);
static_assert(sizeof(dbTable) == 48);

// Size of the metatable's own descriptor record (876 bytes).
size_t dbMetatableRecordSize();
// Writes the metatable's descriptor record at `rec`, which has
// dbMetatableRecordSize() bytes; its row links and counts start at 0.
void dbWriteMetatableRecord(byte* rec);
