// The header, roots and reserved index entries of a file, checked against the
// file's real size before anything is trusted or written. The format is in
// zelvo/format.h. A file opened after a crash is dirty: recovery rebuilds its
// working root from the committed one, so only the committed root (and the
// array its shadow names, which becomes the working array) must be sound. A
// clean file is used as it is: both roots must be.
#include "storage/headercheck.h"
#include "zelvo/format.h"
#include "zelvo/metatable.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

class Problems {
  public:
    explicit Problems(std::vector<std::string>& list) : out(list) {}
    void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        out.emplace_back(line);
    }
    size_t count() const { return out.size(); }

  private:
    std::vector<std::string>& out;
};

bool isZero(const byte* p, size_t n)
{
    static const byte zeros[dbPageSize] = {};
    for (size_t done = 0; done < n; done += dbPageSize) {
        if (memcmp(p + done, zeros, std::min(dbPageSize, n - done)) != 0) {
            return false;
        }
    }
    return true;
}

// A range of the file that one structure occupies.
struct Extent {
    size_t pos;
    size_t len;
    std::string what;
};

bool overlaps(size_t a, size_t aLen, size_t b, size_t bLen)
{
    return a < b + bLen && b < a + aLen;
}

class HeaderCheck {
  public:
    HeaderCheck(const byte* fileImage, size_t fileSize, bool unclean, std::vector<std::string>& problems)
        : image(fileImage),
          size(fileSize),
          header(*reinterpret_cast<const dbFileHeader*>(fileImage)),
          dirty(header.dirty != 0 || unclean),
          fail(problems)
    {}

    void run();

  private:
    const byte* image;
    size_t size;
    const dbFileHeader& header;
    bool dirty;  // recovery rebuilds the working root
    Problems fail;
    std::vector<Extent> extents;

    bool arrayInFile(offs_t pos, uint32_t entries) const
    {
        return pos % dbAllocationQuantum == 0 && pos >= dbPageSize && size_t(pos) + size_t(entries) * 4 <= size;
    }
    bool checkRoot(uint32_t r);
    void checkReservedEntries(uint32_t r, offs_t arrayPos);
    void checkObjects(uint32_t r, offs_t arrayPos);
    bool checkBitsBeyondEnd(oid_t page, offs_t pos);
    void checkOverlaps();
};

void HeaderCheck::run()
{
    if (header.currentRoot > 1) {
        fail("invalid root index");
        return;
    }
    if (header.initialized == 0) {
        fail("header is not initialised");
        return;
    }
    if (!dirty && header.size != size) {
        fail("file size in header differs from actual file size");
    }
    if (size < dbPageSize) {
        fail("file of %zu bytes is shorter than its header page", size);
        return;
    }
    if (size >> 32 != 0) {  // positions are 32-bit
        fail("file of %zu bytes is larger than a database file can be", size);
        return;
    }
    uint32_t c = header.currentRoot;
    uint32_t w = 1 - c;
    const dbRootRecord& committed = header.root[c];
    const dbRootRecord& working = header.root[w];
    if (!checkRoot(c)) {
        return;
    }
    extents.push_back({0, dbPageSize, "header page"});
    extents.push_back({committed.indexOffset, size_t(committed.indexCapacity) * 4, "committed index array"});
    extents.push_back({committed.shadowIndexOffset, size_t(committed.shadowIndexCapacity) * 4, "shadow index array"});
    checkReservedEntries(c, committed.indexOffset);
    if (!dirty && checkRoot(w)) {
        if (overlaps(working.indexOffset, size_t(working.indexCapacity) * 4, committed.indexOffset,
                     size_t(committed.indexCapacity) * 4)) {
            fail("the working and committed index arrays overlap");
        }
        checkReservedEntries(w, working.indexOffset);
    }
}

// A root's arrays inside the file and apart, its counts in range. False when
// its index array cannot be read.
bool HeaderCheck::checkRoot(uint32_t r)
{
    const dbRootRecord& root = header.root[r];
    size_t before = fail.count();
    if (root.indexCapacity < dbFirstRecordId) {
        fail("root %u: index capacity %u is below the %u reserved oids", r, root.indexCapacity,
             unsigned(dbFirstRecordId));
    }
    if (!arrayInFile(root.indexOffset, root.indexCapacity)) {
        fail("root %u: index array at %u (%u entries) lies outside the file of %zu bytes", r, root.indexOffset,
             root.indexCapacity, size);
    }
    bool readable = fail.count() == before;
    if (!arrayInFile(root.shadowIndexOffset, root.shadowIndexCapacity)) {
        fail("root %u: shadow index array at %u (%u entries) lies outside the file of %zu bytes", r,
             root.shadowIndexOffset, root.shadowIndexCapacity, size);
    } else if (readable
               && overlaps(root.indexOffset, size_t(root.indexCapacity) * 4, root.shadowIndexOffset,
                           size_t(root.shadowIndexCapacity) * 4)) {
        fail("root %u: index array at %u and shadow array at %u overlap", r, root.indexOffset, root.shadowIndexOffset);
    }
    if (root.indexUsed < dbFirstRecordId || root.indexUsed > root.indexCapacity
        || root.indexUsed > root.shadowIndexCapacity) {
        fail("root %u: used count %u is out of range (capacity %u, shadow capacity %u)", r, root.indexUsed,
             root.indexCapacity, root.shadowIndexCapacity);
    }
    if (root.freeIdList != 0 && (root.freeIdList < dbFirstRecordId || root.freeIdList >= root.indexUsed)) {
        fail("root %u: free oid list starts at %u, which is no record oid", r, root.freeIdList);
    }
    return readable && fail.count() == before;
}

// The reserved entries of root r's array at arrayPos: oid 0, the
// metatable's record (oid 1) and the bitmap pages (oids 2 to 8193: a run of
// pages in use, then unused entries), each inside the file and apart.
void HeaderCheck::checkReservedEntries(uint32_t r, offs_t arrayPos)
{
    const size_t common = extents.size();
    checkObjects(r, arrayPos);
    checkOverlaps();
    extents.resize(common);
}

void HeaderCheck::checkObjects(uint32_t r, offs_t arrayPos)
{
    const offs_t* entry = reinterpret_cast<const offs_t*>(image + arrayPos);
    if (entry[0] != dbFreeHandleMarker) {
        fail("root %u: entry of oid 0 is %#x, not free", r, entry[0]);
    }
    offs_t meta = entry[dbMetatableId];
    if (meta & (dbFreeHandleMarker | dbInternalObjectMarker)) {
        fail("root %u: the metatable's entry %#x names no record", r, meta);
    } else if (meta % dbAllocationQuantum != 0 || meta < dbPageSize || size_t(meta) + sizeof(dbTable) > size) {
        fail("root %u: the metatable's record at %u lies outside the file of %zu bytes", r, meta, size);
    } else {
        uint32_t len = reinterpret_cast<const dbRecord*>(image + meta)->size;
        if (len < sizeof(dbTable) || size_t(meta) + len > size) {
            fail("root %u: the metatable's record at %u has the size %u, which does not fit the file", r, meta, len);
        } else {
            extents.push_back({meta, len, "metatable record"});
        }
    }
    if (entry[dbFirstBitmapPageId] & dbFreeHandleMarker) {
        fail("root %u: there is no bitmap page", r);
        return;
    }
    oid_t unused = 0;
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId; p++) {
        offs_t e = entry[p];
        if (e & dbFreeHandleMarker) {
            if (e != dbFreeHandleMarker) {
                fail("root %u: unused bitmap oid %u has the entry %#x", r, p, e);
                return;
            }
            unused = unused == 0 ? p : unused;
            continue;
        }
        unsigned kind = e & dbInternalObjectMarker;
        offs_t pos = e - kind;
        if (unused != 0) {
            fail("root %u: bitmap page %u is in use after the unused bitmap oid %u", r, p, unused);
            return;
        }
        if (kind != dbPageObject) {
            fail("root %u: bitmap page %u has the kind %u", r, p, kind);
            return;
        }
        if (pos % dbAllocationQuantum != 0 || pos < dbPageSize || size_t(pos) + dbPageSize > size) {
            fail("root %u: bitmap page %u at %u lies outside the file of %zu bytes", r, p, pos, size);
            return;
        }
        extents.push_back({pos, dbPageSize, "bitmap page " + std::to_string(p)});
        if (!checkBitsBeyondEnd(p, pos)) {
            return;
        }
    }
}

// Whether bitmap page `page` (at `pos`) marks nothing allocated past the end
// of the file. A committed object always lies inside the file as it was when
// its commit was flushed, so a bit set there means the file lost its tail.
bool HeaderCheck::checkBitsBeyondEnd(oid_t page, offs_t pos)
{
    size_t first = size_t(page - dbFirstBitmapPageId) * dbBitmapPageCoverage;  // the position its bit 0 stands for
    size_t end = first + dbBitmapPageCoverage;
    const byte* bits = image + pos;
    for (size_t at = std::max(first, dbRoundUp(size, dbAllocationQuantum)); at < end; at += dbAllocationQuantum) {
        size_t q = (at - first) / dbAllocationQuantum;
        if (bits[q / 8] == 0 && q % 8 == 0) {
            at += 7 * dbAllocationQuantum;  // a free byte: the next 8 quanta
            continue;
        }
        if (bits[q / 8] & (1 << (q % 8))) {
            fail("bitmap page %u marks position %zu allocated, past the end of the file (%zu bytes)", page, at, size);
            return false;
        }
    }
    return true;
}

// The header page, the committed root's arrays and the objects one array's
// reserved entries name: no two may share a byte.
void HeaderCheck::checkOverlaps()
{
    // Sorted apart: the caller trims `extents` back to the entries common to
    // both roots by their order.
    std::vector<Extent> sorted = extents;
    std::sort(sorted.begin(), sorted.end(), [](const Extent& a, const Extent& b) { return a.pos < b.pos; });
    for (size_t i = 1; i < sorted.size(); i++) {
        const Extent& a = sorted[i - 1];
        const Extent& b = sorted[i];
        if (a.pos + a.len > b.pos) {
            fail("%s at %zu overlaps %s at %zu", a.what.c_str(), a.pos, b.what.c_str(), b.pos);
            return;
        }
    }
}

// The header of a file whose initialisation never finished: zero, or
// initialisation's own values for an index of n entries.
bool isInitialHeader(const dbFileHeader& h, const dbInitialLayout& layout)
{
    if (h.currentRoot != 0 || h.dirty > 1 || h.initialized != 0) {
        return false;
    }
    for (int i = 0; i < 2; i++) {
        const dbRootRecord& r = h.root[i];
        const dbRootRecord zero = {};
        bool initial = r.indexOffset == layout.arrayPos[i] && r.shadowIndexOffset == layout.arrayPos[1 - i]
            && r.indexCapacity == layout.indexCapacity && r.shadowIndexCapacity == layout.indexCapacity
            && r.indexUsed == dbFirstRecordId && r.freeIdList == 0;
        if (!initial && memcmp(&r, &zero, sizeof r) != 0) {
            return false;
        }
    }
    return true;
}

// Nothing but what initialising an index of n entries writes: the header,
// the reserved entries of both arrays, the bitmap pages and the metatable.
bool isUnusedFile(const byte* image, size_t size, size_t n)
{
    dbInitialLayout layout(n);
    if (!isInitialHeader(*reinterpret_cast<const dbFileHeader*>(image), layout)) {
        return false;
    }
    const size_t reserved = dbFirstRecordId * sizeof(offs_t);
    const std::pair<size_t, size_t> written[] = {
        {0, sizeof(dbFileHeader)},
        {layout.arrayPos[0], reserved},
        {layout.arrayPos[1], reserved},
        {layout.bitmapPos, layout.end - layout.bitmapPos},
    };
    auto zeroBetween = [image, size](size_t from, size_t to) {
        to = std::min(to, size);
        return from >= to || isZero(image + from, to - from);
    };
    size_t pos = 0;
    for (const auto& [from, len] : written) {
        if (!zeroBetween(pos, from)) {
            return false;
        }
        pos = std::max(pos, from + len);
    }
    return zeroBetween(pos, size);
}

}  // namespace

dbInitialLayout::dbInitialLayout(size_t n) : indexCapacity(n)
{
    arrayPos[0] = dbPageSize;
    arrayPos[1] = dbPageSize + 4 * n;
    bitmapPos = dbPageSize + 8 * n;
    bitmapPages = (bitmapPos + dbBitmapPageCoverage - dbPageSize - 1) / (dbBitmapPageCoverage - dbPageSize);
    metaPos = bitmapPos + bitmapPages * dbPageSize;
    end = metaPos + dbMetatableRecordSize();
}

std::vector<std::string> dbCheckFileHeader(const byte* image, size_t size, bool unclean)
{
    std::vector<std::string> problems;
    if (size < sizeof(dbFileHeader)) {
        Problems fail(problems);
        fail("file of %zu bytes is shorter than its header", size);
        return problems;
    }
    HeaderCheck(image, size, unclean, problems).run();
    return problems;
}

dbFileVerdict dbExamineFile(const byte* image, size_t size, size_t indexCapacity, bool unclean)
{
    if (size < sizeof(dbFileHeader)) {
        if (size == 0 || isZero(image, size)) {
            return {dbFileState::unused, {}};
        }
        return {dbFileState::damaged, dbCheckFileHeader(image, size, unclean)};
    }
    const dbFileHeader& h = *reinterpret_cast<const dbFileHeader*>(image);
    if (h.currentRoot <= 1 && h.initialized == 0) {
        if (isUnusedFile(image, size, indexCapacity)) {
            return {dbFileState::unused, {}};
        }
        return {dbFileState::damaged, {"header is not initialised, but the file holds data"}};
    }
    std::vector<std::string> problems = dbCheckFileHeader(image, size, unclean);
    return {problems.empty() ? dbFileState::database : dbFileState::damaged, std::move(problems)};
}
