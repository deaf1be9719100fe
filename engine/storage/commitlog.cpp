/*
 * Keeps a redo log of database file changes and plays it back after a crash. A writer calls open,
 * then restart to stamp a generation, then append and sync for each commit, passing a position
 * from one append to the next. For recovery, replay calls read, which walks the records from
 * offset 4096 and collects where the whole ones start, then apply, which hands their ranges to a
 * callback writing the database file. Generation, sequence number and checksum together decide
 * where the valid records end, so old bytes may stay in the file.
 */
#include "storage/commitlog.h"
#include "zelvo/format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char logMagic[8] = {'Z', 'E', 'L', 'V', 'O', 'L', 'O', 'G'};
const uint32_t logVersion = 1;
const uint32_t recordMagic = 0x4345525a;  // "ZREC"
const size_t firstRecord = 4096;
// Magic 8, version 4, first record offset 4, generation 8 and checksum 8 bytes make 32. The 40 of
// a record header are 4 + 4 + 8 + 8 + 4 + 4 + 8.
const size_t logHeaderSize = 32;
const size_t recordHeaderSize = 40;
const size_t sector = 512;
const size_t initialCapacity = size_t(1) << 20;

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

// A checksum that tells a torn or stale record from a whole one (not a
// defence against deliberate forgery): four multiply-rotate lanes over 8-byte
// words, then a final mix. Lengths are multiples of 8.
uint64_t checksum(const byte* p, size_t n)
{
    const uint64_t k1 = 0x9E3779B185EBCA87ull, k2 = 0xC2B2AE3D27D4EB4Full;
    // Seeding a lane with the length makes it part of the sum. The 24 header bytes never fill a
    // 32-byte round, so their three words all go through lane 0 below; a 512-byte record takes 16
    // full rounds and leaves nothing over.
    uint64_t h[4] = {k1, k2, k1 ^ k2, n};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int j = 0; j < 4; j++) {
            h[j] = rotl(h[j] + load64(p + i + 8 * j) * k2, 31) * k1;
        }
    }
    for (; i + 8 <= n; i += 8) {
        h[0] = rotl(h[0] + load64(p + i) * k2, 31) * k1;
    }
    uint64_t v = rotl(h[0], 1) + rotl(h[1], 7) + rotl(h[2], 12) + rotl(h[3], 18);
    v ^= v >> 33;
    v *= k2;
    v ^= v >> 29;
    return v;
}

// Rounds up to a multiple of `to`, leaving exact multiples alone: with 8, 0 stays 0, 41 becomes 48
// and 48 stays 48.
size_t roundUp(size_t n, size_t to)
{
    return (n + to - 1) / to * to;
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

// The folder that holds `file`.
std::string folderOf(const std::string& file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : file.substr(0, slash);
}

bool readFile(const std::string& path, std::vector<byte>& data, int& err)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
        ::close(fd);
        return false;
    }
    data.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pread(fd, data.data() + done, data.size() - done, off_t(done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            data.resize(done);  // shorter than it said: read what is there
            break;
        }
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

// Whether the first `size` bytes are all zero (a log never written).
bool allZero(const std::vector<byte>& data, size_t size)
{
    return std::all_of(data.begin(), data.begin() + std::min(size, data.size()), [](byte b) { return b == 0; });
}

// One complete record of `generation` with sequence number `seq` at `at`, or
// its length 0 when there is none there.
size_t recordAt(const std::vector<byte>& log, size_t at, uint64_t generation, uint64_t seq)
{
    // Must come first: the header fields are read next, and the later log.size() - at could wrap
    // around without it.
    if (at + recordHeaderSize > log.size()) {
        return 0;
    }
    const byte* r = log.data() + at;
    size_t length = load32(r + 4);
    if (load32(r) != recordMagic || load64(r + 8) != generation || load64(r + 16) != seq || length < recordHeaderSize
        || length % sector != 0 || length > log.size() - at) {
        return 0;
    }
    // The sum was taken with its own field as 0, so that field is cleared in a copy and the log
    // stays unchanged.
    std::vector<byte> copy(r, r + length);
    store64(copy.data() + 32, 0);
    if (checksum(copy.data(), length) != load64(r + 32)) {
        return 0;
    }
    // The ranges must lie inside the record.
    size_t n = load32(r + 24);
    size_t p = recordHeaderSize;
    for (size_t i = 0; i < n; i++) {
        if (p + 8 > length) {
            return 0;
        }
        size_t len = load32(r + p + 4);
        // The check above keeps this subtraction from wrapping. In a 512-byte record with p at 40,
        // len may be at most 464, which ends exactly at 512. Since length and p are both multiples
        // of 8, the padding fits whenever the bytes do.
        if (len > length - p - 8) {
            return 0;
        }
        p += 8 + roundUp(len, 8);
    }
    return length;
}

}  // namespace

dbLogReplay dbCommitLog::read(const std::string& path)
{
    dbLogReplay result;
    if (!readFile(path, result.log, result.err)) {
        if (result.err == ENOENT) {
            result.err = 0;
            return result;  // absent
        }
        result.outcome = dbLogReplay::failed;
        return result;
    }
    const std::vector<byte>& log = result.log;
    if (log.size() < logHeaderSize || allZero(log, logHeaderSize)) {
        return result;  // created, but its header never reached the disk: nothing was committed through it
    }
    const byte* h = log.data();
    if (memcmp(h, logMagic, 8) != 0 || load32(h + 8) != logVersion || load32(h + 12) != firstRecord
        || load64(h + 24) != checksum(h, 24)) {
        result.outcome = dbLogReplay::damaged;
        result.problem = "commit log header is damaged";
        return result;
    }
    uint64_t generation = load64(h + 16);
    // Sequence numbers must run 1, 2, 3 without a gap; the first place without the expected record
    // ends the walk. An accepted length is at least 512, so the loop moves forward each time.
    for (size_t at = firstRecord, seq = 1;; seq++) {
        size_t length = recordAt(log, at, generation, seq);
        if (length == 0) {
            break;
        }
        const byte* r = log.data() + at;
        // recordAt has already checked that these ranges lie inside the record, so they are walked
        // without further bounds checks.
        for (size_t i = 0, n = load32(r + 24), p = recordHeaderSize; i < n; i++) {
            size_t offset = load32(r + p), len = load32(r + p + 4);
            result.end = std::max(result.end, offset + len);
            if (offset == 0 && len >= sizeof(dbFileHeader)) {
                // The header's size: the file may have grown beyond what was written.
                dbFileHeader image;
                memcpy(&image, r + p + 8, sizeof image);
                result.end = std::max(result.end, size_t(image.size));
            }
            p += 8 + roundUp(len, 8);
        }
        result.records.push_back(at);
        at += length;
    }
    // A sound header with no records counts as absent, so replay leaves the database file
    // untouched.
    result.outcome = result.records.empty() ? dbLogReplay::absent : dbLogReplay::replayed;
    return result;
}

int dbCommitLog::apply(const dbLogReplay& read, const std::function<int(size_t, const byte*, size_t)>& write)
{
    for (size_t at : read.records) {
        const byte* r = read.log.data() + at;
        for (size_t i = 0, n = load32(r + 24), p = recordHeaderSize; i < n; i++) {
            size_t len = load32(r + p + 4);
            if (int err = write(load32(r + p), r + p + 8, len)) {
                return err;
            }
            p += 8 + roundUp(len, 8);
        }
    }
    return 0;
}

dbLogReplay dbCommitLog::replay(const std::string& path, int databaseFd, dbFileSystem& fs)
{
    dbLogReplay result = read(path);
    if (result.outcome != dbLogReplay::replayed) {
        return result;
    }
    auto fail = [&result](int err) {
        result.outcome = dbLogReplay::failed;
        result.err = err;
        return result;
    };
    struct stat st;
    if (fstat(databaseFd, &st) != 0) {
        return fail(errno);
    }
    // The file is grown when shorter than the records need, but never cut when longer.
    if (size_t(st.st_size) < result.end) {
        if (int err = fs.reserve(databaseFd, off_t(result.end))) {
            return fail(err);
        }
    }
    int err = apply(result, [databaseFd](size_t offset, const byte* data, size_t len) {
        return writeFully(databaseFd, data, len, offset);
    });
    // A sync is tried only once all ranges are written. The log is not changed here, so a failed
    // replay can be run again from the start.
    if (err == 0) {
        err = fs.sync(databaseFd);
    }
    return err != 0 ? fail(err) : result;
}

int dbCommitLog::open(const std::string& logPath)
{
    close();
    path = logPath;
    bool created = false;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // O_EXCL lets just one process count as the creator. One that loses the race gets EEXIST,
        // opens the existing file and skips the initial fill.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        int err = errno;
        close();
        return err;
    }
    capacity = size_t(st.st_size);
    if (created) {
        if (int err = writeAhead(initialCapacity)) {
            close();
            return err;
        }
    }
    if (created) {
        if (int err = fs->sync(fd)) {
            close();
            return err;
        }
        // Syncing the file does not make its name durable; the folder's entry needs its own sync.
        if (int err = fs->syncFolder(folderOf(path).c_str())) {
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

// Writes zeros from the end of what was written ahead up to `size` bytes.
// Real zeros, not a reservation: a sync after writing into reserved but
// unwritten blocks must also make their new state durable.
int dbCommitLog::writeAhead(size_t size)
{
    static const std::vector<byte> zeros(size_t(1) << 20);
    // capacity moves only after a chunk is fully written, so on failure it still marks the end of
    // the finished zeros and the file is cut back to it. The chunks are at most 1 MiB.
    while (capacity < size) {
        size_t n = std::min(zeros.size(), size - capacity);
        if (int err = writeAll(zeros.data(), n, capacity)) {
            if (ftruncate(fd, off_t(capacity)) != 0) {
                // Nothing more to do: a longer file only holds zeros.
            }
            return err;
        }
        capacity += n;
    }
    return 0;
}

// Old records are not erased; recordAt rejects them because their generation differs. The caller
// must therefore pass a generation that no record left in the file carries.
int dbCommitLog::restart(uint64_t generation, dbCommitLogPosition& pos)
{
    byte header[sector] = {};
    memcpy(header, logMagic, 8);
    store32(header + 8, logVersion);
    store32(header + 12, firstRecord);
    store64(header + 16, generation);
    store64(header + 24, checksum(header, 24));
    if (int err = writeAll(header, sizeof header, 0)) {
        return err;
    }
    if (int err = fs->sync(fd)) {
        return err;
    }
    // Set only after the sync, so a failure leaves the caller's position as it was.
    pos = {generation, firstRecord, 1};
    return 0;
}

int dbCommitLog::append(const dbCommitLogPosition& pos, const std::vector<dbLogRange>& ranges,
                        dbCommitLogPosition& next)
{
    // One range of 10 bytes needs 40 + 8 + 16 = 64 bytes, which becomes a 512-byte record.
    // Appended at 4096 with sequence number 1, it leaves next at tail 4608 and number 2.
    size_t length = recordHeaderSize;
    for (const dbLogRange& r : ranges) {
        length += 8 + roundUp(r.length, 8);
    }
    length = roundUp(length, sector);
    // Clearing the reused buffer zeroes the padding, the unused header word and the checksum
    // field, which must be 0 when the sum is taken below.
    buffer.assign(length, 0);
    byte* rec = buffer.data();
    store32(rec, recordMagic);
    store32(rec + 4, uint32_t(length));
    store64(rec + 8, pos.generation);
    store64(rec + 16, pos.nextSeq);
    store32(rec + 24, uint32_t(ranges.size()));
    size_t p = recordHeaderSize;
    for (const dbLogRange& r : ranges) {
        store32(rec + p, r.offset);
        store32(rec + p + 4, r.length);
        memcpy(rec + p + 8, r.data, r.length);
        p += 8 + roundUp(r.length, 8);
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
    if (pos.tail + length > capacity) {
        // Doubling keeps these fills rare as the log grows; the second value covers a record too
        // large for the doubled size, or a capacity of 0.
        if (int err = writeAhead(std::max(capacity * 2, size_t(pos.tail + length)))) {
            return err;
        }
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
    return fs->sync(fd);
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
