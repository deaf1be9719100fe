// The company directory's workload on Zelvo, on SQLite and on LMDB, in one
// run: bulk load, durable single commits (beside the disk's raw
// write+fdatasync rate), nature lookups by name, company fetches by id, LIKE
// scans over the descriptions, listing pages of one nature, visitNo ranges,
// visit-counter increments and a 10% removal. Each backend runs in its own
// child process (its peak resident memory is its own); the parent hands the
// phases to the three children in turn, rotating their order every
// repetition, and prints per phase the medians and the speed ratios of Zelvo
// to each, with file size after load and peak memory. Every phase's answers
// (counts, names, visit numbers) are digested and must agree across backends.
// After the phases, on databases of their own: Zelvo's single commits without
// checkpoints, for the size of their commit records, and concurrent writers
// (threads and processes making single durable commits on one database).
//
// usage: directory [-n COMPANIES] [-r REPETITIONS] [-d FOLDER] [-b BACKENDS] [-v]
//   defaults: 100000 companies, 5 repetitions, the current folder, all three
//   backends (-b zelvo,sqlite,lmdb: a subset, for profiling one). The
//   operation counts scale with COMPANIES (the workload is defined at 100000).
//   -v prints each phase's time and page faults per backend as it ends.
// Exit status: 0 done, 1 usage or a backend failed, 2 answers disagreed.
#include "company.h"
#include "directorydata.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"
#include "storage/store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <lmdb.h>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Answers: every phase folds what it read into a 64-bit digest.

uint64_t mix(uint64_t h, uint64_t v)
{
    // The shifted copies of h make the result depend on the order of the values as well as on the
    // values themselves. The backends therefore use mix where the order of answers is fixed, such
    // as a listing page or names in sorted order, and plain addition where rows of one query may
    // come in different orders.
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h * 0x100000001B3ull;
}

// FNV-1a over the bytes before the NUL, so an empty string gives the starting value. The cast to
// uint8_t keeps bytes above 127 from being sign-extended, which would otherwise tie the digest to
// the platform's char type.
uint64_t textHash(const char* s)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (; *s != '\0'; s++) {
        h = (h ^ uint8_t(*s)) * 0x100000001B3ull;
    }
    return h;
}

// ---------------------------------------------------------------------------
// The workload: the data and every random choice, made once in the parent.

struct Workload {
    // The index of a row in this vector is its identity for the whole run: SQLite and LMDB store
    // row i under id i + 1, and Zelvo keeps the object id of row i in its own vector at position
    // i.
    std::vector<CompanyData> rows;  // `loaded` for the bulk load, then the single commits
    size_t loaded = 0;
    size_t singles = 0;
    std::vector<uint32_t> lookups;  // nature indices
    std::vector<uint32_t> fetches;  // row indices
    std::vector<std::string> likePatterns;
    struct Page {
        // A page of up to ten companies: `nature` is an index into natureNames and `offset` is a
        // multiple of 10 below that nature's company count.
        uint32_t nature;
        uint32_t offset;
    };
    std::vector<Page> pages;
    struct Range {
        // Both ends belong to the range, as in SQL's BETWEEN.
        int32_t lo, hi;
    };
    std::vector<Range> ranges;
    std::vector<uint32_t> increments;  // row indices
    size_t batch = 1000;               // increments per transaction
    std::vector<uint32_t> removals;    // distinct row indices
};

// Each word becomes the pattern %WORD%. None of them contains a percent sign or an underscore, and
// this must stay so: the LMDB backend answers the pattern with a plain substring search, which
// would not treat such characters as wildcards. Matching is case-sensitive in all three backends,
// so the capitals matter too.
const char* const likeWords[] = {
    "GARMENTS",    "TOYS",    "WATCHES", "LIGHTING",        "CABLES",       "SOFTWARE",   "SEAFOOD",  "TEA",
    "WINE",        "NOODLES", "PAPER",   "STEEL",           "GLASS",        "CEMENT",     "VALVES",   "PUMPS",
    "TOOLS",       "GOLD",    "YARN",    "GIFTS",           "MANUFACTURER", "SUPPLIER",   "EXPORTER", "AGENT",
    "RECYCLER",    "QUALITY", "ORGANIC", "LUXURY",          "DIGITAL",      "HANDMADE",   "RELIABLE", "MODERN",
    "SECOND-HAND", "EUROPE",  "JAPAN",   "AFRICA",          "HOTEL",        "SCHOOL",     "SINCE 19", "SERVING",
    "CUSTOMERS",   "AND",     "ING",     "PRINTED CIRCUIT", "HERBAL",       "DRIED FOOD", "ZEPPELIN", "QUARTZ",
    "ZIP",         "1987",
};

// Builds the data and the operation lists from one generator with a fixed seed, so the draws
// follow one another: adding, dropping or moving a draw changes all that come after it. The parent
// calls this before it forks, and every backend process inherits the same workload.
Workload makeWorkload(size_t companies)
{
    Workload w;
    double scale = double(companies) / 100000;
    // Scales a count that is defined for 100000 companies, rounding down but giving at least 1.
    // With 1000 companies the scale is 0.01, so 200000 lookups become 2000, and 1000 single
    // commits become 10.
    auto scaled = [scale](size_t n) { return std::max<size_t>(1, size_t(n * scale)); };
    w.loaded = companies;
    // The single commits shrink with a small run but are capped at 1000 for a large one, because
    // each costs at least one disk sync in durable mode. The result is at least 1, which singleRow
    // relies on for its modulo.
    w.singles = std::min<size_t>(1000, scaled(1000));
    Random rnd(1);
    w.rows.resize(w.loaded + w.singles);
    // Companies per nature over all rows, the later single commits included. The page offsets
    // below are drawn from these counts, so they fit the database as it stands once both the load
    // and the single commits have run.
    std::vector<uint32_t> perNature(nNatures);
    for (CompanyData& c : w.rows) {
        generate(rnd, c);
        perNature[c.nature] += 1;
    }
    // Fetches, increments and removals draw from the loaded rows and the single commits together.
    // Those phases therefore work only after phLoad and phCommits have stored every row.
    size_t total = w.rows.size();
    for (size_t i = 0, n = scaled(200000); i < n; i++) {
        w.lookups.push_back(rnd.below(nNatures));
    }
    for (size_t i = 0, n = scaled(1000000); i < n; i++) {
        w.fetches.push_back(rnd.below(unsigned(total)));
    }
    for (const char* word : likeWords) {
        w.likePatterns.push_back(std::string("%") + word + "%");
    }
    for (size_t i = 0, n = scaled(10000); i < n; i++) {
        uint32_t nature;
        // Draws again until the nature has a company, since a page of an empty nature would have
        // no valid offset and below() would be called with 0. The loop ends because there is at
        // least one row and so at least one nature with a count above 0.
        do {
            nature = rnd.below(nNatures);
        } while (perNature[nature] == 0);
        // Integer division rounds the drawn position down to the start of its page. A nature with
        // 37 companies gives positions 0 to 36 and so offsets 0, 10, 20 or 30, the last of which
        // is a page of seven rows.
        w.pages.push_back({nature, rnd.below(perNature[nature]) / 10 * 10});
    }
    for (size_t i = 0, n = scaled(1000); i < n; i++) {
        int32_t lo = int32_t(rnd.below(10000));
        // Ten values wide with both ends counted: a draw of 250 gives 250 to 259.
        w.ranges.push_back({lo, lo + 9});
    }
    // Scaled like the increments themselves, so that a small run still has about 100 commits: 1000
    // companies give 1000 increments in batches of 10.
    w.batch = std::min<size_t>(1000, scaled(1000));
    for (size_t i = 0, n = scaled(100000); i < n; i++) {
        w.increments.push_back(rnd.below(unsigned(total)));
    }
    std::vector<uint32_t> all(total);
    for (size_t i = 0; i < total; i++) {
        all[i] = uint32_t(i);
    }
    // After step i the first i + 1 entries are the rows chosen so far, and the swap partner comes
    // from position i or later, so no row is chosen twice. The removals need this: deleting the
    // same company a second time would end the LMDB backend with a not-found error.
    for (size_t i = 0; i < total / 10; i++) {  // a partial Fisher-Yates shuffle
        std::swap(all[i], all[i + rnd.below(unsigned(total - i))]);
        w.removals.push_back(all[i]);
    }
    return w;
}

// ---------------------------------------------------------------------------
// Phases.

enum Phase {
    // The values are indices into `phases` and into the result arrays in main, and they are also
    // the order in which main runs the phases. The load must come first, the single commits before
    // every phase that addresses rows by index, and the removal last, because the rows it deletes
    // are still used by the earlier phases.
    phLoad,
    phCommits,
    phCommitsJournal,  // SQLite only: rollback-journal mode
    phCommitsNormal,   // deferred durability: Zelvo's dbDeferred, SQLite's WAL with synchronous=NORMAL
    phLookup,
    phFetch,
    phLike,
    phListing,
    phRange,
    phIncrement,
    phRemove,
    phCount
};

// One row of the result table. The goals are speed ratios, so a goal of 2 asks that the other
// backend take at least twice Zelvo's time.
struct PhaseInfo {
    const char* title;
    double sqliteGoal;  // least speed ratio Zelvo/SQLite; 0: none
    double lmdbGoal;    // least speed ratio Zelvo/LMDB; 0: none
};

// Kept in the order of the Phase enumerators, because a phase's number selects its entry here.
// Inserting an enumerator without an entry at the same place would shift the titles and goals of
// all later phases.
const PhaseInfo phases[phCount] = {
    {"1 bulk load, one transaction", 2, 0},
    {"2 single-company durable commits", 1, 1},
    {"2 ... SQLite in rollback-journal mode", 3, 0},
    {"2 ... deferred durability: Zelvo dbDeferred, SQLite WAL synchronous=NORMAL", 1, 0},
    {"3 nature lookups by name", 2, 1},
    {"4 company fetches by id", 2, 1},
    {"5 LIKE '%WORD%' on description, 50 words", 2, 1},
    {"6 listing page of one nature", 2, 1},
    {"6 visitNo range queries (10 values wide)", 2, 1},
    {"7 visit-counter increments, 1000 a commit", 2, 0},
    {"8 removal of 10% in one transaction", 2, 1},
};

// The number by which a phase's time is divided for the per-operation figure. One LIKE pattern
// counts as one operation although it examines all the companies, and an increment counts singly
// although many share a commit.
size_t operations(const Workload& w, int phase)
{
    switch (phase) {
    case phLoad:
        return w.loaded;
    case phCommits:
    case phCommitsJournal:
    case phCommitsNormal:
        return w.singles;
    case phLookup:
        return w.lookups.size();
    case phFetch:
        return w.fetches.size();
    case phLike:
        return w.likePatterns.size();
    case phListing:
        return w.pages.size();
    case phRange:
        return w.ranges.size();
    case phIncrement:
        return w.increments.size();
    case phRemove:
        return w.removals.size();
    }
    return 1;
}

// A backend runs each phase and, untimed, counts companies per nature and
// location afterwards (the inverse arrays or their indices).
// Phases are kept out of line, so that a profile shows each one.
class Backend {
  public:
    // The backends are owned through std::unique_ptr<Backend>, so the derived destructor, which
    // closes the database, is reached through this virtual one.
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Creates the database in `folder`.
    virtual bool open(const std::string& folder) = 0;
    // Runs one phase and returns its digest. An implementation returns 0 for a phase it does not
    // have; runsPhase keeps main from sending such a phase to it. Phases depend on the state left
    // by earlier ones, such as the ids recorded during the load.
    virtual uint64_t run(int phase, const Workload& w) = 0;
    // Folds each name with its company count, natures first and then locations, both in name
    // order; all backends must keep to that order for their digests to match. It also carries out
    // a removal that a deferred commit phase left for later, before it counts.
    virtual uint64_t census() = 0;
    // Asked once, after the load and its census.
    virtual long long fileBytes() = 0;
    // What the last single-commit phase added to the commit log, in bytes;
    // -1 when not measured.
    virtual long long logBytes() { return -1; }

    // Concurrent writers. Opens the database that another process created
    // and loaded in `folder`, which other processes may have open too.
    virtual bool openShared(const std::string& folder) = 0;
    // `n` durable commits of one company each: the single commits' rows from
    // `first` on (wrapping), on ids from `firstId`. Called on several threads
    // of the process at once; a failure ends the process with status 1.
    virtual void commitRows(const Workload& w, size_t first, size_t n, uint32_t firstId) = 0;
};

// The single commits' row `k`, wrapping.
const CompanyData& singleRow(const Workload& w, size_t k)
{
    // Valid because makeWorkload sets `singles` to at least 1. With 100000 loaded rows and 1000
    // singles, k = 1005 gives row 100005. The reference points into the workload, which outlives
    // the writers that bind its strings.
    return w.rows[w.loaded + k % w.singles];
}

// Where the contents of the file at `path` end: past its last byte that is
// not zero, rounded up to 512 bytes; 0 for a file of zeros, -1 when it cannot
// be read.
long long contentEnd(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    std::vector<unsigned char> chunk(size_t(1) << 20);
    long long end = 0;
    // Walks from the end of the file to its start in pieces of up to 1 MiB and stops at the first
    // piece with a byte that is not zero. A log written ahead with zeros has its contents at the
    // front, so the end of the file is skipped over and the rest below the last record is not
    // read.
    for (off_t at = st.st_size; at > 0 && end == 0;) {
        size_t n = size_t(std::min<off_t>(at, off_t(chunk.size())));
        at -= off_t(n);
        // A short read counts as a failure, as the scan would otherwise judge bytes left in the
        // buffer by the previous piece.
        if (pread(fd, chunk.data(), n, at) != ssize_t(n)) {
            end = -1;
            break;
        }
        for (size_t i = n; i > 0; i--) {
            if (chunk[i - 1] != 0) {
                // `at + i` is the position just past the last non-zero byte, which is then rounded
                // up. If that byte is at offset 1000, the sum is 1001, and (1001 + 511) / 512 *
                // 512 gives 1024.
                end = (at + (long long)i + 511) / 512 * 512;
                break;
            }
        }
    }
    close(fd);
    return end;
}

long long sizeOf(const std::string& path)
{
    struct stat st;
    // A file that does not exist counts as 0 bytes, which lets SqliteBackend::fileBytes add the
    // -wal file whether or not there is one.
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : 0;
}

// ---------------------------------------------------------------------------
// Zelvo, through the application's classes: typed insert, cursors, queries
// with bound parameters.

class ZelvoBackend : public Backend {
  public:
    // A probe makes its single commits without checkpoints and measures the
    // bytes they add to the commit log (see probeCommits).
    explicit ZelvoBackend(bool isProbe = false) : probe(isProbe) {}
    ~ZelvoBackend() override
    {
        if (db.isOpen()) {
            db.close();
        }
    }
    const char* name() const override { return probe ? "Zelvo (log probe)" : "Zelvo"; }

    bool open(const std::string& folder) override
    {
        path = folder + "/firmbook.zdb";
        return db.open("firmbook", path.c_str());
    }

    long long fileBytes() override { return sizeOf(path); }
    long long logBytes() override { return logGrowth; }

    // A process that did not run load has no object ids, so this reads them back from the
    // database. It maps each name to its id and then fills `natures` and `locations` in the order
    // of natureNames and locationNames, because a CompanyData refers to them by that index and
    // fill() uses it directly.
    bool openShared(const std::string& folder) override
    {
        if (!open(folder)) {
            return false;
        }
        std::map<std::string, oid_t> natureIds, locationIds;
        zelvoCursor<Nature> natureRows;
        for (Nature* n = natureRows.select("order by name") ? natureRows.first() : nullptr; n; n = natureRows.next()) {
            natureIds[n->name] = natureRows.currentId();
        }
        zelvoCursor<Location> locationRows;
        for (Location* l = locationRows.select("order by name") ? locationRows.first() : nullptr; l;
             l = locationRows.next()) {
            locationIds[l->name] = locationRows.currentId();
        }
        db.commit();
        for (const char* n : natureNames) {
            natures.push_back(dbReference<Nature>(natureIds[n]));
        }
        for (const char* n : locationNames) {
            locations.push_back(dbReference<Location>(locationIds[n]));
        }
        return natureIds.size() == nNatures && locationIds.size() == nLocations;
    }

    // Runs on several threads at once, so it fills a Company of its own instead of the member
    // `company`. The reference vectors are only read here. The id argument goes unused because
    // insert() returns the object id the database gave the row.
    void commitRows(const Workload& w, size_t first, size_t n, uint32_t) override
    {
        db.attachThread();
        Company c;
        for (size_t i = 0; i < n; i++) {
            fill(c, singleRow(w, first + i));
            if (insert(c).getOid() == 0 || !db.commit()) {
                fprintf(stderr, "Zelvo: a concurrent commit failed\n");
                exit(1);
            }
        }
        db.detachThread();
    }

    // The probe differs from the normal backend only in the single commits. The rollback-journal
    // phase has no case here and would return 0.
    uint64_t run(int phase, const Workload& w) override
    {
        switch (phase) {
        case phLoad:
            return load(w);
        case phCommits:
            return probe ? probeCommits(w) : commits(w);
        case phCommitsNormal:
            return deferredCommits(w);
        case phLookup:
            return lookups(w);
        case phFetch:
            return fetches(w);
        case phLike:
            return like(w);
        case phListing:
            return listing(w);
        case phRange:
            return ranges(w);
        case phIncrement:
            return increments(w);
        case phRemove:
            return removals(w);
        }
        return 0;
    }

    uint64_t census() override
    {
        // Rows of the deferred phase go first, in one transaction of their own, so that the counts
        // below are again those after the durable single commits. Clearing the list keeps the next
        // census from removing the same ids again.
        if (!removeAfterPhase.empty()) {
            db.beginTransaction(true);
            for (oid_t oid : removeAfterPhase) {
                db.removeRecord(&Company::dbDescriptor, oid);
            }
            db.commit();
            removeAfterPhase.clear();
        }
        uint64_t h = 0;
        zelvoCursor<Nature> natureRows;
        for (Nature* n = natureRows.select("order by name") ? natureRows.first() : nullptr; n; n = natureRows.next()) {
            // The count is the length of the inverse array, which the database maintains from the
            // companies' references; the other backends count an index or a duplicate list for the
            // same figure.
            h = mix(h, textHash(n->name) + n->companies.length());
        }
        zelvoCursor<Location> locationRows;
        for (Location* l = locationRows.select("order by name") ? locationRows.first() : nullptr; l;
             l = locationRows.next()) {
            h = mix(h, textHash(l->name) + l->companies.length());
        }
        db.commit();
        return h;
    }

  private:
    zelvoDatabase db{dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1};
    std::string path;
    // Indexed like natureNames, with `locations` indexed like locationNames. Filled by load() or
    // by openShared(), one of which must have run before fill().
    std::vector<dbReference<Nature>> natures;
    std::vector<dbReference<Location>> locations;
    std::vector<oid_t> oids;  // per row
    std::vector<oid_t> removeAfterPhase;  // rows that go before the next census
    Company company;          // reused: its constructor reads the clock
    bool probe;
    long long logGrowth = -1;

    // Copies one generated row into the typed object, turning day numbers into seconds. It sets
    // the same fourteen fields that SQLite's company table has beside its id, so a reused object
    // carries nothing over from the previous row in them.
    void fill(Company& c, const CompanyData& d) const
    {
        c.email = d.email.c_str();
        c.joinTime = dbDateTime(time_t(d.joinDay) * 86400);
        c.expireTime = dbDateTime(time_t(d.expireDay) * 86400);
        c.companyName = d.companyName.c_str();
        c.contactPerson = d.contactPerson.c_str();
        c.address = d.address.c_str();
        c.telephone = d.telephone.c_str();
        c.fax = d.fax.c_str();
        c.website = d.website.c_str();
        c.description = d.description.c_str();
        c.visitNo = d.visitNo;
        c.nature = natures[d.nature];
        c.location = locations[d.location];
        c.validEmail = d.validEmail;
    }

    // Appending the id here keeps oids[i] equal to the id of row i, provided that load() and then
    // commits() insert the rows in order and nothing else calls this. The deferred phase avoids it
    // for that reason.
    void insertRow(const CompanyData& d)
    {
        fill(company, d);
        oids.push_back(insert(company).getOid());
    }

    // Natures and locations go in first because each company holds references to them. Everything
    // is in one transaction, and the number of companies returned is what the other backends
    // return and what measureWriters checks against `loaded`.
    [[gnu::noinline]] uint64_t load(const Workload& w)
    {
        for (const char* n : natureNames) {
            Nature nature;
            nature.name = n;
            natures.push_back(insert(nature));
        }
        for (const char* n : locationNames) {
            Location location;
            location.name = n;
            locations.push_back(insert(location));
        }
        for (size_t i = 0; i < w.loaded; i++) {
            insertRow(w.rows[i]);
        }
        db.commit();
        return oids.size();
    }

    // Returns a mere count, since the stored rows are verified through the census that follows the
    // phase.
    [[gnu::noinline]] uint64_t commits(const Workload& w)
    {
        for (size_t i = w.loaded; i < w.rows.size(); i++) {
            insertRow(w.rows[i]);
            db.commit();
        }
        return w.singles;
    }

    // The single commits again, deferred: each returns before its record is
    // synced. They are removed again by the census that follows the phase
    // (untimed, as SQLite's).
    [[gnu::noinline]] uint64_t deferredCommits(const Workload& w)
    {
        for (size_t i = w.loaded; i < w.rows.size(); i++) {
            fill(company, w.rows[i]);
            // These ids stay out of `oids`: the same rows were already inserted by commits(), and
            // a second entry would serve no row index.
            removeAfterPhase.push_back(insert(company).getOid());
            db.commit(dbDatabase::dbDeferred);
        }
        return w.singles;
    }

    // The single commits with a checkpoint size the phase does not reach, so
    // that the commit log is never restarted in it: its records then lie one
    // after the other in the log, which is written ahead with zeros, and
    // what the phase added is the distance its contents' end moved (to
    // within the 4 KiB in front of the first record).
    uint64_t probeCommits(const Workload& w)
    {
        // 2 to the power of 40 bytes, far above what the phase writes. The setting has to be in
        // place before the first commit, since a checkpoint in between would restart the log and
        // spoil the difference measured below.
        dbStoreOf(db).checkpointSize = size_t(1) << 40;
        std::string log = path + "-log";
        long long before = contentEnd(log);
        uint64_t n = commits(w);
        long long after = contentEnd(log);
        // If the contents ended at 8192 before and at 2008192 after, the phase added 2000000
        // bytes, or 2000 for each of 1000 commits. An unreadable log or an end that moved
        // backwards leaves -1, and main then prints no row for the probe.
        logGrowth = before >= 0 && after >= before ? after - before : -1;
        return n;
    }

    [[gnu::noinline]] uint64_t lookups(const Workload& w)
    {
        zelvoCursor<Nature> cursor;
        const char* name = nullptr;
        dbQuery query;
        // The query takes the address of `name`, not its value, so it is built once and each pass
        // only changes the pointer before select. The variable must therefore outlive the query's
        // use.
        query.append("name=").add(&name);
        uint64_t h = 0;
        for (size_t i = 0; i < w.lookups.size(); i++) {
            name = natureNames[w.lookups[i]];
            // Adds the number of matches and then the length of the name found. One match of a
            // four-letter name adds 5, the same as the `1 + strlen` of the other two backends.
            h += cursor.select(query);
            h += strlen(cursor.get()->name);
            // The read transaction is cut after each 1000 operations; SQLite and LMDB do the same,
            // so that all three pay for the same number of transaction boundaries.
            if ((i + 1) % 1000 == 0) {
                db.commit();
            }
        }
        db.commit();
        return h;
    }

    [[gnu::noinline]] uint64_t fetches(const Workload& w)
    {
        zelvoCursor<Company> cursor;
        uint64_t h = 0;
        for (size_t i = 0; i < w.fetches.size(); i++) {
            Company* c = cursor.at(dbReference<Company>(oids[w.fetches[i]]));
            // The digest takes the visit number, the first bytes of two strings and the whole
            // length of a third, so the record's data is really read. All parts are added, and the
            // other backends must combine the same four fields.
            h += c->visitNo + uint8_t(c->companyName[0]) + uint8_t(c->description[0]) + strlen(c->email);
            if ((i + 1) % 1000 == 0) {
                db.commit();
            }
        }
        db.commit();
        return h;
    }

    [[gnu::noinline]] uint64_t like(const Workload& w)
    {
        zelvoCursor<Company> cursor;
        const char* pattern = nullptr;
        dbQuery query;
        query.append("description like ").add(&pattern);
        uint64_t h = 0;
        for (const std::string& p : w.likePatterns) {
            pattern = p.c_str();
            // select returns the number of matches, which is mixed in before the names are added.
            // SQLite and LMDB know the count only after their scan, so they gather the names' sum
            // apart and apply both in this order.
            h = mix(h, cursor.select(query));
            for (Company* c = cursor.first(); c != nullptr; c = cursor.next()) {
                h += textHash(c->companyName);
            }
            db.commit();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t listing(const Workload& w)
    {
        zelvoCursor<Company> cursor;
        const char* nature = nullptr;
        dbQuery query;
        query.append("nature.name=").add(&nature);
        uint64_t h = 0;
        for (const Workload::Page& page : w.pages) {
            nature = natureNames[page.nature];
            h = mix(h, cursor.select(query));
            // Skips straight to the page within the selection. Fewer than ten rows may follow, and
            // cursor.next() then ends the loop with a null pointer.
            Company* c = cursor.seekRecord(page.offset);
            for (int row = 0; row < 10 && c != nullptr; row++, c = cursor.next()) {
                // Mixed and not added, so the ten rows must come in the same order in every
                // backend, which is the order of insertion: ascending ids in SQLite and LMDB.
                h = mix(h, textHash(c->companyName) + textHash(c->email) + c->visitNo);
            }
            db.commit();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t ranges(const Workload& w)
    {
        zelvoCursor<Company> cursor;
        int32_t lo = 0, hi = 0;
        dbQuery query;
        // Bound while both variables are still 0; the loop assigns them before each select, and
        // the query reads the values then current.
        query.append("visitNo between ").add(lo).append(" and ").add(hi);
        uint64_t h = 0;
        for (const Workload::Range& r : w.ranges) {
            lo = r.lo;
            hi = r.hi;
            h = mix(h, cursor.select(query));
            for (Company* c = cursor.first(); c != nullptr; c = cursor.next()) {
                h += textHash(c->companyName) + c->visitNo;
            }
            db.commit();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t increments(const Workload& w)
    {
        // The cursor has to be opened for update, as the loop changes the current record in place
        // and stores it with updateCurrent().
        zelvoCursor<Company> cursor(dbCursorForUpdate);
        uint64_t h = 0;
        for (size_t i = 0; i < w.increments.size(); i++) {
            Company* c = cursor.at(dbReference<Company>(oids[w.increments[i]]));
            c->visitNo += 1;
            cursor.updateCurrent();
            // Adds the value after the increment. A row drawn twice contributes both of its new
            // values, for example 42 and then 43, so a lost update would show in the digest.
            h += c->visitNo;
            if ((i + 1) % w.batch == 0) {
                db.commit();
            }
        }
        // Commits the increments left over when their number is not a multiple of the batch.
        db.commit();
        return h;
    }

    [[gnu::noinline]] uint64_t removals(const Workload& w)
    {
        db.beginTransaction(true);
        for (uint32_t row : w.removals) {
            db.removeRecord(&Company::dbDescriptor, oids[row]);
        }
        db.commit();
        // The count says nothing about which rows went; the census after the phase covers that
        // through the counts per nature and location.
        return w.removals.size();
    }
};

// ---------------------------------------------------------------------------
// SQLite: WAL with synchronous=FULL, prepared statements, indices on the
// names, on visitNo and on the two references (which stand for the inverse
// arrays). LIKE is made case-sensitive. The cache holds the whole database.

class Statement {
  public:
    Statement() = default;
    // The statement handle has one owner. A copy would finalize the same handle a second time.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt); }
    // Compiles the SQL once; the handle is then reused for the whole run by binding new values and
    // resetting. A failure is reported here with its SQL text and passed up, so that connect()
    // fails as a whole.
    bool prepare(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
            return false;
        }
        return true;
    }
    sqlite3_stmt* operator*() const { return stmt; }
    // Steps to SQLITE_DONE; any other result ends the program.
    void exec()
    {
        int rc;
        // Rows are discarded. The reset afterwards matters because SQLite refuses to bind new
        // parameters to a statement that has been stepped and not reset; it leaves the present
        // bindings in place.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
        check(rc);
        sqlite3_reset(stmt);
    }
    // exec, starting over while another connection holds the write lock.
    void execWaiting()
    {
        int rc;
        // SQLite itself waits up to the busy timeout set in connect() inside the step. If the lock
        // is still taken then, the statement is reset and stepped anew with the same bindings, so
        // a writer under heavy contention is delayed but does not fail.
        while ((rc = sqlite3_step(stmt)) == SQLITE_BUSY) {
            sqlite3_reset(stmt);
        }
        check(rc);
        sqlite3_reset(stmt);
    }
    // Returns true while there is a row to read. At the end it resets the statement and returns
    // false, so a loop that runs to the end can bind again at once. A caller that stops after the
    // first row must call reset() itself, as fetches() and listing() do.
    bool step()
    {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        check(rc);
        sqlite3_reset(stmt);
        return false;
    }
    void reset() { sqlite3_reset(stmt); }
    // The text belongs to SQLite and is valid until the statement is stepped or reset, so callers
    // hash or measure it at once.
    const char* text(int col) { return reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)); }
    int64_t integer(int col) { return sqlite3_column_int64(stmt, col); }

  private:
    sqlite3_stmt* stmt = nullptr;
    // The statement is expected to be finished here, so a leftover busy or constraint error ends
    // the process. In a backend's child that closes its pipe, and the parent reports the phase as
    // failed.
    void check(int rc)
    {
        if (rc != SQLITE_DONE) {
            fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(sqlite3_db_handle(stmt)));
            exit(1);
        }
    }
};

class SqliteBackend : public Backend {
  public:
    ~SqliteBackend() override
    {
        statements.clear();
        sqlite3_close(db);
    }
    const char* name() const override { return "SQLite"; }

    bool open(const std::string& folder) override { return connect(folder, true); }

    // Each writing thread has a connection of its own (see commitRows).
    bool openShared(const std::string& folder) override { return connect(folder, false); }

    // SQLite connections opened with NOMUTEX may not be shared by threads, so each call builds a
    // backend object of its own as a private connection. Each insert is an autocommit statement
    // and thus one durable commit. The explicit ids keep the threads' rows apart; `home` is only
    // read.
    void commitRows(const Workload& w, size_t first, size_t n, uint32_t firstId) override
    {
        SqliteBackend connection;
        if (!connection.connect(home, false)) {
            exit(1);
        }
        for (size_t i = 0; i < n; i++) {
            connection.bindRow(singleRow(w, first + i), int64_t(firstId) + int64_t(i));
            connection.insertCompany.execWaiting();
        }
    }

    // In WAL mode pages that have not been checkpointed lie in the -wal file, so the main file
    // alone would understate the size after the load.
    long long fileBytes() override { return sizeOf(path) + sizeOf(path + "-wal"); }

    uint64_t run(int phase, const Workload& w) override
    {
        switch (phase) {
        case phLoad:
            return load(w);
        case phCommits:
            return commits(w, w.loaded);
        case phCommitsJournal:
            return commitsJournal(w);
        case phCommitsNormal:
            return commitsNormal(w);
        case phLookup:
            return lookups(w);
        case phFetch:
            return fetches(w);
        case phLike:
            return likes(w);
        case phListing:
            return listing(w);
        case phRange:
            return ranges(w);
        case phIncrement:
            return increments(w);
        case phRemove:
            return removals(w);
        }
        return 0;
    }

    uint64_t census() override
    {
        // 0 means that nothing is waiting. The deferred phase always stores a larger number,
        // because it adds 2000000 to the row count.
        if (removeAfterPhase != 0) {
            removeFrom(removeAfterPhase);
            removeAfterPhase = 0;
        }
        uint64_t h = 0;
        for (Statement* s : {&natureCensus, &locationCensus}) {
            while (s->step()) {
                // Column 0 is the name and column 1 the number of companies; both statements are
                // ordered by name.
                h = mix(h, textHash(s->text(0)) + uint64_t(s->integer(1)));
            }
        }
        return h;
    }

  private:
    sqlite3* db = nullptr;
    std::string home;  // the database's folder
    std::string path;
    size_t removeAfterPhase = 0;  // ids above it go before the next census
    std::vector<Statement*> statements;
    // All of these are prepared by connect() and live as long as the connection.
    Statement begin, commit, insertNature, insertLocation, insertCompany, lookup, fetch, like, listCount, listPage,
        range, increment, remove, natureCensus, locationCensus;

    // Opens the database in `folder`, creating its tables when `create`. A
    // connection waits for another's write lock (concurrent writers only).
    bool connect(const std::string& folder, bool create)
    {
        home = folder;
        path = folder + "/firmbook.sqlite";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr)
            != SQLITE_OK) {
            return false;
        }
        // In milliseconds, so one minute.
        sqlite3_busy_timeout(db, 60000);
        // The journal mode is a lasting property of the database file, while the other three apply
        // to the connection and must be set on each one. Case-sensitive LIKE is needed for the
        // same matches as in the other backends. A negative cache size is in KiB: 262144 KiB is
        // 256 MiB.
        const char* settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA case_sensitive_like=ON;"
                               "PRAGMA cache_size=-262144;";
        const char* schema =
            "CREATE TABLE nature(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE INDEX nature_name ON nature(name);"
            "CREATE TABLE location(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
            "CREATE INDEX location_name ON location(name);"
            "CREATE TABLE company(id INTEGER PRIMARY KEY, email TEXT, joinTime INTEGER, expireTime INTEGER,"
            " companyName TEXT, contactPerson TEXT, address TEXT, telephone TEXT, fax TEXT, website TEXT,"
            " description TEXT, visitNo INTEGER, nature INTEGER REFERENCES nature,"
            " location INTEGER REFERENCES location, validEmail INTEGER);"
            "CREATE INDEX company_visitNo ON company(visitNo);"
            "CREATE INDEX company_nature ON company(nature);"
            "CREATE INDEX company_location ON company(location);";
        // The schema is run only when the database is being created; on an existing one its CREATE
        // statements would fail. It must precede the prepares below, as a statement cannot be
        // compiled before its tables exist.
        if (sqlite3_exec(db, settings, nullptr, nullptr, nullptr) != SQLITE_OK
            || (create && sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK)) {
            fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
            return false;
        }
        // The chain stops at the first statement that fails. Both census queries use a LEFT JOIN
        // and count(c.id), so a name without companies gives a row with 0 instead of no row. The
        // page query orders by id, which the digest of a listing depends on.
        return prepare(begin, "BEGIN") && prepare(commit, "COMMIT")
            && prepare(insertNature, "INSERT INTO nature(id, name) VALUES(?1, ?2)")
            && prepare(insertLocation, "INSERT INTO location(id, name) VALUES(?1, ?2)")
            && prepare(insertCompany,
                       "INSERT INTO company(id, email, joinTime, expireTime, companyName, contactPerson, address,"
                       " telephone, fax, website, description, visitNo, nature, location, validEmail)"
                       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)")
            && prepare(lookup, "SELECT id, name FROM nature WHERE name = ?1")
            && prepare(fetch,
                       "SELECT email, joinTime, expireTime, companyName, contactPerson, address, telephone, fax,"
                       " website, description, visitNo, nature, location, validEmail FROM company WHERE id = ?1")
            && prepare(like, "SELECT companyName FROM company WHERE description LIKE ?1")
            && prepare(listCount, "SELECT count(*) FROM company WHERE nature = (SELECT id FROM nature WHERE name = ?1)")
            && prepare(listPage,
                       "SELECT companyName, email, visitNo FROM company"
                       " WHERE nature = (SELECT id FROM nature WHERE name = ?1) ORDER BY id LIMIT 10 OFFSET ?2")
            && prepare(range, "SELECT companyName, visitNo FROM company WHERE visitNo BETWEEN ?1 AND ?2")
            && prepare(increment, "UPDATE company SET visitNo = visitNo + 1 WHERE id = ?1 RETURNING visitNo")
            && prepare(remove, "DELETE FROM company WHERE id = ?1")
            && prepare(natureCensus,
                       "SELECT n.name, count(c.id) FROM nature n LEFT JOIN company c ON c.nature = n.id"
                       " GROUP BY n.name ORDER BY n.name")
            && prepare(locationCensus,
                       "SELECT l.name, count(c.id) FROM location l LEFT JOIN company c ON c.location = l.id"
                       " GROUP BY l.name ORDER BY l.name");
    }

    bool prepare(Statement& s, const char* sql)
    {
        statements.push_back(&s);
        return s.prepare(db, sql);
    }
    void bindText(Statement& s, int i, const std::string& text)
    {
        // SQLITE_STATIC tells SQLite not to copy the text, so the string must stay unchanged until
        // the statement has run. That holds for the workload's rows and patterns, but a temporary
        // string passed here would not live long enough.
        sqlite3_bind_text(*s, i, text.c_str(), int(text.size()), SQLITE_STATIC);
    }

    void insertRow(const CompanyData& d, int64_t id)
    {
        bindRow(d, id);
        insertCompany.exec();
    }

    // Separate from the execution because the concurrent writers run the statement with
    // execWaiting() and all others with exec(). The parameter numbers follow the column list of
    // insertCompany.
    void bindRow(const CompanyData& d, int64_t id)
    {
        sqlite3_stmt* s = *insertCompany;
        sqlite3_bind_int64(s, 1, id);
        bindText(insertCompany, 2, d.email);
        sqlite3_bind_int64(s, 3, int64_t(d.joinDay) * 86400);
        sqlite3_bind_int64(s, 4, int64_t(d.expireDay) * 86400);
        bindText(insertCompany, 5, d.companyName);
        bindText(insertCompany, 6, d.contactPerson);
        bindText(insertCompany, 7, d.address);
        bindText(insertCompany, 8, d.telephone);
        bindText(insertCompany, 9, d.fax);
        bindText(insertCompany, 10, d.website);
        bindText(insertCompany, 11, d.description);
        sqlite3_bind_int(s, 12, d.visitNo);
        // The workload's indices start at 0 and the tables' ids at 1, so index 0 refers to id 1;
        // load() numbers natures and locations in the same way.
        sqlite3_bind_int(s, 13, int(d.nature + 1));
        sqlite3_bind_int(s, 14, int(d.location + 1));
        sqlite3_bind_int(s, 15, d.validEmail);
    }

    [[gnu::noinline]] uint64_t load(const Workload& w)
    {
        begin.exec();
        for (unsigned i = 0; i < nNatures; i++) {
            sqlite3_bind_int(*insertNature, 1, int(i + 1));
            sqlite3_bind_text(*insertNature, 2, natureNames[i], -1, SQLITE_STATIC);
            insertNature.exec();
        }
        for (unsigned i = 0; i < nLocations; i++) {
            sqlite3_bind_int(*insertLocation, 1, int(i + 1));
            sqlite3_bind_text(*insertLocation, 2, locationNames[i], -1, SQLITE_STATIC);
            insertLocation.exec();
        }
        for (size_t i = 0; i < w.loaded; i++) {
            // Row i gets id i + 1, the rule by which fetches, increments and removals later find
            // it.
            insertRow(w.rows[i], int64_t(i + 1));
        }
        commit.exec();
        return w.loaded;
    }

    // Rows `loaded` ... on ids from firstId + 1, one autocommit statement each.
    [[gnu::noinline]] uint64_t commits(const Workload& w, size_t firstId)
    {
        for (size_t i = w.loaded; i < w.rows.size(); i++) {
            // For the durable phase firstId is `loaded`, so the ids carry on from the load: with
            // 100000 loaded rows, row 100000 gets id 100001, which is again row index plus 1. The
            // other two commit phases pass a higher base to stay clear of these ids.
            insertRow(w.rows[i], int64_t(firstId + (i - w.loaded) + 1));
        }
        return w.singles;
    }

    // The same commits in rollback-journal mode, on fresh ids that are
    // removed again afterwards (untimed, but inside the measured phase's
    // process) so the database stays the same as the other backends'.
    [[gnu::noinline]] uint64_t commitsJournal(const Workload& w)
    {
        sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
        // With 101000 rows the base is 1101000, so the copies take ids from 1101001 on, and
        // removeFrom(firstId) deletes them and no regular row.
        size_t firstId = w.rows.size() + 1000000;
        uint64_t n = commits(w, firstId);
        // The later phases are meant to run in WAL mode, so the mode is set back before anything
        // else is written.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        removeFrom(firstId);
        return n;
    }

    // The same commits in WAL mode with synchronous=NORMAL: a commit is
    // ordered and crash-consistent but made durable only at the next
    // checkpoint of the WAL. They are removed again by the census that
    // follows the phase (untimed: the removal's one sync would be a tenth of
    // the phase).
    [[gnu::noinline]] uint64_t commitsNormal(const Workload& w)
    {
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // A base different from the journal phase's. With 101000 rows the ids start at 2101001.
        size_t firstId = w.rows.size() + 2000000;
        uint64_t n = commits(w, firstId);
        // Back to full durability for the phases that follow; the setting belongs to the
        // connection and would otherwise stay in force.
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        removeAfterPhase = firstId;
        return n;
    }

    void removeFrom(size_t firstId)
    {
        // Ample for the fixed text and a 64-bit number of up to 20 digits. The threshold itself is
        // not deleted, as ids are handed out from firstId + 1.
        char sql[128];
        snprintf(sql, sizeof sql, "DELETE FROM company WHERE id > %zu", firstId);
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    }

    [[gnu::noinline]] uint64_t lookups(const Workload& w)
    {
        uint64_t h = 0;
        begin.exec();
        for (size_t i = 0; i < w.lookups.size(); i++) {
            sqlite3_bind_text(*lookup, 1, natureNames[w.lookups[i]], -1, SQLITE_STATIC);
            while (lookup.step()) {
                // Column 1 is the name. The 1 counts the match, so that the sum equals the one
                // Zelvo forms from the result of select and the name's length.
                h += 1 + strlen(lookup.text(1));
            }
            if ((i + 1) % 1000 == 0) {
                commit.exec();
                begin.exec();
            }
        }
        commit.exec();
        return h;
    }

    [[gnu::noinline]] uint64_t fetches(const Workload& w)
    {
        uint64_t h = 0;
        begin.exec();
        for (size_t i = 0; i < w.fetches.size(); i++) {
            sqlite3_bind_int64(*fetch, 1, int64_t(w.fetches[i] + 1));
            if (fetch.step()) {
                const char* email = fetch.text(0);
                const char* name = fetch.text(3);
                // The values of these columns are dropped. Asking for them makes SQLite deliver
                // every column of the row, as a caller who wants the whole company would, though
                // only four fields enter the digest.
                for (int col : {4, 5, 6, 7, 8}) {
                    fetch.text(col);
                }
                const char* description = fetch.text(9);
                h += fetch.integer(10) + uint8_t(name[0]) + uint8_t(description[0]) + strlen(email);
                for (int col : {1, 2, 11, 12, 13}) {
                    fetch.integer(col);
                }
                // The id is unique, so one row is read and the statement is left unfinished.
                // Without the reset the next bind would be refused, and the open statement would
                // hold its read snapshot past the commit.
                fetch.reset();
            }
            if ((i + 1) % 1000 == 0) {
                commit.exec();
                begin.exec();
            }
        }
        commit.exec();
        return h;
    }

    [[gnu::noinline]] uint64_t likes(const Workload& w)
    {
        uint64_t h = 0;
        for (const std::string& p : w.likePatterns) {
            begin.exec();
            bindText(like, 1, p);
            uint64_t count = 0, names = 0;
            while (like.step()) {
                count += 1;
                names += textHash(like.text(0));
            }
            // First the count, then the sum of the names, which gives the same digest as Zelvo's
            // loop because 64-bit addition does not depend on order.
            h = mix(h, count) + names;
            commit.exec();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t listing(const Workload& w)
    {
        uint64_t h = 0;
        for (const Workload::Page& page : w.pages) {
            begin.exec();
            sqlite3_bind_text(*listCount, 1, natureNames[page.nature], -1, SQLITE_STATIC);
            // An aggregate without GROUP BY returns exactly one row, so the step needs no test; it
            // is then reset by hand because the end is not reached.
            listCount.step();
            h = mix(h, uint64_t(listCount.integer(0)));
            listCount.reset();
            sqlite3_bind_text(*listPage, 1, natureNames[page.nature], -1, SQLITE_STATIC);
            sqlite3_bind_int(*listPage, 2, int(page.offset));
            while (listPage.step()) {
                h = mix(h, textHash(listPage.text(0)) + textHash(listPage.text(1)) + listPage.integer(2));
            }
            commit.exec();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t ranges(const Workload& w)
    {
        uint64_t h = 0;
        for (const Workload::Range& r : w.ranges) {
            begin.exec();
            sqlite3_bind_int(*range, 1, r.lo);
            sqlite3_bind_int(*range, 2, r.hi);
            uint64_t count = 0, rows = 0;
            while (range.step()) {
                count += 1;
                rows += textHash(range.text(0)) + range.integer(1);
            }
            h = mix(h, count) + rows;
            commit.exec();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t increments(const Workload& w)
    {
        uint64_t h = 0;
        begin.exec();
        for (size_t i = 0; i < w.increments.size(); i++) {
            sqlite3_bind_int64(*increment, 1, int64_t(w.increments[i] + 1));
            // RETURNING hands back the new value as a row. Stepping on until false finishes and
            // resets the statement, which the next bind and the commit need.
            while (increment.step()) {
                h += increment.integer(0);
            }
            if ((i + 1) % w.batch == 0) {
                commit.exec();
                // A new transaction is opened even after the last full batch, so the commit behind
                // the loop has one to close, which may be empty.
                begin.exec();
            }
        }
        commit.exec();
        return h;
    }

    [[gnu::noinline]] uint64_t removals(const Workload& w)
    {
        begin.exec();
        for (uint32_t row : w.removals) {
            sqlite3_bind_int64(*remove, 1, int64_t(row + 1));
            remove.exec();
        }
        commit.exec();
        return w.removals.size();
    }
};

// ---------------------------------------------------------------------------
// LMDB: default durable sync. Databases: companies, natures and locations by
// integer id; the nature and location names as second databases (name to
// id); the companies of each nature and location, and the companies of each
// visitNo, as sorted duplicate lists (the inverse arrays and the index).

// The stored company: fixed fields, offsets of the eight strings, then the
// strings with their NULs.
struct LmdbCompany {
    int32_t joinTime, expireTime, visitNo;
    uint32_t nature, location;
    // Offsets count from the start of the record, so they stay right wherever LMDB places it. The
    // struct takes 40 bytes with its padding: the email starts at 40, and if it has 11 characters
    // and a NUL, companyName starts at 52. Sixteen bits limit where a string may start to offset
    // 65535.
    uint16_t offs[8];  // email, companyName, contactPerson, address, telephone, fax, website, description
    uint8_t validEmail;
    // `base` is the start of the stored record, which callers pass as the same pointer as the
    // object. A copy of the struct alone has no strings behind it, so this must not be used on
    // one.
    const char* text(const void* base, int i) const { return static_cast<const char*>(base) + offs[i]; }
};

class LmdbBackend : public Backend {
  public:
    ~LmdbBackend() override
    {
        if (reader != nullptr) {
            // The kept read transaction has to end before the environment is closed.
            mdb_txn_abort(reader);
        }
        if (env != nullptr) {
            mdb_env_close(env);
        }
    }
    const char* name() const override { return "LMDB"; }

    bool open(const std::string& folder) override
    {
        path = folder + "/data.mdb";
        // The number of databases and the map size must be set before the environment is opened.
        // The eight named databases opened below use up the limit of 8, so a ninth needs a higher
        // one. The map size of 4 GiB is the most the database may grow to; beyond it writes fail.
        if (mdb_env_create(&env) != 0 || mdb_env_set_maxdbs(env, 8) != 0
            || mdb_env_set_mapsize(env, size_t(4) << 30) != 0 || mdb_env_open(env, folder.c_str(), 0, 0644) != 0) {
            return false;
        }
        MDB_txn* txn;
        // For the lists: several values per key, kept sorted, all of the same size and compared as
        // integers. The fixed size is what allows listing() to read ids in batches. Keys and
        // values must be native 32-bit integers throughout, as LMDB compares them as such.
        const unsigned dups = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP | MDB_INTEGERKEY | MDB_CREATE;
        bool ok = mdb_txn_begin(env, nullptr, 0, &txn) == 0
            && mdb_dbi_open(txn, "company", MDB_INTEGERKEY | MDB_CREATE, &companies) == 0
            && mdb_dbi_open(txn, "nature", MDB_INTEGERKEY | MDB_CREATE, &natures) == 0
            && mdb_dbi_open(txn, "location", MDB_INTEGERKEY | MDB_CREATE, &locations) == 0
            && mdb_dbi_open(txn, "natureName", MDB_CREATE, &natureByName) == 0
            && mdb_dbi_open(txn, "locationName", MDB_CREATE, &locationByName) == 0
            && mdb_dbi_open(txn, "natureCompanies", dups, &natureCompanies) == 0
            && mdb_dbi_open(txn, "locationCompanies", dups, &locationCompanies) == 0
            && mdb_dbi_open(txn, "visitNo", dups, &visits) == 0;
        // The handles become usable by later transactions, on other threads too, once this
        // transaction commits. openShared() goes through the same function, since MDB_CREATE opens
        // a database that already exists.
        return ok && mdb_txn_commit(txn) == 0;
    }

    long long fileBytes() override { return sizeOf(path); }

    bool openShared(const std::string& folder) override { return open(folder); }

    // One environment per process; each thread its own write transactions.
    void commitRows(const Workload& w, size_t first, size_t n, uint32_t firstId) override
    {
        std::vector<char> row;
        for (size_t i = 0; i < n; i++) {
            // LMDB admits one write transaction at a time, over all threads and processes, so this
            // call blocks until the previous writer is finished. The transaction is begun and
            // committed on the same thread, as LMDB requires.
            MDB_txn* txn = beginWrite();
            // Passes a row buffer local to the thread, as the member `buffer` would be shared, and
            // flags of 0. MDB_APPEND would fail here because the threads' ids reach the database
            // interleaved and not in rising order.
            insertRow(txn, singleRow(w, first + i), firstId + uint32_t(i), row, 0);
            check(mdb_txn_commit(txn));
        }
    }

    uint64_t run(int phase, const Workload& w) override
    {
        switch (phase) {
        case phLoad:
            return load(w);
        case phCommits:
            return commits(w);
        case phLookup:
            return lookups(w);
        case phFetch:
            return fetches(w);
        case phLike:
            return likes(w);
        case phListing:
            return listing(w);
        case phRange:
            return ranges(w);
        case phIncrement:
            return increments(w);
        case phRemove:
            return removals(w);
        }
        return 0;
    }

    uint64_t census() override
    {
        // In name order, as the other backends give it.
        uint64_t h = 0;
        MDB_txn* txn = beginRead();
        // Pairs each name database with its duplicate lists. The value stored under a name is the
        // 4-byte id that serves as key in the lists.
        for (auto [byName, members] : {std::pair{natureByName, natureCompanies}, {locationByName, locationCompanies}}) {
            MDB_cursor* names;
            MDB_cursor* lists;
            check(mdb_cursor_open(txn, byName, &names));
            check(mdb_cursor_open(txn, members, &lists));
            MDB_val k, v;
            for (int rc = mdb_cursor_get(names, &k, &v, MDB_FIRST); rc == 0;
                 rc = mdb_cursor_get(names, &k, &v, MDB_NEXT)) {
                std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
                MDB_val id = v, dummy;
                size_t count = 0;
                // A name without companies has no key in the lists, so the lookup fails and the
                // count stays 0, as in SQLite's outer join.
                if (mdb_cursor_get(lists, &id, &dummy, MDB_SET) == 0) {
                    check(mdb_cursor_count(lists, &count));
                }
                h = mix(h, textHash(name.c_str()) + count);
            }
            // Cursors of a read-only transaction are not freed with it and have to be closed by
            // hand.
            mdb_cursor_close(names);
            mdb_cursor_close(lists);
        }
        endRead();
        return h;
    }

  private:
    MDB_env* env = nullptr;
    MDB_txn* reader = nullptr;  // kept for renewal
    MDB_dbi companies, natures, locations, natureByName, locationByName, natureCompanies, locationCompanies, visits;
    std::string path;
    std::vector<char> buffer;

    // Any LMDB error, a missing key included, ends the process. Callers that accept a missing key
    // compare the result themselves.
    static void check(int rc)
    {
        if (rc != 0) {
            fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
            exit(1);
        }
    }
    // LMDB's value type holds a plain void pointer for input and output alike, which is the reason
    // for the const_cast. Nothing is copied here, so `data` must live until the call that uses the
    // value returns.
    static MDB_val value(const void* data, size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

    MDB_txn* beginWrite()
    {
        MDB_txn* txn;
        check(mdb_txn_begin(env, nullptr, 0, &txn));
        return txn;
    }
    MDB_txn* beginRead()
    {
        // The first call begins the transaction and later ones renew it, which spares setting up a
        // reader anew. Each renewal sees the latest commit. There is one reader per backend, so
        // every beginRead() must be closed by endRead() before the next.
        if (reader == nullptr) {
            check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &reader));
        } else {
            check(mdb_txn_renew(reader));
        }
        return reader;
    }
    // A reset gives up the snapshot but keeps the transaction object for renewal. Holding the
    // snapshot on through write phases would keep LMDB from reusing the pages it refers to.
    void endRead() { mdb_txn_reset(reader); }

    void put(MDB_txn* txn, MDB_dbi dbi, uint32_t key, uint32_t data)
    {
        MDB_val k = value(&key, 4), v = value(&data, 4);
        check(mdb_put(txn, dbi, &k, &v, 0));
    }
    // Removes the single pair of key and data, not the whole list under the key. A pair that is
    // not there is an error and ends the process, which guards the rule that each company is in
    // exactly the lists its record names.
    void del(MDB_txn* txn, MDB_dbi dbi, uint32_t key, uint32_t data)
    {
        MDB_val k = value(&key, 4), v = value(&data, 4);
        check(mdb_del(txn, dbi, &k, &v));
    }
    // Returns a pointer into the memory map, without a copy. It is valid until the transaction
    // ends or, in a write transaction, until the next change, so increments() and removals() copy
    // what they need first.
    const LmdbCompany* get(MDB_txn* txn, uint32_t id)
    {
        MDB_val k = value(&id, 4), v;
        check(mdb_get(txn, companies, &k, &v));
        return static_cast<const LmdbCompany*>(v.mv_data);
    }

    // Stores company `id`, made in `out`; the company put takes `flags`
    // (MDB_APPEND: ids in increasing order).
    void insertRow(MDB_txn* txn, const CompanyData& d, uint32_t id, std::vector<char>& out, unsigned flags = MDB_APPEND)
    {
        // This order fixes the meaning of the indices passed to LmdbCompany::text(): 0 is the
        // email, 1 the company name and 7 the description.
        const std::string* texts[8] = {&d.email,     &d.companyName, &d.contactPerson, &d.address,
                                       &d.telephone, &d.fax,         &d.website,       &d.description};
        size_t size = sizeof(LmdbCompany);
        for (const std::string* t : texts) {
            size += t->size() + 1;
        }
        // The size is computed in full before the struct pointer is taken, because a later resize
        // could move the buffer and leave the pointer dangling.
        out.resize(size);
        LmdbCompany* c = reinterpret_cast<LmdbCompany*>(out.data());
        // The field is a signed 32-bit count of seconds, which holds days up to 24855.
        c->joinTime = d.joinDay * 86400;
        c->expireTime = d.expireDay * 86400;
        c->visitNo = d.visitNo;
        c->nature = d.nature + 1;
        c->location = d.location + 1;
        c->validEmail = d.validEmail;
        size_t at = sizeof(LmdbCompany);
        for (int i = 0; i < 8; i++) {
            c->offs[i] = uint16_t(at);
            memcpy(out.data() + at, texts[i]->c_str(), texts[i]->size() + 1);
            at += texts[i]->size() + 1;
        }
        MDB_val k = value(&id, 4), v = value(out.data(), size);
        check(mdb_put(txn, companies, &k, &v, flags));
        // The company is entered in its three lists in the same transaction as the record.
        // Whatever changes the nature, location or visit number of a stored company, or deletes
        // it, has to change these entries too, as LMDB knows nothing of the connection.
        put(txn, natureCompanies, c->nature, id);
        put(txn, locationCompanies, c->location, id);
        put(txn, visits, uint32_t(c->visitNo), id);
    }

    [[gnu::noinline]] uint64_t load(const Workload& w)
    {
        MDB_txn* txn = beginWrite();
        for (auto [names, count, byId, byName] : {std::tuple{natureNames, nNatures, natures, natureByName},
                                                  {locationNames, nLocations, locations, locationByName}}) {
            for (uint32_t i = 0; i < count; i++) {
                uint32_t id = i + 1;
                // The name is stored with its NUL as a value, so readers can use it as a C string
                // straight from the map, but without it as a key below, so a lookup key has length
                // strlen(name).
                MDB_val k = value(&id, 4), v = value(names[i], strlen(names[i]) + 1);
                check(mdb_put(txn, byId, &k, &v, MDB_APPEND));
                MDB_val nk = value(names[i], strlen(names[i])), nv = value(&id, 4);
                // No MDB_APPEND for the names, as they need not come in sorted order; the ids
                // above do rise from 1.
                check(mdb_put(txn, byName, &nk, &nv, 0));
            }
        }
        for (size_t i = 0; i < w.loaded; i++) {
            insertRow(txn, w.rows[i], uint32_t(i + 1), buffer);
        }
        check(mdb_txn_commit(txn));
        return w.loaded;
    }

    [[gnu::noinline]] uint64_t commits(const Workload& w)
    {
        for (size_t i = w.loaded; i < w.rows.size(); i++) {
            MDB_txn* txn = beginWrite();
            // The ids continue after the loaded ones, so insertRow's default of MDB_APPEND still
            // holds.
            insertRow(txn, w.rows[i], uint32_t(i + 1), buffer);
            check(mdb_txn_commit(txn));
        }
        return w.singles;
    }

    [[gnu::noinline]] uint64_t lookups(const Workload& w)
    {
        uint64_t h = 0;
        MDB_txn* txn = beginRead();
        for (size_t i = 0; i < w.lookups.size(); i++) {
            const char* name = natureNames[w.lookups[i]];
            MDB_val k = value(name, strlen(name)), id, v;
            // Two steps, from the name to the id and from the id to the record, matching SQLite's
            // way through an index into the table.
            if (mdb_get(txn, natureByName, &k, &id) == 0 && mdb_get(txn, natures, &id, &v) == 0) {
                h += 1 + strlen(static_cast<const char*>(v.mv_data));
            }
            if ((i + 1) % 1000 == 0) {
                endRead();
                txn = beginRead();
            }
        }
        endRead();
        return h;
    }

    [[gnu::noinline]] uint64_t fetches(const Workload& w)
    {
        uint64_t h = 0;
        MDB_txn* txn = beginRead();
        for (size_t i = 0; i < w.fetches.size(); i++) {
            const LmdbCompany* c = get(txn, w.fetches[i] + 1);
            const char* texts[8];
            // Resolves all eight strings, although only three are read for the digest.
            for (int t = 0; t < 8; t++) {
                texts[t] = c->text(c, t);
            }
            h += c->visitNo + uint8_t(texts[1][0]) + uint8_t(texts[7][0]) + strlen(texts[0]);
            if ((i + 1) % 1000 == 0) {
                endRead();
                txn = beginRead();
            }
        }
        endRead();
        return h;
    }

    // LIKE '%WORD%' is a substring test: the pattern without its percent signs.
    [[gnu::noinline]] uint64_t likes(const Workload& w)
    {
        uint64_t h = 0;
        for (const std::string& p : w.likePatterns) {
            // "%TEA%" has five characters, so substr(1, 3) leaves "TEA".
            std::string word = p.substr(1, p.size() - 2);
            MDB_txn* txn = beginRead();
            MDB_cursor* cursor;
            check(mdb_cursor_open(txn, companies, &cursor));
            MDB_val k, v;
            uint64_t count = 0, names = 0;
            // Walks every company in id order, as there is no index on the description. The
            // visiting order does not affect the digest, because the names are added.
            for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
                 rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
                const LmdbCompany* c = static_cast<const LmdbCompany*>(v.mv_data);
                if (strstr(c->text(c, 7), word.c_str()) != nullptr) {
                    count += 1;
                    names += textHash(c->text(c, 1));
                }
            }
            mdb_cursor_close(cursor);
            endRead();
            h = mix(h, count) + names;
        }
        return h;
    }

    // The ten ids from `offset` in the nature's sorted duplicate list, read a
    // page of ids at a time.
    [[gnu::noinline]] uint64_t listing(const Workload& w)
    {
        uint64_t h = 0;
        for (const Workload::Page& page : w.pages) {
            MDB_txn* txn = beginRead();
            const char* name = natureNames[page.nature];
            MDB_val k = value(name, strlen(name)), id, v;
            size_t count = 0;
            std::vector<uint32_t> ids;
            MDB_cursor* cursor;
            check(mdb_cursor_open(txn, natureCompanies, &cursor));
            // On success `id` points to the nature's 4-byte id, and the cursor then stands on the
            // first company of its list. If either lookup fails, the count stays 0 and the page
            // empty.
            if (mdb_get(txn, natureByName, &k, &id) == 0 && mdb_cursor_get(cursor, &id, &v, MDB_SET) == 0) {
                check(mdb_cursor_count(cursor, &count));
                size_t skip = page.offset;
                // Each call delivers one batch of ids in ascending order. With an offset of 1500
                // and batches of 1000 ids, the first batch adds nothing and leaves skip at 500,
                // and the second gives its entries 500 to 509. A page that straddles two batches
                // goes on at entry 0 of the next.
                for (int rc = mdb_cursor_get(cursor, &id, &v, MDB_GET_MULTIPLE); rc == 0 && ids.size() < 10;
                     rc = mdb_cursor_get(cursor, &id, &v, MDB_NEXT_MULTIPLE)) {
                    size_t n = v.mv_size / 4;
                    const uint32_t* batch = static_cast<const uint32_t*>(v.mv_data);
                    for (size_t i = skip; i < n && ids.size() < 10; i++) {
                        ids.push_back(batch[i]);
                    }
                    skip = skip > n ? skip - n : 0;
                }
            }
            mdb_cursor_close(cursor);
            h = mix(h, count);
            for (uint32_t company : ids) {
                const LmdbCompany* c = get(txn, company);
                h = mix(h, textHash(c->text(c, 1)) + textHash(c->text(c, 0)) + c->visitNo);
            }
            endRead();
        }
        return h;
    }

    [[gnu::noinline]] uint64_t ranges(const Workload& w)
    {
        uint64_t h = 0;
        for (const Workload::Range& r : w.ranges) {
            MDB_txn* txn = beginRead();
            MDB_cursor* cursor;
            check(mdb_cursor_open(txn, visits, &cursor));
            uint32_t lo = uint32_t(r.lo);
            MDB_val k = value(&lo, 4), v;
            uint64_t count = 0, rows = 0;
            // Starts at the first visit number not below lo. MDB_NEXT then goes through all
            // companies of that number before it moves to the next one, and the loop ends at a key
            // above hi or at the end of the database. The unsigned comparison relies on visit
            // numbers that are not negative.
            for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
                 rc == 0 && *static_cast<const uint32_t*>(k.mv_data) <= uint32_t(r.hi);
                 rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
                const LmdbCompany* c = get(txn, *static_cast<const uint32_t*>(v.mv_data));
                count += 1;
                rows += textHash(c->text(c, 1)) + c->visitNo;
            }
            mdb_cursor_close(cursor);
            endRead();
            h = mix(h, count) + rows;
        }
        return h;
    }

    [[gnu::noinline]] uint64_t increments(const Workload& w)
    {
        uint64_t h = 0;
        MDB_txn* txn = beginWrite();
        for (size_t i = 0; i < w.increments.size(); i++) {
            uint32_t id = w.increments[i] + 1;
            MDB_val k = value(&id, 4), v;
            check(mdb_get(txn, companies, &k, &v));
            // The record in the map must not be written to, and the changes below may invalidate
            // the pointer, so the whole record with its strings is copied first.
            buffer.assign(static_cast<const char*>(v.mv_data), static_cast<const char*>(v.mv_data) + v.mv_size);
            LmdbCompany* c = reinterpret_cast<LmdbCompany*>(buffer.data());
            // The visit number is the key of the `visits` lists, so the company moves from one
            // list to another: at 41 it is taken out of list 41, raised, and put into list 42. The
            // deletion has to come before the increment, while the record still holds the old key.
            del(txn, visits, uint32_t(c->visitNo), id);
            c->visitNo += 1;
            put(txn, visits, uint32_t(c->visitNo), id);
            MDB_val nv = value(buffer.data(), buffer.size());
            // Replaces the record under the same id, with its length unchanged. Nature and
            // location stay as they are, so their lists need no change.
            check(mdb_put(txn, companies, &k, &nv, 0));
            h += c->visitNo;
            if ((i + 1) % w.batch == 0) {
                check(mdb_txn_commit(txn));
                txn = beginWrite();
            }
        }
        check(mdb_txn_commit(txn));
        return h;
    }

    [[gnu::noinline]] uint64_t removals(const Workload& w)
    {
        MDB_txn* txn = beginWrite();
        for (uint32_t row : w.removals) {
            uint32_t id = row + 1;
            // Copies the fixed fields by value, because the deletion of the record makes the
            // pointer invalid while its nature, location and visit number are still needed to find
            // the list entries.
            LmdbCompany c = *get(txn, id);
            MDB_val k = value(&id, 4);
            check(mdb_del(txn, companies, &k, nullptr));
            del(txn, natureCompanies, c.nature, id);
            del(txn, locationCompanies, c.location, id);
            del(txn, visits, uint32_t(c.visitNo), id);
        }
        check(mdb_txn_commit(txn));
        return w.removals.size();
    }
};

// ---------------------------------------------------------------------------
// Children and the parent.

using Clock = std::chrono::steady_clock;

// Sent through the pipe as raw bytes between processes of the same program, so it may hold plain
// values only, no pointers or strings.
struct Reply {
    double seconds;
    uint64_t digest;
    long long fileBytes;
    long long logBytes;  // Backend::logBytes after the single commits
};

const int probeKind = 3;  // a child's kind beside the three backends: Zelvo's commit log probe

// Kinds 0 to 2 are in the order of backendNames and of the columns in main's arrays; the probe is
// kind 3 and appears in neither.
std::unique_ptr<Backend> makeBackend(int kind)
{
    switch (kind) {
    case 0:
        return std::make_unique<ZelvoBackend>();
    case 1:
        return std::make_unique<SqliteBackend>();
    case 2:
        return std::make_unique<LmdbBackend>();
    default:
        return std::make_unique<ZelvoBackend>(true);
    }
}

// Loops because a pipe may deliver a message in pieces. End of file also gives false, and that is
// the normal way for a child to learn that the parent has closed its pipe.
bool readAll(int fd, void* data, size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool writeAll(int fd, const void* data, size_t size)
{
    // One write is enough for the few bytes sent here, which a pipe takes whole; a short count is
    // treated as a failure.
    return write(fd, data, size) == ssize_t(size);
}

// A backend's process: opens its database in `folder`, then runs each phase
// it is sent and answers with its time, its digest and the file size.
class Child {
  public:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;

    // Sets up one pipe in each direction and forks. The child inherits the workload in memory, so
    // nothing of it has to be sent; afterwards only phase numbers and replies cross the pipes.
    bool start(int kind, const std::string& folder, const Workload& w, bool verbose)
    {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            return false;
        }
        // Text still in the buffer would be copied into the child and printed again if a failed
        // check there calls exit(), which flushes it.
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            _exit(serve(kind, folder, w, down[0], up[1], verbose));
        }
        close(down[0]);
        close(up[1]);
        toChild = down[1];
        fromChild = up[0];
        return pid > 0;
    }

    bool run(int phase, Reply& reply)
    {
        // Blocks until the child has answered, census included, so no two backends work at the
        // same time. If the child has died, the read meets the end of the pipe and returns false.
        return writeAll(toChild, &phase, sizeof phase) && readAll(fromChild, &reply, sizeof reply);
    }

    // Tells the child to end (a later child holds copies of an earlier
    // one's pipe: close every child's before waiting for any).
    void stop()
    {
        close(toChild);
        close(fromChild);
    }
    // Waits for the stopped child; returns its peak resident memory in KiB, or -1.
    long finish()
    {
        int status;
        struct rusage usage;
        // wait4 gives the resource use of this one child, which keeps the peaks of the backends
        // apart. A child that was killed or ended with a status other than 0 counts as failed.
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return -1;
        }
        return usage.ru_maxrss;
    }

  private:
    static int serve(int kind, const std::string& folder, const Workload& w, int in, int out, bool verbose)
    {
        std::unique_ptr<Backend> backend = makeBackend(kind);
        if (!backend->open(folder)) {
            fprintf(stderr, "%s: cannot open a database in %s\n", backend->name(), folder.c_str());
            return 1;
        }
        int phase;
        // Ends when the parent closes its end of the pipe, which leads to an orderly close of the
        // database below.
        while (readAll(in, &phase, sizeof phase)) {
            struct rusage before, after;
            getrusage(RUSAGE_SELF, &before);
            Clock::time_point start = Clock::now();
            // The clock covers backend->run() alone; the census and the file size are taken after
            // it has been read.
            Reply reply{0, backend->run(phase, w), 0, -1};
            reply.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            getrusage(RUSAGE_SELF, &after);
            if (verbose) {
                fprintf(stderr, "%s: %s: %.3f s, %ld page faults\n", backend->name(), phases[phase].title,
                        reply.seconds, after.ru_minflt - before.ru_minflt);
            }
            // These are the phases that add or remove companies. Folding the census into the
            // digest compares the stored state and not just the count that run() returned, and it
            // brings about the removal of the deferred rows before the next phase.
            if (phase == phLoad || phase == phCommits || phase == phCommitsJournal || phase == phCommitsNormal
                || phase == phRemove) {
                reply.digest = mix(reply.digest, backend->census());
            }
            if (phase == phLoad) {
                reply.fileBytes = backend->fileBytes();
            }
            if (phase == phCommits) {
                reply.logBytes = backend->logBytes();
            }
            if (!writeAll(out, &reply, sizeof reply)) {
                return 1;
            }
        }
        backend.reset();
        return 0;
    }
};

// How the raw rate's 4 MiB file is prepared: reserved with posix_fallocate
// (its blocks stay unwritten extents, so each sync also commits the file
// system's conversion of the block it wrote), or written with zeros first,
// as the commit log writes itself ahead (a sync then writes the data alone).
enum class RawFile { reserved, zeroFilled };

// Makes `fd` 4 MiB of `how`, durable. Returns false on failure.
bool prepareRawFile(int fd, RawFile how)
{
    const size_t size = size_t(4) << 20;
    if (how == RawFile::reserved) {
        // The sync here puts the preparation on disk, so that its cost does not fall on the first
        // timed write.
        return posix_fallocate(fd, 0, off_t(size)) == 0 && fdatasync(fd) == 0;
    }
    std::vector<char> zeros(size);
    return pwrite(fd, zeros.data(), size, 0) == ssize_t(size) && fdatasync(fd) == 0;
}

// The disk's raw rate: `n` times a 4 KiB write and fdatasync, in `folder`.
double rawSyncSeconds(const std::string& folder, size_t n, RawFile how)
{
    std::string path = folder + "/raw.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !prepareRawFile(fd, how)) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    char page[4096];
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < n; i++) {
        memset(page, int(i), sizeof page);
        // The position wraps after 1024 pages, which is exactly the prepared 4 MiB, so the file
        // never grows during the measurement. A failure returns 0, which the table shows as a
        // dash.
        if (pwrite(fd, page, sizeof page, off_t(i % 1024) * 4096) != ssize_t(sizeof page) || fdatasync(fd) != 0) {
            close(fd);
            return 0;
        }
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    unlink(path.c_str());
    return s;
}

// ---------------------------------------------------------------------------
// Concurrent writers: processes of threads that each make single-company
// durable commits, all on one database.

struct WriterSetup {
    int processes;
    int threads;
    const char* title;
    double goal;  // least ratio of Zelvo's rate to its one-thread rate; 0: none
};

// The one-thread setup must stay first: the table divides every other rate by that of entry 0.
const WriterSetup writerSetups[] = {
    {1, 1, "1 thread", 0},
    {1, 16, "16 threads in one process", 3},
    {4, 4, "4 processes x 4 threads", 3},
};
const size_t nWriterSetups = sizeof writerSetups / sizeof writerSetups[0];

// Whether child `pid` ended with status 0.
bool endedWell(pid_t pid)
{
    int status;
    // The test for a positive pid comes first because waitpid with -1, the value of a failed fork,
    // would wait for any child at all.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A writer process, number `p` of `setup`: opens the database, says it is
// ready on `out`, waits for the start on `in`, then runs its threads, each
// committing `perThread` companies on ids of its own from `firstId`, and
// says it is done.
int writerProcess(int kind, const std::string& folder, const Workload& w, const WriterSetup& setup, int p,
                  size_t perThread, uint32_t firstId, int in, int out)
{
    std::unique_ptr<Backend> backend = makeBackend(kind);
    char start;
    // The handshake keeps opening the database out of the measured time: "r" says ready, and the
    // read then blocks until the parent sends its byte. If the parent closes the pipe instead, the
    // read fails and the process ends.
    if (!backend->openShared(folder) || !writeAll(out, "r", 1) || !readAll(in, &start, 1)) {
        return 1;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < setup.threads; t++) {
        // Numbers the threads through all processes and gives each its own stretch of rows and
        // ids. With 4 x 4 threads of 62 commits, thread 2 of process 1 is writer 6: its slot is
        // 372, and it uses the ids firstId + 372 to firstId + 433.
        size_t slot = size_t(p * setup.threads + t) * perThread;
        // `slot` is captured by value because it changes with each pass of the loop; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, slot] { backend->commitRows(w, slot, perThread, firstId + uint32_t(slot)); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Sent before the backend is closed, so the closing is not part of the time.
    bool told = writeAll(out, "d", 1);
    backend.reset();
    return told ? 0 : 1;
}

// The seconds `setup`'s writers took, from the moment every one had opened
// the database until the last had committed; -1 when one failed.
double runWriters(int kind, const std::string& folder, const Workload& w, const WriterSetup& setup, size_t perThread,
                  uint32_t firstId)
{
    std::vector<pid_t> pids;
    std::vector<int> toWriters, fromWriters;
    bool ok = true;
    for (int p = 0; p < setup.processes && ok; p++) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            ok = false;
            break;
        }
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // The earlier writers' pipes stay with the parent alone, so that
            // each writer sees its own pipe close.
            for (int fd : toWriters) {
                close(fd);
            }
            for (int fd : fromWriters) {
                close(fd);
            }
            close(down[1]);
            close(up[0]);
            _exit(writerProcess(kind, folder, w, setup, p, perThread, firstId, down[0], up[1]));
        }
        close(down[0]);
        close(up[1]);
        toWriters.push_back(down[1]);
        fromWriters.push_back(up[0]);
        pids.push_back(pid);
        ok = pid > 0;
    }
    char said;
    // Once every writer has reported ready, the clock starts, and then the start byte goes out to
    // each. After a first failure the remaining reads and writes are skipped, so the parent does
    // not wait for answers that cannot come.
    for (int fd : fromWriters) {
        ok = ok && readAll(fd, &said, 1);
    }
    Clock::time_point start = Clock::now();
    for (int fd : toWriters) {
        ok = ok && writeAll(fd, "g", 1);
    }
    for (int fd : fromWriters) {
        ok = ok && readAll(fd, &said, 1);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < pids.size(); i++) {
        // After a failure, closing the pipe is what releases a writer still waiting for its start,
        // so it has to come before the wait for that writer.
        close(toWriters[i]);
        close(fromWriters[i]);
        // endedWell() stands first so that it is called, and the child reaped, even when `ok` is
        // already false.
        ok = endedWell(pids[i]) && ok;
    }
    return ok ? seconds : -1;
}

// Backend `kind`'s concurrent writers on a database of its own in `folder`,
// loaded first by a process of its own: adds each setup's commits per second
// to `rates`. Returns false when a process failed.
bool measureWriters(int kind, const std::string& folder, const Workload& w, std::vector<double> (&rates)[nWriterSetups])
{
    if (mkdir(folder.c_str(), 0755) != 0) {
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    // The loading runs in a child so that the parent never has a database open when it forks the
    // writers.
    pid_t loader = fork();
    if (loader == 0) {
        std::unique_ptr<Backend> backend = makeBackend(kind);
        bool loaded = backend->open(folder) && backend->run(phLoad, w) == w.loaded;
        backend.reset();
        _exit(loaded ? 0 : 1);
    }
    if (!endedWell(loader)) {
        return false;
    }
    // Above every id the load used. Each setup then moves it on by its own commits, as all setups
    // add to the same database: with 101000 rows and 1000 singles they start at 101001, 102001 and
    // 102993.
    uint32_t firstId = uint32_t(w.rows.size()) + 1;
    for (size_t i = 0; i < nWriterSetups; i++) {
        size_t writers = size_t(writerSetups[i].processes * writerSetups[i].threads);
        // Divides the single commits among the writers, rounding down but at least one each: 1000
        // over 16 writers gives 62 each, 992 in all. The table in main repeats this formula and
        // must be changed with it.
        size_t perThread = std::max<size_t>(1, w.singles / writers);
        double seconds = runWriters(kind, folder, w, writerSetups[i], perThread, firstId);
        if (seconds <= 0) {
            return false;
        }
        rates[i].push_back(double(writers * perThread) / seconds);
        firstId += uint32_t(writers * perThread);
    }
    return true;
}

// Takes the vector by value because it sorts it. An even number of values gives the mean of the
// middle two, so {3, 1, 2, 10} gives 2.5. An empty vector gives 0, which the printing functions
// take as not run.
double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* const backendNames[3] = {"Zelvo", "SQLite", "LMDB"};

// Decides which phases main sends to which backend; the arguments are the three backend kinds, not
// the probe. Each phase that is allowed here needs a case in the run() of that backend.
bool runsPhase(int kind, int phase)
{
    if (phase == phCommitsNormal) {
        return kind != 2;  // LMDB has no such mode
    }
    return phase != phCommitsJournal || kind == 1;
}

// A time as the per-operation figure that reads best.
std::string perOperation(double seconds, size_t ops)
{
    char buf[32];
    // For example, 0.5 seconds for 1000 operations are 500000 ns, printed as 500.0 us. The switch
    // to microseconds comes at 10000 ns and the one to milliseconds at 10 ms, so small figures
    // keep their digits.
    double ns = seconds * 1e9 / double(ops);
    if (seconds <= 0) {
        return "-";  // not run
    }
    if (ns < 10000) {
        snprintf(buf, sizeof buf, "%.0f ns", ns);
    } else if (ns < 1e7) {
        snprintf(buf, sizeof buf, "%.1f us", ns / 1000);
    } else {
        snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
    }
    return buf;
}

std::string ratioText(double zelvo, double other, double goal)
{
    if (zelvo <= 0 || other <= 0) {
        return "";
    }
    char buf[48];
    // Above 1 when Zelvo took less time. With 2 seconds for Zelvo, 5 for the other and a goal of
    // 2, the text is "2.50x (>=2 met)".
    double r = other / zelvo;
    if (goal > 0) {
        snprintf(buf, sizeof buf, "%.2fx (>=%.2g %s)", r, goal, r >= goal ? "met" : "MISSED");
    } else {
        snprintf(buf, sizeof buf, "%.2fx", r);
    }
    return buf;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t companies = 100000;
    int repetitions = 5;
    std::string folder = ".";
    bool enabled[3] = {true, true, true};
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that takes a value is recognised only when another argument follows; a
        // trailing -n therefore falls through to the usage message.
        if (i + 1 < argc && a == "-n") {
            companies = strtoul(argv[++i], nullptr, 10);
        } else if (i + 1 < argc && a == "-r") {
            repetitions = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "-d") {
            folder = argv[++i];
        } else if (a == "-v") {
            verbose = true;
        } else if (i + 1 < argc && a == "-b") {
            // Commas on both sides of the list and of the name make only whole names match.
            // "sqlite,lmdb" becomes ",sqlite,lmdb,", which contains ",lmdb," but not ",zelvo,".
            // Names that match no backend are ignored.
            std::string list = std::string(",") + argv[++i] + ",";
            for (int kind = 0; kind < 3; kind++) {
                std::string name = backendNames[kind];
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                enabled[kind] = list.find("," + name + ",") != std::string::npos;
            }
        } else {
            fprintf(stderr, "usage: directory [-n COMPANIES] [-r REPETITIONS] [-d FOLDER] [-b BACKENDS] [-v]\n");
            return 1;
        }
    }
    if (companies < 100 || repetitions < 1) {
        fprintf(stderr, "directory: at least 100 companies and one repetition\n");
        return 1;
    }

    // Made before the first fork, so that all children of all repetitions share one workload.
    Workload w = makeWorkload(companies);
    struct rusage self;
    // Taken right after the workload was built, since that memory is part of what every child
    // inherits; the figure is printed under the table to put the children's peaks into proportion.
    getrusage(RUSAGE_SELF, &self);
    printf("directory: %zu companies, %d repetitions, folder %s\n", companies, repetitions, folder.c_str());

    std::vector<double> times[phCount][3];
    std::vector<double> rawTimes, writtenTimes;  // the disk's raw rate: reserved blocks, written blocks
    std::vector<double> fileSizes[3], peaks[3];
    // The digests of the first repetition, against which the later ones are compared.
    uint64_t digests[phCount][3] = {};
    int disagreements = 0;
    std::vector<double> probeTimes, probeBytes;         // Zelvo's single commits without checkpoints
    std::vector<double> writerRates[3][nWriterSetups];  // per backend and setup

    for (int rep = 0; rep < repetitions; rep++) {
        // The process id and the repetition number give each round fresh, empty databases, also
        // when two runs use the same folder.
        std::string repFolder = folder + "/directory-run-" + std::to_string(getpid()) + "-" + std::to_string(rep);
        Child children[3];
        for (int kind = 0; kind < 3; kind++) {
            if (!enabled[kind]) {
                continue;
            }
            std::string dir = repFolder + "/" + backendNames[kind];
            std::string make = "mkdir -p '" + dir + "'";
            if (system(make.c_str()) != 0 || !children[kind].start(kind, dir, w, verbose)) {
                fprintf(stderr, "directory: cannot start %s\n", backendNames[kind]);
                return 1;
            }
        }
        for (int phase = 0; phase < phCount; phase++) {
            for (int j = 0; j < 3; j++) {
                // Repetition 0 goes 0, 1, 2, the next 1, 2, 0 and the third 2, 0, 1, so no backend
                // always has the same place in the turn.
                int kind = (rep + j) % 3;
                if (!enabled[kind] || !runsPhase(kind, phase)) {
                    continue;
                }
                Reply reply;
                if (!children[kind].run(phase, reply)) {
                    fprintf(stderr, "directory: %s failed in phase \"%s\"\n", backendNames[kind], phases[phase].title);
                    return 1;
                }
                times[phase][kind].push_back(reply.seconds);
                if (phase == phLoad) {
                    fileSizes[kind].push_back(double(reply.fileBytes));
                }
                if (rep == 0) {
                    // A difference is counted and the run goes on, so the tables still appear; the
                    // exit status tells of it at the end.
                    digests[phase][kind] = reply.digest;
                } else if (digests[phase][kind] != reply.digest) {
                    fprintf(stderr, "directory: %s answered \"%s\" differently in repetition %d\n", backendNames[kind],
                            phases[phase].title, rep + 1);
                    disagreements++;
                }
            }
            if (phase == phCommits) {
                // Measured directly after the single commits, in the same folder and with as many
                // syncs, while the children sit waiting for their next phase. This puts the disk's
                // rate beside the commits under like conditions.
                rawTimes.push_back(rawSyncSeconds(repFolder, w.singles, RawFile::reserved));
                writtenTimes.push_back(rawSyncSeconds(repFolder, w.singles, RawFile::zeroFilled));
            }
        }
        // A separate loop before any wait. A later child holds copies of the earlier ones' pipe
        // ends, so the last child sees the end of its pipe first, and as each one exits its copies
        // close and the one before it can end. Waiting for the first child before closing the
        // others would block.
        for (int kind = 0; kind < 3; kind++) {
            if (enabled[kind]) {
                children[kind].stop();
            }
        }
        for (int kind = 0; kind < 3; kind++) {
            if (!enabled[kind]) {
                continue;
            }
            long peak = children[kind].finish();
            if (peak < 0) {
                fprintf(stderr, "directory: %s did not end cleanly\n", backendNames[kind]);
                return 1;
            }
            peaks[kind].push_back(double(peak));
        }

        // Beside the phases, after them, each on a database of its own: the
        // size of Zelvo's commit records, and the concurrent writers.
        if (enabled[0]) {
            std::string dir = repFolder + "/ZelvoProbe";
            Child probe;
            Reply loaded, singles;
            bool ok = mkdir(dir.c_str(), 0755) == 0 && probe.start(probeKind, dir, w, verbose)
                && probe.run(phLoad, loaded) && probe.run(phCommits, singles);
            probe.stop();
            if (!ok || probe.finish() < 0) {
                fprintf(stderr, "directory: Zelvo's commit log probe failed\n");
                return 1;
            }
            probeTimes.push_back(singles.seconds);
            probeBytes.push_back(double(singles.logBytes));
        }
        for (int j = 0; j < 3; j++) {
            int kind = (rep + j) % 3;
            if (enabled[kind]
                && !measureWriters(kind, repFolder + "/writers-" + backendNames[kind], w, writerRates[kind])) {
                fprintf(stderr, "directory: %s's concurrent writers failed\n", backendNames[kind]);
                return 1;
            }
        }
        std::string remove = "rm -rf '" + repFolder + "'";
        if (system(remove.c_str()) != 0) {
            fprintf(stderr, "directory: cannot remove %s\n", repFolder.c_str());
        }
        fprintf(stderr, "directory: repetition %d of %d done\n", rep + 1, repetitions);
    }

    // Needs all three backends, since both comparisons are with Zelvo's digest. The two runsPhase
    // tests leave out the journal phase, which Zelvo lacks, and the deferred one, which LMDB
    // lacks; those are checked against the durable commits below.
    for (int phase = 0; phase < phCount && enabled[0] && enabled[1] && enabled[2]; phase++) {
        if (runsPhase(0, phase) && runsPhase(2, phase) && (digests[phase][0] != digests[phase][1] || digests[phase][0] != digests[phase][2])) {
            fprintf(stderr, "directory: the backends' answers to \"%s\" differ: %016llx %016llx %016llx\n",
                    phases[phase].title, (unsigned long long)digests[phase][0], (unsigned long long)digests[phase][1],
                    (unsigned long long)digests[phase][2]);
            disagreements++;
        }
    }
    // Both phases return the same count, and the journal phase removes its extra rows again, so
    // its census must equal the one after the durable commits. Equal digests show that the removal
    // left exactly the earlier counts.
    if (enabled[1] && digests[phCommitsJournal][1] != digests[phCommits][1]) {
        fprintf(stderr, "directory: SQLite's journal-mode commits left a different database\n");
        disagreements++;
    }
    for (int kind = 0; kind < 2; kind++) {
        if (enabled[kind] && digests[phCommitsNormal][kind] != digests[phCommits][kind]) {
            fprintf(stderr, "directory: %s's deferred commits left a different database\n", backendNames[kind]);
            disagreements++;
        }
    }

    printf("\nMedians of %d repetitions; time per operation; speed ratio = other's time / Zelvo's time "
           "(above 1: Zelvo faster), with the goal.\n\n",
           repetitions);
    printf("| phase | operations | Zelvo | SQLite | LMDB | Zelvo/SQLite | Zelvo/LMDB |\n");
    printf("|---|---:|---:|---:|---:|---|---|\n");
    // Kept for the rows that have no Zelvo time of their own: the journal-mode row sets SQLite's
    // time against it, and the disk rows express it in raw syncs.
    double zelvoCommit = median(times[phCommits][0]);
    for (int phase = 0; phase < phCount; phase++) {
        size_t ops = operations(w, phase);
        double m[3];
        for (int kind = 0; kind < 3; kind++) {
            // A backend that was not enabled or does not run the phase has no times, so its median
            // is 0 and its cell shows a dash and its ratio nothing.
            m[kind] = median(times[phase][kind]);
        }
        if (phase == phCommitsNormal) {
            printf("| %s | %zu | %s | %s | | %s | |\n", phases[phase].title, ops, perOperation(m[0], ops).c_str(),
                   perOperation(m[1], ops).c_str(), ratioText(m[0], m[1], phases[phase].sqliteGoal).c_str());
            continue;
        }
        if (phase == phCommitsJournal) {
            printf("| %s | %zu | | %s | | %s | |\n", phases[phase].title, ops, perOperation(m[1], ops).c_str(),
                   ratioText(zelvoCommit, m[1], phases[phase].sqliteGoal).c_str());
            continue;
        }
        printf("| %s | %zu | %s | %s | %s | %s | %s |\n", phases[phase].title, ops, perOperation(m[0], ops).c_str(),
               perOperation(m[1], ops).c_str(), perOperation(m[2], ops).c_str(),
               ratioText(m[0], m[1], phases[phase].sqliteGoal).c_str(),
               ratioText(m[0], m[2], phases[phase].lmdbGoal).c_str());
        if (phase == phCommits) {
            double raw = median(rawTimes);
            // If 1000 commits took 1.2 seconds and 1000 raw syncs 1.0, this prints 1.20. A raw
            // rate that could not be measured is 0 and must not be divided by.
            printf("| 2 ... disk: 4 KiB write + fdatasync (the physical limit) | %zu | %s | | | "
                   "a commit = %.2f of them | |\n",
                   w.singles, perOperation(raw, w.singles).c_str(), raw > 0 ? zelvoCommit / raw : 0.0);
            double written = median(writtenTimes);
            printf("| 2 ... disk: the same into blocks written before (as the commit log meets it) | %zu | %s | | | "
                   "a commit = %.2f of them | |\n",
                   w.singles, perOperation(written, w.singles).c_str(), written > 0 ? zelvoCommit / written : 0.0);
            double bytes = median(probeBytes);
            // The median is 0 when Zelvo was not run and negative when the log could not be
            // measured; the row is left out in both cases.
            if (bytes > 0) {
                printf("| 2 ... Zelvo without checkpoints in the phase: its commit record | %zu | %s | | | "
                       "%.1f KB a commit | |\n",
                       w.singles, perOperation(median(probeTimes), w.singles).c_str(), bytes / double(w.singles) / 1e3);
            }
        }
    }
    printf("| file size after load | | %.1f MB | %.1f MB | %.1f MB | | |\n", median(fileSizes[0]) / 1e6,
           median(fileSizes[1]) / 1e6, median(fileSizes[2]) / 1e6);
    // The peaks are in KiB, hence the division by 1024, whereas the file sizes above are in bytes
    // and divided by a million.
    printf("| peak resident memory | | %.1f MB | %.1f MB | %.1f MB | | |\n", median(peaks[0]) / 1024,
           median(peaks[1]) / 1024, median(peaks[2]) / 1024);
    printf("\nPeak memory includes the generated workload every process inherits (the parent's peak: %.1f MB). "
           "SQLite's file size counts its -wal file.\n",
           double(self.ru_maxrss) / 1024);

    printf("\nConcurrent writers, each thread making single-company durable commits into one directory of %zu "
           "companies (a database of their own per backend): commits per second, medians, and the ratio to the "
           "same backend's one-thread rate.\n\n",
           w.loaded);
    printf("| writers | commits | Zelvo | SQLite | LMDB |\n");
    printf("|---|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < nWriterSetups; i++) {
        const WriterSetup& setup = writerSetups[i];
        size_t writers = size_t(setup.processes * setup.threads);
        // The commits really made, by the formula of measureWriters: 992 for 16 writers and 1000
        // singles.
        printf("| %s | %zu |", setup.title, std::max<size_t>(1, w.singles / writers) * writers);
        for (int kind = 0; kind < 3; kind++) {
            // `single` is the median of setup 0. It is above 0 whenever `rate` is, because
            // measureWriters either adds a rate for every setup or makes the run fail.
            double rate = median(writerRates[kind][i]), single = median(writerRates[kind][0]);
            if (rate <= 0) {
                printf(" - |");
            } else if (i == 0) {
                printf(" %.0f/s |", rate);
            } else if (kind == 0 && setup.goal > 0) {
                printf(" %.0f/s = %.2fx (>=%.2g %s) |", rate, rate / single, setup.goal,
                       rate / single >= setup.goal ? "met" : "MISSED");
            } else {
                printf(" %.0f/s = %.2fx |", rate, rate / single);
            }
        }
        printf("\n");
    }
    if (disagreements > 0) {
        printf("\nANSWERS DISAGREE (%d): see the messages above.\n", disagreements);
        return 2;
    }
    printf("\nAnswers (counts, names, visit numbers, companies per nature and location) agree across backends "
           "and repetitions.\n");
    return 0;
}
