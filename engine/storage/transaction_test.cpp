// Transactions that end badly: processes killed at any moment of a commit,
// and failing or full disks.
#include "testkit/bank.h"
#include "testkit/testkit.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Kills itself at the Nth flush: a crash at a chosen point of a commit.
class CrashingFileSystem : public dbFileSystem {
  public:
    explicit CrashingFileSystem(int crashAt) : left(crashAt) {}
    int sync(int fd) override
    {
        if (--left == 0) {
            kill(getpid(), SIGKILL);
        }
        return dbFileSystem::sync(fd);
    }

  private:
    int left;
};

// Runs transfers in a child that reports each commit that returned, until it
// dies; then checks that the file holds the last reported commit or the one
// after it, that the balances add up and that the file is consistent. With
// `killAfterUsec`, the child is killed that long after its first commit
// returned, wherever it is then: the verdict holds at any point. Deferred
// commits may lose the last one that returned (the child's next transaction
// had not yet waited for it), never one before.
void crashAndCheck(const std::string& file, const Bank& bank, const std::function<void(TestDatabase&)>& arm,
                   int killAfterUsec, dbDatabase::dbDurability durability)
{
    uint32_t before;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(false));
        before = bank.commits(db);
        db.commit();
        db.close();
    }
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase db;
        arm(db);
        if (!db.open("t", file.c_str())) {
            return 1;
        }
        std::mt19937 rng{unsigned(getpid())};
        for (uint32_t i = 0;; i++) {
            db.beginTransaction(true);
            bank.transfer(db, rng);
            if (i % 3 == 0) {
                db.createRecord(16 + rng() % 20000);
            }
            uint32_t made = bank.commits(db);
            db.commit(durability);
            pipe.send(made);
        }
    });
    uint32_t last = before, value;
    if (killAfterUsec >= 0) {
        EXPECT_TRUE(pipe.receive(last)) << "the child never committed";
        usleep(useconds_t(killAfterUsec));  // picks where the kill lands; the verdict holds anywhere
        kill(child, SIGKILL);
    }
    EXPECT_EQ(waitChild(child), 128 + SIGKILL);
    while (pipe.receive(value, 0)) {
        last = value;
    }
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    uint32_t now = bank.commits(db);
    uint32_t oldest = durability == dbDatabase::dbDeferred && last > before ? last - 1 : last;
    EXPECT_TRUE(now >= oldest && now <= last + 1) << "file has commit " << now << ", last returned " << last;
    EXPECT_TRUE(bank.consistent(db));
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

TEST(Crash, KilledAtEveryFlushOfACommit)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    Bank bank;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        bank = Bank::create(db);
        db.close();
    }
    // Flushes: the open's dirty flag, then two per commit; crash at each of
    // the first few, before and after the root switch (a deferred commit's
    // on the flusher thread).
    for (auto durability : {dbDatabase::dbDurable, dbDatabase::dbDeferred}) {
        for (int n = 1; n <= 8; n++) {
            CrashingFileSystem fs(n);
            crashAndCheck(
                file, bank, [&fs](TestDatabase& db) { db.setFileSystem(&fs); }, -1, durability);
        }
    }
}

TEST(Crash, KilledAtRandomMoments)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    Bank bank;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        bank = Bank::create(db);
        db.close();
    }
    std::mt19937 rng(20261215);
    for (int round = 0; round < 40; round++) {
        crashAndCheck(
            file, bank, [](TestDatabase&) {}, int(rng() % 60000),
            round % 2 == 0 ? dbDatabase::dbDurable : dbDatabase::dbDeferred);
    }
}

// Holds every sync while shut, and counts the syncs it holds.
class SyncGate : public dbFileSystem {
  public:
    int sync(int fd) override
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (shut) {
            held += 1;
            changed.notify_all();
            changed.wait(guard, [this] { return !shut; });
        }
        return dbFileSystem::sync(fd);
    }
    void setShut(bool s)
    {
        std::lock_guard<std::mutex> guard(mutex);
        shut = s;
        changed.notify_all();
    }
    void waitForHeldSync()
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [this] { return held > 0; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool shut = false;
    int held = 0;
};

// A deferred commit returns while the sync of its record is still held (a
// durable one would wait there for good); meanwhile readers see the state
// before it and the commit count stays. The next write transaction begins
// once the sync is done, and sees it; so does the next open.
TEST(Deferred, ReturnsBeforeItsSyncAndTheNextWriterComesAfterIt)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    SyncGate gate;
    Bank bank;
    uint32_t before;
    {
        TestDatabase db;
        db.setFileSystem(&gate);
        ASSERT_TRUE(db.open("t", file.c_str()));
        bank = Bank::create(db);
        ASSERT_TRUE(db.beginTransaction(true));
        before = bank.commits(db);
        std::mt19937 rng(7);
        bank.transfer(db, rng);
        uint64_t count = db.commitCount();
        gate.setShut(true);
        ASSERT_TRUE(db.commit(dbDatabase::dbDeferred));
        gate.waitForHeldSync();

        ASSERT_TRUE(db.beginTransaction(false));
        EXPECT_EQ(bank.commits(db), before);
        EXPECT_EQ(db.commitCount(), count);
        db.commit();

        gate.setShut(false);
        ASSERT_TRUE(db.beginTransaction(true));
        EXPECT_EQ(bank.commits(db), before + 1);
        EXPECT_TRUE(bank.consistent(db));
        EXPECT_EQ(db.commitCount(), count + 1);
        bank.transfer(db, rng);
        ASSERT_TRUE(db.commit(dbDatabase::dbDeferred));
        db.close();  // waits for the last one
    }
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(bank.commits(db), before + 2);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// Fails the Nth call of one kind with an error code.
class FailingFileSystem : public dbFileSystem {
  public:
    int failSyncAt = 0, failReserveAt = 0, error = EIO;
    int sync(int fd) override { return --failSyncAt == 0 ? error : dbFileSystem::sync(fd); }
    int reserve(int fd, off_t size) override { return --failReserveAt == 0 ? error : dbFileSystem::reserve(fd, size); }
};

// After a failed flush the page cache can no longer be trusted: the program
// ends, and the file keeps the last commit.
TEST(Faults, FailedFlushEndsTheProgramAndKeepsTheLastCommit)
{
    struct Case {
        const char* what;
        size_t checkpointSize;  // 1: the commit bypasses the log
        int syncAt, reserveAt, error;
        const char* message;
    } cases[] = {
        // Syncs 1 and 2 at open start the commit log.
        {"sync of the commit record", 64 << 20, 3, 0, EIO, "Failed to write commit log: Input/output error"},
        {"flush before the switch of a large commit", 1, 3, 0, EIO,
         "Failed to flush database file: Input/output error"},
        {"flush after the switch of a large commit", 1, 5, 0, EIO, "Failed to flush database file: Input/output error"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = dir.path("t.zdb");
        Bank bank;
        {
            TestDatabase db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
            ASSERT_TRUE(db.open("t", file.c_str()));
            bank = Bank::create(db);
            db.close();
        }
        EXPECT_EXIT(
            {
                FailingFileSystem fs;
                fs.failSyncAt = c.syncAt;
                fs.failReserveAt = c.reserveAt;
                fs.error = c.error;
                TestDatabase db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
                db.setFileSystem(&fs);
                db.setCheckpointSize(c.checkpointSize);
                db.open("t", file.c_str());
                db.beginTransaction(true);
                std::mt19937 rng(1);
                bank.transfer(db, rng);
                db.createRecord(3 * 1024 * 1024);
                db.commit();
                std::_Exit(0);
            },
            testing::ExitedWithCode(3), c.message)
            << c.what;
        TestDatabase db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(false));
        EXPECT_LE(bank.commits(db), 1u) << c.what;  // the checkpoint comes after the commit point
        EXPECT_TRUE(bank.consistent(db));
        db.commit();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
}

// A disk that is full until `full` is cleared. A failing reservation first
// extends the file part of the way, as a file system may do before it runs
// out of blocks.
class FullDisk : public dbFileSystem {
  public:
    bool full = false;
    int reserve(int fd, off_t size) override
    {
        if (!full) {
            return dbFileSystem::reserve(fd, size);
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && ftruncate(fd, st.st_size + (size - st.st_size) / 2) != 0) {
            return errno;
        }
        return ENOSPC;
    }
};

class ErrorRecorder : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    std::vector<std::pair<int, std::string>> errors;
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrNoSpace) {
            errors.emplace_back(code, std::string(msg) + " " + std::to_string(arg));
        }
        TestDatabase::handleError(code, msg, arg);
    }
};

off_t sizeOnDisk(const std::string& file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

// A full disk fails the write transaction that needed room, reported and
// rolled back, whether the growth came from a record, from new bitmap pages
// or from the object index; reads and writes that fit go on, and once there
// is room again, so does growth.
TEST(Faults, FullDiskFailsOnlyTheTransactionThatNeededRoom)
{
    struct Case {
        const char* what;
        std::function<void(TestDatabase&)> grow;
    } cases[] = {
        {"a record larger than the free space", [](TestDatabase& db) { db.createRecord(3 * 1024 * 1024); }},
        {"records larger than the bitmap describes (its new pages reach past the file)",
         [](TestDatabase& db) {
             db.createRecord(7 * 1024 * 1024);
             db.createRecord(7 * 1024 * 1024);
         }},
        {"many small records",
         [](TestDatabase& db) {
             for (int i = 0; i < 400; i++) {
                 db.createRecord(4000);
             }
         }},
        {"tens of thousands of records (the object index doubles)",
         [](TestDatabase& db) {
             for (int i = 0; i < 60000; i++) {
                 db.createRecord(16);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = dir.path("t.zdb");
        FullDisk disk;
        ErrorRecorder db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
        db.setFileSystem(&disk);
        ASSERT_TRUE(db.open("t", file.c_str()));
        Bank bank = Bank::create(db);
        std::mt19937 rng(1);
        off_t size = sizeOnDisk(file);

        disk.full = true;
        ASSERT_TRUE(db.beginTransaction(true));
        bank.transfer(db, rng);
        c.grow(db);
        bank.transfer(db, rng);  // the transaction goes on after the failure
        EXPECT_FALSE(db.commit());
        EXPECT_EQ(db.status().writeError, ENOSPC);
        ASSERT_EQ(db.errors.size(), 1u);
        EXPECT_EQ(db.errors[0].second, "Failed to extend file " + std::to_string(ENOSPC));
        EXPECT_FALSE(db.status().damageNotice) << "a full disk is no damage";
        EXPECT_EQ(sizeOnDisk(file), size);
        EXPECT_EQ(db.getHeader()->size, uint32_t(size));

        ASSERT_TRUE(db.beginTransaction(false));  // reads see the last commit
        EXPECT_EQ(bank.commits(db), 0u);
        EXPECT_TRUE(bank.consistent(db));
        EXPECT_TRUE(db.commit());
        EXPECT_EQ(checkDatabase(db), "");

        ASSERT_TRUE(db.beginTransaction(true));  // a write that fits
        bank.transfer(db, rng);
        EXPECT_TRUE(db.commit());
        EXPECT_EQ(db.status().writeError, 0);

        disk.full = false;  // room again
        ASSERT_TRUE(db.beginTransaction(true));
        bank.transfer(db, rng);
        c.grow(db);
        EXPECT_TRUE(db.commit());
        EXPECT_FALSE(db.status().damageNotice);
        EXPECT_GT(sizeOnDisk(file), size);
        EXPECT_EQ(checkDatabase(db), "");
        db.close();

        TestDatabase again(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
        ASSERT_TRUE(again.open("t", file.c_str()));
        ASSERT_TRUE(again.beginTransaction(false));
        EXPECT_EQ(bank.commits(again), 2u);
        EXPECT_TRUE(bank.consistent(again));
        again.commit();
        EXPECT_EQ(checkDatabase(again), "");
        again.close();
    }
}

// A process that closes in the middle of a transaction that failed for room
// rolls it back: the file is clean and opens whole.
TEST(Faults, CloseAfterAFullDiskLeavesTheLastCommit)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    FullDisk disk;
    Bank bank;
    {
        ErrorRecorder db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
        db.setFileSystem(&disk);
        ASSERT_TRUE(db.open("t", file.c_str()));
        bank = Bank::create(db);
        disk.full = true;
        ASSERT_TRUE(db.beginTransaction(true));
        std::mt19937 rng(1);
        bank.transfer(db, rng);
        db.createRecord(3 * 1024 * 1024);
        db.close();
    }
    dbFileHeader header;
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, &header, sizeof header, 0), ssize_t(sizeof header));
    close(fd);
    EXPECT_EQ(header.dirty, 0u);
    EXPECT_EQ(off_t(header.size), sizeOnDisk(file));
    TestDatabase db(dbDatabase::dbAllAccess, 1024 * 1024, 1024 * 1024, 0, 1);
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(bank.commits(db), 0u);
    EXPECT_TRUE(bank.consistent(db));
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

}  // namespace
