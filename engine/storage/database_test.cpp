// Opening, initialising, recovering and closing a database file.
#include "zelvo/metatable.h"
#include "testkit/testkit.h"
#include "storage/lock.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace {

// Records what the error handler was given instead of printing it.
class RecordingDatabase : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    // Holds code and message in the order of the reports. The text is copied, so tests can compare
    // it after the failed call has returned.
    std::vector<std::pair<int, std::string>> errors;
    void handleError(int code, const char* msg, int arg) override
    {
        // None of these three codes is fatal, so reportError returns to its caller after the
        // recording. Any other code goes to the base class and is not in errors, which means that
        // a test counting errors does not count it.
        if (code == dbErrOpen || code == dbErrQuery || code == dbErrDeadlock) {
            errors.emplace_back(code, msg);
            return;
        }
        TestDatabase::handleError(code, msg, arg);
    }
};

// These two sizes fix the numbers in the layout test: 4 MiB is the 4194304 expected in the header,
// and 65536 index entries of 4 bytes make arrays of 262144 bytes.
const size_t appInitSize = 4 * 1024 * 1024;
const size_t appIndexSize = 65536;

// The caller owns the returned object; the layout test puts it into a unique_ptr at once.
TestDatabase* appDatabase()
{
    return new TestDatabase(dbDatabase::dbAllAccess, appInitSize, appInitSize, appIndexSize, 1);
}

// Reads four bytes in the machine's own byte order straight from the file, without going through a
// database object. The tests use it on the header words at 0 (file size), 4 (current root), 8
// (dirty flag) and 12 (initialized). If nothing can be read, the expectation fails and the result
// is 0.
uint32_t readWord(const std::string& file, off_t pos)
{
    int fd = open(file.c_str(), O_RDONLY);
    uint32_t v = 0;
    EXPECT_EQ(pread(fd, &v, 4, pos), 4);
    close(fd);
    return v;
}

// Counterpart of readWord for planting damage. It overwrites four bytes in place, so the file
// keeps its length as long as pos lies inside it.
void writeWord(const std::string& file, off_t pos, uint32_t v)
{
    int fd = open(file.c_str(), O_RDWR);
    EXPECT_EQ(pwrite(fd, &v, 4, pos), 4);
    close(fd);
}

// The expected offsets follow from one another. The first array starts at 4096 and takes 65536 * 4
// = 262144 bytes, so the second starts at 266240 and ends at 528384. Two bitmap pages follow at
// 528384 and 532480, and the metatable record comes right behind them at 536576.
TEST(Open, NewFileWithApplicationParametersHasTheDocumentedLayout)
{
    TempDir dir;
    std::unique_ptr<TestDatabase> db(appDatabase());
    ASSERT_TRUE(db->open("firmbook", dir.path("firmbook.zdb").c_str()));
    EXPECT_STREQ(db->getNameBuffer(), "firmbook.1");
    const dbFileHeader* h = db->getHeader();
    EXPECT_EQ(h->size, 4194304u);
    EXPECT_EQ(h->currentRoot, 0u);
    EXPECT_EQ(h->initialized, 1u);
    EXPECT_EQ(h->root[0].indexOffset, 4096u);
    EXPECT_EQ(h->root[1].indexOffset, 266240u);
    // The two roots share the same pair of arrays with the roles swapped: what is the index of one
    // is the shadow of the other.
    EXPECT_EQ(h->root[0].shadowIndexOffset, 266240u);
    EXPECT_EQ(h->root[1].shadowIndexOffset, 4096u);
    for (const dbRootRecord& r : h->root) {
        EXPECT_EQ(r.indexCapacity, 65536u);
        EXPECT_EQ(r.shadowIndexCapacity, 65536u);
        // Oids 0 to 8193 are reserved and counted as used from the start, so the first record an
        // application creates gets oid 8194.
        EXPECT_EQ(r.indexUsed, 8194u);
        EXPECT_EQ(r.freeIdList, 0u);
    }
    // The index entries and the record are read inside a shared transaction, which the commit
    // below ends before the whole database is checked.
    ASSERT_TRUE(db->beginTransaction(false));
    EXPECT_EQ(db->indexEntry(0), dbFreeHandleMarker);
    EXPECT_EQ(db->indexEntry(1), 536576u);
    // Entries of bitmap pages carry a type mark added to the page position, while the metatable's
    // entry above is the bare position of a record.
    EXPECT_EQ(db->indexEntry(2), 528384u + dbPageObject);
    EXPECT_EQ(db->indexEntry(3), 532480u + dbPageObject);
    EXPECT_EQ(db->indexEntry(4), dbFreeHandleMarker);
    EXPECT_EQ(db->indexEntry(8193), dbFreeHandleMarker);
    // Both arrays must agree over the 8194 reserved entries, 4 bytes each, since nothing has been
    // changed yet in either root.
    EXPECT_EQ(memcmp(db->index[0], db->index[1], 8194 * 4), 0);

    const dbTable* meta = reinterpret_cast<const dbTable*>(db->getRecord(dbMetatableId));
    EXPECT_EQ(meta->header.size, 876u);
    EXPECT_EQ(meta->name.offs, 664u);
    // The offset of a name counts from the start of the structure that holds it: from the table
    // here, from the field descriptor itself for the last field below.
    EXPECT_STREQ(reinterpret_cast<const char*>(meta) + meta->name.offs, "Metatable");
    EXPECT_EQ(meta->fields.size, 14u);
    EXPECT_EQ(meta->fields.offs, 48u);
    EXPECT_EQ(meta->fixedSize, 48u);
    EXPECT_EQ(meta->nColumns, 5u);
    EXPECT_EQ(meta->nRows, 0u);
    // The descriptors begin 48 bytes into the record, as fields.offs says, and there are 14 of
    // them, so number 13 is the last.
    const dbField* last = reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(meta) + 48) + 13;
    EXPECT_STREQ(reinterpret_cast<const char*>(last) + last->name.offs, "nColumns");
    EXPECT_EQ(last->type, unsigned(dbField::tpInt4));
    EXPECT_EQ(last->offset, 36u);

    // Everything up to the end of the metatable record is allocated, nothing after.
    EXPECT_TRUE(db->isAllocated(0));
    // The record has 876 bytes, which round up to 880 in steps of 16. The step at 864 is therefore
    // its last one, and the step at 880 is already free.
    EXPECT_TRUE(db->isAllocated(536576 + 864));
    EXPECT_FALSE(db->isAllocated(536576 + 880));
    db->commit();
    EXPECT_EQ(checkDatabase(*db), "");
    db->close();
    EXPECT_EQ(readWord(dir.path("firmbook.zdb"), 8), 0u) << "a clean close clears the dirty flag";
}

// An index capacity is raised to at least the reserved oids and then to a multiple of 1024: 8194
// becomes 9 * 1024 = 9216, and 300000 becomes 293 * 1024 = 300032. The file gets at least 16 bytes
// for each index entry, so an initial size of 1000 with 65536 entries still yields 1048576.
TEST(Open, IndexCapacityAndInitialSizeAreRounded)
{
    struct Case {
        size_t initSize, indexSize;
        // The expected metatable position is the header page, two arrays of 4-byte entries and the
        // bitmap pages added up. For 9216 entries that is 4096 + 73728 + 4096 = 81920; the 300032
        // entries push the metatable so far back that five bitmap pages stand before it.
        uint32_t size, capacity, metatablePos;
    } cases[] = {
        {0, 0, 4194304, 9216, 4096 + 8 * 9216 + 4096},
        {0, 8194, 4194304, 9216, 4096 + 8 * 9216 + 4096},
        {1000, 65536, 1048576, 65536, 536576},
        {0, 300000, 300032 * 16, 300032, 4096 + 8 * 300032 + 5 * 4096},
    };
    for (const Case& c : cases) {
        TempDir dir;
        TestDatabase db(dbDatabase::dbAllAccess, c.initSize, appInitSize, c.indexSize, 1);
        ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
        EXPECT_EQ(db.getHeader()->size, c.size) << c.indexSize;
        EXPECT_EQ(db.getHeader()->root[0].indexCapacity, c.capacity);
        ASSERT_TRUE(db.beginTransaction(false));
        EXPECT_EQ(db.indexEntry(dbMetatableId), c.metatablePos);
        db.commit();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
}

// Opening without a path puts the file into the working directory, so the test moves into its
// temporary folder first.
TEST(Open, DefaultFileNameComesFromTheDatabaseName)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    {
        TestDatabase db;
        EXPECT_TRUE(db.open("firmbook"));
        EXPECT_STREQ(db.getFileName(), "firmbook.zdb");
        db.close();
    }
    EXPECT_EQ(access(dir.path("firmbook.zdb").c_str(), F_OK), 0);
    // The working directory belongs to the whole process, so it is put back for the tests that run
    // after this one.
    ASSERT_EQ(chdir(cwd), 0);
}

// Builds a closed, clean database file and returns its path.
std::string cleanFile(const TempDir& dir)
{
    // Default sizes are used here. The tests below count on what they give: a file of 4194304
    // bytes, 9216 index entries and the metatable at 81920.
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    EXPECT_TRUE(db.open("t", file.c_str()));
    db.close();
    return file;
}

// Each case prepares a path that open must refuse with exactly one dbErrOpen report. The refusal
// comes back as a false result and the process goes on, because that code is not fatal.
TEST(Open, FailuresAreReportedWithTheirMessages)
{
    struct Case {
        const char* what;
        dbDatabase::dbAccessType access;
        // Sets the scene inside the temporary folder and returns the path to open; the file need
        // not exist.
        std::function<std::string(const TempDir&)> prepare;
        const char* message;
    } cases[] = {
        {"new file, read only", dbDatabase::dbReadOnly,
         [](const TempDir& d) {
             std::string f = d.path("t.zdb");
             // Leaves a file of zero bytes. A writer would initialise it, which a read-only open
             // cannot do.
             close(open(f.c_str(), O_CREAT | O_RDWR, 0644));
             return f;
         },
         "Can not open uninitialized file in read only moode"},
        {"missing file, read only", dbDatabase::dbReadOnly, [](const TempDir& d) { return d.path("none.zdb"); },
         "Failed to create database file"},
        {"dirty file, read only", dbDatabase::dbReadOnly,
         [](const TempDir& d) {
             std::string f = cleanFile(d);
             // Sets the dirty flag by hand, as if the last user had gone without closing. Recovery
             // would have to write, so read-only access is refused.
             writeWord(f, 8, 1);
             return f;
         },
         "Can not open dirty file in read only moode"},
        {"invalid root before anything else", dbDatabase::dbAllAccess,
         [](const TempDir& d) {
             std::string f = cleanFile(d);
             writeWord(f, 4, 2);
             writeWord(f, 8, 1);  // dirty too: the root check comes first
             return f;
         },
         "Database file was corrupted: invalid root index"},
        {"size differs from the header", dbDatabase::dbAllAccess,
         [](const TempDir& d) {
             std::string f = cleanFile(d);
             // The file grows to 8 MiB while its header still says 4194304. The dirty flag is
             // clear, so the two sizes are compared.
             EXPECT_EQ(truncate(f.c_str(), 8 * 1024 * 1024), 0);
             return f;
         },
         "Database file was corrupted: file size in header differs from actual file size"},
        {"folder instead of a file", dbDatabase::dbAllAccess, [](const TempDir& d) { return d.str(); },
         "Failed to create database file"},
        {"FIFO instead of a file (never waited on)", dbDatabase::dbAllAccess,
         [](const TempDir& d) {
             std::string f = d.path("t.zdb");
             EXPECT_EQ(mkfifo(f.c_str(), 0644), 0);
             return f;
         },
         "Failed to open database file"},
        {"link to a device instead of a file", dbDatabase::dbAllAccess,
         [](const TempDir& d) {
             std::string f = d.path("t.zdb");
             // The path itself is a link, so the check has to look at what it leads to: a device,
             // not a regular file.
             EXPECT_EQ(symlink("/dev/zero", f.c_str()), 0);
             return f;
         },
         "Failed to open database file"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = c.prepare(dir);
        RecordingDatabase db(c.access);
        EXPECT_FALSE(db.open("t", file.c_str())) << c.what;
        // Exactly one report is required, so a second message from cleaning up after the failure
        // would show here too.
        ASSERT_EQ(db.errors.size(), 1u) << c.what;
        EXPECT_EQ(db.errors[0].first, dbDatabase::dbErrOpen);
        EXPECT_EQ(db.errors[0].second, c.message) << c.what;
        EXPECT_FALSE(db.isOpen());
        // A failed open leaves nothing taken: the next open is not blocked.
        if (c.access == dbDatabase::dbReadOnly && c.prepare != nullptr && access(file.c_str(), F_OK) == 0) {
            // Only files that exist are tried again. Whether this second open succeeds is not
            // demanded; it has to come back instead of waiting for a lock the refused one still
            // held.
            RecordingDatabase rw;
            if (rw.open("t", file.c_str())) {
                rw.close();
            }
        }
    }
}

// Reads the file in pieces of 64 KB, so its size need not be known. A file that cannot be opened
// gives an empty string.
std::string contents(const std::string& file)
{
    std::string bytes;
    if (FILE* f = fopen(file.c_str(), "rb")) {
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
            bytes.append(buf, n);
        }
        fclose(f);
    }
    return bytes;
}

// A closed database holding a few records besides the metatable, the last
// one large (it reaches past 192 KB).
std::string fileWithData(const TempDir& dir)
{
    std::string file = dir.path("t.zdb");
    TestDatabase db;
    EXPECT_TRUE(db.open("t", file.c_str()));
    // One committed write transaction makes root 1 the current one. That is why the messages
    // expected below speak of root 1 for damage to the committed root.
    EXPECT_TRUE(db.beginTransaction(true));
    for (int i = 0; i < 3; i++) {
        db.writableWords(db.createRecord(64))[0] = 7;
    }
    // Created last, so it lies behind the small records. It starts after 81920 and is 200000 bytes
    // long, hence it runs across position 196608, where one of the cases cuts the file.
    db.createRecord(200000);
    db.commit();
    db.close();
    return file;
}

// Where the fields of the header and of the committed root lie.
const off_t initializedWord = 12;
// The root records follow the 16 bytes of leading header words and take 24 bytes each. With
// current root 1 the result is 16 + 24 = 40, and with root 0 it is 16.
off_t committedRoot(const std::string& file)
{
    return 16 + 24 * off_t(readWord(file, 4));
}
// Byte offsets inside one root record, to be added to what committedRoot returns.
const off_t indexOffsetField = 0, shadowOffsetField = 4, capacityField = 8, usedField = 16;

// Open must find the damage before it writes anything, or the refused file would differ
// afterwards. Cases that write at 4096 + 4 * oid hit root 0's index array, which is root 1's
// shadow, so the root that is not current is checked as well. The offset 40964 fits inside the
// file and is wrong only because it is not on a page boundary.
TEST(Open, DamagedFileIsRefusedAndLeftUntouched)
{
    // Common start of the expected messages, put in front of each case's own text.
    const std::string corrupted = "Database file was corrupted: ";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        std::string message;
    } cases[] = {
        {"initialized word zeroed", [](const std::string& f) { writeWord(f, initializedWord, 0); },
         "header is not initialised, but the file holds data"},
        {"first page zeroed",
         [](const std::string& f) {
             // Wipes the header but leaves the records. Data beyond a fresh layout is what
             // separates this from an unfinished initialisation, which open would simply repeat.
             std::vector<char> zeros(dbPageSize);
             int fd = open(f.c_str(), O_WRONLY);
             EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
             close(fd);
         },
         "header is not initialised, but the file holds data"},
        {"truncated", [](const std::string& f) { EXPECT_EQ(truncate(f.c_str(), 1 << 20), 0); },
         "file size in header differs from actual file size"},
        {"truncated while dirty",
         [](const std::string& f) {
             // 196608 is 48 pages of 4096 bytes, far below the 4194304 in the header.
             EXPECT_EQ(truncate(f.c_str(), 196608), 0);  // through the large record
             // With the dirty flag set, the header's size is not held against the file's, so the
             // missing part has to be noticed through the bitmap, which still marks it allocated.
             writeWord(f, 8, 1);
         },
         "bitmap page 2 marks position 196608 allocated, past the end of the file (196608 bytes)"},
        {"shorter than its header", [](const std::string& f) { EXPECT_EQ(truncate(f.c_str(), 40), 0); },
         "file of 40 bytes is shorter than its header"},
        {"size larger than the file", [](const std::string& f) { writeWord(f, 0, 8 << 20); },
         "file size in header differs from actual file size"},
        {"index offset beyond the file",
         [](const std::string& f) { writeWord(f, committedRoot(f) + indexOffsetField, 0x7ffff000); },
         "root 1: index array at 2147479552 (9216 entries) lies outside the file of 4194304 bytes"},
        {"shadow offset not aligned",
         [](const std::string& f) { writeWord(f, committedRoot(f) + shadowOffsetField, 40964); },
         "root 1: shadow index array at 40964 (9216 entries) lies outside the file of 4194304 bytes"},
        {"used count above the capacity",
         [](const std::string& f) { writeWord(f, committedRoot(f) + usedField, 9217); },
         "root 1: used count 9217 is out of range (capacity 9216, shadow capacity 9216)"},
        {"capacity below the reserved oids",
         [](const std::string& f) { writeWord(f, committedRoot(f) + capacityField, 100); },
         "root 1: index capacity 100 is below the 8194 reserved oids"},
        {"index arrays overlap",
         [](const std::string& f) { writeWord(f, committedRoot(f) + shadowOffsetField, 45056); },
         "root 1: index array at 40960 and shadow array at 45056 overlap"},
        {"bitmap entry out of range",
         [](const std::string& f) { writeWord(f, 4096 + 4 * dbFirstBitmapPageId, 0x7fff0000 + dbPageObject); },
         "root 0: bitmap page 2 at 2147418112 lies outside the file of 4194304 bytes"},
        {"bitmap page over the index array",
         [](const std::string& f) { writeWord(f, 4096 + 4 * dbFirstBitmapPageId, 8192 + dbPageObject); },
         "shadow index array at 4096 overlaps bitmap page 2 at 8192"},
        {"metatable entry names an internal object",
         [](const std::string& f) { writeWord(f, 4096 + 4 * dbMetatableId, 81920 + dbTtreeNode); },
         "root 0: the metatable's entry 0x14003 names no record"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = fileWithData(dir);
        c.damage(file);
        // Taken after the damage and before the open, so any byte changed by the refused open
        // shows up in the comparison below.
        std::string before = contents(file);
        RecordingDatabase db;
        EXPECT_FALSE(db.open("t", file.c_str())) << c.what;
        ASSERT_EQ(db.errors.size(), 1u) << c.what;
        EXPECT_EQ(db.errors[0].first, dbDatabase::dbErrOpen);
        // rfind with start position 0 matches at the beginning or not at all, so this tests for a
        // prefix; the real message may go on after the expected text.
        EXPECT_EQ(db.errors[0].second.rfind(corrupted + c.message, 0), 0u) << c.what << ": " << db.errors[0].second;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files in full when they
        // differ.
        EXPECT_TRUE(contents(file) == before) << c.what << ": the refused file was changed";
    }
}

// Positions are 32-bit words, so a file must not reach beyond what they can address. 2^32 + 4096
// gives the 4294971392 bytes named in the message.
TEST(Open, FileTooLargeForThirtyTwoBitPositionsIsRefused)
{
    TempDir dir;
    std::string file = fileWithData(dir);
    writeWord(file, 8, 1);                                          // dirty: no size check of its own
    ASSERT_EQ(truncate(file.c_str(), (off_t(1) << 32) + 4096), 0);  // sparse
    RecordingDatabase db;
    EXPECT_FALSE(db.open("t", file.c_str()));
    ASSERT_EQ(db.errors.size(), 1u);
    EXPECT_EQ(db.errors[0].second,
              "Database file was corrupted: file of 4294971392 bytes is larger than a database file can be");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The refusal must not cut the file down to a size that would fit.
    EXPECT_EQ(st.st_size, (off_t(1) << 32) + 4096);
}

// These files hold nothing a user ever stored, so open may lay them out from scratch without
// reporting anything. The last two cases mirror the damaged files above, with the difference that
// only the initial layout is behind the missing header.
TEST(Open, NewOrUnfinishedFileIsInitialised)
{
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> prepare;
    } cases[] = {
        {"empty file",
         [](const TempDir& d) {
             std::string f = d.path("t.zdb");
             close(open(f.c_str(), O_CREAT | O_RDWR, 0644));
             return f;
         }},
        {"all zero",
         [](const TempDir& d) {
             std::string f = d.path("t.zdb");
             close(open(f.c_str(), O_CREAT | O_RDWR, 0644));
             // Extending an empty file this way fills it with zeros. The length is not a multiple
             // of the page size, and the file must still end up at the full initial size.
             EXPECT_EQ(truncate(f.c_str(), 10000), 0);
             return f;
         }},
        // A crash inside initialisation: its layout on the disk, in part or
        // whole, without the initialized word.
        {"initial layout without the initialized word",
         [](const TempDir& d) {
             std::string f = cleanFile(d);
             // Clearing this word alone makes the header count as not initialised, although the
             // rest of it is intact.
             writeWord(f, initializedWord, 0);
             return f;
         }},
        {"initial layout without its header page",
         [](const TempDir& d) {
             std::string f = cleanFile(d);
             std::vector<char> zeros(dbPageSize);
             int fd = open(f.c_str(), O_WRONLY);
             // Here even the size and the root records are gone, while the index arrays, the
             // bitmap page and the metatable still stand behind the first page.
             EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), 0), ssize_t(zeros.size()));
             close(fd);
             return f;
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::string file = c.prepare(dir);
        RecordingDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str())) << c.what;
        EXPECT_TRUE(db.errors.empty()) << c.what;
        EXPECT_EQ(db.getHeader()->initialized, 1u) << c.what;
        // Whatever length the file had before, it now has the default initial size.
        EXPECT_EQ(db.getHeader()->size, 4194304u) << c.what;
        EXPECT_EQ(checkDatabase(db), "") << c.what;
        db.close();
    }
}

// Read-only access needs no recovery on a clean file. The flag word is read again after the close,
// to see that such a user leaves the file clean.
TEST(Open, ReadOnlyOpensACleanFile)
{
    TempDir dir;
    std::string file = cleanFile(dir);
    TestDatabase db(dbDatabase::dbReadOnly);
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    // A set marker bit would mean a free entry; the metatable's entry has to name a record.
    EXPECT_EQ(db.indexEntry(dbMetatableId) & dbFreeHandleMarker, 0u);
    db.commit();
    db.close();
    EXPECT_EQ(readWord(file, 8), 0u);
}

// The allocator's place belongs to one opening, not to the object. Left over from before, it would
// make the search for free space start in the middle of the reopened file.
TEST(Open, ReopeningTheSameObjectStartsWithAFreshAllocator)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    db.createRecord(64);
    db.commit();
    // Makes sure that the allocation really moved the place; without this the check for 0 after
    // reopening would prove nothing.
    EXPECT_NE(db.allocOffset, 0u);
    db.close();
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    EXPECT_EQ(db.allocPage, dbFirstBitmapPageId);
    EXPECT_EQ(db.allocOffset, 0u);
    // The 8194 reserved oids and the one record created above.
    EXPECT_EQ(db.getHeader()->root[db.getHeader()->currentRoot].indexUsed, 8195u);
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// The crash is imitated by editing a closed file. Only the root that is not current is altered, so
// the committed root still describes the state that recovery must bring back.
TEST(Recovery, DirtyFileOpensInItsLastCommittedState)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    oid_t kept;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        kept = db.createRecord(32);
        db.writableWords(kept)[0] = 41;
        db.commit();
        db.close();
    }
    // What a crash inside a transaction leaves: the flag set and the working
    // root changed (a moved record, a new oid, a longer used count).
    uint32_t c = readWord(file, 4);
    off_t working = 16 + 24 * (1 - c);
    uint32_t workingArray = readWord(file, working);
    // The kept record seems to have moved and the next oid seems to be in use. Recovery has to
    // drop both entries in favour of the committed ones.
    writeWord(file, workingArray + 4 * kept, 2000000);
    writeWord(file, workingArray + 4 * (kept + 1), 2000016);
    // The used count is the word 16 bytes into the root record; kept + 2 covers the invented oid
    // as well.
    writeWord(file, working + 16, kept + 2);
    writeWord(file, 8, 1);

    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(db.words(kept)[0], 41u);
    // The working root has been brought back to the committed count, so the invented oid is no
    // longer in use.
    EXPECT_EQ(db.getHeader()->root[1 - db.getHeader()->currentRoot].indexUsed, kept + 1);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// A real process is killed here instead of editing the file. It commits the value 7, then writes 8
// and creates 100 records in a second transaction that it never ends.
TEST(Recovery, WriterKilledInsideATransactionLosesOnlyThatTransaction)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    oid_t counter;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        counter = db.createRecord(16);
        db.commit();
        db.close();
    }
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str())) {
            return 1;
        }
        db.beginTransaction(true);
        db.writableWords(counter)[0] = 7;
        db.commit();
        db.beginTransaction(true);
        db.writableWords(counter)[0] = 8;
        for (int i = 0; i < 100; i++) {
            db.createRecord(100);
        }
        // Sent after the last change, so the parent cannot kill the child before the uncommitted
        // work is in place.
        pipe.send(1);
        // Keeps the transaction open until the signal ends the process, so neither commit nor
        // close runs.
        pause();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    killChild(child);

    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(db.words(counter)[0], 7u);
    // The committed record is the last oid in use; the 100 oids of the lost transaction are free
    // again.
    EXPECT_EQ(db.getHeader()->root[db.getHeader()->currentRoot].indexUsed, counter + 1);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// Two pipes keep the processes in step. The child takes the write lock, the parent starts its
// open, the child reports whether that open waits, and then the child commits and later closes,
// each time when told to.
TEST(Sharing, SecondProcessJoinsAndAnotherFolderIsIndependent)
{
    TempDir dir, other;
    std::string file = dir.path("firmbook.zdb");
    Pipe toParent, toChild;
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("firmbook", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        toParent.send(1);  // holds the write lock now
        uint32_t go;
        toChild.receive(go);
        // Tell the parent whether the joiner's open waits for this lock (1)
        // or got through (0).
        const dbMonitor* m = db.getMonitor();
        // The child is the lock's holder, so the one waiter can only be the joiner.
        auto waits = [m] { return m->nWaitReaders + m->nWaitWriters == 1; };
        // Ends in either outcome: the joiner queues for the lock, or it has got through and is
        // counted as the second user. A wrong behaviour is thus reported to the parent instead of
        // leaving both sides waiting.
        waitFor([&] { return waits() || m->nUsers == 2; });
        toParent.send(waits() ? 1 : 0);
        toChild.receive(go);
        db.commit();
        toChild.receive(go);
        db.close();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(toParent.receive(ready));

    // Same name, another folder: nothing shared, so the child's write lock
    // does not hold this open up.
    TestDatabase elsewhere;
    ASSERT_TRUE(elsewhere.open("firmbook", other.path("firmbook.zdb").c_str()));
    // A count of 1 shows that this database has a monitor of its own, although the name is the
    // same.
    EXPECT_EQ(elsewhere.getMonitor()->nUsers, 1);
    elsewhere.close();

    // The same file: the joiner's first transaction waits for the child's.
    TestDatabase joiner;
    // Atomic, because the opener thread sets it while the main thread reads it.
    std::atomic<bool> opened{false};
    // This open blocks until the child commits, and the main thread has to stay free to tell the
    // child to do so.
    std::thread opener([&] {
        EXPECT_TRUE(joiner.open("firmbook", file.c_str()));
        opened = true;
    });
    uint32_t waiting = 0;
    toChild.send(1);
    EXPECT_TRUE(toParent.receive(waiting) && waiting == 1) << "the joiner does not wait for the lock";
    // Holds without a race, since the child keeps its lock until the next message is sent.
    EXPECT_FALSE(opened);
    toChild.send(1);
    opener.join();
    EXPECT_EQ(joiner.getMonitor()->nUsers, 2) << "joined, not initialised";
    EXPECT_EQ(joiner.getMappedVersion(), 1);
    toChild.send(1);
    EXPECT_EQ(waitChild(child), 0);
    // The child has closed by now, so its place in the user count has been given back.
    EXPECT_EQ(joiner.getMonitor()->nUsers, 1);
    // The open ran on another thread; close from here needs a context.
    joiner.attachThread();
    joiner.close();
}

// The reader closes while the child is in the middle of a write. Were the flag cleared at that
// point, the next open would take the file for clean and skip the recovery that the killed child
// makes necessary.
TEST(Sharing, CloseKeepsTheFileDirtyWhileAnotherProcessWrites)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    oid_t counter;
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(true));
        counter = db.createRecord(16);
        db.commit();
        db.close();
    }
    TestDatabase reader;
    ASSERT_TRUE(reader.open("t", file.c_str()));
    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        db.writableWords(counter)[0] = 99;
        db.createRecord(64);
        // From here on the child has the file open and holds uncommitted changes, so the reader is
        // not the last user.
        pipe.send(1);
        pause();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    reader.close();
    EXPECT_EQ(readWord(file, 8), 1u) << "only the last user may mark the file clean";
    killChild(child);

    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(false));
    // The 99 was never committed. Recovery brings back the record as it was created, with a first
    // word of 0.
    EXPECT_EQ(db.words(counter)[0], 0u);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

size_t fileSizeOf(const std::string& file)
{
    struct stat st;
    // A file that cannot be examined counts as 0 bytes.
    return stat(file.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// The file of a closed database, clean, of its header's size and sound.
void expectCleanAndSound(const std::string& file)
{
    // Meant for a file with no user left, since the flag stays set as long as someone has it open.
    EXPECT_EQ(readWord(file, 8), 0u) << "clean";
    EXPECT_EQ(readWord(file, 0), fileSizeOf(file)) << "the header's size";
    std::string problems;
    // This object is never opened; checkFile works from the path alone and must find 0 problems,
    // which are printed if there are any.
    dbDatabase checker;
    EXPECT_EQ(checker.checkFile(file.c_str(), problems), 0) << problems;
}

const size_t MB = 1024 * 1024;

// The last close gives back the free space at the end of the file: a record
// removed from behind the last one, then the room a rolled-back transaction
// grew. The shorter file is clean and sound, keeps its records and grows
// again.
TEST(Close, TheLastCloseGivesBackTheFreeTailOfTheFile)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    auto db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, MB, MB, 8192, 1);
    ASSERT_TRUE(db->open("t", file.c_str()));
    ASSERT_TRUE(db->beginTransaction(true));
    // Created first so that the small record lands behind it. Removing the big one then leaves a
    // hole in the middle, which closing cannot give back.
    oid_t big = db->createRecord(3 * MB);
    oid_t last = db->createRecord(64);  // behind the big one
    db->writableWords(last)[0] = 8;
    db->commit();
    size_t grown = fileSizeOf(file);
    // The index entry of a plain record is its position, so adding the record's 64 bytes gives the
    // lowest size the file may shrink to.
    size_t lastEnd = db->indexEntry(last) + 64;
    ASSERT_GT(lastEnd, 3 * MB);
    ASSERT_TRUE(db->beginTransaction(true));
    db->removeRawRecord(big);
    db->commit();
    db->close();
    db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, MB, MB, 8192, 1);
    ASSERT_TRUE(db->open("t", file.c_str()));
    // Measured after the reopening, so it also shows that opening does not blow the file up again
    // to its former size.
    size_t shrunk = fileSizeOf(file);
    EXPECT_LT(shrunk, grown);
    EXPECT_GE(shrunk, lastEnd);
    EXPECT_LE(shrunk, lastEnd + 64 * 1024) << "only the removal's own copies lie behind the last record";
    EXPECT_EQ(db->getHeader()->size, shrunk);

    ASSERT_TRUE(db->beginTransaction(true));
    EXPECT_EQ(db->words(last)[0], 8u);
    db->removeRawRecord(last);
    db->commit();
    ASSERT_TRUE(db->beginTransaction(true));
    // Larger than the hole left by the 3 MB record, so the file has to be extended. The rollback
    // frees the space, but the file stays long until the close.
    db->createRecord(5 * MB);
    EXPECT_GT(fileSizeOf(file), 5 * MB) << "grows again";
    db->rollback();
    db->close();
    EXPECT_EQ(fileSizeOf(file), shrunk) << "the removal's copies are the last objects now";
    expectCleanAndSound(file);
}

// Only the last user gives the tail back: another process that has the file
// open maps it still, and gives it back at its own close.
TEST(Close, ASecondProcessStillOpenKeepsTheTail)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    Pipe toParent, toChild;
    pid_t child = forkChild([&] {
        // The child opens the file first and creates it at 1 MB, the size that the last
        // expectation returns to.
        TestDatabase db(dbDatabase::dbAllAccess, MB, MB, 8192, 1);
        if (!db.open("t", file.c_str())) {
            return 1;
        }
        toParent.send(1);
        uint32_t go;
        toChild.receive(go);
        db.close();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(toParent.receive(ready));
    TestDatabase db(dbDatabase::dbAllAccess, MB, MB, 8192, 1);
    ASSERT_TRUE(db.open("t", file.c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    db.createRecord(3 * MB);
    // No record of the parent survives, so whatever lies beyond the first megabyte is free and
    // could be cut off if nobody else had the file open.
    db.rollback();
    size_t grown = fileSizeOf(file);
    ASSERT_GT(grown, 3 * MB);
    db.close();
    EXPECT_EQ(fileSizeOf(file), grown) << "the other process still maps the tail";
    toChild.send(1);
    EXPECT_EQ(waitChild(child), 0);
    // Exactly the initial size again, as nothing was ever committed; the cut is made by the child,
    // although the parent did the growing.
    EXPECT_EQ(fileSizeOf(file), MB);
    expectCleanAndSound(file);
}

TEST(Sharing, ProcessKilledHoldingTheStartUpBarrierBlocksNobody)
{
    TempDir dir;
    std::string file = cleanFile(dir);
    Pipe pipe;
    pid_t child = forkChild([&] {
        int fd = open(file.c_str(), O_RDWR);
        // The child takes the lock directly on the file byte, without a database object, and 0
        // means that it got it. The system drops a file lock when its process dies, so the open
        // below has nothing to wait for.
        if (dbLockFileByte(fd, dbInitLockByte, true, true) != 0) {
            return 1;
        }
        pipe.send(1);
        pause();
        return 0;
    });
    uint32_t ready;
    ASSERT_TRUE(pipe.receive(ready));
    killChild(child);
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    db.close();
}

// The shared-memory segment of the database file, in /dev/shm.
std::string segmentOf(const std::string& file)
{
    // The name is built from the device and inode numbers of the file, not from its path or the
    // database name. The file must therefore exist before this is called.
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    char name[96];
    snprintf(name, sizeof name, "/dev/shm/zelvo-%lx-%lx", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    return name;
}

// Segments go when nobody uses them any more: after a failed open of the
// only user, and after a process that died is followed by one that closes.
TEST(Sharing, SegmentsGoWithTheirLastUserFailedOrKilled)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    {
        TestDatabase db;
        ASSERT_TRUE(db.open("t", file.c_str()));
        db.close();
    }
    std::string segment = segmentOf(file);
    // The ordinary case first: closing the only user removes the segment.
    EXPECT_NE(access(segment.c_str(), F_OK), 0);

    writeWord(file, 8, 1);  // dirty: a read-only open is refused after it set up the lock
    {
        RecordingDatabase db(dbDatabase::dbReadOnly);
        EXPECT_FALSE(db.open("t", file.c_str()));
        ASSERT_EQ(db.errors.size(), 1u);
        EXPECT_EQ(db.errors[0].second, "Can not open dirty file in read only moode");
        EXPECT_NE(access(segment.c_str(), F_OK), 0) << "the refused open left its segment";
    }

    Pipe pipe;
    pid_t child = forkChild([&] {
        TestDatabase db;
        if (!db.open("t", file.c_str()) || !db.beginTransaction(true)) {
            return 1;
        }
        pipe.send(1);
        pause();
        return 0;
    });
    uint32_t ready = 0;
    ASSERT_TRUE(pipe.receive(ready));
    killChild(child);
    // A killed process cleans nothing up, so the segment must still be there. This also proves
    // that the name worked out above is the right one.
    EXPECT_EQ(access(segment.c_str(), F_OK), 0);
    TestDatabase db;
    ASSERT_TRUE(db.open("t", file.c_str()));
    // The dead process is no longer counted, neither as a user nor as a writer, once the next open
    // has gone through.
    EXPECT_EQ(db.getMonitor()->nUsers, 1);
    EXPECT_EQ(db.getMonitor()->nWriters, 0);
    db.close();
    EXPECT_NE(access(segment.c_str(), F_OK), 0);
}

// An object destroyed without close, its write transaction open, leaves the
// counters as if it had never been: its write lock turns into the recovery
// of its changes, which the next writer makes before it goes on.
TEST(Sharing, ObjectDestroyedInsideAWriteTransactionLeavesNoTrace)
{
    TempDir dir;
    std::string file = dir.path("t.zdb");
    TestDatabase stays;
    ASSERT_TRUE(stays.open("t", file.c_str()));
    ASSERT_TRUE(stays.beginTransaction(false));
    // Remembered from inside a transaction as the count to return to after the abandoned changes
    // are undone.
    uint32_t used = stays.getObjectIndexSize();
    stays.commit();
    {
        TestDatabase gone;
        ASSERT_TRUE(gone.open("t", file.c_str()));
        EXPECT_EQ(stays.getMonitor()->nUsers, 2);
        ASSERT_TRUE(gone.beginTransaction(true));
        // The block ends here with the transaction open, so the destructor alone has to deal with
        // the lock and the user count.
        gone.createRecord(100);
    }
    const dbMonitor* m = stays.getMonitor();
    EXPECT_EQ(m->nUsers, 1);
    EXPECT_EQ(m->nReaders, 0);
    ASSERT_TRUE(stays.beginTransaction(true));  // recovers, then writes
    // Back at the earlier count, so the oid taken by the destroyed object has been released before
    // this transaction creates its own record.
    EXPECT_EQ(stays.getObjectIndexSize(), used);
    stays.createRecord(100);
    stays.commit();
    EXPECT_EQ(m->nWriters, 0);
    EXPECT_EQ(checkDatabase(stays), "");
    stays.close();
}

// The cases give an empty message where the handler does not use it. Error number 28 shows the
// system's own text, 100000 has none and falls back to the number, and the unknown code 99 prints
// nothing. The database is never opened, so the corruption message carries no file name.
TEST(ErrorHandler, PrintsEachCodeAndEndsTheProgramForFatalOnes)
{
    struct Case {
        int code;
        const char* msg;
        int arg;
        const char* text;
        bool fatal;
    } cases[] = {
        {dbDatabase::dbErrQuery, "Unexpected token", 7, "Unexpected token in position 7\n", false},
        {dbDatabase::dbErrArithmetic, "Division by zero", 0, "Division by zero\n", true},
        {dbDatabase::dbErrIndexOutOfRange, "", 12, "Index 12 is out of range\n", true},
        {dbDatabase::dbErrOpen, "Failed to open database monitor", 0, "Failed to open database monitor\n", false},
        {dbDatabase::dbErrFile, "Failed to extend file", 28, "Failed to extend file: No space left on device\n", true},
        {dbDatabase::dbErrFile, "Failed to extend file", 100000, "Failed to extend file: unknown error code 100000\n",
         true},
        {dbDatabase::dbErrNoSpace, "Failed to extend file", 28, "Failed to extend file: No space left on device\n",
         false},
        {dbDatabase::dbErrNoMemory, "", 4096, "Not enough memory: failed to allocate 4096 bytes\n", true},
        {dbDatabase::dbErrDeadlock, "", 0, "Deadlock is caused by upgrading shared locks to exclusive\n", false},
        {dbDatabase::dbErrNullReference, "", 0, "Null object reference is accessed\n", true},
        {dbDatabase::dbErrCorrupted, "string outside its record", 8200,
         "Database file was corrupted: string outside its record (object 8200)\n", false},
        {99, "whatever", 0, "", false},
    };
    for (const Case& c : cases) {
        dbDatabase db;
        if (c.fatal) {
            // The statement runs in a child process, which keeps the test program alive and lets
            // the exit status and the child's stderr be checked.
            EXPECT_EXIT(db.reportError(c.code, c.msg, c.arg), testing::ExitedWithCode(3),
                        testing::ContainsRegex(c.text));
        } else {
            // A code that is not fatal returns, so its output is caught in this process and
            // compared as a whole.
            testing::internal::CaptureStderr();
            db.reportError(c.code, c.msg, c.arg);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), c.text);
        }
    }
}

// A hook that only reports (to `out`, when set) and returns, whatever the code.
class ReturningHook : public dbDatabase {
  public:
    // Descriptor of a pipe's writing end, or -1 when the hook runs in the test's own process and
    // seen is enough.
    int out = -1;
    std::vector<int> seen;

  protected:
    void handleError(int code, const char*, int) override
    {
        seen.push_back(code);
        char c = char(code);
        // A failed write ends the child with 99, a status that no case expects, so it cannot pass
        // for a proper end.
        if (out >= 0 && write(out, &c, 1) != 1) {
            std::_Exit(99);
        }
    }
};

TEST(ErrorHandler, FatalCodesEndTheProcessWhateverTheHookDoes)
{
    // The exit status of a child that reports `code` and then returns 0,
    // with the file error status set to `fileStatus` (-1: left as it is);
    // the hook must have seen the report before the end.
    auto endOf = [](int code, int fileStatus) {
        // What the child keeps in seen is lost with its memory, so the code travels back as one
        // byte through this pipe.
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_t child = forkChild([&] {
            ReturningHook db;
            db.out = fds[1];
            if (fileStatus >= 0) {
                db.setFileErrorExitStatus(fileStatus);
            }
            db.reportError(code, "message", 28);
            return 0;
        });
        // With the parent's copy of the writing end closed, the read below returns 0 instead of
        // waiting when the child ended without writing.
        close(fds[1]);
        // Waiting before reading is fine: a single byte fits into the pipe's buffer, so the child
        // is not held up.
        int status = waitChild(child);
        char seen = 0;
        EXPECT_EQ(read(fds[0], &seen, 1), 1);
        EXPECT_EQ(seen, char(code));
        close(fds[0]);
        return status;
    };
    struct Case {
        int code;
        int ends;      // the exit status by default, or -1: reportError returns
        // Differs from ends just for dbErrFile and dbErrNoMemory, the two codes that use the
        // settable status: 1 instead of 3.
        int endsFile;  // the same with the file error status set to 1
    } cases[] = {
        {dbDatabase::dbErrQuery, -1, -1},
        {dbDatabase::dbErrArithmetic, 3, 3},
        {dbDatabase::dbErrIndexOutOfRange, 3, 3},
        {dbDatabase::dbErrOpen, -1, -1},
        {dbDatabase::dbErrFile, 3, 1},
        {dbDatabase::dbErrNoMemory, 3, 1},
        {dbDatabase::dbErrDeadlock, -1, -1},
        {dbDatabase::dbErrNullReference, 3, 3},
        {dbDatabase::dbErrCorrupted, -1, -1},
        {dbDatabase::dbErrNoSpace, -1, -1},
        {dbDatabase::dbErrRecovery, -1, -1},
        {99, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The test for fatal codes has to agree with what reportError really does.
        EXPECT_EQ(dbIsFatalError(c.code), c.ends >= 0);
        if (c.ends >= 0) {
            EXPECT_EQ(endOf(c.code, -1), c.ends);
            EXPECT_EQ(endOf(c.code, 1), c.endsFile);
        } else {
            // No child is needed here; reaching the next line shows that reportError came back,
            // and seen shows that the hook was called exactly once.
            ReturningHook db;
            db.reportError(c.code, "message", 28);
            EXPECT_EQ(db.seen, std::vector<int>{c.code});
        }
    }
    // Setting 0 has no effect on the outcome: the status stays 3.
    EXPECT_EQ(endOf(dbDatabase::dbErrFile, 0), 3) << "a fatal error never ends as a success";
}

TEST(ErrorHandler, AssertionsNameExpressionUnitAndLine)
{
    TempDir dir;
    TestDatabase db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    // Takes away this thread's context, which endTransaction asserts to be there.
    db.detachThread();
    // The statement runs in a child process, so db stays open here. The four backslashes in the
    // source are two in the pattern, which match the single one in the unit name.
    EXPECT_EXIT(db.endTransaction(), testing::ExitedWithCode(3),
                testing::MatchesRegex("Assertion failed: ctx != NULL, file engine\\\\transaction, line [0-9]+\n"));
    // Gives the thread a new context, so the close that follows has one to work with.
    db.attachThread();
    db.close();
}

}  // namespace
