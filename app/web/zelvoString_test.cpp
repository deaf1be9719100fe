// zelvoString: construction, joining, equality and the binary form.
#include "zelvoString.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(zelvoStringTest, ConstructsAndJoins)
{
    zelvoString none;
    EXPECT_EQ(none.getLength(), 0);
    EXPECT_STREQ(none.getData(), "");
    // The null text has a buffer holding only a NUL and none has no buffer, yet both read as ""
    // with length 0.
    EXPECT_EQ(zelvoString(nullptr), none);

    zelvoString a("<LI>one.");
    // The explicit length wins over the literal's own end, so XYZ is left out.
    zelvoString b(3, "twoXYZ");
    EXPECT_EQ(b.getLength(), 3);
    EXPECT_STREQ(b.getData(), "two");

    zelvoString sum = a + b;
    EXPECT_STREQ(sum.getData(), "<LI>one.two");
    EXPECT_EQ(sum.getLength(), 11);
    EXPECT_STREQ(a.getData(), "<LI>one.");  // the operands stay as they were

    zelvoString list;
    list.append("<LI>a").append("<LI>b");
    EXPECT_EQ(list, zelvoString("<LI>a<LI>b"));
    // Both operands are the same object here, so the old buffer must survive until both halves are
    // copied.
    list.append(list);  // with itself
    EXPECT_STREQ(list.getData(), "<LI>a<LI>b<LI>a<LI>b");

    zelvoString copy(list);
    copy.assign(b);
    EXPECT_EQ(copy, b);
    copy = copy;  // self-assignment keeps the text
    EXPECT_STREQ(copy.getData(), "two");
    std::unique_ptr<zelvoString> clone = sum.clone();
    EXPECT_EQ(*clone, sum);
    // Compares the addresses, not the characters: the clone must own a separate buffer.
    EXPECT_NE(clone->getData(), sum.getData());
}

TEST(zelvoStringTest, EqualityComparesLengthAndCharactersUpToTheNul)
{
    EXPECT_EQ(zelvoString("abc"), zelvoString(3, "abc"));
    EXPECT_FALSE(zelvoString("abc") == zelvoString("abd"));
    EXPECT_FALSE(zelvoString("abc") == zelvoString("ab"));
    // An embedded NUL ends the comparison of the characters, not of the length.
    EXPECT_EQ(zelvoString(3, std::string("a\0b", 3).c_str()), zelvoString(3, std::string("a\0c", 3).c_str()));
    EXPECT_EQ(zelvoString(), zelvoString(""));
}

TEST(zelvoStringTest, BinaryFormRoundTripsAndRejectsShortStreams)
{
    std::stringstream out;
    ASSERT_TRUE(zelvoString("hello").write(out));
    ASSERT_TRUE(zelvoString().write(out));
    // Four length bytes, five characters and four zero bytes make 13. The size is passed
    // explicitly because the literal contains NULs.
    EXPECT_EQ(out.str(), std::string("\x05\x00\x00\x00hello\x00\x00\x00\x00", 13));

    zelvoString first("old"), second("old");
    // Both strings come from one stream, so the first read must stop exactly where the second
    // length begins.
    ASSERT_TRUE(first.read(out));
    ASSERT_TRUE(second.read(out));
    EXPECT_EQ(first, zelvoString("hello"));
    EXPECT_EQ(second.getLength(), 0);
    EXPECT_STREQ(second.getData(), "");

    // Each entry fails at a different point: in the length, in the text, at the range check, and
    // at the first piece. The last length, 0x7f000000, still fits an int32_t, so only the missing
    // bytes reject it.
    struct {
        std::string bytes;
        const char* why;
    } broken[] = {
        {std::string("\x05\x00\x00", 3), "length cut short"},
        {std::string("\x05\x00\x00\x00hel", 7), "text cut short"},
        {std::string("\xff\xff\xff\xff", 4), "negative length"},
        {std::string("\x00\x00\x00\x7f", 4), "2 GB announced, nothing there"},
    };
    for (const auto& b : broken) {
        std::istringstream in(b.bytes);
        zelvoString s("kept");
        EXPECT_FALSE(s.read(in)) << b.why;
        // The old text must survive every kind of failure, including those after the length was
        // accepted.
        EXPECT_STREQ(s.getData(), "kept") << b.why;
    }
}

}  // namespace
