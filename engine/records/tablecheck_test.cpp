// The table checks of the integrity checker: faults planted in place, the
// way a faulty engine would leave them, are each reported.
#include "schema/symtab.h"
#include "testkit/nodes.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Each test repairs what it broke, so that the check at the end passes.
class TableChecks : public testing::Test {
  protected:
    // dir stands before db because members are destroyed in reverse order: the database object
    // goes first, and its directory is still there while it does.
    TempDir dir;
    TestDatabase db;
    dbTableDescriptor* table = &Node::dbDescriptor;

    void SetUp() override { ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str())); }
    // Commits first because the tests leave their repairs in an open transaction; the check then
    // runs on the committed state and must find no problem.
    void TearDown() override
    {
        db.commit();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
    // Looks the record up on each call, so the tests hold no pointer to it across a commit.
    dbTable* tableRecord() { return reinterpret_cast<dbTable*>(db.getRecord(table->tableId)); }
    // Returns the new record's oid. The default parent of 0 makes a node without a parent.
    oid_t insert(const char* label, oid_t parent = 0)
    {
        Node n;
        n.label = label;
        n.parent = dbReference<Node>(parent);
        return db.insertRecord(table, &n);
    }
};

TEST_F(TableChecks, SeeBrokenChainsAndInverses)
{
    oid_t parent = insert("p");
    oid_t child = insert("c", parent);
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    ASSERT_TRUE(db.beginTransaction(true));
    // Break things the way a faulty engine would, in place.
    byte* p = db.getRecord(parent);
    // Empties the parent's children by their length alone, so the child's oid stays in the record
    // and setting size back to 1 restores the list. The child still names its parent, which makes
    // the pair one-sided.
    reinterpret_cast<dbVarying*>(p + table->findField(dbSymbolTable::intern("children"))->storedOffset)->size = 0;
    // Two rows exist, so the count becomes 3 and disagrees with the chain.
    tableRecord()->nRows += 1;
    db.commit();
    std::string problems = checkDatabase(db);
    EXPECT_NE(problems.find("whose children does not refer back"), std::string::npos) << problems;
    EXPECT_NE(problems.find("records on the row chain, 3 counted"), std::string::npos) << problems;
    // Repair, so that the fixture's own check passes.
    ASSERT_TRUE(db.beginTransaction(true));
    reinterpret_cast<dbVarying*>(db.getRecord(parent)
                                 + table->findField(dbSymbolTable::intern("children"))->storedOffset)
        ->size = 1;
    tableRecord()->nRows -= 1;
    (void)child;
}

TEST_F(TableChecks, SeeAStringWhoseSizeDisagreesWithItsText)
{
    oid_t a = insert("abcdef");
    db.commit();
    ASSERT_TRUE(db.beginTransaction(true));
    byte* rec = db.writableRecord(a);
    // A copy of the slot: offs counts from the start of the record, so it still fits after the
    // commit, when rec is fetched again.
    dbVarying label =
        *reinterpret_cast<dbVarying*>(rec + table->findField(dbSymbolTable::intern("label"))->storedOffset);
    rec[label.offs + 3] = '\0';  // readers now see "abc"
    db.commit();
    std::string problems = checkDatabase(db);
    EXPECT_NE(problems.find("Node " + std::to_string(a)
                            + ": string label of 7 bytes holds a NUL at byte 3 (its text reads shorter)"),
              std::string::npos)
        << problems;
    ASSERT_TRUE(db.beginTransaction(true));
    rec = db.writableRecord(a);
    rec[label.offs + 3] = 'd';
}

TEST_F(TableChecks, VerifyEachDescriptorRecordAgainstItself)
{
    insert("a");
    db.commit();
    ASSERT_TRUE(db.beginTransaction(true));
    auto* meta = reinterpret_cast<dbTable*>(db.writableRecord(dbMetatableId));
    // One less than the Metatable's five top-level fields; the repair puts 5 back.
    meta->nColumns = 4;
    auto* desc = reinterpret_cast<dbTable*>(db.writableRecord(table->tableId));
    dbField* fields = reinterpret_cast<dbField*>(reinterpret_cast<byte*>(desc) + desc->fields.offs);
    uint32_t offset = fields[0].offset;
    uint32_t fixedSize = desc->fixedSize;
    // fields[0] is label, 8 bytes wide. Starting it at fixedSize places all of it behind the fixed
    // part, whatever that size is.
    fields[0].offset = fixedSize;
    db.commit();
    std::string problems = checkDatabase(db);
    EXPECT_NE(problems.find("Metatable: 4 columns recorded, but 5 fields are at the top level"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("field label (offset " + std::to_string(fixedSize) + ", size 8) lies outside"),
              std::string::npos)
        << problems;
    // Repair, so that the fixture's own check passes.
    ASSERT_TRUE(db.beginTransaction(true));
    reinterpret_cast<dbTable*>(db.writableRecord(dbMetatableId))->nColumns = 5;
    desc = reinterpret_cast<dbTable*>(db.writableRecord(table->tableId));
    reinterpret_cast<dbField*>(reinterpret_cast<byte*>(desc) + desc->fields.offs)[0].offset = offset;
}

}  // namespace
