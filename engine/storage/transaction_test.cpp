// Transactions and the shared lock: upgrades, writer preference, many
// processes at once, processes killed at any moment, and failing disks.
#include "testkit/testkit.h"
#include "storage/lock.h"
#include "zelvo/cursor.h"

#include <atomic>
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
#include <thread>
#include <unistd.h>

namespace {

const int nAccounts = 8;
const uint32_t initialBalance = 1000;

// One record of nAccounts balances followed by a commit counter; transfers
// keep the sum of the balances constant.
struct Bank {
    oid_t oid = 0;

    static Bank create(TestDatabase& db)
    {
        Bank bank;
        EXPECT_TRUE(db.beginTransaction(true));
        bank.oid = db.createRecord(sizeof(dbRecord) + 4 * (nAccounts + 1));
        uint32_t* w = db.writableWords(bank.oid);
        for (int i = 0; i < nAccounts; i++) {
            w[i] = initialBalance;
        }
        db.commit();
        return bank;
    }
    // Inside a transaction.
    bool consistent(TestDatabase& db) const
    {
        uint32_t sum = 0;
        for (int i = 0; i < nAccounts; i++) {
            sum += db.words(oid)[i];
        }
        return sum == nAccounts * initialBalance;
    }
    uint32_t commits(TestDatabase& db) const { return db.words(oid)[nAccounts]; }
    // Inside a write transaction: moves one unit and counts the commit to come.
    void transfer(TestDatabase& db, std::mt19937& rng) const
    {
        uint32_t* w = db.writableWords(oid);
        int from = int(rng() % nAccounts), to = int(rng() % nAccounts);
        if (w[from] > 0) {
            w[from] -= 1;
            w[to] += 1;
        }
        w[nAccounts] += 1;
    }
};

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
// returned, wherever it is then: the verdict holds at any point.
void crashAndCheck(const std::string& file, const Bank& bank, const std::function<void(TestDatabase&)>& arm,
                   int killAfterUsec)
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
            db.commit();
            pipe.send(bank.commits(db));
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
    EXPECT_TRUE(now == last || now == last + 1) << "file has commit " << now << ", last returned " << last;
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
    // the first few, before and after the root switch.
    for (int n = 1; n <= 8; n++) {
        CrashingFileSystem fs(n);
        crashAndCheck(
            file, bank, [&fs](TestDatabase& db) { db.setFileSystem(&fs); }, -1);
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
    for (int round = 0; round < 25; round++) {
        crashAndCheck(
            file, bank, [](TestDatabase&) {}, int(rng() % 60000));
    }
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
