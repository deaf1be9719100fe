// Damaged files on disk, one kind of damage per row: the work of an
// application (selects of every kind, fetches, an insert, commit, the checker)
// must end with the file refused at open or the damage reported, never with
// a signal, a hang or a heap error (the child runs under the sanitizers and
// an alarm), and nothing may be committed from a damaged transaction.
#include "index/hashtab.h"
#include "index/ttree.h"
#include "testkit/damagekit.h"
#include "testkit/testkit.h"
#include "zelvo/cursor.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bytes to write at a position of the file.
struct Patch {
    size_t pos;
    std::vector<byte> bytes;
};

Patch word(size_t pos, uint32_t value)
{
    Patch p{pos, std::vector<byte>(4)};
    memcpy(p.bytes.data(), &value, 4);
    return p;
}

// Where the seeded file keeps what the rows damage, read through a session.
class Layout {
  public:
    explicit Layout(const std::string& path)
    {
        TestDatabase db(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0, 1);
        EXPECT_TRUE(db.open("damage", path.c_str()));
        EXPECT_TRUE(db.beginTransaction(false));
        base = db.baseAddr;
        table = DamageItem::dbDescriptor.tableId;
        dbCursor<DamageItem> items;
        for (const char* name : {"root", "maple", "oak"}) {
            std::string condition = std::string("name = '") + name + "'";
            items.select(condition.c_str());
            oids.push_back(items.currentId());
        }
        for (int k = 0; k < 2; k++) {
            indexOf[k] = reinterpret_cast<byte*>(db.index[k]) - base;
        }
        for (oid_t oid : oids) {
            positions.push_back(db.indexEntry(oid));
        }
        tablePos = db.indexEntry(table);
        const dbTable* desc = reinterpret_cast<const dbTable*>(db.getRecord(table));
        const dbField* stored = reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(desc) + desc->fields.offs);
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            if (strcmp(reinterpret_cast<const char*>(&stored[i]) + stored[i].name.offs, "number") == 0) {
                numberEntryPos = tablePos + desc->fields.offs + i * sizeof(dbField);
                numberOffset = stored[i].offset;
            }
        }
        for (dbFieldDescriptor* fd = DamageItem::dbDescriptor.allFields; fd != nullptr; fd = fd->nextInTable) {
            if (fd->tTree != 0) {
                oid_t root = reinterpret_cast<const dbTtree::Header*>(db.getInternal(fd->tTree))->root;
                treeRoot = root;
                treeRootPos = db.indexEntry(root) - dbTtreeNode;
                treeHeaderPos = db.indexEntry(fd->tTree) - dbTtreeHeader;
            }
            if (fd->hashTable != 0) {
                hashHeaderPos = db.indexEntry(fd->hashTable) - dbHashTableHeader;
                // The head of the chain of number 3, which the workload searches.
                const auto* hdr = reinterpret_cast<const dbHashTable::Header*>(db.getInternal(fd->hashTable));
                int32_t three = 3;
                uint32_t slot = dbHashTable::hashCode(reinterpret_cast<const byte*>(&three), 4) % hdr->size;
                const oid_t* slots =
                    reinterpret_cast<const oid_t*>(db.getInternal(oid_t(hdr->page + slot / dbHashTable::slotsPerPage)));
                hashItem = slots[slot % dbHashTable::slotsPerPage];
                hashItemPos = db.indexEntry(hashItem) - dbHashItem;
            }
            if (strcmp(fd->name, "name") == 0) {
                nameSlot = fd->storedOffset;
                nameOffs = reinterpret_cast<const dbVarying*>(db.getRecord(oids[1]) + nameSlot)->offs;
            }
            if (strcmp(fd->name, "children") == 0) {
                childrenSlot = fd->storedOffset;
                childrenOffs = reinterpret_cast<const dbVarying*>(db.getRecord(oids[0]) + childrenSlot)->offs;
            }
            if (strcmp(fd->name, "parent") == 0) {
                parentSlot = fd->storedOffset;
            }
        }
        db.commit();
        db.close();
    }

    // Both index arrays' entries of `oid` (the working one is what readers use).
    std::vector<Patch> entry(oid_t oid, uint32_t value) const
    {
        return {word(indexOf[0] + 4 * oid, value), word(indexOf[1] + 4 * oid, value)};
    }

    byte* base;
    oid_t table;
    std::vector<oid_t> oids;        // root, maple, oak
    std::vector<offs_t> positions;  // their records
    size_t indexOf[2];
    offs_t tablePos = 0;
    size_t numberEntryPos = 0;  // the stored field entry of "number", and its offset
    uint32_t numberOffset = 0;
    oid_t treeRoot = 0;
    size_t treeRootPos = 0, treeHeaderPos = 0;
    oid_t hashItem = 0;
    size_t hashHeaderPos = 0, hashItemPos = 0;
    size_t nameSlot = 0, childrenSlot = 0, parentSlot = 0;
    size_t nameOffs = 0;      // where maple's name lies in its record
    size_t childrenOffs = 0;  // where root's children lie in its record
};

void patchFile(const std::string& path, const std::vector<Patch>& patches)
{
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const Patch& p : patches) {
        ASSERT_EQ(pwrite(fd, p.bytes.data(), p.bytes.size(), off_t(p.pos)), ssize_t(p.bytes.size()));
    }
    close(fd);
}

// The committed state: the header's committed root and its index array.
std::vector<byte> committedState(const std::string& path)
{
    std::vector<byte> state;
    int fd = open(path.c_str(), O_RDONLY);
    dbFileHeader h;
    if (fd < 0 || pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h) || h.currentRoot > 1) {
        return state;
    }
    const dbRootRecord& r = h.root[h.currentRoot];
    state.resize(sizeof r + size_t(r.indexUsed < (1u << 20) ? r.indexUsed : 0) * 4);
    memcpy(state.data(), &r, sizeof r);
    ssize_t n = pread(fd, state.data() + sizeof r, state.size() - sizeof r, off_t(r.indexOffset));
    state.resize(sizeof r + size_t(n > 0 ? n : 0));
    close(fd);
    return state;
}

TEST(DamagedFile, EveryKindOfDamageIsRefusedOrReportedAndNothingIsCommitted)
{
    TempDir dir;
    std::string seed = dir.path("seed.zdb");
    seedDamageFile(seed);
    Layout at(seed);
    ASSERT_EQ(at.oids.size(), 3u);
    const size_t root = at.positions[0], maple = at.positions[1], oak = at.positions[2];
    const oid_t rootId = at.oids[0], mapleId = at.oids[1], oakId = at.oids[2];

    struct Case {
        const char* damage;
        std::vector<Patch> patches;
        DamageOutcome expected;
        bool checker = false;  // damage that only the checker can see (it must, after the workload)
    } cases[] = {
        {"record size 0xffffffff", {word(maple, 0xffffffff)}, damageReported},
        {"record size 0", {word(maple, 0)}, damageReported},
        {"record size below its fields", {word(oak, 16)}, damageReported},
        {"record whose next is itself", {word(maple + 4, mapleId)}, damageReported},
        {"next link beyond the object index", {word(maple + 4, 0x7fffff00)}, damageReported},
        {"two records linked in a cycle", {word(oak + 4, mapleId), word(maple + 8, oakId)}, damageReported},
        {"record placed beyond the file", at.entry(mapleId, 0x7ffffff0), damageReported},
        {"record entry naming a T-tree node", at.entry(oakId, offs_t(at.treeRootPos + dbTtreeNode)), damageReported},
        {"record entry marked free", at.entry(oakId, dbFreeHandleMarker), damageReported},
        {"string offset beyond its record", {word(maple + at.nameSlot + 4, 0x00ffffff)}, damageReported},
        {"string size beyond its record", {word(maple + at.nameSlot, 0x7fffffff)}, damageReported},
        {"string without its NUL", {word(maple + at.nameSlot, 2)}, damageReported},
        {"inverse array count made huge", {word(root + at.childrenSlot, 0x40000000)}, damageReported},
        {"inverse array beyond its record", {word(root + at.childrenSlot + 4, 0xfffffff0)}, damageReported},
        {"table's first record beyond the index",
         {word(at.tablePos + offsetof(dbTable, firstRecord), 0x7fffffff)},
         damageReported},
        {"T-tree root beyond the index", {word(at.treeHeaderPos, 0x00fffff0)}, damageReported},
        {"T-tree root naming a record", {word(at.treeHeaderPos, rootId)}, damageReported},
        {"T-tree node linking to itself", {word(at.treeRootPos, at.treeRoot)}, damageReported},
        {"T-tree node with 500 items", {Patch{at.treeRootPos + 10, {0xf4, 0x01}}}, damageReported},
        {"hash table modulus 0", {word(at.hashHeaderPos, 0)}, damageReported},
        {"hash table pages beyond the index", {word(at.hashHeaderPos + 8, 0x7fffff00)}, damageReported},
        {"hash item linking to itself", {word(at.hashItemPos, at.hashItem)}, damageReported},
        {"descriptor's field count made huge",
         {word(at.tablePos + offsetof(dbTable, fields), 0x0fffffff)},
         damageRefused},
        {"working root's used count made huge", {word(16 + 24 + 16, 0xfffffff0)}, damageRefused},
        {"stored field off its type's alignment",
         {word(at.numberEntryPos + offsetof(dbField, offset), at.numberOffset + 1)}, damageRefused},
        // Damage that every reader takes for data: a name that reads "ma"
        // instead of "maple", a byte behind the header, an array off its
        // alignment, a reference to another table's record, a flag of 5.
        {"string with a NUL inside its stored size", {Patch{maple + at.nameOffs + 2, {0}}}, damageReported, true},
        {"non-zero byte in the header page", {Patch{1000, {0x5a}}}, damageReported, true},
        {"inverse array at an odd offset", {word(root + at.childrenSlot + 4, uint32_t(at.childrenOffs + 1))},
         damageReported, true},
        {"reference to the table's descriptor record", {word(maple + at.parentSlot, at.table)}, damageReported, true},
        {"dirty flag neither 0 nor 1", {word(8, 5)}, damageReported, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        std::string path = dir.path("damaged.zdb");
        {
            // A workload that found damage leaves the file unclosed, its
            // commit log beside it: the next case starts from a closed file.
            std::remove((path + "-log").c_str());
            std::string copy = "cp " + seed + " " + path;
            ASSERT_EQ(system(copy.c_str()), 0);
        }
        patchFile(path, c.patches);
        std::vector<byte> before = committedState(path);
        pid_t child = forkChild([&path, &c] {
            alarm(60);  // a hang ends as SIGALRM
            return int(runDamageWorkload(path, c.checker));
        });
        EXPECT_EQ(waitChild(child), int(c.expected));
        if (!c.checker) {  // what readers cannot see does not stop the insert's commit
            EXPECT_EQ(committedState(path), before) << "the committed state changed";
        }
    }
}

TEST(DamagedFile, TheSoundSeedRunsCleanAndCommitsItsInsert)
{
    TempDir dir;
    std::string path = dir.path("seed.zdb");
    seedDamageFile(path);
    std::vector<byte> before = committedState(path);
    pid_t child = forkChild([&path] { return int(runDamageWorkload(path, true)); });
    EXPECT_EQ(waitChild(child), int(damageUnseen));
    EXPECT_NE(committedState(path), before);
}

TEST(DamagedFile, AFileLeftOpenIsRecoveredWhateverItsCleanFlagSays)
{
    // A power cut in a session's first write transaction can leave on the
    // disk the clean flag of the last close, without the working root's
    // pages, beside the file's new size and the commit log. The log says
    // the file was left open: open recovers the working root instead of
    // judging it.
    TempDir dir;
    std::string path = dir.path("left.zdb");
    seedDamageFile(path);
    pid_t writer = forkChild([&path] {
        TestDatabase db(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0, 1);
        if (!db.open("damage", path.c_str())) {
            return 1;
        }
        for (int32_t i = 0; i < 3000; i++) {  // grows the file, never commits
            DamageItem item;
            item.name = "uncommitted";
            item.number = i;
            db.insertRecord(&DamageItem::dbDescriptor, &item);
        }
        std::_Exit(0);  // the crash: no rollback, no close
    });
    ASSERT_EQ(waitChild(writer), 0);
    dbFileHeader h;
    {
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, &h, sizeof h, 0), ssize_t(sizeof h));
        close(fd);
    }
    ASSERT_LT(h.size, 1024u * 1024);  // the header's size is the last close's
    size_t workingUsed =
        offsetof(dbFileHeader, root) + sizeof(dbRootRecord) * (1 - h.currentRoot) + offsetof(dbRootRecord, indexUsed);
    patchFile(path, {word(offsetof(dbFileHeader, dirty), 0), word(workingUsed, 0xfffffff0)});
    std::vector<byte> before = committedState(path);

    pid_t child = forkChild([&path] { return int(runDamageWorkload(path, true)); });
    EXPECT_EQ(waitChild(child), int(damageUnseen));
    EXPECT_NE(committedState(path), before);  // its insert was committed
}

TEST(DamagedFile, BoundsFollowTheIndexAndTheFileAsATransactionGrowsThem)
{
    // The checks compare against the view's bounds: growth of the object
    // index and of the file inside a transaction must move them along.
    TempDir dir;
    std::string path = dir.path("grow.zdb");
    seedDamageFile(path);
    TestDatabase db(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0, 1);
    ASSERT_TRUE(db.open("damage", path.c_str()));
    const size_t added = 3000;  // past the 9216 entries of the index and the 512 KiB of the file
    std::vector<std::string> names;
    for (size_t i = 0; i < added; i++) {
        names.push_back("item" + std::to_string(i));
    }
    for (size_t i = 0; i < added; i++) {
        DamageItem item;
        item.name = names[i].c_str();
        item.number = int32_t(i);
        ASSERT_NE(db.insertRecord(&DamageItem::dbDescriptor, &item), 0u);
    }
    dbCursor<DamageItem> items;
    EXPECT_EQ(items.select("name like 'item%'"), added);
    EXPECT_FALSE(db.status().damaged);
    db.commit();
    EXPECT_EQ(items.select("number = 2999"), 1u);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

}  // namespace

namespace {

// Counts damage reports instead of printing them.
class DamageCounter : public TestDatabase {
  public:
    using TestDatabase::TestDatabase;
    int reports = 0;

  protected:
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrCorrupted) {
            reports += 1;
            return;
        }
        TestDatabase::handleError(code, msg, arg);
    }
};

TEST(DamageStatus, DamageFailsItsTransactionAndLeavesANoticeUntilCleared)
{
    TempDir dir;
    DamageCounter db;
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    ASSERT_TRUE(db.beginTransaction(true));
    oid_t kept = db.createRecord(64);
    ASSERT_TRUE(db.commit());

    ASSERT_TRUE(db.beginTransaction(true));
    oid_t lost = db.createRecord(64);
    db.getRecord(oid_t(1) << 30);  // no such object
    db.getRecord(oid_t(1) << 30);  // its echo is not reported again
    dbTransactionStatus s = db.status();
    EXPECT_TRUE(s.damaged);
    EXPECT_TRUE(s.damageNotice);
    EXPECT_EQ(s.writeError, 0);
    EXPECT_EQ(db.reports, 1);
    EXPECT_FALSE(db.commit()) << "a damaged transaction is rolled back";

    EXPECT_FALSE(db.status().damaged) << "the next transaction starts sound";
    EXPECT_TRUE(db.status().damageNotice) << "the notice outlives its transaction";
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_TRUE(db.indexEntry(lost) & dbFreeHandleMarker) << "nothing of it was committed";
    EXPECT_FALSE(db.indexEntry(kept) & dbFreeHandleMarker);
    EXPECT_TRUE(db.commit());
    db.clearDamageNotice();
    s = db.status();
    EXPECT_FALSE(s.damaged || s.damageNotice || s.writeError != 0);

    // Another thread's state is its own: damage there leaves this one's clear.
    std::thread other([&db] {
        EXPECT_FALSE(db.status().damageNotice) << "a thread that never used the database";
        db.attachThread();
        ASSERT_TRUE(db.beginTransaction(false));
        db.getRecord(oid_t(1) << 30);
        EXPECT_TRUE(db.status().damaged);
        db.commit();
        db.detachThread();
    });
    other.join();
    EXPECT_FALSE(db.status().damageNotice);
    EXPECT_EQ(db.reports, 2);
    db.close();
}

}  // namespace
