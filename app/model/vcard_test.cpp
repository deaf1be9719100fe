// vCards read back as a contacts program reads them: lines checked (CRLF,
// at most 75 octets, each whole UTF-8), unfolded, split into properties and
// unescaped, then compared field by field with the company.
#include "vcard.h"
#include "testkit/testkit.h"
#include "zelvoCursor.h"

#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

namespace {

// Whether `text` is whole UTF-8: no sequence cut at either end.
bool wholeUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length: 0xE9 >> 4 is 14, so three bytes. A
        // continuation byte in lead position gives 0, which is how a line that starts inside a
        // character is found.
        size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // The size check catches a character cut at the end, and keeps the loop below within the
        // text.
        if (n == 0 || i + n > text.size()) {
            return false;
        }
        for (size_t k = 1; k < n; k++) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n;
    }
    return true;
}

// A value's components (split at unescaped ';'), each unescaped.
std::vector<std::string> components(const std::string& value)
{
    // Starting with one empty part means that an empty value still has a component 0, which
    // field() reads.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < value.size(); i++) {
        // A backslash takes the next character with it, so "A\;B" stays one component, "A;B", and
        // is not split. A backslash at the very end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            parts.back() += c == 'n' || c == 'N' ? '\n' : c;
        } else if (value[i] == ';') {
            parts.emplace_back();
        } else {
            parts.back() += value[i];
        }
    }
    return parts;
}

// The cards of `text`: for each, its properties ("NAME;PARAMS" to the raw
// value). Checks the physical lines on the way.
std::vector<std::multimap<std::string, std::string>> parseCards(const std::string& text)
{
    // Physical lines are checked first and joined into logical ones, and only then split into
    // properties.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        EXPECT_NE(end, std::string::npos) << "a line without CRLF";
        // EXPECT does not stop the function, so the break is needed: npos + 2 wraps round to 1 and
        // the loop would start over.
        if (end == std::string::npos) {
            break;
        }
        std::string line = text.substr(at, end - at);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "a bare line break: " << line;
        EXPECT_LE(line.size(), 75u) << line;
        // This has to be checked before unfolding, since joining the lines would hide a cut
        // character.
        EXPECT_TRUE(wholeUtf8(line)) << "a UTF-8 sequence cut by a fold: " << line;
        if (!line.empty() && line[0] == ' ') {
            EXPECT_FALSE(lines.empty());
            // Only the one space added by the fold is removed, so a space of the value itself that
            // follows it survives.
            lines.back() += line.substr(1);
        } else {
            lines.push_back(line);
        }
        at = end + 2;
    }
    std::vector<std::multimap<std::string, std::string>> cards;
    for (const std::string& line : lines) {
        size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        // BEGIN opens a card and END is dropped, so neither counts among a card's properties.
        if (name == "BEGIN") {
            EXPECT_EQ(value, "VCARD");
            cards.emplace_back();
        } else if (name != "END") {
            EXPECT_FALSE(cards.empty()) << line;
            cards.back().emplace(name, value);
        }
    }
    return cards;
}

// The one value of `name` in `card`, unescaped; "(none)" when missing.
std::string field(const std::multimap<std::string, std::string>& card, const std::string& name)
{
    // The multimap keeps repeated properties, so one written twice fails here.
    EXPECT_LE(card.count(name), 1u) << name;
    auto it = card.find(name);
    return it == card.end() ? "(none)" : components(it->second).at(0);
}

// The text is 240 characters or 720 octets. After the 16 octets of "ADR;TYPE=work:;;" there is
// room for 59, which is 19 characters and 2 octets, so the writer must move its cut back from 75
// to 73.
const std::string longChinese = [] {
    std::string s;
    for (int i = 0; i < 40; i++) {
        s += "香港貿易公司";  // 3 octets a character: folds fall inside sequences unless avoided
    }
    return s;
}();

TEST(VCard, EachFieldReadsBackAsStored)
{
    // The url column is the expected result, not the input: a missing scheme becomes http, octets
    // outside ASCII and blanks are percent-encoded, "," becomes %2C and ";" becomes %3B, and a
    // javascript address gives no URL at all.
    struct Case {
        const char* what;
        const char *name, *contact, *telephone, *fax, *address, *website, *email, *description;
        std::string nature, location;
        const char* url;  // what URL holds, or "(none)"
    } cases[] = {
        {"plain", "ACME LIMITED", "JOHN CHAN", "(852) 2345 6789", "(852) 2345 6780", "1 QUEEN'S ROAD",
         "https://acme.example/", "info@acme.example", "TRADING", "Trading", "CENTRAL", "https://acme.example/"},
        {"Chinese and long", "香港貿易有限公司", "陳大文", "2345 6789", "", longChinese.c_str(), "www.香港.example", "",
         longChinese.c_str(), "貿易", "中環", "http://www.%E9%A6%99%E6%B8%AF.example"},
        {"separators and line breaks", "A, B; C\\D", "X;Y", "1,2", "", "ROOM 1;\r\nFLOOR 2,\nTOWER", "a.example/x y",
         "a@b.example", "LINE 1\nLINE 2\r\nLINE 3; A, B\\", "IMPORT, EXPORT", "A;B", "http://a.example/x%20y"},
        {"empty fields", "", "", "", "", "", "", "", "", "", "", "(none)"},
        {"a website with separators", "C", "", "", "", "", "https://c.example/a,b;c?q=1,2", "", "", "", "",
         "https://c.example/a%2Cb%3Bc?q=1%2C2"},
        {"a website that is no web address", "B", "", "", "", "", "javascript:alert(1)", "", "", "", "", "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Company company;
        company.companyName = c.name;
        company.contactPerson = c.contact;
        company.telephone = c.telephone;
        company.fax = c.fax;
        company.address = c.address;
        company.website = c.website;
        company.email = c.email;
        company.description = c.description;
        std::vector<std::multimap<std::string, std::string>> cards =
            parseCards(companyVCard(company, c.nature, c.location));
        // ASSERT ends the test here because cards[0] below needs a card to exist.
        ASSERT_EQ(cards.size(), 1u);
        const auto& card = cards[0];
        // The writer leaves out a property whose field is empty, and field() reports that as
        // "(none)".
        auto orNone = [](const std::string& text) { return text.empty() ? std::string("(none)") : text; };
        EXPECT_EQ(field(card, "VERSION"), "4.0");
        EXPECT_EQ(field(card, "KIND"), "org");
        // Compared without orNone, because FN is written even for an empty name.
        EXPECT_EQ(field(card, "FN"), c.name) << "a card always has FN";
        EXPECT_EQ(field(card, "ORG"), orNone(c.name));
        EXPECT_EQ(field(card, "RELATED;TYPE=contact;VALUE=text"), orNone(c.contact));
        EXPECT_EQ(field(card, "TEL;TYPE=work,voice"), orNone(c.telephone));
        EXPECT_EQ(field(card, "TEL;TYPE=fax"), orNone(c.fax));
        EXPECT_EQ(field(card, "EMAIL;TYPE=work"), orNone(c.email));
        EXPECT_EQ(field(card, "CATEGORIES"), orNone(c.nature));
        // The writer turns a CRLF into a single escaped line break, so the expected text has its
        // CRLFs reduced to LF before comparing.
        std::string note = std::regex_replace(c.description, std::regex("\r\n"), "\n");
        EXPECT_EQ(field(card, "NOTE"), orNone(note));
        EXPECT_EQ(field(card, "URL"), c.url);
        auto adr = card.find("ADR;TYPE=work");
        // An address or a location alone is enough for ADR to be written.
        if (*c.address == '\0' && c.location.empty()) {
            EXPECT_EQ(adr, card.end());
        } else {
            ASSERT_NE(adr, card.end());
            std::string address = std::regex_replace(c.address, std::regex("\r\n"), "\n");
            // ADR has seven components, with the address third and the location fourth. The
            // location "A;B" must come back whole, which shows that its semicolon was escaped.
            EXPECT_EQ(components(adr->second), (std::vector<std::string>{"", "", address, c.location, "", "", ""}));
        }
        // The 3 stands for VERSION, KIND and FN, and each comparison adds 1 when its property is
        // expected. The URL is judged by the expected column, since a website may be stored and
        // still be left out.
        EXPECT_EQ(card.size(),
                  3u + (*c.name != '\0') + (*c.contact != '\0') + (*c.telephone != '\0') + (*c.fax != '\0')
                      + (adr != card.end()) + (std::string(c.url) != "(none)") + (*c.email != '\0') + !c.nature.empty()
                      + (*c.description != '\0'))
            << "no other property";
    }
}

TEST(VCard, BytesThatAreNoUtf8AndControlsStillGiveAValidCard)
{
    Company company;
    // The 100 continuation bytes and the 0xE9 followed by a blank begin no valid character, which
    // makes 101 replacements. The controls 0x01, 0x1B and 0x7F vanish, while the tab and the
    // printable "[2J" stay.
    std::string junk = std::string(100, '\x80') + "\xE9 \x01\x1B[2J\tTAB\x7F";
    company.companyName = junk.c_str();
    std::vector<std::multimap<std::string, std::string>> cards = parseCards(companyVCard(company, "", ""));
    ASSERT_EQ(cards.size(), 1u);
    std::string replaced;
    for (int i = 0; i < 101; i++) {
        replaced += "\xEF\xBF\xBD";  // U+FFFD
    }
    EXPECT_EQ(field(cards[0], "FN"), replaced + " [2J\tTAB");
}

TEST(VCard, TheExportHoldsEveryCompanyWithItsNatureAndLocation)
{
    // Declared before the database so that it is destroyed after it.
    TempDir dir;
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(db.open("firmbook", dir.path("firmbook.zdb").c_str()));
    Nature nature;
    nature.name = "貿易";
    Location location;
    location.name = "CENTRAL";
    dbReference<Nature> n = insert(nature);
    dbReference<Location> l = insert(location);
    for (const char* name : {"ACME", "香港公司", "NO NATURE"}) {
        Company c;
        c.companyName = name;
        // The third company keeps null references, whose oid is not among the names the export
        // looks up, so it gets neither nature nor location.
        if (strcmp(name, "NO NATURE") != 0) {
            c.nature = n;
            c.location = l;
        }
        insert(c);
    }
    // exportVCards must start outside any transaction of this thread, so the inserts are committed
    // first.
    db.commit();
    std::ostringstream out;
    std::string error;
    ASSERT_TRUE(exportVCards(db, out, error)) << error;
    std::vector<std::multimap<std::string, std::string>> cards = parseCards(out.str());
    ASSERT_EQ(cards.size(), 3u);
    // The cards are expected in the order in which the companies were inserted.
    EXPECT_EQ(field(cards[0], "FN"), "ACME");
    EXPECT_EQ(field(cards[1], "FN"), "香港公司");
    EXPECT_EQ(field(cards[1], "CATEGORIES"), "貿易");
    // These companies have no address, so ADR is present only because of the location, at index 3.
    EXPECT_EQ(components(cards[1].find("ADR;TYPE=work")->second).at(3), "CENTRAL");
    EXPECT_EQ(field(cards[2], "CATEGORIES"), "(none)");
    EXPECT_EQ(cards[2].count("ADR;TYPE=work"), 0u);
    db.close();
}

}  // namespace
