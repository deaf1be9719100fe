// Conditions over the directory: each operator against a small fixture of
// companies, natures and locations, through indices and by scanning.
#include "company.h"
#include "testkit/testkit.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <gtest/gtest.h>
#include <set>

namespace {

// All tests share one database, filled once in SetUpTestSuite and held in static pointers, so a
// test may read the five companies but must not change them. Each select opens work in a
// transaction that a commit ends, either in names() or in the test itself.
class Queries : public testing::Test {
  protected:
    static TempDir* dir;
    static zelvoDatabase* db;

    static void SetUpTestSuite()
    {
        // The directory has to exist before open() since the database file is placed inside it.
        dir = new TempDir;
        db = new zelvoDatabase(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                               zelvoDatabase::initialIndexSize, 1);
        ASSERT_TRUE(db->open("firmbook", dir->path("firmbook.zdb").c_str()));
        // Both lambdas hand back the reference that insert() gives, which the company rows below
        // use as their link.
        auto nature = [](const char* name) {
            Nature n;
            n.name = name;
            return insert(n);
        };
        auto location = [](const char* name) {
            Location l;
            l.name = name;
            return insert(l);
        };
        // Natures and locations are inserted before any company because a row needs their
        // references.
        dbReference<Nature> trade = nature("TRADE"), food = nature("FOOD"), it = nature("IT");
        dbReference<Location> hk = location("HONG KONG"), kln = location("KOWLOON");
        // The visit counts 0, 5, 10, 15 and 20 are all different, so > and >= give different
        // results and sorting by them has no ties. DELTA has a null nature and O'HARA & CO a null
        // location, which the null tests rely on.
        struct Row {
            const char* name;
            dbReference<Nature> nature;
            dbReference<Location> location;
            int32_t visits;
            const char* email;
            const char* description;
            bool valid;
            int year;
        } rows[] = {
            {"ACME", trade, hk, 10, "a@acme.com", "import export", true, 2001},
            {"BETA FOODS", food, kln, 5, "", "noodles", false, 2005},
            {"CITY IT", it, hk, 20, "x@city.it", "software_house", true, 2010},
            {"DELTA", dbReference<Nature>(), kln, 0, "d@delta.hk", "", false, 1999},
            {"O'HARA & CO", trade, dbReference<Location>(), 15, "", "trading", true, 2001},
        };
        for (const Row& r : rows) {
            Company c;
            c.companyName = r.name;
            c.nature = r.nature;
            c.location = r.location;
            c.visitNo = r.visits;
            c.email = r.email;
            c.description = r.description;
            c.validEmail = r.valid;
            // Companies of 2001 get month 3 and the others month 6, so the condition on year and
            // month picks ACME and O'HARA & CO.
            c.joinTime = dbDateTime(r.year, r.year == 2001 ? 3 : 6, 15);
            insert(c);
        }
        db->commit();
    }
    static void TearDownTestSuite()
    {
        // The database is closed and deleted before the directory that holds its file.
        db->close();
        delete db;
        delete dir;
    }

    // Company names selected by `condition`, in selection order.
    std::vector<std::string> names(const char* condition)
    {
        zelvoCursor<Company> companies;
        std::vector<std::string> out;
        companies.select(condition);
        for (Company* c = companies.first(); c != nullptr; c = companies.next()) {
            // The name is copied into a string of its own, so the result stays valid after the
            // commit below resets the cursor.
            out.push_back(c->companyName);
        }
        // The commit must follow the loop, as it would otherwise reset the cursor in mid-walk.
        db->commit();
        return out;
    }
    // A set drops the order, which conditions without "order by" are not tested for. It also
    // merges duplicates, so a company selected twice would look the same as one selected once.
    std::set<std::string> nameSet(const char* condition)
    {
        std::vector<std::string> v = names(condition);
        return std::set<std::string>(v.begin(), v.end());
    }
};

TempDir* Queries::dir;
zelvoDatabase* Queries::db;

TEST_F(Queries, EachOperatorSelectsTheRightCompanies)
{
    using S = std::set<std::string>;
    // Several rows sit on a boundary. "CITY IT" has exactly 7 characters, so length > 7 leaves it
    // out, while 10 visits give 10 * 2 + 1 = 21 and 10 / 4 = 2.5 once converted to real. In the
    // escape row the condition reads '%\_%', where the underscore stands for itself, so only
    // "software_house" matches. A doubled quote inside a literal is one quote, and 'acme' in email
    // looks for a substring.
    struct Case {
        const char* condition;
        S expected;
    } cases[] = {
        {"", {"ACME", "BETA FOODS", "CITY IT", "DELTA", "O'HARA & CO"}},
        {"visitNo > 9", {"ACME", "CITY IT", "O'HARA & CO"}},
        {"visitNo >= 10 and visitNo < 20", {"ACME", "O'HARA & CO"}},
        {"visitNo between 5 and 15", {"ACME", "BETA FOODS", "O'HARA & CO"}},
        {"visitNo in (0, 5)", {"BETA FOODS", "DELTA"}},
        {"visitNo <> 10 and validEmail", {"CITY IT", "O'HARA & CO"}},
        {"companyName like 'B%'", {"BETA FOODS"}},
        {"companyName like '%IT%'", {"CITY IT"}},
        {"companyName like '_ELTA'", {"DELTA"}},
        {"description like '%\\_%' escape '\\'", {"software_house"[0] ? "CITY IT" : ""}},
        {"companyName = 'O''HARA & CO'", {"O'HARA & CO"}},
        {"'acme' in email", {"ACME"}},
        {"upper(description) like '%NOODLE%'", {"BETA FOODS"}},
        {"length(companyName) > 7", {"BETA FOODS", "O'HARA & CO"}},
        {"email = ''", {"BETA FOODS", "O'HARA & CO"}},
        {"nature.name = 'TRADE'", {"ACME", "O'HARA & CO"}},
        {"location.name = 'HONG KONG' and visitNo > 10", {"CITY IT"}},
        {"nature.name = 'FOOD' or location.name = 'KOWLOON'", {"BETA FOODS", "DELTA"}},
        {"nature is null", {"DELTA"}},
        {"location is not null and not validEmail", {"BETA FOODS", "DELTA"}},
        {"nature.name like 'T%'", {"ACME", "O'HARA & CO"}},
        {"joinTime.year = 2001 and joinTime.month = 3", {"ACME", "O'HARA & CO"}},
        {"visitNo * 2 + 1 = 21", {"ACME"}},
        {"real(visitNo) / 4 = 2.5", {"ACME"}},
        {"string(visitNo) = '15'", {"O'HARA & CO"}},
    };
    // EXPECT lets the loop go on after a mismatch, and the printed condition tells which row
    // failed.
    for (const Case& c : cases) {
        EXPECT_EQ(nameSet(c.condition), c.expected) << c.condition;
    }
}

TEST_F(Queries, NullReferencesDoNotMatchAndDoNotStopTheProgram)
{
    // DELTA has no nature: its test is false, the other disjunct still counts.
    EXPECT_EQ(nameSet("nature.name = 'NONE' or companyName = 'DELTA'"), std::set<std::string>{"DELTA"});
    // The test on a null reference is plain false, so its negation is true and DELTA is selected.
    // This differs from SQL, where the unknown result would drop the row.
    EXPECT_EQ(nameSet("not (nature.name = 'TRADE')").count("DELTA"), 1u);
}

TEST_F(Queries, OrderByKeysAndDirections)
{
    EXPECT_EQ(names("order by visitNo desc"),
              (std::vector<std::string>{"CITY IT", "O'HARA & CO", "ACME", "BETA FOODS", "DELTA"}));
    EXPECT_EQ(names("visitNo > 0 order by companyName desc"),
              (std::vector<std::string>{"O'HARA & CO", "CITY IT", "BETA FOODS", "ACME"}));
    // "desc" applies to its own key only: true sorts before false, then names ascend within each
    // group.
    EXPECT_EQ(names("order by validEmail desc, companyName"),
              (std::vector<std::string>{"ACME", "CITY IT", "O'HARA & CO", "BETA FOODS", "DELTA"}));
    EXPECT_EQ(names("visitNo >= 10 order by visitNo"), (std::vector<std::string>{"ACME", "O'HARA & CO", "CITY IT"}));
    EXPECT_EQ(names("visitNo >= 10 order by visitNo desc"),
              (std::vector<std::string>{"CITY IT", "O'HARA & CO", "ACME"}));
}

TEST_F(Queries, LookupTablesThroughTheirInverseArrays)
{
    zelvoCursor<Nature> natures;
    std::vector<std::string> got;
    natures.select("order by name");
    for (Nature* n = natures.first(); n != nullptr; n = natures.next()) {
        got.push_back(n->name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"FOOD", "IT", "TRADE"}));
    // The fixture sets only each company's nature, and the companies array is its inverse. IT has
    // a company with 20 visits, while TRADE's reach just 15, which is not above 15.
    EXPECT_EQ(natures.select("exists i: (companies[i].visitNo > 15)"), 1u);
    EXPECT_STREQ(natures.get()->name, "IT");
    // TRADE is linked from ACME and O'HARA & CO. FOOD and IT have one company each, and DELTA
    // counts for none.
    EXPECT_EQ(natures.select("length(companies) = 2"), 1u);
    EXPECT_STREQ(natures.get()->name, "TRADE");
    db->commit();
}

TEST_F(Queries, ParametersAreReadAtEverySelect)
{
    const char* wanted = "ACME";
    dbQuery q;
    // The query is given the address of the pointer, not the text, so assigning `wanted` changes
    // what the next select looks for. The variable must therefore live as long as the query is
    // used.
    q.append("companyName=").add(&wanted);
    zelvoCursor<Company> companies;
    EXPECT_EQ(companies.select(q), 1u);
    EXPECT_STREQ(companies.get()->companyName, "ACME");
    wanted = "DELTA";
    EXPECT_EQ(companies.select(q), 1u);
    EXPECT_STREQ(companies.get()->companyName, "DELTA");
    db->commit();
    EXPECT_EQ(companies.getIfCurrent(), nullptr) << "commit resets the cursor";
}

TEST_F(Queries, FaultyConditionsSelectNothing)
{
    // Errors in a condition are reported on stderr, which is captured here so that the message can
    // be checked after both selects.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(names("companyName = ").empty());
    EXPECT_TRUE(names("nosuchfield = 1").empty());
    std::string err = testing::internal::GetCapturedStderr();
    // Position 0 is where the unknown field name begins in its condition.
    EXPECT_NE(err.find("Field not found in position 0"), std::string::npos) << err;
}

TEST_F(Queries, CursorPositionsAndSeek)
{
    zelvoCursor<Company> companies;
    EXPECT_EQ(companies.select(""), 5u);
    // Positions count from 0, so 2 is the third company and 5 is one past the last.
    EXPECT_TRUE(companies.seek(2));
    EXPECT_EQ(companies.getPosition(), 2u);
    EXPECT_STREQ(companies.seekRecord(2)->companyName, "CITY IT");
    EXPECT_FALSE(companies.seek(5));
    EXPECT_TRUE(companies.moveLast());
    EXPECT_EQ(companies.getPosition(), 4u);
    // A failed move at the end leaves the cursor on the last record, position 4.
    EXPECT_FALSE(companies.moveNext());
    EXPECT_EQ(companies.getPosition(), 4u);
    EXPECT_EQ(companies.select("companyName = 'nobody'"), 0u);
    EXPECT_EQ(companies.getIfCurrent(), nullptr);
    // With nothing selected getIfCurrent() returns null, but get() ends the process with code 3.
    // EXPECT_EXIT runs it in a child process, so this test carries on to its commit.
    EXPECT_EXIT(companies.get(), testing::ExitedWithCode(3), "Assertion failed: currId != 0");
    db->commit();
}

}  // namespace
