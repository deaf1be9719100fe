// The directory's web application: the page and route tables handed to the
// HTTP front end, the installation settings the pages show, and the
// per-connection contexts (`ThreadContext`) the pages keep their queries and
// cursors in. Every row of both tables carries the application as its
// context, so each handler is given the application it serves.
//
// Life cycle: construct the application after opening the database and
// before the server whose `HTTPapi` is built over pages() (and given
// routes()); destroy it after that server's QueueManager is gone (its pooled
// connections point at the contexts through userData) and before the
// database is closed.
//
// Thread rule: construction and destruction on one thread while no page
// runs; context() and the accessors are safe from the worker threads.
#pragma once

#include "company.h"
#include "insertionLimiter.h"
#include "stateCache.h"
#include "visitCounter.h"
#include "webSettings.h"
#include "wwwapi.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// What the pages of one pooled connection share: the two lookups by name
// and read-only cursors over the three tables. Its cursors are idle between
// requests because the front end ends the transaction after every page.
class ThreadContext {
  public:
    ThreadContext();
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    dbQuery natureByName;    // name = nameParam
    dbQuery locationByName;  // name = nameParam
    zelvoCursor<Nature> natures;
    zelvoCursor<Location> locations;
    zelvoCursor<Company> companies;
    const char* nameParam = "";  // set just before one of the two lookups selects

    // The names of one of the lookup tables in name order, each with its
    // HTML, and where each record's is, as read at the commit count
    // `commits` (kept between the requests of one state: the directory's
    // listing shows them all).
    struct LookupNames {
        struct Entry {
            std::string name;
            std::string html;
        };
        uint64_t commits = UINT64_MAX;  // none read yet
        std::vector<Entry> byName;
        std::unordered_map<oid_t, size_t> position;

        // The entry of the record `oid`, or null.
        const Entry* of(oid_t oid) const
        {
            auto found = position.find(oid);
            return found == position.end() ? nullptr : &byName[found->second];
        }
    };
    LookupNames natureNames;
    LookupNames locationNames;
};

class WebApplication {
  public:
    static constexpr int pageCount = 6;
    static constexpr size_t routeCount = 3;

    // `clock` times the limits on insertions (tests give their own).
    explicit WebApplication(zelvoDatabase& db, WebSettings settings = WebSettings(),
                            WebClock& clock = WebClock::steady());
    ~WebApplication();
    WebApplication(const WebApplication&) = delete;
    WebApplication& operator=(const WebApplication&) = delete;

    // The page table: "query", "list", "showCompany", "newCompanyForm",
    // "newCompany", "listCompany". It lives as long as the application.
    WWWpage* pages() { return pageTable; }
    // The route table (WWWapi::setRoutes): "/directory", "/api" and
    // "/robots.txt", the directory's front (front.h). It lives as long as
    // the application.
    const WWWroute* routes() const { return routeTable; }
    zelvoDatabase& database() const { return db; }
    const WebSettings& settings() const { return config; }
    VisitCounter& visits() { return visitCounter; }
    // A random number drawn when the application starts, which entity tags
    // carry beside the database's commit count (that count starts again
    // when every process has closed the file).
    uint64_t epoch() const { return startEpoch; }
    // The directory front's recent search results.
    SearchCache& searches() { return searchCache; }
    // The directory front's recent cacheable replies.
    ReplyCache& replies() { return replyCache; }
    InsertionLimiter& insertions() { return insertionLimiter; }

    // The connection's context, created (and owned here) on first use.
    ThreadContext& context(WWWconnection& con);

  private:
    zelvoDatabase& db;
    WebSettings config;
    WWWpage pageTable[pageCount];
    WWWroute routeTable[routeCount];
    VisitCounter visitCounter;
    uint64_t startEpoch;
    SearchCache searchCache;
    ReplyCache replyCache;
    InsertionLimiter insertionLimiter;
    dbPlainMutex contextsGuard;
    std::vector<std::unique_ptr<ThreadContext>> contexts GUARDED_BY(contextsGuard);
};
