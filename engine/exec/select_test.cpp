// Select: index searches answer like scans, ordering, parallel scans,
// reference walks, and removals through cursors.
#include "testkit/testkit.h"
#include "zelvo/cursor.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>

namespace {

// Each indexed field has an unindexed twin with the same value, so the same
// condition can be answered through an index and by a scan.
struct Item {
    // Stays the first field: keysOf reads the key as the first int32_t behind the record header.
    int32_t key = 0;
    int32_t keyPlain = 0;
    const char* word = "";
    const char* wordPlain = "";
    const char* tag = "";
    const char* tagPlain = "";
    dbReference<Item> next;
    dbArray<dbReference<Item>> links;

    // The conditions on tag are all equality tests, which a hash can answer; ranges, prefixes and
    // ordering go to key and word, the Indexed fields.
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Item i;
        return dbFieldList<Item>(i)
            .field("key", &Item::key, Indexed)
            .field("keyPlain", &Item::keyPlain)
            .field("word", &Item::word, Indexed)
            .field("wordPlain", &Item::wordPlain)
            .field("tag", &Item::tag, Hashed)
            .field("tagPlain", &Item::tagPlain)
            .field("next", &Item::next)
            .field("links", &Item::links)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor Item::dbDescriptor("Item", nullptr, sizeof(Item), &Item::dbDescribeFields);

// A test calls open and then fill, and compares what select returns for a field with what it
// returns for the twin. Each test gets its own directory and database, so none sees records of
// another.
class Select : public testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, so it is destroyed first and the database is gone before its directory
    // is.
    std::unique_ptr<TestDatabase> db;
    // Ids in insertion order, added to by fill alone. Tests that insert or remove by other means
    // must keep track of those ids themselves.
    std::vector<oid_t> oids;

    void open(unsigned threads = 1)
    {
        db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, 0, 4 << 20, 0, threads);
        ASSERT_TRUE(db->open("t", dir.path("t.zdb").c_str()));
    }
    // Runs after a failed test too, hence the checks that a database exists and is open. The
    // commit ends whatever transaction the test left, then the structure check needs the database
    // still open.
    void TearDown() override
    {
        if (db && db->isOpen()) {
            db->commit();
            EXPECT_EQ(checkDatabase(*db), "");
            db->close();
        }
    }
    // Both text vectors are complete before the first c_str() is taken, since a growing vector
    // could move its strings and leave item with dangling pointers. The fixed seed makes a run
    // repeatable, and some tests depend on the keys it draws.
    void fill(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<std::string> words, tags;
        for (size_t i = 0; i < n; i++) {
            std::string w;
            for (size_t len = 1 + rng() % 4; len > 0; len--) {
                w += char('a' + rng() % 3);
            }
            words.push_back(w);
            tags.push_back("t" + std::to_string(rng() % 20));
        }
        for (size_t i = 0; i < n; i++) {
            Item item;
            // The cast comes before the subtraction because rng() is unsigned: a remainder of 30
            // gives -70. Keys run from -100 to 399, so with more than 500 records some must
            // repeat.
            item.key = item.keyPlain = int32_t(rng() % 500) - 100;
            item.word = item.wordPlain = words[i].c_str();
            item.tag = item.tagPlain = tags[i].c_str();
            oids.push_back(db->insertRecord(&Item::dbDescriptor, &item));
        }
        db->commit();
    }
    // Returns the ids in the order the cursor delivers them, repeats included, so callers can
    // check order and duplicates. When nothing matches, moveFirst is false and the result is
    // empty.
    std::vector<oid_t> select(const std::string& condition, dbCursorType type = dbCursorForReading)
    {
        dbCursor<Item> cursor(type);
        std::vector<oid_t> out;
        cursor.select(condition.c_str());
        for (bool ok = cursor.moveFirst(); ok; ok = cursor.moveNext()) {
            out.push_back(cursor.currentId());
        }
        return out;
    }
    // Reads the stored record directly, skipping the dbRecord header, so the keys don't depend on
    // the cursor or field code being tested.
    std::vector<int32_t> keysOf(const std::vector<oid_t>& v)
    {
        std::vector<int32_t> keys;
        for (oid_t oid : v) {
            keys.push_back(reinterpret_cast<const int32_t*>(db->getRecord(oid) + sizeof(dbRecord))[0]);
        }
        return keys;
    }
};

// Drops order and repeats, for comparing two selects that may deliver the same records in
// different orders.
std::set<oid_t> asSet(const std::vector<oid_t>& v)
{
    return std::set<oid_t>(v.begin(), v.end());
}

TEST_F(Select, IndexSearchesAnswerLikeScans)
{
    open();
    fill(3000, 1);
    std::mt19937 rng(2);
    const char* ops[] = {"=", "<", "<=", ">", ">="};
    for (int round = 0; round < 30; round++) {
        // y is x plus 0 to 49, so the between range is never reversed, though it can be a single
        // value or reach past the largest key: 399 + 49 = 448.
        int x = int(rng() % 500) - 100, y = x + int(rng() % 50);
        std::string op = ops[rng() % 5];
        std::string w(1 + rng() % 2, char('a' + rng() % 3));
        std::string t = "t" + std::to_string(rng() % 20);
        // The pattern w%a needs more than its prefix: for w = "b", "bca" matches and "bcb" does
        // not. In the last pair a record can meet both sides of the or and must still come back
        // once.
        std::vector<std::pair<std::string, std::string>> pairs = {
            {"key " + op + " " + std::to_string(x), "keyPlain " + op + " " + std::to_string(x)},
            {"key between " + std::to_string(x) + " and " + std::to_string(y),
             "keyPlain between " + std::to_string(x) + " and " + std::to_string(y)},
            {"word = '" + w + "'", "wordPlain = '" + w + "'"},
            {"word like '" + w + "%'", "wordPlain like '" + w + "%'"},
            {"word like '" + w + "%a'", "wordPlain like '" + w + "%a'"},
            {"word > '" + w + "'", "wordPlain > '" + w + "'"},
            {"tag = '" + t + "'", "tagPlain = '" + t + "'"},
            {"tag = '" + t + "' and keyPlain > " + std::to_string(x),
             "tagPlain = '" + t + "' and keyPlain > " + std::to_string(x)},
            {"key = " + std::to_string(x) + " or tag = '" + t + "'",
             "keyPlain = " + std::to_string(x) + " or tagPlain = '" + t + "'"},
        };
        for (auto& [indexed, plain] : pairs) {
            std::vector<oid_t> a = select(indexed), b = select(plain);
            // Needed beside the set comparison, which would hide a record returned twice.
            EXPECT_EQ(a.size(), asSet(a).size()) << indexed << ": no record twice";
            EXPECT_EQ(asSet(a), asSet(b)) << indexed;
        }
        // Sorted output from the index equals a sort by the same key.
        std::vector<oid_t> viaTree = select("key >= " + std::to_string(x) + " order by key desc");
        std::vector<oid_t> sorted = select("keyPlain >= " + std::to_string(x) + " order by keyPlain desc");
        std::vector<int32_t> keys = keysOf(sorted);
        // Keys are compared, not ids, because records with equal keys may come in either order.
        EXPECT_EQ(keysOf(viaTree), keys);
        // Descending order read backwards is ascending: 9, 7, 7 becomes 7, 7, 9.
        EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
        db->commit();
    }
}

// A transaction that inserts sees its records through their index in its
// own selects, and can update and remove them before it commits or rolls back.
TEST_F(Select, RecordsInsertedInTheTransactionAreIndexedForItsOwnWork)
{
    open();
    fill(300, 3);
    // Checks the current state of the transaction: the index and the scan must find the same
    // records, and the ordered select must come out sorted. The argument only labels a failure.
    auto agree = [&](const char* when) {
        for (const char* range : {"between -20 and 40", "< 0", ">= 350", "= 7"}) {
            std::vector<oid_t> a = select(std::string("key ") + range);
            EXPECT_EQ(asSet(a), asSet(select(std::string("keyPlain ") + range))) << when << ": key " << range;
            std::vector<int32_t> k = keysOf(select(std::string("key ") + range + " order by key"));
            EXPECT_TRUE(std::is_sorted(k.begin(), k.end())) << when << ": key " << range;
        }
    };
    // Sets both twins, as agree would fail on a record where they differ.
    auto insert = [&](int32_t key) {
        Item item;
        item.key = item.keyPlain = key;
        return db->insertRecord(&Item::dbDescriptor, &item);
    };
    std::vector<oid_t> added;
    // k takes 144 values, -30 to 399, so added holds 288 ids: the stepped keys at even positions,
    // and at odd ones a long run of duplicates of 7.
    for (int32_t k = -30; k < 400; k += 3) {
        added.push_back(insert(k));
        added.push_back(insert(7));
    }
    agree("after inserts");
    Item moved;
    moved.key = moved.keyPlain = 1000;
    // Position 5 is one of the 7s, so one entry must leave a group of equal keys. Position 6,
    // removed below, has key -21.
    db->updateRecord(added[5], &Item::dbDescriptor, &moved);
    insert(8);
    db->removeRecord(&Item::dbDescriptor, added[6]);
    insert(9);
    agree("after an update and a removal");
    // No other record can match, as fill and the loop above stay below 400.
    EXPECT_EQ(select("key = 1000"), std::vector<oid_t>{added[5]});
    // Removals in a row, then an insert that takes the last removed oid.
    for (size_t i = 10; i < 40; i++) {
        db->removeRecord(&Item::dbDescriptor, added[i]);
    }
    // The loop that follows starts at 40, so this record survives it. That it is the only -50
    // found below also depends on seed 3, because fill can draw that key.
    EXPECT_EQ(insert(-50), added[39]);
    for (size_t i = 40; i < 60; i++) {
        db->removeRecord(&Item::dbDescriptor, added[i]);
    }
    agree("after removals and an insert into a removed oid");
    EXPECT_EQ(select("key = -50"), std::vector<oid_t>{added[39]});
    // Undoes everything since the commit in fill, leaving its 300 records. The condition key >=
    // -1000 matches every key and so counts them.
    db->rollback();
    agree("after rollback");
    EXPECT_EQ(select("key >= -1000").size(), 300u);
    // Ten records for each key from 0 to 4, which makes 350 after the commit.
    for (int32_t k = 0; k < 50; k++) {
        insert(k % 5);
    }
    db->commit();
    agree("after commit");
    EXPECT_EQ(select("key >= -1000").size(), 350u);
}

// A second table with a field of the same name as Item's.
struct Label {
    // The first field here, but behind two integers in Item, so a query compiled for one table
    // does not fit the other.
    const char* word = "";

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Label l;
        return dbFieldList<Label>(l).field("word", &Label::word, Indexed).list();
    }
    static dbTableDescriptor dbDescriptor;
};
dbTableDescriptor Label::dbDescriptor("Label", nullptr, sizeof(Label), &Label::dbDescribeFields);

// One query object through many selects: compiled for the table of the
// cursor that uses it, reading its parameter at each select, and compiled
// again when its text changes or a cursor of the other table uses it.
TEST_F(Select, AQueryFollowsItsParameterItsTextAndTheTableOfItsCursor)
{
    open();
    fill(300, 5);
    for (const char* w : {"ab", "ab", "c"}) {
        Label l;
        l.word = w;
        db->insertRecord(&Label::dbDescriptor, &l);
    }
    const char* word = nullptr;
    dbQuery q;
    // Binds the address of word, which is still null here. It must point to a string before the
    // first select and must stay in scope while q uses it.
    q.append("word = ").add(&word);
    const std::map<std::string, uint32_t> labels = {{"a", 0}, {"ab", 2}, {"c", 1}, {"abc", 0}};
    // The first round changes only the parameter. The second also alternates the tables, so the
    // query has to be compiled anew each time the cursor type switches.
    for (int round = 0; round < 2; round++) {
        for (auto& [w, count] : labels) {
            word = w.c_str();
            dbCursor<Item> items;
            std::vector<oid_t> found;
            // select returns the number of matches and leaves the cursor on the first one, so the
            // loop starts without moveFirst and is skipped at zero.
            for (bool ok = items.select(q) != 0; ok; ok = items.moveNext()) {
                found.push_back(items.currentId());
            }
            EXPECT_EQ(asSet(found), asSet(select("wordPlain = '" + w + "'"))) << w;
            if (round == 1) {  // the other table in between
                dbCursor<Label> other;
                EXPECT_EQ(other.select(q), count) << w;
            }
        }
    }
    q = "word = 'c'";
    dbCursor<Label> other;
    EXPECT_EQ(other.select(q), 1u);
    EXPECT_STREQ(other->word, "c");
    dbCursor<Item> items;
    EXPECT_EQ(items.select(q), select("wordPlain = 'c'").size());
}

TEST_F(Select, ParallelScanGroupsByWorkerAndMergesInOrder)
{
    open(4);
    fill(1000, 3);
    std::vector<oid_t> grouped = select("keyPlain > -1000");
    std::vector<oid_t> expected;
    // Worker w takes every fourth record starting at w: positions 0, 4, ... 996, then 1, 5, ...
    // 997, and so on. The condition matches all keys, so only the grouping decides the order.
    for (size_t w = 0; w < 4; w++) {
        for (size_t i = w; i < oids.size(); i += 4) {
            expected.push_back(oids[i]);
        }
    }
    EXPECT_EQ(grouped, expected);
    std::vector<oid_t> ordered = select("keyPlain > 100 order by keyPlain, wordPlain");
    std::vector<int32_t> keys = keysOf(ordered);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(asSet(ordered), asSet(select("key > 100")));
    db->commit();
}

TEST_F(Select, StartFromFollowsReferencesOnceThroughACycle)
{
    open();
    fill(10, 4);
    ASSERT_TRUE(db->beginTransaction(true));
    dbCursor<Item> cursor(dbCursorForUpdate);
    cursor.select("");
    for (size_t i = 0; i < oids.size(); i++) {  // a ring 0 -> 1 -> ... -> 9 -> 0
        cursor.at(dbReference<Item>(oids[i]))->next = dbReference<Item>(oids[(i + 1) % oids.size()]);
        cursor.updateCurrent();
    }
    db->commit();
    // The walk goes from oids[0] to oids[9], whose next leads back to a record already visited. It
    // must stop there, giving each id once and in ring order.
    std::vector<oid_t> walk = select("start from first follow by next");
    EXPECT_EQ(walk, oids);
    // Starting at the last record gives 9, 0, 1, ... 8, hence the comparison as sets. Records that
    // fail the condition must still be walked through, because those behind them are reached only
    // by next.
    std::vector<oid_t> filtered = select("keyPlain > 0 start from last follow by next");
    EXPECT_EQ(asSet(filtered), asSet(select("keyPlain > 0")));
    db->commit();
}

TEST_F(Select, RemovingInAllRecordsMode)
{
    open();
    fill(3, 6);
    dbCursor<Item> cursor(dbCursorForUpdate);
    EXPECT_EQ(cursor.select(""), 3u);
    ASSERT_TRUE(cursor.moveLast());
    cursor.removeCurrent();
    EXPECT_EQ(cursor.currentId(), oids[1]) << "the previous record becomes current";
    cursor.removeCurrent();
    // Removes oids[0], the last one left. With no record to move to, the current id becomes 0.
    cursor.removeCurrent();
    EXPECT_EQ(cursor.currentId(), 0u);
    EXPECT_FALSE(cursor.moveFirst());
    db->commit();
    EXPECT_EQ(select("").size(), 0u);
    db->commit();
}

TEST_F(Select, CurrentEqualsAReferenceParameterSelectsThatRecord)
{
    open();
    fill(5, 7);
    dbReference<Item> ref(oids[3]);
    dbQuery q;
    q.append("current = ").add(ref);
    dbCursor<Item> cursor;
    // The count is 0 although the record is selected, so the result shows in currentId. The array
    // form "current = P[3]" in the last test counts 1.
    EXPECT_EQ(cursor.select(q), 0u);
    EXPECT_EQ(cursor.currentId(), oids[3]);
    EXPECT_FALSE(cursor.moveNext());
    db->commit();
}

// A table of one number: its key ends the record, and an index that reads
// the key there reads no further.
struct Tally {
    int32_t count = 0;
    int32_t hashedCount = 0;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Tally t;
        return dbFieldList<Tally>(t)
            .field("count", &Tally::count, Indexed)
            .field("hashedCount", &Tally::hashedCount, Hashed)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};
dbTableDescriptor Tally::dbDescriptor("Tally", nullptr, sizeof(Tally), &Tally::dbDescribeFields);

// Works without the fixture, so it does its own commit, structure check and close.
TEST(SelectKeys, AKeyThatEndsItsRecordIsFoundWithoutDamage)
{
    TempDir dir;
    TestDatabase db(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    for (int32_t i = 0; i < 200; i++) {
        Tally t;
        t.count = i;
        t.hashedCount = i;
        db.insertRecord(&Tally::dbDescriptor, &t);
    }
    ASSERT_TRUE(db.commit());
    // A point search, a range of one value and a hash lookup. Each value from 0 to 199 is stored
    // once, so exactly one record matches.
    for (const char* condition : {"count = 137", "count between 137 and 137", "hashedCount = 137"}) {
        dbCursor<Tally> cursor;
        EXPECT_EQ(cursor.select(condition), 1) << condition;
        EXPECT_EQ(cursor->count, 137) << condition;
        // Checked after every select, so a failure names the condition that raised the notice.
        EXPECT_FALSE(db.status().damageNotice) << condition;
    }
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

}  // namespace

// An element of an array-of-references parameter is a record of another
// table: a condition on it plans as a scan and selects by evaluation.
TEST_F(Select, ConditionsOnElementsOfAReferenceArrayParameter)
{
    open();
    fill(50, 11);
    std::vector<int32_t> keys = keysOf(oids);
    // Points into oids, which must not grow or be reassigned while a query uses the parameter.
    dbRefArrayParameter param{uint32_t(oids.size()), oids.data()};
    dbRefArrayParameter none{0, nullptr};
    const std::string k1 = std::to_string(keys[1]);
    // The query text is prefix, array, suffix: "exists i: (" and "[i].key > 1000)" enclose the
    // parameter.
    struct Case {
        std::string prefix;
        std::string suffix;
        const dbRefArrayParameter* arr;
        size_t selected;
    };
    // A condition that doesn't mention the current record holds for all 50 records or for none.
    // [1].key = k1 is true whichever record is tested, while [2] = current is true for one. For
    // the empty array, -1000 is below every key, so the 0 can only come from having no elements.
    const Case cases[] = {
        {"", "[0].key > -1000", &param, oids.size()},
        {"", "[0].keyPlain > 1000", &param, 0},
        {"", "[1].key = " + k1, &param, oids.size()},
        {"", "[2] = current", &param, 1},
        {"current = ", "[3]", &param, 1},
        {"exists i: (", "[i].key > 1000)", &param, 0},
        {"exists i: (", "[i].key = " + k1 + ")", &param, oids.size()},
        {"exists i: (", "[i].keyPlain > -1000)", &none, 0},
        {"exists i: (", "[i].tag = 'nothing')", &param, 0},
        {"exists i: (", "[i] = current)", &param, oids.size()},
    };
    for (const Case& c : cases) {
        dbQuery q;
        q.append(c.prefix.c_str())
            .add(dbQueryElement::qVarArrayOfRef, c.arr, &Item::dbDescriptor)
            .append(c.suffix.c_str());
        dbCursor<Item> cursor;
        EXPECT_EQ(cursor.select(q), c.selected) << c.prefix << "P" << c.suffix;
    }
    db->commit();
}
