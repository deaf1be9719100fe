// The two ways of copying. Layout of a compacted copy (positions in bytes,
// n index entries per root, k bitmap pages, p page objects):
//   0                          header page: clean, root 0 committed, both roots equal
//   4096                       index array of root 0
//   4096 + 4n                  index array of root 1 (the same entries)
//   4096 + 8n                  bitmap pages, oids 2 .. k + 1
//   4096 + 8n + 4096k          the page objects (hash bucket pages), page aligned
//   4096 + 8n + 4096(k + p)    every other live object in oid order, 16-byte aligned
// The file ends at the next page boundary, or at 4 MB (the size a new file
// starts with) if that is larger; the allocator grows it on demand.
#include "dbcopy.h"
#include "committedview.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <vector>

namespace {

const size_t chunk = 8 << 20;

bool report(const CopyOptions& options, uint64_t done, uint64_t total)
{
    return !options.progress || options.progress(done, total);
}

ToolError cancelled()
{
    return ToolError::refused("cancelled");
}

// Copies [done, size) of the file `source` into `out` in the kernel
// (copy_file_range: no pass through this process). Under the read lock the
// file's bytes are those of the view. False when the kernel cannot copy
// between these files: `done` says how far it got and the caller writes the
// rest; otherwise true, with `error` set when the copy failed.
bool kernelCopy(const std::string& source, OutputFile& out, size_t size, size_t& done, const CopyOptions& options,
                ToolError& error)
{
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool handled = true;
    while (done < size) {
        loff_t from = loff_t(done), to = loff_t(done);
        ssize_t n = copy_file_range(fd, &from, out.fd(), &to, std::min(chunk, size - done), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            handled = false;
            break;
        }
        if (n <= 0) {
            error = ToolError::refused(systemError("cannot write the copy", n < 0 ? errno : EIO));
            break;
        }
        done += size_t(n);
        if (!report(options, done, size)) {
            error = cancelled();
            break;
        }
    }
    ::close(fd);
    return handled;
}

// The copy's committed bitmap pages with the bits of the space the commit
// log defers cleared: a clean copy has no log, so nothing copies from it.
ToolError releaseDeferredSpace(const CommittedView& view, OutputFile& out)
{
    std::vector<std::pair<offs_t, uint32_t>> space;
    if (!view.deferredSpace(space)) {
        return ToolError::cannotRead("cannot read the database's commit log");
    }
    const size_t quantaPerPage = dbPageSize * 8;  // bits of one bitmap page
    std::map<offs_t, std::vector<byte>> pages;     // by place in the file
    for (const auto& [pos, size] : space) {
        size_t end = (size_t(pos) + size + dbAllocationQuantum - 1) / dbAllocationQuantum;
        for (size_t q = pos / dbAllocationQuantum; q < end; q++) {
            oid_t page = oid_t(q / quantaPerPage + dbFirstBitmapPageId);
            size_t n;
            const byte* bitmap = page < dbFirstRecordId ? view.object(page, n) : nullptr;
            if (bitmap == nullptr || n != dbPageSize) {
                return ToolError::cannotRead("the database's bitmap is damaged");
            }
            offs_t place = offs_t(bitmap - view.base());
            auto [it, fresh] = pages.try_emplace(place);
            if (fresh) {
                it->second.assign(bitmap, bitmap + dbPageSize);
            }
            size_t bit = q % quantaPerPage;
            it->second[bit / 8] &= byte(~(1u << (bit % 8)));
        }
    }
    for (const auto& [place, bytes] : pages) {
        if (ToolError e = out.writeAt(bytes.data(), bytes.size(), off_t(place))) {
            return e;
        }
    }
    return ToolError();
}

// The file as it is, then its header and working root made those of a clean
// file whose working root equals the committed one (what recovery would do).
// The bytes come from the file `source` when they are the view's, else (an
// empty `source`) from the view.
ToolError plainCopy(const std::string& source, const CommittedView& view, OutputFile& out, const CopyOptions& options)
{
    dbFileHeader h = view.header();
    uint32_t c = h.currentRoot, w = 1 - c;
    const dbRootRecord& committed = h.root[c];
    if (committed.shadowIndexCapacity < committed.indexUsed || committed.shadowIndexOffset % dbAllocationQuantum != 0
        || size_t(committed.shadowIndexOffset) + size_t(committed.shadowIndexCapacity) * 4 > view.fileSize()) {
        return ToolError::cannotRead("the database's roots are damaged");
    }
    if (ToolError e = out.reserve(off_t(view.fileSize()))) {
        return e;
    }
    size_t done = 0;
    ToolError failed;
    if (!source.empty() && kernelCopy(source, out, view.fileSize(), done, options, failed) && failed) {
        return failed;  // else done == size, or the rest is written below
    }
    if (done < view.fileSize() && lseek(out.fd(), off_t(done), SEEK_SET) < 0) {
        return ToolError::refused(systemError("cannot write the copy", errno));
    }
    while (done < view.fileSize()) {
        size_t n = std::min(chunk, view.fileSize() - done);
        if (ToolError e = out.write(view.base() + done, n)) {
            return e;
        }
        done += n;
        if (!report(options, done, view.fileSize())) {
            return cancelled();
        }
    }
    if (ToolError e = releaseDeferredSpace(view, out)) {
        return e;
    }
    dbRootRecord& working = h.root[w];
    working.indexUsed = committed.indexUsed;
    working.freeIdList = committed.freeIdList;
    working.indexOffset = committed.shadowIndexOffset;
    working.indexCapacity = committed.shadowIndexCapacity;
    working.shadowIndexOffset = committed.indexOffset;
    working.shadowIndexCapacity = committed.indexCapacity;
    h.dirty = 0;
    const byte* index = view.base() + committed.indexOffset;
    if (ToolError e = out.writeAt(index, size_t(committed.indexUsed) * 4, off_t(working.indexOffset))) {
        return e;
    }
    return out.writeAt(&h, sizeof h, 0);
}

struct LiveObject {
    oid_t oid;
    unsigned kind;
    const byte* data;
    size_t size;
};

// The live objects of the committed state but the bitmap pages, which the
// copy builds anew; false when an entry points outside the file.
bool collectObjects(const CommittedView& view, std::vector<LiveObject>& pages, std::vector<LiveObject>& others)
{
    for (oid_t oid = dbMetatableId; oid < view.indexUsed(); oid++) {
        if (oid == dbFirstBitmapPageId) {
            oid = dbFirstRecordId - 1;  // the bitmap pages
            continue;
        }
        offs_t e = view.entry(oid);
        if (e & dbFreeHandleMarker) {
            continue;
        }
        size_t size = 0;
        const byte* data = view.object(oid, size);
        if (data == nullptr) {
            return false;
        }
        unsigned kind = e & dbInternalObjectMarker;
        (kind == dbPageObject ? pages : others).push_back({oid, kind, data, size});
    }
    return true;
}

void markAllocated(byte* bitmap, size_t pos, size_t size)
{
    for (size_t q = pos / dbAllocationQuantum, end = dbRoundUp(pos + size, dbAllocationQuantum) / dbAllocationQuantum;
         q < end; q++) {
        bitmap[q / 8] |= byte(1 << (q % 8));
    }
}

// Owns a writable shared mapping of the output file.
class OutputMapping {
  public:
    OutputMapping(int fd, size_t size) : length(size)
    {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        address = p == MAP_FAILED ? nullptr : static_cast<byte*>(p);
    }
    ~OutputMapping()
    {
        if (address != nullptr) {
            munmap(address, length);
        }
    }
    OutputMapping(const OutputMapping&) = delete;
    OutputMapping& operator=(const OutputMapping&) = delete;
    byte* get() const { return address; }

  private:
    byte* address;
    size_t length;
};

ToolError compactCopy(const CommittedView& view, OutputFile& out, const CopyOptions& options)
{
    std::vector<LiveObject> pages, others;
    if (!collectObjects(view, pages, others)) {
        return ToolError::cannotRead("the database is damaged: an object lies outside the file");
    }
    uint32_t used = view.indexUsed();
    size_t n = dbRoundUp(used, dbIndexEntriesPerPage);
    size_t objectBytes = pages.size() * dbPageSize;
    for (const LiveObject& o : others) {
        objectBytes += dbRoundUp(o.size, dbAllocationQuantum);
    }
    size_t bitmapPos = dbPageSize + 8 * n;
    // Opening a file smaller than the initial size grows it, and a grown
    // clean file no longer matches its header: never go below that size.
    auto fileSize = [&](size_t bitmapPages) {
        return std::max(dbRoundUp(bitmapPos + bitmapPages * dbPageSize + objectBytes, dbPageSize), dbDefaultInitSize);
    };
    size_t k = 1;
    while (dbRoundUp(fileSize(k), dbBitmapPageCoverage) / dbBitmapPageCoverage > k) {
        k++;
    }
    size_t total = fileSize(k);
    if (total >= (size_t(1) << 32) || k > dbMaxBitmapPages) {
        return ToolError::cannotRead("the database is damaged: its objects do not fit in a file");
    }
    if (ToolError e = out.reserve(off_t(total))) {
        return e;
    }
    if (ftruncate(out.fd(), off_t(total)) != 0) {
        return ToolError::refused(systemError("cannot write the copy", errno));
    }
    OutputMapping map(out.fd(), total);
    byte* file = map.get();
    if (file == nullptr) {
        return ToolError::refused(systemError("cannot map the copy", errno));
    }
    offs_t* index0 = reinterpret_cast<offs_t*>(file + dbPageSize);
    byte* bitmap = file + bitmapPos;
    memcpy(index0, view.base() + view.root().indexOffset, size_t(used) * 4);
    for (oid_t p = dbFirstBitmapPageId; p < dbFirstRecordId; p++) {
        index0[p] = p - dbFirstBitmapPageId < k
            ? offs_t(bitmapPos + (p - dbFirstBitmapPageId) * dbPageSize) + dbPageObject
            : dbFreeHandleMarker;
    }
    markAllocated(bitmap, 0, bitmapPos + k * dbPageSize);  // header page, both arrays, the bitmap
    size_t pos = bitmapPos + k * dbPageSize;
    uint64_t done = 0, nextReport = 0;
    auto place = [&](const LiveObject& o) {
        memcpy(file + pos, o.data, o.size);
        index0[o.oid] = offs_t(pos) + o.kind;
        markAllocated(bitmap, pos, o.size);
        pos += dbRoundUp(o.size, dbAllocationQuantum);
        done += dbRoundUp(o.size, dbAllocationQuantum);
        if (done < nextReport) {
            return true;
        }
        nextReport = done + chunk;
        return report(options, done, objectBytes);
    };
    for (const LiveObject& o : pages) {
        if (!place(o)) {
            return cancelled();
        }
    }
    for (const LiveObject& o : others) {
        if (!place(o)) {
            return cancelled();
        }
    }
    memcpy(file + dbPageSize + 4 * n, index0, n * 4);
    dbFileHeader& h = *reinterpret_cast<dbFileHeader*>(file);
    h.size = uint32_t(total);
    h.currentRoot = 0;
    h.dirty = 0;
    h.initialized = 1;
    for (int i = 0; i < 2; i++) {
        dbRootRecord& r = h.root[i];
        r.indexOffset = offs_t(dbPageSize + 4 * n * i);
        r.shadowIndexOffset = offs_t(dbPageSize + 4 * n * (1 - i));
        r.indexCapacity = r.shadowIndexCapacity = uint32_t(n);
        r.indexUsed = used;
        r.freeIdList = view.root().freeIdList;
    }
    report(options, objectBytes, objectBytes);
    return {};
}

// Whether `target` names the file at `source` itself.
bool sameFile(const std::string& source, const std::string& target)
{
    struct stat from, to;
    return stat(source.c_str(), &from) == 0 && stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev
        && from.st_ino == to.st_ino;
}

// Copies the committed state `view` to `target`; `file` is the database file
// whose bytes are the view's, or empty when only the view holds them.
ToolError copyView(const CommittedView& view, const std::string& file, const std::string& target,
                   const CopyOptions& options)
{
    if (!view.sound()) {
        return ToolError::cannotRead("the database is damaged: its object index lies outside the file");
    }
    OutputFile out;
    ToolError result = out.create(target, options.replace);
    if (!result) {
        result = options.compact ? compactCopy(view, out, options) : plainCopy(file, view, out, options);
    }
    if (!result) {
        result = out.commit();
    }
    return result;
}

}  // namespace

ToolError copyDatabase(dbDatabase& db, const std::string& target, const CopyOptions& options)
{
    if (sameFile(db.getFileName(), target)) {
        return ToolError::refused(target + " is the database itself");
    }
    if (!db.beginTransaction(false)) {
        return ToolError::cannotRead("cannot read the database");
    }
    ToolError result = copyView(CommittedView(db), db.getFileName(), target, options);
    db.commit();
    return result;
}

ToolError copyDatabaseFile(const std::string& source, const std::string& target, const CopyOptions& options)
{
    if (sameFile(source, target)) {
        return ToolError::refused(target + " is the database itself");
    }
    return readCommitted(source, [&](const CommittedView& view, const std::string& file) {
        return copyView(view, file, target, options);
    });
}
