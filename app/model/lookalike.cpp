#include "lookalike.h"

#include "utf8Text.h"

namespace {

// The bytes of the blank that starts at text[i], 0 when none does: the ASCII
// blanks and line ends, and the spaces of Unicode that people type (the
// no-break space, the spaces of U+2000 to U+200A, U+202F, U+205F, and the
// ideographic space of Chinese and Japanese text).
size_t blankAt(const std::string& text, size_t i)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        return 1;
    }
    auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (c == 0xC2 && byte(1) == 0xA0) {
        return 2;
    }
    if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF) && byte(2) >= 0x80) {
        return 3;
    }
    if ((c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) || (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80)) {
        return 3;
    }
    return 0;
}

}  // namespace

std::string tidyName(std::string_view name)
{
    std::string raised = upperText(name);
    std::string out;
    bool blank = false;
    for (size_t i = 0; i < raised.size();) {
        if (size_t n = blankAt(raised, i)) {
            blank = !out.empty();
            i += n;
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += raised[i++];
    }
    return out;
}

std::string lookalikeKey(std::string_view name)
{
    std::string raised = upperText(name);
    std::string key;
    for (size_t i = 0; i < raised.size();) {
        if (size_t n = blankAt(raised, i)) {
            i += n;
        } else {
            key += raised[i++];
        }
    }
    return key;
}

bool isInDirectory(std::string_view companyName, dbReference<Nature> nature, dbReference<Location> location)
{
    if (nature.isNull()) {
        return false;
    }
    std::string name = tidyName(companyName);
    dbCursor<Nature> natures;
    dbArray<dbReference<Company>> companies = natures.at(nature)->companies;
    dbCursor<Company> cursor;
    for (dbReference<Company> ref : companies) {
        Company* c = cursor.at(ref);
        if (c->location == location && tidyName(c->companyName) == name) {
            return true;
        }
    }
    return false;
}
