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

// What a cacheable reply is made for: the state it reads (the commit count,
// read before the reply is made), what the request asked for, and the
// entity tag that names both.
struct ReplyState {
    uint64_t commits;
    std::string key;
    std::string tag;
};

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
    // The current state for this request, read before the reply is made:
    // the path, `params`, the language and `more` (what else the reply
    // shows of the request) name what it asked for.
    ReplyState currentState(const char* const* params, std::string_view more = {}) const;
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
// The head of a cacheable reply of `contentType` for `state`.
Reply cacheableReply(const ReplyState& state, const char* contentType);
// Sends a cacheable reply, or 304 when the request's If-None-Match names the
// state's tag; the body is made by `make` only when needed, and a 200 that
// stayed cacheable is kept for the requests of the same state (ReplyCache).
// "*" is answered 304 only when there is something to show (a 200).
template <class Make>
void sendCached(FrontRequest& r, const ReplyState& state, const char* contentType, Make make)
{
    TagMatch match = matchTag(r.con.getHeader("If-None-Match"), state.tag);
    if (match == TagMatch::named) {
        Reply notModified = cacheableReply(state, contentType);
        notModified.status = 304;
        send(r.con, notModified);
        return;
    }
    ReplyCache::Kept reply = r.app.replies().find(state.key, state.commits);
    if (reply == nullptr) {
        auto made = std::make_shared<Reply>(cacheableReply(state, contentType));
        make(*made);
        if (made->status == 200 && made->entityTag == state.tag && made->body.size() <= replyCacheBodyLimit) {
            r.app.replies().keep(state.key, state.commits, made);
        }
        reply = std::move(made);
    }
    if (match == TagMatch::any && reply->status == 200) {
        Reply notModified = *reply;
        notModified.status = 304;
        send(r.con, notModified);
        return;
    }
    send(r.con, *reply);
}
