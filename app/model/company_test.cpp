// The directory's tables in a real database file: their stored schema, and
// the companies arrays kept by the engine.
#include "company.h"
#include "testkit/testkit.h"
#include "zelvoDatabase.h"

#include <gtest/gtest.h>

namespace {

struct StoredField {
    std::string name;
    uint32_t type;
    bool indexed;
    std::string table, inverse;
};

std::vector<StoredField> storedFields(dbDatabase& db, const char* tableName)
{
    std::vector<StoredField> out;
    dbTable* meta = reinterpret_cast<dbTable*>(db.getRecord(dbMetatableId));
    for (oid_t row = meta->firstRecord; row != 0; row = reinterpret_cast<dbRecord*>(db.getRecord(row))->next) {
        dbTable* t = reinterpret_cast<dbTable*>(db.getRecord(row));
        if (strcmp(reinterpret_cast<char*>(t) + t->name.offs, tableName) != 0) {
            continue;
        }
        dbField* f = reinterpret_cast<dbField*>(reinterpret_cast<byte*>(t) + t->fields.offs);
        for (size_t i = 0; i < t->fields.size; i++, f++) {
            const char* base = reinterpret_cast<const char*>(f);
            out.push_back(
                {base + f->name.offs, f->type, f->tTree != 0, base + f->tableName.offs, base + f->inverse.offs});
        }
    }
    return out;
}

class Directory : public testing::Test {
  protected:
    TempDir dir;
    std::string file = dir.path("firmbook.zdb");
    zelvoDatabase db{dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1};

    void SetUp() override { ASSERT_TRUE(db.open("firmbook", file.c_str())); }
    void TearDown() override
    {
        if (db.isOpen()) {
            db.commit();
            EXPECT_EQ(checkDatabase(db), "");
            db.close();
        }
    }
    template <class T>
    T fetch(dbReference<T> ref)
    {
        T obj;
        dbTableDescriptor::unpackRecord(T::dbDescriptor.firstColumn, reinterpret_cast<byte*>(&obj),
                                        db.getRecord(ref.getOid()));
        return obj;
    }
    std::vector<oid_t> companiesOf(const dbArray<dbReference<Company>>& arr)
    {
        std::vector<oid_t> out;
        for (const auto& r : arr) {
            out.push_back(r.getOid());
        }
        return out;
    }
};

TEST_F(Directory, FreshDatabaseStoresTheThreeTables)
{
    ASSERT_TRUE(db.beginTransaction(false));
    dbTable* meta = reinterpret_cast<dbTable*>(db.getRecord(dbMetatableId));
    EXPECT_EQ(meta->nRows, 3u);
    using F = dbField;
    std::vector<StoredField> company = storedFields(db, "Company");
    const std::vector<std::pair<std::string, uint32_t>> expected = {
        {"email", F::tpString},         {"joinTime", F::tpStructure},    {"joinTime.stamp", F::tpInt4},
        {"expireTime", F::tpStructure}, {"expireTime.stamp", F::tpInt4}, {"companyName", F::tpString},
        {"contactPerson", F::tpString}, {"address", F::tpString},        {"telephone", F::tpString},
        {"fax", F::tpString},           {"website", F::tpString},        {"description", F::tpString},
        {"visitNo", F::tpInt4},         {"nature", F::tpReference},      {"location", F::tpReference},
        {"validEmail", F::tpBool},
    };
    ASSERT_EQ(company.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(company[i].name, expected[i].first);
        EXPECT_EQ(company[i].type, expected[i].second) << company[i].name;
        EXPECT_EQ(company[i].indexed, company[i].name == "visitNo") << company[i].name;
    }
    EXPECT_EQ(company[13].table, "Nature");
    EXPECT_EQ(company[13].inverse, "companies");
    for (const char* lookup : {"Nature", "Location"}) {
        std::vector<StoredField> f = storedFields(db, lookup);
        ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0].name, "name");
        EXPECT_TRUE(f[0].indexed);
        EXPECT_EQ(f[1].name, "companies");
        EXPECT_EQ(f[1].type, unsigned(F::tpArray));
        EXPECT_EQ(f[1].inverse, strcmp(lookup, "Nature") == 0 ? "nature" : "location");
        EXPECT_EQ(f[2].name, "companies[]");
        EXPECT_EQ(f[2].table, "Company");
    }
    db.commit();
    db.close();

    // Reopening matches the stored schema: the committed root stays.
    ASSERT_TRUE(db.open("firmbook", file.c_str()));
    uint32_t root = db.getHeader()->currentRoot;
    ASSERT_TRUE(db.beginTransaction(false));
    db.commit();
    EXPECT_EQ(db.getHeader()->currentRoot, root);
    EXPECT_NE(Company::dbDescriptor.indexedList, nullptr);
    EXPECT_NE(Company::dbDescriptor.indexedList->tTree, 0u);
}

TEST_F(Directory, NaturesAndLocationsKeepTheirCompanies)
{
    Nature trade, food;
    trade.name = "TRADE";
    food.name = "FOOD";
    Location here;
    here.name = "HONG KONG";
    dbReference<Nature> n1 = insert(trade), n2 = insert(food);
    dbReference<Location> l1 = insert(here);
    Company c;
    c.companyName = "ACME";
    c.nature = n1;
    c.location = l1;
    dbReference<Company> acme = insert(c);
    c.companyName = "BETA";
    dbReference<Company> beta = insert(c);
    EXPECT_EQ(companiesOf(fetch(n1).companies), (std::vector<oid_t>{acme.getOid(), beta.getOid()}));
    EXPECT_EQ(companiesOf(fetch(l1).companies), (std::vector<oid_t>{acme.getOid(), beta.getOid()}));
    db.commit();

    ASSERT_TRUE(db.beginTransaction(true));
    Company moved = fetch(beta);
    moved.nature = n2;
    db.updateRecord(beta.getOid(), &Company::dbDescriptor, &moved);
    EXPECT_EQ(companiesOf(fetch(n1).companies), (std::vector<oid_t>{acme.getOid()}));
    EXPECT_EQ(companiesOf(fetch(n2).companies), (std::vector<oid_t>{beta.getOid()}));
    db.removeRecord(&Company::dbDescriptor, acme.getOid());
    EXPECT_TRUE(companiesOf(fetch(n1).companies).empty());
    EXPECT_EQ(companiesOf(fetch(l1).companies), (std::vector<oid_t>{beta.getOid()}));
    EXPECT_STREQ(fetch(beta).companyName, "BETA");
}

}  // namespace
