#include "vcard.h"

#include "recordnames.h"
#include "utf8Text.h"
#include "websiteLink.h"
#include "zelvoCursor.h"

#include <cctype>
#include <map>
#include <ostream>
#include <string_view>

namespace {

// A text value with its special characters escaped; a CRLF, a CR or an LF
// is one line break. A card is UTF-8 and holds no control characters but
// tabs: a stored byte that is no UTF-8 becomes U+FFFD, other controls are
// left out.
std::string escaped(const char* stored)
{
    std::string text = displayText(stored);
    std::string out;
    for (const char* p = text.c_str(); *p != '\0'; p++) {
        switch (*p) {
        case '\\':
        case ',':
        case ';':
            out += '\\';
            out += *p;
            break;
        case '\r':
            if (p[1] == '\n') {
                p++;
            }
            [[fallthrough]];
        case '\n':
            out += "\\n";
            break;
        default:
            if (*p == '\t' || (static_cast<unsigned char>(*p) >= ' ' && *p != '\x7F')) {
                out += *p;
            }
        }
    }
    return out;
}

// The website as a URI the card may hold: an http or https address (a value
// without a scheme is read as the web pages read it), with every byte that a
// URI may not hold as it is percent-encoded; "" for any other website.
// Commas and semicolons are percent-encoded too: a card's readers split
// values at them (or take "\," for an escape), while %2C and %3B read the
// same everywhere.
std::string webAddress(const char* website)
{
    std::string url = websiteUrl(website);
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) {
        c = char(tolower(static_cast<unsigned char>(c)));
    }
    if (scheme != "http" && scheme != "https") {
        return "";
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : url) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b >= 0x7F || std::string_view("\"<>\\^`{|},;").find(c) != std::string_view::npos) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Appends one content line of UTF-8, folded: at most 75 octets a line, a
// continuation beginning with a space, no cut before a UTF-8 continuation
// byte.
void appendLine(std::string& card, const std::string& line)
{
    const size_t limit = 75;
    size_t start = 0;
    size_t room = limit;
    while (line.size() - start > room) {
        size_t cut = start + room;
        while (cut > start + room - 4 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
            cut--;  // a character is at most 4 octets
        }
        card.append(line, start, cut - start).append("\r\n ");
        start = cut;
        room = limit - 1;
    }
    card.append(line, start, std::string::npos).append("\r\n");
}

// Appends `name:value` when the value is not empty.
void appendProperty(std::string& card, const char* name, const std::string& value)
{
    if (!value.empty()) {
        appendLine(card, name + (":" + value));
    }
}

}  // namespace

std::string companyVCard(const Company& c, const std::string& nature, const std::string& location)
{
    std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:org\r\n";
    appendLine(card, "FN:" + escaped(c.companyName));
    appendProperty(card, "ORG", escaped(c.companyName));
    appendProperty(card, "RELATED;TYPE=contact;VALUE=text", escaped(c.contactPerson));
    appendProperty(card, "TEL;TYPE=work,voice", escaped(c.telephone));
    appendProperty(card, "TEL;TYPE=fax", escaped(c.fax));
    if (*c.address != '\0' || !location.empty()) {
        appendLine(card, "ADR;TYPE=work:;;" + escaped(c.address) + ";" + escaped(location.c_str()) + ";;;");
    }
    appendProperty(card, "URL", webAddress(c.website));
    appendProperty(card, "EMAIL;TYPE=work", escaped(c.email));
    appendProperty(card, "CATEGORIES", escaped(nature.c_str()));
    appendProperty(card, "NOTE", escaped(c.description));
    card += "END:VCARD\r\n";
    return card;
}

bool exportVCards(zelvoDatabase& db, std::ostream& out, std::string& error)
{
    std::map<oid_t, std::string> natures = namesOf<Nature>();
    std::map<oid_t, std::string> locations = namesOf<Location>();
    dbCursor<Company> companies;
    for (Company* c = companies.select("") > 0 ? companies.get() : nullptr; c != nullptr && out; c = companies.next()) {
        auto nature = natures.find(c->nature.getOid());
        auto location = locations.find(c->location.getOid());
        out << companyVCard(*c, nature == natures.end() ? "" : nature->second,
                            location == locations.end() ? "" : location->second);
    }
    db.commit();
    out.flush();
    if (!out) {
        error = "cannot write the file";
        return false;
    }
    return true;
}
