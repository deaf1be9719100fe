// The connection on its own: reply building in its three modes, the reply
// buffer's growth, and the decoding of parameters.
#include "wwwconnection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string replyOf(const WWWconnection& con)
{
    return std::string(con.getReply(), con.getReplyLength());
}

TEST(wwwHashTest, FoldsHighBitsAndTakesBytesAsSigned)
{
    EXPECT_EQ(WWWhash(""), 0u);
    EXPECT_EQ(WWWhash("a"), 97u);
    EXPECT_EQ(WWWhash("ab"), 97u * 16 + 98);
    EXPECT_EQ(WWWhash("\xff"), 0x0FFFFF0Fu);  // -1: every bit set, then folded
    EXPECT_LT(WWWhash("a very long parameter name indeed"), 0x10000000u);
}

TEST(wwwConnectionTest, ModesAlternateBetweenLiteralAndEscapedValues)
{
    WWWconnection con;
    con << "<b>"
        << "a<b";
    EXPECT_EQ(replyOf(con), "<b>a&lt;b");
    EXPECT_EQ(con.getMode(), WWWconnection::TAG);

    con.reset();
    con << "<td>"
        << "\"Q&A\" <x>"
        << "</td>";
    EXPECT_EQ(replyOf(con), "<td>&quot;Q&amp;A&quot; &lt;x&gt;</td>");

    // An empty or null text writes nothing but flips literal and HTML value.
    con.reset();
    con << ""
        << "<i>" << nullptr << "<"
        << "&";
    EXPECT_EQ(replyOf(con), "&lt;i&gt;&lt;&");

    con.reset();
    con.setMode(WWWconnection::URL);
    con << ""
        << "a b/\xc3\xa9~Z9"
        << "&";
    EXPECT_EQ(replyOf(con), "a+b%2F%C3%A9%7EZ9&");
    EXPECT_EQ(con.getReply()[con.getReplyLength()], '\0');
}

TEST(wwwConnectionTest, ReplyGrowsAndKeepsItsContents)
{
    WWWconnection con;
    con << "head";
    char* room = con.extend(10000);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, con.getReply() + 4);
    memset(room, 'x', 10000);
    EXPECT_EQ(con.getReplyLength(), 10004u);
    EXPECT_EQ(replyOf(con).substr(0, 5), "headx");
    EXPECT_EQ(con.extend(size_t(UINT32_MAX)), nullptr);  // beyond what a reply can hold
    EXPECT_EQ(con.getReplyLength(), 10004u);
}

TEST(wwwConnectionTest, ResetGivesALargeReplyBufferBack)
{
    WWWconnection con;
    ASSERT_NE(con.extend(20000), nullptr);
    con.reset();  // small enough to keep
    EXPECT_GE(con.getReplyCapacity(), 20000u);
    char* room = con.extend(4 << 20);
    ASSERT_NE(room, nullptr);
    memset(room, 'x', 4 << 20);
    con.reset();
    EXPECT_EQ(con.getReplyCapacity(), WWWconnection::initialReplyCapacity);
    EXPECT_EQ(con.getReplyLength(), 0u);
    con << "again";
    EXPECT_EQ(replyOf(con), "again");
}

struct ParseCase {
    const char* data;
    const char* name;
    int occurrence;
    const char* value;  // null: no such parameter
};

TEST(wwwConnectionTest, ParseDecodesParameters)
{
    const ParseCase cases[] = {
        {"page=list&nature=ALL", "nature", 0, "ALL"},
        {"page=list&nature=ALL", "page", 0, "list"},
        {"a=%41%42", "a", 0, "AB"},
        {"a=1&a=2", "a", 0, "2"},
        {"a=1&a=2", "a", 1, "1"},
        {"a=1&a=2", "a", 2, nullptr},
        {"q=one+two%21", "q", 0, "one two!"},
        {"%61%3D=x", "a=", 0, "x"},  // an encoded '=' belongs to the name
        {"a=1&b", "b", 0, ""},       // a name at the very end has an empty value
        {"a=1&x%41", "xA", 0, ""},
        {"x&y=1", "x&y", 0, "1"},  // a pair without '=' swallows the next name
        {"a=%4", "a", 0, "%4"},    // too short an escape stays as it is
        {"a=%", "a", 0, "%"},
        {"a=%4&b=2", "a", 0, "%4"},  // ... also before the next pair
        {"a=%4&b=2", "b", 0, "2"},
        {"%=1", "%", 0, "1"},
        {"a=", "a", 0, ""},
        {"q=z%c3%bcrich", "q", 0, "z\xC3\xBCrich"},  // lower-case digits, as curl writes them
        {"q=%3c%2Fb%3E", "q", 0, "</b>"},
        {"a=%zz1", "a", 0, "%zz1"},  // no hexadecimal digits: kept as it is
        {"a=%4g", "a", 0, "%4g"},
    };
    for (const ParseCase& c : cases) {
        WWWconnection con;
        std::string buf(c.data);
        buf.push_back('#');  // the byte after the data is writable, but not data
        con.parse(buf.data(), strlen(c.data));
        const char* v = con.get(c.name, c.occurrence);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.data;
        } else {
            ASSERT_NE(v, nullptr) << c.data;
            EXPECT_STREQ(v, c.value) << c.data;
        }
    }
}

TEST(wwwConnectionTest, ParseReturnsThePageAndSetsTheStub)
{
    WWWconnection con;
    char data[] = "stub=http%3A%2F%2Fh%2F&page=query";
    EXPECT_STREQ(con.parse(data, strlen(data)), "query");
    EXPECT_STREQ(con.getStub(), "http://h/");
    con.reset();
    char none[] = "x=1";
    EXPECT_EQ(con.parse(none, strlen(none)), nullptr);
}

TEST(wwwConnectionTest, ResetForgetsParametersAndReplyButKeepsUserData)
{
    WWWconnection con;
    int context = 0;
    con.setUserData(&context);
    char data[] = "a=1&b=2";
    con.parse(data, strlen(data));
    con << "text";
    con.reset();
    EXPECT_EQ(con.get("a"), nullptr);
    EXPECT_EQ(con.getReplyLength(), 0u);
    EXPECT_EQ(con.getMode(), WWWconnection::TAG);
    EXPECT_EQ(con.getUserData(), &context);
    char again[] = "c=3";
    con.parse(again, strlen(again));  // reuses the recycled entries
    EXPECT_STREQ(con.get("c"), "3");
    EXPECT_EQ(con.get("b"), nullptr);
}

}  // namespace
