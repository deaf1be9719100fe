// Every program run for real with --help, --version and an unknown option,
// and the SYNOPSIS of each installed program's manual page against the usage
// its --help prints.
#include "programs.h"
#include "toolrun.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <regex>

namespace {

namespace fs = std::filesystem;

// The manual page of each program, beside its source; none for the
// developer's tools, which are not installed.
const std::map<std::string, std::string> manualPages = {
    {"firmbook", "app/desktop/firmbook.1"},
    {"firmbook-web", "tools/firmbook-web.1"},
    {"firmbook-csv", "tools/firmbook-csv.1"},
    {"firmbook-vcard", "tools/firmbook-vcard.1"},
    {"firmbook-seed", ""},
    {"zelvo-check", "tools/zelvo-check.1"},
    {"zelvo-copy", "tools/zelvo-copy.1"},
    {"zelvo-dump", "tools/zelvo-dump.1"},
    {"zelvo-load", "tools/zelvo-load.1"},
    {"zelvo-stat", "tools/zelvo-stat.1"},
    {"zelvo-torture", ""},
};

// The usage lines of --help: "usage: LINE", then "       LINE" for each other form.
std::vector<std::string> usageLines(const std::string& help)
{
    // Both prefixes are 7 characters long, so the forms line up and are cut alike. Reading stops
    // at the first line that fits neither; help that does not start with "usage: " gives an empty
    // list.
    std::vector<std::string> lines;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        if (lines.empty() && line.rfind("usage: ", 0) == 0) {
            lines.push_back(line.substr(7));
        } else if (!lines.empty() && line.rfind("       ", 0) == 0) {
            lines.push_back(line.substr(7));
        } else {
            break;
        }
    }
    return lines;
}

// The text lines of a manual page's SYNOPSIS, without font changes and with
// "\-" as "-".
std::vector<std::string> synopsisLines(const std::string& page)
{
    // Returns lines in the same shape as usageLines, so that the two lists can be compared
    // directly.
    std::vector<std::string> lines;
    std::istringstream in(page);
    std::string line;
    bool inSynopsis = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH", 0) == 0) {
            // Every section heading sets the flag anew, so the next .SH after SYNOPSIS ends the
            // collection. Other lines starting with a dot are formatting requests and are skipped.
            inSynopsis = line == ".SH SYNOPSIS";
        } else if (inSynopsis && !line.empty() && line[0] != '.') {
            // Turns "\fBzelvo\-check\fR" into "zelvo-check". Only the fonts B, I, R and P are
            // stripped; another escape would stay and make the comparison fail.
            line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
            lines.push_back(std::regex_replace(line, std::regex(R"(\\-)"), "-"));
        }
    }
    return lines;
}

TEST(CommandLine, EveryProgramHelpsNamesItsVersionAndRefusesUnknownOptions)
{
    TempDir dir;  // a program that ran on would leave its files here
    for (const BuiltProgram& program : builtPrograms) {
        SCOPED_TRACE(program.name);
        ToolRun help = runTool({program.path, "--help"}, dir.str());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        std::vector<std::string> usage = usageLines(help.out);
        // Must be fatal, since the next check reads the first usage line.
        ASSERT_FALSE(usage.empty()) << help.out;
        EXPECT_EQ(usage[0].substr(0, usage[0].find(' ')), program.name);
        EXPECT_NE(help.out.find("Exit status: "), std::string::npos) << help.out;
        EXPECT_EQ(runTool({program.path, "-h"}, dir.str()).out, help.out);

        ToolRun version = runTool({program.path, "--version"}, dir.str());
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(program.name) + " (Firmbook) " FIRMBOOK_VERSION "\n");

        // Every write to /dev/full fails for lack of space. The usage is buffered, so the failure
        // appears only when checkStandardOutput flushes at exit, which must turn the status from 0
        // into 1.
        ToolRun full = runTool({program.path, "--help"}, dir.str(), "", 0, "/dev/full");
        EXPECT_EQ(full.status, 1) << "a usage that could not be written";
        EXPECT_EQ(full.err, std::string(program.name) + ": write error: No space left on device\n");

        // "--help=yes" is not the exact "--help", so it falls through to the search of the
        // program's own options and is refused under its full spelling. The argument after it is
        // never reached.
        for (const char* unknown : {"--bogus", "-x", "--help=yes"}) {
            ToolRun refused = runTool({program.path, unknown, "argument"}, dir.str());
            EXPECT_EQ(refused.status, 1) << unknown;
            EXPECT_EQ(refused.out, "") << unknown;
            EXPECT_EQ(refused.err, std::string(program.name) + ": unknown option " + unknown + "\n" + help.out);
        }

        auto manual = manualPages.find(program.name);
        ASSERT_NE(manual, manualPages.end()) << "a program without an entry in manualPages";
        if (!manual->second.empty()) {
            std::string page = readWholeFile(std::string(FIRMBOOK_SOURCE_DIR "/") + manual->second);
            ASSERT_FALSE(page.empty()) << manual->second;
            EXPECT_EQ(synopsisLines(page), usage) << manual->second;
            std::string title;
            // The title in capitals with hyphens escaped, as .TH has it: "firmbook-web" becomes
            // "FIRMBOOK\-WEB".
            for (const char* c = program.name; *c != '\0'; c++) {
                title += *c == '-' ? std::string("\\-") : std::string(1, char(toupper(*c)));
            }
            EXPECT_EQ(page.rfind(".TH " + title + " 1 ", 0), 0u) << manual->second;
        }
    }
    // Each program was found in the map above, so equal sizes mean the map has no entry for a
    // program that is no longer built.
    EXPECT_EQ(std::size(builtPrograms), manualPages.size()) << "every program is in manualPages";
}

std::string pathOf(const std::string& name)
{
    // An unknown name is recorded as a failure and gives an empty path, so a typing error in a
    // test's table is reported by name.
    for (const BuiltProgram& program : builtPrograms) {
        if (program.name == name) {
            return program.path;
        }
    }
    ADD_FAILURE() << "no program " << name;
    return "";
}

TEST(CommandLine, OptionsTakeTheirValuesBothWaysAndFlagsTakeNone)
{
    // The empty folder makes every input file missing. Status 2 with "cannot read" or "cannot
    // open" thus shows that the options were accepted and the program went on to its own work,
    // while status 1 is a refusal of the arguments.
    TempDir dir;
    struct Case {
        std::vector<std::string> args;  // the program, then its arguments
        int status;
        // Only a prefix is compared, so an empty text here accepts whatever the program prints on
        // standard error.
        std::string err;  // what standard error begins with
    } cases[] = {
        // Past the options, the file is missing: each was read as meant.
        {{"firmbook-csv", "import", "--dates=dmy", "in.csv"}, 2, "firmbook-csv: cannot read in.csv"},
        {{"firmbook-csv", "import", "--dates", "mdy", "in.csv"}, 2, "firmbook-csv: cannot read in.csv"},
        {{"firmbook-csv", "import", "in.csv", "--dates=dmy", "--add-all"}, 2, "firmbook-csv: cannot read in.csv"},
        {{"zelvo-check", "in.zdb", "--dump"}, 2, "zelvo-check: cannot open in.zdb"},
        {{"firmbook-seed", "5", "x"}, 1, "usage: firmbook-seed "},
        {{"firmbook-seed", ""}, 1, "usage: firmbook-seed "},
        {{"firmbook-csv", "import", "--dates=ymd", "in.csv"},
         1,
         "firmbook-csv: --dates takes dmy or mdy, not \"ymd\"\n"},
        {{"firmbook-csv", "import", "--dates", "in.csv"},
         1,
         "firmbook-csv: --dates takes dmy or mdy, not \"in.csv\"\n"},
        {{"firmbook-csv", "import", "in.csv", "--dates"}, 1, "firmbook-csv: option --dates needs a value\nusage: "},
        {{"firmbook-csv", "export", "--force=yes", "out.csv"},
         1,
         "firmbook-csv: option --force takes no value\nusage: "},
        {{"firmbook-csv", "export", "--no-bom=", "out.csv"},
         1,
         "firmbook-csv: option --no-bom takes no value\nusage: "},
        {{"firmbook-vcard", "export", "--force=1", "out.vcf"}, 1, "firmbook-vcard: option --force takes no value\n"},
        {{"zelvo-copy", "--compact=yes", "a.zdb", "b.zdb"}, 1, "zelvo-copy: option --compact takes no value\n"},
        {{"zelvo-check", "--dump=all", "in.zdb"}, 1, "zelvo-check: option --dump takes no value\n"},
        {{"firmbook", "-reverse=1"}, 1, "firmbook: option -reverse takes no value\n"},
        // Qt's options as Qt takes them (one dash or two), and with '='.
        {{"firmbook", "--style", "fusion", "-platform=offscreen", "--version"}, 0, ""},
        {{"firmbook", "-style"}, 1, "firmbook: option -style needs a value\n"},
    };
    // Two rows depend on a value being consumed: in "--dates in.csv" the file name becomes the
    // value and is refused as a date order, and in "--style fusion" the word is skipped, so that
    // reading goes on to --version, which ends the program with 0.
    for (const Case& c : cases) {
        // Copied because the program's name is replaced by its path, while the trace keeps the
        // name as written in the table.
        std::vector<std::string> argv = c.args;
        SCOPED_TRACE(::testing::PrintToString(argv));
        argv[0] = pathOf(argv[0]);
        ToolRun run = runTool(argv, dir.str());
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    }
    // The refused exports and copies must stop before creating their output files.
    EXPECT_FALSE(fs::exists(dir.path("out.csv")) || fs::exists(dir.path("out.vcf")) || fs::exists(dir.path("b.zdb")));
}

}  // namespace
