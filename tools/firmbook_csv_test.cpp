// firmbook-csv run as a program in real folders.
#include "testkit/testkit.h"
#include "toolrun.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

// The build passes these paths in as macros. The tests start the programs as separate processes,
// so they judge them by exit status, printed text and the files left behind.
const std::string csvTool = FIRMBOOK_CSV_PATH;
const std::string seedTool = FIRMBOOK_SEED_PATH;
const std::string dumpTool = ZELVO_DUMP_PATH;
const std::string loadTool = ZELVO_LOAD_PATH;

// The fourteen fields in the order export writes them. Most tests compare a whole export with this
// line plus rows, so a change of field order or line ending shows up across the file. An export
// equal to the header alone means that no company is stored.
const std::string header =
    "companyName,nature,location,description,contactPerson,telephone,fax,address,website,email,joinDate,expireDate,"
    "visitNo,validEmail\r\n";

ToolRun csv(const TempDir& dir, const std::string& command, const std::string& file)
{
    return runTool({csvTool, command, file}, dir.str());
}

// Binary mode keeps \r\n, lone \n and NUL bytes as the test wrote them. The temporary stream
// closes at the end of the statement, so the file is complete before the next program starts. An
// existing file is replaced, which the loops that reuse in.csv rely on.
void write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// U+FEFF in UTF-8. Export puts it before the header unless --no-bom is given.
const std::string bom = "\xEF\xBB\xBF";

// The directory of `dir` as exported without a byte order mark.
std::string exported(const TempDir& dir)
{
    // Tests export more than once in the same folder, and without --force the second run would be
    // refused because exported.csv exists.
    ToolRun r = runTool({csvTool, "export", "--force", "--no-bom", "exported.csv"}, dir.str());
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_EQ(0, r.status) << r.err;
    return readWholeFile(dir.path("exported.csv"));
}

// Takes 300 generated companies and two awkward rows through import and export and wants the same
// bytes back, then looks at the stored values themselves, since two opposite mistakes in import
// and export would cancel out in the round trip.
TEST(FirmbookCsv, ExportImportIntoAnEmptyFolderAndExportAgainGiveTheSameFile)
{
    TempDir seeded;
    ASSERT_EQ(0, runTool({seedTool, "300"}, seeded.str()).status);
    ToolRun first = csv(seeded, "export", "companies.csv");
    ASSERT_EQ(0, first.status) << first.err;
    std::string text = readWholeFile(seeded.path("companies.csv"));
    // Position 0, so the mark and the header must open the file, not merely occur in it.
    EXPECT_EQ(0u, text.find(bom + header));

    // Rows written by firmbook-seed, plus texts that a CSV file must quote
    // (quotes, commas, line breaks), keep byte for byte (Chinese, accents) or
    // guard against a spreadsheet's formulas (the name as the web form takes
    // it, a telephone, a text that begins with an apostrophe of its own).
    text += "\"QUOTE \"\" AND, COMMA\",KOWLOON,\"LINE\r\nBREAK\",\xe6\xbc\xa2\xe5\xad\x97 \xc3\x9c 2,"
            "MR X,123,,,,,,1999-12-31,0,true\r\n"
            "\"'=HYPERLINK(\"\"HTTP://EVIL.EXAMPLE/X\"\",\"\"CLICK ME\"\")\",KOWLOON,CENTRAL,'-5 DEGREES,'@HOME,"
            "'+852 1234,'\tTAB,''=NOT A FORMULA,'QUOTED,\"'\r\",,,0,false\r\n";
    // Nothing is here yet, so the import has to create the database and the natures and locations
    // that the rows name.
    TempDir empty;
    write(empty.path("in.csv"), text);
    ToolRun imported = csv(empty, "import", "in.csv");
    ASSERT_EQ(0, imported.status) << imported.err;
    // 300 seeded companies and the two rows appended above.
    EXPECT_NE(std::string::npos, imported.out.find("302 added, 0 updated, 0 unchanged")) << imported.out;
    ToolRun again = csv(empty, "export", "out.csv");
    ASSERT_EQ(0, again.status) << again.err;
    // Comparing whole files checks the order of the rows as well: they must come back in the order
    // in which they were imported.
    EXPECT_EQ(text, readWholeFile(empty.path("out.csv")));

    // Each apostrophe removed on import, exactly: the search finds the
    // name as the web form typed it.
    TempDir one;
    // Only the last row, cut from the quote that opens its first field, under a header without a
    // byte order mark.
    write(one.path("in.csv"), header + text.substr(text.rfind("\"'=HYPERLINK")));
    ASSERT_EQ(0, csv(one, "import", "in.csv").status);
    // The dump shows what is stored, without the apostrophes export adds. Its strings are JSON,
    // hence the escaped quotes, \t and \r in the expected texts. One apostrophe goes where it
    // guards a formula: ''=NOT A FORMULA is stored as '=NOT A FORMULA. 'QUOTED keeps its own, as
    // no formula character follows it.
    ToolRun dump = runTool({dumpTool, one.path("firmbook.zdb"), "Company"});
    for (const char* stored :
         {"\"=HYPERLINK(\\\"HTTP://EVIL.EXAMPLE/X\\\",\\\"CLICK ME\\\")\"", "\"-5 DEGREES\"", "\"@HOME\"",
          "\"+852 1234\"", "\"\\tTAB\"", "\"'=NOT A FORMULA\"", "\"'QUOTED\"", "\"\\r\""}) {
        EXPECT_NE(std::string::npos, dump.out.find(stored)) << stored << "\n" << dump.out;
    }

    // Imported again, it changes nothing.
    ToolRun second = csv(empty, "import", "in.csv");
    ASSERT_EQ(0, second.status) << second.err;
    EXPECT_NE(std::string::npos, second.out.find("0 added, 0 updated, 302 unchanged (0 new natures, 0 new locations)"))
        << second.out;
    // exported() leaves the mark out, so it is put back before comparing with the file that was
    // imported.
    EXPECT_EQ(text, bom + exported(empty));
}

TEST(FirmbookCsv, TextsAreStoredInUpperCaseAsTheWebFormAndTheDesktopStoreThem)
{
    TempDir dir;
    // The e after ß is written \x65, and E below \x45, because a hex escape takes every hex digit
    // that follows: a plain e would become part of \x9f. The bytes cf 89 are ω, which must come
    // back as Ω, ce a9. The empty last two fields come back as 0 and false.
    write(dir.path("in.csv"),
          header
              + "caf\xc3\xa9 stra\xc3\x9f\x65,trading,kowloon,\xcf\x89 widgets,mr a,1 tel,fax x,"
                "high st,www.acme.example,a@b.example,,,,\r\n");
    ToolRun r = csv(dir, "import", "in.csv");
    ASSERT_EQ(0, r.status) << r.err;
    // Name, nature, location, description, contact and address raised (ß has
    // no single upper-case form); telephone, fax, website and e-mail as written.
    EXPECT_EQ(header
                  + "CAF\xc3\x89 STRA\xc3\x9f\x45,TRADING,KOWLOON,\xce\xa9 WIDGETS,MR A,1 tel,fax x,HIGH ST,"
                    "www.acme.example,a@b.example,,,0,false\r\n",
              exported(dir));
}

TEST(FirmbookCsv, AFileThatIsNotUtf8IsRefusedWholeAndATextWithANulRefusesItsRow)
{
    using namespace std::string_literals;
    const std::string good = "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n";
    // Status 2 means the file as a whole cannot be read, 1 that a row was refused. The bytes c0 af
    // are a two-byte form of "/", ed a0 80 is the surrogate U+D800 and f4 90 80 80 is U+110000,
    // one past the last code point. The re-saved export is valid UTF-8, so only its altered byte
    // order mark gives it away. Texts with a NUL need the s suffix, or they would end at that
    // byte.
    struct Case {
        const char* name;
        std::string text;
        int status;
        const char* says;
    } cases[] = {
        {"windows-1252", header + good + "CAF\xc9,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n", 2,
         "line 3 is not UTF-8 text: save the file as UTF-8"},
        {"overlong",
         header
             + "A\xc0\xaf"
               "B,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n",
         2, "line 2 is not UTF-8"},
        {"surrogate", header + "A,TRADING,CENTRAL,\xed\xa0\x80,MR A,1,,,,,,,,\r\n", 2, "line 2 is not UTF-8"},
        {"above U+10FFFF", header + "A,TRADING,CENTRAL,W,MR A,1,,,,\xf4\x90\x80\x80,,,,\r\n", 2, "line 2 is not UTF-8"},
        {"UTF-16", "c\0o\0m\0p\0"s, 2, "line 1 is not UTF-8"},
        {"an export read in a local code page and saved again",
         "\"\xc3\xaf\xc2\xbb\xc2\xbf" + header.substr(0, header.find(',')) + "\"" + header.substr(header.find(','))
             + "CAF\xc3\x83\xe2\x80\xb0,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n",
         2, "line 1: the file was opened in another character set and saved again"},
        {"a NUL in a text", header + good + "AC\0ME,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n"s, 1,
         "in.csv:3: companyName holds a NUL character"},
    };
    // One folder serves all the cases, so the single export after the loop shows that none of them
    // stored anything.
    TempDir dir;
    for (const Case& c : cases) {
        write(dir.path("in.csv"), c.text);
        ToolRun r = csv(dir, "import", "in.csv");
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
    }
    EXPECT_EQ(header, exported(dir));
}

TEST(FirmbookCsv, RefusedRowsAreAllReportedAndNothingIsImported)
{
    const std::string good = "ACME,TRADING,CENTRAL,WIDGETS,MR A,123,,,,,2001-03-15,2002-03-15,4,false\r\n";
    // Each row has one fault, and the text expected is the reason given for it. Some sit just past
    // a limit: 2001 is no leap year, so it has no 29 February, and -2147483649 is one below the
    // smallest 32-bit number. The location " - " counts as empty. The check on two refused rows
    // below picks cases 0 and 2 by index, so keep those in place.
    struct Case {
        const char* name;
        std::string row;
        const char* says;
    } cases[] = {
        {"no nature", "ACME,,CENTRAL,W,MR A,123,,,,,,,,\r\n", "Invalid business nature."},
        {"blank location", "ACME,TRADING, - ,W,MR A,123,,,,,,,,\r\n", "Invalid Location."},
        {"no name", ",TRADING,CENTRAL,W,MR A,123,,,,,,,,\r\n", "Company name cannot be empty."},
        {"no description", "ACME,TRADING,CENTRAL,,MR A,123,,,,,,,,\r\n", "Description cannot be empty."},
        {"no contact", "ACME,TRADING,CENTRAL,W,,123,,,,,,,,\r\n", "Contact person cannot be empty."},
        {"no telephone", "ACME,TRADING,CENTRAL,W,MR A,,,,,,,,,\r\n", "Telephone cannot be empty."},
        {"no such day", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2001-02-29,,,\r\n", "joinDate \"2001-02-29\" is not a date"},
        {"date format", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,15-03-01,,\r\n", "expireDate \"15-03-01\" is not a date"},
        {"no such time", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,2001-03-15 25:00,,\r\n",
         "expireDate \"2001-03-15 25:00\" is not a date"},
        {"visits", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,12x,\r\n", "visitNo \"12x\" is not a number"},
        {"visits beyond the field", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,-2147483649,\r\n",
         "visitNo \"-2147483649\" is not a number from -2147483648 to 2147483647"},
        {"flag", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,,maybe\r\n", "validEmail \"maybe\" is not true or false"},
        {"fields", "ACME,TRADING\r\n", "has 2 fields where the header names 14"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Good rows around the bad one, and a line break inside a field before it.
        write(dir.path("in.csv"),
              header + good + "ACME,TRADING,CENTRAL,\"TWO\nLINES\",MR A,1,,,,,,,,\r\n" + c.row + good);
        ToolRun r = csv(dir, "import", "in.csv");
        EXPECT_EQ(1, r.status) << c.name;
        EXPECT_NE(std::string::npos, r.err.find("in.csv:5: ")) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find("1 row refused; nothing was imported")) << r.err;
    }
    write(dir.path("two.csv"), header + cases[0].row + good + cases[2].row);
    ToolRun both = csv(dir, "import", "two.csv");
    EXPECT_NE(std::string::npos, both.err.find("two.csv:2: Invalid business nature.")) << both.err;
    EXPECT_NE(std::string::npos, both.err.find("two.csv:4: Company name cannot be empty.")) << both.err;

    EXPECT_EQ(header, exported(dir));
}

TEST(FirmbookCsv, CreatesEachMissingNatureAndLocationOnce)
{
    TempDir dir;
    // The columns stand in another order than export's, so the fields have to be found by the
    // names in the header. NEW occurs twice and HERE three times, yet the counts expected are two
    // natures and one location.
    write(dir.path("in.csv"),
          "nature,location,companyName,description,contactPerson,telephone\n"
          "NEW,HERE,A,D,C,1\nNEW,HERE,B,D,C,2\nOTHER,HERE,C,D,C,3\n");
    ToolRun first = csv(dir, "import", "in.csv");
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_NE(std::string::npos, first.out.find("3 added, 0 updated, 0 unchanged (2 new natures, 1 new location)"))
        << first.out;
    // --add-all applies to companies alone: the three rows are added again, but their natures and
    // locations are still matched by name, so none of those is new.
    ToolRun second = runTool({csvTool, "import", "--add-all", "in.csv"}, dir.str());
    EXPECT_NE(std::string::npos, second.out.find("3 added, 0 updated, 0 unchanged (0 new natures, 0 new locations)"))
        << second.out;
}

// What spreadsheets write back: each file imported into an empty folder,
// then exported (without a byte order mark).
TEST(FirmbookCsv, ImportTakesWhatSpreadsheetsWrite)
{
    const std::string row = "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,0,true\r\n";
    // Where an order of day and month is needed, one telling date settles it for the file:
    // 13/04/2026 can only be day first, so 03/04/2026 in the row before it is 3 April. 04/04/2026
    // reads the same both ways and needs no decision. With semicolons, "ACME, INC" needs no quotes
    // and A;B does; the exported row, with commas, has it the other way round. Rows of empty cells
    // are skipped, even one that holds a quoted empty text.
    struct Case {
        const char* name;
        std::string text;
        // Placed between the command and the file name; empty where import has to work things out
        // from the file.
        std::vector<std::string> options;
        std::string stored;  // the exported row
    } cases[] = {
        {"byte order mark", bom + header + row, {}, row},
        {"lone line feeds",
         "companyName,nature,location,description,contactPerson,telephone\nACME,TRADING,CENTRAL,W,MR A,1\n",
         {},
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\n"},
        {"semicolons",
         bom
             + "companyName;nature;location;description;contactPerson;telephone;joinDate\r\n"
               "ACME, INC;TRADING;CENTRAL;\"A;B\";MR A;1;15.01.2026\r\n",
         {},
         "\"ACME, INC\",TRADING,CENTRAL,A;B,MR A,1,,,,,2026-01-15,,0,false\r\n"},
        {"tabs",
         "companyName\tnature\tlocation\tdescription\tcontactPerson\ttelephone\r\nACME\tTRADING\tCENTRAL\tW, X\tMR "
         "A\t1\r\n",
         {},
         "ACME,TRADING,CENTRAL,\"W, X\",MR A,1,,,,,,,0,false\r\n"},
        {"TRUE", header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,0,TRUE\r\n", {}, row},
        {"yes", header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,0,yes\r\n", {}, row},
        {"1", header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,0,1\r\n", {}, row},
        {"FALSE, no and 0",
         header + "A,T,C,W,M,1,,,,,,,0,FALSE\r\nB,T,C,W,M,1,,,,,,,0,no\r\nC,T,C,W,M,1,,,,,,,0,0\r\n",
         {},
         "A,T,C,W,M,1,,,,,,,0,false\r\nB,T,C,W,M,1,,,,,,,0,false\r\nC,T,C,W,M,1,,,,,,,0,false\r\n"},
        {"dates with a time",
         header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15 10:30:00,2026-12-31T23:59,0,true\r\n",
         {},
         row},
        {"year first with slashes",
         header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026/01/15,2026/12/31 8:05 PM,0,true\r\n",
         {},
         row},
        {"day first, found from the file",
         header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,15/01/2026,31/12/2026,0,true\r\n",
         {},
         row},
        {"month first, found from the file",
         header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,1/15/2026 10:30 AM,12/31/2026,0,true\r\n",
         {},
         row},
        {"day first, found from another row",
         header + "A,T,C,W,M,1,,,,,03/04/2026,,0,false\r\nB,T,C,W,M,1,,,,,,13/04/2026,0,false\r\n",
         {},
         "A,T,C,W,M,1,,,,,2026-04-03,,0,false\r\nB,T,C,W,M,1,,,,,,2026-04-13,0,false\r\n"},
        {"the same in both orders",
         header + "A,T,C,W,M,1,,,,,04/04/2026,,0,false\r\n",
         {},
         "A,T,C,W,M,1,,,,,2026-04-04,,0,false\r\n"},
        {"--dates dmy",
         header + "A,T,C,W,M,1,,,,,03/04/2026,,0,false\r\n",
         {"--dates", "dmy"},
         "A,T,C,W,M,1,,,,,2026-04-03,,0,false\r\n"},
        {"--dates mdy",
         header + "A,T,C,W,M,1,,,,,03/04/2026,,0,false\r\n",
         {"--dates", "mdy"},
         "A,T,C,W,M,1,,,,,2026-03-04,,0,false\r\n"},
        {"apostrophes a spreadsheet keeps",
         header + "'=A,T,C,'+W,M,'-1,,,,'@x,,,0,false\r\n",
         {},
         "'=A,T,C,'+W,M,'-1,,,,'@x,,,0,false\r\n"},
        {"rows of empty cells", header + ",,,,,,,,,,,,,\r\n" + row + ",,,,,,,,,,,,,\r\n\"\",,,,,,,,,,,,,\r\n", {}, row},
        {"a negative visit count, as the desktop stores it",
         header + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,-5,true\r\n",
         {},
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,2026-01-15,2026-12-31,-5,true\r\n"},
        {"formulas a spreadsheet wrote as values",
         header + "=A,T,C,+W,M,-1,,,,@x,,,0,false\r\n",
         {},
         "'=A,T,C,'+W,M,'-1,,,,'@x,,,0,false\r\n"},
    };
    for (const Case& c : cases) {
        // A new folder for each case: many of them import the same ACME, which would otherwise
        // match the one stored before, and the export must hold this case's rows alone.
        TempDir dir;
        write(dir.path("in.csv"), c.text);
        std::vector<std::string> argv = {csvTool, "import"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("in.csv");
        ToolRun r = runTool(argv, dir.str());
        EXPECT_EQ(0, r.status) << c.name << ": " << r.err;
        EXPECT_EQ(header + c.stored, exported(dir)) << c.name;
    }
}

TEST(FirmbookCsv, DatesWhoseOrderTheFileDoesNotTellAreRefusedWithAHint)
{
    // In the first case no number exceeds 12, so both orders fit. In the second 13/04 can only be
    // day first and 04/13 only month first, so no single order fits the file.
    struct Case {
        const char* name;
        std::string rows;
        const char* says;
    } cases[] = {
        {"either order", "A,T,C,W,M,1,,,,,03/04/2026,05/06/2026,0,false\r\n",
         "in.csv: line 2: the date \"03/04/2026\" reads as day/month/year and as month/day/year"},
        {"both orders", "A,T,C,W,M,1,,,,,13/04/2026,,0,false\r\nB,T,C,W,M,1,,,,,04/13/2026,,0,false\r\n",
         "the dates mix day/month/year (line 2) and month/day/year (line 3)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write(dir.path("in.csv"), header + c.rows);
        ToolRun r = csv(dir, "import", "in.csv");
        // Status 1 and not 2: the file is readable, and an option can settle the question, so the
        // program handles unclear dates before its other import errors.
        EXPECT_EQ(1, r.status) << c.name;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
        // The sentence comes from two places: the import's own error text, and the advice on
        // --dates that the program appends to it.
        EXPECT_NE(std::string::npos, r.err.find("write the dates as YYYY-MM-DD, or give --dates dmy or --dates mdy"))
            << r.err;
        EXPECT_EQ(header, exported(dir));
    }
}

TEST(FirmbookCsv, ASecondImportUpdatesTheCompaniesItMatchesAndAddsTheRest)
{
    TempDir dir;
    const std::string first = header
        + "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\n"
          "BETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n";
    write(dir.path("first.csv"), first);
    ASSERT_EQ(0, csv(dir, "import", "first.csv").status);
    // The cases build on each other in one database, so their order matters and "after" lists
    // everything stored so far. ACME gets 7 visits in the second case and keeps them in the
    // fourth, whose file has no visitNo column. After --add-all there are two ACMEs; the last case
    // matches the older one, turning NEW and 7 back into W and 0, which makes one update, while
    // BETA is unchanged.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> options;
        const char* summary;
        std::string after;  // the rows then
    } cases[] = {
        {"the same file",
         first,
         {},
         "0 added, 0 updated, 2 unchanged (0 new natures, 0 new locations)",
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"},
        {"letter case aside, one value changed, one row new",
         header + "acme,Trading,central,W,MR A,1,,,,,,,7,false\r\nGAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\n",
         {},
         "1 added, 1 updated, 0 unchanged (0 new natures, 0 new locations)",
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,7,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"
         "GAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\n"},
        {"another location is another company",
         header + "BETA,TRADING,KOWLOON,W,MR B,2,,,,,,,0,false\r\n",
         {},
         "1 added, 0 updated, 0 unchanged (0 new natures, 1 new location)",
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,7,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"
         "GAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\nBETA,TRADING,KOWLOON,W,MR B,2,,,,,,,0,false\r\n"},
        {"only the columns the file has",
         "companyName,nature,location,description,contactPerson,telephone\r\nACME,TRADING,CENTRAL,NEW,MR A,1\r\n",
         {},
         "0 added, 1 updated, 0 unchanged",
         "ACME,TRADING,CENTRAL,NEW,MR A,1,,,,,,,7,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"
         "GAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\nBETA,TRADING,KOWLOON,W,MR B,2,,,,,,,0,false\r\n"},
        {"--add-all",
         first,
         {"--add-all"},
         "2 added, 0 updated, 0 unchanged",
         "ACME,TRADING,CENTRAL,NEW,MR A,1,,,,,,,7,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"
         "GAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\nBETA,TRADING,KOWLOON,W,MR B,2,,,,,,,0,false\r\n"
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"},
        {"twice the same company: each row its own",
         first,
         {},
         "0 added, 1 updated, 1 unchanged",
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"
         "GAMMA,TRADING,CENTRAL,W,MR C,3,,,,,,,0,false\r\nBETA,TRADING,KOWLOON,W,MR B,2,,,,,,,0,false\r\n"
         "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\nBETA,TRADING,CENTRAL,W,MR B,2,,,,,,,0,false\r\n"},
    };
    for (const Case& c : cases) {
        write(dir.path("in.csv"), c.text);
        std::vector<std::string> argv = {csvTool, "import"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("in.csv");
        ToolRun r = runTool(argv, dir.str());
        EXPECT_EQ(0, r.status) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.out.find(c.summary)) << c.name << ": " << r.out;
        // The rows are compared in stored order: updated companies keep their place and added ones
        // follow at the end.
        EXPECT_EQ(header + c.after, exported(dir)) << c.name;
    }
}

// What a directory may hold that no CSV cell can: bytes that are no UTF-8
// (stored long ago), a time of day in a date, two natures whose names differ
// in letter case alone. The export is UTF-8 all the same, import reads it
// back and matches the companies and natures it came from, and a second
// import changes nothing.
TEST(FirmbookCsv, StoredBytesThatAreNoUtf8AndTimesOfDayExportAsCellsThatImportMatches)
{
    // Import cannot produce such data, so the test imports plain rows, edits the dump of that
    // database as text and loads the result into a second folder.
    TempDir made;
    write(made.path("in.csv"),
          header
              + "CAFE,TRADING,CENTRAL,W,MR A,1,,,,,,,0,false\r\n"
                "PLAIN,TRADING,CENTRAL,W,MR B,2,,,,,2026-01-15,,0,false\r\n"
                "DELI,FOOD,CENTRAL,W,MR C,3,,,,,,,0,false\r\n"
                "SHOP,SHOPS,CENTRAL,W,MR D,4,,,,,,,0,false\r\n");
    ASSERT_EQ(0, csv(made, "import", "in.csv").status);
    std::string dump = runTool({dumpTool, made.path("firmbook.zdb")}).out;
    // Changes the first match only, so the pattern must be specific enough to hit the right place.
    // A pattern that is not found fails the test instead of leaving the data quietly unedited.
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = dump.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        dump.replace(at, from.size(), to);
    };
    replace("\"CAFE\"", "{\"hex\":\"434146c9\"}");               // CAF and windows-1252 for É
    // The opening bracket selects the record that starts with this name, which is the nature
    // itself. CAFE and PLAIN both refer to it, so both show the new name in the export.
    replace("[\"TRADING\"", "[{\"hex\":\"54524144494e47e9\"}");  // TRADING and é
    replace("[\"SHOPS\"", "[\"Food\"");                          // a second FOOD
    // The start of the line that holds PLAIN, as the dump has one record to a line.
    size_t record = dump.rfind('\n', dump.find("\"PLAIN\"")) + 1;
    // Searching from record + 1 passes over the bracket that opens the record, so the next one
    // found opens the nested date.
    size_t stamp = dump.find('[', record + 1) + 1;  // joinTime.stamp, after the e-mail
    // The text up to the closing bracket is the stamp in seconds; 10 * 3600 adds 36000 to it. The
    // export must still show 2026-01-15, without a time.
    replace(dump.substr(stamp, dump.find(']', stamp) - stamp),
            std::to_string(std::stoll(dump.substr(stamp)) + 10 * 3600));  // 10:00 that day
    TempDir dir;
    write(dir.path("dump.jsonl"), dump);
    ASSERT_EQ(0, runTool({loadTool, dir.path("firmbook.zdb"), dir.path("dump.jsonl")}).status);

    // The stored byte c9 must come out as c3 89 and e9 as c3 a9. FOOD and Food stay apart, each
    // company showing the nature it refers to.
    const std::string utf8 = header
        + "CAF\xc3\x89,TRADING\xc3\xa9,CENTRAL,W,MR A,1,,,,,,,0,false\r\n"
          "PLAIN,TRADING\xc3\xa9,CENTRAL,W,MR B,2,,,,,2026-01-15,,0,false\r\n"
          "DELI,FOOD,CENTRAL,W,MR C,3,,,,,,,0,false\r\n"
          "SHOP,Food,CENTRAL,W,MR D,4,,,,,,,0,false\r\n";
    EXPECT_EQ(utf8, exported(dir));
    ToolRun first = runTool({csvTool, "import", "exported.csv"}, dir.str());
    // One and three make up the four companies, so each row found the one it was exported from. No
    // new natures means that TRADINGé matched its stored bytes and that FOOD and Food both found a
    // stored nature.
    EXPECT_NE(std::string::npos, first.out.find("0 added, 1 updated, 3 unchanged (0 new natures, 0 new locations)"))
        << first.out << first.err;
    // The update must not show in the export: it reads the same before and after.
    EXPECT_EQ(utf8, exported(dir));
    ToolRun second = runTool({csvTool, "import", "exported.csv"}, dir.str());
    EXPECT_NE(std::string::npos, second.out.find("0 added, 0 updated, 4 unchanged")) << second.out << second.err;
}

TEST(FirmbookCsv, AnImportThatRunsOutOfDiskStoresNothing)
{
    TempDir dir;
    std::string text = header;
    // The descriptions alone come to 3,000,000 bytes; with names, records and indexes the database
    // has to grow past the limit set below.
    for (int i = 0; i < 30000; i++) {
        text += "COMPANY " + std::to_string(i) + ",TRADING,CENTRAL," + std::string(100, 'D') + ",C,1,,,,,,,,\r\n";
    }
    write(dir.path("big.csv"), text);
    ASSERT_EQ(0, csv(dir, "export", "before.csv").status);  // creates the database (4 MB)
    // The file size limit lets the database start but not grow, as a full disk would.
    ToolRun r = runTool({csvTool, "import", "big.csv"}, dir.str(), "", 5 << 20);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    // Run without the limit: the database must open again after the import that was cut off, and
    // hold no company.
    EXPECT_EQ(header, exported(dir));
}

TEST(FirmbookCsv, FilesItCannotReadOrWrite)
{
    TempDir dir;
    write(dir.path("unknown.csv"), "companyName,colour\r\n");
    write(dir.path("pipes.csv"), "companyName|nature|location\r\n");
    write(dir.path("short.csv"), "companyName,nature\r\n");
    write(dir.path("open.csv"), header + "\"never closed,TRADING\r\n");
    write(dir.path("exists.csv"), "keep");
    std::filesystem::create_directory(dir.path("folder.csv"));
    // Status 2 is for an import file that cannot be read or understood, 1 for bad arguments and
    // for an output that cannot be written. The x.csv in the argument cases does not exist, so a
    // status of 1 there also shows that arguments are checked before the file is opened.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"import", "missing.csv"}, 2, "cannot read missing.csv"},
        {{"import", "folder.csv"}, 2, "cannot read folder.csv: Is a directory"},
        {{"import", "unknown.csv"}, 2, "an unknown field \"colour\""},
        {{"import", "pipes.csv"},
         2,
         "\"companyName|nature|location\" (separate the fields by commas, semicolons or tabs)"},
        {{"import", "short.csv"}, 2, "does not name the field \"location\""},
        {{"import", "open.csv"}, 2, "never ends"},
        {{"export", "exists.csv"}, 1, "exists already"},
        {{"export", "no/such/folder.csv"}, 1, "cannot create a file in"},
        {{"sideways", "x.csv"}, 1, "usage"},
        {{"import", "--no-bom", "x.csv"}, 1, "usage"},
        {{"export", "--add-all", "x.csv"}, 1, "usage"},
        {{"import", "--dates", "ymd", "x.csv"}, 1, "--dates takes dmy or mdy, not \"ymd\""},
        {{}, 1, "usage"},
        {{"--help"}, 0, "RFC 4180"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {csvTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun r = runTool(argv, dir.str());
        EXPECT_EQ(c.status, r.status) << c.says << ": " << r.err;
        // Both streams are searched together, so the table need not say which one carries the
        // text: help and errors need not share a stream.
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
        // This works only while the first two cases stay in front: neither gets as far as the
        // database. The third file can be opened, so from then on firmbook.zdb exists.
        if (&c == &cases[1]) {  // a file that cannot be opened leaves no new database
            EXPECT_FALSE(std::filesystem::exists(dir.path("firmbook.zdb")));
        }
    }
    // The refused export must leave the old content alone. With --force it is replaced by the mark
    // and the header, as none of the imports above stored a company.
    EXPECT_EQ("keep", readWholeFile(dir.path("exists.csv")));
    EXPECT_EQ(0, runTool({csvTool, "export", "--force", "exists.csv"}, dir.str()).status);
    EXPECT_EQ(bom + header, readWholeFile(dir.path("exists.csv")));
}

}  // namespace
