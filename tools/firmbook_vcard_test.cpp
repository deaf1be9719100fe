// firmbook-vcard run as a program in a real folder, its file read back by
// another program's vCard parser (Python's vobject).
#include "testkit/testkit.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <fstream>

namespace {

// Counts overlapping matches too, because each search resumes one character after the last hit:
// "aa" is found twice in "aaa". The markers counted below cannot overlap themselves, so for them
// this is the plain number of occurrences.
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

TEST(FirmbookVcard, ExportsEveryCompanyAndReplacesAFileOnlyWhenForced)
{
    TempDir dir;
    ASSERT_EQ(0, runTool({FIRMBOOK_SEED_PATH, "120"}, dir.str()).status);
    ToolRun first = runTool({FIRMBOOK_VCARD_PATH, "export", "all.vcf"}, dir.str());
    ASSERT_EQ(0, first.status) << first.err;
    EXPECT_EQ(first.out, "firmbook-vcard: exported to all.vcf\n");
    std::string cards = readWholeFile(dir.path("all.vcf"));
    // Matching both lines as one string also checks that VERSION directly follows BEGIN and that
    // the lines end in CRLF.
    EXPECT_EQ(count(cards, "BEGIN:VCARD\r\nVERSION:4.0\r\n"), 120u);
    EXPECT_EQ(count(cards, "END:VCARD\r\n"), 120u);
    // The leading CRLF ties the match to the start of a line, so the same word inside a note's
    // text is not counted.
    EXPECT_EQ(count(cards, "\r\nCATEGORIES:"), 120u) << "every seeded company has a nature";

    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool runs.
    std::ofstream(dir.path("all.vcf"), std::ios::binary) << "mine";
    ToolRun refused = runTool({FIRMBOOK_VCARD_PATH, "export", "all.vcf"}, dir.str());
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(refused.err.find("all.vcf"), std::string::npos) << refused.err;
    EXPECT_EQ(readWholeFile(dir.path("all.vcf")), "mine");
    ToolRun forced = runTool({FIRMBOOK_VCARD_PATH, "export", "--force", "all.vcf"}, dir.str());
    EXPECT_EQ(0, forced.status) << forced.err;
    // Byte equality holds because the database has not changed since the first export; anything in
    // the cards that varied from run to run, such as a time stamp, would break it.
    EXPECT_EQ(readWholeFile(dir.path("all.vcf")), cards);

    // An unknown command, a missing file name and no arguments at all. The first list spells out
    // its type because the loop cannot deduce one from nested braces alone.
    for (std::vector<std::string> wrong : {std::vector<std::string>{"import", "x.vcf"}, {"export"}, {}}) {
        wrong.insert(wrong.begin(), FIRMBOOK_VCARD_PATH);
        ToolRun usage = runTool(wrong, dir.str());
        EXPECT_EQ(1, usage.status);
        // Searching backwards from position 0 can match only there, so this tests for a prefix.
        EXPECT_EQ(usage.err.rfind("usage: firmbook-vcard export", 0), 0u) << usage.err;
    }
}

// Each property of each card as vobject reads it, one JSON line
// [name, TYPE parameters, value] a property, "END" after each card; an ADR
// as its seven components, ORG and CATEGORIES as their lists.
const char* const readWithVobject = R"(
import json, sys, vobject
with open(sys.argv[1], encoding="utf-8", newline="") as f:
    text = f.read()
for card in vobject.readComponents(text, validate=True):
    for p in card.getChildren():
        v = p.value
        if p.name == "ADR":
            v = [v.box, v.extended, v.street, v.city, v.region, v.code, v.country]
        print(json.dumps([p.name, p.params.get("TYPE", []), v], ensure_ascii=False))
    print("END")
)";

TEST(FirmbookVcard, AnotherProgramsParserReadsEveryFieldBack)
{
    TempDir dir;
    // 30 repeats of four characters at three UTF-8 bytes each make 360 bytes, enough to need
    // several folds. The script decodes the file before parsing, so a character split by a fold
    // would fail there.
    std::string longNote;
    for (int i = 0; i < 30; i++) {
        longNote += "貿易公司";  // folded lines fall inside characters unless avoided
    }
    // The fields carry the characters that vCard escapes or uses as separators: comma, semicolon,
    // backslash and line break.
    std::ofstream(dir.path("in.csv"), std::ios::binary)
        << "companyName,nature,location,description,contactPerson,telephone,fax,address,website,email,joinDate,"
           "expireDate,visitNo,validEmail\r\n"
           "\"香港貿易有限公司, 分行; 甲\\乙\",\"貿易, 進出口\",中環,\"第一行\n第二行; A, B \\ "
            + longNote
            + "\",陳大文,"
              "(852) 2345 6789,(852) 2345 6780,\"彌敦道1號;\n2樓, A室\",\"www.香港.example/a,b;c\",info@hk.example,"
              "2026-01-15,2027-01-15,3,true\r\n";
    ToolRun imported = runTool({FIRMBOOK_CSV_PATH, "import", "in.csv"}, dir.str());
    ASSERT_EQ(0, imported.status) << imported.err;
    ToolRun exported = runTool({FIRMBOOK_VCARD_PATH, "export", "out.vcf"}, dir.str());
    ASSERT_EQ(0, exported.status) << exported.err;

    // The system's Python: python3-vobject installs the module for it.
    ToolRun read = runTool({"/usr/bin/python3", "-c", readWithVobject, dir.path("out.vcf")});
    ASSERT_EQ(0, read.status) << read.err << " (Debian python3-vobject)";
    // The whole output is compared, so a missing, extra or reordered property fails. Four
    // backslashes here are two in the JSON and one in the value. ORG and CATEGORIES must each stay
    // a single item despite the separators in their text.
    EXPECT_EQ(read.out,
              "[\"VERSION\", [], \"4.0\"]\n"
              "[\"KIND\", [], \"org\"]\n"
              "[\"FN\", [], \"香港貿易有限公司, 分行; 甲\\\\乙\"]\n"
              "[\"ORG\", [], [\"香港貿易有限公司, 分行; 甲\\\\乙\"]]\n"
              "[\"RELATED\", [\"contact\"], \"陳大文\"]\n"
              "[\"TEL\", [\"work\", \"voice\"], \"(852) 2345 6789\"]\n"
              "[\"TEL\", [\"fax\"], \"(852) 2345 6780\"]\n"
              "[\"ADR\", [\"work\"], [\"\", \"\", \"彌敦道1號;\\n2樓, A室\", \"中環\", \"\", \"\", \"\"]]\n"
              "[\"URL\", [], \"http://www.%E9%A6%99%E6%B8%AF.example/a%2Cb%3Bc\"]\n"
              "[\"EMAIL\", [\"work\"], \"info@hk.example\"]\n"
              "[\"CATEGORIES\", [], [\"貿易, 進出口\"]]\n"
              "[\"NOTE\", [], \"第一行\\n第二行; A, B \\\\ "
                  + longNote
                  + "\"]\n"
                    "END\n");
}

}  // namespace
