// zelvo-copy run as a program against real files, while another process
// writes to the source.
#include "company.h"
#include "dbtools_fixture.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace dbtools;

namespace {

// Leaves every `keep`-th company of firmbook.zdb in `dir` and removes the rest.
void thinOut(const TempDir& dir, int keep)
{
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(db.open("firmbook", dir.path("firmbook.zdb").c_str()));
    std::vector<oid_t> doomed;
    {
        dbCursor<Company> companies(dbCursorForUpdate);
        int i = 0;
        for (Company* c = companies.select("") > 0 ? companies.get() : nullptr; c != nullptr; c = companies.next()) {
            if (i++ % keep != 0) {
                doomed.push_back(companies.currentId());
            }
        }
        for (oid_t oid : doomed) {
            companies.at(dbReference<Company>(oid));
            companies.removeCurrent();
        }
    }
    db.commit();
    db.close();
}

TEST(ZelvoCopy, CopiesTakenWhileAnotherProcessWritesAreWholeCommits)
{
    TempDir dir;
    seed(dir, 100);
    std::string source = dir.path("firmbook.zdb");
    std::atomic<bool> writing{true};
    // firmbook-seed commits every 5000 companies: a copy of one commit holds
    // 100 + a multiple of 5000.
    std::thread writer([&] {
        runTool({seedTool, "20000", "7"}, dir.str());
        writing = false;
    });
    int copies = 0;
    do {
        std::string target = dir.path("copy" + std::to_string(copies++) + ".zdb");
        ToolRun r = runTool({copyTool, source, target});
        ASSERT_EQ(0, r.status) << r.err;
        expectSoundAndClean(target);
        long rows = rowsInDump(dumpOf(target), "Company");
        EXPECT_EQ(100, rows % 5000) << rows;
    } while (writing);
    writer.join();
    EXPECT_EQ(20100, rowsInDump(dumpOf(source), "Company"));
}

TEST(ZelvoCopy, CompactionDropsTheFreeSpaceAndKeepsEveryRecordAndOid)
{
    TempDir dir;
    seed(dir, 40000);
    thinOut(dir, 100);
    std::string source = dir.path("firmbook.zdb");
    std::string target = dir.path("compact.zdb");
    ToolRun r = runTool({copyTool, "--compact", source, target});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(400, rowsInDump(dumpOf(source), "Company"));
    EXPECT_LE(fileSize(target) * 3, fileSize(source));
    expectSoundAndClean(target);
    // The same records under the same oids: zelvo-check lists them by oid.
    ToolRun before = runTool({checkTool, "--dump", source});
    ToolRun after = runTool({checkTool, "--dump", target});
    EXPECT_EQ(before.out.substr(before.out.find('\n')), after.out.substr(after.out.find('\n')));
    EXPECT_EQ(dumpOf(source), dumpOf(target));

    // The compacted file is a working database: Firmbook adds to it.
    TempDir other;
    std::filesystem::copy_file(target, other.path("firmbook.zdb"));
    seed(other, 3000);
    expectSoundAndClean(other.path("firmbook.zdb"));
    EXPECT_EQ(400 + 3000, rowsInDump(dumpOf(other.path("firmbook.zdb")), "Company"));
}

TEST(ZelvoCopy, RefusesWithAClearMessageAndTheRightStatus)
{
    TempDir dir;
    seed(dir, 10);
    std::string source = dir.path("firmbook.zdb");
    std::string existing = dir.path("existing.zdb");
    std::string text = dir.path("notes.txt");
    {
        std::ofstream(existing) << "keep me";
    }
    {
        std::ofstream(text) << std::string(8192, 'x');
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{}, 1, "usage"},
        {{"--help"}, 0, ""},
        {{"--bogus", source, dir.path("a.zdb")}, 1, "unknown option"},
        {{dir.path("missing.zdb"), dir.path("a.zdb")}, 2, "cannot read"},
        {{text, dir.path("a.zdb")}, 2, "not a database file"},
        {{source, existing}, 1, "exists already"},
        {{source, dir.path("no/such/folder.zdb")}, 1, "cannot create a file in"},
        {{"--force", source, source}, 1, "is the database itself"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {copyTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun r = runTool(argv);
        EXPECT_EQ(c.status, r.status) << c.says << ": " << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << r.out << r.err;
    }
    EXPECT_EQ("keep me", readWholeFile(existing));
    EXPECT_FALSE(std::filesystem::exists(dir.path("a.zdb")));

    ToolRun forced = runTool({copyTool, "--force", source, existing});
    EXPECT_EQ(0, forced.status) << forced.err;
    expectSoundAndClean(existing);
}

TEST(ZelvoCopy, AFileLeftOpenIsCopiedAsItsRecoveryLeavesIt)
{
    // Its commit log beside it, the file grown past the size in its header
    // by a transaction that never committed, the clean flag of the last
    // close: the tools recover it as an open would, they do not call it damaged.
    TempDir dir;
    seed(dir, 10);
    std::string source = dir.path("firmbook.zdb");
    std::string before = dumpOf(source);
    std::filesystem::resize_file(source, std::filesystem::file_size(source) * 2);
    {
        std::ofstream log(source + "-log");
    }
    ToolRun r = runTool({copyTool, source, dir.path("a.zdb")});
    ASSERT_EQ(0, r.status) << r.err;
    expectSoundAndClean(dir.path("a.zdb"));
    EXPECT_EQ(before, dumpOf(dir.path("a.zdb")));
}

TEST(ZelvoCopy, AFullDiskLeavesNeitherTheTargetNorATemporaryFile)
{
    TempDir dir;
    seed(dir, 10);
    std::filesystem::create_directory(dir.path("out"));
    for (const char* mode : {"--force", "--compact"}) {
        // The file size limit makes writes fail past 1 MB, as a full disk would.
        ToolRun r = runTool({copyTool, mode, dir.path("firmbook.zdb"), dir.path("out/copy.zdb")}, "", "", 1 << 20);
        EXPECT_EQ(1, r.status) << mode << r.err;
        EXPECT_NE(std::string::npos, r.err.find("cannot write")) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("out"))) << mode;
    }
}

}  // namespace
