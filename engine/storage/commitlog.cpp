#include "storage/commitlog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char logMagic[8] = {'Z', 'E', 'L', 'V', 'O', 'L', 'O', 'G'};
const uint32_t logVersion = 3;
const uint32_t recordMagic = 0x4345525a;  // "ZREC"
const size_t firstRecord = 4096;
const size_t logHeaderSize = 464;
const size_t sampleSize = 24;
const size_t sampleAt = 72;
const size_t headerSumAt = logHeaderSize - 8;
// A sample digests at most this many bytes of its record.
const size_t maxSampleLength = 512;
const size_t recordHeaderSize = 48;
const size_t rangeHeadSize = 16;
// The kinds of range.
const uint32_t rangeBytes = 0, rangeCopy = 1, rangeAgain = 2;
const size_t deferredSize = 8;
const size_t pageDigestSize = 16;
const size_t sector = 512;
const size_t initialCapacity = size_t(1) << 20;
// The log grows by at most this much at a time (less when a record needs
// less and the disk has no more).
const size_t maxGrowthStep = size_t(4) << 20;
// Reads of the log go through a window of this size.
const size_t readWindow = size_t(1) << 20;
// An object index never holds more than 2^30 entries (its two arrays would
// fill the 4 GiB a position reaches); a header claiming more is not believed.
const size_t maxIndexPages = (size_t(1) << 30) / dbIndexEntriesPerPage;
const uint64_t fileLimit = uint64_t(1) << 32;

// The load and store helpers go through memcpy so that a field may sit at an address not aligned
// for its type. They use the machine's own byte order.
uint64_t load64(const byte* p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

uint32_t load32(const byte* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void store64(byte* p, uint64_t v)
{
    memcpy(p, &v, 8);
}
void store32(byte* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

// r must be from 1 to 63: with 0 the right shift would be by 64, which is undefined.
uint64_t rotl(uint64_t v, int r)
{
    return (v << r) | (v >> (64 - r));
}

const uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;

// A checksum that tells a torn, stale or damaged record from a whole one
// (not a defence against deliberate forgery): four multiply-rotate lanes over
// 32-byte blocks, the 8-byte words left over in the first lane (a last
// partial word padded with zeros), then a final mix. Fed in pieces of any
// size; `total` is the length of everything it will be fed.
class Hasher {
  public:
    explicit Hasher(uint64_t total) : h{k1, k2, k1 ^ k2, total} {}

    void add(const byte* p, size_t n)
    {
        while (n > 0) {
            if (fill == 0 && n >= 32) {
                block(p);
                p += 32;
                n -= 32;
                continue;
            }
            size_t take = std::min(32 - fill, n);
            memcpy(pending + fill, p, take);
            fill += take;
            p += take;
            n -= take;
            if (fill == 32) {
                block(pending);
                fill = 0;
            }
        }
    }

    uint64_t finish()
    {
        for (size_t i = 0; i < fill; i += 8) {
            byte word[8] = {};
            memcpy(word, pending + i, std::min<size_t>(8, fill - i));
            h[0] = rotl(h[0] + load64(word) * k2, 31) * k1;
        }
        uint64_t v = rotl(h[0], 1) + rotl(h[1], 7) + rotl(h[2], 12) + rotl(h[3], 18);
        v ^= v >> 33;
        v *= k2;
        v ^= v >> 29;
        return v;
    }

  private:
    uint64_t h[4];
    byte pending[32] = {};
    size_t fill = 0;

    void block(const byte* p)
    {
        for (int j = 0; j < 4; j++) {
            h[j] = rotl(h[j] + load64(p + 8 * j) * k2, 31) * k1;
        }
    }
};

uint64_t checksum(const byte* p, size_t n)
{
    Hasher h(n);
    h.add(p, n);
    return h.finish();
}

// Rounds up to a multiple of `to`, leaving exact multiples alone: with 8, 0 stays 0, 41 becomes 48
// and 48 stays 48.
size_t roundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
}

bool noRoom(int err)
{
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// Writes `size` bytes at `offset` of `fd`; returns 0 or errno.
int writeFully(int fd, const byte* data, size_t size, size_t offset)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 sets no errno and makes no progress, so it becomes EIO instead of
        // looping forever.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += size_t(n);
    }
    return 0;
}

// Reads up to `size` bytes at `offset`; returns how many there were.
size_t readFully(int fd, byte* data, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    return done;
}

// The folder that holds `file`.
std::string folderOf(const std::string& file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : file.substr(0, slash);
}

// The log read through a window, so that a log of any size costs one
// window of memory. A view stays valid until the next one.
class LogReader {
  public:
    LogReader(int logFd, uint64_t logSize) : fd(logFd), size(logSize) {}

    // The `n` (at most readWindow) bytes at `at`, or null when the file ends
    // before them or cannot be read.
    const byte* view(uint64_t at, size_t n)
    {
        if (n > readWindow || at > size || n > size - at) {
            return nullptr;
        }
        if (at >= start && at + n <= start + length) {
            return window.data() + (at - start);
        }
        window.resize(readWindow);
        start = at;
        length = readFully(fd, window.data(), size_t(std::min<uint64_t>(readWindow, size - at)), at);
        return length >= n ? window.data() : nullptr;
    }

    uint64_t fileSize() const { return size; }
    int descriptor() const { return fd; }

  private:
    int fd;
    uint64_t size;
    std::vector<byte> window;
    uint64_t start = 0;
    size_t length = 0;
};

struct RecordHead {
    uint32_t length;
    uint64_t generation;
    uint64_t seq;
    uint32_t ranges;
    uint32_t digests;
    uint32_t deferred;
};

RecordHead parseHead(const byte* r)
{
    return {load32(r + 4), load64(r + 8), load64(r + 16), load32(r + 24), load32(r + 28), load32(r + 40)};
}

// A range's new bytes are at `dataAt` in the log, or, when `source` is not
// 0, are the file's bytes at `source`.
using RangeVisitor = std::function<bool(uint32_t offset, uint32_t length, uint64_t dataAt, uint32_t source)>;
using DigestVisitor = std::function<void(uint32_t page, uint64_t digest)>;

// Walks the parts of the record at `at`: its ranges, each of which must lie
// inside the record (its bytes) and inside a database file (its place and
// its source), then its page digests. False when the record's structure is
// not sound or a visitor said stop.
bool walkRecord(LogReader& in, uint64_t at, const RecordHead& head, const RangeVisitor& range,
                const DigestVisitor& digest)
{
    uint64_t p = recordHeaderSize + uint64_t(head.deferred) * deferredSize;
    if (p > head.length) {
        return false;
    }
    uint64_t lastBytes = 0;  // where the bytes of the last range of new bytes are
    uint32_t lastLength = 0;
    for (uint32_t i = 0; i < head.ranges; i++) {
        const byte* r = p + rangeHeadSize <= head.length ? in.view(at + p, rangeHeadSize) : nullptr;
        if (r == nullptr) {
            return false;
        }
        uint32_t offset = load32(r), len = load32(r + 4), source = load32(r + 8), kind = load32(r + 12);
        uint64_t dataAt = at + p + rangeHeadSize;
        size_t bytes = kind == rangeBytes ? roundUp(len, 8) : 0;
        bool sound = kind == rangeBytes     ? source == 0
            : kind == rangeCopy             ? source != 0 && uint64_t(source) + len <= fileLimit
            : kind == rangeAgain            ? source == 0 && lastBytes != 0 && len <= lastLength
                                            : false;
        if (!sound || bytes > head.length - p - rangeHeadSize || uint64_t(offset) + len > fileLimit) {
            return false;
        }
        if (kind == rangeBytes) {
            lastBytes = dataAt;
            lastLength = len;
        } else if (kind == rangeAgain) {
            dataAt = lastBytes;  // visitors see new bytes, read from the range before
        }
        if (range && !range(offset, len, dataAt, source)) {
            return false;
        }
        p += rangeHeadSize + bytes;
    }
    for (uint32_t i = 0; i < head.digests; i++) {
        const byte* d = p + pageDigestSize <= head.length ? in.view(at + p, pageDigestSize) : nullptr;
        if (d == nullptr) {
            return false;
        }
        if (digest) {
            digest(load32(d), load64(d + 8));
        }
        p += pageDigestSize;
    }
    return true;
}

// The length of the whole record at `at` of `generation` with sequence
// number `seq`, or 0 when there is none there. Its length is checked against
// the file before anything behind its header is read.
size_t checkRecord(LogReader& in, uint64_t at, uint64_t generation, uint64_t seq, RecordHead& head)
{
    const byte* r = in.view(at, recordHeaderSize);
    if (r == nullptr || load32(r) != recordMagic) {
        return 0;
    }
    head = parseHead(r);
    if (head.generation != generation || head.seq != seq || head.length < recordHeaderSize || head.length % sector != 0
        || head.length > in.fileSize() - at) {
        return 0;
    }
    uint64_t sum = load64(r + 32);
    byte first[recordHeaderSize];
    memcpy(first, r, recordHeaderSize);
    store64(first + 32, 0);
    Hasher h(head.length);
    h.add(first, recordHeaderSize);
    for (size_t done = recordHeaderSize; done < head.length;) {
        size_t n = std::min<size_t>(readWindow, head.length - done);
        const byte* part = in.view(at + done, n);
        if (part == nullptr) {
            return 0;
        }
        h.add(part, n);
        done += n;
    }
    if (h.finish() != sum || !walkRecord(in, at, head, nullptr, nullptr)) {
        return 0;
    }
    return head.length;
}

// What laterRecord returns when the log holds more would-be records than a
// log ever does: then it cannot tell damage from a torn tail.
const uint64_t tooManyCandidates = ~uint64_t(0);

// The highest sequence number above `afterSeq` of a whole record that
// starts at a sector boundary from `from` on (of `generation`, or of any
// generation when `anyGeneration`), or 0. Holes of a sparse log are skipped.
//
// Each candidate costs a read of the length it claims. The records a log
// holds (of this generation or of older ones behind its tail) do not
// overlap, so a log's candidates claim at most its size in all; a log
// whose candidates claim far more was made to cost time (every sector
// claiming a record up to the end would take time quadratic in its size),
// and is answered tooManyCandidates once they claim more than twice its size.
uint64_t laterRecord(LogReader& in, uint64_t from, bool anyGeneration, uint64_t generation, uint64_t afterSeq)
{
    uint64_t best = 0;
    uint64_t size = in.fileSize();
    uint64_t budget = 2 * size + readWindow;
    uint64_t at = roundUp(from, sector);
    while (at < size && size - at >= recordHeaderSize) {
        off_t data = lseek(in.descriptor(), off_t(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // only a hole from here to the end
        }
        if (data > off_t(at)) {
            at = uint64_t(data) / sector * sector;
        }
        uint64_t stop = std::min(size, at + readWindow);
        for (; at < stop && size - at >= recordHeaderSize; at += sector) {
            const byte* r = in.view(at, recordHeaderSize);
            if (r == nullptr) {
                return best;
            }
            uint64_t gen = load64(r + 8), seq = load64(r + 16);
            if (load32(r) != recordMagic || (!anyGeneration && gen != generation) || seq <= afterSeq || seq <= best) {
                continue;
            }
            uint64_t claimed = load32(r + 4);  // what checkRecord reads when the file holds it
            if (claimed <= size - at) {
                if (claimed > budget) {
                    return tooManyCandidates;
                }
                budget -= claimed;
            }
            RecordHead head;
            if (checkRecord(in, at, gen, seq, head) != 0) {
                best = seq;
            }
        }
    }
    return best;
}

// The committed root of a header: currentRoot and its root record.
bool sameCommittedRoot(const dbFileHeader& h, uint32_t currentRoot, const dbRootRecord& committed)
{
    return h.currentRoot == currentRoot && currentRoot <= 1
        && memcmp(&h.root[currentRoot], &committed, sizeof committed) == 0;
}

// Pages of an index array that hold `used` entries.
size_t pagesFor(size_t used)
{
    return (used + dbIndexEntriesPerPage - 1) / dbIndexEntriesPerPage;
}

// The sum of the digests of the pages that `logged` leaves out, of the
// committed array that header `last` names in the database file at `fd`, cut
// at `used` entries. False when the array does not lie in the file.
bool unloggedDigest(int fd, const dbFileHeader& last, size_t used, const std::vector<bool>& logged, uint64_t& sum)
{
    if (last.currentRoot > 1) {
        return false;
    }
    const dbRootRecord& root = last.root[last.currentRoot];
    if (root.indexCapacity < used) {
        return false;
    }
    std::vector<offs_t> page(dbIndexEntriesPerPage);
    sum = 0;
    for (size_t p = 0; p < logged.size(); p++) {
        if (logged[p]) {
            continue;
        }
        size_t count = std::min(dbIndexEntriesPerPage, used - p * dbIndexEntriesPerPage);
        size_t bytes = count * sizeof(offs_t);
        if (readFully(fd, reinterpret_cast<byte*>(page.data()), bytes, uint64_t(root.indexOffset) + p * dbPageSize)
            != bytes) {
            return false;
        }
        sum += dbIndexPageDigest(p, page.data(), count);
    }
    return true;
}

}  // namespace

uint64_t dbIndexPageDigest(size_t page, const offs_t* entries, size_t count)
{
    uint64_t v = checksum(reinterpret_cast<const byte*>(entries), count * sizeof(offs_t)) ^ (uint64_t(page) * k1);
    v ^= v >> 31;
    v *= k2;
    return v ^ (v >> 29);
}

dbLogOrigin dbLogOriginOf(const byte* base, size_t fileSize)
{
    const dbFileHeader& header = *reinterpret_cast<const dbFileHeader*>(base);
    dbLogOrigin origin = {};
    origin.currentRoot = header.currentRoot;
    origin.committed = header.root[header.currentRoot & 1];
    const offs_t* array = reinterpret_cast<const offs_t*>(base + origin.committed.indexOffset);
    size_t used = origin.committed.indexUsed;
    for (size_t p = 0; p < pagesFor(used); p++) {
        size_t from = p * dbIndexEntriesPerPage;
        origin.indexDigest += dbIndexPageDigest(p, array + from, std::min(dbIndexEntriesPerPage, used - from));
    }
    // Samples spread over the oids of records: from each of 16 stretches,
    // the first record there with bytes behind its header.
    size_t span = used > dbFirstRecordId ? used - dbFirstRecordId : 0;
    for (size_t i = 0; i < dbLogSamples; i++) {
        size_t oid = dbFirstRecordId + span * i / dbLogSamples;
        size_t stop = std::min(used, dbFirstRecordId + span * (i + 1) / dbLogSamples);
        for (; oid < stop; oid++) {
            offs_t entry = array[oid];
            if ((entry & (dbFreeHandleMarker | dbInternalObjectMarker)) != 0 || entry < dbPageSize
                || size_t(entry) + sizeof(dbRecord) >= fileSize) {
                continue;
            }
            size_t size = reinterpret_cast<const dbRecord*>(base + entry)->size;
            if (size <= sizeof(dbRecord) || size > fileSize - entry) {
                continue;
            }
            uint32_t length = uint32_t(std::min(size - sizeof(dbRecord), maxSampleLength));
            origin.samples[origin.nSamples++] = {uint32_t(oid), entry, length,
                                                 checksum(base + entry + sizeof(dbRecord), length)};
            break;
        }
    }
    return origin;
}

dbLogReplay::~dbLogReplay()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

dbLogReplay::dbLogReplay(dbLogReplay&& other) noexcept
    : outcome(other.outcome),
      ending(other.ending),
      err(other.err),
      problem(std::move(other.problem)),
      records(other.records),
      end(other.end),
      fd(other.fd),
      size(other.size)
{
    other.fd = -1;
}

// Whether each sample of `origin` that the records of `log` leave alone,
// and whose oid names the same place once they are applied (the committed
// array that header `last` names, as the records leave it), still holds
// the bytes it was taken from in the database file at `fd`.
static bool samplesHold(const dbLogReplay& log, int fd, const dbLogOrigin& origin, const dbFileHeader& last,
                        const bool* written)
{
    if (last.currentRoot > 1) {
        return false;
    }
    uint64_t array = last.root[last.currentRoot].indexOffset;
    offs_t entries[dbLogSamples] = {};
    for (size_t i = 0; i < origin.nSamples; i++) {
        if (origin.samples[i].oid >= last.root[last.currentRoot].indexCapacity) {
            return false;
        }
        // An array the records made may lie beyond the file's durable end:
        // then the records give every entry of it.
        if (readFully(fd, reinterpret_cast<byte*>(&entries[i]), sizeof(offs_t),
                      array + uint64_t(origin.samples[i].oid) * sizeof(offs_t))
            != sizeof(offs_t)) {
            entries[i] = 0;
        }
    }
    int err = dbCommitLog::apply(log, [&](size_t offset, const byte* data, size_t len) {
        for (size_t i = 0; i < origin.nSamples; i++) {
            uint64_t at = array + uint64_t(origin.samples[i].oid) * sizeof(offs_t);
            byte* entry = reinterpret_cast<byte*>(&entries[i]);
            for (size_t b = 0; b < sizeof(offs_t); b++) {
                if (at + b >= offset && at + b < offset + len) {
                    entry[b] = data[at + b - offset];
                }
            }
        }
        return 0;
    }, [&](size_t to, size_t, size_t len) {
        for (size_t i = 0; i < origin.nSamples; i++) {
            uint64_t at = array + uint64_t(origin.samples[i].oid) * sizeof(offs_t);
            if (at < to + len && to < at + sizeof(offs_t)) {
                entries[i] = 0;  // copied from elsewhere: not compared
            }
        }
        return 0;
    });
    if (err != 0) {
        return false;
    }
    std::vector<byte> bytes(maxSampleLength);
    for (size_t i = 0; i < origin.nSamples; i++) {
        const dbLogSample& sample = origin.samples[i];
        if (written[i] || entries[i] != sample.entry) {
            continue;  // rewritten by a record, or moved: nothing to compare
        }
        if (readFully(fd, bytes.data(), sample.length, uint64_t(sample.entry) + sizeof(dbRecord)) != sample.length
            || checksum(bytes.data(), sample.length) != sample.digest) {
            return false;
        }
    }
    return true;
}

dbLogReplay dbCommitLog::read(const std::string& path, int databaseFd)
{
    dbLogReplay result;
    auto refuse = [&result](dbLogReplay::Outcome outcome, const std::string& problem) {
        result.outcome = outcome;
        result.problem = problem;
        result.records = 0;
        return std::move(result);
    };
    // Never blocks on a FIFO, never follows a link: anything but a regular
    // file is refused before a byte of it is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) {
            return result;  // absent
        }
        if (errno == ELOOP) {
            return refuse(dbLogReplay::unusable, "the commit log " + path + " is not a regular file");
        }
        result.outcome = dbLogReplay::failed;
        result.err = errno;
        return result;
    }
    result.fd = fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        result.outcome = dbLogReplay::failed;
        result.err = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        return refuse(dbLogReplay::unusable, "the commit log " + path + " is not a regular file");
    }
    result.size = uint64_t(st.st_size);
    LogReader in(fd, result.size);

    const byte* h = in.view(0, std::min<uint64_t>(logHeaderSize, result.size));
    bool headerWhole = h != nullptr && result.size >= logHeaderSize && memcmp(h, logMagic, 8) == 0
        && load32(h + 8) == logVersion && load32(h + 12) == firstRecord
        && load64(h + headerSumAt) == checksum(h, headerSumAt);
    if (!headerWhole) {
        if (h != nullptr && result.size >= 12 && memcmp(h, logMagic, 8) == 0 && load32(h + 8) != logVersion) {
            return refuse(dbLogReplay::unusable,
                          "the commit log " + path + " has format version " + std::to_string(load32(h + 8))
                              + "; this program reads version " + std::to_string(logVersion)
                              + " (open the database with the program that wrote it first)");
        }
        if (laterRecord(in, firstRecord, true, 0, 0) != 0) {
            return refuse(dbLogReplay::damaged, "commit log header is damaged");
        }
        result.ending = dbLogReplay::incompleteHeader;
        return result;  // absent: created, but its header never reached the disk
    }
    uint64_t generation = load64(h + 16);
    dbLogOrigin origin;
    origin.currentRoot = load32(h + 24);
    memcpy(&origin.committed, h + 28, sizeof origin.committed);
    origin.indexDigest = load64(h + 56);
    origin.nSamples = std::min<uint32_t>(load32(h + 64), dbLogSamples);
    for (size_t i = 0; i < origin.nSamples; i++) {
        const byte* sample = h + sampleAt + i * sampleSize;
        origin.samples[i] = {load32(sample), load32(sample + 4),
                             std::min<uint32_t>(load32(sample + 8), maxSampleLength), load64(sample + 16)};
    }
    bool sampleWritten[dbLogSamples] = {};
    size_t used = std::min<size_t>(origin.committed.indexUsed, maxIndexPages * dbIndexEntriesPerPage);

    dbFileHeader disk = {};
    bool diskHeader = readFully(databaseFd, reinterpret_cast<byte*>(&disk), sizeof disk, 0) == sizeof disk;
    bool atOrigin = diskHeader && sameCommittedRoot(disk, origin.currentRoot, origin.committed);
    bool rootSeen = atOrigin;
    std::vector<bool> logged(pagesFor(used));
    uint64_t loggedDigests = 0;  // the first digest the records give of each page
    dbFileHeader last = {};

    uint64_t at = firstRecord, seq = 1;
    for (;; seq++) {
        RecordHead head;
        if (checkRecord(in, at, generation, seq, head) == 0) {
            break;
        }
        walkRecord(
            in, at, head,
            [&](uint32_t offset, uint32_t len, uint64_t dataAt, uint32_t source) {
                result.end = std::max(result.end, size_t(offset) + len);
                for (size_t i = 0; i < origin.nSamples; i++) {
                    const dbLogSample& sample = origin.samples[i];
                    uint64_t from = uint64_t(sample.entry) + sizeof(dbRecord);
                    if (offset < from + sample.length && from < uint64_t(offset) + len) {
                        sampleWritten[i] = true;
                    }
                }
                if (offset == 0 && len >= sizeof(dbFileHeader) && source == 0) {
                    const byte* image = in.view(dataAt, sizeof last);
                    if (image == nullptr) {
                        return false;
                    }
                    memcpy(&last, image, sizeof last);
                    // The header's size: the file may have grown beyond what was written.
                    result.end = std::max(result.end, size_t(last.size));
                }
                return true;
            },
            [&](uint32_t page, uint64_t digest) {
                if (page < logged.size() && !logged[page]) {
                    logged[page] = true;
                    loggedDigests += digest;
                }
            });
        if (diskHeader && sameCommittedRoot(disk, last.currentRoot, last.root[last.currentRoot & 1])) {
            rootSeen = true;
        }
        result.records += 1;
        at += head.length;
    }

    // How the records end: cleanly (zeros written ahead, a stale record, the
    // rest of an older record), or in a record this generation began.
    if (at > result.size || (at < result.size && result.size - at < recordHeaderSize)) {
        result.ending = dbLogReplay::tornRecord;
    } else if (at < result.size) {
        const byte* r = in.view(at, recordHeaderSize);
        if (r != nullptr && load32(r) == recordMagic && load64(r + 8) == generation && load64(r + 16) == seq) {
            result.ending = dbLogReplay::tornRecord;
        }
    }
    if (uint64_t later = laterRecord(in, at + sector, false, generation, seq)) {
        return refuse(dbLogReplay::damaged,
                      "commit log record " + std::to_string(seq)
                          + (later == tooManyCandidates ? "" : " of " + std::to_string(later)) + " is damaged");
    }
    if (result.records == 0) {
        return result;  // absent: nothing to apply, whatever file it was written for
    }
    if (diskHeader && disk.dirty == 0 && !atOrigin) {
        // A clean file that moved on from the origin: the last user's close
        // made every commit durable before it cleared the flag, so the file
        // holds the records when its root is the last record's (the close's
        // restart of the log did not reach the disk). Any other root is
        // another file's, or a copy of this one that went its own way.
        if (!sameCommittedRoot(disk, last.currentRoot, last.root[last.currentRoot & 1])) {
            return refuse(dbLogReplay::foreign,
                          "the commit log beside it belongs to another database or another state of it");
        }
        result.records = 0;
        result.ending = dbLogReplay::clean;
        return result;  // absent: nothing to apply
    }
    uint64_t unlogged = 0;
    result.outcome = dbLogReplay::replayed;
    if (!rootSeen || !unloggedDigest(databaseFd, last, used, logged, unlogged)
        || unlogged + loggedDigests != origin.indexDigest
        || !samplesHold(result, databaseFd, origin, last, sampleWritten)) {
        return refuse(dbLogReplay::foreign,
                      "the commit log beside it belongs to another database or another state of it");
    }
    return result;
}

std::string dbLogEndingNote(const dbLogReplay& log)
{
    if (log.ending == dbLogReplay::clean) {
        return "";
    }
    return std::string("its commit log ")
        + (log.ending == dbLogReplay::tornRecord ? "ends in an incomplete record"
                                                 : "ends before its header is complete")
        + "; " + std::to_string(log.records) + (log.records == 1 ? " record was" : " records were") + " applied";
}

int dbCommitLog::apply(const dbLogReplay& read, const std::function<int(size_t, const byte*, size_t)>& write,
                       const std::function<int(size_t, size_t, size_t)>& copy)
{
    LogReader in(read.fd, read.size);
    uint64_t at = firstRecord;
    for (size_t k = 0; k < read.records; k++) {
        const byte* r = in.view(at, recordHeaderSize);
        if (r == nullptr) {
            return EIO;
        }
        RecordHead head = parseHead(r);
        int err = 0;
        bool whole = walkRecord(
            in, at, head,
            [&](uint32_t offset, uint32_t len, uint64_t dataAt, uint32_t source) {
                for (size_t done = 0; done < len;) {
                    size_t n = std::min<size_t>(readWindow, len - done);
                    if (source != 0) {
                        if ((err = copy(offset + done, source + done, n)) != 0) {
                            return false;
                        }
                        done += n;
                        continue;
                    }
                    const byte* data = in.view(dataAt + done, n);
                    if (data == nullptr) {
                        err = EIO;
                        return false;
                    }
                    if ((err = write(offset + done, data, n)) != 0) {
                        return false;
                    }
                    done += n;
                }
                return true;
            },
            nullptr);
        if (!whole) {
            return err != 0 ? err : EIO;
        }
        at += head.length;
    }
    return 0;
}

namespace {

// Appends the deferred space of the record at `at` to `space`.
bool readDeferred(LogReader& in, uint64_t at, const RecordHead& head, std::vector<dbLogFree>& space)
{
    if (recordHeaderSize + uint64_t(head.deferred) * deferredSize > head.length) {
        return false;
    }
    for (uint32_t i = 0; i < head.deferred; i++) {
        const byte* f = in.view(at + recordHeaderSize + i * deferredSize, deferredSize);
        if (f == nullptr) {
            return false;
        }
        space.push_back({load32(f), load32(f + 4)});
    }
    return true;
}

}  // namespace

int dbCommitLog::deferredSpace(const dbLogReplay& read, std::vector<dbLogFree>& space)
{
    LogReader in(read.fd, read.size);
    uint64_t at = firstRecord;
    for (size_t k = 0; k < read.records; k++) {
        const byte* r = in.view(at, recordHeaderSize);
        if (r == nullptr) {
            return EIO;
        }
        RecordHead head = parseHead(r);
        if (!readDeferred(in, at, head, space)) {
            return EIO;
        }
        at += head.length;
    }
    return 0;
}

int dbCommitLog::deferredSpace(int logFd, const dbCommitLogPosition& pos, std::vector<dbLogFree>& space)
{
    if (pos.tail == 0) {
        return 0;  // not started: no record
    }
    LogReader in(logFd, pos.tail);
    uint64_t at = firstRecord;
    for (uint64_t seq = 1; seq < pos.nextSeq; seq++) {
        const byte* r = in.view(at, recordHeaderSize);
        if (r == nullptr) {
            return EIO;
        }
        RecordHead head = parseHead(r);
        if (load32(r) != recordMagic || head.generation != pos.generation || head.seq != seq || head.length == 0
            || !readDeferred(in, at, head, space)) {
            return EIO;
        }
        at += head.length;
    }
    return 0;
}

int dbCommitLog::replay(const dbLogReplay& read, int databaseFd, dbFileSystem& fs)
{
    struct stat st;
    if (fstat(databaseFd, &st) != 0) {
        return errno;
    }
    if (size_t(st.st_size) < read.end) {
        if (int err = fs.reserve(databaseFd, off_t(read.end))) {
            return err;
        }
    }
    std::vector<byte> copied;
    int err = apply(
        read,
        [databaseFd](size_t offset, const byte* data, size_t len) { return writeFully(databaseFd, data, len, offset); },
        [databaseFd, &copied](size_t to, size_t from, size_t len) {
            copied.resize(len);
            if (readFully(databaseFd, copied.data(), len, from) != len) {
                return EIO;
            }
            return writeFully(databaseFd, copied.data(), len, to);
        });
    return err != 0 ? err : fs.sync(databaseFd);
}

int dbCommitLog::open(const std::string& logPath)
{
    close();
    path = logPath;
    bool created = false;
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), flags);
        }
    }
    if (fd < 0) {
        return errno == ELOOP ? EINVAL : errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close();
        return err;
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        return EINVAL;
    }
    capacity = size_t(st.st_size);
    if (created) {
        if (int err = writeAhead(initialCapacity)) {
            close();
            return err;
        }
        if (int err = fs.load()->sync(fd)) {
            close();
            return err;
        }
        if (int err = fs.load()->syncFolder(folderOf(path).c_str())) {
            close();
            return err;
        }
    }
    return 0;
}

int dbCommitLog::writeAll(const byte* data, size_t size, size_t offset)
{
    return writeFully(fd, data, size, offset);
}

// Makes the log `size` bytes long: the blocks reserved, then written with
// zeros. Real zeros, not only a reservation: a sync after writing into
// reserved but unwritten blocks must also make their new state durable.
// On failure the log keeps what was written ahead before.
int dbCommitLog::writeAhead(size_t size)
{
    static const std::vector<byte> zeros(size_t(1) << 20);
    int err = fs.load()->reserve(fd, off_t(size));
    while (err == 0 && capacity < size) {
        size_t n = std::min(zeros.size(), size - capacity);
        err = writeAll(zeros.data(), n, capacity);
        if (err == 0) {
            capacity += n;
        }
    }
    if (err != 0 && ftruncate(fd, off_t(capacity)) != 0) {
        // Nothing more to do: a longer file only holds zeros.
    }
    return err;
}

// Makes the log at least `needed` bytes long: a step ahead (doubling, at
// most maxGrowthStep) when the disk has it, else only what is needed.
int dbCommitLog::makeRoom(size_t needed)
{
    if (needed <= capacity) {
        return 0;
    }
    size_t step = std::min(std::max(capacity, initialCapacity), maxGrowthStep);
    size_t wanted = std::max(needed, capacity + step);
    int err = writeAhead(wanted);
    if (err != 0 && noRoom(err) && wanted > needed && capacity < needed) {
        err = writeAhead(needed);
    }
    return capacity >= needed ? 0 : err;
}

int dbCommitLog::restart(uint64_t generation, const dbLogOrigin& origin, dbCommitLogPosition& pos)
{
    byte header[sector] = {};
    memcpy(header, logMagic, 8);
    store32(header + 8, logVersion);
    store32(header + 12, firstRecord);
    store64(header + 16, generation);
    store32(header + 24, origin.currentRoot);
    memcpy(header + 28, &origin.committed, sizeof origin.committed);
    store64(header + 56, origin.indexDigest);
    store32(header + 64, origin.nSamples);
    for (size_t i = 0; i < origin.nSamples; i++) {
        byte* sample = header + sampleAt + i * sampleSize;
        store32(sample, origin.samples[i].oid);
        store32(sample + 4, origin.samples[i].entry);
        store32(sample + 8, origin.samples[i].length);
        store64(sample + 16, origin.samples[i].digest);
    }
    store64(header + headerSumAt, checksum(header, headerSumAt));
    if (int err = writeAll(header, sizeof header, 0)) {
        return err;
    }
    if (int err = fs.load()->sync(fd)) {
        return err;
    }
    pos = {generation, firstRecord, 1};
    return 0;
}

int dbCommitLog::append(const dbCommitLogPosition& pos, const std::vector<dbLogRange>& ranges,
                        const std::vector<dbLogPageDigest>& digests, const std::vector<dbLogFree>& deferred,
                        dbCommitLogPosition& next)
{
    size_t length = recordHeaderSize + deferred.size() * deferredSize + digests.size() * pageDigestSize;
    for (const dbLogRange& r : ranges) {
        length += rangeHeadSize + (r.source == 0 && !r.again ? roundUp(r.length, 8) : 0);
    }
    length = roundUp(length, sector);
    buffer.assign(length, 0);
    byte* rec = buffer.data();
    store32(rec, recordMagic);
    store32(rec + 4, uint32_t(length));
    store64(rec + 8, pos.generation);
    store64(rec + 16, pos.nextSeq);
    store32(rec + 24, uint32_t(ranges.size()));
    store32(rec + 28, uint32_t(digests.size()));
    store32(rec + 40, uint32_t(deferred.size()));
    size_t p = recordHeaderSize;
    for (const dbLogFree& f : deferred) {
        store32(rec + p, f.pos);
        store32(rec + p + 4, f.size);
        p += deferredSize;
    }
    for (const dbLogRange& r : ranges) {
        store32(rec + p, r.offset);
        store32(rec + p + 4, r.length);
        store32(rec + p + 8, r.source);
        store32(rec + p + 12, r.source != 0 ? rangeCopy : r.again ? rangeAgain : rangeBytes);
        if (r.source == 0 && !r.again) {
            memcpy(rec + p + rangeHeadSize, r.data, r.length);
            p += roundUp(r.length, 8);
        }
        p += rangeHeadSize;
    }
    for (const dbLogPageDigest& d : digests) {
        store32(rec + p, d.page);
        store64(rec + p + 8, d.digest);
        p += pageDigestSize;
    }
    store64(rec + 32, checksum(rec, length));

    if (pos.tail + length > capacity) {
        // Another process may have written ahead since: never write zeros
        // over its records.
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return errno;
        }
        capacity = std::max(capacity, size_t(st.st_size));
    }
    if (int err = makeRoom(pos.tail + length)) {
        return err;
    }
    if (int err = writeAll(rec, length, pos.tail)) {
        return err;
    }
    next = pos;
    next.tail += length;
    next.nextSeq += 1;
    return 0;
}

int dbCommitLog::sync()
{
    return fs.load()->sync(fd);
}

int dbCommitLog::close()
{
    int err = 0;
    if (fd >= 0 && ::close(fd) != 0) {
        err = errno;
    }
    // Forgotten even when the close fails, so the descriptor is not closed twice. Calling this
    // again does nothing, which open and the destructor rely on.
    fd = -1;
    capacity = 0;
    return err;
}
