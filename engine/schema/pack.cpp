// The stored record format and the moves between application objects and
// records.
//
// Record (positions from the record start, which is a multiple of 16):
//   0          u32   size in bytes, header, fixed and variable part included
//   4          u32   next record of the table (0 for the last)
//   8          u32   previous record of the table (0 for the first)
//   12         ...   the fields, each at its stored offset
//   fixedSize  ...   variable part: string characters and array elements, in packing order
//
// Field images: integers, reals and references little-endian at their stored
// offset; a string is {size with NUL, offset} with its characters and NUL in
// the variable part (not aligned); an array is {count, offset} with its
// elements' fixed images at the offset, aligned to the element's alignment,
// followed by the elements' own variable parts. Offsets are relative to the
// enclosing unit: the record start, or the start of the array element.
#define DB_SOURCE_UNIT "engine\\pack"

#include "schema/changedkeys.h"
#include "zelvo/class.h"

#include <cstring>

namespace {

template <class T>
T& at(byte* base, size_t offset)
{
    return *reinterpret_cast<T*>(base + offset);
}

template <class T>
const T& at(const byte* base, size_t offset)
{
    return *reinterpret_cast<const T*>(base + offset);
}

byte* arrayData(const dbAnyArray& arr)
{
    return static_cast<byte*>(arr.elements());
}

// The stored fields of a level (a class, a structure or an array element)
// in order, for a range-based for: the walk every routine below shares. The
// level's methods come last and end it. A structure is one field of its
// level, which each routine enters in its own way (its fields' stored
// offsets count from the unit of the structure's level).
class StoredFields {
  public:
    explicit StoredFields(dbFieldDescriptor* level) : first(level) {}

    class Iterator {
      public:
        Iterator(dbFieldDescriptor* at, dbFieldDescriptor* level) : fd(at), first(level) {}
        dbFieldDescriptor* operator*() const { return fd; }
        Iterator& operator++()
        {
            fd = fd->nextSibling;
            if (fd == first || !stored(fd)) {
                fd = nullptr;
            }
            return *this;
        }
        bool operator!=(const Iterator& other) const { return fd != other.fd; }

        static bool stored(const dbFieldDescriptor* fd)
        {
            return !fd->isMethod() && fd->type <= dbField::tpRawBinary;
        }

      private:
        dbFieldDescriptor* fd;  // null past the level's last stored field
        dbFieldDescriptor* first;
    };

    Iterator begin() const { return Iterator(Iterator::stored(first) ? first : nullptr, first); }
    Iterator end() const { return Iterator(nullptr, first); }

  private:
    dbFieldDescriptor* first;
};

}  // namespace

size_t dbTableDescriptor::recordSize(dbFieldDescriptor* first, const byte* obj, size_t n)
{
    for (dbFieldDescriptor* fd : StoredFields(first)) {
        switch (fd->type) {
        case dbField::tpString: {
            const char* str = at<const char*>(obj, fd->objectOffset);
            dbAssert(str != NULL);
            n += strlen(str) + 1;
            break;
        }
        case dbField::tpArray: {
            const dbAnyArray& arr = at<dbAnyArray>(obj, fd->objectOffset);
            const byte* elems = arrayData(arr);
            dbFieldDescriptor* elem = fd->components;
            n = dbRoundUp(n, elem->alignment) + arr.length() * elem->storedSize;
            if (fd->attr & dbFieldDescriptor::HasVariableParts) {
                for (size_t i = 0; i < arr.length(); i++) {
                    n = recordSize(elem, elems + i * elem->objectSize, n);
                }
            }
            break;
        }
        case dbField::tpStructure:
            if (fd->attr & dbFieldDescriptor::HasVariableParts) {
                n = recordSize(fd->components, obj + fd->objectOffset, n);
            }
            break;
        default:
            break;
        }
    }
    return n;
}

size_t dbTableDescriptor::packRecord(dbFieldDescriptor* first, byte* rec, const byte* obj, size_t v)
{
    for (dbFieldDescriptor* fd : StoredFields(first)) {
        const byte* member = obj + fd->objectOffset;
        switch (fd->type) {
        case dbField::tpBool:
        case dbField::tpInt1:
        case dbField::tpInt2:
        case dbField::tpInt4:
        case dbField::tpInt8:
        case dbField::tpReal4:
        case dbField::tpReal8:
        case dbField::tpReference:
        case dbField::tpRawBinary:
            memcpy(rec + fd->storedOffset, member, fd->storedSize);
            break;
        case dbField::tpString: {
            const char* str = *reinterpret_cast<const char* const*>(member);
            dbAssert(str != NULL);
            size_t len = strlen(str) + 1;
            dbVarying& slot = at<dbVarying>(rec, fd->storedOffset);
            slot.offs = uint32_t(v);
            slot.size = uint32_t(len);
            memcpy(rec + v, str, len);
            v += len;
            break;
        }
        case dbField::tpArray: {
            const dbAnyArray& arr = *reinterpret_cast<const dbAnyArray*>(member);
            dbFieldDescriptor* elem = fd->components;
            size_t count = arr.length();
            size_t start = dbRoundUp(size_t(rec + v), elem->alignment) - size_t(rec);
            dbVarying& slot = at<dbVarying>(rec, fd->storedOffset);
            slot.size = uint32_t(count);
            slot.offs = uint32_t(start);
            v = start + count * elem->storedSize;
            const byte* elems = arrayData(arr);
            if (elems != nullptr) {
                if (fd->attr & dbFieldDescriptor::SameLayout) {
                    memcpy(rec + start, elems, count * elem->storedSize);
                } else {
                    // Each element's variable data goes behind all element
                    // images; its offsets are relative to the element itself.
                    size_t w = count * elem->storedSize;
                    for (size_t i = 0; i < count; i++) {
                        byte* e = rec + start + i * elem->storedSize;
                        w = packRecord(elem, e, elems + i * elem->objectSize, w);
                        w -= elem->storedSize;
                    }
                    v += w;  // w is now relative to the byte behind the last element
                }
            }
            break;
        }
        case dbField::tpStructure:
            v = packRecord(fd->components, rec, member, v);
            break;
        default:
            break;
        }
    }
    return v;
}

bool dbTableDescriptor::unpackRecord(dbFieldDescriptor* first, byte* obj, byte* rec, const byte* end)
{
    bool sound = true;
    size_t room = end != nullptr ? size_t(end - rec) : SIZE_MAX;  // offsets are relative to rec
    for (dbFieldDescriptor* fd : StoredFields(first)) {
        byte* member = obj + fd->objectOffset;
        switch (fd->type) {
        case dbField::tpBool:
            // A stored boolean is 0 or 1; a damaged byte still reads as a
            // valid bool (any other byte in a bool is undefined behaviour).
            *reinterpret_cast<bool*>(member) = rec[fd->storedOffset] != 0;
            break;
        case dbField::tpInt1:
        case dbField::tpInt2:
        case dbField::tpInt4:
        case dbField::tpInt8:
        case dbField::tpReal4:
        case dbField::tpReal8:
        case dbField::tpReference:
        case dbField::tpRawBinary:
            memcpy(member, rec + fd->storedOffset, fd->storedSize);
            break;
        case dbField::tpString: {
            const dbVarying& slot = at<dbVarying>(rec, fd->storedOffset);
            const char* chars = reinterpret_cast<const char*>(rec + slot.offs);
            // Only the slot is looked at: the text's bytes are not touched
            // here (a fetch would pay a cache miss for each). A text whose
            // terminator is damaged (or an empty slot, which has none) reads
            // up to the next zero byte, which the view's guard page puts
            // before the end of the mapping; writing a record back checks the
            // terminators first. The sum cannot overflow: both are 32 bits.
            if (size_t(slot.offs) + slot.size > room) {
                chars = "";
                sound = false;
            }
            *reinterpret_cast<const char**>(member) = chars;
            break;
        }
        case dbField::tpArray: {
            const dbVarying& slot = at<dbVarying>(rec, fd->storedOffset);
            dbAnyArray* arr = reinterpret_cast<dbAnyArray*>(member);
            byte* src = rec + slot.offs;
            dbFieldDescriptor* elem = fd->components;
            // Elements out of their record, or off their alignment (which
            // packing keeps, and the application's array reads them at), are damage.
            if (size_t(slot.offs) + size_t(slot.size) * elem->storedSize > room  // 32 x 32 bits
                || (slot.size != 0 && elem->alignment > 1 && slot.offs % elem->alignment != 0)) {
                fd->setArray(arr, nullptr, 0);
                sound = false;
            } else if (fd->attr & dbFieldDescriptor::SameLayout) {
                fd->setArray(arr, src, slot.size);
            } else {
                fd->setArray(arr, nullptr, slot.size);
                byte* dst = arrayData(*arr);
                for (size_t i = 0; i < slot.size; i++) {
                    sound &= unpackRecord(elem, dst + i * elem->objectSize, src + i * elem->storedSize, end);
                }
            }
            break;
        }
        case dbField::tpStructure:
            sound &= unpackRecord(fd->components, member, rec, end);
            break;
        default:
            break;
        }
    }
    return sound;
}

bool dbTableDescriptor::slotsInside(dbFieldDescriptor* first, const byte* unit, const byte* fields, const byte* end)
{
    for (dbFieldDescriptor* fd : StoredFields(first)) {
        if (fd->type == dbField::tpString || fd->type == dbField::tpArray) {
            dbVarying v;
            memcpy(&v, fields + fd->storedOffset, sizeof v);
            size_t width = fd->type == dbField::tpString ? 1 : fd->components->storedSize;
            size_t room = size_t(end - unit);
            if (v.offs > room || (width != 0 && v.size > (room - v.offs) / width)) {
                return false;
            }
            if (fd->type == dbField::tpString && (v.size == 0 || unit[v.offs + v.size - 1] != '\0')) {
                return false;
            }
            if (fd->type == dbField::tpArray && (fd->attr & dbFieldDescriptor::HasVariableParts)) {
                for (size_t i = 0; i < v.size; i++) {
                    const byte* e = unit + v.offs + i * width;
                    if (!slotsInside(fd->components, e, e, end)) {
                        return false;
                    }
                }
            }
        } else if (fd->type == dbField::tpStructure && !slotsInside(fd->components, unit, fields, end)) {
            return false;
        }
    }
    return true;
}

void dbChangedKeys::collect(dbFieldDescriptor* first, const byte* rec, const byte* obj)
{
    for (dbFieldDescriptor* fd : StoredFields(first)) {
        if (fd->indexKinds & (Hashed | Indexed)) {
            const byte* member = obj + fd->objectOffset;
            const byte* stored = rec + fd->storedOffset;
            bool changed;
            switch (fd->type) {
            case dbField::tpReal4:
                changed = at<float>(stored, 0) != at<float>(member, 0);
                break;
            case dbField::tpReal8:
                changed = at<double>(stored, 0) != at<double>(member, 0);
                break;
            case dbField::tpString:
                changed = strcmp(reinterpret_cast<const char*>(rec + at<dbVarying>(stored, 0).offs),
                                 at<const char*>(member, 0))
                    != 0;
                break;
            case dbField::tpStructure:
                collect(fd->components, rec, member);
                changed = false;
                break;
            case dbField::tpArray:
                changed = false;
                break;
            default:
                changed = memcmp(stored, member, fd->storedSize) != 0;
            }
            if (changed) {
                add(fd);
            }
        }
    }
}
