// firmbook-vcard run as a program in a real folder.
#include "testkit/testkit.h"
#include "toolrun.h"

#include <gtest/gtest.h>

namespace {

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
    EXPECT_EQ(count(cards, "BEGIN:VCARD\r\nVERSION:4.0\r\n"), 120u);
    EXPECT_EQ(count(cards, "END:VCARD\r\n"), 120u);
    EXPECT_EQ(count(cards, "\r\nCATEGORIES:"), 120u) << "every seeded company has a nature";

    std::ofstream(dir.path("all.vcf"), std::ios::binary) << "mine";
    ToolRun refused = runTool({FIRMBOOK_VCARD_PATH, "export", "all.vcf"}, dir.str());
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(refused.err.find("all.vcf"), std::string::npos) << refused.err;
    EXPECT_EQ(readWholeFile(dir.path("all.vcf")), "mine");
    ToolRun forced = runTool({FIRMBOOK_VCARD_PATH, "export", "--force", "all.vcf"}, dir.str());
    EXPECT_EQ(0, forced.status) << forced.err;
    EXPECT_EQ(readWholeFile(dir.path("all.vcf")), cards);

    for (std::vector<std::string> wrong : {std::vector<std::string>{"import", "x.vcf"}, {"export"}, {}}) {
        wrong.insert(wrong.begin(), FIRMBOOK_VCARD_PATH);
        ToolRun usage = runTool(wrong, dir.str());
        EXPECT_EQ(1, usage.status);
        EXPECT_EQ(usage.err.rfind("usage: firmbook-vcard export", 0), 0u) << usage.err;
    }
}

}  // namespace
