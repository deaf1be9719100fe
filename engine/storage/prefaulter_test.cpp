// The prefaulter: the pages it prepared are written without a fault and
// keep their bytes; a range past the file's end is left alone; cancel and
// the end of the thread return with work still queued; a forked child's
// copy does nothing.
#include "storage/prefaulter.h"
#include "storage/file.h"
#include "testkit/testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

long minorFaults()
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

const size_t pages = 64;

// A file of `pages` pages, each byte its page number, mapped.
struct MappedPattern {
    TempDir dir;
    dbMappedFile file;

    MappedPattern()
    {
        std::string path = dir.path("pattern.zdb");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        for (size_t p = 0; p < pages; p++) {
            std::vector<byte> bytes(dbPageSize, byte(p));
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        ::close(fd);
        EXPECT_EQ(file.open(path.c_str(), "pattern", false, 0), 0);
    }
    byte* page(size_t p) { return file.getAddress() + p * dbPageSize; }
    bool intact()
    {
        for (size_t p = 0; p < pages; p++) {
            for (size_t i = 0; i < dbPageSize; i++) {
                if (page(p)[i] != byte(p)) {
                    return false;
                }
            }
        }
        return true;
    }
};

}  // namespace

TEST(Prefaulter, PreparedPagesAreWrittenWithoutAFaultAndKeepTheirBytes)
{
    MappedPattern m;
    dbPrefaulter prefaulter;
    prefaulter.prepare({{m.page(8), 24 * dbPageSize}, {m.page(40), 8 * dbPageSize}});
    prefaulter.wait();
    EXPECT_TRUE(m.intact());

    long before = minorFaults();
    for (size_t p : {8, 20, 31, 40, 47}) {
        m.page(p)[1] = byte(p);  // the byte it holds: the pattern stays
    }
    EXPECT_EQ(minorFaults() - before, 0);
    before = minorFaults();
    m.page(60)[1] = byte(60);  // never prepared: the write faults
    EXPECT_GE(minorFaults() - before, 1);
    EXPECT_TRUE(m.intact());
}

TEST(Prefaulter, ARangeBeyondTheFileIsLeftAloneAndWorkStillQueuedIsDropped)
{
    MappedPattern m;
    {
        dbPrefaulter prefaulter;
        // Past the file's end lies the view's inaccessible reserve.
        prefaulter.prepare({{m.page(pages - 2), 8 * dbPageSize}});
        prefaulter.wait();
        EXPECT_TRUE(m.intact());

        prefaulter.prepare({{m.page(0), pages * dbPageSize}, {m.page(0), pages * dbPageSize}});
        prefaulter.cancel();
        prefaulter.wait();  // nothing waits any more
        prefaulter.prepare({{m.page(0), pages * dbPageSize}});
    }  // the end of the thread does not wait for what was queued
    EXPECT_TRUE(m.intact());
}

// A child made while the thread ran has no thread: its copy prepares
// nothing, and waits for nothing, whatever the parent's thread held.
TEST(Prefaulter, AForkedChildPreparesNothingAndWaitsForNothing)
{
    MappedPattern m;
    dbPrefaulter prefaulter;
    prefaulter.prepare({{m.page(0), 8 * dbPageSize}});
    prefaulter.wait();
    pid_t child = forkChild([&] {
        prefaulter.prepare({{m.page(8), 8 * dbPageSize}});
        prefaulter.wait();
        prefaulter.cancel();
        long before = minorFaults();
        m.page(12)[1] = byte(12);
        return minorFaults() - before >= 1 ? 0 : 1;
    });
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_TRUE(m.intact());
}
