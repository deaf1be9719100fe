// The table checks of the integrity checker: each table's descriptor record
// against itself, its row chain against its descriptor, every stored value
// against what its type allows (fields and arrays at their types' alignment,
// strings and arrays inside their records, a string's size equal to its
// text's, booleans 0 or 1), references to records of the table they name and
// the inverse arrays that list them, and every hash table and T-tree against
// the records of its table.
//
// Nothing read from the file is trusted before it is checked: every oid is
// compared with the index size and its entry's kind before its object is
// read, every string and array with its record's bounds, and every walk is
// bounded (row chains by their counts, T-trees by a visited set, hash chains
// by the table's row count), so a damaged file ends as lines of problems.
//
// The cost is linear in the file (sets of oids are bit vectors indexed by
// oid; an inverse array is read and sorted once, not searched per reference),
// so that a file of millions of records is checked in seconds.
#define DB_SOURCE_UNIT "engine\\tablecheck"

#include "zelvo/database.h"
#include "index/hashtab.h"
#include "index/ttree.h"
#include "storage/report.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The stored description of one table, as the metatable row gives it.
struct StoredTable {
    oid_t id;
    std::string name;
    const dbTable* desc;
    std::vector<const dbField*> fields;
    std::vector<oid_t> rows;
    std::vector<bool> isRow;    // by oid: whether it is on the row chain
    std::set<oid_t> shortRows;  // records shorter than the fixed part: their fields are not read

    bool hasRow(oid_t oid) const { return oid < isRow.size() && isRow[oid]; }
};

// A value of the file read where it lies, whatever that place's alignment
// (a damaged offset may leave it at any byte).
template <class T>
T load(const byte* at)
{
    T v;
    memcpy(&v, at, sizeof v);
    return v;
}

const char* text(const void* unit, const dbVarying& v)
{
    return static_cast<const char*>(unit) + v.offs;
}

// Whether string `v` of a unit that starts `unitPos` bytes into a record of
// `recSize` bytes lies inside [from, recSize) of the record and ends with NUL.
bool stringInside(const byte* rec, size_t recSize, size_t unitPos, const dbVarying& v, size_t from)
{
    size_t pos = unitPos + size_t(v.offs);
    return v.size != 0 && pos >= from && v.size <= recSize && pos <= recSize - v.size
        && rec[pos + v.size - 1] == '\0';
}

// Whether a string that lies inside its record (stringInside) holds no NUL
// before its last byte: its stored size counts its text and the NUL that
// ends it, so an earlier NUL makes every reader see a shorter text.
bool textFillsSize(const byte* rec, size_t unitPos, const dbVarying& v)
{
    return memchr(rec + unitPos + v.offs, '\0', v.size - 1) == nullptr;
}

bool isStoredType(uint32_t type)
{
    return type <= dbField::tpArray || type == dbField::tpStructure || type == dbField::tpRawBinary;
}

bool isTopLevel(const std::string& name)
{
    return name.find('.') == std::string::npos && name.find("[]") == std::string::npos;
}

}  // namespace

// Checks what the tables' descriptor records say against the records, the
// inverse references and the indices. REQUIRES: the object index is sound
// (every object inside the file, none over another: IntegrityCheck).
class dbDatabase::TableCheck {
  public:
    TableCheck(dbDatabase& owner, Report& report) : db(owner), fail(report) {}

    void loadTables();
    void checkFields(const StoredTable& t);

  private:
    dbDatabase& db;
    Report& fail;
    std::vector<StoredTable> tables;
    std::map<std::string, const StoredTable*> byName;

    bool isObject(oid_t oid, unsigned kind) const
    {
        return oid != 0 && oid < db.currIdCount && !(db.currIndex[oid] & dbFreeHandleMarker)
            && (db.currIndex[oid] & dbInternalObjectMarker) == kind;
    }
    bool isRecord(oid_t oid) const { return isObject(oid, 0); }
    size_t recordSize(oid_t oid) const { return reinterpret_cast<const dbRecord*>(db.getRecord(oid))->size; }
    const StoredTable* tableNamed(const char* name) const
    {
        auto it = byName.find(name);
        return it == byName.end() ? nullptr : it->second;
    }
    bool checkDescriptor(oid_t id, const char* what);
    void walkChain(const char* what, const dbTable* desc, std::vector<oid_t>& rows);
    // A value that its type rules out, in a field or in element `element`
    // (-1: none) of an array field.
    struct ValueFault {
        enum Kind { none, outside, unterminated, nulInside, notBoolean, misaligned } kind = none;
        int64_t element = -1;
        uint32_t value = 0;  // the boolean's byte; where the NUL is; the array's offset
        uint32_t size = 0;   // the string's stored size; the array element's alignment
    };
    // A reference field's inverse in its target table, and what was read of
    // it so far: an inverse reference of every record (by oid), or the
    // inverse arrays (sorted) by record.
    struct Inverse {
        const dbField* field = nullptr;
        const dbField* elem = nullptr;
        const StoredTable* target = nullptr;
        std::vector<oid_t> values;
        std::unordered_map<oid_t, std::vector<oid_t>> arrays;
    };
    static ValueFault readField(const byte* rec, size_t recSize, const dbField& f, const dbField* elem,
                                uint32_t fixedSize, std::vector<oid_t>* refs);
    static ValueFault scalarFault(const byte* rec, const dbField& f, size_t unit, int64_t element);
    static ValueFault stringFault(const byte* rec, size_t recSize, size_t unit, const dbField& f, uint32_t fixedSize,
                                  int64_t element);
    void reportFault(const StoredTable& t, oid_t oid, const std::string& fieldName, const dbField& f,
                     const ValueFault& fault);
    Inverse inverseOf(const StoredTable& t, const dbField& f, const StoredTable* target);
    bool refersBack(Inverse& inverse, oid_t ref, oid_t oid);
    std::pair<const byte*, size_t> keyOf(oid_t record, const dbField& f, uint32_t fixedSize) const;
    int walkTtree(const StoredTable& t, oid_t node, int depth, std::set<oid_t>& seen, std::vector<oid_t>& items);
    void checkTtree(const StoredTable& t, const dbField& f);
    bool eachRowOnce(const StoredTable& t, const std::vector<oid_t>& items) const;
    void checkHashTable(const StoredTable& t, const dbField& f);

  public:
    const std::vector<StoredTable>& all() const { return tables; }
};

void dbDatabase::checkTables(std::string& problems)
{
    Report fail(problems);
    TableCheck check(*this, fail);
    check.loadTables();
    for (const StoredTable& t : check.all()) {
        check.checkFields(t);
    }
}

// A descriptor record against itself: its name and field entries inside the
// record, each entry's names after the entries, a known type of the right
// size, each field inside the fixed part (or inside its array's element),
// each array followed by its element, and the column count equal to the
// number of top-level fields. False when the table cannot be checked further.
bool dbDatabase::TableCheck::checkDescriptor(oid_t id, const char* what)
{
    const byte* rec = db.getRecord(id);
    const dbTable* desc = reinterpret_cast<const dbTable*>(rec);
    size_t size = recordSize(id);
    if (size < sizeof(dbTable)) {
        fail("%s: descriptor record %u of %zu bytes is shorter than its head", what, id, size);
        return false;
    }
    size_t entriesEnd = size_t(desc->fields.offs) + size_t(desc->fields.size) * sizeof(dbField);
    if (desc->fields.offs < sizeof(dbTable) || entriesEnd > size) {
        fail("%s: descriptor record %u: its %u field entries lie outside the record", what, id, desc->fields.size);
        return false;
    }
    if (desc->fields.offs % alignof(dbField) != 0) {
        fail("%s: descriptor record %u: its field entries at offset %u are not aligned", what, id, desc->fields.offs);
        return false;
    }
    if (!stringInside(rec, size, 0, desc->name, entriesEnd)) {
        fail("%s: descriptor record %u: its name lies outside the record", what, id);
        return false;
    }
    if (!textFillsSize(rec, 0, desc->name)) {
        fail("%s: descriptor record %u: its name of %u bytes holds a NUL inside", what, id, desc->name.size);
        return false;
    }
    if (desc->fixedSize < sizeof(dbRecord)) {
        fail("%s: fixed part of %u bytes is shorter than the record header", what, desc->fixedSize);
        return false;
    }
    const dbField* fields = reinterpret_cast<const dbField*>(rec + desc->fields.offs);
    std::map<std::string, const dbField*> byField;
    uint32_t columns = 0;
    bool sound = true;
    for (uint32_t i = 0; i < desc->fields.size && sound; i++) {
        const dbField& f = fields[i];
        size_t at = desc->fields.offs + i * sizeof(dbField);
        if (!stringInside(rec, size, at, f.name, entriesEnd) || !stringInside(rec, size, at, f.tableName, entriesEnd)
            || !stringInside(rec, size, at, f.inverse, entriesEnd)) {
            fail("%s: field entry %u: its names lie outside the record", what, i);
            return false;
        }
        if (!textFillsSize(rec, at, f.name) || !textFillsSize(rec, at, f.tableName)
            || !textFillsSize(rec, at, f.inverse)) {
            fail("%s: field entry %u: a name holds a NUL inside", what, i);
            return false;
        }
        std::string name = text(&f, f.name);
        size_t width = f.type == dbField::tpString || f.type == dbField::tpArray ? sizeof(dbVarying)
                                                                                 : dbField::keyWidth(int(f.type));
        size_t element = name.rfind("[]");
        if (!isStoredType(f.type)) {
            fail("%s: field %s has the unknown type %u", what, name.c_str(), f.type);
            sound = false;
        } else if (width != 0 && f.size != width) {
            fail("%s: field %s of type %u has the size %u", what, name.c_str(), f.type, f.size);
            sound = false;
        } else if (f.offset % dbField::storedAlignment(f.type) != 0) {
            fail("%s: field %s of type %u at offset %u is not aligned to %zu bytes", what, name.c_str(), f.type,
                 f.offset, dbField::storedAlignment(f.type));
            sound = false;
        } else if (element == std::string::npos || element + 2 == name.size()) {
            // In the record (an array's element itself is described by its size alone).
            if (element == std::string::npos
                && (f.offset < sizeof(dbRecord) || size_t(f.offset) + f.size > desc->fixedSize)) {
                fail("%s: field %s (offset %u, size %u) lies outside the fixed part of %u bytes", what, name.c_str(),
                     f.offset, f.size, desc->fixedSize);
                sound = false;
            }
        } else {
            auto owner = byField.find(name.substr(0, element + 2));
            if (owner == byField.end() || size_t(f.offset) + f.size > owner->second->size) {
                fail("%s: field %s (offset %u, size %u) lies outside its array element", what, name.c_str(), f.offset,
                     f.size);
                sound = false;
            }
        }
        if (f.type == dbField::tpArray) {
            // The element's entry follows its array.
            size_t next = at + sizeof(dbField);
            bool followed = i + 1 < desc->fields.size && stringInside(rec, size, next, fields[i + 1].name, entriesEnd)
                && name + "[]" == text(&fields[i + 1], fields[i + 1].name);
            if (!followed) {
                fail("%s: array %s is not followed by its element", what, name.c_str());
                sound = false;
            }
        }
        columns += isTopLevel(name) ? 1 : 0;
        byField[name] = &f;
    }
    if (sound && columns != desc->nColumns) {
        fail("%s: %u columns recorded, but %u fields are at the top level", what, desc->nColumns, columns);
    }
    return sound;
}

// Follows a row chain: every link a live record, previous links mirrored,
// the count equal to nRows, no cycle (a record met twice, or more records
// than counted, ends the walk).
void dbDatabase::TableCheck::walkChain(const char* what, const dbTable* desc, std::vector<oid_t>& rows)
{
    oid_t prev = 0;
    std::vector<bool> seen(db.currIdCount);
    for (oid_t oid = desc->firstRecord; oid != 0; oid = reinterpret_cast<const dbRecord*>(db.getRecord(oid))->next) {
        if (!isRecord(oid)) {
            fail("%s: row chain reaches %u, which is no record", what, oid);
            return;
        }
        if (seen[oid]) {
            fail("%s: row chain returns to %u (a cycle)", what, oid);
            return;
        }
        seen[oid] = true;
        if (reinterpret_cast<const dbRecord*>(db.getRecord(oid))->prev != prev) {
            fail("%s: record %u does not link back to %u", what, oid, prev);
        }
        rows.push_back(oid);
        if (rows.size() > desc->nRows) {
            fail("%s: row chain is longer than its %u rows (a cycle?)", what, desc->nRows);
            return;
        }
        prev = oid;
    }
    if (rows.size() != desc->nRows) {
        fail("%s: %zu records on the row chain, %u counted", what, rows.size(), desc->nRows);
    }
    if (desc->lastRecord != prev) {
        fail("%s: last record is %u, the chain ends at %u", what, desc->lastRecord, prev);
    }
}

// The metatable's own descriptor, its rows, each table's descriptor and its
// row chain.
void dbDatabase::TableCheck::loadTables()
{
    checkDescriptor(dbMetatableId, "Metatable");
    const dbTable* meta = reinterpret_cast<const dbTable*>(db.getRecord(dbMetatableId));
    std::vector<oid_t> tableIds;
    walkChain("metatable", meta, tableIds);
    for (oid_t id : tableIds) {
        std::string what = "table #" + std::to_string(id);
        if (!checkDescriptor(id, what.c_str())) {
            continue;
        }
        const dbTable* desc = reinterpret_cast<const dbTable*>(db.getRecord(id));
        StoredTable t{id, text(desc, desc->name), desc, {}, {}, {}, {}};
        const dbField* f = reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(desc) + desc->fields.offs);
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            t.fields.push_back(&f[i]);
        }
        walkChain(t.name.c_str(), desc, t.rows);
        t.isRow.resize(db.currIdCount);
        for (oid_t row : t.rows) {
            t.isRow[row] = true;
        }
        for (oid_t row : t.rows) {
            if (recordSize(row) < desc->fixedSize) {
                fail("%s %u: record of %zu bytes is shorter than its fixed part", t.name.c_str(), row, recordSize(row));
                t.shortRows.insert(row);
            }
        }
        tables.push_back(std::move(t));
    }
    for (const StoredTable& t : tables) {
        byName[t.name] = &t;
    }
}

// Each record, field by field: every value as its type allows, references
// to records of the named table listed in their inverse; then each field's
// indices. The records are read in one pass, each once.
void dbDatabase::TableCheck::checkFields(const StoredTable& t)
{
    struct Column {
        const dbField* f;
        const dbField* elem;  // an array's element entry
        std::string name;
        const StoredTable* target;
        Inverse inverse;
    };
    std::vector<Column> columns;
    for (size_t i = 0; i < t.fields.size(); i++) {
        const dbField* f = t.fields[i];
        std::string fieldName = text(f, f->name);
        if (fieldName.find("[]") != std::string::npos) {
            continue;  // inside an array element: offsets from the element
        }
        const dbField* elem = f->type == dbField::tpArray ? t.fields[i + 1] : nullptr;
        bool refArray = elem != nullptr && elem->type == dbField::tpReference;
        const char* targetName = text(refArray ? elem : f, refArray ? elem->tableName : f->tableName);
        const StoredTable* target = tableNamed(targetName);
        if (target == nullptr && (refArray || f->type == dbField::tpReference)) {
            fail("%s: field %s refers to table %s, which the file does not hold", t.name.c_str(), fieldName.c_str(),
                 targetName);
        }
        if (*text(f, f->inverse) != '\0' && !refArray && f->type != dbField::tpReference) {
            fail("%s: field %s names the inverse %s but is no reference", t.name.c_str(), fieldName.c_str(),
                 text(f, f->inverse));
        }
        Inverse inverse = inverseOf(t, *f, target);
        columns.push_back({f, elem, fieldName, target, std::move(inverse)});
    }
    std::vector<oid_t> refs;
    for (oid_t oid : t.rows) {
        if (t.shortRows.count(oid)) {
            continue;
        }
        const byte* rec = db.getRecord(oid);
        size_t recSize = reinterpret_cast<const dbRecord*>(rec)->size;
        for (Column& c : columns) {
            refs.clear();
            ValueFault fault = readField(rec, recSize, *c.f, c.elem, t.desc->fixedSize, &refs);
            if (fault.kind != ValueFault::none) {
                reportFault(t, oid, c.name, *c.f, fault);
                continue;
            }
            for (oid_t ref : refs) {
                if (ref == 0) {
                    continue;
                }
                if (c.target != nullptr && !c.target->hasRow(ref)) {
                    fail("%s %u: %s refers to %u, which is no %s", t.name.c_str(), oid, c.name.c_str(), ref,
                         c.target->name.c_str());
                    continue;
                }
                if (c.inverse.field != nullptr && ref != oid && !refersBack(c.inverse, ref, oid)) {
                    fail("%s %u: %s refers to %u, whose %s does not refer back", t.name.c_str(), oid, c.name.c_str(),
                         ref, text(c.f, c.f->inverse));
                }
            }
        }
    }
    for (const Column& c : columns) {
        if (c.f->tTree != 0) {
            checkTtree(t, *c.f);
        }
        if (c.f->hashTable != 0) {
            checkHashTable(t, *c.f);
        }
    }
}

// One line for a value its type rules out.
void dbDatabase::TableCheck::reportFault(const StoredTable& t, oid_t oid, const std::string& fieldName,
                                         const dbField& f, const ValueFault& fault)
{
    const char* record = t.name.c_str();
    const char* name = fieldName.c_str();
    std::string element = fault.element < 0 ? std::string() : " element " + std::to_string(fault.element);
    const char* what = fault.element < 0 && f.type == dbField::tpString ? "string" : "array";
    switch (fault.kind) {
    case ValueFault::outside:
        fail("%s %u: %s %s%s lies outside the record's variable part", record, oid, what, name, element.c_str());
        break;
    case ValueFault::unterminated:
        fail("%s %u: string %s%s of %u bytes does not end with a NUL (its stored size disagrees with its text)",
             record, oid, name, element.c_str(), fault.size);
        break;
    case ValueFault::misaligned:
        fail("%s %u: array %s at offset %u is not aligned to its elements' %u bytes", record, oid, name, fault.value,
             fault.size);
        break;
    case ValueFault::nulInside:
        fail("%s %u: string %s%s of %u bytes holds a NUL at byte %u (its text reads shorter)", record, oid, name,
             element.c_str(), fault.size, fault.value);
        break;
    case ValueFault::notBoolean:
        fail("%s %u: boolean %s%s holds %u, not 0 or 1", record, oid, name, element.c_str(), fault.value);
        break;
    case ValueFault::none:
        break;
    }
}

// Field `f` (at the top level, described by a sound descriptor; `elem` the
// element entry of an array) of the record at `rec` of `recSize` bytes,
// whose table's fixed part is `fixedSize` bytes, against what its type
// allows. References (of a reference or an array of references) are
// appended to `refs`. REQUIRES: the record holds its fixed part.
dbDatabase::TableCheck::ValueFault dbDatabase::TableCheck::readField(const byte* rec, size_t recSize,
                                                                     const dbField& f, const dbField* elem,
                                                                     uint32_t fixedSize, std::vector<oid_t>* refs)
{
    switch (f.type) {
    case dbField::tpReference:
        refs->push_back(load<oid_t>(rec + f.offset));
        return {};
    case dbField::tpBool:
        return scalarFault(rec, f, 0, -1);
    case dbField::tpString:
        return stringFault(rec, recSize, 0, f, fixedSize, -1);
    case dbField::tpArray:
        break;
    default:
        return {};  // a value of any bit pattern (and it may sit at any offset)
    }
    dbVarying slot = load<dbVarying>(rec + f.offset);
    if (slot.size == 0) {
        return {};  // an empty array may keep any offset
    }
    size_t elemSize = elem->size;
    if (slot.offs < fixedSize || slot.offs > recSize || elemSize == 0
        || slot.size > (recSize - slot.offs) / elemSize) {
        return {ValueFault::outside};
    }
    uint32_t align = uint32_t(dbField::storedAlignment(elem->type));
    if (slot.offs % align != 0) {
        return {ValueFault::misaligned, -1, slot.offs, align};
    }
    for (uint32_t k = 0; k < slot.size; k++) {
        size_t unit = slot.offs + k * elemSize;
        ValueFault fault;
        if (elem->type == dbField::tpBool) {
            fault = scalarFault(rec, *elem, unit, int64_t(k));
        } else if (elem->type == dbField::tpString) {
            fault = stringFault(rec, recSize, unit, *elem, fixedSize, int64_t(k));
        } else if (elem->type == dbField::tpReference) {
            refs->push_back(load<oid_t>(rec + unit + elem->offset));
        } else {
            break;  // elements of other types hold any bit pattern or are not looked into
        }
        if (fault.kind != ValueFault::none) {
            return fault;
        }
    }
    return {};
}

// A boolean of the unit at `unit` is 0 or 1.
dbDatabase::TableCheck::ValueFault dbDatabase::TableCheck::scalarFault(const byte* rec, const dbField& f, size_t unit,
                                                                       int64_t element)
{
    byte b = rec[unit + f.offset];
    if (b > 1) {
        return {ValueFault::notBoolean, element, b};
    }
    return {};
}

// A string of the unit at `unit` lies in the record's variable part and its
// stored size is its text's and the NUL's.
dbDatabase::TableCheck::ValueFault dbDatabase::TableCheck::stringFault(const byte* rec, size_t recSize, size_t unit,
                                                                       const dbField& f, uint32_t fixedSize,
                                                                       int64_t element)
{
    dbVarying v = load<dbVarying>(rec + unit + f.offset);
    size_t pos = unit + size_t(v.offs);
    if (pos < fixedSize || pos > recSize || v.size > recSize - pos) {
        return {ValueFault::outside, element};
    }
    if (!stringInside(rec, recSize, unit, v, fixedSize)) {
        // No NUL at its end, or no byte at all (an empty string keeps its NUL).
        return {ValueFault::unterminated, element, 0, v.size};
    }
    if (!textFillsSize(rec, unit, v)) {
        const void* nul = memchr(rec + unit + v.offs, '\0', v.size);
        return {ValueFault::nulInside, element,
                uint32_t(static_cast<const byte*>(nul) - (rec + unit + v.offs)), v.size};
    }
    return {};
}

// The inverse field of reference field `f` in `target`: null when there is
// none to check (reported here once when the descriptor names a field the
// target lacks).
dbDatabase::TableCheck::Inverse dbDatabase::TableCheck::inverseOf(const StoredTable& t, const dbField& f,
                                                                  const StoredTable* target)
{
    Inverse inverse;
    const char* name = text(&f, f.inverse);
    if (*name == '\0' || target == nullptr) {
        return inverse;
    }
    for (size_t i = 0; i < target->fields.size(); i++) {
        const char* field = text(target->fields[i], target->fields[i]->name);
        if (strcmp(field, name) == 0 && isTopLevel(field)) {
            inverse.field = target->fields[i];
            inverse.elem = inverse.field->type == dbField::tpArray ? target->fields[i + 1] : nullptr;
        }
    }
    if (inverse.field == nullptr) {
        fail("%s: inverse field %s missing in %s", t.name.c_str(), name, target->name.c_str());
    } else if (inverse.field->type != dbField::tpReference
               && (inverse.elem == nullptr || inverse.elem->type != dbField::tpReference)) {
        fail("%s: inverse field %s of %s is no reference", t.name.c_str(), name, target->name.c_str());
        inverse.field = nullptr;
    }
    inverse.target = target;
    return inverse;
}

// Whether record `ref` of the inverse's table refers back to `oid` through
// the inverse field; also true when that field cannot be read (reported with
// the target's own fields). An array is read and sorted once per record.
bool dbDatabase::TableCheck::refersBack(Inverse& inverse, oid_t ref, oid_t oid)
{
    if (inverse.target->shortRows.count(ref)) {
        return true;
    }
    if (inverse.field->type == dbField::tpReference) {
        if (inverse.values.empty()) {
            // Read in one pass in row order: cheaper than a read of a
            // record in random order for each reference to it.
            inverse.values.resize(db.currIdCount);
            for (oid_t row : inverse.target->rows) {
                if (!inverse.target->shortRows.count(row)) {
                    inverse.values[row] = load<oid_t>(db.getRecord(row) + inverse.field->offset);
                }
            }
        }
        return inverse.values[ref] == oid;
    }
    auto cached = inverse.arrays.find(ref);
    if (cached == inverse.arrays.end()) {
        std::vector<oid_t> back;
        if (readField(db.getRecord(ref), recordSize(ref), *inverse.field, inverse.elem, inverse.target->desc->fixedSize, &back).kind
            != ValueFault::none) {
            return true;
        }
        std::sort(back.begin(), back.end());
        cached = inverse.arrays.emplace(ref, std::move(back)).first;
    }
    return std::binary_search(cached->second.begin(), cached->second.end(), oid);
}

// The key of `record` for an index on field `f`: its address (null when the
// record cannot hold it; a damaged string is reported by checkFields) and length.
std::pair<const byte*, size_t> dbDatabase::TableCheck::keyOf(oid_t record, const dbField& f, uint32_t fixedSize) const
{
    size_t recSize = recordSize(record);
    if (recSize < fixedSize) {
        return {nullptr, 0};
    }
    const byte* rec = db.getRecord(record);
    if (f.type == dbField::tpString) {
        dbVarying slot = load<dbVarying>(rec + f.offset);
        if (!stringInside(rec, recSize, 0, slot, fixedSize)) {
            return {nullptr, 0};
        }
        return {rec + slot.offs, slot.size - 1};
    }
    return {rec + f.offset, f.size};
}

// Walks a T-tree in key order, checking every link and every node's fill and
// balance; returns the subtree's height. Each node is visited once.
int dbDatabase::TableCheck::walkTtree(const StoredTable& t, oid_t node, int depth, std::set<oid_t>& seen,
                                      std::vector<oid_t>& items)
{
    if (node == 0) {
        return 0;
    }
    if (!isObject(node, dbTtreeNode)) {
        fail("%s: T-tree link %u names no T-tree node", t.name.c_str(), node);
        return 0;
    }
    if (depth > 64 || !seen.insert(node).second) {
        fail("%s: T-tree node %u is reached twice (the tree has a cycle)", t.name.c_str(), node);
        return 0;
    }
    dbTtree::Node n = *reinterpret_cast<const dbTtree::Node*>(db.getInternal(node));
    int left = walkTtree(t, n.left, depth + 1, seen, items);
    if (n.nItems < 1 || n.nItems > dbTtree::maxItems) {
        fail("T-tree node %u holds %u items", node, unsigned(n.nItems));
    }
    items.insert(items.end(), n.item, n.item + std::min<int>(n.nItems, dbTtree::maxItems));
    int right = walkTtree(t, n.right, depth + 1, seen, items);
    if (n.balance != right - left || right - left > 1 || left - right > 1) {
        fail("T-tree node %u has balance %d, heights %d and %d", node, int(n.balance), left, right);
    }
    return 1 + std::max(left, right);
}

void dbDatabase::TableCheck::checkTtree(const StoredTable& t, const dbField& f)
{
    const char* field = text(&f, f.name);
    if (!isObject(f.tTree, dbTtreeHeader)) {
        fail("%s.%s: T-tree header %u is no header", t.name.c_str(), field, f.tTree);
        return;
    }
    std::vector<oid_t> items;
    std::set<oid_t> seen;
    walkTtree(t, reinterpret_cast<const dbTtree::Header*>(db.getInternal(f.tTree))->root, 0, seen, items);
    const byte* previous = nullptr;
    for (size_t i = 0; i < items.size(); i++) {
        const byte* key = t.hasRow(items[i]) ? keyOf(items[i], f, t.desc->fixedSize).first : nullptr;
        if (previous != nullptr && key != nullptr && dbTtree::compareKeys(previous, key, int(f.type)) > 0) {
            fail("%s.%s: T-tree items %u and %u are out of order", t.name.c_str(), field, items[i - 1], items[i]);
            break;
        }
        previous = key;
    }
    if (!eachRowOnce(t, items)) {
        fail("%s.%s: the T-tree holds %zu items, not each of the %zu records once", t.name.c_str(), field, items.size(),
             t.rows.size());
    }
}

// Whether `items` names every record of the table exactly once.
bool dbDatabase::TableCheck::eachRowOnce(const StoredTable& t, const std::vector<oid_t>& items) const
{
    if (items.size() != t.rows.size()) {
        return false;
    }
    std::vector<bool> met(t.isRow.size());
    for (oid_t item : items) {
        if (!t.hasRow(item) || met[item]) {
            return false;
        }
        met[item] = true;
    }
    return true;
}

void dbDatabase::TableCheck::checkHashTable(const StoredTable& t, const dbField& f)
{
    const char* field = text(&f, f.name);
    if (!isObject(f.hashTable, dbHashTableHeader)) {
        fail("%s.%s: hash table header %u is no header", t.name.c_str(), field, f.hashTable);
        return;
    }
    dbHashTable::Header h = *reinterpret_cast<const dbHashTable::Header*>(db.getInternal(f.hashTable));
    size_t pages = (size_t(h.size) + 1) / dbHashTable::slotsPerPage;
    if (h.size == 0 || pages == 0 || h.page + pages > db.currIdCount) {
        fail("%s.%s: hash table of size %u has no pages at %u", t.name.c_str(), field, h.size, h.page);
        return;
    }
    for (size_t p = 0; p < pages; p++) {
        if (!isObject(oid_t(h.page + p), dbPageObject)) {
            fail("%s.%s: hash table page %zu (%zu) is no page", t.name.c_str(), field, p, h.page + p);
            return;
        }
    }
    std::vector<oid_t> items;
    for (uint32_t slot = 0; slot < pages * dbHashTable::slotsPerPage; slot++) {
        oid_t page = oid_t(h.page + slot / dbHashTable::slotsPerPage);
        oid_t item = reinterpret_cast<const oid_t*>(db.getInternal(page))[slot % dbHashTable::slotsPerPage];
        for (size_t n = 0; item != 0; n++) {
            if (n > t.rows.size() || !isObject(item, dbHashItem)) {
                fail("%s.%s: hash chain of slot %u is broken", t.name.c_str(), field, slot);
                break;
            }
            dbHashTable::Item it = *reinterpret_cast<const dbHashTable::Item*>(db.getInternal(item));
            items.push_back(it.record);
            auto key = t.hasRow(it.record) ? keyOf(it.record, f, t.desc->fixedSize)
                                                 : std::pair<const byte*, size_t>(nullptr, 0);
            if (key.first != nullptr) {
                uint32_t code = dbHashTable::hashCode(key.first, key.second);
                if (code != it.hash || code % h.size != slot) {
                    fail("%s.%s: record %u is filed under the wrong hash", t.name.c_str(), field, it.record);
                }
            }
            item = it.next;
        }
    }
    if (!eachRowOnce(t, items)) {
        fail("%s.%s: the hash table holds %zu items, not each of the %zu records once", t.name.c_str(), field,
             items.size(), t.rows.size());
    }
}
