// The JSON API: /api/companies (the listing's search), /api/companies/<id>,
// /api/natures, /api/locations. Errors are JSON too, with their status.
#include "companyJson.h"
#include "frontRequest.h"
#include "search.h"

#include <cstdlib>
#include <cstring>

namespace {

const char* const json = "application/json; charset=utf-8";
const int64_t maxPageSize = 100;

// The parameters this reply depends on, ended by nullptr because no length goes with the array.
// pageSize stands here too, although apiCompanies() reads it itself.
const char* const companiesParams[] = {"q", "nature", "location", "sort", "page", "pageSize", nullptr};
const char* const noParams[] = {nullptr};

// {"natures": [{"name": N, "companies": C}, ...]} in name order.
template <class T>
void lookupList(FrontRequest& r, zelvoCursor<T>& cursor, const char* key)
{
    sendCached(r, r.currentState(noParams), json, [&](Reply& reply) {
        nlohmann::json list = nlohmann::json::array();
        // With no record selected the list stays an empty array, so the reply is {"natures": []}
        // and not an error.
        if (cursor.select("order by name") != 0) {
            for (T* rec = cursor.get(); rec != nullptr; rec = cursor.next()) {
                list.push_back({{"name", rec->name}, {"companies", rec->companies.length()}});
            }
        }
        reply.body = jsonText({{key, list}});
    });
}

}  // namespace

void apiError(FrontRequest& r, int status, const char* message)
{
    Reply reply;
    reply.status = status;
    reply.contentType = json;
    reply.extraHead = "Access-Control-Allow-Origin: *\r\n";
    reply.body = jsonText({{"error", {{"status", status}, {"message", message}}}});
    send(r.con, reply);
}

void apiCompanies(FrontRequest& r)
{
    SearchRequest s;
    std::string problem;
    // readSearch() leaves the name of the refused parameter in problem; whatever is not "sort" is
    // answered as a page problem.
    if (!readSearch(r.con, s, problem)) {
        apiError(r, 400,
                 problem == "sort" ? "sort must be name, visits or newest." : "page must be a whole number from 1.");
        return;
    }
    // An absent or empty pageSize keeps the default that SearchRequest starts with.
    if (const char* size = r.con.get("pageSize"); size != nullptr && *size != '\0') {
        char* end = nullptr;
        long long n = strtoll(size, &end, 10);
        // strtoll skips leading blanks and accepts a sign, so the test of the first character is
        // what refuses " 5" and "+5". The test of *end refuses "10x", and a number too large for
        // long long comes back as its maximum and fails n > maxPageSize.
        if (*end != '\0' || n < 1 || n > maxPageSize || !(size[0] >= '0' && size[0] <= '9')) {
            apiError(r, 400, "pageSize must be a whole number from 1 to 100.");
            return;
        }
        s.pageSize = n;
    }
    sendCached(r, r.currentState(companiesParams), json, [&](Reply& reply) {
        SearchResult found = searchCompanies(r.app, r.ctx, s);
        nlohmann::json companies = nlohmann::json::array();
        for (oid_t oid : found.oids) {
            // An id whose record at() does not give is left out of the array, while total stays as
            // the search counted it.
            if (Company* c = r.ctx.companies.at(dbReference<Company>(oid))) {
                companies.push_back(companyJson(r.ctx, oid, *c));
            }
        }
        reply.body = jsonText(
            {{"total", found.total}, {"page", s.page}, {"pageSize", s.pageSize}, {"companies", companies}});
    });
}

void apiCompany(FrontRequest& r)
{
    sendCached(r, r.currentState(noParams), json, [&](Reply& reply) {
        zelvoDatabase& db = r.app.database();
        if (!db.beginTransaction(false) || !db.isRecordOf(&Company::dbDescriptor, r.id)) {
            reply.status = 404;
            // The 404 must not be kept or validated as if it were the company: without a tag, a
            // request with If-None-Match: * gets the 404 and no 304.
            reply.cacheControl = "no-store";
            reply.entityTag.clear();
            reply.body = jsonText({{"error", {{"status", 404}, {"message", "No company has this id."}}}});
            return;
        }
        Company* c = r.ctx.companies.at(dbReference<Company>(r.id));
        reply.body = jsonText(companyJson(r.ctx, r.id, *c));
    });
}

void apiNatures(FrontRequest& r)
{
    lookupList(r, r.ctx.natures, "natures");
}

void apiLocations(FrontRequest& r)
{
    lookupList(r, r.ctx.locations, "locations");
}
