// The commit log: a file beside the database ("<database file>-log") that
// makes a commit durable with one sequential write and one sync, instead of
// syncing the scattered pages of the database file.
//
// A commit appends one record holding every byte range of the database file
// that the commit changed, with their new contents: the objects it allocated,
// the records it linked in place, the object index pages it changed (in both
// index arrays, as they are once the commit has copied them back), and the
// file header with the new committed root. Only when the log
// is synced does the header switch in the mapped file; from then on the
// kernel may write the file's pages back in any order, since the log can redo
// them. While the log syncs, readers may look at the committed state beside
// the writer (see the lock). A checkpoint (when the log has grown past
// dbCheckpointSize, when a writer died, at the last close) syncs the database
// file and then restarts the log empty.
//
// Recovery, by the first process that opens the database: the complete
// records of the log's current generation are applied in order (each is a
// set of byte images, so applying one twice does no harm), the database file
// is synced, and the log restarts. A torn or stale record ends the replay:
// its commit never returned.
//
// Format (little-endian):
//   bytes 0..511 of the log: the log header
//     0  char[8] "ZELVOLOG"
//     8  u32     format version (1)
//    12  u32     offset of the first record (4096)
//    16  u64     generation: records of another generation are stale
//    24  u64     checksum of bytes 0..23
//   from offset 4096: records, each a multiple of 512 bytes long
//     0  u32     "ZREC" (0x4345525a)
//     4  u32     length of the record in bytes, header and padding included
//     8  u64     generation (the log header's)
//    16  u64     sequence number: 1 for the first record of a generation
//    24  u32     number of ranges
//    28  u32     0
//    32  u64     checksum of the whole record, this field taken as 0
//    40  ranges, each: u32 offset in the database file, u32 length, the
//        bytes, zero padding to a multiple of 8
// The log is written ahead of need with zeros, so that a commit's sync never
// has to make a new size or new blocks durable.
#pragma once

#include "zelvo/filesystem.h"
#include "zelvo/stdtp.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The log grows to about this size before a checkpoint restarts it.
const size_t dbCheckpointSize = size_t(32) << 20;

// Where the next record goes; shared by every process that has the database
// open (it lives in the lock's segment) and changed only by the writer.
struct dbCommitLogPosition {
    uint64_t generation;
    uint64_t tail;     // offset of the next record
    uint64_t nextSeq;  // its sequence number
};

// One changed range: `length` bytes at `offset` of the database file, whose
// new contents are at `data`.
struct dbLogRange {
    uint32_t offset;
    uint32_t length;
    const byte* data;
};

// A log read for recovery: `replayed` when it holds complete records.
struct dbLogReplay {
    enum Outcome { absent, replayed, damaged, failed } outcome = absent;
    int err = 0;                  // failed: the errno value
    std::string problem;          // damaged: what is wrong
    std::vector<byte> log;        // the whole log
    std::vector<size_t> records;  // where its complete records start
    size_t end = 0;               // the file size they need
};

class dbCommitLog {
  public:
    dbCommitLog() = default;
    ~dbCommitLog() { close(); }
    dbCommitLog(const dbCommitLog&) = delete;
    dbCommitLog& operator=(const dbCommitLog&) = delete;

    static std::string pathFor(const std::string& databaseFile) { return databaseFile + "-log"; }

    // Applies the complete records of the log at `path` to the database file
    // open at `databaseFd`, grown as they need, and syncs it. A missing or
    // never written log is `absent`; a log header that is present but wrong
    // is `damaged` (nothing is applied).
    static dbLogReplay replay(const std::string& path, int databaseFd, dbFileSystem& fs);
    // The two halves of replay: reads the log and finds its complete records;
    // passes every range of them, in order, to `write` (which returns 0 or an
    // errno value that stops it).
    static dbLogReplay read(const std::string& path);
    static int apply(const dbLogReplay& read, const std::function<int(size_t, const byte*, size_t)>& write);

    void setFileSystem(dbFileSystem* calls) { fs = calls; }
    // Opens the log at `path`, creating it (written ahead, synced, and its
    // folder synced) when missing. Returns 0 or errno.
    //
    // Thread rule: appends and restarts happen under the database's write
    // lock, which is what orders the processes that share the log.
    int open(const std::string& path);
    // Starts generation `generation`: a fresh header, synced; every record
    // in the file becomes stale, and `pos` names the first record's place.
    // Returns 0 or errno.
    int restart(uint64_t generation, dbCommitLogPosition& pos);
    // Writes one record at `pos` (sync() makes it durable); on success
    // advances `next` past it (pos is left alone: the caller publishes `next`
    // at its commit point). Returns 0 or errno; after a failure the record
    // is not whole and a later record overwrites it.
    int append(const dbCommitLogPosition& pos, const std::vector<dbLogRange>& ranges, dbCommitLogPosition& next);
    // Makes what was appended durable. Returns 0 or errno.
    int sync();
    int close();
    bool isOpen() const { return fd >= 0; }

  private:
    int fd = -1;
    std::string path;
    size_t capacity = 0;  // bytes written ahead in the file
    std::vector<byte> buffer;
    dbFileSystem* fs = &dbFileSystem::standard();

    int writeAll(const byte* data, size_t size, size_t offset);
    int writeAhead(size_t size);
};
