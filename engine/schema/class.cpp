// Builds the field descriptors of a table and works out where each field lies in a stored record.
// A class's describe function returns a ring of sibling descriptors; the table constructor hands
// it to computeLayout, which recurses into structures and array elements, assigns offsets and
// numbers, and threads the fields onto the lists that later steps walk. resolveInverses needs the
// target tables to be known, adoptStoredIndexKinds the index roots. Names are interned, so they
// compare as pointers. The table owns its descriptors and frees them by walking the rings again.
#define DB_SOURCE_UNIT "engine\\class"

#include "zelvo/class.h"
#include "schema/symtab.h"

#include <algorithm>
#include <cstdio>

namespace {}  // namespace

// Starts as a ring of one, the form append expects. Sizes and alignment all take `size`, which
// suits a scalar; describe for strings and computeLayout for structures replace the stored size
// and the alignment.
dbFieldDescriptor::dbFieldDescriptor(const char* fieldName, size_t offset, size_t size, int kinds, const char* inverse,
                                     dbFieldDescriptor* comps)
    : nextSibling(this),
      prevSibling(this),
      name(dbSymbolTable::intern(fieldName)),
      inverseRefName(inverse != nullptr ? dbSymbolTable::intern(inverse) : nullptr),
      indexKinds(uint32_t(kinds)),
      objectOffset(uint32_t(offset)),
      components(comps),
      storedSize(uint32_t(size)),
      objectSize(uint32_t(size)),
      alignment(uint32_t(size))
{}

dbFieldDescriptor::dbFieldDescriptor(const char* fieldName)
    : nextSibling(this),
      prevSibling(this),
      name(dbSymbolTable::intern(fieldName))
{}

// Joins the ring that starts at fd to the end of the ring that starts here, in constant time: A-B
// with C-D appended becomes A-B-C-D. Both tails are read first, because fd's is out of reach once
// fd->prevSibling is overwritten.
void dbFieldDescriptor::append(dbFieldDescriptor* fd)
{
    dbFieldDescriptor* last = prevSibling;
    dbFieldDescriptor* fdLast = fd->prevSibling;
    last->nextSibling = fd;
    fd->prevSibling = last;
    fdLast->nextSibling = this;
    prevSibling = fdLast;
}

void dbFieldType<const char*>::describe(dbFieldDescriptor* fd)
{
    fd->type = dbField::tpString;
    fd->storedSize = 8;
    fd->alignment = 4;
    dbFieldDescriptor* elem = new dbFieldDescriptor("[]", 0, 1, 0);
    elem->type = dbField::tpInt1;
    fd->components = elem;
}

dbTableDescriptor*& dbTableDescriptor::chain()
{
    // A local static exists from the first call on, so tables defined at namespace scope can
    // register in any order of initialization.
    static dbTableDescriptor* head = nullptr;
    return head;
}

dbTableDescriptor::dbTableDescriptor(const char* tableName, dbDatabase* db, size_t classSize, describeFunc describe,
                                     dbTableDescriptor* templ, bool copies)
    : name(dbSymbolTable::intern(tableName)),
      database(db),
      perDatabase(copies),
      boundToDatabase(db != nullptr),
      templateTable(templ),
      buildFieldList(describe)
{
    if (templ == nullptr) {
        nextDeclared = chain();
        chain() = this;
    }
    firstColumn = describe();
    uint32_t attr = dbFieldDescriptor::SameLayout;
    computeLayout(firstColumn, "", sizeof(dbRecord), Hashed | Indexed, attr);
    // Adds the tail padding that sizeof counts, or a class ending in a small member would seem to
    // lack a field: a double and an int32_t end at 12, but the class takes 16.
    objectSize = dbRoundUp(objectSize, objectAlignment);
    if (objectSize < classSize) {
        fprintf(stderr, "Warning: may be not all fields of the class '%s' were described\n", name);
    }
    *nextFieldLink = nullptr;
}

dbTableDescriptor::~dbTableDescriptor()
{
    if (templateTable == nullptr) {
        for (dbTableDescriptor** tp = &chain(); *tp != nullptr; tp = &(*tp)->nextDeclared) {
            if (*tp == this) {
                *tp = nextDeclared;
                break;
            }
        }
    }
    // allFields holds every field of every level but the element descriptors
    // of strings and arrays, which belong to their field; methods end a level
    // and are not on the list either.
    auto destroyLevel = [](dbFieldDescriptor* first, auto& self) -> void {
        if (first == nullptr) {
            return;
        }
        dbFieldDescriptor* fd = first;
        do {
            dbFieldDescriptor* next = fd->nextSibling;
            // A method's components points back to the first field of its own level, so following
            // it would free the level twice.
            if (!fd->isMethod() && fd->components != nullptr) {
                self(fd->components, self);
            }
            delete fd;
            fd = next;
        } while (fd != first);
    };
    destroyLevel(firstColumn, destroyLevel);
}

dbTableDescriptor* dbTableDescriptor::clone()
{
    // Describes the class afresh, so the clone owns its own descriptors. Passing the computed
    // objectSize as the class size keeps the warning about missing fields from appearing again.
    return new dbTableDescriptor(name, nullptr, objectSize, buildFieldList, this, true);
}

dbFieldDescriptor* dbTableDescriptor::findField(const char* internedName) const
{
    // Searches the top level only, and needs at least one column. Names compare by address, so a
    // string that was not interned is not found.
    dbFieldDescriptor* fd = firstColumn;
    do {
        if (fd->name == internedName) {
            return fd;
        }
    } while ((fd = fd->nextSibling) != firstColumn);
    return nullptr;
}

void dbTableDescriptor::resolveInverses()
{
    for (dbFieldDescriptor* fd = inverseList; fd != nullptr; fd = fd->nextInverse) {
        dbTableDescriptor* target = fd->targetTable();
        fd->inverseRef = target->findField(fd->inverseRefName);
        // Both sides must name each other; a missing inverse or a one-way pair stops here.
        dbAssert(fd->inverseRef != NULL && fd->inverseRef->inverseRefName == fd->name);
    }
}

void dbTableDescriptor::adoptStoredIndexKinds()
{
    for (dbFieldDescriptor* fd = allFields; fd != nullptr; fd = fd->nextInTable) {
        if (fd->tTree != 0) {
            fd->indexKinds |= Indexed;
        } else if (fd->hashTable != 0) {
            fd->indexKinds |= Hashed;
        }
    }
}

void dbTableDescriptor::growObject(size_t end, size_t alignment)
{
    objectSize = std::max(objectSize, end);
    objectAlignment = std::max(objectAlignment, alignment);
}

// Lays out one level (a class, a structure or an array element). `base` is
// the offset the level's object starts at, counted as if the application
// object began behind a record header, so that a field keeps SameLayout when
// its stored offset equals base + its object offset. Returns the level's
// alignment.
size_t dbTableDescriptor::computeLayout(dbFieldDescriptor* first, const std::string& prefix, size_t base,
                                        uint32_t indexMask, uint32_t& attr)
{
    size_t levelAlignment = 1;
    dbFieldDescriptor* fd = first;
    do {
        if (fd->isMethod()) {
            if (fd == first) {
                dbAssertionFailed("((void)\"Not empty record\", field != first)", DB_SOURCE_UNIT, __LINE__);
            }
            do {
                if (!fd->isMethod()) {
                    dbAssertionFailed("((void)\"Methods should be specified after variables\", field->method != NULL)",
                                      DB_SOURCE_UNIT, __LINE__);
                }
                // Methods take the offset of the level's first field, which is why a level cannot
                // begin with one.
                fd->storedOffset = first->storedOffset;
                fd->components = first;
                fd->ownerTable = this;
                fd->qualifiedName = prefix + fd->name;
                // The fields of the level have all been placed by now, so the flag is final for
                // it. optimize() picks the variant that works on the record in place.
                if (attr & dbFieldDescriptor::SameLayout) {
                    fd->method = fd->method->optimize();
                }
            } while ((fd = fd->nextSibling) != first);
            break;
        }
        fd->qualifiedName = prefix + fd->name;
        if (prefix.empty()) {
            nColumns += 1;
        }
        fd->ownerTable = this;
        // Index bits survive only where the enclosing field has them too; other bits pass. Indexed
        // on a structure lets its Indexed members stay keys, while the elements of arrays get a
        // mask of 0.
        fd->indexKinds &= indexMask | ~uint32_t(Hashed | Indexed);
        fd->attr = (attr & dbFieldDescriptor::ComponentOfArray) | dbFieldDescriptor::SameLayout;
        if (fd->inverseRefName != nullptr) {
            if (!(!(attr & dbFieldDescriptor::ComponentOfArray)
                  && (fd->type == dbField::tpReference
                      || (fd->type == dbField::tpArray && fd->components->type == dbField::tpReference)))) {
                dbAssertionFailed("!(attr & dbFieldDescriptor::ComponentOfArray) && (field->type == "
                                  "dbField::tpReference || (field->type == dbField::tpArray && "
                                  "field->components->type==dbField::tpReference))",
                                  DB_SOURCE_UNIT, __LINE__);
            }
            fd->nextInverse = inverseList;
            inverseList = fd;
        }
        *nextFieldLink = fd;
        nextFieldLink = &fd->nextInTable;
        fd->fieldNumber = uint32_t(nFields++);

        // objectSize tracks where the described members of the level end in
        // the application object (the class size check below compares it).
        switch (fd->type) {
        case dbField::tpString:
            attr = (attr | dbFieldDescriptor::HasVariableParts) & ~dbFieldDescriptor::SameLayout;
            growObject(fd->objectOffset + sizeof(const char*), alignof(const char*));
            break;
        case dbField::tpArray: {
            size_t savedFixed = fixedSize, savedObject = objectSize, savedAlignment = objectAlignment;
            // Element offsets count from the start of an element, so the fixed part restarts at 0
            // and is restored afterwards; the array itself adds just its slot to the record.
            fixedSize = 0;
            attr = (attr | dbFieldDescriptor::HasVariableParts) & ~dbFieldDescriptor::SameLayout;
            // Set on the array field too, so that the assertion below also refuses an index on the
            // array.
            fd->attr |= dbFieldDescriptor::ComponentOfArray;
            computeLayout(fd->components, fd->qualifiedName, 0, 0, fd->attr);
            // Elements can be used in place only if they also have the same stride in both forms.
            if (fd->components->storedSize != fd->components->objectSize) {
                fd->attr &= ~dbFieldDescriptor::SameLayout;
            }
            fixedSize = savedFixed;
            objectSize = savedObject;
            objectAlignment = savedAlignment;
            growObject(fd->objectOffset + sizeof(dbAnyArray), alignof(dbAnyArray));
            break;
        }
        case dbField::tpStructure: {
            size_t savedFixed = fixedSize, savedObject = objectSize, savedAlignment = objectAlignment;
            // Only the object side restarts: the members go on filling the record's fixed part, so
            // fixedSize - savedFixed gives the stored size.
            objectSize = 0;
            objectAlignment = 1;
            fd->alignment = uint32_t(computeLayout(fd->components, fd->qualifiedName + ".", base + fd->objectOffset,
                                                   fd->indexKinds, fd->attr));
            fd->storedOffset = fd->components->storedOffset;
            attr |= fd->attr & dbFieldDescriptor::HasVariableParts;
            if (!(fd->attr & dbFieldDescriptor::SameLayout)) {
                attr &= ~dbFieldDescriptor::SameLayout;
            }
            fd->storedSize = uint32_t(dbRoundUp(fixedSize - savedFixed, fd->alignment));
            size_t innerAlignment = objectAlignment;
            size_t innerSize = dbRoundUp(objectSize, innerAlignment);
            objectSize = savedObject;
            objectAlignment = savedAlignment;
            growObject(fd->objectOffset + innerSize, innerAlignment);
            break;
        }
        default:
            growObject(fd->objectOffset + fd->objectSize, fd->objectSize);
        }
        if (fd->alignment > levelAlignment) {
            levelAlignment = fd->alignment;
        }
        // A structure's members were placed by the recursion, so only they, and not the structure,
        // enter the index lists.
        if (fd->type != dbField::tpStructure) {
            // With 12 bytes used, a double moves to 16 and ends at 24. If the object has it at 0,
            // that is 12 with the header, the layouts differ and SameLayout goes.
            fixedSize = dbRoundUp(fixedSize, fd->alignment);
            fd->storedOffset = uint32_t(fixedSize);
            fixedSize += fd->storedSize;
            if (base + fd->objectOffset != fd->storedOffset) {
                attr &= ~dbFieldDescriptor::SameLayout;
            }
            if (fd->indexKinds & (Hashed | Indexed)) {
                dbAssert(!(fd->attr & dbFieldDescriptor::ComponentOfArray));
                if (fd->indexKinds & Hashed) {
                    fd->nextHashed = hashedList;
                    hashedList = fd;
                }
                if (fd->indexKinds & Indexed) {
                    fd->nextIndexed = indexedList;
                    indexedList = fd;
                }
            }
        }
    } while ((fd = fd->nextSibling) != first);
    return levelAlignment;
}
