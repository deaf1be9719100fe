// Allocation of space and object ids, and what commit and rollback make of it.
#include "testkit/testkit.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>

namespace {

const size_t MB = 1024 * 1024;

// Each test calls open() first, which leaves a write transaction running. TearDown ends that
// transaction and runs the integrity check, so a test that commits or rolls back midway must begin
// another before it returns.
class Alloc : public testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<TestDatabase> db;
    bool rawSpace = false;  // the test allocated space no object owns: roll it back

    // The defaults give two index arrays of 65536 four-byte entries, 524288 bytes together. The
    // positions and the growth thresholds that the tests expect depend on these sizes.
    void open(size_t initSize = 4 * MB, size_t quantum = 4 * MB, size_t indexSize = 65536)
    {
        db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, initSize, quantum, indexSize, 1);
        ASSERT_TRUE(db->open("firmbook", dir.path("firmbook.zdb").c_str()));
        ASSERT_TRUE(db->beginTransaction(true));
    }
    void TearDown() override
    {
        if (db && db->isOpen()) {
            if (rawSpace) {
                // Raw space has its bitmap bits set but no index entry, so the checker would
                // report quanta that are marked allocated and used by no object. Rolling back
                // clears those bits before the check.
                db->rollback();
            }
            db->commit();
            EXPECT_EQ(checkDatabase(*db), "");
            db->close();
        }
    }
};

TEST_F(Alloc, NextFitPlacesObjectsBackToBackAcrossBytesAndReusesFreedRuns)
{
    open();
    rawSpace = true;
    offs_t first = db->allocateSpace(16);
    // 536576 is the header page (4096) plus both index arrays (524288) plus two bitmap pages
    // (8192); the metatable record takes the next 880 bytes.
    EXPECT_EQ(first, 536576u + 880u) << "the first free quantum follows the metatable record";
    // The first allocation copied its bitmap page (to the next page boundary);
    // from here on the page is the transaction's own.
    offs_t copy = db->indexEntry(3) - dbPageObject;
    // The first allocation ends at 537472, and the next page boundary is 132 * 4096 = 540672. The
    // cursor moves on past the copy, so the gap before it is not used by the allocations that
    // follow.
    EXPECT_EQ(copy, 540672u);
    offs_t a = db->allocateSpace(40);  // 3 quanta, crossing into the next bitmap byte
    EXPECT_EQ(a, copy + 4096);
    a = db->allocateSpace(40);
    offs_t b = db->allocateSpace(200);
    offs_t c = db->allocateSpace(16);
    EXPECT_EQ(b, a + 48);
    // Sizes round up to quanta of 16 bytes: 40 bytes take 48, and 200 bytes take 13 quanta, or
    // 208.
    EXPECT_EQ(c, b + 208);
    db->freeSpace(b, 200);
    EXPECT_FALSE(db->isAllocated(b));
    EXPECT_TRUE(db->isAllocated(c));
    EXPECT_EQ(db->allocateSpace(200), b) << "a free below the cursor rewinds it";
    db->rollback();
    EXPECT_FALSE(db->isAllocated(first)) << "rollback frees what the transaction allocated";
    ASSERT_TRUE(db->beginTransaction(true));
}

TEST_F(Alloc, PageSizedRequestsStartOnAPageBoundary)
{
    open();
    rawSpace = true;
    offs_t small = db->allocateSpace(16);
    offs_t page = db->allocateSpace(4096);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_GT(page, small);
    offs_t odd = db->allocateSpace(4112);
    EXPECT_EQ(odd, page + 4096) << "4112 bytes are not page-sized: no alignment";
    // A page-sized hole of 8 KB starting mid-page: a 4096-byte request must not
    // start inside it, only at its page boundary.
    offs_t x = db->allocateSpace(16);
    offs_t hole = db->allocateSpace(8192);
    db->allocateSpace(16);
    db->freeSpace(x, 16);
    db->freeSpace(hole, 8192);
    offs_t again = db->allocateSpace(4096);
    EXPECT_EQ(again % 4096, 0u);
    EXPECT_GE(again, x);
}

TEST_F(Alloc, FreeingAcrossBitmapPagesAndReuse)
{
    open(0, 4 * MB, 0);  // a small index: free space starts low in bitmap page 2
    rawSpace = true;
    offs_t big = db->allocateSpace(500 * 1024);
    EXPECT_LT(big, 524288u);
    EXPECT_GT(big + 500 * 1024, 524288u + 4096) << "an object that crosses a bitmap page boundary";
    EXPECT_TRUE(db->isAllocated(524288));
    db->freeSpace(big, 500 * 1024);
    EXPECT_FALSE(db->isAllocated(524288));
    EXPECT_FALSE(db->isAllocated(big));
    EXPECT_FALSE(db->isAllocated(big + 500 * 1024 - 16));
    EXPECT_EQ(db->pageHoleBound[2], dbStore::unknownHoleBound);
    EXPECT_EQ(db->pageHoleBound[3], dbStore::unknownHoleBound);
}

TEST_F(Alloc, GrowthPastTheBitmapEndAddsPagesAndExtendsTheFile)
{
    open();
    EXPECT_EQ(db->indexEntry(4), dbFreeHandleMarker);
    // A record's kind is 0, so its index entry is the plain file position. The request exceeds the
    // whole 4 MB file, which forces one extension by the 4 MB quantum.
    offs_t pos = db->indexEntry(db->createRecord(4 * MB + 16));
    EXPECT_LT(pos, 1 * MB) << "the object starts in the free tail of the last old page";
    EXPECT_EQ(db->getHeader()->size, 8 * MB);
    EXPECT_STREQ(db->getNameBuffer(), "firmbook.2");
    EXPECT_EQ(db->getMappedVersion(), 2);
    // Oids 2 to 12 are then eleven bitmap pages covering 5.5 MB. The bitmap may end before the 8
    // MB file does, as long as it covers every used quantum.
    for (oid_t p = 4; p < 13; p++) {
        EXPECT_EQ(db->indexEntry(p) & dbInternalObjectMarker, unsigned(dbPageObject)) << p;
    }
    EXPECT_EQ(db->indexEntry(13), dbFreeHandleMarker);
    EXPECT_EQ((db->indexEntry(4) - dbPageObject) % 4096, 0u);
    // With a size of 4 MB + 16, this is the object's last quantum.
    EXPECT_TRUE(db->isAllocated(pos + 4 * MB));
    db->commit();
    EXPECT_EQ(checkDatabase(*db), "");
    ASSERT_TRUE(db->beginTransaction(true));
}

TEST_F(Alloc, RequestLargerThanTheExtensionQuantumGetsEnoughPages)
{
    open(1 * MB, 1 * MB, 8192);
    offs_t pos = db->indexEntry(db->createRecord(5 * MB));
    // A single 1 MB extension would give only 2 MB, so growth has to follow the request and not
    // just the quantum.
    EXPECT_GE(db->getHeader()->size, pos + 5 * MB);
    EXPECT_TRUE(db->isAllocated(pos + 5 * MB - 16));
    db->commit();
    EXPECT_EQ(checkDatabase(*db), "");
    ASSERT_TRUE(db->beginTransaction(true));
    // The space is usable once freed.
    oid_t id = db->createRecord(16);
    EXPECT_GE(id, dbFirstRecordId);
}

// An object larger than the bitmap pages the file had can describe, into a
// new file and into one that holds data already, in one commit; then the
// allocator must go on finding room behind it and the file must check sound.
// Growth may leave bitmap pages that describe more than the file holds (7 MB
// into a new 4 MB file does): a sound state, committed like any other, from
// which the next allocation that does not fit grows the file again.
TEST_F(Alloc, ObjectsOfAnySizeFitIntoNewAndFilledFiles)
{
    struct Case {
        size_t size;
        size_t seedRecords;
        bool reopen;  // the second object in a later session
    };
    for (Case c : {Case{5 * MB, 0, false}, Case{10 * MB, 0, false}, Case{100 * MB, 0, false},
                   Case{5 * MB, 20000, false}, Case{10 * MB, 20000, false}, Case{100 * MB, 20000, false},
                   Case{7 * MB, 0, false}, Case{7 * MB, 0, true}, Case{3 * MB + 16, 60000, false}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes behind " << c.seedRecords << " records"
                                        << (c.reopen ? ", reopened" : ""));
        TempDir caseDir;
        std::string path = caseDir.path("firmbook.zdb");
        TestDatabase d(dbDatabase::dbAllAccess, 4 * MB, 4 * MB, 65536, 1);
        ASSERT_TRUE(d.open("firmbook", path.c_str()));
        ASSERT_TRUE(d.beginTransaction(true));
        for (size_t i = 0; i < c.seedRecords; i++) {
            d.createRecord(96 + i % 200);
        }
        ASSERT_TRUE(d.commit());
        ASSERT_TRUE(d.beginTransaction(true));
        oid_t big = d.createRecord(c.size);
        if (c.reopen) {
            ASSERT_TRUE(d.commit());
            d.close();
            ASSERT_TRUE(d.open("firmbook", path.c_str()));
            ASSERT_TRUE(d.beginTransaction(true));
        }
        oid_t second = d.createRecord(c.size);
        for (int i = 0; i < 1000; i++) {
            d.createRecord(4096 + 16);
        }
        EXPECT_FALSE(d.status().damaged);
        ASSERT_TRUE(d.commit());
        EXPECT_FALSE(d.status().damageNotice);
        EXPECT_EQ(checkDatabase(d), "");
        ASSERT_TRUE(d.beginTransaction(false));
        EXPECT_EQ(reinterpret_cast<dbRecord*>(d.getRecord(big))->size, c.size);
        EXPECT_EQ(reinterpret_cast<dbRecord*>(d.getRecord(second))->size, c.size);
        d.commit();
        d.close();
        std::string problems;
        dbDatabase checker(dbDatabase::dbReadOnly);
        EXPECT_EQ(checker.checkFile(path.c_str(), problems), 0) << problems;
    }
}

// An index entry with bit 31 set names a free oid, so no object may start at
// 2 GB or beyond. Objects of gigabytes start below it, the bitmap pages they
// need included, and what cannot start there is the limit (code 6, which ends
// the program) before the file grows. The objects' bytes are never written:
// the file stays sparse.
TEST_F(Alloc, ObjectsOfGigabytesStartBelowTwoGigabytesOrMeetTheLimit)
{
    const size_t GB = 1024 * MB;
    auto startsBelowTheLimit = [](TestDatabase& d, oid_t oid) {
        offs_t e = d.indexEntry(oid);
        return !(e & dbFreeHandleMarker) && e >= dbPageSize;
    };
    struct Case {
        size_t size;
        size_t seedRecords;
    };
    for (Case c : {Case{2 * GB + 16, 0}, Case{2500 * MB, 20000}, Case{3900 * MB, 0}}) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes behind " << c.seedRecords << " records");
        TempDir caseDir;
        std::string path = caseDir.path("firmbook.zdb");
        TestDatabase d(dbDatabase::dbAllAccess, 4 * MB, 4 * MB, 65536, 1);
        ASSERT_TRUE(d.open("firmbook", path.c_str()));
        ASSERT_TRUE(d.beginTransaction(true));
        for (size_t i = 0; i < c.seedRecords; i++) {
            d.createRecord(96 + i % 200);
        }
        ASSERT_TRUE(d.commit());
        ASSERT_TRUE(d.beginTransaction(true));
        oid_t big = d.createRecord(c.size);
        EXPECT_TRUE(startsBelowTheLimit(d, big)) << std::hex << d.indexEntry(big);
        EXPECT_EQ(reinterpret_cast<dbRecord*>(d.getRecord(big))->size, c.size);
        oid_t p = dbFirstBitmapPageId;
        for (; p < dbFirstRecordId && d.indexEntry(p) != dbFreeHandleMarker; p++) {
            ASSERT_TRUE(startsBelowTheLimit(d, p)) << "bitmap page " << p << std::hex << ": " << d.indexEntry(p);
        }
        EXPECT_GT(size_t(p - dbFirstBitmapPageId) * dbBitmapPageCoverage, d.indexEntry(big) + c.size)
            << "the bitmap covers the object";
        for (int i = 0; i < 200; i++) {
            EXPECT_TRUE(startsBelowTheLimit(d, d.createRecord(64 + i)));
        }
        EXPECT_FALSE(d.status().damaged);
        ASSERT_TRUE(d.commit());
        EXPECT_EQ(checkDatabase(d), "");
        d.close();
        std::string problems;
        dbDatabase checker(dbDatabase::dbReadOnly);
        EXPECT_EQ(checker.checkFile(path.c_str(), problems), 0) << problems;
    }
    // Where nothing can start below the limit, or end in the file, the
    // allocation stops the program and the file has not grown for it.
    for (size_t second : {size_t(1500) * MB, size_t(4200) * MB}) {
        TempDir caseDir;
        std::string path = caseDir.path("firmbook.zdb");
        std::string errPath = caseDir.path("stderr");
        pid_t child = forkChild([&] {
            if (freopen(errPath.c_str(), "w", stderr) == nullptr) {
                return 1;
            }
            TestDatabase d(dbDatabase::dbAllAccess, 4 * MB, 4 * MB, 65536, 1);
            if (!d.open("firmbook", path.c_str()) || !d.beginTransaction(true)) {
                return 1;
            }
            if (second < 4 * GB) {
                d.createRecord(2500 * MB);
            }
            fprintf(stderr, "size %zu\n", size_t(d.getHeader()->size));
            d.createRecord(second);
            return 0;
        });
        int status = waitChild(child);
        std::ifstream in(errPath);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 3) << out;
        std::string before = out.substr(0, out.find('\n'));
        size_t asked = std::min(second, size_t(UINT32_MAX));  // the argument has 32 bits
        EXPECT_EQ(out, before + "\nNot enough memory: failed to allocate " + std::to_string(asked) + " bytes\n");
        EXPECT_EQ("size " + std::to_string(std::filesystem::file_size(path)), before) << "the file grew";
    }
}

// A disk with room for what a request needs but not for the doubling: the
// file grows by what is needed; with room for less, the growth is refused as
// a full disk (the transaction fails, the file keeps its size).
TEST_F(Alloc, AFullDiskGrowsTheFileByWhatTheRequestNeedsOrRefusesIt)
{
    struct Room : dbFileSystem {
        size_t bytes = 0;
        int reserve(int fd, off_t size) override
        {
            return size_t(size) > bytes ? ENOSPC : dbFileSystem::reserve(fd, size);
        }
    };
    for (size_t room : {7 * MB, 5 * MB}) {
        SCOPED_TRACE(testing::Message() << "room for " << room << " bytes");
        TempDir caseDir;
        std::string path = caseDir.path("firmbook.zdb");
        Room fs;
        fs.bytes = room;
        TestDatabase d(dbDatabase::dbAllAccess, 4 * MB, 4 * MB, 65536, 1);
        d.setFileSystem(&fs);
        ASSERT_TRUE(d.open("firmbook", path.c_str()));
        ASSERT_TRUE(d.beginTransaction(true));
        oid_t big = d.createRecord(5 * MB);  // needs about 6 MB; doubling would make 8
        size_t grown = d.getHeader()->size;
        if (room > 6 * MB) {
            EXPECT_FALSE(d.status().damaged);
            EXPECT_LE(d.getHeader()->size, room);
            EXPECT_GE(d.getHeader()->size, d.indexEntry(big) + 5 * MB);
            ASSERT_TRUE(d.commit());
            EXPECT_EQ(checkDatabase(d), "");
        } else {
            EXPECT_FALSE(d.commit());
            EXPECT_EQ(d.status().writeError, ENOSPC);
        }
        d.close();
        EXPECT_EQ(std::filesystem::file_size(path), room > 6 * MB ? grown : 4 * MB);
    }
}

TEST_F(Alloc, FreeOidsAreReusedLastInFirstOut)
{
    open();
    while (db->allocateId() < 9001) {}
    EXPECT_EQ(db->allocateId(), 9002u);
    // Frees 9000 and 9001 in ascending order, which leaves 9001 at the head of the list. Once both
    // are taken again, allocation goes on with the unused oid 9003.
    db->freeId(9000, 2);
    EXPECT_EQ(db->allocateId(), 9001u);
    EXPECT_EQ(db->allocateId(), 9000u);
    EXPECT_EQ(db->allocateId(), 9003u);
    // Leave no oid with a stale entry behind for the checker.
    for (oid_t o = dbFirstRecordId; o < 9004; o++) {
        // Every oid below the used count must be free or name a valid object. Each one gets its
        // own quantum and a record size of 16, since the checker rejects a size smaller than the
        // record header.
        db->currIndex[o] = db->allocateSpace(16);
        reinterpret_cast<dbRecord*>(db->baseAddr + db->currIndex[o])->size = 16;
    }
}

TEST_F(Alloc, InternalObjectsAreCopiedOnWriteAndFreedAtCommitOrAtTheNextCheckpoint)
{
    open();
    // A page is logged as a copy of its committed version, which stays until
    // a checkpoint; a smaller node is logged whole and its old place freed.
    struct Case {
        dbInternalObject kind;
        bool deferred;
    };
    oid_t node = 0;
    bool first = true;  // open() began a write transaction
    for (Case c : {Case{dbPageObject, true}, Case{dbTtreeNode, false}}) {
        SCOPED_TRACE(c.kind);
        db->setCheckpointSize(dbCheckpointSize);
        if (!first) {
            ASSERT_TRUE(db->beginTransaction(true));
        }
        first = false;
        node = db->allocateInternal(c.kind);
        EXPECT_EQ(db->indexEntry(node) & dbInternalObjectMarker, unsigned(c.kind));
        db->commit();
        ASSERT_TRUE(db->beginTransaction(true));
        offs_t before = db->indexEntry(node);
        db->writableInternal(node)[0] = 1;
        offs_t after = db->indexEntry(node);
        EXPECT_NE(before, after);
        EXPECT_TRUE(db->isAllocated(before - c.kind)) << "the committed version stays until commit";
        db->commit();
        ASSERT_TRUE(db->beginTransaction(false));
        EXPECT_EQ(db->isAllocated(before - c.kind), c.deferred);
        EXPECT_EQ(db->getInternal(node)[0], 1);
        db->commit();
        if (!c.deferred) {
            continue;  // its old place is free, and may be taken again at once
        }
        // A commit that writes the file directly checkpoints: the deferred
        // space goes, and what it replaces itself is freed at once.
        db->setCheckpointSize(1);
        ASSERT_TRUE(db->beginTransaction(true));
        db->writableInternal(node)[0] = 2;
        db->commit();
        ASSERT_TRUE(db->beginTransaction(false));
        EXPECT_FALSE(db->isAllocated(before - c.kind));
        EXPECT_FALSE(db->isAllocated(after - c.kind));
        EXPECT_EQ(db->getInternal(node)[0], 2);
        db->commit();
    }
    db->commit();
    ASSERT_TRUE(db->beginTransaction(true));
    db->freeInternal(node);
    EXPECT_TRUE(db->indexEntry(node) & dbFreeHandleMarker);
}

TEST_F(Alloc, IndexArrayGrowsTo131072EntriesAndCommitGivesTheNextRootOneToo)
{
    open();
    for (int i = 0; i < 70000; i++) {
        db->createRecord(16);
    }
    const dbFileHeader* h = db->getHeader();
    uint32_t w = 1 - h->currentRoot;
    // The 70000 records bring the used count to 8194 + 70000 = 78194, past the 65536 entries of
    // the first array, so the capacity doubles. Until commit only the working root w has the
    // larger array.
    EXPECT_EQ(h->root[w].indexCapacity, 131072u);
    offs_t oldCommitted = h->root[1 - w].indexOffset;
    db->commit();
    h = db->getHeader();
    EXPECT_EQ(h->currentRoot, w);
    EXPECT_EQ(h->root[0].indexCapacity, 131072u);
    EXPECT_EQ(h->root[1].indexCapacity, 131072u);
    EXPECT_EQ(h->root[w].indexUsed, 8194u + 70000u);
    // After the commit w is the current root, and the other root must have left its old, smaller
    // array for one of the new capacity.
    EXPECT_NE(h->root[1 - w].indexOffset, oldCommitted);
    EXPECT_EQ(checkDatabase(*db), "");
    ASSERT_TRUE(db->beginTransaction(true));
    db->createRecord(16);
}

TEST_F(Alloc, RollbackOfAnIndexGrowthLeavesArrayAndBitmapInAgreement)
{
    open(0, 4 * MB, 0);
    oid_t kept = db->createRecord(32);
    db->commit();
    ASSERT_TRUE(db->beginTransaction(true));
    db->writableWords(kept)[0] = 5;
    for (int i = 0; i < 20000; i++) {
        db->createRecord(48);  // reuses the old array's place once it is freed
    }
    // More than 28000 oids are in use here, so the working array must have been replaced, and the
    // rollback has to undo that move as well as the new records.
    EXPECT_GT(db->getHeader()->root[1 - db->getHeader()->currentRoot].indexCapacity, 9216u);
    db->rollback();
    EXPECT_EQ(checkDatabase(*db), "");
    ASSERT_TRUE(db->beginTransaction(true));
    EXPECT_EQ(db->words(kept)[0], 0u);
    // Getting the very next oid shows that the used count went back and that none of the 20000
    // oids stayed on the free list.
    EXPECT_EQ(db->createRecord(16), kept + 1);
}

TEST_F(Alloc, RollbackRestoresIndexUsedCountAndFreeList)
{
    open();
    oid_t a = db->createRecord(16);
    oid_t b = db->createRecord(16);
    db->commit();
    ASSERT_TRUE(db->beginTransaction(true));
    db->removeRawRecord(a);
    db->commit();  // a is on the free list now
    const dbFileHeader* h = db->getHeader();
    // Copied by value, because the root records in the header change with later transactions.
    dbRootRecord before = h->root[h->currentRoot];
    ASSERT_TRUE(db->beginTransaction(true));
    EXPECT_EQ(db->createRecord(16), a);
    // The free list is empty by now, so this record takes a new oid and raises indexUsed. Together
    // with the reuse of a and the write to b, the rollback has three kinds of change to undo.
    db->createRecord(16);
    db->writableWords(b)[0] = 3;
    db->rollback();
    h = db->getHeader();
    const dbRootRecord& working = h->root[1 - h->currentRoot];
    EXPECT_EQ(working.indexUsed, before.indexUsed);
    EXPECT_EQ(working.freeIdList, a);
    ASSERT_TRUE(db->beginTransaction(true));
    EXPECT_EQ(db->words(b)[0], 0u);
    EXPECT_TRUE(db->indexEntry(a) & dbFreeHandleMarker);
}

TEST_F(Alloc, CommitWithoutChangesKeepsTheRoot)
{
    open();
    db->commit();
    // Read after the first commit, so the result does not depend on whether opening the database
    // left changes to commit.
    uint32_t root = db->getHeader()->currentRoot;
    ASSERT_TRUE(db->beginTransaction(true));
    db->commit();
    EXPECT_EQ(db->getHeader()->currentRoot, root);
    ASSERT_TRUE(db->beginTransaction(true));
    db->createRecord(16);
    db->commit();
    // A commit with changes switches between roots 0 and 1; the empty one above must not.
    EXPECT_EQ(db->getHeader()->currentRoot, 1 - root);
    ASSERT_TRUE(db->beginTransaction(true));
}

}  // namespace
