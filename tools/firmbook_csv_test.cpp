// firmbook-csv run as a program in real folders.
#include "testkit/testkit.h"
#include "toolrun.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

const std::string csvTool = FIRMBOOK_CSV_PATH;
const std::string seedTool = FIRMBOOK_SEED_PATH;

const std::string header =
    "companyName,nature,location,description,contactPerson,telephone,fax,address,website,email,joinDate,expireDate,"
    "visitNo,validEmail\r\n";

ToolRun csv(const TempDir& dir, const std::string& command, const std::string& file)
{
    return runTool({csvTool, command, file}, dir.str());
}

void write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(FirmbookCsv, ExportImportIntoAnEmptyFolderAndExportAgainGiveTheSameFile)
{
    TempDir seeded;
    ASSERT_EQ(0, runTool({seedTool, "300"}, seeded.str()).status);
    ToolRun first = csv(seeded, "export", "companies.csv");
    ASSERT_EQ(0, first.status) << first.err;

    // Rows written by firmbook-seed, plus texts that a CSV file must quote
    // (quotes, commas, line breaks) or keep byte for byte (Chinese, accents).
    std::string odd = "\"QUOTE \"\" AND, COMMA\",KOWLOON,\"LINE\r\nBREAK\",\xe6\xbc\xa2\xe5\xad\x97 \xc3\x9c 2,"
                      "MR X,123,,,,,,1999-12-31,0,true\r\n";
    std::string text = readWholeFile(seeded.path("companies.csv")) + odd;
    TempDir empty;
    write(empty.path("in.csv"), text);
    ToolRun imported = csv(empty, "import", "in.csv");
    ASSERT_EQ(0, imported.status) << imported.err;
    EXPECT_NE(std::string::npos, imported.out.find("imported 301 companies")) << imported.out;
    ToolRun again = csv(empty, "export", "out.csv");
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(text, readWholeFile(empty.path("out.csv")));
}

TEST(FirmbookCsv, TextsAreStoredInUpperCaseAsTheWebFormAndTheDesktopStoreThem)
{
    TempDir dir;
    write(dir.path("in.csv"),
          header
              + "caf\xc3\xa9 stra\xc3\x9f\x65,trading,kowloon,\xcf\x89 widgets,mr a,+1 tel,fax x,"
                "high st,www.acme.example,a@b.example,,,,\r\n");
    ToolRun r = csv(dir, "import", "in.csv");
    ASSERT_EQ(0, r.status) << r.err;
    ASSERT_EQ(0, csv(dir, "export", "out.csv").status);
    // Name, nature, location, description, contact and address raised (ß has
    // no single upper-case form); telephone, fax, website and e-mail as written.
    EXPECT_EQ(header
                  + "CAF\xc3\x89 STRA\xc3\x9f\x45,TRADING,KOWLOON,\xce\xa9 WIDGETS,MR A,+1 tel,fax x,HIGH ST,"
                    "www.acme.example,a@b.example,,,0,false\r\n",
              readWholeFile(dir.path("out.csv")));
}

TEST(FirmbookCsv, AFileThatIsNotUtf8IsRefusedWholeAndATextWithANulRefusesItsRow)
{
    using namespace std::string_literals;
    const std::string good = "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n";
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
        {"a NUL in a text", header + good + "AC\0ME,TRADING,CENTRAL,W,MR A,1,,,,,,,,\r\n"s, 1,
         "in.csv:3: companyName holds a NUL character"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write(dir.path("in.csv"), c.text);
        ToolRun r = csv(dir, "import", "in.csv");
        EXPECT_EQ(c.status, r.status) << c.name << ": " << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << c.name << ": " << r.err;
    }
    ASSERT_EQ(0, csv(dir, "export", "after.csv").status);
    EXPECT_EQ(header, readWholeFile(dir.path("after.csv")));
}

TEST(FirmbookCsv, RefusedRowsAreAllReportedAndNothingIsImported)
{
    const std::string good = "ACME,TRADING,CENTRAL,WIDGETS,MR A,123,,,,,2001-03-15,2002-03-15,4,false\r\n";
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
        {"date format", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,15/03/2001,,\r\n",
         "expireDate \"15/03/2001\" is not a date"},
        {"visits", "ACME,TRADING,CENTRAL,W,MR A,1,,,,,,,12x,\r\n", "visitNo \"12x\" is not a number"},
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
        EXPECT_NE(std::string::npos, r.err.find("1 rows refused; nothing was imported")) << r.err;
    }
    write(dir.path("two.csv"), header + cases[0].row + good + cases[2].row);
    ToolRun both = csv(dir, "import", "two.csv");
    EXPECT_NE(std::string::npos, both.err.find("two.csv:2: Invalid business nature.")) << both.err;
    EXPECT_NE(std::string::npos, both.err.find("two.csv:4: Company name cannot be empty.")) << both.err;

    ASSERT_EQ(0, csv(dir, "export", "after.csv").status);
    EXPECT_EQ(header, readWholeFile(dir.path("after.csv")));
}

TEST(FirmbookCsv, CreatesEachMissingNatureAndLocationOnce)
{
    TempDir dir;
    write(dir.path("in.csv"),
          "nature,location,companyName,description,contactPerson,telephone\n"
          "NEW,HERE,A,D,C,1\nNEW,HERE,B,D,C,2\nOTHER,HERE,C,D,C,3\n");
    ToolRun first = csv(dir, "import", "in.csv");
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_NE(std::string::npos, first.out.find("imported 3 companies (2 new natures, 1 new locations)")) << first.out;
    ToolRun second = csv(dir, "import", "in.csv");
    EXPECT_NE(std::string::npos, second.out.find("imported 3 companies (0 new natures, 0 new locations)"))
        << second.out;
}

TEST(FirmbookCsv, AnImportThatRunsOutOfDiskStoresNothing)
{
    TempDir dir;
    std::string text = header;
    for (int i = 0; i < 30000; i++) {
        text += "COMPANY " + std::to_string(i) + ",TRADING,CENTRAL," + std::string(100, 'D') + ",C,1,,,,,,,,\r\n";
    }
    write(dir.path("big.csv"), text);
    ASSERT_EQ(0, csv(dir, "export", "before.csv").status);  // creates the database (4 MB)
    // The file size limit lets the database start but not grow, as a full disk would.
    ToolRun r = runTool({csvTool, "import", "big.csv"}, dir.str(), "", 5 << 20);
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("nothing was imported")) << r.err;
    ASSERT_EQ(0, csv(dir, "export", "after.csv").status);
    EXPECT_EQ(header, readWholeFile(dir.path("after.csv")));
}

TEST(FirmbookCsv, FilesItCannotReadOrWrite)
{
    TempDir dir;
    write(dir.path("unknown.csv"), "companyName,colour\r\n");
    write(dir.path("short.csv"), "companyName,nature\r\n");
    write(dir.path("open.csv"), header + "\"never closed,TRADING\r\n");
    write(dir.path("exists.csv"), "keep");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{"import", "missing.csv"}, 2, "cannot read missing.csv"},
        {{"import", "unknown.csv"}, 2, "an unknown field \"colour\""},
        {{"import", "short.csv"}, 2, "does not name the field \"location\""},
        {{"import", "open.csv"}, 2, "never ends"},
        {{"export", "exists.csv"}, 1, "exists already"},
        {{"export", "no/such/folder.csv"}, 1, "cannot create a file in"},
        {{"sideways", "x.csv"}, 1, "usage"},
        {{}, 1, "usage"},
        {{"--help"}, 0, "RFC 4180"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {csvTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun r = runTool(argv, dir.str());
        EXPECT_EQ(c.status, r.status) << c.says << ": " << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
    }
    EXPECT_EQ("keep", readWholeFile(dir.path("exists.csv")));
    EXPECT_EQ(0, runTool({csvTool, "export", "--force", "exists.csv"}, dir.str()).status);
    EXPECT_EQ(header, readWholeFile(dir.path("exists.csv")));
}

}  // namespace
