// Matching the program's table descriptors against the descriptor records of
// the file at open: identical descriptions are attached, changed ones are
// converted (records rewritten in the new layout) by the process that
// initialises the database, new ones get a descriptor record, and the stored
// indices are made to agree with the declared index kinds.
#define DB_SOURCE_UNIT "engine\\schema"

#include "zelvo/database.h"
#include "storage/store.h"
#include "index/hashtab.h"
#include "index/ttree.h"

#include <cstring>

namespace {

// Offsets in a stored description count from a unit: the record itself for the table's name, the
// dbField itself for a field's names. The result points into the mapped record, so it has to be
// used before anything that may move that record.
const char* str(const void* unit, const dbVarying& v)
{
    return static_cast<const char*>(unit) + v.offs;
}

// The field array lies `fields.offs` bytes from the start of the table's record; soundDescription
// has checked that offset for records read from the file.
dbField* storedFields(dbTable* table)
{
    return reinterpret_cast<dbField*>(reinterpret_cast<byte*>(table) + table->fields.offs);
}

// Whether the text `v` names, relative to `unit`, lies inside [rec, end) and ends with its NUL.
bool textInside(const byte* rec, const byte* end, const void* unit, const dbVarying& v)
{
    const byte* at = static_cast<const byte*>(unit);
    size_t room = size_t(end - at);
    // Sizes include the NUL, so an empty text has size 1 and size 0 is refused. The limit is
    // tested by subtraction because `offs + size` could wrap around: with 100 bytes of room and
    // offs 90, size 10 passes and size 11 fails.
    return at >= rec && at <= end && v.size != 0 && v.offs <= room && v.size <= room - v.offs
        && at[v.offs + v.size - 1] == '\0';
}

// Whether a stored table description (a metatable record of `recSize`
// bytes) is whole: its name, its field array and every field's names lie
// inside the record. Loading the schema reads nothing else of it.
bool soundDescription(const dbTable* table, size_t recSize)
{
    const byte* rec = reinterpret_cast<const byte*>(table);
    const byte* end = rec + recSize;
    // The size test comes first, since the tests after it read members of dbTable. The field count
    // is compared with a quotient rather than multiplied, so a huge count cannot overflow into a
    // small product.
    if (recSize < sizeof(dbTable) || !textInside(rec, end, rec, table->name) || table->fields.offs > recSize
        || table->fields.offs % alignof(dbField) != 0
        || table->fields.size > (recSize - table->fields.offs) / sizeof(dbField)) {
        return false;
    }
    const dbField* fields = reinterpret_cast<const dbField*>(rec + table->fields.offs);
    for (size_t i = 0; i < table->fields.size; i++) {
        const dbField& f = fields[i];
        // Field texts are relative to the field, hence `&f` as the unit. The offset must suit the
        // field's type because conversion later reads the old values through typed pointers.
        if (!textInside(rec, end, &f, f.name) || !textInside(rec, end, &f, f.tableName)
            || !textInside(rec, end, &f, f.inverse) || f.offset % dbField::storedAlignment(f.type) != 0) {
            return false;
        }
    }
    return true;
}

// A field without a reference gives an empty text rather than null, so the comparisons with stored
// names and the strlen calls need no special case.
const char* refTableName(const dbFieldDescriptor* fd)
{
    return fd->refTable != nullptr ? fd->refTable->name : "";
}

const char* inverseName(const dbFieldDescriptor* fd)
{
    return fd->inverseRefName != nullptr ? fd->inverseRefName : "";
}

// Adds up the bytes storeDescription writes: the dbTable, the field array, the table's name and
// three NUL-terminated texts per field. A field named "id" with neither reference nor inverse
// takes 3 + 1 + 1 = 5 bytes besides its dbField. storeDescription does not check for room, so the
// two must be changed together.
size_t descriptionSize(const dbTableDescriptor* desc)
{
    size_t size = sizeof(dbTable) + desc->nFields * sizeof(dbField) + strlen(desc->name) + 1;
    for (const dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable) {
        size += fd->qualifiedName.size() + 1 + strlen(refTableName(fd)) + 1 + strlen(inverseName(fd)) + 1;
    }
    return size;
}

// Relies on the numeric types being numbered up to tpReal8; matchStoredFields uses the same limit
// when it decides which conversions are allowed.
bool isNumeric(uint32_t type)
{
    return type <= dbField::tpReal8;
}

// Converts a stored number of one type into another, the way the language's
// standard conversions do.
void convertNumber(uint32_t fromType, const byte* from, uint32_t toType, byte* to)
{
    // The source value is first widened into `i` or `r`, then written from there in the target
    // type, so each type needs one case for reading and one for writing instead of a case for each
    // pair.
    int64_t i = 0;
    double r = 0;
    bool isReal = fromType == dbField::tpReal4 || fromType == dbField::tpReal8;
    switch (fromType) {
    case dbField::tpBool:
        i = *from != 0;
        break;
    case dbField::tpInt1:
        i = *reinterpret_cast<const int8_t*>(from);
        break;
    case dbField::tpInt2:
        i = *reinterpret_cast<const int16_t*>(from);
        break;
    case dbField::tpInt4:
        i = *reinterpret_cast<const int32_t*>(from);
        break;
    case dbField::tpInt8:
        i = *reinterpret_cast<const int64_t*>(from);
        break;
    case dbField::tpReal4:
        r = *reinterpret_cast<const float*>(from);
        break;
    case dbField::tpReal8:
        r = *reinterpret_cast<const double*>(from);
        break;
    }
    // A real bound for an integer type goes through `i`: 3.9 gives 3, -3.9 gives -3 and NaN gives
    // 0. The range has to be tested before the cast, which is undefined for values outside
    // int64_t.
    if (isReal && toType != dbField::tpReal4 && toType != dbField::tpReal8) {
        // Truncation toward zero; values beyond 64 bits saturate rather than
        // being undefined.
        i = r != r ? 0 : r >= 9.2233720368547758e18 ? INT64_MAX : r <= -9.2233720368547758e18 ? INT64_MIN : int64_t(r);
    } else if (!isReal) {
        r = double(i);
    }
    // Narrower integers keep just the low bits of `i`, so 300 stored into a tpInt1 becomes 44.
    // Saturation applies at 64 bits alone: a real 1e10 fits `i` and is then cut to 1410065408 for
    // a tpInt4.
    switch (toType) {
    // A real source is tested through `r`, not through the truncated `i`, so 0.5 becomes true.
    case dbField::tpBool:
        *to = isReal ? r != 0 : i != 0;
        break;
    case dbField::tpInt1:
        *reinterpret_cast<int8_t*>(to) = int8_t(i);
        break;
    case dbField::tpInt2:
        *reinterpret_cast<int16_t*>(to) = int16_t(i);
        break;
    case dbField::tpInt4:
        *reinterpret_cast<int32_t*>(to) = int32_t(i);
        break;
    case dbField::tpInt8:
        *reinterpret_cast<int64_t*>(to) = i;
        break;
    case dbField::tpReal4:
        *reinterpret_cast<float*>(to) = fromType == dbField::tpReal8 ? float(r) : isReal ? float(r) : float(i);
        break;
    case dbField::tpReal8:
        *reinterpret_cast<double*>(to) = isReal ? r : double(i);
        break;
    }
}

// Size of a record converted to the new layout: the new fixed part plus the
// old variable parts of the fields that remain.
size_t convertedSize(dbFieldDescriptor* first, byte* old, size_t size)
{
    // `size` is a running total that the caller starts with the new fixed size; each level adds
    // its variable parts and hands the total on. convertRecord writes into a record of this size
    // without checking, so both must visit the fields in the same order and count the same bytes.
    dbFieldDescriptor* fd = first;
    do {
        // The walk ends here rather than skipping the field, so stored fields have to precede
        // methods and other unstored kinds among the siblings. convertRecord stops at the same
        // point.
        if (fd->isMethod() || fd->type > dbField::tpRawBinary) {
            break;
        }
        bool isNew = fd->storedTypeBefore == dbField::tpNotStored;
        if (fd->type == dbField::tpString) {
            // A new string still needs one byte for its NUL, while a new array is empty and adds
            // nothing.
            size += isNew ? 1 : reinterpret_cast<dbVarying*>(old + fd->storedOffsetBefore)->size;
        } else if (fd->type == dbField::tpArray && !isNew) {
            const dbVarying& a = *reinterpret_cast<dbVarying*>(old + fd->storedOffsetBefore);
            dbFieldDescriptor* elem = fd->components;
            // Element storage is aligned before the elements' fixed parts are added: at size 45,
            // three 16-byte elements with alignment 8 give 48 + 48 = 96. What the elements hold in
            // variable parts is added by the loop below.
            size = dbRoundUp(size, elem->alignment) + a.size * elem->storedSize;
            if (fd->attr & dbFieldDescriptor::HasVariableParts) {
                for (size_t i = 0; i < a.size; i++) {
                    size = convertedSize(elem, old + a.offs + i * elem->storedSizeBefore, size);
                }
            }
        } else if (fd->type == dbField::tpStructure) {
            // A nested structure's fixed part is already in the enclosing fixed size, and its
            // fields' offsets count from the same base, so `old` is passed on unchanged.
            size = convertedSize(fd->components, old, size);
        }
    } while ((fd = fd->nextSibling) != first);
    // The sibling list is circular, which is why the loop ends on returning to `first` and not on
    // null.
    return size;
}

// Writes one level of the new image `dst` from the old image `src`; variable
// parts go from offset v on. Returns the next free offset.
size_t convertRecord(dbFieldDescriptor* first, byte* dst, byte* src, size_t v)
{
    // `dst` and `src` are the bases of the current level, a whole record or one array element, and
    // field offsets as well as `v` are relative to them. The images must not overlap, since the
    // old one is read while the new one is being written.
    dbFieldDescriptor* fd = first;
    do {
        if (fd->isMethod() || fd->type > dbField::tpRawBinary) {
            break;
        }
        bool isNew = fd->storedTypeBefore == dbField::tpNotStored;
        byte* to = dst + fd->storedOffset;
        byte* from = src + fd->storedOffsetBefore;
        switch (fd->type) {
        case dbField::tpString: {
            dbVarying& s = *reinterpret_cast<dbVarying*>(to);
            if (isNew) {
                dst[v] = '\0';
                s.size = 1;
            } else {
                s.size = reinterpret_cast<dbVarying*>(from)->size;
                // The stored size includes the NUL, so the copy brings the terminator along.
                memcpy(dst + v, src + reinterpret_cast<dbVarying*>(from)->offs, s.size);
            }
            s.offs = uint32_t(v);
            v += s.size;
            break;
        }
        case dbField::tpReference:
            *reinterpret_cast<oid_t*>(to) = isNew ? 0 : *reinterpret_cast<oid_t*>(from);
            break;
        case dbField::tpArray: {
            dbVarying& a = *reinterpret_cast<dbVarying*>(to);
            if (isNew) {
                a.size = a.offs = 0;
                break;
            }
            const dbVarying& old = *reinterpret_cast<dbVarying*>(from);
            dbFieldDescriptor* elem = fd->components;
            // Alignment is applied to the address, as `dst` may be an element inside an array; the
            // result is turned back into an offset from `dst`.
            size_t start = dbRoundUp(size_t(dst + v), elem->alignment) - size_t(dst);
            a.size = old.size;
            a.offs = uint32_t(start);
            // `w` starts just behind the fixed parts of the whole array, seen from element 0, and
            // drops by one element size per step because the next element's base lies that much
            // further on. Two 16-byte elements holding 5-byte strings: 32, 37, then 21 seen from
            // element 1, 26, and finally 10. The leftover 10 is the total of the variable parts,
            // so `v` becomes start + 32 + 10.
            size_t w = old.size * elem->storedSize;  // relative to each element, as in packing
            for (size_t i = 0; i < old.size; i++) {
                w = convertRecord(elem, dst + start + i * elem->storedSize, src + old.offs + i * elem->storedSizeBefore,
                                  w);
                w -= elem->storedSize;
            }
            v = start + old.size * elem->storedSize + w;
            break;
        }
        case dbField::tpStructure:
            v = convertRecord(fd->components, dst, src, v);
            break;
        case dbField::tpRawBinary:
            // Clearing the whole field first leaves zeros behind the old bytes when it has grown;
            // when it has shrunk, the copy is cut to the new size.
            memset(to, 0, fd->storedSize);
            if (fd->storedTypeBefore == dbField::tpRawBinary) {
                memcpy(to, from, std::min(fd->storedSize, fd->storedSizeBefore));
            }
            break;
        default:
            // A number that is new in the layout stays zero, as does one whose former type was not
            // numeric.
            memset(to, 0, fd->storedSize);
            if (!isNew && isNumeric(fd->storedTypeBefore)) {
                convertNumber(fd->storedTypeBefore, from, fd->type, to);
            }
        }
    } while ((fd = fd->nextSibling) != first);
    return v;
}

}  // namespace

// Searches just the tables attached to this database, by exact name; null when there is none.
dbTableDescriptor* dbDatabase::findTable(const char* tableName) const
{
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextAttached) {
        if (strcmp(t->name, tableName) == 0) {
            return t;
        }
    }
    return nullptr;
}

bool dbDatabase::sameDescription(dbTableDescriptor* desc, dbTable* table)
{
    // Equal field counts are required first, because the loop below advances `field` once per
    // descriptor field and has no other bound on the stored array.
    if (table->nColumns != desc->nColumns || table->fields.size != desc->nFields
        || table->fixedSize != desc->fixedSize) {
        return false;
    }
    dbField* field = storedFields(table);
    // Both sequences are walked in step, so the same fields in a different order count as a
    // different description.
    for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable, field++) {
        if (fd->qualifiedName != str(field, field->name) || strcmp(refTableName(fd), str(field, field->tableName)) != 0
            || strcmp(inverseName(fd), str(field, field->inverse)) != 0 || fd->storedOffset != field->offset
            || fd->type != field->type) {
            return false;
        }
        // The stored index oids are copied while comparing, so after a full match the descriptor
        // is ready for alignIndices without a second pass.
        fd->tTree = field->tTree;
        fd->hashTable = field->hashTable;
    }
    return true;
}

bool dbDatabase::matchStoredFields(dbTableDescriptor* desc, dbTable* table)
{
    // Pairs declared fields with stored ones by qualified name and notes each one's former type,
    // offset and size for convertedSize and convertRecord. The result is true when the records can
    // stay as they are, even if the description itself must be rewritten, for example for a
    // changed inverse name.
    size_t nFields = table->fields.size;
    size_t nMatches = 0;
    bool same = nFields == desc->nFields;
    dbField* fields = storedFields(table);
    for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable) {
        // Stays in place if no stored field has this name, which is how conversion recognises a
        // new field and gives it an empty or zero value.
        fd->storedTypeBefore = dbField::tpNotStored;
        for (size_t i = 0; i < nFields; i++) {
            dbField* field = &fields[i];
            if (fd->qualifiedName != str(field, field->name)) {
                continue;
            }
            // Allowed are references to the same table, any number to any number, string to
            // string, and an unchanged type from tpArray up.
            if (!((fd->type == dbField::tpReference && field->type == dbField::tpReference
                   && strcmp(str(field, field->tableName), fd->refTable->name) == 0)
                  || (fd->type <= dbField::tpReal8 && field->type <= dbField::tpReal8)
                  || (fd->type == dbField::tpString && field->type == dbField::tpString)
                  || (fd->type >= dbField::tpArray && fd->type == field->type))) {
                dbAssertionFailed("((void)\"field can be converted to new format\", (fd->type == dbField::tpReference "
                                  "&& field->type == dbField::tpReference && strcmp((char*)field + "
                                  "field->tableName.offs, fd->refTable->name) == 0) || (fd->type <= dbField::tpReal8 "
                                  "&& field->type <= dbField::tpReal8) || (fd->type == dbField::tpString && "
                                  "field->type == dbField::tpString) || (fd->type >= dbField::tpArray && fd->type == "
                                  "field->type))",
                                  DB_SOURCE_UNIT, __LINE__);
            }
            nMatches += 1;
            fd->storedTypeBefore = field->type;
            fd->storedOffsetBefore = field->offset;
            fd->storedSizeBefore = field->size;
            if (field->type != fd->type || field->offset != fd->storedOffset) {
                same = false;
            }
            // An index is kept only if the field's type is unchanged. Otherwise its oid stays in
            // the stored description, where rewriteDescription finds and drops it, and
            // alignIndices builds a new one if the field is still declared indexed.
            if (field->type == fd->type) {
                // Taken over: clear it so that rewriting the description does not drop it.
                if ((fd->indexKinds & Hashed) && field->hashTable != 0) {
                    fd->hashTable = field->hashTable;
                    field->hashTable = 0;
                }
                if ((fd->indexKinds & Indexed) && field->tTree != 0) {
                    fd->tTree = field->tTree;
                    field->tTree = 0;
                }
            }
            break;
        }
    }
    // An unmatched stored field means its data would be lost. convertTable is reached only for
    // tables with rows, so a field can go from an empty table without coming here.
    if (nFields != nMatches) {
        dbAssertionFailed("((void)\"field can be removed only from empty table\", nFields==nMatches)", DB_SOURCE_UNIT,
                          __LINE__);
    }
    return same;
}

void dbDatabase::storeDescription(dbTableDescriptor* desc, dbTable* table)
{
    // Lays out the record as dbTable, field array, then texts, in a record of at least
    // descriptionSize bytes. Row count, chain ends and index oids are reset to zero:
    // rewriteDescription puts the first two back, and alignIndices fills in the oids.
    byte* rec = reinterpret_cast<byte*>(table);
    table->fields.size = uint32_t(desc->nFields);
    table->fields.offs = sizeof(dbTable);
    table->fixedSize = uint32_t(desc->fixedSize);
    table->nRows = 0;
    table->nColumns = uint32_t(desc->nColumns);
    table->firstRecord = table->lastRecord = 0;
    size_t pos = sizeof(dbTable) + desc->nFields * sizeof(dbField);
    // Appends one text with its NUL at `pos` and records its offset from `unit`, the form that str
    // reads back.
    auto put = [&](const char* s, const byte* unit, dbVarying& v) {
        size_t n = strlen(s) + 1;
        memcpy(rec + pos, s, n);
        v.size = uint32_t(n);
        v.offs = uint32_t(rec + pos - unit);
        pos += n;
    };
    put(desc->name, rec, table->name);
    dbField* field = storedFields(table);
    for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable, field++) {
        const byte* unit = reinterpret_cast<byte*>(field);
        put(fd->qualifiedName.c_str(), unit, field->name);
        put(refTableName(fd), unit, field->tableName);
        put(inverseName(fd), unit, field->inverse);
        field->type = fd->type;
        field->offset = fd->storedOffset;
        field->size = fd->storedSize;
        field->hashTable = 0;
        field->tTree = 0;
    }
}

void dbDatabase::attachTable(dbTableDescriptor* desc, oid_t tableId)
{
    // A nonzero tableId marks a descriptor as attached. Its list link and oids have room for one
    // database, so a second attachment would break the first one's list.
    if (desc->tableId != 0) {
        dbAssertionFailed("((void)\"Table can be used only in one database\", table->tableId == 0)", DB_SOURCE_UNIT,
                          __LINE__);
    }
    desc->tableId = tableId;
    desc->database = this;
    desc->nextAttached = tables;
    tables = desc;
}

void dbDatabase::addTable(dbTableDescriptor* desc)
{
    // The record is allocated before attaching because the descriptor needs its oid, and getRecord
    // supplies the address to write to.
    oid_t oid = allocateRecord(dbMetatableId, descriptionSize(desc));
    attachTable(desc, oid);
    storeDescription(desc, reinterpret_cast<dbTable*>(getRecord(oid)));
}

void dbDatabase::dropIndex(dbFieldDescriptor*, oid_t hashTable, oid_t tTree)
{
    if (hashTable != 0) {
        dbHashTable::drop(this, hashTable);
    }
    if (tTree != 0) {
        dbTtree::drop(this, tTree);
    }
}

void dbDatabase::rewriteDescription(dbTableDescriptor* desc, oid_t tableId)
{
    // The row count and chain ends are saved before the record is overwritten, since
    // storeDescription zeroes them and the rows could no longer be reached.
    attachTable(desc, tableId);
    dbTable* stored = reinterpret_cast<dbTable*>(getRecord(tableId));
    uint32_t nRows = stored->nRows;
    oid_t first = stored->firstRecord, last = stored->lastRecord;
    // Drops the indices still named in the stored description; those matchStoredFields handed to
    // the descriptor read as zero here and survive. The record is looked up again after each drop
    // instead of keeping a pointer across it.
    for (size_t i = 0; i < stored->fields.size; i++) {
        dbField& field = storedFields(stored)[i];
        dropIndex(nullptr, field.hashTable, field.tTree);
        stored = reinterpret_cast<dbTable*>(getRecord(tableId));
    }
    dbTable* table = reinterpret_cast<dbTable*>(resizeRecord(tableId, descriptionSize(desc)));
    storeDescription(desc, table);
    table->nRows = nRows;
    table->firstRecord = first;
    table->lastRecord = last;
}

void dbDatabase::convertTable(oid_t tableId, dbTableDescriptor* desc)
{
    // A writable record is needed because matchStoredFields clears the oids of indices it takes
    // over. It has to run before rewriteDescription, which overwrites the old field descriptions
    // it reads.
    dbTable* table = reinterpret_cast<dbTable*>(writableRecord(tableId));
    if (matchStoredFields(desc, table)) {
        rewriteDescription(desc, tableId);
        return;
    }
    rewriteDescription(desc, tableId);
    table = reinterpret_cast<dbTable*>(getRecord(tableId));
    // Damage met on the way merely ends the loop; loadSchema tests the damaged status before it
    // commits.
    for (oid_t oid = firstInChain(table->firstRecord); oid != 0 && !status().damaged;) {
        if (isDamaged(getRecord(oid))) {
            break;  // reported; the open fails
        }
        // The old place is kept as an offset and added to `baseAddr` anew after resizeRecord, so
        // the address is right even if the resize changes the base.
        offs_t oldPos = currIndex[oid];
        size_t size = convertedSize(desc->firstColumn, baseAddr + oldPos, desc->fixedSize);
        // A committed record always gets a new place, so the old image stays readable.
        byte* rec = resizeRecord(oid, size);
        // With both images in one place, convertRecord would overwrite old fields before reading
        // them.
        dbAssert(currIndex[oid] != oldPos);
        convertRecord(desc->firstColumn, rec, baseAddr + oldPos, desc->fixedSize);
        oid = reinterpret_cast<dbRecord*>(rec)->next;
    }
}

bool dbDatabase::alignIndices(bool alter, dbTableDescriptor* desc)
{
    // Without `alter`, a table already committed must have exactly the declared indices, or the
    // result is false. One added in this transaction may still get its first indices.
    bool existing = store->isCommittedVersion(desc->tableId);
    bool changed = false;
    std::vector<dbFieldDescriptor*> createdHash, createdTree;
    size_t nRows = reinterpret_cast<dbTable*>(getRecord(desc->tableId))->nRows;
    for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable) {
        if (fd->type == dbField::tpStructure) {
            continue;
        }
        if ((fd->indexKinds & Hashed) && fd->hashTable == 0) {
            if (!alter && existing) {
                return false;
            }
            fd->hashTable = dbHashTable::create(this, nRows);
            createdHash.push_back(fd);
        } else if (!(fd->indexKinds & Hashed) && fd->hashTable != 0) {
            if (!alter) {
                return false;
            }
            // Only the descriptor forgets the index here. The stored description keeps the oid
            // until the last loop, which sees the difference and drops the index.
            fd->hashTable = 0;
            changed = true;
        }
        if ((fd->indexKinds & Indexed) && fd->tTree == 0) {
            if (!alter && existing) {
                return false;
            }
            fd->tTree = dbTtree::create(this);
            createdTree.push_back(fd);
        } else if (!(fd->indexKinds & Indexed) && fd->tTree != 0) {
            if (!alter) {
                return false;
            }
            fd->tTree = 0;
            changed = true;
        }
    }
    // The new indices are filled together in a single pass over the rows, after the loop above has
    // created each of them.
    if (!createdHash.empty() || !createdTree.empty()) {
        store->markModified();
        for (oid_t oid = firstInChain(reinterpret_cast<dbTable*>(getRecord(desc->tableId))->firstRecord);
             oid != 0 && !status().damaged; oid = nextInChain(oid)) {
            for (dbFieldDescriptor* fd : createdHash) {
                dbHashTable::insert(this, fd->hashTable, oid, fd->type, fd->storedOffset, 2 * nRows);
            }
            for (dbFieldDescriptor* fd : createdTree) {
                dbTtree::insert(this, fd->tTree, oid, fd->type, fd->storedOffset);
            }
        }
    } else if (!changed) {
        return true;
    }
    // Brings the stored oids in line with the descriptor's. The asserts hold that an index is
    // either created or removed, not exchanged for another in one step.
    dbTable* table = reinterpret_cast<dbTable*>(writableRecord(desc->tableId));
    dbField* field = storedFields(table);
    for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable, field++) {
        if (field->hashTable != fd->hashTable) {
            if (field->hashTable != 0) {
                dbAssert(fd->hashTable == 0);
                dbHashTable::drop(this, field->hashTable);
                table = reinterpret_cast<dbTable*>(getRecord(desc->tableId));
                // The drop may have moved the record, so `field` is found again by its number
                // instead of continuing from the old pointer.
                field = storedFields(table) + fd->fieldNumber;
            }
            field->hashTable = fd->hashTable;
        }
        if (field->tTree != fd->tTree) {
            if (field->tTree != 0) {
                dbAssert(fd->tTree == 0);
                dbTtree::drop(this, field->tTree);
                table = reinterpret_cast<dbTable*>(getRecord(desc->tableId));
                field = storedFields(table) + fd->fieldNumber;
            }
            field->tTree = fd->tTree;
        }
    }
    return true;
}

bool dbDatabase::loadSchema(bool alter)
{
    bool readOnly = store->accessType == dbReadOnly;
    if (!beginTransaction(!readOnly)) {
        return false;
    }
    dbTable* meta = reinterpret_cast<dbTable*>(getRecord(dbMetatableId));
    // The metatable is checked before its rows are followed. A row count above the number of oids
    // can only be damage, and `nRows` bounds the searches below.
    if (isDamaged(meta) || !soundDescription(meta, meta->header.size) || meta->nRows > currIdCount) {
        reportError(dbErrOpen, "Database file was corrupted: damaged metatable", 0);
        return false;
    }
    oid_t firstRow = meta->firstRecord;
    size_t nRows = meta->nRows;
    // Shared by the searches of successive tables: each resumes where the last one ended and wraps
    // to the first row. With rows A, B, C declared in that order, B is found at the second look,
    // without a fresh start from the metatable's head.
    oid_t position = firstRow;
    for (dbTableDescriptor* declared = dbTableDescriptor::chain(); declared != nullptr;
         declared = declared->nextDeclared) {
        // A descriptor held by another database is passed over, unless it is perDatabase: then
        // this database works with a clone, which detachTables deletes.
        if (!(declared->database == nullptr || declared->database == this || declared->perDatabase)) {
            continue;
        }
        if (declared->database == this && declared->tableId != 0) {
            continue;  // already attached by an earlier open of this object
        }
        dbTableDescriptor* desc = declared->perDatabase ? declared->clone() : declared;
        for (dbFieldDescriptor* fd = desc->allFields; fd != nullptr; fd = fd->nextInTable) {
            // Index oids belong to one file, so values left from an earlier open must not be taken
            // for indices of this one.
            fd->tTree = fd->hashTable = 0;
        }
        oid_t found = 0;
        for (size_t i = 0; i < nRows && position != 0; i++) {
            dbTable* row = reinterpret_cast<dbTable*>(getRecord(position));
            if (isDamaged(row) || !soundDescription(row, row->header.size)) {
                reportError(dbErrOpen, "Database file was corrupted: damaged table descriptor", 0);
                return false;
            }
            if (strcmp(str(row, row->name), desc->name) == 0) {
                found = position;
                break;
            }
            position = row->header.next != 0 ? row->header.next : firstRow;
        }
        if (found != 0) {
            dbTable* row = reinterpret_cast<dbTable*>(getRecord(found));
            if (sameDescription(desc, row)) {
                attachTable(desc, found);
            } else if (!alter) {
                reportError(dbErrOpen, "Incompatible class definition in application", 0);
                return false;
            } else {
                store->markModified();
                // An empty table has no records to convert, so its description is replaced without
                // matching fields; this lets fields be removed or changed to any type.
                if (row->nRows != 0) {
                    convertTable(found, desc);
                } else {
                    rewriteDescription(desc, found);
                }
            }
            desc->adoptStoredIndexKinds();
        } else {
            if (readOnly) {
                reportError(dbErrOpen, "New table definition can not be added to read only database", 0);
                return false;
            }
            addTable(desc);
            store->markModified();
        }
        // A read-only open uses the indices as stored, since creating or dropping them would write
        // to the file.
        if (!readOnly && !alignIndices(alter, desc)) {
            reportError(dbErrOpen, "Failed to alter indices with active applications", 0);
            rollback();
            return false;
        }
    }
    // Clones still refer to the shared descriptors they were copied from. Each such reference is
    // turned to this database's own clone, which can be done only once the tables are attached, as
    // a field may refer to a table declared later.
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextAttached) {
        if (t->templateTable == nullptr) {
            continue;
        }
        for (dbFieldDescriptor* fd = t->allFields; fd != nullptr; fd = fd->nextInTable) {
            for (dbTableDescriptor* copy = tables; fd->refTable != nullptr && copy != nullptr;
                 copy = copy->nextAttached) {
                if (copy->templateTable == fd->refTable) {
                    fd->refTable = copy;
                    break;
                }
            }
        }
    }
    // Conversion and index filling stop quietly at a damaged record, so this test must come before
    // the commit, or half-converted tables would be stored.
    if (status().damaged) {
        reportError(dbErrOpen, "Database file was corrupted: damaged tables", 0);
        return false;
    }
    for (dbTableDescriptor* t = tables; t != nullptr; t = t->nextAttached) {
        t->resolveInverses();
    }
    if (!commit()) {  // the file could not grow for the new definitions
        reportError(dbErrOpen, "Failed to store the table definitions", 0);
        return false;
    }
    return true;
}

void dbDatabase::detachTables()
{
    for (dbTableDescriptor* t = tables; t != nullptr;) {
        // Read before the descriptor is deleted or its link cleared.
        dbTableDescriptor* next = t->nextAttached;
        t->tableId = 0;
        t->nextAttached = nullptr;
        // Clones were made by loadSchema and end here. Declared descriptors live on with tableId
        // 0, so a later open can attach them again; one with boundToDatabase also keeps its
        // `database`, which loadSchema checks when choosing tables.
        if (t->templateTable != nullptr) {
            delete t;
        } else if (!t->boundToDatabase) {
            t->database = nullptr;
        }
        t = next;
    }
    tables = nullptr;
}
