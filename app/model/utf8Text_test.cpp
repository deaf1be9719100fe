// The text rules both sides share: upper case, letters and digits of any
// script, and what becomes of bytes that are no UTF-8.
#include "utf8Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8Text, UpperCaseRaisesEveryScriptAndKeepsTheRest)
{
    struct {
        const char* text;
        const char* upper;
    } cases[] = {
        {"", ""},
        {"data base 9 <b>", "DATA BASE 9 <B>"},
        {"corner café", "CORNER CAFÉ"},
        {"咖啡 corner café", "咖啡 CORNER CAFÉ"},
        {"ωmega ǆ", "ΩMEGA Ǆ"},
        {"straße ﬁ", "STRAßE ﬁ"},              // no single upper-case character: kept
        {"ı i", "I I"},                        // dotless i is shorter in UTF-8 when raised
        {"ɐ", "Ɐ"},                            // and this one longer
        {"ᾳ", "ᾼ"},                            // the simple mapping, not the full one (ΑΙ)
        {"𐐨 😀", "𐐀 😀"},                        // four-byte characters
        {"caf\xe9 x", "CAF\xe9 X"},            // a stray byte stays where it is
        {"\xc3\x28 a", "\xc3\x28 A"},          // a broken sequence too
        {"\xed\xa0\x80 a", "\xed\xa0\x80 A"},  // an encoded surrogate is no character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upperText(c.text), c.upper) << c.text;
        EXPECT_EQ(upperText(c.upper), c.upper) << "raising twice changes nothing: " << c.text;
    }
}

TEST(Utf8Text, LettersAndDigitsOfAnyScriptCount)
{
    struct {
        const char* text;
        bool counts;
    } cases[] = {
        {"", false},  {"   ", false},      {"'-'", false}, {"\xe9\xc3", false}, {"。、！", false},
        {"😀", false}, {"\xe4\xb8", false},  // half a 中
        {"a", true},  {"'0'", true},       {"咖啡", true}, {"é", true},         {"あ", true},
        {"한", true}, {"٣", true},         {"Ａ", true},   {"𠀀", true},  // four-byte CJK
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasLetterOrDigit(c.text), c.counts) << c.text;
    }
}

TEST(Utf8Text, BytesThatAreNoUtf8)
{
    struct {
        std::string text;
        bool valid;
        std::string received;  // as a browser's windows-1252 byte
        std::string displayed;
    } cases[] = {
        {"咖啡 café 😀", true, "咖啡 café 😀", "咖啡 café 😀"},
        {"caf\xe9", false, "café", "caf\xef\xbf\xbd"},
        {"\x80\x9f", false, "€Ÿ", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", false, "À¯", "\xef\xbf\xbd\xef\xbf\xbd"},  // an overlong '/'
        {"\xf4\x90\x80\x80", false, "ô\xc2\x90€€", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe5\x92", false, "å’", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUtf8(c.text), c.valid) << c.text;
        EXPECT_EQ(receivedText(c.text), c.received) << c.text;
        EXPECT_TRUE(isUtf8(receivedText(c.text))) << c.text;
        EXPECT_EQ(displayText(c.text), c.displayed) << c.text;
    }
}

TEST(Utf8Text, StorableTextIsWellFormedUtf8WithoutNul)
{
    using namespace std::string_literals;
    struct {
        std::string text;
        bool utf8;
        bool storable;
    } cases[] = {
        {"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf", true, true},  // U+D7FF, U+E000, U+FFFF, U+10FFFF
        {"a\0b"s, true, false},                                                   // a NUL cuts a stored text short
        {"\xc1\xbf", false, false},                                               // overlong, two bytes
        {"\xe0\x80\xaf", false, false},                                           // overlong, three bytes
        {"\xf0\x80\x80\xaf", false, false},                                       // overlong, four bytes
        {"\xed\xa0\x80", false, false},                                           // a high surrogate
        {"\xed\xbf\xbf", false, false},                                           // a low surrogate
        {"\xf4\x90\x80\x80", false, false},                                       // above U+10FFFF
        {"\xf8\x88\x80\x80\x80", false, false},                                   // a five-byte form
        {"\xbf", false, false},                                                   // a lone continuation byte
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUtf8(c.text), c.utf8) << c.text;
        EXPECT_EQ(isStorableText(c.text), c.storable) << c.text;
    }
}

}  // namespace
