// Inverse references: a reference (or array of references) declared with an
// inverse keeps the referenced record pointing back. An inverse array lives as
// the last variable part of its record with spare room, so that most
// additions append in place and n additions rewrite the record about log2(n)
// times.
#define DB_SOURCE_UNIT "engine\\inverse"

#include "zelvo/database.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Position of the last element of a[0 .. n) equal to x, or n when none is.
// Inverse arrays run to thousands of elements: blocks of 16 are compared four
// at a time in vector registers, and only the block that holds x one by one.
size_t findLast(const oid_t* a, size_t n, oid_t x)
{
    typedef uint32_t Lanes __attribute__((vector_size(16)));
    static_assert(sizeof(oid_t) == 4);
    Lanes want = {x, x, x, x};
    size_t end = n;
    while (end >= 16) {
        Lanes v[4];
        memcpy(v, a + end - 16, sizeof v);
        Lanes hit = (v[0] == want) | (v[1] == want) | (v[2] == want) | (v[3] == want);
        if ((hit[0] | hit[1] | hit[2] | hit[3]) != 0) {
            break;
        }
        end -= 16;
    }
    for (size_t i = end; i-- != 0;) {
        if (a[i] == x) {
            return i;
        }
    }
    return n;
}

dbVarying& slotAt(byte* rec, size_t offset)
{
    return *reinterpret_cast<dbVarying*>(rec + offset);
}

// Bytes the variable parts of one level need, starting at `size`, skipping
// `skip`; `lastStart` is raised to the largest offset at which one of them
// starts. `unit` is what the level's offsets are relative to.
size_t variableSize(dbFieldDescriptor* first, byte* unit, byte* fields, size_t size, dbFieldDescriptor* skip,
                    size_t& lastStart)
{
    dbFieldDescriptor* fd = first;
    do {
        if (fd->isMethod() || fd->type > dbField::tpRawBinary) {
            break;
        }
        if (fd == skip) {
            continue;
        }
        if (fd->type == dbField::tpString) {
            const dbVarying& s = slotAt(fields, fd->storedOffset);
            size += s.size;
            lastStart = std::max(lastStart, size_t(s.offs));
        } else if (fd->type == dbField::tpArray) {
            const dbVarying& a = slotAt(fields, fd->storedOffset);
            dbFieldDescriptor* elem = fd->components;
            size = dbRoundUp(size, elem->alignment) + a.size * elem->storedSize;
            lastStart = std::max(lastStart, size_t(a.offs));
            if (fd->attr & dbFieldDescriptor::HasVariableParts) {
                for (size_t i = 0; i < a.size; i++) {
                    byte* e = unit + a.offs + i * elem->storedSize;
                    size_t ignored = 0;
                    size = variableSize(elem, e, e, size, nullptr, ignored);
                }
            }
        } else if (fd->type == dbField::tpStructure) {
            size = variableSize(fd->components, unit, fields, size, skip, lastStart);
        }
    } while ((fd = fd->nextSibling) != first);
    return size;
}

// Copies the variable parts of one level from `src` to `dst` (same layout),
// placing them one after another from offset v, skipping `skip`.
size_t repackVariable(dbFieldDescriptor* first, byte* dst, byte* src, size_t v, dbFieldDescriptor* skip)
{
    dbFieldDescriptor* fd = first;
    do {
        if (fd->isMethod() || fd->type > dbField::tpRawBinary) {
            break;
        }
        if (fd == skip) {
            continue;
        }
        if (fd->type == dbField::tpString) {
            dbVarying& s = slotAt(dst, fd->storedOffset);
            memcpy(dst + v, src + slotAt(src, fd->storedOffset).offs, s.size);
            s.offs = uint32_t(v);
            v += s.size;
        } else if (fd->type == dbField::tpArray) {
            dbVarying& a = slotAt(dst, fd->storedOffset);
            dbFieldDescriptor* elem = fd->components;
            size_t start = dbRoundUp(size_t(dst + v), elem->alignment) - size_t(dst);
            byte* from = src + slotAt(src, fd->storedOffset).offs;
            memcpy(dst + start, from, a.size * elem->storedSize);
            a.offs = uint32_t(start);
            v = start + a.size * elem->storedSize;
            if (fd->attr & dbFieldDescriptor::HasVariableParts) {
                size_t w = a.size * elem->storedSize;  // relative to each element, as in packing
                for (size_t i = 0; i < a.size; i++) {
                    w = repackVariable(elem, dst + start + i * elem->storedSize, from + i * elem->storedSize, w,
                                       nullptr);
                    w -= elem->storedSize;
                }
                v += w;
            }
        } else if (fd->type == dbField::tpStructure) {
            v = repackVariable(fd->components, dst, src, v, skip);
        }
    } while ((fd = fd->nextSibling) != first);
    return v;
}

}  // namespace

void dbDatabase::insertInverseReference(dbFieldDescriptor* fd, oid_t reverseId, oid_t targetId)
{
    if (reverseId == targetId) {
        return;
    }
    dbFieldDescriptor* g = fd->inverseRef;
    if (g->type == dbField::tpReference) {
        if (!isDamaged(getRecord(targetId, g->storedOffset + sizeof(oid_t)))) {
            *reinterpret_cast<oid_t*>(writableRecord(targetId) + g->storedOffset) = reverseId;
        }
        return;
    }
    dbTableDescriptor* table = g->ownerTable;
    byte* rec = getRecord(targetId, table->fixedSize);
    size_t s = reinterpret_cast<dbRecord*>(rec)->size;
    if (isDamaged(rec)) {
        return;  // reported; the transaction will be rolled back
    }
    if (s < table->fixedSize || !dbTableDescriptor::slotsInside(table->firstColumn, rec, rec, rec + s)) {
        return reportCorruption("string or array outside its record", targetId);
    }
    size_t n = slotAt(rec, g->storedOffset).size;
    size_t o = slotAt(rec, g->storedOffset).offs;
    size_t lastStart = 0;
    size_t p = dbRoundUp(variableSize(table->firstColumn, rec, rec, table->fixedSize, g, lastStart), sizeof(oid_t));
    if (p > s) {
        return reportCorruption("variable parts overlap in their record", targetId);
    }
    size_t needed = p + (n + 1) * sizeof(oid_t);
    size_t newSize = needed <= s ? s : p + (n + 1) * 2 * sizeof(oid_t);

    byte* r = resizeRecord(targetId, newSize);
    std::unique_ptr<byte[]> scratch;
    byte* src = rec;
    if (r == rec) {
        if (o == p && p > lastStart) {  // the elements are last already: append in place
            reinterpret_cast<oid_t*>(r + p)[n] = reverseId;
            slotAt(r, g->storedOffset).size = uint32_t(n + 1);
            return;
        }
        scratch.reset(new byte[s]);
        memcpy(scratch.get(), rec, s);
        src = scratch.get();
    }
    memcpy(r + sizeof(dbRecord), src + sizeof(dbRecord), table->fixedSize - sizeof(dbRecord));
    repackVariable(table->firstColumn, r, src, table->fixedSize, g);
    dbVarying& arr = slotAt(r, g->storedOffset);
    memmove(r + p, src + o, n * sizeof(oid_t));
    reinterpret_cast<oid_t*>(r + p)[n] = reverseId;
    arr.size = uint32_t(n + 1);
    arr.offs = uint32_t(p);
}

void dbDatabase::removeInverseReference(dbFieldDescriptor* fd, oid_t reverseId, oid_t targetId)
{
    if (reverseId == targetId || targetId == recordInUpdate || (indexEntry(targetId) & dbFreeHandleMarker)) {
        return;
    }
    dbFieldDescriptor* g = fd->inverseRef;
    if (isDamaged(getRecord(targetId, g->ownerTable->fixedSize))) {
        return;  // reported; the transaction will be rolled back
    }
    byte* rec = writableRecord(targetId);
    if (isDamaged(rec)) {
        return;  // reported; the transaction will be rolled back
    }
    uint32_t count = 0;
    if (g->type != dbField::tpReference) {
        storedArray(rec, reinterpret_cast<dbRecord*>(rec)->size, g->storedOffset, sizeof(oid_t), count, targetId);
        if (status().damaged) {
            return;
        }
    }
    if (fd->indexKinds & CascadeDelete) {
        if (g->type == dbField::tpReference || slotAt(rec, g->storedOffset).size < 2) {
            removeRecord(g->ownerTable, targetId);
            return;
        }
    }
    if (g->type == dbField::tpReference) {
        oid_t& ref = *reinterpret_cast<oid_t*>(rec + g->storedOffset);
        if (ref == reverseId) {
            ref = 0;
        }
        return;
    }
    dbVarying& arr = slotAt(rec, g->storedOffset);
    oid_t* elems = reinterpret_cast<oid_t*>(rec + arr.offs);
    size_t i = findLast(elems, arr.size, reverseId);
    if (i < arr.size) {
        memmove(elems + i, elems + i + 1, (arr.size - i - 1) * sizeof(oid_t));
        arr.size -= 1;
    }
}

void dbDatabase::removeInverseReferences(dbTableDescriptor* table, oid_t oid)
{
    // Each target is reached with this record's entry marked free, so that a
    // cascade coming back to it stops.
    auto removeFrom = [&](dbFieldDescriptor* fd, oid_t target) {
        currIndex[oid] |= dbFreeHandleMarker;
        removeInverseReference(fd, oid, target);
        currIndex[oid] &= ~dbFreeHandleMarker;
    };
    auto elements = [&](dbFieldDescriptor* fd, uint32_t& n) {
        const byte* rec = getRecord(oid);
        return reinterpret_cast<const oid_t*>(
            storedArray(rec, reinterpret_cast<const dbRecord*>(rec)->size, fd->storedOffset, sizeof(oid_t), n, oid));
    };
    for (dbFieldDescriptor* fd = table->inverseList; fd != nullptr && !status().damaged; fd = fd->nextInverse) {
        if (fd->type == dbField::tpArray) {
            uint32_t n = 0;
            elements(fd, n);
            for (size_t i = n; i-- != 0 && !status().damaged;) {
                uint32_t now = 0;
                const oid_t* elems = elements(fd, now);  // a cascade may have moved the file
                oid_t target = i < now ? elems[i] : 0;
                if (target != 0) {
                    removeFrom(fd, target);
                }
            }
        } else {
            oid_t target = *reinterpret_cast<oid_t*>(getRecord(oid) + fd->storedOffset);
            if (target != 0) {
                removeFrom(fd, target);
            }
        }
    }
}
