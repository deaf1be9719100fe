/*
 * Puts a Reply together as HTTP bytes in the connection's buffer, and supplies the escaping and
 * entity tags that go into it. Callers fill the body with text already escaped, since send()
 * copies it unchanged. A tag made by entityTag() is compared with the request's header by
 * matchTag(); answering 304 on a match is left to the caller. The functions keep no state between
 * calls.
 */
#include "reply.h"

#include "headerList.h"
#include "utf8Text.h"

#include <cstdio>
#include <cstring>

namespace {

const char* reasonOf(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 422:
        return "Unprocessable Content";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    case 507:
        return "Insufficient Storage";
    // An unlisted status keeps its number but gets this phrase, so a new status needs its own
    // case.
    default:
        return "Internal Server Error";
    }
}

// 64-bit FNV-1a: entity tags need a short, stable digest, not a secret one.
uint64_t digest(std::string_view text, uint64_t h = 1469598103934665603ull)
{
    // Unsigned, so that bytes above 127 are not sign-extended before the xor.
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

}  // namespace

void send(WWWconnection& con, const Reply& reply)
{
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
    // A 304 carries no body, whatever the caller left in the reply; its type and length lines are
    // dropped too.
    const std::string& body = reply.status == 304 ? std::string() : reply.body;
    if (reply.status != 304) {
        head += "Content-Type: ";
        head += reply.contentType;
        head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "Cache-Control: ";
    head += reply.cacheControl;
    head += "\r\n";
    if (!reply.entityTag.empty()) {
        head += "ETag: " + reply.entityTag + "\r\n";
    }
    head += "Vary: Accept-Language\r\nX-Content-Type-Options: nosniff\r\n";
    // The Connection line follows directly, so an extra line lacking its CR LF would run into it.
    head += reply.extraHead;
    head += con.keepsAlive() ? "Connection: Keep-Alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // Head and body are reserved together, so the reply is written whole or not at all.
    char* out = con.extend(head.size() + body.size());
    if (out == nullptr) {
        con.truncateReply(0);  // too large: the front end answers with its error
        return;
    }
    memcpy(out, head.data(), head.size());
    memcpy(out + head.size(), body.data(), body.size());
}

std::string entityTag(uint64_t commits, uint64_t epoch, std::string_view key)
{
    // At most 42 characters: 6 hex digits of epoch, 16 of commits, 16 of digest, two dashes and
    // two quotes. Epoch 0xab1234567 and 26 commits begin the tag with "234567-1a-.
    char tag[64];
    snprintf(tag, sizeof tag, "\"%llx-%llx-%016llx\"", (unsigned long long)epoch & 0xffffffu,
             (unsigned long long)commits, (unsigned long long)digest(key));
    return tag;
}

TagMatch matchTag(std::string_view header, std::string_view tag)
{
    TagMatch match = TagMatch::none;
    forEachListItem(header, [&](std::string_view item) {
        if (item.substr(0, 2) == "W/") {  // weak comparison, as If-None-Match asks for
            item.remove_prefix(2);
        }
        if (item == tag) {
            match = TagMatch::named;
            return false;
        }
        if (item == "*") {
            // The walk goes on, so an exact name later in the list still wins over "*".
            match = TagMatch::any;
        }
        return true;
    });
    return match;
}

void appendHtml(std::string& out, std::string_view text)
{
    // Declared outside the branch because `text` may point into it until the end.
    std::string shown;
    if (!isUtf8(text)) {
        shown = displayText(text);
        text = shown;
    }
    // One pass, copying the runs between the characters that are escaped.
    size_t run = 0;
    // For A&B the run "A" is copied at i = 1, then the entity, and `run` becomes 2; the "B" is
    // copied after the loop.
    for (size_t i = 0; i < text.size(); i++) {
        const char* entity;
        switch (text[i]) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            continue;
        }
        out.append(text.substr(run, i - run));
        out += entity;
        run = i + 1;
    }
    out.append(text.substr(run));
}

std::string html(std::string_view text)
{
    std::string out;
    appendHtml(out, text);
    return out;
}

std::string urlEncoded(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Works on bytes, so é in UTF-8 becomes %C3%A9. Unsigned keeps c >> 4 within 0 to 15, the
    // range of `hex`.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
