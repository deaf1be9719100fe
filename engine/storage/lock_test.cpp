// The lock shared by threads and processes: upgrades, writer preference,
// readers beside a commit that waits for the disk, many processes at once,
// and processes killed while they hold it.
#include "testkit/bank.h"
#include "testkit/testkit.h"
#include "storage/lock.h"
#include "zelvo/cursor.h"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class DeadlockRecorder : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    std::atomic<int> deadlocks{0};
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrDeadlock) {
            deadlocks += 1;
        }
        TestDatabase::handleError(code, msg, arg);
    }
};

TEST(Lock, SingleReaderUpgradesAtOnce)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(db.getMonitor()->nReaders, 1);
    ASSERT_TRUE(db.beginTransaction(true));
    EXPECT_EQ(db.getMonitor()->nWriters, 1);
    EXPECT_EQ(db.getMonitor()->nReaders, 0);
    db.commit();
    EXPECT_EQ(db.getMonitor()->nWriters, 0);
    db.close();
}

TEST(Lock, SecondUpgradeIsRefusedAndRolledBackWhileTheFirstProceeds)
{
    TempDir dir;
    DeadlockRecorder db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    Bank bank = Bank::create(db);
    std::atomic<int> stage{0};
    bool firstGotWrite = false;
    std::thread first([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(false));
        stage = 1;
        EXPECT_TRUE(waitFor([&] { return stage == 2; }));
        firstGotWrite = db.beginTransaction(true);  // waits for the other reader
        std::mt19937 rng(1);
        bank.transfer(db, rng);
        db.commit();
        db.detachThread();
    });
    std::thread second([&] {
        db.attachThread();
        EXPECT_TRUE(waitFor([&] { return stage == 1; }));
        EXPECT_TRUE(db.beginTransaction(false));
        stage = 2;
        EXPECT_TRUE(waitFor([&] { return db.getMonitor()->waitForUpgrade == 1; }));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(db.beginTransaction(true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Deadlock is caused by upgrading shared locks to exclusive\n");
        db.detachThread();
    });
    first.join();
    second.join();
    EXPECT_TRUE(firstGotWrite);
    EXPECT_EQ(db.deadlocks, 1);
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(bank.commits(db), 1u);
    db.commit();
    db.close();
}

TEST(Lock, WaitingWriterGoesBeforeALaterReader)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    ASSERT_TRUE(db.beginTransaction(false));  // the main thread reads
    std::string order;
    std::mutex orderMutex;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(orderMutex);
        order += c;
    };
    std::thread writer([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        note('W');
        // The reader that came later still waits while the writer holds the
        // lock: the grant that let the writer in left it waiting.
        EXPECT_EQ(db.getMonitor()->nWaitReaders, 1);
        EXPECT_EQ(db.getMonitor()->nReaders, 0);
        note('w');
        db.commit();
        db.detachThread();
    });
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->nWaitWriters == 1; }));
    std::thread reader([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(false));
        note('R');
        db.commit();
        db.detachThread();
    });
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->nWaitReaders == 1; }));
    db.commit();
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WwR");
    db.close();
}

TEST(Lock, ReadersWaitingBehindAWriterGoBeforeTheNextWriter)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    ASSERT_TRUE(db.beginTransaction(true));  // the main thread writes
    std::string order;
    std::mutex orderMutex;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> g(orderMutex);
        order += c;
    };
    std::thread reader([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(false));
        note('R');
        // The next writer still waits while the reader holds the lock.
        EXPECT_EQ(db.getMonitor()->nWaitWriters, 1);
        EXPECT_EQ(db.getMonitor()->nWriters, 0);
        note('r');
        db.commit();
        db.detachThread();
    });
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->nWaitReaders == 1; }));
    std::thread writer([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        note('W');
        db.commit();
        db.detachThread();
    });
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->nWaitWriters == 1; }));
    db.commit();
    reader.join();
    writer.join();
    EXPECT_EQ(order, "RrW") << "writers committing back to back must not starve readers";
    db.close();
}

// Several processes transfer, read and upgrade on one file for a while; the
// balances always add up and the file stays consistent.
TEST(Lock, ManyProcessesKeepTheInvariant)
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
    enum Role { writer, reader, upgrader };
    const Role roles[] = {writer, writer, reader, reader, upgrader, upgrader};
    std::vector<pid_t> children;
    for (size_t n = 0; n < sizeof roles / sizeof roles[0]; n++) {
        Role role = roles[n];
        children.push_back(forkChild([&, role, n] {
            std::mt19937 rng{unsigned(n)};
            DeadlockRecorder db;
            if (!db.open("t", file.c_str())) {
                return 2;
            }
            int bad = 0;
            for (int i = 0; i < 300; i++) {
                bool exclusive = role == writer;
                if (!db.beginTransaction(exclusive)) {
                    return 3;
                }
                bad += !bank.consistent(db);
                if (role == upgrader && !db.beginTransaction(true)) {
                    continue;  // refused: rolled back, try again
                }
                if (role != reader) {
                    bank.transfer(db, rng);
                    if (i % 10 == 0) {
                        db.createRecord(64 + rng() % 4000);  // make the allocator and the index work too
                    }
                }
                db.commit();
            }
            db.close();
            return bad == 0 ? 0 : 1;
        }));
    }
    for (pid_t pid : children) {
        EXPECT_EQ(waitChild(pid), 0);
    }
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_TRUE(bank.consistent(db));
    EXPECT_GE(bank.commits(db), 2 * 300u);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

TEST(Lock, ReaderKilledHoldingTheLockDoesNotBlockAWriter)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase other;
        if (!other.open("t", file.c_str()) || !other.beginTransaction(false)) {
            return 1;
        }
        pipe.send(1);
        pause();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    std::atomic<bool> got{false};
    std::thread writer([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        got = true;
        db.commit();
        db.detachThread();
    });
    EXPECT_TRUE(waitFor([&] { return db.getMonitor()->nWaitWriters == 1 || got; }));
    EXPECT_FALSE(got) << "the writer came in beside a live reader";
    killChild(child);
    writer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(db.getMonitor()->nUsers, 1);
    db.close();
}

TEST(Lock, WriterKilledMidTransactionIsRolledBackForTheSurvivors)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    Bank bank = Bank::create(db);
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase other;
        if (!other.open("t", file.c_str()) || !other.beginTransaction(true)) {
            return 1;
        }
        other.writableWords(bank.oid)[0] = 0;  // breaks the invariant until commit
        for (int i = 0; i < 2000; i++) {
            other.createRecord(2048);  // grows the file and the index
        }
        pipe.send(1);
        pause();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    killChild(child);
    ASSERT_TRUE(db.beginTransaction(false));  // waits for the recovery
    EXPECT_TRUE(bank.consistent(db));
    EXPECT_EQ(db.words(bank.oid)[0], initialBalance);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    ASSERT_TRUE(db.beginTransaction(true));
    EXPECT_EQ(db.createRecord(16), bank.oid + 1) << "the dead writer's oids are free again";
    db.commit();
    db.close();
}

// A row of a small table, for the tests that need row chains and row owners.
struct Entry {
    const char* name = "";
    int32_t n = 0;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Entry i;
        return dbFieldList<Entry>(i).field("name", &Entry::name).field("n", &Entry::n).list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor Entry::dbDescriptor("Entry", nullptr, sizeof(Entry), &Entry::dbDescribeFields);

oid_t insertEntry(dbDatabase& db, const char* name, int32_t n)
{
    Entry e;
    e.name = name;
    e.n = n;
    return db.insertRecord(&Entry::dbDescriptor, &e);
}

// The entries as "name=n" in row chain order, inside a transaction.
std::string entries()
{
    dbCursor<Entry> c;
    std::string all;
    if (c.select("n >= 0") != 0) {
        do {
            all += std::string(all.empty() ? "" : " ") + c->name + "=" + std::to_string(c->n);
        } while (c.next() != nullptr);
    }
    return all;
}

// The oids of the table's row chain, through `db` alone (a forked child must
// not use the descriptors, which belong to the parent's database object).
std::vector<oid_t> rowChain(TestDatabase& db)
{
    std::vector<oid_t> rows;
    auto table = reinterpret_cast<const dbTable*>(db.getRecord(Entry::dbDescriptor.tableId));
    for (oid_t at = table->firstRecord; at != 0 && rows.size() <= table->nRows;) {
        rows.push_back(at);
        at = reinterpret_cast<const dbRecord*>(db.getRecord(at))->next;
    }
    return rows;
}

// Holds every sync once closed, until opened again.
class GateFileSystem : public dbFileSystem {
  public:
    int sync(int fd) override
    {
        std::unique_lock<std::mutex> guard(mutex);
        if (closed) {
            held += 1;
            changed.notify_all();
            changed.wait(guard, [this] { return !closed; });
        }
        return dbFileSystem::sync(fd);
    }
    void close()
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = true;
    }
    void open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = false;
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
    bool closed = false;
    int held = 0;
};

// While a commit waits for the disk, readers of this process and of another
// come in beside it (also ahead of a writer waiting its turn) and see the
// state before the commit: the insert's link from the committed last row, the
// update, the removal and the row owners all step aside. A reader let in so
// cannot upgrade. Once the sync returns, everyone sees the commit.
TEST(Lock, ReadersComeInWhileACommitWaitsForTheDisk)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    GateFileSystem gate;
    DeadlockRecorder db;
    db.setFileSystem(&gate);
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    oid_t a = insertEntry(db, "a", 1);
    oid_t b = insertEntry(db, "b", 2);
    oid_t c = insertEntry(db, "c", 3);
    db.commit();
    const std::string before = "a=1 b=2 c=3";

    oid_t d = c + 1;  // the next oid
    Pipe toChild, fromChild;
    pid_t child = forkChild([&] {
        TestDatabase other;
        uint32_t go;
        if (!other.open("t", file.c_str())) {
            return 1;
        }
        fromChild.send(1);
        toChild.receive(go);
        if (!other.beginTransaction(false)) {
            return 2;
        }
        bool same = rowChain(other) == std::vector<oid_t>{a, b, c} && other.isRecordOf(&Entry::dbDescriptor, b);
        other.commit();
        fromChild.send(same ? 1 : 0);
        toChild.receive(go);
        other.beginTransaction(false);
        fromChild.send(rowChain(other) == std::vector<oid_t>{a, c, d} ? 1 : 0);
        other.commit();
        return 0;
    });
    uint32_t opened = 0;
    ASSERT_TRUE(fromChild.receive(opened));

    gate.close();
    std::thread writer([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        EXPECT_EQ(insertEntry(db, "d", 4), d);
        dbCursor<Entry> u(dbCursorForUpdate);
        u.at(dbReference<Entry>(a));
        u->n = 100;
        u.updateCurrent();
        db.removeRecord(&Entry::dbDescriptor, b);
        db.commit();
        db.detachThread();
    });
    gate.waitForHeldSync();
    std::thread nextWriter([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        EXPECT_EQ(entries(), "a=100 c=3 d=4");
        db.commit();
        db.detachThread();
    });
    ASSERT_TRUE(waitFor([&] { return db.getMonitor()->nWaitWriters == 1; }));

    std::thread reader([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(false));
        EXPECT_EQ(entries(), before);
        EXPECT_TRUE(db.isRecordOf(&Entry::dbDescriptor, b));
        EXPECT_FALSE(db.isRecordOf(&Entry::dbDescriptor, d));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(db.beginTransaction(true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Deadlock is caused by upgrading shared locks to exclusive\n");
        db.detachThread();
    });
    reader.join();
    EXPECT_EQ(db.deadlocks, 1);
    uint32_t same = 0;
    toChild.send(1);
    ASSERT_TRUE(fromChild.receive(same));
    EXPECT_EQ(same, 1u) << "another process reads the state before the commit";

    gate.open();
    writer.join();
    nextWriter.join();
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(entries(), "a=100 c=3 d=4");
    EXPECT_FALSE(db.isRecordOf(&Entry::dbDescriptor, b));
    EXPECT_TRUE(db.isRecordOf(&Entry::dbDescriptor, d));
    db.commit();
    toChild.send(1);
    ASSERT_TRUE(fromChild.receive(same));
    EXPECT_EQ(same, 1u) << "another process reads the commit";
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// A writer killed while it waits for the disk with readers beside it: the
// readers inside finish undisturbed, and its transaction is rolled back
// once they have left, before anyone else reads.
TEST(Lock, WriterKilledWhileReadersAreBesideItIsRolledBackAfterThem)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    insertEntry(db, "a", 1);
    db.commit();

    struct StopAtSync : dbFileSystem {
        Pipe* pipe = nullptr;
        bool armed = false;
        int sync(int fd) override
        {
            if (armed) {
                pipe->send(1);
                pause();
            }
            return dbFileSystem::sync(fd);
        }
    } stop;
    Pipe pipe;
    stop.pipe = &pipe;
    pid_t child = forkChild([&] {
        TestDatabase other;
        other.setFileSystem(&stop);
        if (!other.open("t", file.c_str()) || !other.beginTransaction(true)) {
            return 1;
        }
        for (int i = 0; i < 200; i++) {
            insertEntry(other, "x", i);
        }
        stop.armed = true;
        other.commit();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    ASSERT_TRUE(db.beginTransaction(false));  // beside the child's commit
    EXPECT_EQ(entries(), "a=1");
    killChild(child);
    // A later reader finds the dead writer and waits for its recovery; a
    // later writer tries the pending recovery at once, and waits too.
    std::atomic<bool> read{false}, wrote{false};
    std::thread later([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(false));
        read = true;
        EXPECT_EQ(entries(), "a=1");
        db.commit();
        db.detachThread();
    });
    EXPECT_TRUE(waitFor([&] { return db.getMonitor()->nWaitReaders == 1 || read; }));
    std::thread writer([&] {
        db.attachThread();
        EXPECT_TRUE(db.beginTransaction(true));
        wrote = true;
        db.commit();
        db.detachThread();
    });
    EXPECT_TRUE(waitFor([&] { return db.getMonitor()->nWaitWriters == 1 || wrote; }));
    EXPECT_FALSE(read || wrote) << "the recovery waits for the reader inside";
    EXPECT_EQ(db.getMonitor()->nReaders, 1);
    EXPECT_EQ(db.getMonitor()->nWaitReaders, 1);
    EXPECT_EQ(entries(), "a=1");
    db.commit();
    later.join();
    writer.join();
    EXPECT_EQ(checkDatabase(db), "");
    ASSERT_TRUE(db.beginTransaction(true));
    insertEntry(db, "b", 2);
    db.commit();
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(entries(), "a=1 b=2");
    db.commit();
    db.close();
}

// The file-system seam swapped while another thread commits (as a test
// swaps it under a running server): the commits go through the new calls
// once it is set, and back through the old ones, and the data stay whole.
TEST(Lock, FileSystemSwappedWhileAnotherThreadCommits)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    Bank bank = Bank::create(db);
    struct CountingSyncs : dbFileSystem {
        std::atomic<int> syncs{0};
        int sync(int fd) override
        {
            syncs += 1;
            return dbFileSystem::sync(fd);
        }
    } counting;
    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread committer([&] {
        db.attachThread();
        std::mt19937 rng(3);
        while (!stop) {
            EXPECT_TRUE(db.beginTransaction(true));
            bank.transfer(db, rng);
            EXPECT_TRUE(db.commit());
            commits += 1;
        }
        db.detachThread();
    });
    EXPECT_TRUE(waitFor([&] { return commits > 0; }));
    db.setFileSystem(&counting);
    EXPECT_TRUE(waitFor([&] { return counting.syncs > 0; })) << "the committing thread took the new calls";
    db.setFileSystem(&dbFileSystem::standard());
    // A commit under way at the swap may still use the counting calls; the
    // next one starts after it, and none after that does.
    int through = commits;
    EXPECT_TRUE(waitFor([&] { return commits >= through + 2; }));
    int counted = counting.syncs;
    EXPECT_TRUE(waitFor([&] { return commits >= through + 4; }));
    EXPECT_EQ(counting.syncs, counted);
    stop = true;
    committer.join();
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_TRUE(bank.consistent(db));
    EXPECT_EQ(bank.commits(db), uint32_t(commits));
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

TEST(Lock, FileGrownByAnotherProcessIsRemappedAtTheNextTransaction)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    EXPECT_EQ(db.getMappedVersion(), 1);
    oid_t big = 0;
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase other;
        if (!other.open("t", file.c_str()) || !other.beginTransaction(true)) {
            return 1;
        }
        oid_t oid = other.createRecord(6 * 1024 * 1024);
        other.writableWords(oid)[100] = 1234;
        other.commit();
        pipe.send(oid);
        other.close();
        return 0;
    });
    ASSERT_TRUE(pipe.receive(big));
    EXPECT_EQ(waitChild(child), 0);
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_GE(db.getMappedVersion(), 2);
    EXPECT_GE(db.getHeader()->size, 8u * 1024 * 1024);
    EXPECT_STREQ(db.getNameBuffer(), ("t." + std::to_string(db.getMappedVersion())).c_str());
    EXPECT_EQ(db.words(big)[100], 1234u);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

}  // namespace
