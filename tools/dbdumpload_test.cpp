// zelvo-dump and zelvo-load run as programs against real files: a dump
// loaded into a new file dumps the same, byte for byte, for Firmbook's
// tables and for a table of every kind of field.
#include "company.h"
#include "dbtools_fixture.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>

using namespace dbtools;

// A table with every kind of field the engine stores, joined to Firmbook's.
// Its 1- and 2-byte fields start at multiples of 4: zelvo-check reads every
// field's slot as a string's, which must be aligned.
struct Point {
    int32_t x = 0;
    int32_t y = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        // A function-local static is built on the first call, so the description does not depend
        // on the order in which global objects are constructed.
        static const Point instance;
        return dbFieldList<Point>(instance).field("x", &Point::x).field("y", &Point::y).list();
    }
};

// The members stand in a different order here than in dbDescribeFields. The tests identify a field
// by its described name, so a new member needs a line there to be stored, dumped and loaded.
class Sample {
  public:
    int8_t tiny = 0;
    int16_t small = 0;
    int64_t big = 0;
    float ratio = 0;
    double precise = 0;
    bool flag = false;
    const char* label = "";
    dbArray<int32_t> numbers;
    Point where;
    dbReference<Company> owner;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Sample instance;
        // The order of this list keeps the small fields at multiples of 4. After tiny comes where,
        // whose int32_t members start at a multiple of 4 and take 8 bytes, so small lands on one
        // too; flag follows the 8-byte big. Putting two small fields next to each other would
        // break that.
        return dbFieldList<Sample>(instance)
            .field("tiny", &Sample::tiny)
            .field("where", &Sample::where)
            .field("small", &Sample::small)
            .field("big", &Sample::big, Hashed)
            .field("flag", &Sample::flag)
            .field("ratio", &Sample::ratio)
            .field("precise", &Sample::precise, Indexed)
            .field("label", &Sample::label)
            .field("numbers", &Sample::numbers)
            .field("owner", &Sample::owner)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};
dbTableDescriptor Sample::dbDescriptor("Sample", nullptr, sizeof(Sample), &Sample::dbDescribeFields);

namespace {

// Holds a database open for one scope. A constructor cannot report failure by a return value, so
// callers check opened before they use the engine; leaving the scope commits and closes, which is
// why tests put it in a block when a tool must then see a closed file.
class Database {
  public:
    explicit Database(const std::string& path)
        : db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
             zelvoDatabase::initialIndexSize, 1)
    {
        opened = db.open("firmbook", path.c_str());
    }
    ~Database()
    {
        // The commit comes before the close so that inserts and updates made in the scope are
        // stored without an explicit commit in the test.
        db.commit();
        db.close();
    }
    // Public so that a test can commit while the database stays open, as the zelvo-stat test does.
    zelvoDatabase db;
    bool opened = false;
};

// Gives firmbook.zdb in `dir` what a plain seed lacks: companies that moved
// to another nature (so an inverse array is not in row order), removed
// companies, texts with invalid UTF-8, quotes, line breaks and CJK, and
// samples of every field kind.
void addTheOddCases(const TempDir& dir)
{
    // Declared before the cursors, so it is destroyed after them: the commit and close run once no
    // cursor is left on the database.
    Database d(dir.path("firmbook.zdb"));
    // A failed ASSERT returns from this helper, not from the test that called it; the caller goes
    // on and its own checks on the dump then fail.
    ASSERT_TRUE(d.opened);
    zelvoCursor<Nature> natures;
    ASSERT_GT(natures.select("order by name"), 2u);
    // The first nature by name. The round-trip test selects with the same order to find the nature
    // that received the moved companies.
    dbReference<Nature> first = natures.reference();
    dbCursor<Company> companies(dbCursorForUpdate);
    // The loop calls next() forty times, the last time moving to the 41st company, so more than 40
    // must exist.
    ASSERT_GT(companies.select(""), 40u);
    for (int i = 0; i < 40; i++, companies.next()) {
        // Takes i = 0, 4, 8 up to 36, which makes ten moved companies; the count of at least 10 in
        // the round-trip test rests on this.
        if (i % 4 == 0) {
            companies->nature = first;
            // The space after \xfe also ends the escape: B is a hex digit, so without the space it
            // would be read as part of the escape. The bytes ff and fe occur in no valid UTF-8, so
            // the dump has to write this name in its hex form.
            companies->companyName = i == 0 ? "BAD \xff\xfe BYTES" : "MOVED";
            // Valid UTF-8, unlike the name above. The quote, backslash, tab and line break need
            // JSON escapes, and an unescaped line break would split the record over two lines of
            // the dump.
            companies->description = "Quote \" backslash \\ tab \t line\nbreak \xe6\xbc\xa2\xe5\xad\x97 \xc3\x9c";
            companies.updateCurrent();
        }
    }
    // A fresh selection followed by one step puts the cursor on the second company, which is
    // removed. From a seed of 300 this leaves the 299 rows the test expects.
    companies.select("");
    companies.next();
    companies.removeCurrent();
    // Selected again after the removal, so the sample refers to a company that still exists; 0
    // stands in when there is none.
    dbReference<Company> owner(companies.select("") > 0 ? companies.currentId() : 0);

    Sample s;
    // The integers sit at the limits of their types: the lowest int8_t, the highest int16_t and
    // the lowest int64_t. A wrong width or sign on the way through the text would change them.
    s.tiny = -128;
    s.small = 32767;
    s.big = INT64_MIN;
    s.ratio = 0.1f;
    s.precise = 1.0 / 3;
    s.flag = true;
    s.label = "\x80 lone continuation";
    s.numbers.append(-1);
    s.numbers.append(2147483647);
    s.where.x = -5;
    s.where.y = 7;
    s.owner = owner;
    insert(s);
    Sample odd;
    // JSON has no number for NaN or infinity, so the dump writes NaN as the string the test looks
    // for. As precise is Indexed, its index has to take a NaN key as well.
    odd.precise = NAN;
    odd.ratio = -INFINITY;
    insert(odd);
}

// One dump is the yardstick for three loads: from a named file, from standard input and from a
// pipe. Each loaded file is dumped again and compared as a whole text, so a change in row order,
// number format or escaping fails the test as much as a lost record.
TEST(ZelvoDumpLoad, ALoadedDumpDumpsTheSameByteForByte)
{
    TempDir dir;
    seed(dir, 300);
    addTheOddCases(dir);
    std::string original = dumpOf(dir.path("firmbook.zdb"));
    // The name with the invalid bytes: 42 41 44 is BAD, 20 a space, then ff fe, another 20, and 42
    // 59 54 45 53 is BYTES.
    EXPECT_NE(std::string::npos, original.find("{\"hex\":\"42414420fffe204259544553\"}"));
    EXPECT_NE(std::string::npos, original.find("\"NaN\""));
    EXPECT_EQ(299, rowsInDump(original, "Company"));
    // The temporary stream is destroyed at the end of the statement, so the dump is flushed and
    // closed before the loader opens it.
    std::ofstream(dir.path("dump.jsonl")) << original;

    ToolRun load = runTool({loadTool, dir.path("loaded.zdb"), dir.path("dump.jsonl")});
    ASSERT_EQ(0, load.status) << load.err;
    expectSoundAndClean(dir.path("loaded.zdb"));
    EXPECT_EQ(original, dumpOf(dir.path("loaded.zdb")));

    // From standard input, into an existing empty file, the same.
    std::ofstream(dir.path("empty.zdb")).close();
    // With just the target named, the loader reads the dump from standard input, which the third
    // argument of runTool supplies from a file.
    ToolRun piped = runTool({loadTool, dir.path("empty.zdb")}, "", dir.path("dump.jsonl"));
    ASSERT_EQ(0, piped.status) << piped.err;
    EXPECT_EQ(original, dumpOf(dir.path("empty.zdb")));
    // From a pipe, which the loader cannot read twice, the same.
    ToolRun fromPipe = runTool(
        {"/bin/sh", "-c", "cat '" + dir.path("dump.jsonl") + "' | '" + loadTool + "' '" + dir.path("pipe.zdb") + "'"});
    // The status of a shell pipeline is that of its last command, here the loader. A failing cat
    // would show up in the comparison below instead.
    ASSERT_EQ(0, fromPipe.status) << fromPipe.err;
    EXPECT_EQ(original, dumpOf(dir.path("pipe.zdb")));

    // The loaded file has the program's own classes: Firmbook opens it as is
    // and finds a nature's companies through its inverse array.
    Database d(dir.path("loaded.zdb"));
    ASSERT_TRUE(d.opened);
    zelvoCursor<Nature> natures;
    // The same order as in addTheOddCases, so the cursor stands on the nature that ten companies
    // were moved to.
    ASSERT_GT(natures.select("order by name"), 0u);
    EXPECT_GE(natures.get()->companies.length(), 10u);
}

TEST(ZelvoDumpLoad, DumpsTheNamedTablesOnly)
{
    TempDir dir;
    seed(dir, 20);
    ToolRun some = runTool({dumpTool, dir.path("firmbook.zdb"), "Nature"});
    ASSERT_EQ(0, some.status) << some.err;
    // The seed writes 40 natures whatever the number of companies: 20 here, 300 in the zelvo-stat
    // test, which expects 40 as well.
    EXPECT_EQ(40, rowsInDump(some.out, "Nature"));
    // -1 means the dump has no such table at all, as opposed to 0 for a table without rows.
    EXPECT_EQ(-1, rowsInDump(some.out, "Company"));
    ToolRun unknown = runTool({dumpTool, dir.path("firmbook.zdb"), "Nope"});
    // Status 1 answers a request that cannot be met, status 2 a file that cannot be read as a
    // database; the missing file below gives 2.
    EXPECT_EQ(1, unknown.status);
    EXPECT_NE(std::string::npos, unknown.err.find("no table named Nope"));
    ToolRun missing = runTool({dumpTool, dir.path("missing.zdb")});
    EXPECT_EQ(2, missing.status);
}

// A dump of a seeded directory, changed one way per case.
class HostileDump {
  public:
    // Keeps the dump both as one text and split into lines, without their newlines. The dump must
    // hold the Company marker and at least one company after it, because withCompanyValue indexes
    // that line without a check.
    explicit HostileDump(const std::string& dump) : text(dump)
    {
        std::istringstream in(dump);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        firstCompany = size_t(std::find(lines.begin(), lines.end(), "{\"records\":\"Company\"}") - lines.begin()) + 1;
    }
    // The line number of the first company's record.
    size_t companyLine() const { return firstCompany + 1; }
    // The index counts from 0, while the tools' messages count lines from 1. An index past the end
    // replaces nothing.
    std::string replacingLine(size_t index, const std::string& line) const
    {
        std::string out;
        for (size_t i = 0; i < lines.size(); i++) {
            out += (i == index ? line : lines[i]) + "\n";
        }
        return out;
    }
    // The first company with its value `column` (in the order of the
    // schema's top-level fields) replaced by the JSON text `value`.
    std::string withCompanyValue(size_t column, const std::string& value) const
    {
        // The row is parsed just to split it into values; the new array is joined by hand, so
        // value reaches the loader exactly as written. For a row [7,8,9], column 1 and value true
        // give [7,true,9].
        nlohmann::json row = nlohmann::json::parse(lines[firstCompany]);
        std::string out = "[";
        for (size_t i = 0; i < row.size(); i++) {
            out += (i == 0 ? "" : ",") + (i == column ? value : row[i].dump());
        }
        return replacingLine(firstCompany, out + "]");
    }
    // Changes the first occurrence of from, so a pattern that several tables share hits the one
    // described first.
    std::string replacing(const std::string& from, const std::string& to) const
    {
        std::string out = text;
        size_t at = out.find(from);
        // Reports a pattern that no longer occurs in the dump; otherwise the case would quietly
        // load an unchanged dump.
        EXPECT_NE(std::string::npos, at) << from;
        return at == std::string::npos ? out : out.replace(at, from.size(), to);
    }
    // The dump as it was written, newlines included; the cases that cut it short work with lengths
    // and positions in this text.
    std::string text;
    std::vector<std::string> lines;

  private:
    // Index in lines of the first company's record, counted from 0. If the marker is lines[4],
    // this is 5 and companyLine() returns 6, so a case replaces that record with companyLine() -
    // 1, and companyLine() used as an index means the line after it.
    size_t firstCompany = 0;
};

// Each case is one valid dump changed in one place, loaded into a file that does not exist yet.
// Status 2 marks a dump that is not well-formed, status 1 a well-formed one whose schema or values
// cannot be stored. The rest of the test covers targets that exist already.
TEST(ZelvoDumpLoad, LoadRefusesWhatItCannotStoreExactlyAndLeavesNoFileBehind)
{
    TempDir dir;
    seed(dir, 20);
    HostileDump d(dumpOf(dir.path("firmbook.zdb")));
    const std::string line = "line " + std::to_string(d.companyLine()) + ": ";
    // Top-level fields of Company, in stored order.
    enum { email, joinTime, expireTime, companyName, visitNo = 10, nature, location, validEmail };
    // Nature is the last table, so cutting this line and its newline leaves 39 of its 40 records.
    std::string lastLine = d.lines.back();
    // The brackets balance, so this is valid JSON and nothing but its depth can be the reason for
    // refusing it.
    std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObjects;
    for (int i = 0; i < 200000; i++) {
        deepObjects += "{\"a\":";
    }
    deepObjects += "1" + std::string(200000, '}');
    // The first company's nature and another one, and the indices of their
    // record lines; each nature's record lists the companies of that nature.
    int ownNature = nlohmann::json::parse(d.lines[d.companyLine() - 1])[nature].get<int>();
    // Picks a different nature that is sure to exist: 0 becomes 1, otherwise the one before, so 5
    // becomes 4.
    int otherNature = ownNature == 0 ? 1 : ownNature - 1;
    size_t natures =
        size_t(std::find(d.lines.begin(), d.lines.end(), "{\"records\":\"Nature\"}") - d.lines.begin()) + 1;
    // A reference in a dump is the position of a record in its table, counted from 0, and records
    // take one line each. If the first nature is at index 30, nature 7 is at index 37.
    size_t ownLine = natures + size_t(ownNature), otherLine = natures + size_t(otherNature);
    // Value 1 of a nature's record is its companies array. Adding 0, the first company, makes this
    // nature claim a company whose own nature is another one.
    nlohmann::json listingFirst = nlohmann::json::parse(d.lines[otherLine]);
    listingFirst[1].push_back(0);
    // This nature lists company 0 already, so a second 0 makes a duplicate whose back reference is
    // right; the repetition alone must be refused.
    nlohmann::json listingTwice = nlohmann::json::parse(d.lines[ownLine]);
    listingTwice[1].push_back(0);
    struct Case {
        const char* name;
        std::string text;
        int status;
        std::string says;
    } cases[] = {
        // Dumps that are not well-formed.
        {"not a dump", "hello\n", 2, "line 1: not a JSON value"},
        {"header is an array", "[1]\n", 2, "line 1: not a zelvo-dump"},
        {"malformed line", d.replacingLine(d.lines.size() - 1, "[\"FOOD\", [1,"), 2,
         "line " + std::to_string(d.lines.size()) + ": not a JSON value"},
        {"empty", "", 2, "line 1: the dump is empty"},
        {"truncated", d.text.substr(0, d.text.size() - lastLine.size() - 1), 2,
         "line " + std::to_string(d.lines.size())
             + ": the dump ends within the records of table Nature, after 39 of "
               "its 40 rows"},
        {"more rows than the dump holds", d.replacing("\"rows\":20,", "\"rows\":4294967295,"), 2,
         "line " + std::to_string(d.lines.size() + 1) + ": the dump ends within the records of table Company"},
        {"descriptions only", d.text.substr(0, d.text.find("{\"records\"")), 2,
         "line " + std::to_string(d.companyLine() - 1) + ": the dump ends before the records of table Company"},
        {"100,000 nested arrays", d.replacingLine(d.companyLine() - 1, deepArrays), 2, line + "nested deeper"},
        {"200,000 nested objects", d.replacingLine(d.companyLine() - 1, deepObjects), 2, line + "nested deeper"},
        {"a second records marker", d.replacingLine(d.companyLine(), "{\"records\":\"Company\"}"), 1,
         "line " + std::to_string(d.companyLine() + 1) + ": a record: expected an array of 14 values, found an object"},
        {"a marker in place of the next table's",
         d.replacing("{\"records\":\"Location\"}", "{\"records\":\"Company\"}"), 2,
         "expected the records of table Location"},
        {"a record more than the rows",
         d.replacing("{\"records\":\"Location\"}", d.lines[d.companyLine() - 1] + "\n{\"records\":\"Location\"}"), 2,
         "expected the records of table Location"},
        {"a record more than the last table's rows", d.text + lastLine + "\n", 2, "more than the dump's tables hold"},
        {"rows not a number", d.replacing("\"rows\":20,", "\"rows\":true,"), 2, "line 2: malformed table description"},
        {"a table described twice", d.replacing("\"table\":\"Location\"", "\"table\":\"Company\""), 2,
         "line 3: table Company is described twice"},
        {"unknown field type", d.replacing("\"type\":\"bool\"", "\"type\":\"boolean\""), 2, "unknown type \"boolean\""},
        {"unknown index kind", d.replacing("\"index\":[\"ttree\"]", "\"index\":[\"btree\"]"), 2,
         "line 2: table Company: field visitNo names an unknown index kind"},
        // Schemas the engine cannot take.
        {"inverse naming no field", d.replacing("\"inverse\":\"companies\"", "\"inverse\":\"nothing\""), 1,
         "line 2: table Company: field nature names the inverse nothing, which table Nature does not have"},
        {"inverse on a truth value",
         d.replacing("\"name\":\"validEmail\",\"type\":\"bool\",\"offset\":96,\"size\":1",
                     "\"name\":\"validEmail\",\"type\":\"bool\",\"offset\":96,\"size\":1,"
                     "\"inverse\":\"companies\""),
         1, "field validEmail names an inverse but is no reference"},
        {"inverse not pointing back", d.replacing("\"inverse\":\"location\"", "\"inverse\":\"nature\""), 1,
         "does not refer back"},
        {"index inside an array",
         d.replacing("\"name\":\"companies[]\",\"type\":\"reference\"",
                     "\"name\":\"companies[]\",\"index\":[\"hash\"],\"type\":\"reference\""),
         1, "field companies[] cannot have an index"},
        {"reference to no table", d.replacing("\"refTable\":\"Nature\"", "\"refTable\":\"Nope\""), 1,
         "field nature refers to table Nope, which the dump does not hold"},
        // Values that do not fit their fields.
        {"a reference its inverse does not list", d.withCompanyValue(nature, std::to_string(otherNature)), 1,
         "does not refer back"},
        {"an inverse listing a record that does not refer back", d.replacingLine(otherLine, listingFirst.dump()), 1,
         "line " + std::to_string(otherLine + 1)
             + ": field companies refers to record 0 of table Company, whose nature does not refer back"},
        {"an inverse listing a record twice", d.replacingLine(ownLine, listingTwice.dump()), 1,
         "line " + std::to_string(ownLine + 1) + ": field companies lists record 0 of table Company twice"},
        {"true as a reference", d.withCompanyValue(nature, "true"), 1,
         line + "field nature: expected null or the position of a record, found true"},
        {"negative reference", d.withCompanyValue(location, "-1"), 1, "reference to record -1 of table Location"},
        {"reference out of range", d.withCompanyValue(nature, "40"), 1,
         "reference to record 40 of table Nature, which has 40"},
        {"text as an integer", d.withCompanyValue(visitNo, "\"5\""), 1,
         "field visitNo: expected an integer, found a string"},
        {"fraction as an integer", d.withCompanyValue(visitNo, "1.5"), 1, "expected an integer, found 1.5"},
        {"integer above int4", d.withCompanyValue(visitNo, "2147483648"), 1, "integer out of range: 2147483648"},
        {"integer above int8", d.withCompanyValue(visitNo, "18446744073709551615"), 1, "integer out of range"},
        {"number as a truth value", d.withCompanyValue(validEmail, "1"), 1,
         "field validEmail: expected true or false, found 1"},
        {"number as a string", d.withCompanyValue(companyName, "5"), 1,
         "field companyName: expected a string, found 5"},
        {"bad hex digit", d.withCompanyValue(companyName, "{\"hex\":\"4g\"}"), 1, "bad hex digit"},
        {"odd hex", d.withCompanyValue(companyName, "{\"hex\":\"414\"}"), 1, "even number of hex digits"},
        {"a NUL in a string", d.withCompanyValue(email, "\"a\\u0000b\""), 1, "field email: a string holds a NUL byte"},
        {"structure of two", d.withCompanyValue(joinTime, "[1,2]"), 1,
         "structure joinTime: expected an array of 1 values, found an array of 2 values"},
        {"deep structure value", d.withCompanyValue(expireTime, deepArrays), 2, line + "nested deeper"},
        {"a record of 13 values", d.replacingLine(d.companyLine() - 1, "[1,2,3,4,5,6,7,8,9,10,11,12,13]"), 1,
         "a record: expected an array of 14 values"},
    };
    for (const Case& c : cases) {
        // Opening the stream truncates the file, so nothing of the previous case's dump remains.
        std::ofstream(dir.path("case.jsonl")) << c.text;
        ToolRun r = runTool({loadTool, dir.path("out.zdb"), dir.path("case.jsonl")});
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out.zdb"))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.path("out.zdb-log"))) << c.name;
        // Matters when a check above has failed: a file left behind would make the following cases
        // load into an existing target and fail too.
        std::filesystem::remove(dir.path("out.zdb"));
    }

    // An empty file refused a load stays empty.
    std::ofstream(dir.path("empty.zdb")).close();
    std::ofstream(dir.path("case.jsonl")) << d.withCompanyValue(location, "-1");
    EXPECT_EQ(1, runTool({loadTool, dir.path("empty.zdb"), dir.path("case.jsonl")}).status);
    // The loader removes a target it created itself, but this file was there before, so it has to
    // survive with length 0.
    EXPECT_EQ(0, fileSize(dir.path("empty.zdb")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("empty.zdb-log")));

    // A database that holds records is not loaded into, and stays as it was.
    std::ofstream(dir.path("dump.jsonl")) << d.text;
    ToolRun full = runTool({loadTool, dir.path("firmbook.zdb"), dir.path("dump.jsonl")});
    EXPECT_EQ(1, full.status);
    EXPECT_NE(std::string::npos, full.err.find("already holds records"));
    EXPECT_EQ(d.text, dumpOf(dir.path("firmbook.zdb")));
    // A target that is no regular file is refused at once, a FIFO too; so
    // is a FIFO given to the tools that read a database.
    ASSERT_EQ(0, mkfifo(dir.path("fifo.zdb").c_str(), 0600));
    ToolRun fifo = runTool({loadTool, dir.path("fifo.zdb"), dir.path("dump.jsonl")});
    EXPECT_EQ(1, fifo.status);
    EXPECT_NE(std::string::npos, fifo.err.find("fifo.zdb is no regular file")) << fifo.err;
    // Here the FIFO is the input, which counts as an unreadable database and gives status 2; as
    // the loader's target above it was a refused request with status 1.
    for (const std::vector<std::string>& run :
         std::vector<std::vector<std::string>>{{dumpTool, dir.path("fifo.zdb")},
                                               {statTool, dir.path("fifo.zdb")},
                                               {checkTool, dir.path("fifo.zdb")},
                                               {copyTool, dir.path("fifo.zdb"), dir.path("copy.zdb")}}) {
        ToolRun r = runTool(run);
        EXPECT_EQ(2, r.status) << run[0] << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("not a regular file")) << run[0] << ": " << r.err;
    }
    EXPECT_EQ(0, runTool({loadTool, "--help"}).status);
    EXPECT_EQ(1, runTool({loadTool}).status);
}

}  // namespace

namespace {

// zelvo-stat shares the generic reading of the stored schema with zelvo-dump.
TEST(ZelvoStat, ShowsTablesRecordsAndEveryIndexWithItsKindAndShape)
{
    TempDir dir;
    seed(dir, 300);
    {
        // The block closes the database before zelvo-stat runs, which the expected word clean
        // depends on.
        Database d(dir.path("firmbook.zdb"));
        ASSERT_TRUE(d.opened);
        for (int i = 0; i < 3; i++) {
            Sample s;
            // Three different keys for the hash table, expected as 3 chains of length 1. precise
            // keeps its default 0 in all three, so the T-tree must count 3 keys although they are
            // equal.
            s.big = i;
            insert(s);
        }
    }
    ToolRun r = runTool({statTool, dir.path("firmbook.zdb")});
    ASSERT_EQ(0, r.status) << r.err;
    // Each text is looked for on its own, without regard to order. Node counts and depths are left
    // out where they depend on how a larger tree was filled, as for the 300 keys of visitNo.
    for (const char* line :
         {", clean\n", "table Company: 300 rows, 16 fields, fixed part 97 bytes\n", "index visitNo: T-tree, ",
          ", 300 keys, depth ", "table Nature: 40 rows", "index name: T-tree, 1 nodes (512 bytes), 40 keys, depth 1\n",
          "table Sample: 3 rows", "index big: hash table, 16384 buckets (", "3 keys in 3 chains, longest chain 1\n",
          "index precise: T-tree, 1 nodes (512 bytes), 3 keys, depth 1\n", "object index: "}) {
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
    EXPECT_EQ(std::string::npos, r.out.find("deferred: ")) << "a clean file defers nothing";
    {
        // An open database whose commit replaced committed versions: their
        // places wait for the next checkpoint.
        Database d(dir.path("firmbook.zdb"));
        ASSERT_TRUE(d.opened);
        Sample s;
        insert(s);
        // Committed by hand because the destructor would do so just before closing, and the tool
        // has to look at the file while it is still open.
        ASSERT_TRUE(d.db.commit());
        ToolRun open = runTool({statTool, dir.path("firmbook.zdb")});
        ASSERT_EQ(0, open.status) << open.err;
        EXPECT_NE(std::string::npos,
                  open.out.find(" of the used bytes were freed by commits, free again at the next checkpoint\n"))
            << open.out;
    }
    // Big enough to be read, yet no database. This and the missing file give status 2, a call
    // without arguments status 1.
    std::ofstream(dir.path("text.zdb")) << std::string(5000, 'x');
    EXPECT_EQ(2, runTool({statTool, dir.path("text.zdb")}).status);
    EXPECT_EQ(2, runTool({statTool, dir.path("missing.zdb")}).status);
    EXPECT_EQ(1, runTool({statTool}).status);
}

}  // namespace

namespace {

TEST(ZelvoDumpLoad, ALoadThatRunsOutOfDiskSaysSoAndLeavesNoFile)
{
    TempDir dir;
    seed(dir, 20000);
    // 20000 companies make the loaded database outgrow its starting size, so the failure comes
    // while records are being stored and not when the file is created.
    std::ofstream(dir.path("dump.jsonl")) << dumpOf(dir.path("firmbook.zdb"));
    // The file size limit lets the new file start (4 MB) but not grow, as a full disk would.
    ToolRun r = runTool({loadTool, dir.path("new.zdb"), dir.path("dump.jsonl")}, "", "", 5 << 20);
    EXPECT_EQ(1, r.status) << r.err;
    // File too large is the system's message for passing the file size limit, here 5 << 20 =
    // 5242880 bytes. A disk that is really full reports a different text, so this match is tied to
    // the limit.
    EXPECT_NE(std::string::npos, r.err.find("Failed to extend file: File too large")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("was removed: nothing was stored")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path("new.zdb")));
    EXPECT_FALSE(std::filesystem::exists(dir.path("new.zdb-log")));
}

}  // namespace

// A file a crash left open, with its commit log beside it: the reading tools
// read it as the next open will recover it (the committed companies, not the
// one whose transaction never committed) and write nothing, neither to the
// file nor to the log, which stay byte for byte as the crash left them.
TEST(ReadingTools, ReadAFileLeftOpenAsItsRecoveryWillAndChangeNothing)
{
    TempDir dir;
    seed(dir, 10);
    std::string file = dir.path("firmbook.zdb");
    std::string log = file + "-log";
    // The crash needs a process of its own, since it ends without any cleanup. The numbers
    // returned tell the parent which step failed: 1 for the open, 2 for a commit.
    pid_t crashed = forkChild([&file] {
        zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                         zelvoDatabase::initialIndexSize, 1);
        if (!db.open("firmbook", file.c_str())) {
            return 1;
        }
        for (const char* name : {"COMMITTED ONE", "COMMITTED TWO", "NEVER COMMITTED"}) {
            Company c;
            c.companyName = name;
            db.insertRecord(&Company::dbDescriptor, &c);
            // The comparison comes first, so commit is not called for the third company and its
            // insert stays in an open transaction.
            if (strcmp(name, "NEVER COMMITTED") != 0 && !db.commit()) {
                return 2;
            }
        }
        // _Exit runs no destructors and no exit handlers, so db is not closed. Returning from the
        // lambda instead would destroy db in the normal way and the file might not look like one
        // left by a crash.
        std::_Exit(0);  // the crash: no commit, no close
    });
    ASSERT_EQ(0, waitChild(crashed));
    ASSERT_TRUE(std::filesystem::exists(log));
    // Taken before any tool runs; the checks after each run compare with these bytes.
    const std::string fileBytes = readWholeFile(file), logBytes = readWholeFile(log);

    // What a writer's recovery makes of the same two files, in another folder.
    TempDir other;
    std::filesystem::copy_file(file, other.path("firmbook.zdb"));
    // The log has to keep the database's file name plus -log in the new folder, or the open below
    // would not find it.
    std::filesystem::copy_file(log, other.path("firmbook.zdb-log"));
    {
        zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                         zelvoDatabase::initialIndexSize, 1);
        // The open does the recovery and the close leaves a settled file, whose dump is what the
        // reading tools must match.
        ASSERT_TRUE(db.open("firmbook", other.path("firmbook.zdb").c_str()));
        db.close();
    }
    std::string recovered = dumpOf(other.path("firmbook.zdb"));
    // The 10 seeded companies and the 2 committed ones; the third insert must not appear.
    EXPECT_EQ(12, rowsInDump(recovered, "Company"));

    const std::vector<std::vector<std::string>> runs = {
        {dumpTool, file}, {statTool, file}, {checkTool, file}, {copyTool, file, dir.path("copy.zdb")}};
    // The tools run one after another on the same crashed files, and the bytes are checked after
    // each, so a write is pinned on the tool that made it.
    for (const std::vector<std::string>& argv : runs) {
        SCOPED_TRACE(argv[0]);
        ToolRun r = runTool(argv);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        if (argv[0] == dumpTool) {
            EXPECT_EQ(recovered, r.out);
        }
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both binary
        // files on a mismatch.
        EXPECT_TRUE(readWholeFile(file) == fileBytes) << "the file changed";
        // A log that was deleted counts as changed too, which is why its existence is tested
        // first.
        EXPECT_TRUE(std::filesystem::exists(log) && readWholeFile(log) == logBytes) << "the log changed";
    }
    expectSoundAndClean(dir.path("copy.zdb"));
    // The copy, written by the last run, must hold the recovered records and not the raw state of
    // the crashed file.
    EXPECT_EQ(recovered, dumpOf(dir.path("copy.zdb")));
}

// A descriptor or an array off the alignment its type has in the record
// layout is damage: zelvo-dump and zelvo-stat refuse it (status 2) rather
// than read values from the wrong bytes.
TEST(ReadingTools, RefuseDescriptorsAndArraysOffTheirAlignment)
{
    TempDir dir;
    seed(dir, 30);
    std::string file = dir.path("firmbook.zdb");
    // Each stays 0 until its word is found, and the asserts after the block stop the test before
    // it would damage position 0.
    size_t entriesOffs = 0, visitNoOffset = 0, arrayOffs = 0;  // positions in the file of the words to damage
    {
        zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                         zelvoDatabase::initialIndexSize, 1);
        ASSERT_TRUE(db.open("firmbook", file.c_str()));
        ASSERT_TRUE(db.beginTransaction(false));
        oid_t table = Company::dbDescriptor.tableId;
        const dbTable* desc = reinterpret_cast<const dbTable*>(db.getRecord(table));
        // indexEntry gives the record's position in the file. Adding the place of fields in
        // dbTable and of offs in dbVarying gives the word itself: with a record at 4096 and these
        // two at 16 and 4, it would be 4116.
        entriesOffs = db.indexEntry(table) + offsetof(dbTable, fields) + offsetof(dbVarying, offs);
        // The offs of a varying part counts from the start of its record, so it is added to desc
        // and not to the address of the fields member.
        const dbField* fields = reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(desc) + desc->fields.offs);
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            // A field's name is located from the start of its own dbField entry, unlike the
            // entries themselves, which are located from the start of the record.
            if (strcmp(reinterpret_cast<const char*>(&fields[i]) + fields[i].name.offs, "visitNo") == 0) {
                visitNoOffset = db.indexEntry(table) + desc->fields.offs + i * sizeof(dbField) + offsetof(dbField, offset);
            }
        }
        size_t slot = 0;  // of the companies array in a Nature record
        for (dbFieldDescriptor* fd = Nature::dbDescriptor.allFields; fd != nullptr; fd = fd->nextInTable) {
            // storedOffset is used because the position is worked out in the stored record, whose
            // layout need not match the C++ class. strcmp compares whole names, so an element
            // field such as companies[] does not match.
            slot = strcmp(fd->name, "companies") == 0 ? fd->storedOffset : slot;
        }
        dbCursor<Nature> natures;
        for (Nature* n = natures.select("") > 0 ? natures.get() : nullptr; n != nullptr; n = natures.next()) {
            // An array without elements has nothing to read from a wrong address, so the first
            // nature that has companies is used.
            if (n->companies.length() != 0) {
                arrayOffs = db.indexEntry(natures.currentId()) + slot + offsetof(dbVarying, offs);
                break;
            }
        }
        // Ends the transaction and closes the file before its bytes are read below. The positions
        // found are plain numbers and stay usable, unlike the record pointers.
        db.commit();
        db.close();
    }
    ASSERT_NE(visitNoOffset, 0u);
    ASSERT_NE(arrayOffs, 0u);
    const std::string sound = readWholeFile(file);
    struct Case {
        const char* what;
        size_t at;
        const char* message;
        bool statToo;  // zelvo-stat reads descriptors, not records
    } cases[] = {
        {"field entries at an odd offset", entriesOffs, "the descriptor record #", true},
        {"a field off its type's alignment", visitNoOffset, "a field of table Company is damaged", true},
        {"an array off its elements' alignment", arrayOffs, " of table Nature is damaged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the undamaged bytes, so exactly one word is wrong at a time.
        std::string bytes = sound;
        uint32_t word;
        // memcpy because a position inside a string's buffer need not be aligned for a uint32_t.
        memcpy(&word, &bytes[c.at], 4);
        // One more turns an aligned offset into an odd one, for example 96 into 97, while it still
        // points close to the real data. The refusal therefore has to come from the alignment and
        // not from an offset far outside the file.
        word += 1;
        memcpy(&bytes[c.at], &word, 4);
        // The temporary stream closes at the end of the statement, so the tools below read the
        // complete damaged file.
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        for (const std::string& tool : {dumpTool, statTool}) {
            // zelvo-stat would find no fault with a damaged array in a record, so that case is
            // left to zelvo-dump.
            if (tool == statTool && !c.statToo) {
                continue;
            }
            ToolRun r = runTool({tool, file});
            EXPECT_EQ(2, r.status) << tool << ": " << r.out << r.err;
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << tool << ": " << r.err;
        }
    }
}
