/*
 * Turns a Company record into a JSON value, and JSON values into text. Stored texts pass through
 * shown() on the way in, and the nature and location are looked up by reference through the
 * thread's cursors. Both text functions start from dumped() and differ in what they escape:
 * jsonText() serves reply bodies, scriptJsonText() the inside of a script element.
 */
#include "companyJson.h"

#include "utf8Text.h"

#include <cstdio>

namespace {

nlohmann::json isoDate(dbDateTime d)
{
    // Null and not "", so that a caller can tell a missing date by is_string().
    if (!d.isValid()) {
        return nullptr;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year(), d.month(), d.day());
    return buf;
}

std::string dumped(const nlohmann::json& j)
{
    // The replace handler matters: by default dump() throws on invalid UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string shown(const char* text)
{
    return isUtf8(text) ? std::string(text) : displayText(text);
}

}  // namespace

std::string natureName(ThreadContext& ctx, const Company& c)
{
    Nature* n = c.nature.isNull() ? nullptr : ctx.natures.at(c.nature);
    return n != nullptr ? shown(n->name) : std::string();
}

std::string locationName(ThreadContext& ctx, const Company& c)
{
    Location* l = c.location.isNull() ? nullptr : ctx.locations.at(c.location);
    return l != nullptr ? shown(l->name) : std::string();
}

nlohmann::json companyJson(ThreadContext& ctx, oid_t oid, const Company& c)
{
    return {
        {"id", oid},
        {"name", shown(c.companyName)},
        {"nature", natureName(ctx, c)},
        {"location", locationName(ctx, c)},
        {"description", shown(c.description)},
        {"contactPerson", shown(c.contactPerson)},
        {"telephone", shown(c.telephone)},
        {"fax", shown(c.fax)},
        {"address", shown(c.address)},
        {"website", shown(c.website)},
        {"email", shown(c.email)},
        {"joinDate", isoDate(c.joinTime)},
        {"expireDate", isoDate(c.expireTime)},
        {"visits", c.visitNo},
        {"url", "/directory/companies/" + std::to_string(oid)},
    };
}

std::string scriptJsonText(const nlohmann::json& j)
{
    // Outside strings the text holds none of these characters, so each
    // escape stands inside a string and reads back as the character.
    std::string text = dumped(j);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            // Both separators take three bytes and differ in the last, A8 or A9. Adding 2 here and
            // 1 in the loop passes all three.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string jsonText(const nlohmann::json& j)
{
    std::string text = dumped(j);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        out += text[i];
        // The backslash goes between the two characters: "</b" becomes "<\/b", which JSON reads
        // back as "</b".
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            out += '\\';
        }
    }
    return out;
}
