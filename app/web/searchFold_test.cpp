#include "searchFold.h"

#include <gtest/gtest.h>

namespace {

struct FoldCase {
    const char* text;
    const char* folded;
};

TEST(SearchFold, FoldsCaseAndLatinAccentsAndKeepsOtherScripts)
{
    const FoldCase cases[] = {
        {"CAFÉ", "cafe"},
        {"Cafe\xCC\x81", "cafe"},  // e with a combining acute
        {"ZÜRICH", "zurich"},
        {"Straße", "strasse"},
        {"ＡＢＣ１２", "abc12"},     // full-width
        {"ΆΘΗΝΑ", "αθηνα"},        // Greek with its tonos
        {"Ёлка", "елка"},
        {"臺灣公司", "臺灣公司"},  // Chinese as written: Traditional stays Traditional
        {"台湾", "台湾"},
        {"が", "か\xE3\x82\x99"},  // kana keep their voicing mark
        {"", ""},
        {"\xE9t\xE9", "\xEF\xBF\xBDt\xEF\xBF\xBD"},  // stray bytes are U+FFFD
    };
    for (const FoldCase& c : cases) {
        EXPECT_EQ(foldForSearch(c.text), c.folded) << c.text;
    }
}

TEST(SearchFold, WordsAreFoldedAndSplitAtBlanks)
{
    EXPECT_EQ(searchWords("  Café  ZÜRICH\t"), (std::vector<std::string>{"cafe", "zurich"}));
    EXPECT_TRUE(searchWords(" \t ").empty());
    EXPECT_EQ(searchWords("臺灣 公司"), (std::vector<std::string>{"臺灣", "公司"}));
}

}  // namespace
