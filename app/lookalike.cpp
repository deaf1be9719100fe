/*
 * Compares names in upper case with differences of spacing set aside. tidyName keeps one blank
 * between words while lookalikeKey drops them all: "Ab  c" becomes "AB C" in the first and "ABC"
 * in the second. isInDirectory compares by tidyName, and only among the companies of one nature
 * that have the given location.
 */
#include "lookalike.h"

#include "utf8Text.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

}  // namespace

std::string tidyName(std::string_view name)
{
    std::string raised = upperText(name);
    std::string out;
    bool blank = false;
    for (char c : raised) {
        if (isBlank(c)) {
            // Blanks are held back until another character follows, so leading and trailing ones
            // vanish.
            blank = !out.empty();
            continue;
        }
        if (blank) {
            out += ' ';
            blank = false;
        }
        out += c;
    }
    return out;
}

std::string lookalikeKey(std::string_view name)
{
    std::string key;
    for (char c : upperText(name)) {
        if (!isBlank(c)) {
            key += c;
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
