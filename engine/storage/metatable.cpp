// The metatable's own record, which a new file's layout holds (zelvo/metatable.h).
#include "zelvo/metatable.h"

#include <cstring>

namespace {

// The offset counts from the start of the table record for a top-level entry, but from the start
// of one array element for an entry named "fields[].x". That is why "name" stands at 12 and
// "fields[].name" at 0.
struct MetaField {
    const char* name;
    dbField::FieldTypes type;
    uint32_t size;
    uint32_t offset;
};

// The descriptor record format above, described in its own terms.
const MetaField metaFields[] = {
    {"name", dbField::tpString, 8, 12},
    {"fields", dbField::tpArray, 8, 20},
    {"fields[]", dbField::tpStructure, 44, 0},
    {"fields[].name", dbField::tpString, 8, 0},
    {"fields[].tableName", dbField::tpString, 8, 8},
    {"fields[].inverse", dbField::tpString, 8, 16},
    {"fields[].type", dbField::tpInt4, 4, 24},
    {"fields[].offset", dbField::tpInt4, 4, 28},
    {"fields[].size", dbField::tpInt4, 4, 32},
    {"fields[].hashTable", dbField::tpReference, 4, 36},
    {"fields[].tTree", dbField::tpReference, 4, 40},
    {"fixedSize", dbField::tpInt4, 4, 28},
    {"nRows", dbField::tpInt4, 4, 32},
    {"nColumns", dbField::tpInt4, 4, 36},
};
const uint32_t metaFieldCount = sizeof metaFields / sizeof metaFields[0];
// Counts only the top-level entries: name, fields, fixedSize, nRows and nColumns. The other nine
// of the 14 describe the array element and its members.
const uint32_t metaColumnCount = 5;
const char metaTableName[] = "Metatable";

// Copies a NUL-terminated string to base + pos and describes it relative to `unit`.
uint32_t putString(byte* base, uint32_t pos, const char* s, byte* unit, dbVarying& v)
{
    // The terminator is counted, so an empty string still takes one byte and gets size 1.
    uint32_t n = uint32_t(strlen(s)) + 1;
    memcpy(base + pos, s, n);
    v.size = n;
    v.offs = uint32_t(base + pos - unit);
    return pos + n;
}

}  // namespace

size_t dbMetatableRecordSize()
{
    // Must add up to exactly what dbWriteMetatableRecord lays down, in any order: the fixed part,
    // the field array, then the packed strings. The strings take 212 bytes: 10 for the table name
    // with its terminator, 202 for the fields.
    size_t n = sizeof(dbTable) + metaFieldCount * sizeof(dbField) + sizeof metaTableName;
    for (const MetaField& f : metaFields) {
        n += strlen(f.name) + 1 + 2;  // the name, and empty table and inverse names
    }
    return n;
}

// The caller provides at least dbMetatableRecordSize() bytes at rec; nothing here checks the room.
void dbWriteMetatableRecord(byte* rec)
{
    dbTable* table = reinterpret_cast<dbTable*>(rec);
    // Clears the fixed part alone, so members not set below, such as the row count, read as zero.
    memset(rec, 0, sizeof(dbTable));
    table->header.size = uint32_t(dbMetatableRecordSize());
    table->fields.size = metaFieldCount;
    table->fields.offs = sizeof(dbTable);
    table->fixedSize = sizeof(dbTable);
    table->nColumns = metaColumnCount;
    dbField* fields = reinterpret_cast<dbField*>(rec + sizeof(dbTable));
    uint32_t pos = sizeof(dbTable) + metaFieldCount * sizeof(dbField);
    pos = putString(rec, pos, metaTableName, rec, table->name);
    for (uint32_t i = 0; i < metaFieldCount; i++) {
        dbField& f = fields[i];
        // A field's strings are located from its own array entry, not from the record as the table
        // name is.
        byte* entry = reinterpret_cast<byte*>(&f);
        pos = putString(rec, pos, metaFields[i].name, entry, f.name);
        pos = putString(rec, pos, "", entry, f.tableName);
        pos = putString(rec, pos, "", entry, f.inverse);
        f.type = metaFields[i].type;
        f.offset = metaFields[i].offset;
        f.size = metaFields[i].size;
        f.hashTable = 0;
        f.tTree = 0;
    }
}
