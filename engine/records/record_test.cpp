// Record insert, update and remove: row chains, inverse references, and what
// rollback leaves behind.
#include "zelvo/datetime.h"
#include "testkit/nodes.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace {

// Tests start with an insert where they can, because insertRecord begins the write transaction
// itself. updateRecord and removeRecord do not, so after a commit or rollback a test calls
// beginTransaction(true) before using them.
class Records : public testing::Test {
  protected:
    // Declared ahead of db: members are destroyed in reverse order, so the directory outlives the
    // database whose file lies in it.
    TempDir dir;
    TestDatabase db;
    dbTableDescriptor* table = &Node::dbDescriptor;

    void SetUp() override
    {
        ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
        // The helpers hand `table` straight to insertRecord and unpackRecord, so the opened
        // database must be using this very descriptor object.
        ASSERT_EQ(db.findTable("Node"), table);
    }
    void TearDown() override
    {
        // Ends whatever transaction the test left open. Index inserts still held back reach their
        // trees in this commit, so the checker below sees complete trees.
        db.commit();
        EXPECT_EQ(checkDatabase(db), "");
        db.close();
    }
    dbTable* tableRecord() { return reinterpret_cast<dbTable*>(db.getRecord(table->tableId)); }
    // A parent of 0 means no reference: insertRecord skips zero targets when it updates inverses.
    // The result is 0 when the insert fails.
    oid_t insert(const char* label, oid_t parent = 0, int32_t value = 0)
    {
        Node n;
        n.label = label;
        n.parent = dbReference<Node>(parent);
        n.value = value;
        return db.insertRecord(table, &n);
    }
    // The unpacked label may point into the stored record, so use the result before a later change
    // moves or overwrites that record.
    Node fetch(oid_t oid)
    {
        Node n;
        dbTableDescriptor::unpackRecord(table->firstColumn, reinterpret_cast<byte*>(&n), db.getRecord(oid));
        return n;
    }
    // Copies the oids out of the unpacked node, so the result stays valid when the parent record
    // is changed afterwards.
    std::vector<oid_t> children(oid_t oid)
    {
        Node n = fetch(oid);
        return std::vector<oid_t>(reinterpret_cast<const oid_t*>(n.children.begin()),
                                  reinterpret_cast<const oid_t*>(n.children.end()));
    }
    // Walks the next links from firstRecord and checks both row chain invariants on the way. In an
    // empty table the loop does not run, and lastRecord and nRows must then both be 0.
    std::vector<oid_t> chain()
    {
        std::vector<oid_t> oids;
        oid_t prev = 0;
        for (oid_t oid = tableRecord()->firstRecord; oid != 0;) {
            dbRecord* rec = reinterpret_cast<dbRecord*>(db.getRecord(oid));
            EXPECT_EQ(rec->prev, prev);
            oids.push_back(oid);
            prev = oid;
            oid = rec->next;
        }
        EXPECT_EQ(tableRecord()->lastRecord, prev);
        EXPECT_EQ(tableRecord()->nRows, oids.size());
        return oids;
    }
};

TEST_F(Records, RowChainThroughInsertsAndRemoves)
{
    oid_t a = insert("a");
    EXPECT_EQ(tableRecord()->firstRecord, a);
    EXPECT_EQ(tableRecord()->lastRecord, a);
    // The only row has neither neighbour, so freeRecord must reset both ends of the chain.
    db.removeRecord(table, a);
    EXPECT_EQ(tableRecord()->firstRecord, 0u);
    EXPECT_EQ(tableRecord()->lastRecord, 0u);
    EXPECT_EQ(tableRecord()->nRows, 0u);
    oid_t x = insert("x"), y = insert("y"), z = insert("z");
    db.commit();
    ASSERT_TRUE(db.beginTransaction(true));
    // A committed row from the middle: freeRecord has to rewrite the links in both neighbours, and
    // z's text must survive that.
    db.removeRecord(table, y);
    EXPECT_EQ(chain(), (std::vector<oid_t>{x, z}));
    EXPECT_STREQ(fetch(z).label, "z");
}

TEST_F(Records, InverseArraysFollowInsertUpdateAndRemove)
{
    oid_t n1 = insert("n1"), n2 = insert("n2");
    oid_t c1 = insert("c1", n1), c2 = insert("c2", n1), c3 = insert("c3", n1);
    EXPECT_EQ(children(n1), (std::vector<oid_t>{c1, c2, c3}));
    db.commit();

    ASSERT_TRUE(db.beginTransaction(true));
    Node moved = fetch(c2);
    moved.parent = dbReference<Node>(n2);
    // The parent changes from n1 to n2, so updateRecord takes c2 out of n1's array and appends it
    // to n2's. Closing the gap keeps c1 ahead of c3.
    db.updateRecord(c2, table, &moved);
    EXPECT_EQ(children(n1), (std::vector<oid_t>{c1, c3}));
    EXPECT_EQ(children(n2), (std::vector<oid_t>{c2}));
    db.removeRecord(table, c1);
    EXPECT_EQ(children(n1), (std::vector<oid_t>{c3}));
    db.rollback();

    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_EQ(children(n1), (std::vector<oid_t>{c1, c2, c3})) << "rolled back";
    EXPECT_TRUE(children(n2).empty());
    db.commit();

    // Removing a parent clears the children's references back to it.
    ASSERT_TRUE(db.beginTransaction(true));
    // removeInverseReferences goes through n1's children from the last to the first and zeroes the
    // parent of each one that still names n1.
    db.removeRecord(table, n1);
    EXPECT_EQ(fetch(c3).parent.getOid(), 0u);
}

// Long arrays are searched a block at a time: removals at block edges and
// inside blocks keep the order of the others.
TEST_F(Records, RemovalFromALongInverseArrayTakesOutExactlyThatElement)
{
    oid_t parent = insert("p");
    std::vector<oid_t> kids;
    for (int i = 0; i < 41; i++) {
        kids.push_back(insert("c", parent));
    }
    // With 41 elements, findLast compares positions 25 to 40 first and finds 40 at the end of that
    // block. Position 0 is then sought among 40 elements: blocks 24 to 39 and 8 to 23 miss, and
    // the last 8 are scanned singly. Position 3 of 36 is also found in such a remainder; the other
    // positions fall inside or at the end of a block.
    for (size_t at : {40, 0, 16, 24, 15, 3, 17, 33}) {
        db.removeRecord(table, kids[at]);
        kids.erase(kids.begin() + at);
        ASSERT_EQ(children(parent), kids) << "after removing position " << at;
    }
}

TEST_F(Records, ARecordReferringToItselfGetsNoEntry)
{
    // The oid is known only after the insert, so the self reference has to come from an update.
    // insertInverseReference returns early when both oids are equal, while the parent field itself
    // is still stored.
    oid_t n = insert("self");
    Node self = fetch(n);
    self.parent = dbReference<Node>(n);
    db.updateRecord(n, table, &self);
    EXPECT_TRUE(children(n).empty());
    EXPECT_EQ(fetch(n).parent.getOid(), n);
}

TEST_F(Records, InverseArrayGrowsInPlaceMostOfTheTime)
{
    oid_t parent = insert("a parent with a long label to be kept intact");
    std::vector<oid_t> kids;
    std::set<offs_t> places;
    for (int i = 0; i < 200; i++) {
        kids.push_back(insert("kid", parent, i));
        // Records where the parent lies after each addition. When the array is full, it gets room
        // for (n + 1) * 2 elements: 2, 6, 14, 30, 62, 126, then 254. 200 additions thus need 7
        // enlargements, well below the limit of 12.
        places.insert(db.indexEntry(parent));
    }
    EXPECT_EQ(children(parent), kids);
    EXPECT_LT(places.size(), 12u) << "doubling: about log2(200) moves";
    EXPECT_STREQ(fetch(parent).label, "a parent with a long label to be kept intact");
    // Removing a value present twice removes the occurrence nearest the end.
    Node p = fetch(parent);
    p.children.resize(0);
    p.children.append(dbReference<Node>(kids[0]));
    p.children.append(dbReference<Node>(kids[1]));
    // The repeated oid needs no second inverse update: forEachUnmatched finds nothing ahead of its
    // cursor, searches backwards and meets the stored kids[0] again. Only the 198 children missing
    // from the new array are unlinked.
    p.children.append(dbReference<Node>(kids[0]));
    p.label = "renamed";
    db.updateRecord(parent, table, &p);
    EXPECT_EQ(fetch(kids[5]).parent.getOid(), 0u) << "dropped children lose their parent";
    EXPECT_EQ(fetch(kids[1]).parent.getOid(), parent);
}

TEST_F(Records, UpdateOfAnUncommittedRecordWithTheSameSizeKeepsItsPlace)
{
    oid_t n = insert("abc", 0, 1);
    db.commit();
    ASSERT_TRUE(db.beginTransaction(true));
    Node v = fetch(n);
    v.value = 2;
    db.updateRecord(n, table, &v);
    // Taken after the first update, which had to move the record because its committed copy must
    // stay untouched until commit. Only the second update meets an uncommitted version of equal
    // size, which resizeRecord leaves where it is.
    offs_t first = db.indexEntry(n);
    v = fetch(n);
    v.value = 3;
    v.label = "xyz";  // same length; the object's string points into the record
    db.updateRecord(n, table, &v);
    EXPECT_EQ(db.indexEntry(n), first);
    EXPECT_EQ(fetch(n).value, 3);
    EXPECT_STREQ(fetch(n).label, "xyz");
}

TEST_F(Records, RollbackOfAnInsertLeavesTheChainValid)
{
    oid_t a = insert("a");
    db.commit();
    ASSERT_TRUE(db.beginTransaction(true));
    // Writes the new oid into the next link of a in place, although a is committed. Rollback
    // therefore has to cut that link.
    insert("discarded");
    db.rollback();
    ASSERT_TRUE(db.beginTransaction(true));
    EXPECT_EQ(chain(), (std::vector<oid_t>{a}));
    EXPECT_EQ(reinterpret_cast<dbRecord*>(db.getRecord(a))->next, 0u);
    // freeRecord resets lastRecord only when the next link is 0; a leftover link would make it
    // write to the discarded record instead.
    db.removeRecord(table, a);  // the last record: follows its next link
    EXPECT_TRUE(chain().empty());
}

// Whether an oid names a record of a table, as an oid from outside is checked:
// through this process's inserts, removals and rollbacks, and another
// process's commit.
TEST_F(Records, IsRecordOfFollowsEveryChangeToTheRowChains)
{
    oid_t a = insert("a"), b = insert("b");
    db.commit();
    ASSERT_TRUE(db.beginTransaction(false));
    struct Case {
        oid_t oid;
        bool expected;
    };
    // Besides rows, the cases cover ids of internal objects, an id just past the last insert and
    // very large ones. For the large ones isRecordOf must test the range before it indexes
    // currIndex.
    for (Case c :
         {Case{a, true}, Case{b, true}, Case{0, false}, Case{table->tableId, false}, Case{dbMetatableId, false},
          Case{dbFirstBitmapPageId, false}, Case{b + 1, false}, Case{oid_t(1) << 29, false}, Case{~oid_t(0), false}}) {
        EXPECT_EQ(db.isRecordOf(table, c.oid), c.expected) << c.oid;
    }
    db.commit();

    ASSERT_TRUE(db.beginTransaction(true));
    oid_t c = insert("c");
    EXPECT_TRUE(db.isRecordOf(table, c));
    db.removeRecord(table, a);
    EXPECT_FALSE(db.isRecordOf(table, a));
    db.rollback();
    ASSERT_TRUE(db.beginTransaction(false));
    EXPECT_TRUE(db.isRecordOf(table, a));
    EXPECT_FALSE(db.isRecordOf(table, c));
    db.commit();

    oid_t d = insert("d");
    db.removeRecord(table, b);
    db.commit();
    // The parent process has just committed, so the child can take the write lock. The child
    // reports through its exit code: 1 when opening or locking fails, 2 when the insert fails.
    pid_t child = forkChild([&] {
        TestDatabase other;
        if (!other.open("t", dir.path("t.zdb").c_str()) || !other.beginTransaction(true)) {
            return 1;
        }
        Node n;
        n.label = "e";
        oid_t e = other.insertRecord(&Node::dbDescriptor, &n);
        other.removeRecord(&Node::dbDescriptor, d);
        other.commit();
        other.close();
        return e == 0 ? 2 : 0;
    });
    ASSERT_EQ(waitChild(child), 0);
    ASSERT_TRUE(db.beginTransaction(false));
    std::vector<oid_t> rows = chain();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], a);
    EXPECT_TRUE(db.isRecordOf(table, rows[1])) << "the other process's insert";
    // Unlike b, d can be checked without a condition: the child inserted its row while d still
    // existed, so that row cannot have taken d's oid.
    EXPECT_FALSE(db.isRecordOf(table, d)) << "the other process's removal";
    EXPECT_EQ(db.isRecordOf(table, b), rows[1] == b) << "b's oid is free unless the insert reused it";
    db.commit();
}

// Random inserts, updates, removes, commits and rollbacks against a model;
// afterwards every chain, count and inverse array agrees with the references.
TEST_F(Records, MixedWorkloadKeepsChainsAndInversesExact)
{
    // The fixed seed repeats the same sequence on each run. `parentOf` maps each live row to its
    // parent, 0 for none, and `committed` is the state a rollback returns to; both start empty,
    // like the table.
    std::mt19937 rng(7);
    std::map<oid_t, oid_t> parentOf, committed;
    for (int step = 0; step < 3000; step++) {
        int op = int(rng() % 100);
        // An empty model forces an insert, since the other branches would take a remainder by
        // zero.
        if (op < 45 || parentOf.empty()) {
            oid_t parent = 0;
            if (!parentOf.empty() && rng() % 3 != 0) {
                auto it = parentOf.begin();
                std::advance(it, rng() % parentOf.size());
                parent = it->first;
            }
            oid_t oid = insert("node", parent, step);
            parentOf[oid] = parent;
        } else if (op < 70) {
            auto it = parentOf.begin();
            std::advance(it, rng() % parentOf.size());
            auto target = parentOf.begin();
            std::advance(target, rng() % parentOf.size());
            Node n = fetch(it->first);
            // One update in four clears the parent. Otherwise the target may be the row itself,
            // which brings self references into the mix.
            oid_t newParent = rng() % 4 == 0 ? 0 : target->first;
            n.parent = dbReference<Node>(newParent);
            n.value += 1;
            db.updateRecord(it->first, table, &n);
            it->second = newParent;
        } else if (op < 90) {
            auto it = parentOf.begin();
            std::advance(it, rng() % parentOf.size());
            oid_t gone = it->first;
            db.removeRecord(table, gone);
            parentOf.erase(it);
            // Mirrors what removeRecord does to the children: they stay, with their parent set to
            // 0.
            for (auto& [child, parent] : parentOf) {
                if (parent == gone) {
                    parent = 0;
                }
            }
        } else if (op < 97) {
            db.commit();
            committed = parentOf;
            // The next step may be an update or a removal, which need a write transaction already
            // open.
            ASSERT_TRUE(db.beginTransaction(true));
        } else {
            db.rollback();
            parentOf = committed;
            ASSERT_TRUE(db.beginTransaction(true));
        }
    }
    std::vector<oid_t> rows = chain();
    EXPECT_EQ(rows.size(), parentOf.size());
    std::map<oid_t, std::vector<oid_t>> expectedChildren;
    for (oid_t oid : rows) {
        // Must come before the lookup below, because operator[] would add a missing oid to the
        // model.
        ASSERT_TRUE(parentOf.count(oid));
        EXPECT_EQ(fetch(oid).parent.getOid(), parentOf[oid]);
    }
    for (oid_t oid : rows) {
        std::vector<oid_t> kids = children(oid);
        // Multisets ignore order but still count duplicates: the arrays are in the order of
        // linking, the model in oid order, and an entry left in twice must show.
        std::multiset<oid_t> got(kids.begin(), kids.end()), want;
        for (auto& [child, parent] : parentOf) {
            // A row that is its own parent is left out, as it gets no inverse entry.
            if (parent == oid && child != oid) {
                want.insert(child);
            }
        }
        EXPECT_EQ(got, want) << "children of " << oid;
    }
}

}  // namespace
