/*
 * Answers a request by settling the visitor's language, looking the path up in a table and running
 * the handler of the row that fits both path and method, or by replying 404 or 405 itself.
 * Handlers get a FrontRequest; currentState and cacheableReply supply the key, entity tag and
 * reply head that caching works with. The functions pageStart, pageEnd and link wrap a body in the
 * common frame and carry a chosen language from page to page. A handler's reply stands only if the
 * database reports no damage by the time the handler returns.
 */
#include "front.h"

#include "frontRequest.h"
#include "htmlPage.h"
#include "utf8Text.h"

#include <cstring>
#include <random>

namespace {

using Handler = void (*)(FrontRequest&);

// One address of the front. A "<id>" in the pattern matches a company's
// number (decimal digits, no sign, no leading zero).
struct FrontRoute {
    const char* method;
    // Holds at most one "<id>": matches() finds the first and compares what follows it as plain
    // text.
    const char* pattern;
    Handler handler;
};

// The first row whose path and method both fit wins. A path that takes two methods has a row for
// each, as "/directory/new" does.
const FrontRoute frontRoutes[] = {
    {"GET", "/directory", listingPage},
    {"GET", "/directory/", listingPage},
    {"GET", "/directory/companies/<id>", companyPage},
    {"GET", "/directory/companies/<id>.vcf", companyCard},
    {"GET", "/directory/sitemap.xml", sitemap},
    {"GET", "/directory/new", newCompanyPage},
    {"POST", "/directory/new", newCompanySubmit},
    {"GET", "/api/companies", apiCompanies},
    {"GET", "/api/companies/<id>", apiCompany},
    {"GET", "/api/natures", apiNatures},
    {"GET", "/api/locations", apiLocations},
    {"GET", "/robots.txt", robots},
};

// Whether `path` matches `pattern`; sets the number "<id>" stands for.
bool matches(const char* pattern, const char* path, oid_t& id)
{
    const char* hole = strstr(pattern, "<id>");
    if (hole == nullptr) {
        // Without a number the whole path must be equal, which is why "/directory" and
        // "/directory/" have a row each.
        return strcmp(pattern, path) == 0;
    }
    size_t before = size_t(hole - pattern);
    if (strncmp(pattern, path, before) != 0) {
        return false;
    }
    const char* p = path + before;
    uint64_t n = 0;
    const char* digits = p;
    // Ten digits are enough for 4294967295, the largest 32-bit number, and too few to overflow the
    // 64-bit n. An eleventh digit stays unread and then fails the comparison with the pattern's
    // tail.
    while (*p >= '0' && *p <= '9' && p - digits < 10) {
        n = n * 10 + uint64_t(*p - '0');
        p++;
    }
    // One number has one spelling, so a company has one page address: "7" passes, while "07" and
    // "4294967296" are refused.
    if (p == digits || (*digits == '0') || n == 0 || n > UINT32_MAX) {
        return false;
    }
    // The 4 skips "<id>" itself. For "12.vcf" p now stands at ".vcf", which equals the tail of the
    // card's row but not the empty tail of the page's row.
    if (strcmp(p, hole + 4) != 0) {
        return false;
    }
    id = oid_t(n);
    return true;
}

bool isApi(const char* path)
{
    return strncmp(path, "/api", 4) == 0;
}

}  // namespace

// Damage the database reports while a handler runs drops its reply for the
// failure reply, and its transaction.
bool serveFront(WebApplication& app, WWWconnection& con)
{
    zelvoDatabase& db = app.database();
    const char* asked = con.get("lang");
    // Only the two exact tags count as a choice; with any other value, such as "fr", the header
    // decides as if the parameter were absent.
    bool languageAsked = asked != nullptr && (strcmp(asked, "en") == 0 || strcmp(asked, "zh-Hant") == 0);
    Language language = languageAsked ? (strcmp(asked, "en") == 0 ? Language::en : Language::zhHant)
                                      : languageOf(con.getHeader("Accept-Language"));
    FrontRequest r{con, app, app.context(con), language, languageAsked};

    const char* path = con.getPath();
    const FrontRoute* route = nullptr;
    std::string allowed;  // the methods the path takes
    // HEAD is answered as GET, the reply's head alone (the server cuts it).
    const char* method = strcmp(con.getMethod(), "HEAD") == 0 ? "GET" : con.getMethod();
    for (const FrontRoute& candidate : frontRoutes) {
        // Fresh for each row, so that only the chosen row's number reaches the request.
        oid_t id = 0;
        if (matches(candidate.pattern, path, id)) {
            // Gathers the methods of the matching rows for a possible 405: DELETE on
            // "/directory/new" ends with "GET, HEAD, POST".
            allowed += allowed.empty() ? "" : ", ";
            allowed += candidate.method;
            if (strcmp(candidate.method, "GET") == 0) {
                allowed += ", HEAD";
            }
            if (strcmp(candidate.method, method) == 0) {
                route = &candidate;
                r.id = id;
                break;
            }
        }
    }
    if (route == nullptr) {
        // A path that exists under another method gets 405 and the Allow header HTTP requires with
        // it; 404 is left for paths that fit no row.
        if (!allowed.empty()) {
            Reply reply;
            reply.status = 405;
            reply.extraHead = "Allow: " + allowed + "\r\n";
            reply.contentType = "text/plain; charset=utf-8";
            reply.body = "Method Not Allowed\n";
            send(con, reply);
        } else if (isApi(path)) {
            apiError(r, 404, "No such address.");
        } else {
            notFoundPage(r);
        }
        return true;
    }
    db.clearDamageNotice();  // damage met by an earlier request of this thread is not this one's
    route->handler(r);
    // Looked at only after the handler, which may have met the damage with part of its reply
    // already written. That part is cut away, or the error would be appended to it.
    if (db.status().damageNotice) {
        db.rollback();
        con.truncateReply(0);
        if (isApi(path)) {
            apiError(r, 500, "The database file is damaged: the request could not be carried out.");
        } else {
            failurePage(r);
        }
    }
    return true;
}

std::string FrontRequest::param(const char* name) const
{
    const char* v = con.get(name);
    return v != nullptr ? receivedText(v) : std::string();
}

ReplyState FrontRequest::currentState(const char* const* params, std::string_view more) const
{
    // Read first on purpose: if a commit lands while the reply is made, the reply is filed under
    // the older count and the next request makes a new one. Read afterwards, old data could pass
    // for the new state.
    uint64_t commits = app.database().commitCount();
    std::string key = con.getPath();
    // Each parameter adds a line such as "q=tea". One that shapes the reply but is missing from
    // `params` would let two different requests share a kept reply.
    for (const char* const* p = params; *p != nullptr; p++) {
        key += '\n';
        key += *p;
        key += '=';
        key += param(*p);
    }
    key += '\n';
    // Needed beside any "lang" parameter, because the language may come from Accept-Language,
    // which neither path nor parameters show.
    key += languageTag(language);
    key += '\n';
    key += more;
    std::string tag = entityTag(commits, app.epoch(), key);
    return {commits, std::move(key), std::move(tag)};
}

Reply cacheableReply(const ReplyState& state, const char* contentType)
{
    Reply reply;
    reply.cacheControl = shortlyCached;
    reply.entityTag = state.tag;
    reply.contentType = contentType;
    // Compares 16 characters, the length of "application/json", so a charset after it makes no
    // difference.
    if (strncmp(contentType, "application/json", 16) == 0) {
        reply.extraHead = "Access-Control-Allow-Origin: *\r\n";  // a public API, for pages of any site
    }
    return reply;
}

std::string FrontRequest::origin() const
{
    // The stub is "http://" + the Host header + "/".
    std::string stub = con.getStub() != nullptr ? con.getStub() : "http://localhost/";
    if (!stub.empty() && stub.back() == '/') {
        stub.pop_back();
    }
    if (con.getHeader("X-Forwarded-Proto") == "https" && stub.compare(0, 7, "http://") == 0) {
        stub = "https://" + stub.substr(7);
    }
    return stub;
}

// ---------------------------------------------------------------------------
// The frame

namespace {

// Adjacent literals join with nothing between them, so each must end where the next can follow.
// The class names are those the pages write, such as "skip" in pageStart and "jump" in the
// listing.
const char* const styleSheet =
    "*{box-sizing:border-box}"
    "body{margin:0;font:1rem/1.5 system-ui,-apple-system,'Segoe UI',Roboto,'Noto Sans','Noto Sans TC',"
    "'Microsoft JhengHei',sans-serif;color:#1b1b1b;background:#fff}"
    "a{color:#1a4f8b}a:visited{color:#5b2b8a}"
    "a:focus,button:focus,input:focus,select:focus,textarea:focus{outline:3px solid #f5a623;outline-offset:2px}"
    ".skip{position:absolute;left:-999px}.skip:focus{left:.5rem;top:.5rem;background:#fff;padding:.5rem}"
    "header,footer{background:#0b3d66;color:#fff;padding:.75rem 1rem}"
    "header a,footer a,header a:visited,footer a:visited{color:#fff}"
    "header{display:flex;flex-wrap:wrap;justify-content:space-between;gap:.5rem}"
    ".site{font-weight:700;font-size:1.125rem}"
    "main{display:block;max-width:48rem;margin:0 auto;padding:1rem}"
    "h1{font-size:1.75rem;line-height:1.2;margin:.5rem 0 1rem}"
    "label{display:block;font-weight:600;margin:.75rem 0 .25rem}"
    "input,select,textarea,button{font:inherit;max-width:100%}"
    "input,select,textarea{width:100%;padding:.5rem;border:2px solid #505a5f;border-radius:0;background:#fff;"
    "color:#1b1b1b}"
    "button{margin-top:1rem;padding:.5rem 1.25rem;border:0;background:#00703c;color:#fff;cursor:pointer}"
    ".row{display:flex;flex-wrap:wrap;gap:0 1rem}.row>div{flex:1 1 12rem}"
    ".companies{list-style:none;padding:0}.companies li{border-top:1px solid #b1b4b6;padding:.75rem 0}"
    ".companies a{font-weight:600;font-size:1.125rem;overflow-wrap:anywhere}"
    ".meta{color:#505a5f;margin:.25rem 0 0}"
    ".pages{margin:1.5rem 0}.pages a,.pages span{display:inline-block;padding:.25rem .5rem}"
    ".jump{display:flex;flex-wrap:wrap;align-items:flex-end;gap:.5rem}.jump div{flex:0 1 10rem}"
    ".jump button{margin-top:0}"
    "dl{margin:0}dt{font-weight:600;margin-top:.75rem}dd{margin:0;overflow-wrap:anywhere;white-space:pre-line}"
    ".error{color:#b10e1e;font-weight:600;margin:.25rem 0}"
    ".summary{border:4px solid #b10e1e;padding:1rem;margin-bottom:1rem}.summary h2{margin-top:0}"
    "[aria-invalid=true]{border-color:#b10e1e}"
    ".hint{color:#505a5f;margin:0}";

}  // namespace

std::string link(const FrontRequest& r, const std::string& path, const std::string& query)
{
    std::string q = query;
    if (r.languageAsked) {
        q += q.empty() ? "lang=" : "&lang=";
        q += languageTag(r.language);
    }
    // Escaped last and as a whole, so callers pass a plain "&" and must not escape it themselves.
    // With English chosen, "/directory" and "q=tea" make "/directory?q=tea&lang=en" before
    // escaping.
    return html(q.empty() ? path : path + "?" + q);
}

std::string pageStart(const FrontRequest& r, const std::string& title, const std::string& query)
{
    const FrontTexts& t = r.texts();
    Language other = r.language == Language::en ? Language::zhHant : Language::en;
    std::string page = "<!DOCTYPE html><html lang=\"";
    page += languageTag(r.language);
    page += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
            "initial-scale=1\"><title>";
    // The title may hold what a visitor typed, as the listing's does, so it is escaped here. The
    // fixed texts go in as they are and must stay valid HTML.
    page += html(title);
    page += " – ";
    page += t.siteName;
    page += "</title><style>";
    page += styleSheet;
    page += "</style></head><body><a class=\"skip\" href=\"#main\">";
    page += t.skipLink;
    page += "</a><header><a class=\"site\" href=\"";
    page += link(r, "/directory");
    page += "\">";
    page += t.siteName;
    // An address that starts with "?" keeps the current path. `query` must carry no "lang" of its
    // own, since the other language's is added here: "q=tea" leads to "?q=tea&lang=zh-Hant".
    page += "</a><a href=\"?";
    page += html(query.empty() ? query : query + "&");
    page += "lang=";
    page += languageTag(other);
    page += "\" lang=\"";
    page += languageTag(other);
    page += "\" hreflang=\"";
    page += languageTag(other);
    page += "\">";
    page += t.otherLanguage;
    page += "</a></header><main id=\"main\">";
    return page;
}

std::string pageEnd(const FrontRequest& r)
{
    const FrontTexts& t = r.texts();
    std::string page = "</main><footer><a href=\"";
    page += link(r, "/directory/new");
    page += "\">";
    page += t.addCompany;
    page += "</a> · <a href=\"/?page=query\">";
    page += t.classicPages;
    page += "</a></footer></body></html>";
    return page;
}

std::string notFoundBody(const FrontRequest& r)
{
    const FrontTexts& t = r.texts();
    return pageStart(r, t.notFoundTitle) + "<h1>" + t.notFoundTitle + "</h1><p>" + t.notFoundText + "</p><p><a href=\""
        + link(r, "/directory") + "\">" + t.backToListing + "</a></p>" + pageEnd(r);
}

void notFoundPage(FrontRequest& r)
{
    Reply reply;
    reply.status = 404;
    reply.body = notFoundBody(r);
    send(r.con, reply);
}

void failurePage(FrontRequest& r)
{
    const FrontTexts& t = r.texts();
    Reply reply;
    reply.status = 500;
    // Built from fixed texts alone, with no database read, so it can still be made after the
    // rollback in serveFront.
    reply.body = pageStart(r, t.errorTitle) + "<h1>" + t.errorTitle + "</h1><p>" + t.errorText + "</p>" + pageEnd(r);
    send(r.con, reply);
}
