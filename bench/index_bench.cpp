// T-tree insert and lookup rates against a std::multimap of the same keys and
// against an SQLite index, in one run, interleaved over several rounds;
// prints medians and ratios.
//
// usage: index_bench [FOLDER] [KEYS]
#include "zelvo/cursor.h"
#include "zelvo/database.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from)
{
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Takes the vector by value because sorting reorders it, while main keeps its samples as
// collected. With the five samples gathered there, index 5 / 2 = 2 is the middle one; the vector
// must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Keyed {
    int32_t key = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Keyed i;
        return dbFieldList<Keyed>(i).field("key", &Keyed::key, Indexed).list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor Keyed::dbDescriptor("Keyed", nullptr, sizeof(Keyed), &Keyed::dbDescribeFields);

// Both figures are operations per second, not times, so higher is better.
struct Rates {
    double insert, lookup;
};

Rates zelvo(const std::string& folder, const std::vector<int32_t>& keys, const std::vector<int32_t>& probes)
{
    std::string file = folder + "/index.zdb";
    // A file left behind by an earlier run would bring its records into this one.
    unlink(file.c_str());
    dbDatabase db(dbDatabase::dbAllAccess, 4 << 20, 16 << 20, 1 << 20, 1);
    if (!db.open("index", file.c_str())) {
        exit(1);
    }
    auto start = Clock::now();
    Keyed k;
    for (int32_t key : keys) {
        k.key = key;
        db.insertRecord(&Keyed::dbDescriptor, &k);
    }
    // The commit is timed, as the COMMIT in sqlite() is, so both stores pay for ending their
    // transaction.
    db.commit();
    double insert = seconds(start);
    int32_t probe = 0;
    dbQuery q;
    // The query is built once and rerun for each probe: the loop assigns the variable probe and
    // relies on q reading it at every select.
    q.append("key = ").add(probe);
    dbCursor<Keyed> cursor;
    size_t found = 0;
    start = Clock::now();
    for (int32_t p : probes) {
        probe = p;
        found += cursor.select(q);
    }
    db.commit();
    double lookup = seconds(start);
    db.close();
    unlink(file.c_str());
    // Probes are drawn from the keys, so no match at all means the lookups failed and their rate
    // would mean nothing.
    if (found == 0) {
        exit(2);
    }
    return {keys.size() / insert, probes.size() / lookup};
}

Rates multimap(const std::vector<int32_t>& keys, const std::vector<int32_t>& probes)
{
    std::multimap<int32_t, uint32_t> m;
    auto start = Clock::now();
    uint32_t id = 0;
    for (int32_t key : keys) {
        m.emplace(key, id++);
    }
    double insert = seconds(start);
    size_t found = 0;
    start = Clock::now();
    for (int32_t p : probes) {
        auto range = m.equal_range(p);
        // Walking the range makes each repeated key cost a step, and the later check on found
        // keeps the loop from being optimised away.
        found += size_t(std::distance(range.first, range.second));
    }
    double lookup = seconds(start);
    if (found == 0) {
        exit(2);
    }
    return {keys.size() / insert, probes.size() / lookup};
}

Rates sqlite(const std::string& folder, const std::vector<int32_t>& keys, const std::vector<int32_t>& probes)
{
    std::string file = folder + "/index.sqlite";
    unlink(file.c_str());
    sqlite3* db;
    sqlite3_open(file.c_str(), &db);
    // With a write-ahead log and FULL, SQLite syncs the log at each commit. Table and index are
    // created before the timer starts.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(key INTEGER); CREATE INDEX t_key ON t(key);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins;
    sqlite3_prepare_v2(db, "INSERT INTO t(key) VALUES (?)", -1, &ins, nullptr);
    auto start = Clock::now();
    // One transaction spans the inserts; without it SQLite would commit, and sync, after each row.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t key : keys) {
        sqlite3_bind_int(ins, 1, key);
        sqlite3_step(ins);
        // A stepped statement must be reset before its parameter can be bound again.
        sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double insert = seconds(start);
    sqlite3_stmt* sel;
    sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE key = ?", -1, &sel, nullptr);
    size_t found = 0;
    start = Clock::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t p : probes) {
        sqlite3_bind_int(sel, 1, p);
        while (sqlite3_step(sel) == SQLITE_ROW) {
            found += 1;
        }
        sqlite3_reset(sel);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double lookup = seconds(start);
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    unlink(file.c_str());
    unlink((file + "-wal").c_str());
    unlink((file + "-shm").c_str());
    if (found == 0) {
        exit(2);
    }
    return {keys.size() / insert, probes.size() / lookup};
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder = argc > 1 ? argv[1] : ".";
    size_t n = argc > 2 ? size_t(atol(argv[2])) : 200000;
    // The fixed seed yields the same keys and probes on each run with the same KEYS, so runs can
    // be compared.
    std::mt19937 rng(42);
    std::vector<int32_t> keys(n), probes(n);
    for (auto& k : keys) {
        // Keys come from a range four times as wide as their number, 0 to 799999 for the default
        // 200000, so some repeat.
        k = int32_t(rng() % (n * 4));
    }
    for (auto& p : probes) {
        p = keys[rng() % n];
    }
    std::vector<double> zi, zl, mi, ml, si, sl;
    for (int round = 0; round < 5; round++) {
        // Each round runs all three in turn, so a slow spell of the machine tends to touch them
        // alike and the medians can discard it.
        Rates z = zelvo(folder, keys, probes), m = multimap(keys, probes), s = sqlite(folder, keys, probes);
        zi.push_back(z.insert), zl.push_back(z.lookup);
        mi.push_back(m.insert), ml.push_back(m.lookup);
        si.push_back(s.insert), sl.push_back(s.lookup);
    }
    printf("%zu keys, 5 interleaved rounds, medians (operations per second)\n", n);
    printf("%-10s %14s %14s\n", "", "insert", "lookup");
    printf("%-10s %14.0f %14.0f\n", "zelvo", median(zi), median(zl));
    printf("%-10s %14.0f %14.0f\n", "multimap", median(mi), median(ml));
    printf("%-10s %14.0f %14.0f\n", "sqlite", median(si), median(sl));
    printf("zelvo/multimap: insert %.2f, lookup %.2f\n", median(zi) / median(mi), median(zl) / median(ml));
    printf("zelvo/sqlite:   insert %.2f, lookup %.2f\n", median(zi) / median(si), median(zl) / median(sl));
    return 0;
}
