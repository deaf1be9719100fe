// Allocation rate and commit latency of the engine, with the disk's own
// fdatasync latency measured in the same run, interleaved, so that the ratio
// tells how close a commit comes to the physical limit (a commit flushes twice).
//
// usage: commit_bench [FOLDER]   (default: the current folder)
#include "zelvo/database.h"
#include "storage/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point from)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Exposes record creation the way the engine's record layer does it.
class BenchDatabase : public dbDatabase {
  public:
    BenchDatabase() : dbDatabase(dbAllAccess, 4 << 20, 4 << 20, 65536, 1) {}
    oid_t createRecord(size_t size)
    {
        oid_t oid = store->allocateId();
        offs_t pos = store->allocateSpace(size);
        currIndex[oid] = pos;
        reinterpret_cast<dbRecord*>(baseAddr + pos)->size = uint32_t(size);
        return oid;
    }
    using dbDatabase::writableRecord;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string folder = argc > 1 ? argv[1] : ".";
    std::string dbFile = folder + "/bench.zdb";
    std::string rawFile = folder + "/bench.raw";
    unlink(dbFile.c_str());

    // Allocation: 200000 records of 16 to 256 bytes in one transaction, 5 rounds.
    std::vector<double> perAlloc;
    for (int round = 0; round < 5; round++) {
        unlink(dbFile.c_str());
        BenchDatabase db;
        if (!db.open("bench", dbFile.c_str())) {
            return 1;
        }
        std::mt19937 rng(round);
        db.beginTransaction(true);
        const int n = 200000;
        auto start = Clock::now();
        for (int i = 0; i < n; i++) {
            db.createRecord(16 + rng() % 241);
        }
        perAlloc.push_back(micros(start) * 1000 / n);
        db.commit();
        db.close();
    }

    // Commit latency beside fdatasync latency, interleaved.
    unlink(dbFile.c_str());
    BenchDatabase db;
    if (!db.open("bench", dbFile.c_str())) {
        return 1;
    }
    db.beginTransaction(true);
    oid_t oid = db.createRecord(64);
    db.commit();
    int fd = open(rawFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || posix_fallocate(fd, 0, 4 << 20) != 0) {
        return 1;
    }
    fdatasync(fd);
    std::vector<double> commits, syncs;
    char page[4096];
    for (int i = 0; i < 300; i++) {
        auto start = Clock::now();
        db.beginTransaction(true);
        db.writableRecord(oid)[20] = byte(i);
        db.commit();
        commits.push_back(micros(start));

        memset(page, i, sizeof page);
        start = Clock::now();
        if (pwrite(fd, page, sizeof page, off_t(i % 1024) * 4096) != sizeof page || fdatasync(fd) != 0) {
            return 1;
        }
        syncs.push_back(micros(start));
    }
    close(fd);
    db.close();
    unlink(rawFile.c_str());
    unlink(dbFile.c_str());

    double commit = median(commits), sync = median(syncs);
    printf("allocation: %.0f ns per record (median of 5 rounds of 200000)\n", median(perAlloc));
    printf("commit: %.0f us median; fdatasync of one page: %.0f us median; ratio %.2f (two flushes per commit)\n",
           commit, sync, commit / sync);
    return 0;
}
