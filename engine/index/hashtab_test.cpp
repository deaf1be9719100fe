// Hash tables in a real database file: sizes, hash codes, growth and its
// conditions, key matching per field type, chain order, and random changes
// with commits and rollbacks checked against a model and the file checker.
#include "index/hashtab.h"
#include "zelvo/metatable.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

// What a select's cursor does with the records a search offers, done by a
// collector that keeps those a predicate (if any) accepts.
namespace {

// Stands in for a select's extra condition. The function must be set before use, since calling an
// empty std::function throws.
struct Predicate {
    std::function<bool(oid_t)> holds;
};

// A refused record and a full collector give opposite answers: offer returns true for a record the
// predicate rejects, so the search goes on, and false once the limit is reached.
struct Collector final : dbSearchSink {
    std::vector<oid_t> oids;
    size_t limit = SIZE_MAX;
    // Borrowed, not owned: the predicate must outlive the search. Null accepts every record.
    const Predicate* cond = nullptr;

    bool offer(oid_t oid) override
    {
        if (cond != nullptr && !cond->holds(oid)) {
            return true;
        }
        if (oids.size() < limit) {
            oids.push_back(oid);
        }
        // Tested after the push, so the call that takes the last wanted record already stops the
        // search. With limit 1 the first accepted record is stored and the answer is false.
        return oids.size() < limit;
    }
};

typedef dbHashTable::Header Header;
typedef dbHashTable::Item Item;

const int keyOffset = 12;  // the key field follows the record header

uint32_t hashOf(const std::string& s)
{
    return dbHashTable::hashCode(reinterpret_cast<const byte*>(s.data()), s.size());
}

// Each test runs inside an open write transaction on a fresh database file. The helpers work on
// the one hash table named by the table member, which each test creates and, if it drops it,
// replaces or resets.
class HashTable : public testing::Test {
  protected:
    // Members are destroyed in reverse order, so the database object is gone before the directory
    // object that holds its file.
    TempDir dir;
    std::unique_ptr<TestDatabase> db;
    oid_t table = 0;

    void SetUp() override
    {
        db = std::make_unique<TestDatabase>(dbDatabase::dbAllAccess, 512 * 1024, 512 * 1024, 0, 1);
        ASSERT_TRUE(db->open("t", dir.path("t.zdb").c_str()));
        ASSERT_TRUE(db->beginTransaction(true));
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the database may not be
        // open here.
        if (db && db->isOpen()) {
            db->commit();
            EXPECT_EQ(checkDatabase(*db), "");
            db->close();
        }
    }
    // The assertions leave only this helper, not the test that called it. After a failed check no
    // new transaction is begun, so a caller that goes on changing things must wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    void commitAndCheck()
    {
        db->commit();
        ASSERT_EQ(checkDatabase(*db), "");
        ASSERT_TRUE(db->beginTransaction(true));
    }

    // A record whose key field holds `bytes`, followed by filler bytes that
    // are not part of any key.
    oid_t valueRecord(const std::vector<byte>& bytes)
    {
        oid_t oid = db->createRecord(keyOffset + 16);
        byte* rec = db->writableRecord(oid);
        // The key area is 16 bytes, so bytes must not be longer than that. The filler shows up any
        // hash or comparison that reads past the key's width.
        memset(rec + keyOffset, 0xAB, 16);
        memcpy(rec + keyOffset, bytes.data(), bytes.size());
        return oid;
    }
    oid_t intRecord(int32_t key)
    {
        std::vector<byte> b(4);
        memcpy(b.data(), &key, 4);
        return valueRecord(b);
    }
    // A record with a string slot {size, offs} and the characters behind it.
    oid_t stringRecord(const std::string& s)
    {
        oid_t oid = db->createRecord(keyOffset + sizeof(dbVarying) + s.size() + 1);
        byte* rec = db->writableRecord(oid);
        // The stored size counts the terminating NUL, and the characters start right behind the
        // slot. For "ab" the size is 3.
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

    // Looked up anew on every call, because taking write access or allocating may move the file's
    // view. An address returned here must not be kept across an insert, a remove or a drop.
    const Header* header() const { return reinterpret_cast<const Header*>(db->getInternal(table)); }
    oid_t slot(uint32_t i) const
    {
        // The bucket pages have consecutive oids, so the slot number splits into page and
        // position: slot 2050 is entry 2 of page header()->page + 2.
        return reinterpret_cast<const oid_t*>(db->getInternal(header()->page + i / 1024))[i % 1024];
    }
    const Item* item(oid_t oid) const { return reinterpret_cast<const Item*>(db->getInternal(oid)); }
    std::vector<oid_t> chain(uint32_t i) const
    {
        std::vector<oid_t> records;
        for (oid_t it = slot(i); it != 0; it = item(it)->next) {
            records.push_back(item(it)->record);
        }
        return records;
    }

    void insert(oid_t oid, uint32_t hint, int type = dbField::tpInt4)
    {
        dbHashTable::insert(db.get(), table, oid, type, keyOffset, hint);
    }
    void remove(oid_t oid, int type = dbField::tpInt4) { dbHashTable::remove(db.get(), table, oid, type, keyOffset); }
    // Runs one search with a collector on the stack and returns the oids in the order offered. The
    // key is only pointed to, so it must stay alive until the call returns; probes, if given,
    // receives the number of items visited.
    std::vector<oid_t> find(const void* key, int type = dbField::tpInt4, size_t limit = SIZE_MAX,
                            Predicate* cond = nullptr, uint32_t* probes = nullptr)
    {
        Collector c;
        c.limit = limit;
        dbIndexSearchContext ctx;
        ctx.db = db.get();
        c.cond = cond;
        ctx.sink = &c;
        ctx.firstKey = key;
        ctx.firstKeyInclusion = 1;
        ctx.type = type;
        ctx.offs = keyOffset;
        dbHashTable::find(db.get(), table, ctx);
        if (probes != nullptr) {
            *probes = ctx.probes;
        }
        return c.oids;
    }
    std::vector<oid_t> findInt(int32_t key) { return find(&key); }
    // The key is passed as NUL-terminated text, so a string with an embedded NUL would be searched
    // for only up to that NUL.
    std::vector<oid_t> findString(const std::string& s) { return find(s.c_str(), dbField::tpString); }

    // Objects of an internal kind in the working object index.
    size_t countObjects(dbInternalObject kind) const
    {
        size_t n = 0;
        for (oid_t oid = dbFirstRecordId; oid < db->currIdCount; oid++) {
            offs_t entry = db->indexEntry(oid);
            // A free entry is left out whatever its other bits say; a live one counts when its
            // kind bits equal the wanted kind.
            n += !(entry & dbFreeHandleMarker) && (entry & dbInternalObjectMarker) == unsigned(kind);
        }
        return n;
    }

    // Checks every chain: each item sits in the slot of its hash code, its
    // code is its record's, and `used` counts the non-empty chains; and the
    // table owns exactly its bucket pages and items (the only table there
    // is). Returns the indexed records.
    std::multiset<oid_t> checkChains(bool usedExact = true)
    {
        // A multiset, so that a record indexed twice is seen as a difference and not merged away.
        std::multiset<oid_t> records;
        uint32_t nonEmpty = 0;
        uint32_t size = header()->size;
        // The table has size + 1 slots, but hash % size reaches only 0 to size - 1. The last slot
        // is read too, and an item found there fails the slot check below.
        for (uint32_t i = 0; i <= size; i++) {
            oid_t it = slot(i);
            nonEmpty += it != 0;
            for (; it != 0; it = item(it)->next) {
                const Item* x = item(it);
                EXPECT_EQ(x->hash % size, i);
                // Hashes exactly 4 bytes at the key offset, so this check serves only tables over
                // 4-byte numeric keys.
                EXPECT_EQ(x->hash, dbHashTable::hashCode(db->getRecord(x->record) + keyOffset, 4));
                records.insert(x->record);
            }
        }
        if (usedExact) {
            EXPECT_EQ(header()->used, nonEmpty);
        }
        // Counted over the whole file, so pages of the former size that a growth failed to free
        // would show here: 16 pages for modulus 16383, 32 for 32767.
        EXPECT_EQ(countObjects(dbPageObject), (size + 1) / 1024) << "no bucket page is left behind";
        EXPECT_EQ(countObjects(dbHashItem), records.size()) << "no item is left behind";
        return records;
    }
};

TEST(HashCode, MultipliesBy31AndAddsBytesTakenUnsigned)
{
    EXPECT_EQ(hashOf(""), 0u);
    // (97 * 31 + 98) * 31 + 99 = 3105 * 31 + 99 = 96354.
    EXPECT_EQ(hashOf("abc"), 96354u);
    // A signed byte would count as -1 and give 4294967295 instead.
    EXPECT_EQ(hashOf("\xff"), 255u);
    EXPECT_EQ(hashOf("\x80\x01"), 128u * 31 + 1);
    // Wraps modulo 2^32: 40 bytes of 0xff.
    uint32_t h = 0;
    for (int i = 0; i < 40; i++) {
        h = h * 31 + 255;
    }
    EXPECT_EQ(hashOf(std::string(40, '\xff')), h);
}

TEST_F(HashTable, CreateSizesTheModulusAboveTheRowCountWithConsecutivePages)
{
    // The modulus must exceed the row count: 16382 rows still fit 16383, 16383 rows need the next
    // size, and 40000 passes over 32767 to 65535.
    struct Case {
        uint32_t rows;
        uint32_t size;
    } cases[] = {{0, 16383}, {16382, 16383}, {16383, 32767}, {40000, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        table = dbHashTable::create(db.get(), c.rows);
        EXPECT_EQ(db->indexEntry(table) & dbInternalObjectMarker, unsigned(dbHashTableHeader));
        EXPECT_EQ(header()->size, c.size);
        EXPECT_EQ(header()->used, 0u);
        for (uint32_t p = 0; p < (c.size + 1) / 1024; p++) {
            oid_t page = header()->page + p;
            ASSERT_EQ(db->indexEntry(page) & dbInternalObjectMarker, unsigned(dbPageObject)) << p;
            // Without its kind marker the entry must be a multiple of the page size, so each
            // bucket page is page-aligned in the file.
            EXPECT_EQ((db->indexEntry(page) - dbPageObject) % dbPageSize, 0u);
            const byte* bytes = db->getInternal(page);
            // A zero slot is an empty chain, so a new table needs pages cleared over their full
            // length.
            EXPECT_TRUE(std::all_of(bytes, bytes + dbPageSize, [](byte b) { return b == 0; }));
        }
        // The oid just behind the last bucket page must not be a page, which bounds the run from
        // above.
        EXPECT_NE(db->indexEntry(header()->page + (c.size + 1) / 1024) & dbInternalObjectMarker,
                  unsigned(dbPageObject));
        EXPECT_EQ(countObjects(dbPageObject), (c.size + 1) / 1024);
        // Committing first makes the drop free objects that are already committed, not ones made
        // in the same transaction.
        commitAndCheck();
        dbHashTable::drop(db.get(), table);
        EXPECT_EQ(countObjects(dbPageObject) + countObjects(dbHashTableHeader), 0u);
        commitAndCheck();
    }
    table = 0;
}

// Growth needs both a modulus below the size hint and a modulus below 3/2 of
// the non-empty chains. `used` is set by hand: it is advisory, and growth
// recounts it.
TEST_F(HashTable, GrowsOnlyWhenBothTheHintAndTheChainCountAskForIt)
{
    // The cases sit on both sides of each limit. With modulus 16383, 10923 chains give 3/2 * 10923
    // = 16384.5, which is above it, while 10922 give exactly 16383, which is not. With 32767,
    // 21846 chains give 32769, so there the hint decides: 32768 is above the modulus and 32767 is
    // not.
    struct Case {
        uint32_t rows;
        uint32_t used;
        uint32_t hint;
        uint32_t size;  // after the insertion
    } cases[] = {
        {0, 10923, 20000, 32767}, {0, 10923, 16383, 16383},     {0, 10923, 0, 16383},
        {0, 10922, 20000, 16383}, {16383, 21846, 32768, 65535}, {16383, 21846, 32767, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " " << c.used << " " << c.hint);
        table = dbHashTable::create(db.get(), c.rows);
        uint32_t initial = header()->size;
        std::vector<oid_t> recs;
        for (int k = 0; k < 100; k++) {
            recs.push_back(intRecord(k * 7919));
            // Hint 0 keeps the table from growing while it is filled, so the size changes only
            // through the insertion under test.
            insert(recs.back(), 0);
        }
        std::multiset<oid_t> before = checkChains();
        // Set after the exact check above, which would fail on a count written by hand.
        reinterpret_cast<Header*>(db->writableInternal(table))->used = c.used;
        recs.push_back(intRecord(-5));
        insert(recs.back(), c.hint);
        EXPECT_EQ(header()->size, c.size);
        // Only a growth recounts the chains. Without one the header still carries the made-up
        // count, so it is not compared.
        std::multiset<oid_t> after = checkChains(c.size != initial);
        before.insert(recs.back());
        EXPECT_EQ(after, before);
        for (oid_t r : recs) {
            EXPECT_EQ(findInt(intKey(r)), std::vector<oid_t>{r});
        }
        dbHashTable::drop(db.get(), table);
        commitAndCheck();
    }
    table = 0;
}

// An insertion puts its item at the head of the chain, and a growth turns the order of equal keys
// round: c, b, a before it and a, b, c after it. Code that reads equal keys must therefore not
// rely on their order.
TEST_F(HashTable, EqualKeysComeNewestFirstAndGrowthReversesThem)
{
    table = dbHashTable::create(db.get(), 0);
    oid_t a = intRecord(42), b = intRecord(42), c = intRecord(42);
    insert(a, 0);
    insert(b, 0);
    insert(c, 0);
    EXPECT_EQ(findInt(42), (std::vector<oid_t>{c, b, a}));
    uint32_t probes = 0;
    int32_t k = 42;
    EXPECT_EQ(find(&k, dbField::tpInt4, 1, nullptr, &probes), std::vector<oid_t>{c});
    EXPECT_EQ(probes, 1u) << "the search stops at the first match the cursor refuses more after";
    // The collector rejects b but asks for more, so the search must go on past it and still reach
    // a.
    Predicate notB{[b](oid_t o) { return o != b; }};
    EXPECT_EQ(find(&k, dbField::tpInt4, SIZE_MAX, &notB), (std::vector<oid_t>{c, a}));
    EXPECT_TRUE(findInt(43).empty());

    // 3/2 * 20000 = 30000 is above the modulus 16383, and so is the hint of 100000 below, so the
    // next insertion doubles the table.
    reinterpret_cast<Header*>(db->writableInternal(table))->used = 20000;
    oid_t d = intRecord(7);
    insert(d, 100000);
    ASSERT_EQ(header()->size, 32767u);
    // The recount replaces the made-up 20000. On a little-endian machine key 42 has code 42 * 31^3
    // = 1251222 and slot 6076, and key 7 has code 208537 and slot 11935, so there are two chains.
    EXPECT_EQ(header()->used, 2u);
    EXPECT_EQ(findInt(42), (std::vector<oid_t>{a, b, c}));
    // Takes out the middle item of the chain: its neighbours must be linked to each other and keep
    // their order.
    remove(b);
    EXPECT_EQ(findInt(42), (std::vector<oid_t>{a, c}));
    remove(a);
    remove(c);
    EXPECT_TRUE(findInt(42).empty());
    // Removing the last record with key 42 empties its chain, which lowers the count; the chain of
    // key 7 is left.
    EXPECT_EQ(header()->used, 1u);
    commitAndCheck();
}

TEST_F(HashTable, StringKeysMatchOnLengthAndBytesNotOnTheCodeAlone)
{
    table = dbHashTable::create(db.get(), 0);
    // "ab", "bC" and "\x03\x07\x05" share the code 3105.
    ASSERT_EQ(hashOf("ab"), 3105u);
    ASSERT_EQ(hashOf("bC"), 3105u);
    ASSERT_EQ(hashOf("\x03\x07\x05"), 3105u);
    std::map<std::string, oid_t> recs;
    // The empty string is a key like the others, and the last string has bytes above 0x7f.
    for (const char* s : {"", "ab", "bC", "\x03\x07\x05", "abc", "\xe9t\xe9"}) {
        recs[s] = stringRecord(s);
        insert(recs[s], 0, dbField::tpString);
    }
    for (auto& [s, oid] : recs) {
        EXPECT_EQ(findString(s), std::vector<oid_t>{oid}) << s;
    }
    // Neither a prefix of stored keys nor an extension of one may match.
    EXPECT_TRUE(findString("a").empty());
    EXPECT_TRUE(findString("abcd").empty());
    // A longer key with the same code that starts with the key searched for.
    const std::string shorter = "\x9a\x1f\x14\x13\x0c", longer = shorter + "\x10";
    // The code of the shorter key is h = 143165576, and h * 31 + 16 = h + 2^32, so the added byte
    // 0x10 leaves the code unchanged modulo 2^32. Only the lengths tell these two keys apart.
    ASSERT_EQ(hashOf(shorter), hashOf(longer));
    oid_t longerRec = stringRecord(longer);
    insert(longerRec, 0, dbField::tpString);
    EXPECT_TRUE(findString(shorter).empty());
    EXPECT_EQ(findString(longer), std::vector<oid_t>{longerRec});
    remove(longerRec, dbField::tpString);
    for (auto& [s, oid] : recs) {
        remove(oid, dbField::tpString);
    }
    EXPECT_TRUE(findString("").empty());
    EXPECT_EQ(header()->used, 0u);
    commitAndCheck();
}

// Numbers are keys of their type's width: the bytes behind the key never
// count, and a value that differs only in its last byte does not match.
TEST_F(HashTable, NumericKeysUseTheirTypesWidth)
{
    struct Case {
        int type;
        size_t width;
    } cases[] = {
        {dbField::tpBool, 1},  {dbField::tpInt1, 1}, {dbField::tpInt2, 2},  {dbField::tpInt4, 4},
        {dbField::tpReal4, 4}, {dbField::tpInt8, 8}, {dbField::tpReal8, 8}, {dbField::tpReference, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        table = dbHashTable::create(db.get(), 0);
        std::vector<byte> key(c.width, 0x11);
        // The two keys differ in their last byte only, so a comparison narrower than the type
        // would take one for the other.
        std::vector<byte> other = key;
        other.back() = 0x12;
        oid_t r1 = valueRecord(key);
        oid_t r2 = valueRecord(other);
        insert(r1, 0, c.type);
        insert(r2, 0, c.type);
        // The probe has 0xCD behind the key where the records have 0xAB, so a hash or comparison
        // wider than the type would miss the record.
        byte probe[16];
        memset(probe, 0xCD, sizeof probe);  // different bytes behind the key
        memcpy(probe, key.data(), c.width);
        EXPECT_EQ(find(probe, c.type), std::vector<oid_t>{r1});
        memcpy(probe, other.data(), c.width);
        EXPECT_EQ(find(probe, c.type), std::vector<oid_t>{r2});
        remove(r1, c.type);
        remove(r2, c.type);
        dbHashTable::drop(db.get(), table);
    }
    table = 0;
}

// Random inserts (with the table's row count as hint, so that it grows) and
// removes of duplicate keys, in batches that are committed or rolled back.
TEST_F(HashTable, RandomChangesAgreeWithAModelThroughGrowthCommitsAndRollbacks)
{
    table = dbHashTable::create(db.get(), 0);
    commitAndCheck();
    // The fixed seed gives the same sequence of operations on every run, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    std::vector<int32_t> keyPool(100000);  // spread over all four bytes, some drawn twice
    for (int32_t& k : keyPool) {
        k = int32_t(rng());
    }
    std::multimap<int32_t, oid_t> model;
    std::vector<oid_t> live;
    // A failed assertion leaves only the lambda, so its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. There must be a live record, because the size of live is used as a
    // divisor.
    auto checkAgainstModel = [&](bool usedExact) {
        std::multiset<oid_t> indexed = checkChains(usedExact);
        ASSERT_EQ(indexed, std::multiset<oid_t>(live.begin(), live.end()));
        for (int q = 0; q < 200; q++) {
            // Odd rounds look for a key that is surely indexed, even rounds for any key of the
            // pool, which may be absent and must then give nothing.
            int32_t k = q % 2 ? intKey(live[rng() % live.size()]) : keyPool[rng() % keyPool.size()];
            std::vector<oid_t> got = findInt(k);
            std::multiset<oid_t> want;
            for (auto [it, end] = model.equal_range(k); it != end; ++it) {
                want.insert(it->second);
            }
            // Compared as multisets, since the order of equal keys depends on the growths since
            // they were inserted.
            ASSERT_EQ(std::multiset<oid_t>(got.begin(), got.end()), want) << k;
        }
    };
    bool rolledBack = false;
    bool rolledBackGrowth = false;
    std::set<uint32_t> sizes;
    for (int batch = 0; batch < 12; batch++) {
        // A rollback restores the file but not these containers, so their state at the start of
        // the batch is kept to go back to.
        auto savedModel = model;
        auto savedLive = live;
        int ops = 4000 + int(rng() % 1000);
        for (int i = 0; i < ops; i++) {
            // Nine batches mostly insert, so that the table grows, and the last three mostly
            // remove. The test for an empty list comes first, so a removal always has a record to
            // pick.
            if (live.empty() || rng() % 100 < (batch < 9 ? 90 : 20)) {
                int32_t k = keyPool[rng() % keyPool.size()];
                oid_t o = intRecord(k);
                live.push_back(o);
                insert(o, uint32_t(live.size()));
                model.emplace(k, o);
            } else {
                size_t j = rng() % live.size();
                oid_t o = live[j];
                int32_t k = intKey(o);
                // The table finds the item through the record's key, so the record itself may be
                // deleted only after this call.
                remove(o);
                // The loop has no end test: it relies on the model holding every live record under
                // its key.
                for (auto it = model.lower_bound(k);; ++it) {
                    if (it->second == o) {
                        model.erase(it);
                        break;
                    }
                }
                // The last record fills the gap, which avoids shifting the list; its order does
                // not matter.
                live[j] = live.back();
                live.pop_back();
                db->removeRawRecord(o);
            }
        }
        // Noted before a possible rollback, so a size that is then undone is counted as well.
        sizes.insert(header()->size);
        // A rollback may leave `used` low: removals adjust it in place.
        ASSERT_NO_FATAL_FAILURE(checkAgainstModel(!rolledBack));
        if (batch == 3 || batch == 6 || batch == 11) {
            uint32_t grownTo = header()->size;
            db->rollback();
            ASSERT_TRUE(db->beginTransaction(true));
            // A smaller modulus after the rollback shows that the batch had grown the table and
            // that the old header and pages are back in force.
            rolledBackGrowth |= header()->size < grownTo;
            model = savedModel;
            live = savedLive;
            rolledBack = true;
            ASSERT_NO_FATAL_FAILURE(checkAgainstModel(false));
        } else {
            ASSERT_NO_FATAL_FAILURE(commitAndCheck());
        }
    }
    // One growth and no more: reaching 65535 would take at least 21846 non-empty chains.
    EXPECT_EQ(sizes, (std::set<uint32_t>{16383, 32767}));
    EXPECT_TRUE(rolledBackGrowth);
    dbHashTable::drop(db.get(), table);
    table = 0;
    EXPECT_EQ(countObjects(dbPageObject) + countObjects(dbHashItem) + countObjects(dbHashTableHeader), 0u);
    // Dropping the table frees its own objects but not the indexed records, which are deleted here
    // one by one.
    for (oid_t o : live) {
        db->removeRawRecord(o);
    }
    ASSERT_NO_FATAL_FAILURE(commitAndCheck());
}

TEST_F(HashTable, RemovingARecordThatIsNotThereIsReportedAsDamage)
{
    table = dbHashTable::create(db.get(), 0);
    insert(intRecord(1), 0);
    // Has the same key as the indexed record, so the search finds a chain with an equal key and
    // must still tell the two apart by their oids.
    oid_t stranger = intRecord(1);
    testing::internal::CaptureStderr();
    remove(stranger);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("was corrupted: hash table misses an indexed record"),
              std::string::npos);
    EXPECT_TRUE(db->status().damaged);  // the teardown's commit rolls it back
}

}  // namespace
