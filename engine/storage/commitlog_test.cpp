// The commit log beside the file: its life from open to close, what a bad
// disk, a careless copy or a wrong file beside it does to recovery, and a
// log that meets a full disk.
#include "storage/commitlog.h"
#include "testkit/powerloss.h"
#include "testkit/testkit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const oid_t counterOid = dbFirstRecordId;  // the first record of a new file
const int commitsInLog = 20;

// Records what open and recovery say instead of printing it.
class RecordingDatabase : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    std::vector<std::string> failures, notes;
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrOpen) {
            failures.push_back(msg);
        } else if (code == dbErrRecovery) {
            notes.push_back(msg);
        } else {
            TestDatabase::handleError(code, msg, arg);
        }
    }
};

// One commit: the counter set to `n`, and a record of a size that follows
// from `n` and `salt` (another salt: the same roots, other positions).
void commitOne(TestDatabase& db, uint32_t n, uint32_t salt)
{
    ASSERT_TRUE(db.beginTransaction(true));
    db.createRecord(sizeof(dbRecord) + 4 * ((n * 7 + salt) % 40 + 1));
    db.writableWords(counterOid)[0] = n;
    ASSERT_TRUE(db.commit());
}

// A file and its log as a power cut leaves them: a server that made 20
// acknowledged commits and was killed, its log beside the file as it was
// before those commits (the file is synced only at checkpoints). `older` is
// the file before an earlier session that closed cleanly.
struct Scene {
    TempDir dir;
    std::string file = dir.path("t.zdb");
    std::string log = file + "-log";
    std::vector<byte> older;

    // `grow`: the 10th commit makes so many records, one of them large,
    // that the object index and the file grow.
    explicit Scene(uint32_t salt = 0, bool grow = false)
    {
        {
            TestDatabase db;
            EXPECT_TRUE(db.open("t", file.c_str()));
            EXPECT_TRUE(db.beginTransaction(true));
            EXPECT_EQ(db.createRecord(sizeof(dbRecord) + 4), counterOid);
            EXPECT_TRUE(db.commit());
            db.close();
        }
        older = readWholeFile(file);
        {
            TestDatabase db;
            EXPECT_TRUE(db.open("t", file.c_str()));
            for (int i = 0; i < 5; i++) {
                commitOne(db, 0, salt + 100);
            }
            db.close();
        }
        std::vector<byte> before = readWholeFile(file);
        pid_t child = forkChild([&] {
            TestDatabase db;
            if (!db.open("t", file.c_str())) {
                return 1;
            }
            for (int i = 1; i <= commitsInLog; i++) {
                if (grow && i == 10) {
                    if (!db.beginTransaction(true)) {
                        return 1;
                    }
                    for (int k = 0; k < 3000; k++) {
                        db.createRecord(sizeof(dbRecord) + 20);
                    }
                    db.createRecord(5 << 20);
                    if (!db.commit()) {
                        return 1;
                    }
                }
                commitOne(db, uint32_t(i), salt);
            }
            return 0;  // killed: no close
        });
        EXPECT_EQ(waitChild(child), 0);
        writeWholeFile(file, before);
    }

    // The file as the log started from it goes on alone: opened without the
    // log, `commits` commits of its own, closed cleanly; the log comes back.
    void goOnAlone(int commits) const
    {
        std::vector<byte> saved = readWholeFile(log);
        ASSERT_EQ(unlink(log.c_str()), 0);
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        for (int i = 1; i <= commits; i++) {
            commitOne(db, uint32_t(1000 + i), 7);
        }
        db.close();
        writeWholeFile(log, saved);
    }

    std::vector<size_t> recordStarts() const { return commitLogRecordStarts(readWholeFile(log), commitsInLog); }

    void flipByteInRecord(int k) const
    {
        std::vector<byte> bytes = readWholeFile(log);
        std::vector<size_t> starts = recordStarts();
        ASSERT_EQ(starts.size(), size_t(commitsInLog));
        bytes[starts[size_t(k - 1)] + 300] ^= 0x10;
        writeWholeFile(log, bytes);
    }
};

// The counter of the file once opened, or -1 when the open was refused.
int openAndCount(RecordingDatabase& db, const std::string& file)
{
    if (!db.open("t", file.c_str())) {
        return -1;
    }
    EXPECT_TRUE(db.beginTransaction(false));
    int n = int(db.words(counterOid)[0]);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
    return n;
}

// Each kind of damage to the log, on real files, and what recovery makes
// of it: applied whole; ended at a torn tail with a note saying how many
// records were applied; or refused with both files left byte for byte, and
// reported by the checker too.
TEST(CommitLogDamage, EachKindEndsAsAppliedCutShortOrRefused)
{
    const char* damaged = "Database file was corrupted: ";
    const char* foreign = " is not opened: the commit log beside it belongs to another database or another state of it";
    const char* notRegular = "Failed to open commit log: the commit log ";
    struct Case {
        const char* what;
        std::function<void(Scene&)> damage;
        int commits;          // after the open; -1: refused
        std::string message;  // the note of a cut-short replay, or the refusal
    } cases[] = {
        {"an intact log", [](Scene&) {}, 20, ""},
        {"an intact log whose commits grew the object index and the file",
         [](Scene& s) {
             Scene grown(0, true);
             writeWholeFile(s.file, readWholeFile(grown.file));
             writeWholeFile(s.log, readWholeFile(grown.log));
         },
         20, ""},
        {"the log header zeroed (32 bytes)",
         [](Scene& s) {
             std::vector<byte> b = readWholeFile(s.log);
             std::fill(b.begin(), b.begin() + 32, 0);
             writeWholeFile(s.log, b);
         },
         -1, std::string(damaged) + "commit log header is damaged"},
        {"the log header zeroed (4 KiB)",
         [](Scene& s) {
             std::vector<byte> b = readWholeFile(s.log);
             std::fill(b.begin(), b.begin() + 4096, 0);
             writeWholeFile(s.log, b);
         },
         -1, std::string(damaged) + "commit log header is damaged"},
        {"the log truncated to 0 bytes", [](Scene& s) { ASSERT_EQ(truncate(s.log.c_str(), 0), 0); }, 0,
         "its commit log ends before its header is complete; 0 records were applied"},
        {"the log truncated to 100 bytes", [](Scene& s) { ASSERT_EQ(truncate(s.log.c_str(), 100), 0); }, 0,
         "its commit log ends before its header is complete; 0 records were applied"},
        {"the log cut before its first record", [](Scene& s) { ASSERT_EQ(truncate(s.log.c_str(), 4000), 0); }, 0,
         "its commit log ends in an incomplete record; 0 records were applied"},
        {"the log cut inside record 15",
         [](Scene& s) { ASSERT_EQ(truncate(s.log.c_str(), off_t(s.recordStarts()[14] + 100)), 0); }, 14,
         "its commit log ends in an incomplete record; 14 records were applied"},
        {"a byte flipped in record 1", [](Scene& s) { s.flipByteInRecord(1); }, -1,
         std::string(damaged) + "commit log record 1 of 20 is damaged"},
        {"a byte flipped in record 11", [](Scene& s) { s.flipByteInRecord(11); }, -1,
         std::string(damaged) + "commit log record 11 of 20 is damaged"},
        {"a byte flipped in the last record", [](Scene& s) { s.flipByteInRecord(20); }, 19,
         "its commit log ends in an incomplete record; 19 records were applied"},
        {"a replay cut short by a crash",
         [](Scene& s) {
             int fd = open(s.file.c_str(), O_RDWR);
             dbLogReplay log = dbCommitLog::read(s.log, fd);
             ASSERT_EQ(log.outcome, dbLogReplay::replayed);
             int writes = 0;
             auto write = [&](size_t offset, const byte* data, size_t len) {
                 if (++writes > 30) {
                     return EIO;
                 }
                 return pwrite(fd, data, len, off_t(offset)) == ssize_t(len) ? 0 : errno;
             };
             dbCommitLog::apply(log, write, [&](size_t to, size_t from, size_t len) {
                 std::vector<byte> bytes(len);
                 if (pread(fd, bytes.data(), len, off_t(from)) != ssize_t(len)) {
                     return EIO;
                 }
                 return write(to, bytes.data(), len);
             });
             close(fd);
         },
         20, ""},
        {"another database's log beside a cleanly closed file (same roots, other positions)",
         [](Scene& s) {
             Scene other(3);
             writeWholeFile(s.log, readWholeFile(other.log));
         },
         -1, foreign},
        {"an older copy of the file beside a later session's log", [](Scene& s) { writeWholeFile(s.file, s.older); },
         -1, foreign},
        // A copy of the file as the log started from it, opened elsewhere and
        // closed cleanly after commits of its own: it shares the log's index
        // pages, but replaying the log would overwrite its commits.
        {"a copy that went on by 5 commits of its own, beside the log", [](Scene& s) { s.goOnAlone(5); }, -1, foreign},
        {"a copy that went on by as many commits of its own (it is kept as it is)",
         [](Scene& s) { s.goOnAlone(commitsInLog); }, 1000 + commitsInLog, ""},
        {"a file closed cleanly whose log's restart never reached the disk",
         [](Scene& s) {
             std::vector<byte> log = readWholeFile(s.log);
             TestDatabase db;
             ASSERT_TRUE(db.open("t", s.file.c_str()));
             db.close();
             writeWholeFile(s.log, log);
         },
         20, ""},
        {"a FIFO for the log",
         [](Scene& s) {
             ASSERT_EQ(unlink(s.log.c_str()), 0);
             ASSERT_EQ(mkfifo(s.log.c_str(), 0644), 0);
         },
         -1, notRegular},
        {"a folder for the log",
         [](Scene& s) {
             ASSERT_EQ(unlink(s.log.c_str()), 0);
             ASSERT_EQ(mkdir(s.log.c_str(), 0755), 0);
         },
         -1, notRegular},
        {"a link to a device for the log",
         [](Scene& s) {
             ASSERT_EQ(unlink(s.log.c_str()), 0);
             ASSERT_EQ(symlink("/dev/zero", s.log.c_str()), 0);
         },
         -1, notRegular},
        {"a log of another format version",
         [](Scene& s) {
             std::vector<byte> b = readWholeFile(s.log);
             b[8] = 1;
             writeWholeFile(s.log, b);
         },
         -1, "Failed to open commit log: the commit log "},
        // Made to cost time: each sector claims a record up to the end, so
        // that reading every claim would take time quadratic in the size.
        {"every sector of an 8 MiB log claiming a record up to its end",
         [](Scene& s) {
             std::vector<byte> b(size_t(8) << 20);
             for (size_t at = 4096; at + 512 <= b.size(); at += 512) {
                 uint32_t head[6] = {0x4345525a, uint32_t(b.size() - at), 5, 0, uint32_t(at / 512), 0};
                 memcpy(&b[at], head, sizeof head);
             }
             writeWholeFile(s.log, b);
         },
         -1, std::string(damaged) + "commit log header is damaged"},
        {"the log sparse-extended to 64 GiB", [](Scene& s) { ASSERT_EQ(truncate(s.log.c_str(), off_t(64) << 30), 0); },
         20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        c.damage(scene);
        std::vector<byte> file, log;  // as they were, for a refusal to leave them so
        if (c.commits < 0) {
            file = readWholeFile(scene.file);
            log = readWholeFile(scene.log);
        } else {
            // The checker, before the open, sees the file as the open will
            // leave it, and says how the log ends as the opener will.
            RecordingDatabase checker;
            std::string problems;
            EXPECT_EQ(checker.checkFile(scene.file.c_str(), problems), 0) << problems;
            std::vector<std::string> notes;
            if (!c.message.empty()) {
                notes.push_back("Database file " + scene.file + ": " + c.message);
            }
            EXPECT_EQ(checker.notes, notes);
        }
        RecordingDatabase db;
        int commits = openAndCount(db, scene.file);
        EXPECT_EQ(commits, c.commits);
        if (c.commits < 0) {
            ASSERT_EQ(db.failures.size(), 1u);
            EXPECT_NE(db.failures[0].find(c.message), std::string::npos) << db.failures[0];
            EXPECT_TRUE(readWholeFile(scene.file) == file) << "the file is left as it was";
            EXPECT_TRUE(readWholeFile(scene.log) == log) << "the log is left as it was";
            struct stat st;
            EXPECT_EQ(lstat(scene.log.c_str(), &st), 0) << "the log is still there";
            std::string problems;
            dbDatabase checker;
            EXPECT_EQ(checker.checkFile(scene.file.c_str(), problems), 1);
            std::string problem = c.message.substr(c.message.find(": ") + 2);
            EXPECT_NE(problems.find(problem), std::string::npos) << problems;
        } else {
            EXPECT_TRUE(db.failures.empty()) << db.failures[0];
            if (c.message.empty()) {
                EXPECT_TRUE(db.notes.empty()) << db.notes[0];
            } else {
                ASSERT_EQ(db.notes.size(), 1u);
                EXPECT_EQ(db.notes[0], "Database file " + scene.file + ": " + c.message);
            }
            EXPECT_FALSE(access(scene.log.c_str(), F_OK) == 0) << "a clean close removes the log";
        }
    }
}

// A disk with `room` bytes left for the blocks its files reserve.
class MeteredDisk : public dbFileSystem {
  public:
    off_t room = off_t(1) << 40;
    int reserve(int fd, off_t size) override
    {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return errno;
        }
        off_t more = size > st.st_size ? size - st.st_size : 0;
        if (more > room) {
            return ENOSPC;
        }
        room -= more;
        return dbFileSystem::reserve(fd, size);
    }
};

// The log runs out of room: the commit that needs more fails; with less
// room than a step of growth but enough for its record, the next commit
// goes through, and so does every commit once there is room again.
TEST(CommitLogRoom, CommitsGoOnWithWhateverRoomComesBack)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    MeteredDisk disk;
    uint32_t committed = 0;
    {
        TestDatabase db;
        db.setFileSystem(&disk);
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        ASSERT_EQ(db.createRecord(sizeof(dbRecord) + 4), counterOid);
        ASSERT_TRUE(db.commit());
        // Commits until one fails for room; returns how many went through.
        auto commitWhileRoom = [&](int most) {
            int n = 0;
            for (; n < most; n++) {
                if (!db.beginTransaction(true)) {
                    ADD_FAILURE() << "no transaction";
                    break;
                }
                db.createRecord(sizeof(dbRecord) + 16);
                db.writableWords(counterOid)[0] = committed + 1;
                if (!db.commit()) {
                    EXPECT_EQ(db.status().writeError, ENOSPC);
                    break;
                }
                committed += 1;
            }
            return n;
        };
        disk.room = 0;
        int first = commitWhileRoom(1000);
        EXPECT_GT(first, 10) << "the log was written ahead";
        EXPECT_LT(first, 1000) << "a commit failed once the log was full";

        disk.room = 64 * 1024;  // far less than a step of the log's growth
        int next = commitWhileRoom(1000);
        EXPECT_GE(next, 1);
        EXPECT_LT(next, 1000);

        disk.room = off_t(1) << 40;
        EXPECT_EQ(commitWhileRoom(300), 300);
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
    RecordingDatabase db;
    EXPECT_EQ(openAndCount(db, file), int(committed));
}

// The commit log beside the file: there while the database is open, gone
// after the last clean close; a process that dies leaves it, and the next
// open applies it. A log beside a file made anew is another database's and
// is dropped (CommitLogDamage has the damaged logs).
TEST(CommitLog, LivesWhileOpenAndIsAppliedAfterAnUncleanEnd)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    std::string log = file + "-log";
    auto exists = [](const std::string& path) { return access(path.c_str(), F_OK) == 0; };
    oid_t oid = 0;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        EXPECT_TRUE(exists(log));
        ASSERT_TRUE(db.beginTransaction(true));
        oid = db.createRecord(sizeof(dbRecord) + 4);
        db.writableWords(oid)[0] = 1;
        ASSERT_TRUE(db.commit());
        db.close();
    }
    EXPECT_FALSE(exists(log)) << "a clean close leaves the file alone";

    // A writer that dies after its commit: the log stays and holds it.
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        db.writableWords(oid)[0] = 2;
        return db.commit() ? 0 : 1;  // exits without closing
    });
    ASSERT_EQ(waitChild(child), 0);
    EXPECT_TRUE(exists(log));
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(false));
        EXPECT_EQ(db.words(oid)[0], 2u);
        db.commit();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
    EXPECT_FALSE(exists(log));

    // A log left by a database whose file was then removed and made anew.
    child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        db.writableWords(oid)[0] = 3;
        return db.commit() ? 0 : 1;
    });
    ASSERT_EQ(waitChild(child), 0);
    ASSERT_TRUE(exists(log));
    ASSERT_EQ(unlink(file.c_str()), 0);
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        EXPECT_EQ(db.getObjectIndexSize(), dbFirstRecordId) << "a new database, nothing applied to it";
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
}

// The length of the last record of the log at `path` (0 when it holds none).
size_t lastRecordLength(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    byte header[24];
    uint64_t generation = 0;
    size_t last = 0;
    if (fd >= 0 && pread(fd, header, sizeof header, 0) == ssize_t(sizeof header)) {
        memcpy(&generation, header + 16, 8);
        for (off_t at = 4096; pread(fd, header, sizeof header, at) == ssize_t(sizeof header); at += off_t(last)) {
            uint32_t magic, length;
            uint64_t recordGeneration;
            memcpy(&magic, header, 4);
            memcpy(&length, header + 4, 4);
            memcpy(&recordGeneration, header + 8, 8);
            if (magic != 0x4345525a || recordGeneration != generation || length == 0) {
                break;
            }
            last = length;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return last;
}

// A record names the object index entries its commit wrote, not their pages
// (whole pages would be four of 4 KiB here: two in each array), and they are
// what a later open finds.
TEST(CommitLog, ARecordNamesTheIndexEntriesItsCommitWrote)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    std::vector<oid_t> oids;
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        for (int i = 0; i < 3000; i++) {
            oids.push_back(db.createRecord(sizeof(dbRecord) + 4));
        }
        if (!db.commit() || !db.beginTransaction(true)) {
            return 1;
        }
        db.writableWords(oids[10])[0] = 1;
        db.writableWords(oids[2500])[0] = 2;
        db.removeRawRecord(oids[1500]);
        if (!db.commit()) {
            return 1;
        }
        size_t length = lastRecordLength(file + "-log");
        return length != 0 && length <= 2048 ? 0 : 2;  // exits without closing: the log holds the commits
    });
    ASSERT_EQ(waitChild(child), 0) << "status 2: the record is longer than 2 KiB";
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(db.words(dbFirstRecordId + 10)[0], 1u);
    EXPECT_EQ(db.words(dbFirstRecordId + 2500)[0], 2u);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// A first opener that only reads starts no log: the first process that
// commits does, and its record is replayable.
TEST(CommitLog, AReadOnlyFirstOpenerLeavesTheLogToTheFirstWriter)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        db.close();
    }
    TestDatabase reader(dbDatabase::dbReadOnly);
    ASSERT_TRUE(reader.open("t", file.c_str()));
    {
        TestDatabase writer;
        ASSERT_TRUE(writer.open("t", file.c_str()));
        ASSERT_TRUE(writer.beginTransaction(true));
        writer.createRecord(sizeof(dbRecord) + 4);
        ASSERT_TRUE(writer.commit());
        int fd = open(file.c_str(), O_RDONLY);
        dbLogReplay log = dbCommitLog::read(dbCommitLog::pathFor(file), fd);
        close(fd);
        EXPECT_EQ(log.outcome, dbLogReplay::replayed);
        EXPECT_EQ(log.records, 1u);
        writer.close();
    }
    reader.close();
}

}  // namespace
