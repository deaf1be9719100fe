// T-trees in a real database file: shape rules of insertion and removal, key
// order per field type, range searches, and random changes with commits and
// rollbacks checked against a model and the file checker.
#include "zelvo/metatable.h"
#include "testkit/testkit.h"
#include "index/ttree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>

// What a select's cursor does with the records a search offers, done by a
// collector that keeps those a predicate (if any) accepts.
namespace {

// Wraps the condition in a struct so that the helpers below can take it by pointer, null meaning
// that each record offered is accepted.
struct Predicate {
    std::function<bool(oid_t)> holds;
};

// The answer of offer steers the search: true asks for the next record, false ends it. Rejected
// records are neither stored nor counted against the limit.
struct Collector final : dbSearchSink {
    std::vector<oid_t> oids;
    size_t limit = SIZE_MAX;
    const Predicate* cond = nullptr;
    int callsAfterRefusal = 0;  // a search must stop at the first refusal

    bool offer(oid_t oid) override
    {
        // A record that fails the condition must still be answered with true, or the search would
        // end at the first one that doesn't match.
        if (cond != nullptr && !cond->holds(oid)) {
            return true;
        }
        if (oids.size() < limit) {
            oids.push_back(oid);
        } else {
            // Reached when a search goes on after a refusal. The extra record is counted rather
            // than stored, and find and traverse below expect the count to be 0.
            callsAfterRefusal += 1;
        }
        // The refusal comes with the record that fills the limit, not with the one after it. With
        // a limit of 2 the first offer returns true (1 < 2) and the second false (2 < 2 fails), so
        // two records are kept.
        return oids.size() < limit;
    }
};

typedef dbTtree::Node Node;

const int keyOffset = 12;  // the key field follows the record header

// Gives each test its own database file with one empty tree and an open write transaction. Tests
// may commit on the way but must leave a transaction open, because TearDown commits before it runs
// the file checker.
class Ttree : public testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<TestDatabase> db;
    // Oid of the tree's header. It stays the same while the root changes; tests that drop the tree
    // set it to 0, since the oid is then free.
    oid_t tree = 0;

    void SetUp() override
    {
        // A small file, so that the tests make it grow (and its view move).
        db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0, 1);
        ASSERT_TRUE(db->open("t", dir.path("t.zdb").c_str()));
        // Creating a tree changes the file, so the write transaction has to be open before create
        // is called.
        ASSERT_TRUE(db->beginTransaction(true));
        tree = dbTtree::create(db.get());
    }
    void TearDown() override
    {
        // SetUp may have stopped at a failed assertion before the file was open; there is nothing
        // to commit or check then.
        if (db && db->isOpen()) {
            db->commit();
            EXPECT_EQ(checkDatabase(*db), "");
            db->close();
        }
    }
    // Ends the current transaction, checks the file and opens a new write transaction for the
    // changes that follow. A failed ASSERT leaves just this helper, so a caller that must stop as
    // well wraps the call in ASSERT_NO_FATAL_FAILURE.
    void commitAndCheck()
    {
        db->commit();
        ASSERT_EQ(checkDatabase(*db), "");
        ASSERT_TRUE(db->beginTransaction(true));
    }

    // A record whose key field holds the `size` bytes at `value`.
    oid_t valueRecord(const void* value, size_t size)
    {
        // Room for the widest key used here, 8 bytes, whatever the type; `size` must not exceed
        // that.
        oid_t oid = db->createRecord(keyOffset + 8);
        memcpy(db->writableRecord(oid) + keyOffset, value, size);
        return oid;
    }
    oid_t intRecord(int32_t key) { return valueRecord(&key, sizeof key); }
    // A record with a string slot {size, offs} and the characters behind it.
    oid_t stringRecord(const std::string& s)
    {
        // The slot's size counts the terminating NUL, so "ab" is stored with size 3, and its offs
        // is counted from the start of the record. The NUL is needed because string keys are
        // compared as NUL-terminated texts.
        oid_t oid = db->createRecord(keyOffset + sizeof(dbVarying) + s.size() + 1);
        byte* rec = db->writableRecord(oid);
        dbVarying v = {uint32_t(s.size() + 1), uint32_t(keyOffset + sizeof(dbVarying))};
        memcpy(rec + keyOffset, &v, sizeof v);
        memcpy(rec + v.offs, s.c_str(), s.size() + 1);
        return oid;
    }
    int32_t intKey(oid_t oid) const
    {
        int32_t k;
        memcpy(&k, db->getRecord(oid) + keyOffset, sizeof k);
        return k;
    }

    // The stored header holds nothing but the root, so the tree doesn't know its key type. Insert,
    // remove and find must be given the same type for the same tree.
    void insert(oid_t oid, int type = dbField::tpInt4) { dbTtree::insert(db.get(), tree, oid, type, keyOffset); }
    void remove(oid_t oid, int type = dbField::tpInt4) { dbTtree::remove(db.get(), tree, oid, type, keyOffset); }
    oid_t insertInt(int32_t key)
    {
        oid_t oid = intRecord(key);
        insert(oid);
        return oid;
    }

    oid_t root() const { return reinterpret_cast<const dbTtree::Header*>(db->getInternal(tree))->root; }
    // The pointer leads into the database's view of the file, which can move when the file grows.
    // The tests therefore keep node oids and call this again after each change instead of holding
    // on to a Node pointer.
    const Node* node(oid_t oid) const { return reinterpret_cast<const Node*>(db->getInternal(oid)); }

    // Walks the nodes themselves (not the traversals under test): checks the
    // counts and balances of every node and returns the subtree's height;
    // appends the items in tree order.
    int checkNodes(oid_t nodeId, std::vector<oid_t>& items)
    {
        if (nodeId == 0) {
            return 0;
        }
        nodesSeen += 1;
        const Node* n = node(nodeId);
        EXPECT_GE(n->nItems, 1);
        EXPECT_LE(n->nItems, dbTtree::maxItems);
        // Right child and balance are copied before the recursion, and the node is looked up again
        // after it, so no pointer is relied on across the nested calls.
        oid_t right = n->right;
        int balance = n->balance;
        int hl = checkNodes(n->left, items);
        n = node(nodeId);
        items.insert(items.end(), n->item, n->item + n->nItems);
        int hr = checkNodes(right, items);
        // The stored balance is compared with the measured heights: a node with just a right leaf
        // has hl 0 and hr 1 and must say +1.
        EXPECT_EQ(balance, hr - hl) << "node " << nodeId;
        EXPECT_LE(std::abs(hr - hl), 1) << "node " << nodeId;
        return std::max(hl, hr) + 1;
    }
    // Objects of an internal kind in the working object index.
    size_t countObjects(dbInternalObject kind) const
    {
        size_t n = 0;
        for (oid_t oid = dbFirstRecordId; oid < db->currIdCount; oid++) {
            offs_t entry = db->indexEntry(oid);
            // A freed oid is ruled out by its marker first, whatever the rest of its index entry
            // holds; of the others, those whose kind bits equal `kind` are counted.
            n += !(entry & dbFreeHandleMarker) && (entry & dbInternalObjectMarker) == unsigned(kind);
        }
        return n;
    }
    // The items in tree order, after checking every node, and that the tree
    // (the only one there is) owns exactly the nodes it reaches.
    std::vector<oid_t> treeOrder()
    {
        std::vector<oid_t> items;
        nodesSeen = 0;
        checkNodes(root(), items);
        // checkNodes counts the nodes reachable from the root, countObjects those allocated in the
        // file. A node that was unlinked but not freed makes the second number larger.
        EXPECT_EQ(countObjects(dbTtreeNode), nodesSeen) << "no node is left behind";
        return items;
    }
    // Raised by checkNodes and set back by treeOrder, so a direct call of checkNodes would add to
    // the previous count.
    size_t nodesSeen = 0;

    // Runs one range search and returns the accepted records in the order offered. A null `first`
    // or `last` leaves that side open; `probes`, if given, receives the search's count of visited
    // nodes.
    std::vector<oid_t> find(const void* first, int firstIncl, const void* last, int lastIncl,
                            int type = dbField::tpInt4, size_t limit = SIZE_MAX, Predicate* cond = nullptr,
                            uint32_t* probes = nullptr)
    {
        Collector c;
        c.limit = limit;
        dbIndexSearchContext ctx;
        ctx.db = db.get();
        c.cond = cond;
        ctx.sink = &c;
        ctx.firstKey = first;
        ctx.firstKeyInclusion = firstIncl;
        ctx.lastKey = last;
        ctx.lastKeyInclusion = lastIncl;
        ctx.type = type;
        ctx.offs = keyOffset;
        dbTtree::find(db.get(), tree, ctx);
        EXPECT_EQ(c.callsAfterRefusal, 0);
        if (probes != nullptr) {
            *probes = ctx.probes;
        }
        return c.oids;
    }
    std::vector<oid_t> traverse(bool forward, size_t limit = SIZE_MAX, Predicate* cond = nullptr)
    {
        Collector c;
        c.limit = limit;
        c.cond = cond;
        if (forward) {
            dbTtree::traverseForward(db.get(), tree, c);
        } else {
            dbTtree::traverseBackward(db.get(), tree, c);
        }
        EXPECT_EQ(c.callsAfterRefusal, 0);
        return c.oids;
    }
    std::vector<int32_t> keys(const std::vector<oid_t>& oids) const
    {
        std::vector<int32_t> k;
        for (oid_t o : oids) {
            k.push_back(intKey(o));
        }
        return k;
    }
};

// Keys 0 to 124 fill a single node. Key 125 lies above its maximum and finds the node full, so it
// starts a right leaf; the root keeps its oid because a balance of +1 needs no rotation.
TEST_F(Ttree, FirstNodeFillsThenIncreasingKeysGrowToTheRight)
{
    EXPECT_EQ(root(), 0u);
    insertInt(0);
    ASSERT_NE(root(), 0u);
    EXPECT_EQ(node(root())->nItems, 1);
    for (int k = 1; k < 125; k++) {
        insertInt(k);
    }
    oid_t r = root();
    EXPECT_EQ(node(r)->nItems, 125);
    EXPECT_EQ(node(r)->left, 0u);
    EXPECT_EQ(node(r)->right, 0u);
    insertInt(125);
    EXPECT_EQ(root(), r);
    ASSERT_NE(node(r)->right, 0u);
    EXPECT_EQ(node(r)->balance, 1);
    EXPECT_EQ(node(node(r)->right)->nItems, 1);
    EXPECT_EQ(keys(traverse(true)).back(), 125);
}

TEST_F(Ttree, FullNodePushesOutItsMinimumOrItsMaximumByBalance)
{
    for (int k = 0; k < 125; k++) {
        insertInt(2 * k);  // 0, 2, ..., 248
    }
    oid_t r = root();
    // 101 falls between the node's first key 0 and last key 248, so it belongs inside. Key 0 makes
    // room by moving to a new left leaf, the node then starts at 2, and its balance goes from 0 to
    // -1.
    insertInt(101);  // balanced and full: the minimum leaves to the left
    ASSERT_NE(node(r)->left, 0u);
    EXPECT_EQ(node(r)->right, 0u);
    EXPECT_EQ(keys({node(node(r)->left)->item[0]}), std::vector<int32_t>{0});
    EXPECT_EQ(intKey(node(r)->item[0]), 2);
    EXPECT_EQ(node(r)->balance, -1);
    // Now the left side is the higher one, so 248 moves out to a new right leaf instead. That
    // brings the balance back to 0 and leaves 246 as the node's last key.
    insertInt(103);  // left-heavy: the maximum leaves to the right
    ASSERT_NE(node(r)->right, 0u);
    EXPECT_EQ(intKey(node(node(r)->right)->item[0]), 248);
    EXPECT_EQ(intKey(node(r)->item[124]), 246);
    EXPECT_EQ(node(r)->balance, 0);
    EXPECT_EQ(node(r)->nItems, 125);
    std::vector<int32_t> k = keys(traverse(true));
    EXPECT_TRUE(std::is_sorted(k.begin(), k.end()));
    // 125 even keys and two odd ones: one in the left leaf, 125 in the root and one in the right
    // leaf.
    EXPECT_EQ(k.size(), 127u);
}

TEST_F(Ttree, EqualKeysJoinTheNodeWithRoomRatherThanItsSubtree)
{
    for (int k = 10; k < 135; k++) {
        insertInt(k);
    }
    oid_t r = root();
    oid_t low = insertInt(5);     // full: goes left
    oid_t high = insertInt(200);  // full, left child: goes right
    ASSERT_NE(node(r)->left, 0u);
    ASSERT_NE(node(r)->right, 0u);
    // Both removals take an item from the middle, so the node's end keys 10 and 134 stay in place
    // for the inserts below. They leave 123 items, which is room for exactly those two.
    remove(node(r)->item[60]);
    remove(node(r)->item[60]);  // 123 items now, both children still there
    ASSERT_EQ(node(r)->nItems, 123);
    // The left leaf could take this key too, as it is not greater than the node's minimum. With
    // room in the node it must go there, and the leaf must keep its single item.
    oid_t front = insertInt(10);  // equal to the first item: joins the node's front
    EXPECT_EQ(node(r)->item[0], front);
    oid_t back = insertInt(134);  // equal to the last item: joins the node's back
    EXPECT_EQ(node(r)->item[node(r)->nItems - 1], back);
    EXPECT_EQ(node(node(r)->left)->nItems, 1);
    EXPECT_EQ(node(node(r)->left)->item[0], low);
    EXPECT_EQ(node(node(r)->right)->item[0], high);
}

TEST_F(Ttree, RemovalShrinksFullNodesRefillsOthersAndFreesEmptyLeaves)
{
    std::vector<oid_t> recs;
    // Keys 0 to 124 fill the root and key 125 becomes the only item of its right leaf.
    for (int k = 0; k < 126; k++) {
        recs.push_back(insertInt(k));
    }
    oid_t r = root();
    oid_t leaf = node(r)->right;
    ASSERT_NE(leaf, 0u);
    remove(recs[0]);
    remove(recs[1]);
    EXPECT_EQ(node(r)->nItems, 123) << "125 and 124 items simply shrink";
    EXPECT_EQ(node(r)->right, leaf);
    // This removal would leave 122 items in a node that has a child, so key 125 is pulled up from
    // the right leaf. The count stays at 123, and the emptied leaf is unlinked and freed.
    remove(recs[2]);  // 123 items and a child: refilled from the right
    EXPECT_EQ(node(r)->nItems, 123);
    EXPECT_EQ(node(r)->item[122], recs[125]);
    EXPECT_EQ(node(r)->right, 0u) << "the leaf lost its only item and is gone";
    EXPECT_EQ(node(r)->balance, 0);
    EXPECT_TRUE(db->indexEntry(leaf) & dbFreeHandleMarker);
    // The node has no children any more, so it drops to 122 without a refill. The three inserts
    // that follow bring it back to 125, so that key -1 has to start a left leaf.
    remove(recs[3]);
    EXPECT_EQ(node(r)->nItems, 122) << "no child to refill from";
    // Removing the only item of a leaf directly.
    for (int k = 0; k < 3; k++) {
        insertInt(1000 + k);  // fill the root up again
    }
    oid_t low = insertInt(-1);
    ASSERT_EQ(node(r)->nItems, 125);
    leaf = node(r)->left;
    ASSERT_NE(leaf, 0u);
    EXPECT_EQ(node(r)->balance, -1);
    remove(low);
    EXPECT_EQ(node(r)->left, 0u);
    EXPECT_TRUE(db->indexEntry(leaf) & dbFreeHandleMarker);
    EXPECT_EQ(node(r)->balance, 0);
    // treeOrder returns a copy, made once before the loop starts, so removing items while looping
    // over it is sound.
    for (oid_t o : treeOrder()) {
        remove(o);
    }
    EXPECT_EQ(root(), 0u) << "the last removal empties the tree";
}

// Every field type orders its keys as the file format says: values given in
// ascending order (equal ranks may come in either order) are inserted
// shuffled, traversed, then removed again one by one.
TEST_F(Ttree, KeysOrderByFieldType)
{
    // The raw bytes of a key and its place in the expected order; values of equal rank must
    // compare as equal.
    struct Value {
        std::vector<byte> bytes;
        int rank;
    };
    // Copies the argument with its own width, which is why the table below casts each integer:
    // int16_t(255) gives 2 bytes, a plain 255 would give 4.
    auto v = [](auto x, int rank) {
        Value val{std::vector<byte>(sizeof x), rank};
        memcpy(val.bytes.data(), &x, sizeof x);
        return val;
    };
    // Both NaNs of a type have rank 0, below minus infinity. They must compare equal to each other
    // and less than any number; with the plain < operator they would have no place in the order,
    // and remove could not find them again.
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The values sit where a wrong comparison shows. 255 and 256 change places if little-endian
    // bytes are compared in storage order, 4294967295 and 4294967296 differ beyond 32 bits, and
    // the references 0x7FFFFFFF and 0x80000000 change places if taken as signed.
    struct Case {
        const char* name;
        int type;
        std::vector<Value> values;
    } cases[] = {
        {"bool", dbField::tpBool, {v(uint8_t(0), 0), v(uint8_t(1), 1)}},
        {"int1", dbField::tpInt1, {v(int8_t(-128), 0), v(int8_t(-1), 1), v(int8_t(0), 2), v(int8_t(127), 3)}},
        {"int2",
         dbField::tpInt2,
         {v(int16_t(-32768), 0), v(int16_t(-1), 1), v(int16_t(255), 2), v(int16_t(256), 3), v(int16_t(32767), 4)}},
        {"int4",
         dbField::tpInt4,
         {v(int32_t(INT_MIN), 0), v(int32_t(-1), 1), v(int32_t(0), 2), v(int32_t(256), 3), v(int32_t(INT_MAX), 4)}},
        {"int8",
         dbField::tpInt8,
         {v(int64_t(LLONG_MIN), 0), v(int64_t(-4294967296), 1), v(int64_t(-1), 2), v(int64_t(4294967295), 3),
          v(int64_t(4294967296), 4), v(int64_t(LLONG_MAX), 5)}},
        {"real4",
         dbField::tpReal4,
         {v(nanf, 0), v(-nanf, 0), v(float(-inf), 1), v(-1.5f, 2), v(0.25f, 3), v(1e30f, 4), v(float(inf), 5)}},
        {"real8",
         dbField::tpReal8,
         {v(nan, 0), v(nan, 0), v(-inf, 1), v(-1e300, 2), v(-0.5, 3), v(0.0, 4), v(2.5, 5), v(inf, 6)}},
        {"reference",
         dbField::tpReference,
         {v(oid_t(1), 0), v(oid_t(2), 1), v(oid_t(0x7FFFFFFF), 2), v(oid_t(0x80000000), 3), v(oid_t(0xFFFFFFFF), 4)}},
    };
    // A fixed seed, so a failure comes back with the same insertion and removal order.
    std::mt19937 rng(7);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<oid_t, int> rank;
        std::vector<oid_t> recs;
        for (int copy = 0; copy < 60; copy++) {  // enough records for several nodes
            for (const Value& val : c.values) {
                oid_t oid = valueRecord(val.bytes.data(), val.bytes.size());
                rank[oid] = val.rank;
                recs.push_back(oid);
            }
        }
        std::shuffle(recs.begin(), recs.end(), rng);
        for (oid_t o : recs) {
            insert(o, c.type);
        }
        std::vector<int> ranks;
        for (oid_t o : traverse(true)) {
            ranks.push_back(rank[o]);
        }
        EXPECT_EQ(ranks.size(), recs.size());
        // Ranks are compared rather than oids, because the order among records with equal keys is
        // not fixed.
        EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
        // A search for each value (one key as both bounds, as select asks)
        // finds exactly the records of its rank, over several nodes.
        for (const Value& val : c.values) {
            std::vector<int> found;
            for (oid_t o : find(val.bytes.data(), 1, val.bytes.data(), 1, c.type)) {
                found.push_back(rank[o]);
            }
            // Values that share a rank are found together: a search for NaN must return the
            // records of both NaN entries, 2 * 60 = 120, where other values return 60.
            size_t same = size_t(
                std::count_if(c.values.begin(), c.values.end(), [&](const Value& w) { return w.rank == val.rank; }));
            EXPECT_EQ(found, std::vector<int>(60 * same, val.rank)) << "rank " << val.rank;
        }
        std::shuffle(recs.begin(), recs.end(), rng);
        for (oid_t o : recs) {
            remove(o, c.type);
        }
        // The next type uses the same tree, so it must be empty here: keys of two types in one
        // tree could not be ordered.
        EXPECT_EQ(root(), 0u);
    }
}

TEST_F(Ttree, StringsCompareByteWiseWithBytesUnsigned)
{
    // The last text starts with byte 0xE9. Taken as a signed char it would be negative and sort
    // before "B"; taken unsigned it comes after 0x7F. The empty string precedes them all, and a
    // prefix precedes its extensions.
    const std::vector<std::string> ordered = {"", "B", "Z", "a", "ab", "abc", "b", "\x7f", "\xe9t\xe9"};
    std::map<oid_t, std::string> text;
    std::vector<oid_t> recs;
    for (int copy = 0; copy < 30; copy++) {
        for (const std::string& s : ordered) {
            oid_t oid = stringRecord(s);
            text[oid] = s;
            recs.push_back(oid);
        }
    }
    std::shuffle(recs.begin(), recs.end(), std::mt19937(3));
    for (oid_t o : recs) {
        insert(o, dbField::tpString);
    }
    std::vector<std::string> got;
    for (oid_t o : traverse(true)) {
        got.push_back(text[o]);
    }
    std::vector<std::string> want;
    for (const std::string& s : ordered) {
        want.insert(want.end(), 30, s);
    }
    EXPECT_EQ(got, want);
    // A prefix search as select forms it: "a" inclusive up to "b" exclusive.
    std::vector<oid_t> prefixed = find("a", 1, "b", 0, dbField::tpString);
    // "a", "ab" and "abc" lie in the range, 30 copies each; "b" is the excluded upper bound.
    EXPECT_EQ(prefixed.size(), 90u);
    for (oid_t o : prefixed) {
        EXPECT_EQ(text[o][0], 'a');
    }
}

TEST_F(Ttree, RangeBoundsAndTheirInclusion)
{
    for (int k : {10, 10, 15, 20, 21}) {
        insertInt(k);
    }
    const int32_t k10 = 10, k15 = 15, k20 = 20, k5 = 5, k30 = 30;
    // A null pointer is an open side, whose inclusion flag then doesn't matter. When both bounds
    // are 10 and one of them is exclusive, the range is empty although the key exists twice.
    struct Case {
        const int32_t* first;
        int firstIncl;
        const int32_t* last;
        int lastIncl;
        std::vector<int32_t> want;
    } cases[] = {
        {&k10, 0, &k20, 1, {15, 20}},
        {&k10, 1, &k20, 0, {10, 10, 15}},
        {&k10, 1, &k10, 1, {10, 10}},
        {&k10, 0, &k10, 1, {}},
        {&k15, 1, nullptr, 0, {15, 20, 21}},
        {nullptr, 0, &k15, 0, {10, 10}},
        {nullptr, 0, nullptr, 0, {10, 10, 15, 20, 21}},
        {&k5, 1, &k30, 1, {10, 10, 15, 20, 21}},
        {&k30, 1, nullptr, 0, {}},
        {nullptr, 0, &k5, 1, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keys(find(c.first, c.firstIncl, c.last, c.lastIncl)), c.want)
            << (c.first ? *c.first : -1) << "/" << c.firstIncl << " " << (c.last ? *c.last : -1) << "/" << c.lastIncl;
    }
}

TEST_F(Ttree, SearchesAndTraversalsStopWhenTheCursorRefusesAndHonourTheCondition)
{
    for (int k = 0; k < 2000; k++) {
        insertInt(k);
    }
    // Counts the nodes from the root down to the leftmost one, which is the path a search without
    // a lower bound has to take to reach key 0.
    int leftPath = 0;
    for (oid_t n = root(); n != 0; n = node(n)->left) {
        leftPath += 1;
    }
    ASSERT_GT(leftPath, 2);
    oid_t leftmost = root();
    while (node(leftmost)->left != 0) {
        leftmost = node(leftmost)->left;
    }
    // Keys 0 and 1 must both be in the leftmost node; otherwise a search limited to two records
    // would need further nodes and the probe counts below would not hold.
    ASSERT_GE(node(leftmost)->nItems, 2);
    uint32_t probes = 0;
    std::vector<oid_t> two = find(nullptr, 0, nullptr, 0, dbField::tpInt4, 2, nullptr, &probes);
    EXPECT_EQ(keys(two), (std::vector<int32_t>{0, 1}));
    // The limit is reached inside the leftmost node, so the search has touched the nodes of the
    // left path once each and must not enter a right subtree on its way back.
    EXPECT_EQ(probes, uint32_t(leftPath)) << "no node is visited after the refusal";
    find(nullptr, 0, nullptr, 0, dbField::tpInt4, SIZE_MAX, nullptr, &probes);
    EXPECT_GT(probes, uint32_t(leftPath));
    const int32_t one = 1;
    EXPECT_EQ(keys(find(nullptr, 0, &one, 1, dbField::tpInt4, SIZE_MAX, nullptr, &probes)),
              (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(probes, uint32_t(leftPath)) << "no node is visited after the first key above the range";

    EXPECT_EQ(keys(traverse(true, 3)), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(keys(traverse(false, 3)), (std::vector<int32_t>{1999, 1998, 1997}));

    Predicate odd{[this](oid_t o) { return intKey(o) % 2 != 0; }};
    const int32_t lo = 100, hi = 110;
    EXPECT_EQ(keys(find(&lo, 1, &hi, 1, dbField::tpInt4, SIZE_MAX, &odd)),
              (std::vector<int32_t>{101, 103, 105, 107, 109}));
    // The limit counts accepted records: 100 and 102 are rejected on the way, and the search ends
    // at 103.
    EXPECT_EQ(keys(find(&lo, 1, &hi, 1, dbField::tpInt4, 2, &odd)), (std::vector<int32_t>{101, 103}));
    std::vector<int32_t> down = keys(traverse(false, SIZE_MAX, &odd));
    ASSERT_EQ(down.size(), 1000u);
    EXPECT_EQ(down.front(), 1999);
    EXPECT_EQ(down.back(), 1);
    EXPECT_EQ(keys(traverse(true, 2, &odd)), (std::vector<int32_t>{1, 3}));
}

TEST_F(Ttree, PurgeAndDropFreeEveryNode)
{
    // 37 different keys for 1500 records give 40 or 41 copies of each, so the nodes to be freed
    // hold long runs of equal keys.
    for (int k = 0; k < 1500; k++) {
        insertInt(k % 37);
    }
    // Committing first makes purge work on nodes of the committed state rather than on nodes
    // created in the same transaction.
    commitAndCheck();
    dbTtree::purge(db.get(), tree);
    EXPECT_EQ(root(), 0u);
    EXPECT_EQ(countObjects(dbTtreeNode), 0u);
    EXPECT_TRUE(traverse(true).empty());
    // The header survives a purge, so the same tree oid must accept inserts again.
    insertInt(1);
    commitAndCheck();
    dbTtree::drop(db.get(), tree);
    EXPECT_TRUE(db->indexEntry(tree) & dbFreeHandleMarker);
    EXPECT_EQ(countObjects(dbTtreeNode) + countObjects(dbTtreeHeader), 0u);
    tree = 0;
}

// Skewed orders make the tree rotate in every way (random ones rarely do):
// keys inserted in each order, then removed in another, with the shape and
// the order checked every 50 changes.
TEST_F(Ttree, SkewedOrdersKeepEveryNodeBalanced)
{
    const int n = 6000;
    std::vector<int32_t> ascending, descending, zigzag, organPipe;
    std::vector<int> first, last, middleOut, ends;
    for (int i = 0; i < n; i++) {
        ascending.push_back(i);
        descending.push_back(n - i);
        // Gives 0, 99999, 2, 99997 and so on: each new key lands between the two groups inserted
        // so far.
        zigzag.push_back(i % 2 ? 100000 - i : i);  // from both ends towards the middle
        // Gives 0, 6000, 1, 5999 and so on, closing in on the middle without gaps or duplicates.
        organPipe.push_back(i % 2 ? n - i / 2 : i / 2);
        first.push_back(i);
        last.push_back(n - 1 - i);
        // Gives the positions 2999, 3000, 2998, 3001 and so on, ending with 0 and 5999.
        middleOut.push_back(i % 2 ? n / 2 + i / 2 : n / 2 - 1 - i / 2);
        ends.push_back(i % 2 ? n - 1 - i / 2 : i / 2);
    }
    struct Case {
        const char* name;
        const std::vector<int32_t>& keys;
        // These are positions in insertion order, not keys. For the organ pipe, "middle out"
        // therefore starts with the records inserted halfway through, whatever their keys.
        const std::vector<int>& removal;  // indices into keys
    } cases[] = {
        {"ascending, removed from the first", ascending, first},
        {"ascending, removed from the last", ascending, last},
        {"descending, removed from the middle out", descending, middleOut},
        {"zigzag, removed in insertion order", zigzag, first},
        {"zigzag, removed from the ends in", zigzag, ends},
        {"organ pipe, removed from the middle out", organPipe, middleOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<oid_t> recs;
        // The ASSERTs return from the lambda alone, so the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end the test at the first bad shape.
        auto check = [&](size_t expected) {
            std::vector<int32_t> k = keys(treeOrder());
            ASSERT_EQ(k.size(), expected);
            ASSERT_TRUE(std::is_sorted(k.begin(), k.end()));
        };
        for (int32_t k : c.keys) {
            recs.push_back(insertInt(k));
            if (recs.size() % 50 == 0) {
                ASSERT_NO_FATAL_FAILURE(check(recs.size()));
            }
        }
        for (size_t i = 0; i < c.removal.size(); i++) {
            remove(recs[c.removal[i]]);
            if (i % 50 == 0) {
                // recs keeps its full length during removal, and i + 1 records are gone at this
                // point: after the first removal (i = 0) 5999 must be left.
                ASSERT_NO_FATAL_FAILURE(check(recs.size() - i - 1));
            }
        }
        EXPECT_EQ(root(), 0u);
    }
}

// Random inserts and removes with duplicate keys, in batches that are
// committed or rolled back; after each batch the tree must equal the model.
TEST_F(Ttree, RandomChangesAgreeWithAModelThroughCommitsAndRollbacks)
{
    std::mt19937 rng(20240607);
    // The expected contents of the tree, key to oid. `live` lists the same oids in a vector, from
    // which a random victim can be picked by index.
    std::multimap<int32_t, oid_t> model;
    std::vector<oid_t> live;
    auto checkAgainstModel = [&] {
        std::vector<oid_t> order = treeOrder();
        ASSERT_EQ(order.size(), model.size());
        std::vector<int32_t> got = keys(order);
        std::vector<int32_t> want;
        for (auto& [k, o] : model) {
            want.push_back(k);
        }
        ASSERT_EQ(got, want);
        // Among equal keys the tree and the model may order records differently, so keys are
        // compared in sequence and oids as sets.
        ASSERT_EQ(std::set<oid_t>(order.begin(), order.end()), std::set<oid_t>(live.begin(), live.end()));
        // Here the oids must agree in sequence as well, since both lists read the same nodes. The
        // backward traversal is compared by key alone.
        ASSERT_EQ(traverse(true), order);
        std::vector<oid_t> back = traverse(false);
        std::reverse(back.begin(), back.end());
        ASSERT_EQ(keys(back), want);
        for (int q = 0; q < 20; q++) {
            // Lower bounds run from -350 to 349 and keys from -300 to 299, so some ranges start
            // outside the stored keys. The upper bound is 0 to 199 above the lower one; each bound
            // is left out in one query of five.
            int32_t a = int32_t(rng() % 700) - 350, b = a + int32_t(rng() % 200);
            int ai = rng() % 2, bi = rng() % 2;
            bool hasA = rng() % 5 != 0, hasB = rng() % 5 != 0;
            std::vector<int32_t> expect;
            std::multiset<oid_t> expectOids;
            for (auto& [k, o] : model) {
                if ((!hasA || k > a || (ai && k == a)) && (!hasB || k < b || (bi && k == b))) {
                    expect.push_back(k);
                    expectOids.insert(o);
                }
            }
            std::vector<oid_t> found = find(hasA ? &a : nullptr, ai, hasB ? &b : nullptr, bi);
            ASSERT_EQ(keys(found), expect) << a << "/" << ai << " " << b << "/" << bi;
            // A multiset rather than a set, so that a record offered twice is noticed.
            ASSERT_EQ(std::multiset<oid_t>(found.begin(), found.end()), expectOids);
            // One key as both inclusive bounds (an equality select): its
            // copies may spread over neighbouring nodes.
            auto [from, to] = model.equal_range(a);
            std::multiset<oid_t> equal;
            for (auto it = from; it != to; ++it) {
                equal.insert(it->second);
            }
            found = find(&a, 1, &a, 1);
            ASSERT_EQ(std::multiset<oid_t>(found.begin(), found.end()), equal) << a;
        }
    };
    size_t peak = 0;
    for (int batch = 0; batch < 24; batch++) {
        // Copies of the state at the start of the batch, which is what a rollback must bring back.
        auto savedModel = model;
        auto savedLive = live;
        int ops = 150 + int(rng() % 250);
        for (int i = 0; i < ops; i++) {
            // Below 300 records the tree always grows. Above that, 80 of 100 operations insert
            // during the first 14 batches and 15 of 100 afterwards, so the tree is both built up
            // and taken down again.
            bool grow = live.size() < 300 || rng() % 100 < (batch < 14 ? 80 : 15);
            if (grow) {
                int32_t k = int32_t(rng() % 600) - 300;
                oid_t o = insertInt(k);
                model.emplace(k, o);
                live.push_back(o);
            } else {
                size_t j = rng() % live.size();
                oid_t o = live[j];
                int32_t k = intKey(o);
                // The tree entry goes first and the record itself further down: remove finds its
                // way by the key stored in the record, so the record must still exist.
                remove(o);
                // Several records may have this key, so the model's entry is picked by oid among
                // the equal ones.
                for (auto it = model.lower_bound(k); it->first == k; ++it) {
                    if (it->second == o) {
                        model.erase(it);
                        break;
                    }
                }
                live[j] = live.back();
                live.pop_back();
                db->removeRawRecord(o);
            }
        }
        ASSERT_NO_FATAL_FAILURE(checkAgainstModel());
        peak = std::max(peak, model.size());
        // Batches 4, 9, 14 and 19 are rolled back. The tree was compared with the changed model
        // just before, so the second comparison shows that its nodes went back together with the
        // records.
        if (batch % 5 == 4) {
            db->rollback();
            ASSERT_TRUE(db->beginTransaction(true));
            model = savedModel;
            live = savedLive;
            ASSERT_NO_FATAL_FAILURE(checkAgainstModel());
        } else {
            ASSERT_NO_FATAL_FAILURE(commitAndCheck());
        }
    }
    EXPECT_GT(peak, 2000u);
    EXPECT_LT(model.size(), peak / 2) << "the later batches remove more than they insert";
    dbTtree::drop(db.get(), tree);
    tree = 0;
    EXPECT_EQ(countObjects(dbTtreeNode) + countObjects(dbTtreeHeader), 0u);
    for (oid_t o : live) {
        db->removeRawRecord(o);
    }
    ASSERT_NO_FATAL_FAILURE(commitAndCheck());
}

// The writer remembers the keys of the items it compared; another process
// that changes keys in between must make it read them afresh.
TEST_F(Ttree, KeysChangedByAnotherProcessAreReadAfresh)
{
    std::vector<oid_t> oids;
    for (int32_t k = 0; k < 1500; k++) {
        oids.push_back(insertInt(k));
    }
    ASSERT_NO_FATAL_FAILURE(commitAndCheck());
    // Each record returns under the key it had, so the contents don't change; the point is the key
    // comparisons these 600 operations make.
    for (int i = 0; i < 300; i++) {  // the writer compares (and remembers) many keys
        remove(oids[i]);
        insert(oids[i]);
    }
    // The child needs the write lock, so the parent must end its transaction before the fork and
    // begin the next one only after the child has exited.
    db->commit();
    pid_t child = forkChild([&] {
        TestDatabase other;
        if (!other.open("t", dir.path("t.zdb").c_str()) || !other.beginTransaction(true)) {
            return 1;
        }
        for (oid_t o : oids) {  // every key k becomes 1499 - k
            // Remove must run while the record still holds the key the tree has for it; the new
            // key is written between remove and insert.
            dbTtree::remove(&other, tree, o, dbField::tpInt4, keyOffset);
            int32_t k;
            memcpy(&k, other.getRecord(o) + keyOffset, sizeof k);
            k = 1499 - k;
            memcpy(other.writableRecord(o) + keyOffset, &k, sizeof k);
            dbTtree::insert(&other, tree, o, dbField::tpInt4, keyOffset);
        }
        other.commit();
        other.close();
        return 0;
    });
    ASSERT_EQ(waitChild(child), 0);
    ASSERT_TRUE(db->beginTransaction(true));
    for (int i = 0; i < 1500; i += 3) {
        // oids[i] now holds key 1499 - i. A remembered old key would send the search to the wrong
        // part of the tree, and the record would be missed.
        remove(oids[i]);
    }
    for (int32_t k = 0; k < 1500; k += 7) {
        insertInt(k);
    }
    std::vector<int32_t> got = keys(treeOrder());
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // The first loop removes 500 records (0, 3, ..., 1497) and the second adds 215 (0, 7, ...,
    // 1498), which leaves 1215.
    EXPECT_EQ(got.size(), 1500u - 500 + 215);
    ASSERT_NO_FATAL_FAILURE(commitAndCheck());
}

TEST_F(Ttree, AMissingRecordIsDamageAndAnUnknownTypeAnAssertion)
{
    insertInt(1);
    // Has the same key as the stored record but was never inserted. The search finds the key and
    // not the oid, which must be reported as damage instead of removing the other record.
    oid_t stranger = intRecord(1);
    testing::internal::CaptureStderr();
    remove(stranger);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("was corrupted: T-tree misses an indexed record"),
              std::string::npos);
    EXPECT_TRUE(db->status().damaged);  // the teardown's commit rolls it back
    int32_t a = 1, b = 2;
    // Arrays have no key order, so the comparison ends the process. EXPECT_EXIT runs it in a child
    // process, and the test itself goes on.
    EXPECT_EXIT(dbTtree::compareKeys(&a, &b, dbField::tpArray), testing::ExitedWithCode(3),
                testing::MatchesRegex("Assertion failed: false, file engine\\\\ttree, line [0-9]+\n"));
}

}  // namespace
