// Readers that must not write the file (the checker and the reading tools):
// reading a file without opening it (viewFile), and a read-only open, beside
// the processes that use and write the file.
#include "storage/lock.h"
#include "testkit/testkit.h"
#include "storage/store.h"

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
        EXPECT_NE(dbStoreOf(viewer).header, nullptr);
        // An opener takes the start-up barrier exclusively: it has to wait.
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(dbLockFileByte(fd, dbInitLockByte, true, false), EAGAIN);
        close(fd);
    };
    EXPECT_EQ(dbStoreOf(viewer).viewFile(path.c_str(), problems, reader, true), 0) << problems;
    EXPECT_EQ(reads, 1);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(dbLockFileByte(fd, dbInitLockByte, true, false), 0) << "the barrier is free again";
    close(fd);

    TestDatabase user(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(user.open("t", path.c_str()));
    EXPECT_EQ(dbStoreOf(viewer).viewFile(path.c_str(), problems, reader, true), 3) << "in use: not read";
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(dbStoreOf(viewer).viewFile(
                  path.c_str(), problems, [&] { reads += 1; }, false),
              0)
        << "unless asked to";
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(problems, "");
    user.close();
}

// A writer dies inside its transaction: rolling its changes back writes the
// file, which a read-only database may not do. It says so instead of waiting
// for a writer that may never come (or of writing through its read-only view);
// a writer then recovers, and the reader reads.
TEST(ReadOnly, AReaderLeavesADeadWritersRecoveryToAWriter)
{
    TempDir dir;
    std::string path = dir.path("t.zdb");
    oid_t kept = 0;
    {
        TestDatabase db(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
        ASSERT_TRUE(db.open("t", path.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        kept = db.createRecord(64);
        ASSERT_TRUE(db.commit());
        db.close();
    }
    struct Reader : TestDatabase {
        using TestDatabase::TestDatabase;
        std::string lastOpenError;
        void handleError(int code, const char* msg, int arg) override
        {
            if (code == dbErrOpen) {
                lastOpenError = msg;
                return;
            }
            TestDatabase::handleError(code, msg, arg);
        }
    } reader(dbDatabase::dbReadOnly, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(reader.open("t", path.c_str()));
    pid_t writer = forkChild([&path] {
        TestDatabase db(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
        if (!db.open("t", path.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        db.createRecord(64);
        std::_Exit(0);  // holding the write lock
    });
    ASSERT_EQ(waitChild(writer), 0);
    EXPECT_FALSE(reader.beginTransaction(false));
    EXPECT_EQ(reader.lastOpenError,
              "A program ended while it wrote the database: a program that writes it must open it first");

    TestDatabase other(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(other.open("t", path.c_str()));
    ASSERT_TRUE(other.beginTransaction(false));  // rolls the dead writer back
    EXPECT_EQ(other.getObjectIndexSize(), kept + 1);
    other.commit();
    ASSERT_TRUE(reader.beginTransaction(false));
    EXPECT_EQ(reader.getObjectIndexSize(), kept + 1);
    EXPECT_EQ(checkDatabase(reader), "");
    reader.commit();
    other.close();
    reader.close();
}

}  // namespace
