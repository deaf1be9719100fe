// zelvo-torture [KILLS] [FOLDER]: crash torture of the directory's database.
// A writer process runs the desktop's and the web's transactions (companies
// inserted with an existing or a new nature, visit counters raised, companies
// removed) and reports every commit that returned. It is killed with SIGKILL,
// at a random moment or inside a chosen flush of a commit (before or after
// the root switch). After every kill the database is opened, checked
// (zelvo's integrity checker, tables included) and compared with what the
// writer reported: every commit that returned is there, and the one that may
// have been running is there whole or not at all. Visits are deferred
// commits, as the web makes them: the last one reported may be missing
// (its sync had not finished), never one before it.
// Exit status 0 when every round held, 1 otherwise.
//
// zelvo-torture --write SECONDS FILE: runs the same writer on FILE for a
// while (beside other processes, for soak tests), then prints the number of
// commits it made; prints the log's totals with --report FILE.
#include "commandline.h"
#include "company.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One record that every transaction updates: how many transactions
// committed, and how many companies they left.
struct TortureLog {
    int32_t commits = 0;
    int32_t companies = 0;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const TortureLog i;
        return dbFieldList<TortureLog>(i)
            .field("commits", &TortureLog::commits)
            .field("companies", &TortureLog::companies)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor TortureLog::dbDescriptor("TortureLog", nullptr, sizeof(TortureLog), &TortureLog::dbDescribeFields);

// Kills its own process at the Nth flush.
class CrashingFileSystem : public dbFileSystem {
  public:
    explicit CrashingFileSystem(int n) : left(n) {}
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

zelvoDatabase* openDatabase(const std::string& file, dbFileSystem* fs = nullptr)
{
    auto* db = new zelvoDatabase(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                                 zelvoDatabase::initialIndexSize, 1);
    if (fs != nullptr) {
        db->setFileSystem(fs);
    }
    if (!db->open("firmbook", file.c_str())) {
        exit(2);
    }
    return db;
}

// Makes sure the log record exists.
void createLog(zelvoDatabase* db)
{
    zelvoCursor<TortureLog> log(dbCursorForUpdate);
    if (log.select("") == 0) {
        TortureLog entry;
        insert(entry);
    }
    db->commit();
}

// The writer: transactions until it is killed, or until `deadline` when one
// is given. Reports each commit's number on `reportFd` (when not -1),
// negated for a deferred commit.
long writer(const std::string& file, int reportFd, int crashAtFlush, unsigned seed, time_t deadline = 0)
{
    CrashingFileSystem fs(crashAtFlush);
    zelvoDatabase* db = openDatabase(file, crashAtFlush > 0 ? &fs : nullptr);
    createLog(db);
    std::mt19937 rng(seed);
    char name[64];
    long made = 0;
    while (deadline == 0 || time(nullptr) < deadline) {
        zelvoCursor<TortureLog> log(dbCursorForUpdate);
        log.select("");
        TortureLog* entry = log.get();
        int kind = int(rng() % 10);
        bool deferred = false;
        if (kind < 5 || entry->companies < 10) {
            // Save of a new company: its nature looked up, or created as Other.
            zelvoCursor<Nature> natures(dbCursorForUpdate);
            snprintf(name, sizeof name, "NATURE %u", unsigned(rng() % 60));
            dbQuery q;
            const char* wanted = name;
            q.append("name=").add(&wanted);
            dbReference<Nature> nature;
            if (natures.select(q) > 0) {
                nature = natures.reference();
            } else {
                Nature n;
                n.name = name;
                nature = insert(n);
            }
            Company c;
            snprintf(name, sizeof name, "COMPANY %u", unsigned(rng()));
            c.companyName = name;
            c.description = "A COMPANY WITH A LONGER DESCRIPTION, WRITTEN TO MAKE THE RECORD MOVE WHEN IT GROWS";
            c.nature = nature;
            insert(c);
            entry->companies += 1;
        } else {
            zelvoCursor<Company> companies(dbCursorForUpdate);
            uint32_t n = companies.select("");
            if (n > 0 && companies.seekRecord(rng() % n) != nullptr) {
                if (kind < 8) {  // a visit
                    companies.get()->visitNo += 1;
                    companies.updateCurrent();
                    deferred = true;
                } else {
                    companies.removeCurrent();
                    entry->companies -= 1;
                }
            }
        }
        entry->commits += 1;
        log.updateCurrent();
        int32_t committed = deferred ? -entry->commits : entry->commits;
        db->commit(deferred ? dbDatabase::dbDeferred : dbDatabase::dbDurable);
        made += 1;
        if (reportFd >= 0 && write(reportFd, &committed, sizeof committed) != sizeof committed) {
            _exit(3);
        }
    }
    db->close();
    delete db;
    return made;
}

}  // namespace

const char* const usage = "usage: zelvo-torture [KILLS] [FOLDER]\n"
                          "       zelvo-torture --write SECONDS FILE\n"
                          "       zelvo-torture --report FILE\n"
                          "  Kills a writer of torture.zdb in FOLDER (the current one by default)\n"
                          "  KILLS times (1000 by default) with SIGKILL, half of the times inside a\n"
                          "  commit's flushes, and checks the database after each kill.\n"
                          "  --write   runs the writer on FILE for SECONDS and prints its commits\n"
                          "  --report  prints the commits and companies FILE's log counts\n"
                          "Exit status: 0 every round held, 1 a round failed or bad arguments, 2 the\n"
                          "database cannot be opened.\n";

int main(int argc, char** argv)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, "zelvo-torture", usage, {"--write", "--report"})) {
        return *end;
    }
    if (argc == 4 && strcmp(argv[1], "--write") == 0) {
        long made = writer(argv[3], -1, 0, unsigned(getpid()), time(nullptr) + atoi(argv[2]));
        printf("%ld commits\n", made);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--report") == 0) {
        zelvoDatabase* db = openDatabase(argv[2]);
        zelvoCursor<TortureLog> log;
        zelvoCursor<Company> companies;
        int32_t commits = log.select("") ? log.get()->commits : 0;
        int32_t expected = log.getIfCurrent() ? log.get()->companies : 0;
        uint32_t rows = companies.select("");
        db->commit();
        printf("%d commits logged, %u companies stored, %d expected by the log\n", commits, rows, expected);
        db->close();
        delete db;
        return int32_t(rows) == expected ? 0 : 1;
    }
    if (argc > 3 || (argc > 1 && argv[1][0] == '-')) {
        fputs(usage, stderr);
        return 1;
    }
    int kills = argc > 1 ? atoi(argv[1]) : 1000;
    std::string folder = argc > 2 ? argv[2] : ".";
    std::string file = folder + "/torture.zdb";
    unlink(file.c_str());
    {
        zelvoDatabase* db = openDatabase(file);
        createLog(db);
        db->close();
        delete db;
    }
    std::mt19937 rng(2026);
    long transactions = 0, atFlush = 0, failures = 0;
    for (int round = 0; round < kills; round++) {
        int fds[2];
        if (pipe(fds) != 0) {
            return 2;
        }
        bool injected = round % 2 == 1;
        int crashAt = injected ? 1 + int(rng() % 12) : 0;
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            writer(file, fds[1], crashAt, unsigned(rng()));
            _exit(0);
        }
        close(fds[1]);
        if (!injected) {
            // Anywhere from the writer's open on: the verdict holds at any point.
            usleep(useconds_t(rng() % 150000));
            kill(pid, SIGKILL);
        }
        int status;
        waitpid(pid, &status, 0);
        // A writer killed before it reported a commit may still have made
        // one: the file holds the last round's count or one more.
        int32_t last = int32_t(transactions), value;
        bool lastDeferred = false;
        while (read(fds[0], &value, sizeof value) == sizeof value) {
            last = value < 0 ? -value : value;
            lastDeferred = value < 0;
        }
        close(fds[0]);
        atFlush += injected;

        zelvoDatabase* db = openDatabase(file);
        zelvoCursor<TortureLog> log;
        zelvoCursor<Company> companies;
        log.select("");
        int32_t commits = log.get()->commits;
        int32_t expected = log.get()->companies;
        uint32_t rows = companies.select("");
        db->commit();
        std::string problems;
        bool sound = db->checkIntegrity(problems);
        bool ok = sound && int32_t(rows) == expected && commits >= last - int32_t(lastDeferred) && commits <= last + 1;
        if (!ok) {
            failures += 1;
            fprintf(stderr, "round %d: commits %d (last reported %d), %u companies (log says %d)\n%s", round, commits,
                    last, rows, expected, problems.c_str());
        }
        transactions = commits;
        db->close();
        delete db;
        if ((round + 1) % 50 == 0) {
            printf("%d kills, %ld transactions committed, %ld failures\n", round + 1, transactions, failures);
            fflush(stdout);
        }
    }
    printf("zelvo-torture: %d kills (%ld inside a commit's flushes, %ld at random moments), %ld transactions "
           "committed, %ld failures\n",
           kills, atFlush, kills - atFlush, transactions, failures);
    unlink(file.c_str());
    return failures == 0 ? 0 : 1;
}
