// What a handler of the directory's front is given: the request's
// connection, the application with the connection's context, the visitor's
// language, and the number a route's "<id>" matched.
#pragma once

#include "language.h"
#include "reply.h"
#include "webApplication.h"

#include <cstring>
#include <string>
#include <string_view>

struct FrontRequest {
    WWWconnection& con;
    WebApplication& app;
    ThreadContext& ctx;
    Language language;
    bool languageAsked;  // the "lang" parameter chose it (links carry it on)
    oid_t id = 0;

    const FrontTexts& texts() const { return textsOf(language); }
    // The parameter `name` as UTF-8 ("" when absent).
    std::string param(const char* name) const;
    // The tag of the current state for this request, read before the reply
    // is made: the path, `params`, the language and `more` (what else the
    // reply shows of the request) name what it asked for.
    std::string currentTag(const char* const* params, std::string_view more = {}) const;
    // "http://host" of the request, for absolute addresses (sitemap).
    std::string origin() const;
};

// The handlers of the front's table.
void listingPage(FrontRequest& r);
void companyPage(FrontRequest& r);
void companyCard(FrontRequest& r);
void sitemap(FrontRequest& r);
void robots(FrontRequest& r);
void newCompanyPage(FrontRequest& r);
void newCompanySubmit(FrontRequest& r);
void apiCompanies(FrontRequest& r);
void apiCompany(FrontRequest& r);
void apiNatures(FrontRequest& r);
void apiLocations(FrontRequest& r);

// The front's page for a missing address (404), its HTML alone, and the
// page for a failure (500).
void notFoundPage(FrontRequest& r);
std::string notFoundBody(const FrontRequest& r);
void failurePage(FrontRequest& r);
// A JSON error: {"error": {"status": S, "message": M}}.
void apiError(FrontRequest& r, int status, const char* message);
// Sends a cacheable reply, or 304 when the request's If-None-Match names
// `tag`; the body is made by `make` only when needed. "*" is answered 304
// only when `make` finds something to show (a 200).
template <class Make>
void sendCached(FrontRequest& r, const std::string& tag, const char* contentType, Make make)
{
    Reply reply;
    reply.cacheControl = shortlyCached;
    reply.entityTag = tag;
    reply.contentType = contentType;
    if (strncmp(contentType, "application/json", 16) == 0) {
        reply.extraHead = "Access-Control-Allow-Origin: *\r\n";  // a public API, for pages of any site
    }
    TagMatch match = matchTag(r.con.getHeader("If-None-Match"), tag);
    if (match == TagMatch::named) {
        reply.status = 304;
    } else {
        make(reply);
        if (match == TagMatch::any && reply.status == 200) {
            reply.status = 304;
        }
    }
    send(r.con, reply);
}
