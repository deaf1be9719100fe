// The commit log: a file beside the database ("<database file>-log") that
// makes a commit durable with one sequential write and one sync, instead of
// syncing the scattered pages of the database file.
//
// A commit appends one record holding every byte range of the database file
// that the commit changed, with their new contents: the objects it allocated,
// the records it linked in place, the object index entries it wrote (in both
// index arrays, as they are once the commit has copied them back), and the
// file header with the new committed root. An object of dbLogCopyThreshold
// bytes or more that the commit copied on write (a record, a bitmap page) is
// logged as a copy of its committed version, read from the file at replay,
// followed by the ranges that differ from it (and its first 12 bytes, a
// record's row links, always); so is such a record that grew, for the part
// of it the old version held. The record also names the places of those
// committed versions: deferred space (below). The entries of an object
// index page are written once and named again for the second array; the
// entries no record names are on the disk as committed, since nothing but a
// commit writes the committed array, and a rollback appends a record of
// the working entries it restored (the header's root unchanged, the digests
// of their pages as for a commit) and syncs it, before any commit can make
// that array the committed one.
// Only when the log
// is synced does the header switch in the mapped file; from then on the
// kernel may write the file's pages back in any order, since the log can redo
// them. While the log syncs, readers may look at the committed state beside
// the writer (see the lock). A checkpoint (when the log has grown past
// dbCheckpointSize, when a writer died, at the last close) syncs the database
// file and then restarts the log empty.
//
// Recovery, by the first process that opens the database: the complete
// records of the log's current generation are applied in order (applying
// them again from the first does no harm, see below), the deferred space
// they name is released, the database file is synced, and the log restarts. Nothing is written before the whole log
// has been read and judged:
//  - a torn tail (the record after the last complete one is of this
//    generation and sequence but fails its checks, or the file ends inside
//    it) ends the replay: its commit never returned. So does a header that
//    never became complete (a log created by a crash during open). The
//    caller says so on the error stream;
//  - damage refuses the open: a record that fails its checks while a valid
//    record of the same generation with a later sequence number lies
//    further on, or a header that fails its checks in front of a valid
//    record;
//  - a log that belongs to another file, or to another state of this one,
//    refuses the open (see "The tie" below);
//  - a log that is not a regular file (a FIFO, a folder, a device, a
//    symbolic link of any kind) refuses the open: it is never opened in a
//    way that blocks or follows a link. So does a log of another format
//    version.
// The log is read one record at a time, each length checked against the
// file's size before anything behind it is read, so a log of any size is
// read in bounded memory; its would-be records may claim twice its size in
// all before it is judged damaged, so it is read in time linear in its size.
//
// Deferred space. The rule: a place that a commit frees (the committed
// versions it replaced or removed, the index array it outgrew) stays
// allocated in the bitmap until the log's generation ends, unless it is
// smaller than dbLogCopyThreshold (then no record copies from it: the copy
// of such an object is logged whole, and the place is freed by the commit).
// The record of that commit names it; whoever ends the generation releases, before the
// file sync that precedes the log's restart, the deferred space of all its
// records, of every process (read back from the log): a checkpoint, a
// direct commit (which also frees its own places at once: no record reads
// them), the last close, and recovery (and the checkers, in their view of
// the file). Space allocated and freed inside one transaction was never
// committed and is reused at once. So that deferred space does not grow
// the file, a process that has deferred half the checkpoint size in
// a generation makes a checkpoint after its commit.
//
// Why replay always finds the bytes it copies from. A copy in record N reads
// place A, the committed version of an object just before commit N, of
// dbLogCopyThreshold bytes or more, and commit N frees A. Claim: when record N is applied, in any replay of the
// generation, A holds the bytes it held at commit N, but for its row links.
//  - Before commit N, A's bytes were durable when the generation started
//    (the restart follows a sync of the file), or a record M < N of this
//    generation wrote them (A was allocated by commit M). A committed
//    version is never written again but for its row links (copy on write),
//    so a replay, which applies records 1..N-1 first, leaves A as at commit
//    N, whatever the kernel wrote back before the crash.
//  - After commit N, A is deferred: no allocation of any process takes it
//    (the bitmap is shared), so no later record and no transaction, whether
//    committed, rolled back or cut short by a crash, writes it, until the
//    generation ends. It ends only after the file holding every commit was
//    synced, and then no record of the new generation reads A (A is not the
//    committed version of anything any more).
//  - A crash at any sync: before the restart of the log is durable, the old
//    generation is replayed whole, from record 1, and A was not reused (the
//    release happens under the write lock that also orders allocations, and
//    the writer releasing it has not allocated since). After it, no record
//    of the old generation is replayed. A replay cut short is such a crash.
//  - Row links are written in place into committed records, also by
//    transactions later rolled back, whose writes may have reached the disk:
//    a record's copy always logs the copy's row links itself.
// Release lost by a crash: the bits are cleared in place in the mapped
// bitmap pages (their space is referenced by nothing), and the file sync
// comes before the restart; a crash before the restart is durable leaves
// the log's records, whose replay sets the bits again and whose recovery
// releases them again. So no space is leaked and none is reused early.
//
// The tie. The database file's format has no room for a stamp, so a log is
// tied to the state of the file it was started from by what that state
// itself shows, recorded in the log's header when a generation starts (at
// that moment the file's durable contents equal the mapped ones: a log
// starts only after a sync of the file, or over a file just opened clean):
//  - the committed root: currentRoot and the committed root record;
//  - the index digest: the sum of the digests of the committed object index
//    array's pages (1024 entries each, the last one cut at the committed
//    root's indexUsed; dbIndexPageDigest);
//  - samples: up to 16 committed records spread over the oids, each with
//    its place and a digest of (up to 512 bytes of) its contents behind its
//    row links.
// Every record carries, for each object index page it logs that existed at
// the previous commit, the digest of that page as committed before it. The
// file's state since the generation started can only have moved along the
// records: the committed root on the disk is the one the header recorded or
// one of the records' header images (a root is never changed while it is
// the committed one, and the switch comes after the record is durable, so a
// page written back by the kernel, or by a replay cut short, shows one of
// those), and a page of the committed array that no record logs was written
// by nobody since (copy on write: transactions write the other array, and
// every commit logs each page it changes). Replay therefore requires, before
// it writes anything, that
//  (1) the committed root on the disk is the header's or a record's, and
//  (2) the pages of the last record's committed array that no record logs
//      add up, with the first digest the records give for each logged page,
//      to the header's index digest, and
//  (3) a sample whose oid still names the same place once the records are
//      applied, and whose bytes no record writes, still has its digest (a
//      committed record is never written in place but for its row links,
//      and its place is only reused once it was freed, when its oid names
//      another place or a record rewrote it).
// A file marked clean on the disk has been closed by its last user, who
// made every commit durable before clearing the flag: it must be at the
// header's root (opened, and never written back since), or at the last
// record's root, when it holds the records already (the close's restart of
// the log did not reach the disk) and nothing is applied. At any other root
// it is another file, or a copy of this one that went on by commits of its
// own, and the log is refused: the records, whose index pages such a copy
// may share, would overwrite its commits.
// A replay cut short by a crash, a checkpoint whose restart did not reach
// the disk, and a second replay of the same log all pass; a log beside
// another database, an older or newer copy of this one, or a restored
// backup fails, unless that file holds exactly the state the log was
// started from (then applying it is right). Two files that differ only in
// the contents of records that none of the samples looks at cannot be
// told apart by this tie.
//
// Format (little-endian):
//   bytes 0..511 of the log: the log header (written with one sector write)
//     0  char[8] "ZELVOLOG"
//     8  u32     format version (3)
//    12  u32     offset of the first record (4096)
//    16  u64     generation: records of another generation are stale
//    24  u32     origin: currentRoot of the file when the generation started
//    28  24 B    origin: its committed root record (dbRootRecord)
//    52  u32     0
//    56  u64     origin: the index digest
//    64  u32     origin: number of samples (at most 16)
//    68  u32     0
//    72  16 x 24 B origin: the samples, each u32 oid, u32 place, u32
//                length, u32 0, u64 digest
//   456  u64     checksum of bytes 0..455
//   from offset 4096: records, each a multiple of 512 bytes long
//     0  u32     "ZREC" (0x4345525a)
//     4  u32     length of the record in bytes, header and padding included
//     8  u64     generation (the log header's)
//    16  u64     sequence number: 1 for the first record of a generation
//    24  u32     number of ranges
//    28  u32     number of page digests
//    32  u64     checksum of the whole record, this field taken as 0
//    40  u32     number of deferred places
//    44  u32     0
//    48  the deferred places, each: u32 offset, u32 size
//        then the ranges, each: u32 offset in the database file, u32 length,
//        u32 source, u32 kind: 0, the bytes follow, zero padded to a
//        multiple of 8 (source 0); 1, a copy of the `length` bytes the file
//        holds at `source` (as the ranges before it left them); 2, the
//        first `length` bytes of the last range of kind 0 before it (source
//        0; the same object index entries in the second array); the last range is
//        the file header (offset 0, 64 bytes) with the new committed root
//        then the page digests, each: u32 page, u32 0, u64 digest of the
//        page's committed entries before this commit
// The log is written ahead of need with zeros, so that a commit's sync never
// has to make a new size or new blocks durable. It grows in bounded steps;
// when a step cannot be had (a full disk) it grows by what the record needs.
#pragma once

#include "zelvo/filesystem.h"
#include "zelvo/format.h"
#include "zelvo/stdtp.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The log grows to about this size before a checkpoint restarts it.
const size_t dbCheckpointSize = size_t(32) << 20;
// Objects smaller than this are logged whole when copied on write, and the
// places of their old versions reused at once: their own bytes cost the log
// little more than a copy would, and reuse keeps the file compact.
const size_t dbLogCopyThreshold = 1024;

// Where the next record goes; shared by every process that has the database
// open (it lives in the lock's segment) and changed only by the writer.
struct dbCommitLogPosition {
    uint64_t generation;
    uint64_t tail;     // offset of the next record
    uint64_t nextSeq;  // its sequence number
};

// One changed range: `length` bytes at `offset` of the database file, whose
// new contents are at `data`; or, when `source` is not 0, a copy of the
// `length` bytes at `source` (as the file holds them when the range is
// applied); or, with `again`, the first `length` bytes of the range before
// (which holds new bytes) once more. `data` is read for new bytes only.
struct dbLogRange {
    uint32_t offset;
    uint32_t length;
    const byte* data;
    uint32_t source = 0;
    bool again = false;
};

// Space a commit freed whose release waits for the next checkpoint.
struct dbLogFree {
    uint32_t pos;
    uint32_t size;
};

// The digest of object index page `page` as committed before a commit.
struct dbLogPageDigest {
    uint32_t page;
    uint64_t digest;
};

// A committed record of the file when a generation of the log starts: its
// oid, its place, and the digest of `length` bytes of it from its 13th on
// (its row links, which inserts write in place, left out).
struct dbLogSample {
    uint32_t oid;
    offs_t entry;
    uint32_t length;
    uint64_t digest;
};
const size_t dbLogSamples = 16;

// The state of the database file a generation of the log starts from.
struct dbLogOrigin {
    uint32_t currentRoot;
    dbRootRecord committed;  // header.root[currentRoot]
    uint64_t indexDigest;    // the sum of dbIndexPageDigest over the committed array
    uint32_t nSamples;
    dbLogSample samples[dbLogSamples];
};

// The digest of object index page `page` whose first `count` (at most
// dbIndexEntriesPerPage) entries are at `entries`.
uint64_t dbIndexPageDigest(size_t page, const offs_t* entries, size_t count);
// The origin of the mapped file of `fileSize` bytes at `base`, whose header
// and committed root were checked.
dbLogOrigin dbLogOriginOf(const byte* base, size_t fileSize);

// A log read for recovery, judged against the database file beside it.
// Holds the log open until it is destroyed, never its contents.
class dbLogReplay {
  public:
    enum Outcome {
        absent,    // no log, or no complete record in it: nothing to apply
        replayed,  // `records` complete records to apply
        damaged,   // refused: `problem` says what is damaged
        foreign,   // refused: it belongs to another database or another state of it
        unusable,  // refused: not a regular file, or of another format version (`problem`)
        failed,    // it could not be read (`err`)
    };
    // How the log ends, when not cleanly (absent or replayed).
    enum Ending {
        clean,
        tornRecord,        // in a record of its generation that is not whole
        incompleteHeader,  // before its header was ever complete
    };
    Outcome outcome = absent;
    Ending ending = clean;
    int err = 0;
    std::string problem;
    size_t records = 0;  // complete records
    size_t end = 0;      // the database file size they need

    dbLogReplay() = default;
    ~dbLogReplay();
    dbLogReplay(dbLogReplay&& other) noexcept;
    dbLogReplay& operator=(dbLogReplay&&) = delete;
    dbLogReplay(const dbLogReplay&) = delete;
    dbLogReplay& operator=(const dbLogReplay&) = delete;

  private:
    friend class dbCommitLog;
    int fd = -1;
    uint64_t size = 0;
};

// What recovery says of `log` when it does not end cleanly: how it ends and
// how many records were applied ("its commit log ends in ..."); empty when
// it ends cleanly.
std::string dbLogEndingNote(const dbLogReplay& log);

class dbCommitLog {
  public:
    dbCommitLog() = default;
    ~dbCommitLog() { close(); }
    dbCommitLog(const dbCommitLog&) = delete;
    dbCommitLog& operator=(const dbCommitLog&) = delete;

    static std::string pathFor(const std::string& databaseFile) { return databaseFile + "-log"; }

    // Reads the log at `path` and judges it against the database file open
    // at `databaseFd` (read only; nothing is written to either file).
    static dbLogReplay read(const std::string& path, int databaseFd);
    // Passes every range of the complete records of `read` (replayed), in
    // order, to `write` (new bytes) or `copy` (to, from, length), in pieces
    // of at most 1 MiB; each returns 0 or an errno value that stops it.
    // Returns 0 or an errno value.
    static int apply(const dbLogReplay& read, const std::function<int(size_t, const byte*, size_t)>& write,
                     const std::function<int(size_t, size_t, size_t)>& copy);
    // The space whose release the complete records of `read` deferred.
    // Returns 0 or an errno value.
    static int deferredSpace(const dbLogReplay& read, std::vector<dbLogFree>& space);
    // Applies `read` (replayed) to the database file open at `databaseFd`,
    // grown as it needs, and syncs it. Returns 0 or an errno value.
    static int replay(const dbLogReplay& read, int databaseFd, dbFileSystem& fs);

    void setFileSystem(dbFileSystem* calls) { fs.store(calls); }
    // Opens the log at `path`, creating it (written ahead, synced, and its
    // folder synced) when missing. Returns 0 or errno (EINVAL: not a
    // regular file).
    //
    // Thread rule: appends and restarts happen under the database's write
    // lock, which is what orders the processes that share the log.
    int open(const std::string& path);
    // Starts generation `generation` from the file state `origin`: a fresh
    // header, synced; every record in the file becomes stale, and `pos`
    // names the first record's place. Returns 0 or errno.
    // REQUIRES: the file's durable contents are those of `origin`.
    int restart(uint64_t generation, const dbLogOrigin& origin, dbCommitLogPosition& pos);
    // Writes one record at `pos` (sync() makes it durable); on success
    // advances `next` past it (pos is left alone: the caller publishes `next`
    // at its commit point). Returns 0 or errno; after a failure the record
    // is not whole and a later record overwrites it.
    int append(const dbCommitLogPosition& pos, const std::vector<dbLogRange>& ranges,
               const std::vector<dbLogPageDigest>& digests, const std::vector<dbLogFree>& deferred,
               dbCommitLogPosition& next);
    // The space whose release the records before `pos` (of its generation)
    // deferred. Returns 0 or errno.
    int deferredSpace(const dbCommitLogPosition& pos, std::vector<dbLogFree>& space) { return deferredSpace(fd, pos, space); }
    // The same of the log open at `logFd` (read only is enough).
    static int deferredSpace(int logFd, const dbCommitLogPosition& pos, std::vector<dbLogFree>& space);
    // Makes what was appended durable. Returns 0 or errno.
    int sync();
    int close();
    bool isOpen() const { return fd >= 0; }

  private:
    int fd = -1;
    std::string path;
    size_t capacity = 0;  // bytes written ahead in the file
    std::vector<byte> buffer;
    // Set from any thread (a test swaps it while a server runs), read by the
    // thread that appends or syncs.
    std::atomic<dbFileSystem*> fs{&dbFileSystem::standard()};

    int writeAll(const byte* data, size_t size, size_t offset);
    int writeAhead(size_t size);
    int makeRoom(size_t needed);
};
