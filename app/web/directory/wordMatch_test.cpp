#include "wordMatch.h"

#include "searchFold.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The matcher against its definition: the folded text holds the folded
// word. Texts of every kind (upper case as stored, small letters, accents
// and other scripts, stray bytes), short and longer than the 16, 32 or 64
// places taken at a time, with the word at the start, across a block's
// edge and at the very end; read in every width the processor has.
TEST(WordMatch, FindsWhatTheFoldedTextHolds)
{
    const std::string long60 = "ASIA BO ENTERPRISES COMPANY LIMITED, SPECIALIST TOOLS IMPORTE";
    const char* texts[] = {
        "",
        "A",
        "CAFÉ ZÜRICH GMBH",
        "Tea House ltd",
        "HAUPTSTRAßE 7",
        "GROSSE STRASSE 5",
        "ＣＡＦＥ ＮＯＩＲ",
        "臺灣公司 茶葉",
        "\xE9t\xE9 CAFE",  // stray bytes
        "Cafe\xCC\x81 au lait, the best @ [HOME] {x} `y` ~z",
        "0123456789ABCDEF0123456789abcdefXY",
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",
        long60.c_str(),
        "SIXTEEN CHARS XY",
        "SEVENTEEN CHARSXY",
        "MR WAI KEUNG BROWN",
    };
    const char* words[] = {"a",     "ab",   "xy",   "cafe",  "zurich", "strasse", "ss",     "tea", "house",
                           "ltd",   "@",    "[home]", "{x}", "`y`",    "~z",      "ab",     "aab", "importe",
                           "tools", "ｃａｆｅ", "臺灣", "茶葉", "台湾",   "t",       "0123",   "def0", "cdefxy",
                           "\xEF\xBF\xBD", "brown", "mr wai", "keung", "grosse", "strasse 5", "7", "x"};
    std::vector<int> widths;
    for (int width = 16; width <= SearchedText::widestBlocks(); width *= 2) {
        widths.push_back(width);
    }
    // Each text at each place of a 64-byte block: the matcher reads blocks.
    alignas(64) char buffer[192];
    for (int width : widths) {
        for (const char* text : texts) {
            std::string folded = foldForSearch(text);
            ASSERT_LT(strlen(text) + 64, sizeof buffer);
            for (size_t offset = 0; offset < 64; offset++) {
                memset(buffer, 'A', sizeof buffer);  // around the text: what a match must not take
                strcpy(buffer + offset, text);
                SearchedText searched(buffer + offset, width);
                for (const char* w : words) {
                    for (const std::string& word : searchWords(w)) {
                        EXPECT_EQ(searched.holds(SearchWord(word)), folded.find(word) != std::string::npos)
                            << "text \"" << text << "\" at " << offset << ", word \"" << word << "\", width "
                            << width;
                    }
                }
            }
        }
    }
    // Every place of a longer text, and one past it.
    for (int width : widths) {
        for (size_t at = 0; at + 2 <= long60.size(); at++) {
            std::string word = foldForSearch(long60.substr(at, 2));
            SearchedText searched(long60.c_str(), width);
            EXPECT_TRUE(searched.holds(SearchWord(word))) << at << " width " << width;
        }
    }
    // A long word found only once a character of the text is folded into ASCII.
    std::string wide = "ABCDEFGHIJKLMNOPQ" + std::string("Ｋ") + "RSTUVWXYZ01234567";  // Ｋ at bytes 17 to 19
    std::string wideWord = foldForSearch(wide).substr(0, 21);
    SearchedText wideText(wide.c_str());
    EXPECT_TRUE(wideText.holds(SearchWord(wideWord)));
    SearchedText searched(long60.c_str());
    EXPECT_FALSE(searched.holds(SearchWord("tez")));
    EXPECT_FALSE(searched.holds(SearchWord(foldForSearch(long60) + "x")));
}

}  // namespace
