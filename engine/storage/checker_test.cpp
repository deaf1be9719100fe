// Reading a file without opening it (viewFile, which the checker and the
// reading tools use): what it shares with the processes that use the file.
#include "storage/lock.h"
#include "testkit/testkit.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(ViewFile, OpenersWaitWhileAFileIsReadAndAFileInUseIsLeftToAnOpen)
{
    TempDir dir;
    std::string path = dir.path("t.zdb");
    {
        TestDatabase db(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
        ASSERT_TRUE(db.open("t", path.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        db.createRecord(64);
        ASSERT_TRUE(db.commit());
        db.close();
    }
    dbDatabase viewer(dbDatabase::dbReadOnly);
    std::string problems;
    int reads = 0;
    auto reader = [&] {
        reads += 1;
        EXPECT_NE(viewer.getHeader(), nullptr);
        // An opener takes the start-up barrier exclusively: it has to wait.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(dbLockFileByte(fd, dbInitLockByte, true, false), EAGAIN);
        close(fd);
    };
    EXPECT_EQ(viewer.viewFile(path.c_str(), problems, reader, true), 0) << problems;
    EXPECT_EQ(reads, 1);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(dbLockFileByte(fd, dbInitLockByte, true, false), 0) << "the barrier is free again";
    close(fd);

    TestDatabase user(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(user.open("t", path.c_str()));
    EXPECT_EQ(viewer.viewFile(path.c_str(), problems, reader, true), 3) << "in use: not read";
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(viewer.viewFile(path.c_str(), problems, [&] { reads += 1; }), 0) << "unless asked to";
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(problems, "");
    user.close();
}

}  // namespace
