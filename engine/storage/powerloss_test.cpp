// Power cuts at every sync point: a writer commits, rolls back, grows the
// file and closes it (a close giving back the free end of the file), while the file system keeps the image the disk would
// hold. At each sync point, states the disk could be left in (the durable
// image plus none, all or a random part of the pages written since, some torn)
// are opened as a crash would leave them: every commit that returned must be
// there, nothing else may be, and the checker must find the file sound.
//
// The commit log is kept short, so that checkpoints (the file synced, the log
// restarted) fall between the commits too.
//
// A third of the commits are deferred: their sync runs on the database's
// flusher thread, which then cuts the power at its sync point while the
// writer has gone on. An image may hold such a commit or not, but always a
// prefix of the commits: every durable one that returned, and every deferred
// one that a later transaction (or the close) has waited for.
//
// Each image whose log holds two complete records or more is also opened with
// a byte of one of them flipped, as a bad disk would, a record that later
// ones follow: the open must refuse it and leave both files as they were.
//
// ZELVO_POWERLOSS_TRANSACTIONS and ZELVO_POWERLOSS_IMAGES (random images per
// sync point) make it run longer; ZELVO_POWERLOSS_SEED picks another run.
#include "storage/commitlog.h"
#include "testkit/powerloss.h"
#include "testkit/testkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <vector>

namespace {

const int nAccounts = 8;
const uint32_t initialBalance = 1000;
const oid_t bankOid = dbFirstRecordId;  // the first record of a new file
const size_t smallFile = 512 * 1024;    // grows within a few transactions
const size_t shortLog = 96 * 1024;      // a checkpoint every few commits
const size_t longLog = 8 << 20;         // records of every size, many of them
// Small records made with the bank, one of them changed by every transfer:
// an object index of several pages, each commit changing a page of it.
const int ballast = 2500;
// A record made with the bank that every transfer grows by one word, the
// commit's number, as an inverse array grows: its commit record copies the
// old version and adds the bytes that changed.
// It starts with zeros, so that it is large enough to be logged as a copy.
const oid_t journalOid = bankOid + 1 + ballast;
const size_t journalPad = dbLogCopyThreshold / 4;

int setting(const char* name, int fallback)
{
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// Keeps the open's refusals instead of printing them.
class RefusalRecorder : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    std::vector<std::string> refusals;
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrOpen) {
            refusals.push_back(msg);
            return;
        }
        TestDatabase::handleError(code, msg, arg);
    }
};

// The balances after commit n (index n); commit 1 creates them.
using Balances = std::vector<uint32_t>;

class PowerLoss : public testing::Test {
  protected:
    TempDir live;
    std::string file = live.path("t.zdb");
    PowerLossFileSystem fs{live.str(), uint32_t(setting("ZELVO_POWERLOSS_SEED", 20261215))};
    // The writer's progress, read by the cuts at the flusher's sync points:
    // guarded by `progress`, which a cut holds throughout.
    std::mutex progress;
    std::vector<Balances> states{Balances()};  // states[n]: the bank after n commits (none yet)
    size_t returned = 0;                       // commits that returned durable, or were waited for
    bool inFlight = false;                     // states.back() is being committed, or was deferred
    int deferred = 0;                          // commits made deferred
    int randomImages = setting("ZELVO_POWERLOSS_IMAGES", 2);
    int images = 0;
    int damagedLogs = 0;
    std::mt19937 damage{uint32_t(setting("ZELVO_POWERLOSS_SEED", 20261215))};
    std::vector<std::string> failures;

    void SetUp() override
    {
        fs.onSyncPoint = [this](const char* call) { crashHere(call); };
    }

    // The state a crash image opens in: the commit count (0 before the
    // bank exists) and the balances.
    static bool readBank(TestDatabase& db, size_t& commits, Balances& balances)
    {
        balances.clear();
        commits = 0;
        if (db.getObjectIndexSize() <= bankOid || (db.indexEntry(bankOid) & dbFreeHandleMarker)) {
            return true;
        }
        const uint32_t* w = db.words(bankOid);
        balances.assign(w, w + nAccounts);
        commits = w[nAccounts];
        return true;
    }

    void crashHere(const char* call)
    {
        std::lock_guard<std::mutex> guard(progress);
        std::vector<PowerLossFileSystem::Pages> kinds = {PowerLossFileSystem::Pages::none,
                                                         PowerLossFileSystem::Pages::all};
        kinds.insert(kinds.end(), size_t(randomImages), PowerLossFileSystem::Pages::some);
        for (PowerLossFileSystem::Pages kind : kinds) {
            TempDir crash;
            fs.writeCrashImage(crash.str(), kind);
            images += 1;
            std::string problem = refusesADamagedRecord(crash);
            if (problem.empty()) {
                problem = recover(crash.path("t.zdb"));
            }
            if (!problem.empty()) {
                failures.push_back("sync point " + std::to_string(fs.syncPoints()) + " (" + call + "), "
                                   + std::to_string(returned) + " commits returned: " + problem);
            }
        }
    }

    // A copy of the crash image in `crash` whose log has a byte flipped in a
    // record that complete ones follow must be refused, the open writing
    // nothing, and the checker must report it. Returns what is wrong, or "".
    std::string refusesADamagedRecord(const TempDir& crash)
    {
        int fd = open(crash.path("t.zdb").c_str(), O_RDONLY);
        if (fd < 0) {
            return "";
        }
        dbLogReplay log = dbCommitLog::read(crash.path("t.zdb-log"), fd);
        close(fd);
        if (log.outcome != dbLogReplay::replayed || log.records < 2) {
            return "";
        }
        TempDir bad;
        std::vector<byte> image = readWholeFile(crash.path("t.zdb")), bytes = readWholeFile(crash.path("t.zdb-log"));
        std::vector<size_t> starts = commitLogRecordStarts(bytes, log.records);
        size_t k = damage() % (log.records - 1);  // a record with a complete one behind it
        bytes[starts[k] + damage() % (starts[k + 1] - starts[k])] ^= byte(1u << (damage() % 8));
        writeWholeFile(bad.path("t.zdb"), image);
        writeWholeFile(bad.path("t.zdb-log"), bytes);
        damagedLogs += 1;

        std::string expected =
            "commit log record " + std::to_string(k + 1) + " of " + std::to_string(log.records) + " is damaged";
        std::string problems;
        dbDatabase checker;
        checker.checkFile(bad.path("t.zdb").c_str(), problems, nullptr);
        NoSyncFileSystem quiet;
        RefusalRecorder db(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
        db.setFileSystem(&quiet);
        if (db.open("t", bad.path("t.zdb").c_str())) {
            db.close();
            return "a log damaged in record " + std::to_string(k + 1) + " was applied";
        }
        if (db.refusals.empty() || db.refusals.back() != "Database file was corrupted: " + expected) {
            return "a log damaged in record " + std::to_string(k + 1)
                + " was refused with another message: " + (db.refusals.empty() ? "" : db.refusals.back());
        }
        if (readWholeFile(bad.path("t.zdb")) != image || readWholeFile(bad.path("t.zdb-log")) != bytes) {
            return "the refused open of a damaged log changed a file";
        }
        if (problems.find(expected) == std::string::npos) {
            return "the checker does not report a damaged log record: " + problems;
        }
        return "";
    }

    // Checks a crash image as it lies (the checker applies the commit log in
    // memory), then opens and checks it; returns what is wrong, or "".
    std::string recover(const std::string& image)
    {
        std::string unopened;
        struct stat st;
        if (stat(image.c_str(), &st) == 0 && st.st_size > 0) {
            dbDatabase checker;
            checker.checkFile(image.c_str(), unopened, nullptr);
        }
        NoSyncFileSystem quiet;
        RefusalRecorder db(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
        db.setFileSystem(&quiet);
        if (!db.open("t", image.c_str())) {
            return "the image does not open: " + (db.refusals.empty() ? "" : db.refusals.back());
        }
        std::string problem;
        size_t commits;
        Balances balances;
        if (!db.beginTransaction(false)) {
            problem = "no transaction";
        } else {
            readBank(db, commits, balances);
            bool journalWhole = commits == 0 || journalHolds(db, commits);
            db.commit();
            size_t newest = states.size() - 1;
            if (commits != returned && !(inFlight && commits == newest)) {
                problem = "holds commit " + std::to_string(commits);
            } else if (balances != states[commits]) {
                problem = "commit " + std::to_string(commits) + " has other balances";
            } else if (!journalWhole) {
                problem = "commit " + std::to_string(commits) + " has another journal";
            } else {
                problem = checkDatabase(db);
            }
            if (problem.empty() && commits != 0 && !unopened.empty()) {
                problem = "the checker, before the open: " + unopened;
            }
        }
        db.close();
        return problem;
    }

    // The journal after commit n: its zeros, then n - 1 words, the numbers 2 to n.
    static bool journalHolds(TestDatabase& db, size_t commits)
    {
        const dbRecord* rec = reinterpret_cast<const dbRecord*>(db.getRecord(journalOid));
        if (rec->size != sizeof(dbRecord) + 4 * (journalPad + commits - 1)) {
            return false;
        }
        const uint32_t* w = db.words(journalOid) + journalPad;
        for (size_t i = 0; i + 1 < commits; i++) {
            if (w[i] != i + 2) {
                return false;
            }
        }
        return true;
    }

    // One write transaction: a transfer, a ballast record changed, records
    // created and removed (the file grows), then commit or rollback.
    void transaction(TestDatabase& db, std::mt19937& rng, std::vector<oid_t>& records, bool commit)
    {
        ASSERT_TRUE(db.beginTransaction(true));
        {
            // A deferred commit before this one is durable now.
            std::lock_guard<std::mutex> guard(progress);
            inFlight = false;
            returned = states.size() - 1;
        }
        Balances next = states.back();
        if (next.empty()) {
            ASSERT_EQ(db.createRecord(sizeof(dbRecord) + 4 * (nAccounts + 1)), bankOid);
            next.assign(nAccounts, initialBalance);
            for (int i = 0; i < ballast; i++) {
                db.createRecord(sizeof(dbRecord) + 4);
            }
            ASSERT_EQ(db.createRecord(sizeof(dbRecord) + 4 * journalPad), journalOid);
        } else {
            int from = int(rng() % nAccounts), to = int(rng() % nAccounts);
            next[from] -= 1;
            next[to] += 1;
            db.writableWords(bankOid + 1 + oid_t(rng() % ballast))[0] = uint32_t(states.size());
            size_t words = journalPad + states.size() - 1;
            std::vector<uint32_t> journal(db.words(journalOid), db.words(journalOid) + words - 1);
            journal.push_back(uint32_t(states.size()));
            byte* grown = db.resizeRecord(journalOid, sizeof(dbRecord) + 4 * words);
            memcpy(grown + sizeof(dbRecord), journal.data(), 4 * words);
        }
        uint32_t* w = db.writableWords(bankOid);
        std::copy(next.begin(), next.end(), w);
        w[nAccounts] = uint32_t(states.size());
        std::vector<oid_t> created;
        for (int i = int(rng() % 3); i > 0; i--) {
            created.push_back(db.createRecord(16 + rng() % (rng() % 8 == 0 ? 300000 : 3000)));
        }
        if (!records.empty() && (rng() % 2 == 0 || records.size() > 24)) {  // the file stays small
            size_t k = rng() % records.size();
            db.removeRawRecord(records[k]);
            if (commit) {
                records.erase(records.begin() + long(k));
            }
        }
        if (!commit) {
            db.rollback();
            return;
        }
        bool later = rng() % 3 == 0;
        {
            std::lock_guard<std::mutex> guard(progress);
            states.push_back(next);
            inFlight = true;
        }
        ASSERT_TRUE(db.commit(later ? dbDatabase::dbDeferred : dbDatabase::dbDurable));
        records.insert(records.end(), created.begin(), created.end());
        std::lock_guard<std::mutex> guard(progress);
        if (later) {
            deferred += 1;
        } else {
            inFlight = false;
            returned = states.size() - 1;
        }
    }

    // Commits, rolls back and closes the file now and then, cutting the
    // power at every sync point; the log restarts once it passes `logSize`.
    void run(size_t logSize)
    {
        int transactions = setting("ZELVO_POWERLOSS_TRANSACTIONS", 16);
        std::mt19937 rng(uint32_t(setting("ZELVO_POWERLOSS_SEED", 20261215)));
        std::vector<oid_t> records;
        auto db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
        db->setFileSystem(&fs);
        db->setCheckpointSize(logSize);
        ASSERT_TRUE(db->open("t", file.c_str()));  // a new file: its name must become durable
        int shorterCloses = 0;  // closes that gave back the free end of the file
        auto close = [&] {
            size_t before = fileSize();
            db->close();
            shorterCloses += fileSize() < before;
        };
        for (int i = 0; i < transactions && failures.size() < 5; i++) {
            transaction(*db, rng, records, i == 0 || rng() % 6 != 0);
            if (rng() % 8 == 0) {  // a clean close, then the next open
                close();
                settle();
                db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
                db->setFileSystem(&fs);
                db->setCheckpointSize(logSize);
                ASSERT_TRUE(db->open("t", file.c_str()));
            }
        }
        // The file grows in a transaction that is rolled back: the close
        // gives the room back, under the crash images of its syncs too.
        ASSERT_TRUE(db->beginTransaction(true));
        db->createRecord(4 * smallFile);
        db->rollback();
        int before = shorterCloses;
        close();
        settle();
        EXPECT_EQ(shorterCloses, before + 1) << "the last close keeps the room the rollback left";
        for (const std::string& f : failures) {
            ADD_FAILURE() << f;
        }
        EXPECT_GE(returned, size_t(transactions) / 2);
        EXPECT_GT(deferred, 0);
        printf("%zu commits (%d deferred), %d sync points, %d crash images recovered, %d damaged logs refused, %d "
               "closes made the file shorter\n",
               returned, deferred, fs.syncPoints(), images, damagedLogs, shorterCloses);
    }

    // The close made a deferred commit durable.
    void settle()
    {
        std::lock_guard<std::mutex> guard(progress);
        inFlight = false;
        returned = states.size() - 1;
    }

    size_t fileSize() const
    {
        struct stat st;
        return stat(file.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    }
};

TEST_F(PowerLoss, EveryReturnedCommitSurvivesACutAtAnySyncPoint)
{
    run(shortLog);
}

// A log long enough to hold many records: most crash images have some that
// can be damaged.
TEST_F(PowerLoss, ALongLogSurvivesTooAndItsDamagedRecordsAreRefused)
{
    run(longLog);
    EXPECT_GT(damagedLogs, images / 4);
}

// A rollback whose working index entry reached the disk (the file synced
// while the transaction ran, as the kernel may write a page back at any
// time), then a commit by another process, which logs only its own entries
// and makes that array the committed one: after a cut, the image still
// names the committed version of the record the rollback touched.
TEST(PowerLossRollback, EntriesARollbackRestoredSurviveAnotherProcessCommit)
{
    TempDir live;
    std::string file = live.path("t.zdb");
    PowerLossFileSystem fs{live.str(), 1};
    TestDatabase db(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
    db.setFileSystem(&fs);
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    oid_t a = db.createRecord(sizeof(dbRecord) + 4), b = db.createRecord(sizeof(dbRecord) + 4);
    db.writableWords(a)[0] = db.writableWords(b)[0] = 1;
    ASSERT_TRUE(db.commit());
    db.close();  // no record names a's entry any more
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    db.writableWords(a)[0] = 99;  // a's working entry names a copy now
    db.storage().flushOrDie();
    db.rollback();

    pid_t child = forkChild([&] {
        TestDatabase other(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
        other.setFileSystem(&fs);
        if (!other.open("t", file.c_str())) {
            return 1;
        }
        for (uint32_t value : {2u, 3u}) {
            if (!other.beginTransaction(true)) {
                return 1;
            }
            other.writableWords(b)[0] = value;
            if (value == 3) {  // the commit of 2 is durable: the cut comes at the next sync
                fs.onSyncPoint = [&](const char*) {
                    TempDir crash;
                    fs.writeCrashImage(crash.str(), PowerLossFileSystem::Pages::none);
                    NoSyncFileSystem quiet;
                    TestDatabase image(dbDatabase::dbAllAccess, smallFile, smallFile, 0, 1);
                    image.setFileSystem(&quiet);
                    bool sound = image.open("t", crash.path("t.zdb").c_str()) && image.beginTransaction(false)
                        && image.words(a)[0] == 1 && image.words(b)[0] == 2 && checkDatabase(image).empty();
                    _exit(sound ? 0 : 2);
                };
            }
            if (!other.commit()) {
                return 1;
            }
        }
        return 3;  // no sync point came
    });
    EXPECT_EQ(waitChild(child), 0) << "status 2: the image lost the committed version of the record rolled back";
    db.close();
}

}  // namespace
