// The mapped file's guard: whatever the file holds, a text read from its end
// stops at the zero page behind the view instead of faulting past it, after
// the view grew, shrank, and after scratch memory came and went. Growth
// keeps the pages in use mapped.
#include "storage/file.h"
#include "testkit/testkit.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TEST(MappedFile, ATextRunningToTheEndOfTheViewStopsAtTheGuard)
{
    TempDir dir;
    std::string path = dir.path("full.zdb");
    {
        std::vector<char> bytes(8192, 'x');  // no zero byte anywhere
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(fd);
    }
    dbMappedFile file;
    ASSERT_EQ(file.open(path.c_str(), "full", false, 0), 0);
    auto textAt = [&file](size_t pos) { return strlen(reinterpret_cast<const char*>(file.getAddress()) + pos); };
    EXPECT_EQ(textAt(100), 8192u - 100);

    ASSERT_EQ(file.setSize("full", 16384), 0);
    memset(file.getAddress() + 8192, 'y', 8192);
    EXPECT_EQ(textAt(100), 16384u - 100);

    ASSERT_EQ(file.mapScratch(24576), 0);
    memset(file.getAddress() + 16384, 'z', 8192);
    EXPECT_EQ(textAt(16000), 24576u - 16000);
    file.dropScratch();
    EXPECT_EQ(textAt(16000), 16384u - 16000);
}

namespace {

long minorFaults()
{
    struct rusage u;
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

}  // namespace

// Growth maps only what is new: the pages written before stay mapped, so
// writing them again costs no fault (mapping the view whole again made each
// of them fault back). Shrinking cuts the file and the view, the guard
// behind the new end.
TEST(MappedFile, GrowthKeepsThePagesInUseMappedAndShrinkingMovesTheGuard)
{
    TempDir dir;
    std::string path = dir.path("f.zdb");
    const size_t page = 4096, pages = 256;
    dbMappedFile file;
    ASSERT_EQ(file.open(path.c_str(), "f", false, pages * page), 0);
    auto writeEachPage = [&] {
        for (size_t i = 0; i < pages; i++) {
            file.getAddress()[i * page] = 'x';
        }
    };
    writeEachPage();
    ASSERT_EQ(file.setSize("f", 2 * pages * page), 0);
    long before = minorFaults();
    writeEachPage();
    EXPECT_LT(minorFaults() - before, long(pages / 4));

    memset(file.getAddress(), 'x', 16 * page);
    ASSERT_EQ(file.shrink(16 * page), 0);
    EXPECT_EQ(file.getSize(), 16 * page);
    EXPECT_EQ(strlen(reinterpret_cast<const char*>(file.getAddress()) + 100), 16 * page - 100);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(size_t(st.st_size), 16 * page);
}
