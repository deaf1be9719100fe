// Which files open may initialise: nothing but (part of) what initialising
// writes. Built from the bytes of a real new file, its initialized word
// cleared as a crash inside initialisation leaves it.
#include "storage/headercheck.h"
#include "testkit/testkit.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

namespace {

const size_t capacity = 9216;  // a default database's index

std::string newFileBytes()
{
    TempDir dir;
    TestDatabase db;
    EXPECT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    db.close();
    std::ifstream in(dir.path("t.zdb"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With the initialized word cleared, indexCapacity decides where the arrays, bitmap pages and
// metatable may lie, so it has to match the capacity the file was created with.
dbFileState stateOf(const std::string& bytes, size_t indexCapacity = capacity)
{
    return dbExamineFile(reinterpret_cast<const byte*>(bytes.data()), bytes.size(), indexCapacity, false).state;
}

TEST(ExamineFile, OnlyWhatInitialisingWritesMakesAFileUnused)
{
    const std::string fresh = newFileBytes();
    // The unchanged file must pass as a database, so that each verdict below comes from the
    // cleared word and the case's own change.
    ASSERT_EQ(stateOf(fresh), dbFileState::database);
    // For 9216 entries the arrays start at 4096 and 40960 and the bitmap pages at 77824.
    dbInitialLayout layout(capacity);
    auto word = [](std::string& b, size_t pos) -> uint32_t& { return *reinterpret_cast<uint32_t*>(&b[pos]); };
    struct Case {
        const char* what;
        std::function<void(std::string&)> change;
        dbFileState state;
        // Only the last case overrides this: 65536 entries would put the second array at 266240,
        // so the root records, which name 40960, no longer match.
        size_t indexCapacity = capacity;
    } cases[] = {
        {"whole layout", [](std::string&) {}, dbFileState::unused},
        {"header page missing", [](std::string& b) { std::fill(b.begin(), b.begin() + dbPageSize, 0); },
         dbFileState::unused},
        {"bitmap and metatable missing",
         [&](std::string& b) { std::fill(b.begin() + layout.bitmapPos, b.begin() + layout.end, 0); },
         dbFileState::unused},
        {"short file of zeros", [](std::string& b) { b.assign(10, '\0'); }, dbFileState::unused},
        {"short file with a byte",
         [](std::string& b) {
             // Ten bytes are too few for a header, so the verdict rests on whether they are all
             // zero.
             b.assign(10, '\0');
             b[3] = 1;
         },
         dbFileState::damaged},
        {"a byte after the metatable", [&](std::string& b) { b[layout.end + 16] = 1; }, dbFileState::damaged},
        {"a byte at the file's end", [](std::string& b) { b.back() = 1; }, dbFileState::damaged},
        {"an oid beyond the reserved ones",
         [&](std::string& b) { word(b, layout.arrayPos[0] + 4 * dbFirstRecordId) = 123456; }, dbFileState::damaged},
        {"header counts more oids", [&](std::string& b) { word(b, 16 + 16) = dbFirstRecordId + 1; },
         dbFileState::damaged},
        {"layout of another index size", [](std::string&) {}, dbFileState::damaged, 65536},
    };
    for (const Case& c : cases) {
        std::string bytes = fresh;
        // Cleared before the change runs, because a case may shrink the string to 10 bytes, which
        // would leave offset 12 outside it. The zero sends dbExamineFile to the unused-file test
        // instead of the full header check.
        word(bytes, 12) = 0;  // the initialized word
        c.change(bytes);
        EXPECT_EQ(stateOf(bytes, c.indexCapacity), c.state) << c.what;
    }
}

}  // namespace
