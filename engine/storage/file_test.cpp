// The mapped file's guard: whatever the file holds, a text read from its end
// stops at the zero page behind the view instead of faulting past it, after
// the view grew, and after scratch memory came and went.
#include "storage/file.h"
#include "testkit/testkit.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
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
