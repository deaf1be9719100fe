// Allocation of space and object ids inside the database file.
//
// Space: a next-fit search over the allocation bitmap (one bit per 16-byte
// quantum) that continues where the last allocation ended, with runs of free
// quanta carried across byte and page boundaries. Page-sized requests start on
// a page boundary. When the bitmap has no room, new bitmap pages are added at
// its end, placed right behind the object that asked for them.
//
// Ids: a last-in first-out free list threaded through the working object
// index; the index array doubles when it is full.
//
// Everything runs under the write lock; bitmap pages and index entries change
// by copy on write, so a rollback or a crash leaves the committed state whole.
#define DB_SOURCE_UNIT "engine\\alloc"

#include "storage/store.h"
#include "storage/file.h"
#include "storage/lock.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

const size_t dbQuantaPerPage = dbPageSize * 8;                        // bits of one bitmap page
const size_t dbBitmapPageUsable = dbBitmapPageCoverage - dbPageSize;  // 520192

struct ByteTables {
    std::array<uint8_t, 256> freeRunLow{};   // free bits from bit 0 up
    std::array<uint8_t, 256> freeRunHigh{};  // free bits from bit 7 down
    std::array<uint8_t, 256> longestFreeRun{};
    std::array<uint8_t, 256> longestFreeRunStart{};  // first bit of the first longest run

    constexpr ByteTables()
    {
        for (int b = 0; b < 256; b++) {
            int low = 0;
            while (low < 8 && !(b & (1 << low))) {
                low++;
            }
            int high = 0;
            while (high < 8 && !(b & (0x80 >> high))) {
                high++;
            }
            int best = 0, bestStart = 0, run = 0;
            for (int bit = 0; bit < 8; bit++) {
                run = (b & (1 << bit)) ? 0 : run + 1;
                if (run > best) {
                    best = run;
                    bestStart = bit - run + 1;
                }
            }
            freeRunLow[b] = uint8_t(low);
            freeRunHigh[b] = uint8_t(high);
            longestFreeRun[b] = uint8_t(best);
            longestFreeRunStart[b] = uint8_t(bestStart);
        }
    }
};

constexpr ByteTables byteTables;

// A size for reportError's argument: its 32 bits, which the handlers print
// unsigned (a request beyond 4 GB as 4294967295).
int sizeArgument(size_t size)
{
    return int(uint32_t(std::min(size, size_t(UINT32_MAX))));
}

}  // namespace

// Grows the file to at least `size` bytes: by a quarter of its size (by its
// size, doubling, while it is smaller than the extension quantum; by the
// quantum up to four of them), but not beyond the place where objects can
// start (dbObjectStartLimit) unless `size` needs it, and by `size` alone when
// the disk has no room for more. A quarter, not a doubling: what growth
// leaves free at the end of a large file is then at most a fifth of it
// (a bulk load that passes a doubling by a little would leave nearly half
// the file free), for a growth every 25% instead of every 100%.
//
// When the file cannot grow (a full disk), the data are intact but this
// write transaction cannot commit. It is not stopped half way, since its
// callers have no way back: the view is extended with scratch memory instead,
// the transaction runs on there, and its commit rolls it back (growthError).
// Nothing in the scratch memory is ever written to the file.
void dbStore::extendFile(size_t size)
{
    if (header->size >= size) {
        return;
    }
    const size_t maxSize = size_t(0xFFFFF000);  // positions are 32-bit
    if (size > maxSize) {
        reportError(dbErrNoMemory, "", sizeArgument(size));
    }
    size = dbRoundUp(size, dbPageSize);  // the view grows (and scratch maps behind it) by whole pages
    size_t current = header->size;
    size_t step = dbRoundUp(std::max(current / 4, std::min(current, extensionQuantum)), dbPageSize);
    size_t newSize = std::min(std::max(size, std::min(current + step, dbObjectStartLimit)), maxSize);
    if (growthError == 0) {
        // Only the writer raises the version, so it is read without the mutex.
        int32_t version = lock->monitor()->version + 1;
        setMappingName(version);
        growthError = file->setSize(nameBuffer.c_str(), newSize);
        if (growthError != 0 && newSize > size) {
            newSize = size;  // no room for the step: the request alone may still fit
            growthError = file->setSize(nameBuffer.c_str(), newSize);
        }
        if (growthError == 0) {
            lock->withMonitor([version](dbMonitor& m) { m.version = version; });
            mappedVersion = version;
        } else {
            setMappingName(mappedVersion);
            reportError(dbErrNoSpace, "Failed to extend file", growthError);
        }
    }
    if (growthError != 0) {
        prefaulter.cancel();  // the scratch memory is no part of the file
    }
    if (growthError != 0 && file->mapScratch(newSize) != 0) {
        reportError(dbErrNoMemory, "", sizeArgument(newSize));
    }
    // The view does not move (dbMappedFile), so every address into the file,
    // the index arrays and the strings of fetched records included, stays valid.
    dbAssert(file->getAddress() == baseAddr);
    header->size = uint32_t(newSize);
    viewSize = newSize;
}

// Copies object `oid` (of `size` bytes) to `pos` and points its working entry there.
static void moveObject(byte* base, offs_t* currIndex, oid_t oid, offs_t pos, size_t size)
{
    offs_t entry = currIndex[oid];
    unsigned kind = entry & dbInternalObjectMarker;
    memcpy(base + pos, base + (entry - kind), size);
    currIndex[oid] = pos + kind;
}

// Sets the bits of the `hole` quanta that end just before byte `byteOffset` of
// bitmap page `page`, going backwards, possibly through earlier pages.
void dbStore::setBitsBackwards(oid_t page, size_t byteOffset, size_t hole)
{
    byte* bm = byteOffset != 0 ? bitmapPageForWriting(page) : nullptr;
    while (hole != 0) {
        if (byteOffset == 0) {
            page -= 1;
            byteOffset = dbPageSize;
            bm = bitmapPageForWriting(page);
            if (hole >= dbQuantaPerPage) {
                memset(bm, 0xFF, dbPageSize);
                pageHoleBound[page] = 0;
                hole -= dbQuantaPerPage;
                byteOffset = 0;
                continue;
            }
        }
        byteOffset -= 1;
        if (hole >= 8) {
            bm[byteOffset] = 0xFF;
            hole -= 8;
        } else {
            bm[byteOffset] |= byte(0xFF << (8 - hole));
            hole = 0;
        }
    }
}

// Adds bitmap pages at the end of the bitmap (page id `endPage` on), placing
// the part of the object that lies beyond the carried hole at the start of
// the range endPage covers and the new pages right behind it. When that would
// put a page at or beyond dbObjectStartLimit (an object of gigabytes), the
// pages come first and the object behind them, without the carried hole;
// when even that cannot start the object below the limit, the file is full.
offs_t dbStore::growBitmap(oid_t endPage, size_t hole, size_t size)
{
    if (endPage >= dbFirstRecordId) {
        reportError(dbErrNoMemory, "", sizeArgument(size));
    }
    dbAssert(currIndex[endPage] == dbFreeHandleMarker);
    size_t k = (std::max(size, extensionQuantum) + dbBitmapPageUsable - 1) / dbBitmapPageUsable;
    if (endPage + k > dbFirstRecordId) {
        k = (size + dbBitmapPageUsable - 1) / dbBitmapPageUsable;
        if (endPage + k > dbFirstRecordId) {
            reportError(dbErrNoMemory, "", sizeArgument(size));
        }
    }
    const size_t quantaPerPage = dbPageSize / dbAllocationQuantum;
    size_t needed = size / dbAllocationQuantum;
    size_t rangeStart = size_t(endPage - dbFirstBitmapPageId) * dbBitmapPageCoverage;
    size_t r = needed - hole;
    size_t pagesQuantum = dbRoundUp(r, quantaPerPage);  // of the new pages, from rangeStart
    size_t objectQuantum = 0;                           // of the object's part
    size_t end = rangeStart + pagesQuantum * dbAllocationQuantum + k * dbPageSize;
    if (end > dbObjectStartLimit) {
        hole = 0;
        r = needed;
        pagesQuantum = 0;
        objectQuantum = k * quantaPerPage;  // k pages cover k * 520192 >= size bytes behind them
        end = rangeStart + k * dbPageSize + size;
        if (rangeStart + k * dbPageSize >= dbObjectStartLimit) {
            reportError(dbErrNoMemory, "", sizeArgument(size));
        }
    }
    size_t pagesStart = rangeStart + pagesQuantum * dbAllocationQuantum;
    extendFile(end);  // refuses an end beyond the 32-bit range first
    offs_t pagesPos = offs_t(pagesStart);

    byte* bits = baseAddr + pagesPos;  // the new pages are contiguous: one bit array
    memset(bits, 0, k * dbPageSize);
    noteWritten(pagesPos, k * dbPageSize);
    auto setRun = [bits](size_t from, size_t n) {
        for (size_t q = from; q < from + n; q++) {
            bits[q / 8] |= byte(1 << (q % 8));
        }
    };
    setRun(objectQuantum, r);
    setRun(pagesQuantum, k * quantaPerPage);
    for (size_t j = 0; j < k; j++) {
        currIndex[endPage + j] = offs_t(pagesPos + j * dbPageSize + dbPageObject);
        markIndexPageDirty(oid_t(endPage + j));
    }
    allocPage = oid_t(endPage + (objectQuantum + r) / dbQuantaPerPage);
    allocOffset = 0;
    for (oid_t p = endPage; p < allocPage; p++) {
        pageHoleBound[p] = 0;
    }
    offs_t pos = offs_t(rangeStart + objectQuantum * dbAllocationQuantum - hole * dbAllocationQuantum);
    if (hole != 0) {
        setBitsBackwards(endPage, 0, hole);
    }
    return pos;
}

offs_t dbStore::allocateSpace(size_t objSize, oid_t oid)
{
    size_t size = dbRoundUp(objSize, dbAllocationQuantum);
    size_t needed = size / dbAllocationQuantum;
    bool pageSized = size % dbPageSize == 0;
    size_t alignBytes = pageSized ? dbPageSize / dbAllocationQuantum / 8 : 1;  // 32 bitmap bytes per page
    transactionModified = true;
    allocDepth += 1;
    // A copy on write: the commit record logs it as a copy of the committed
    // version and the bytes that then change.
    offs_t source = oid != 0 ? offs_t(currIndex[oid] & ~dbInternalObjectMarker) : 0;

    // Searches pages [fromPage, toPage) from byte `offset` of the first one.
    // On success returns the position and has set the bits; otherwise leaves
    // in endPage/hole where the search stopped and the run carried to there.
    bool brokenBitmap = false;
    bool pastLimit = false;  // a search reached the place where no object can start
    auto search = [&](oid_t fromPage, size_t offset, oid_t toPage, oid_t& endPage, size_t& hole) -> offs_t {
        hole = 0;
        oid_t p = fromPage;
        for (; p < toPage && currIndex[p] != dbFreeHandleMarker; p++, offset = 0) {
            size_t bound = std::min(needed - hole, dbQuantaPerPage);
            if (pageHoleBound[p] <= int32_t(bound)) {
                hole = 0;
                continue;
            }
            bool scanWhole = offset == 0 && hole == 0;
            const byte* bm = getInternal(p, dbPageObject);
            if (isDamaged(bm)) {
                brokenBitmap = true;  // reported; its zeros must not be taken for free space
                break;
            }
            for (size_t i = dbRoundUp(offset, alignBytes); i < dbPageSize;) {
                unsigned b = bm[i];
                size_t bitsHere;  // bits of the run inside byte i
                unsigned firstBit;
                if (hole + byteTables.freeRunLow[b] >= needed) {
                    bitsHere = needed - hole;  // the run ends here, `hole` quanta started before
                    firstBit = 0;
                } else if (!pageSized && byteTables.longestFreeRun[b] >= needed) {
                    bitsHere = needed;  // the run lies inside this byte
                    firstBit = byteTables.longestFreeRunStart[b];
                    hole = 0;
                } else {
                    if (b == 0) {
                        hole += 8;
                        i += 1;
                    } else if (pageSized) {
                        hole = 0;
                        i = dbRoundUp(i + 1, alignBytes);
                    } else {
                        hole = byteTables.freeRunHigh[b];
                        i += 1;
                    }
                    continue;
                }
                size_t quantum = (size_t(p - dbFirstBitmapPageId) * dbPageSize + i) * 8 + firstBit - hole;
                size_t start = quantum * dbAllocationQuantum;
                if (start >= dbObjectStartLimit) {
                    pastLimit = true;  // so does every run further on
                    endPage = p;
                    return 0;
                }
                offs_t from = oid != 0 ? offs_t(currIndex[oid] & ~dbInternalObjectMarker) : 0;
                if (start <= UINT32_MAX
                    && (overlapsFixedParts(offs_t(start), size)
                        || (oid != 0 && start < size_t(from) + objSize && from < start + size))) {
                    // The header page, the index arrays and the object being
                    // moved are allocated: a bitmap that offers them is damaged.
                    reportCorruption("allocation bitmap offers the header or the object index", p);
                    brokenBitmap = true;
                    endPage = p;
                    return 0;
                }
                allocPage = p;
                allocOffset = i + 1;
                extendFile(start + size);  // refuses an end beyond the 32-bit range before start is narrowed
                offs_t pos = offs_t(start);
                prepareWrite(pos, size);
                if (oid != 0) {
                    moveObject(baseAddr, currIndex, oid, pos, objSize);
                }
                byte* wbm = bitmapPageForWriting(p);
                wbm[i] |= byte(((1u << bitsHere) - 1) << firstBit);
                if (allocOffset == i + 1) {
                    allocOffset = i;  // the byte's high bits may still be free
                }
                setBitsBackwards(p, i, hole);
                return pos;
            }
            // A run of `bound` quanta is now known not to fit in this page
            // (proved only by a scan of the whole page that carried nothing in).
            if (scanWhole && hole == 0 && !pageSized) {
                pageHoleBound[p] =
                    std::min(pageHoleBound[p], int32_t(needed < dbQuantaPerPage ? needed : dbQuantaPerPage));
            }
        }
        endPage = p;
        return 0;
    };

    oid_t start = allocPage;
    oid_t endPage = 0, secondEnd = 0;
    size_t hole = 0, secondHole = 0;
    offs_t pos = search(start, allocOffset, dbFirstRecordId, endPage, hole);
    if (pos == 0 && !brokenBitmap && start != dbFirstBitmapPageId && allocDepth == 1) {
        // Wrap around; a nested allocation never does, so that it cannot take
        // the run its outer allocation is about to take.
        pos = search(dbFirstBitmapPageId, 0, start, secondEnd, secondHole);
    }
    if (pos == 0) {
        // The bitmap ends at endPage. Its last pages may describe space past
        // the end of the file (growth sizes the pages it adds by the request
        // and the extension quantum, the file by the request and its growth
        // step, and the last close gives back a free tail); those quanta are
        // free, so growBitmap takes them into the carried hole and grows the
        // file over them. Only when damage was met does fresh space behind
        // the file serve the doomed transaction instead, so that no committed
        // object is overwritten.
        if (brokenBitmap) {
            pos = freshSpaceBehindFile(size, pageSized);
        } else if (pastLimit) {
            // The bitmap runs on past the limit: it cannot grow to take the object.
            reportError(dbErrNoMemory, "", sizeArgument(size));
        } else {
            pos = growBitmap(endPage, hole, size);
        }
        offs_t from = oid != 0 ? offs_t(currIndex[oid] & ~dbInternalObjectMarker) : 0;
        if (oid != 0 && pos < from + objSize && from < pos + size) {
            // The carried hole ran into the object being moved: its bits were clear.
            reportCorruption("allocation bitmap offers the place of a live object", oid);
            pos = freshSpaceBehindFile(size, pageSized);
        }
        prepareWrite(pos, size);
        if (oid != 0) {
            moveObject(baseAddr, currIndex, oid, pos, objSize);
        }
    }
    writtenRanges.push_back({pos, uint32_t(size), source, uint32_t(source != 0 ? objSize : 0)});
    allocDepth -= 1;
    return pos;
}

// Space for a transaction that met a damaged bitmap, which must not be
// trusted to name free space: one place after the other behind what the file
// held when the damage was met, page-aligned for page-sized objects. The
// transaction is rolled back at its end, so the file never keeps them.
offs_t dbStore::freshSpaceBehindFile(size_t size, bool pageSized)
{
    if (damagedTail == 0) {
        damagedTail = dbRoundUp(viewSize, dbPageSize);
    }
    damagedTail = pageSized ? dbRoundUp(damagedTail, dbPageSize) : damagedTail;
    offs_t pos = offs_t(damagedTail);
    damagedTail += size;
    extendFile(damagedTail);
    return pos;
}

// Whether [pos, pos + size) touches the header page or an object index array
// of either root, which a sound bitmap always marks allocated.
bool dbStore::overlapsFixedParts(offs_t pos, size_t size) const
{
    if (pos < dbPageSize) {
        return true;
    }
    for (const dbRootRecord& r : header->root) {
        size_t start = r.indexOffset, end = start + size_t(r.indexCapacity) * sizeof(offs_t);
        if (pos < end && start < pos + size) {
            return true;
        }
    }
    return false;
}

void dbStore::prepareIndexPage(oid_t oid)
{
    file->prepareWrite(
        offs_t(reinterpret_cast<byte*>(currIndex + oid / dbIndexEntriesPerPage * dbIndexEntriesPerPage) - baseAddr),
        dbPageSize);
}

// Makes the pages of [pos, pos + size) writable before an object is written
// there (see dbMappedFile::prepareWrite), skipping the pages prepared last:
// next-fit allocations mostly go on filling them.
void dbStore::prepareWrite(offs_t pos, size_t size)
{
    if (pos / dbPageSize >= aheadFrom && (pos + size - 1) / dbPageSize < aheadTo) {
        return;  // the prefaulter has them (or soon will: a page it has not reached faults as usual)
    }
    if (size % dbPageSize == 0) {  // page-aligned whole pages that no later object shares
        file->prepareWrite(pos, size);
        return;
    }
    size_t first = pos / dbPageSize;
    size_t last = (pos + size - 1) / dbPageSize;
    if (first >= preparedFrom && first <= preparedTo) {
        first = preparedTo + 1;
    }
    if (first > last) {
        return;
    }
    // A transaction that has written many pages will likely fill the free
    // pages that follow too: take some of them along. (A short one would only
    // make the next flush write them.)
    size_t ahead = preparedPages < 64 ? 0 : std::min(preparedPages / 4, size_t(64));
    size_t fileEnd = header->size / dbPageSize;
    while (ahead-- != 0 && last + 1 < fileEnd && isFreePage(last + 1)) {
        last += 1;
    }
    file->prepareWrite(first * dbPageSize, (last - first + 1) * dbPageSize);
    preparedPages += last - first + 1;
    preparedFrom = first;
    preparedTo = last;
}

// How far ahead of the allocator's cursor prepareAhead has pages prepared
// (512 KiB): several single commits' worth of copies, so that the thread
// stays ahead of a writer that commits back to back (64 pages did not), and
// little, since the pages prepared but not filled before a flush are
// written by it as they are.
const size_t dbPagesPreparedAhead = 128;

// The pages from the cursor on that have a free quantum are those next-fit
// takes next. Pages asked for since the last flush are not asked for again:
// the flush write-protects them (flushOrDie forgets them).
void dbStore::prepareAhead()
{
    size_t backedPages = file->getBackedSize() / dbPageSize;
    size_t from = ((size_t(allocPage - dbFirstBitmapPageId) * dbPageSize + allocOffset) * 8 * dbAllocationQuantum)
                  / dbPageSize;
    size_t to = std::min(from + dbPagesPreparedAhead, backedPages);
    if (from >= aheadFrom && from <= aheadTo) {
        from = aheadTo;
    } else {
        aheadFrom = from;
    }
    if (from >= to) {
        return;
    }
    aheadTo = to;
    const size_t bytesPerPage = dbPageSize / dbAllocationQuantum / 8;
    std::vector<dbPrefaulter::Range> ranges;
    for (size_t page = from; page < to; page++) {
        size_t q = page * (dbPageSize / dbAllocationQuantum);
        oid_t bitmapPage = oid_t(q / dbQuantaPerPage + dbFirstBitmapPageId);
        if (bitmapPage >= dbFirstRecordId) {
            break;
        }
        if (currIndex[bitmapPage] != dbFreeHandleMarker) {  // no bitmap page yet: all free
            const byte* bm = getInternal(bitmapPage) + q % dbQuantaPerPage / 8;
            if (std::all_of(bm, bm + bytesPerPage, [](byte b) { return b == 0xFF; })) {
                continue;  // full: next-fit passes it by
            }
        }
        byte* start = baseAddr + page * dbPageSize;
        if (!ranges.empty() && ranges.back().start + ranges.back().length == start) {
            ranges.back().length += dbPageSize;
        } else {
            ranges.push_back({start, dbPageSize});
        }
    }
    prefaulter.prepare(ranges);
}

// Where the allocated space of the file ends, by the working bitmap and the
// fixed parts (header page, index arrays), rounded up to a page; the file's
// size when a bitmap page is damaged or a set bit lies beyond the file.
// Between transactions the working bitmap is the committed one.
size_t dbStore::allocatedEnd() const
{
    size_t end = dbPageSize;
    for (const dbRootRecord& r : header->root) {
        end = std::max(end, size_t(r.indexOffset) + size_t(r.indexCapacity) * sizeof(offs_t));
        end = std::max(end, size_t(r.shadowIndexOffset) + size_t(r.shadowIndexCapacity) * sizeof(offs_t));
    }
    oid_t last = dbFirstBitmapPageId;
    while (last < dbFirstRecordId && currIndex[last] != dbFreeHandleMarker) {
        last += 1;
    }
    for (oid_t p = last; p-- > dbFirstBitmapPageId;) {
        const byte* bm = getInternal(p, dbPageObject);
        if (isDamaged(bm)) {
            return header->size;
        }
        size_t i = dbPageSize;
        while (i != 0 && bm[i - 1] == 0) {
            i -= 1;
        }
        if (i != 0) {
            unsigned b = bm[i - 1];
            size_t bits = 8 - byteTables.freeRunHigh[b];  // up to and including the highest set bit
            size_t q = size_t(p - dbFirstBitmapPageId) * dbQuantaPerPage + (i - 1) * 8 + bits;
            end = std::max(end, q * dbAllocationQuantum);
            break;
        }
    }
    end = dbRoundUp(end, dbPageSize);
    return std::min(end, size_t(header->size));
}

// Whether no quantum of file page `page` is allocated.
bool dbStore::isFreePage(size_t page) const
{
    const size_t bytesPerPage = dbPageSize / dbAllocationQuantum / 8;
    size_t q = page * (dbPageSize / dbAllocationQuantum);
    oid_t bitmapPage = oid_t(q / dbQuantaPerPage + dbFirstBitmapPageId);
    if (bitmapPage >= dbFirstRecordId || currIndex[bitmapPage] == dbFreeHandleMarker) {
        return false;
    }
    const byte* bm = getInternal(bitmapPage) + q % dbQuantaPerPage / 8;
    for (size_t i = 0; i < bytesPerPage; i++) {
        if (bm[i] != 0) {
            return false;
        }
    }
    return true;
}

// Calls visit(bitmap page, first byte, first bit, quanta in this page) for every
// page holding bits of [pos, pos + size).
template <class Visit>
static void forEachBitmapRange(offs_t pos, size_t size, Visit visit)
{
    size_t n = (size + dbAllocationQuantum - 1) / dbAllocationQuantum;
    size_t q = pos / dbAllocationQuantum;
    while (n != 0) {
        oid_t page = oid_t(q / dbQuantaPerPage + dbFirstBitmapPageId);
        size_t inPage = q % dbQuantaPerPage;
        size_t count = std::min(n, dbQuantaPerPage - inPage);
        visit(page, inPage, count);
        q += count;
        n -= count;
    }
}

void dbStore::freeSpace(offs_t pos, size_t size)
{
    if (pos == 0 || (pos & (dbAllocationQuantum - 1)) != 0 || size > viewSize - pos || pos > viewSize) {
        reportCorruption("object outside the file");  // a place or a size read from a damaged file
        return;
    }
    transactionModified = true;
    bool first = true;
    forEachBitmapRange(pos, size, [&](oid_t page, size_t quantum, size_t count) {
        byte* bm = bitmapPageForWriting(page);
        size_t byteNo = quantum / 8;
        if (first && page == allocPage && allocOffset > byteNo) {
            allocOffset = byteNo;  // the search rewinds to the freed run
        }
        first = false;
        pageHoleBound[page] = unknownHoleBound;
        for (size_t q = quantum; q < quantum + count;) {
            if (q % 8 == 0 && quantum + count - q >= 8) {
                bm[q / 8] = 0;
                q += 8;
            } else {
                bm[q / 8] &= byte(~(1u << (q % 8)));
                q += 1;
            }
        }
    });
}

void dbStore::releaseSpace(const std::vector<dbLogFree>& space, bool prepare)
{
    uint32_t c = header->currentRoot;
    const offs_t* committed = index[c];
    const offs_t* working = index[1 - c];
    for (const dbLogFree& f : space) {
        if (f.pos < dbPageSize || f.pos % dbAllocationQuantum != 0 || size_t(f.pos) + f.size > viewSize) {
            continue;  // no record of a sound log names such space
        }
        forEachBitmapRange(f.pos, f.size, [&](oid_t page, size_t quantum, size_t count) {
            if (page >= dbFirstRecordId) {
                return;
            }
            for (offs_t entry : {committed[page], working[page]}) {
                if (entry & dbFreeHandleMarker) {
                    continue;
                }
                offs_t place = entry & ~dbInternalObjectMarker;
                if (size_t(place) + dbPageSize > viewSize) {
                    continue;
                }
                if (prepare) {
                    file->prepareWrite(place, dbPageSize);
                }
                byte* bm = baseAddr + place;
                for (size_t q = quantum; q < quantum + count; q++) {
                    bm[q / 8] &= byte(~(1u << (q % 8)));
                }
                if (working[page] == committed[page]) {
                    break;  // one page for both roots
                }
            }
            if (page < pageHoleBound.size()) {
                pageHoleBound[page] = unknownHoleBound;
            }
        });
    }
}

void dbStore::privatizeBitmap(offs_t pos, size_t size)
{
    if (size > viewSize - pos || pos > viewSize) {
        reportCorruption("object size beyond the end of the file");
        return;
    }
    forEachBitmapRange(pos, size, [this](oid_t page, size_t, size_t) { bitmapPageForWriting(page); });
}

oid_t dbStore::allocateId(size_t n)
{
    transactionModified = true;
    dbRootRecord& working = header->root[1 - header->currentRoot];
    if (n == 1 && working.freeIdList != 0) {
        oid_t oid = working.freeIdList;
        // The list is read from the file: its head and its link must be free record ids.
        if (oid >= dbFirstRecordId && oid < currIdCount && (currIndex[oid] & dbFreeHandleMarker)
            && currIndex[oid] - dbFreeHandleMarker < currIdCount) {
            working.freeIdList = currIndex[oid] - dbFreeHandleMarker;
            markIndexPageDirty(oid);
            return oid;
        }
        reportCorruption("free object id list out of range", oid);  // a fresh id below serves the doomed transaction
    }
    if (currIdCount + n > header->root[1 - header->currentRoot].indexCapacity) {
        uint32_t w = 1 - header->currentRoot;
        size_t oldCapacity = header->root[w].indexCapacity;
        size_t capacity = oldCapacity * 2;
        while (capacity < oldCapacity + n) {
            capacity *= 2;
        }
        offs_t newPos = allocateSpace(capacity * sizeof(offs_t));
        offs_t oldPos = header->root[w].indexOffset;
        memcpy(baseAddr + newPos, currIndex, size_t(currIdCount) * sizeof(offs_t));
        index[w] = currIndex = reinterpret_cast<offs_t*>(baseAddr + newPos);
        header->root[w].indexOffset = newPos;
        header->root[w].indexCapacity = uint32_t(capacity);
        freeSpace(oldPos, oldCapacity * sizeof(offs_t));
    }
    oid_t oid = currIdCount;
    currIdCount += uint32_t(n);
    header->root[1 - header->currentRoot].indexUsed = currIdCount;
    return oid;
}

void dbStore::freeId(oid_t oid, size_t n)
{
    transactionModified = true;
    dbRootRecord& working = header->root[1 - header->currentRoot];
    oid_t head = working.freeIdList;
    for (size_t i = 0; i < n; i++, oid++) {
        markIndexPageDirty(oid);
        currIndex[oid] = dbFreeHandleMarker + head;
        head = oid;
    }
    working.freeIdList = head;
}

oid_t dbStore::allocateInternal(dbInternalObject kind)
{
    oid_t oid = allocateId(1);
    offs_t pos = allocateSpace(dbInternalObjectSize(kind));
    currIndex[oid] = pos + kind;
    return oid;
}

void dbStore::freeInternal(oid_t oid)
{
    if (isDamaged(getInternal(oid))) {
        return;  // reported; the transaction will be rolled back
    }
    offs_t entry = currIndex[oid];
    unsigned kind = entry & dbInternalObjectMarker;
    size_t size = dbInternalObjectSize(kind);
    if (isCommittedVersion(oid)) {
        privatizeBitmap(entry - kind, size);  // commit frees the committed place
    } else {
        freeSpace(entry - kind, size);
    }
    freeId(oid, 1);
}

byte* dbStore::writableRecord(oid_t oid)
{
    transactionModified = true;
    byte* rec = getRecord(oid);  // checks the oid, the place and the size
    if (isDamaged(rec)) {
        return rec;
    }
    if (isCommittedVersion(oid)) {
        markIndexPageDirty(oid);
        offs_t pos = currIndex[oid];
        size_t size = reinterpret_cast<dbRecord*>(baseAddr + pos)->size;
        privatizeBitmap(pos, size);
        allocateSpace(size, oid);
    }
    return getRecord(oid);
}

byte* dbStore::writableInternal(oid_t oid)
{
    transactionModified = true;
    byte* obj = getInternal(oid);
    if (isDamaged(obj)) {
        return obj;
    }
    if (isCommittedVersion(oid)) {
        markIndexPageDirty(oid);
        offs_t entry = currIndex[oid];
        unsigned kind = entry & dbInternalObjectMarker;
        size_t size = dbInternalObjectSize(kind);
        allocateSpace(size, oid);
        privatizeBitmap(entry - kind, size);
    }
    return getInternal(oid);
}
