// The directory's search, shared by the listing page and the JSON API:
// companies of a business nature and a location (by name, bound as query
// parameters), holding every word of a search text in their name,
// description or contact person (folded by searchFold.h, matched in code),
// in one of three orders, cut into pages.
//
// Thread rule: a worker thread; the search runs in the calling thread's
// read transaction, and its oids stay valid until that transaction ends.
#pragma once

#include "zelvo/stdtp.h"

#include <cstdint>
#include <string>
#include <vector>

class ThreadContext;
class WebApplication;
class WWWconnection;

enum class SortOrder { name, visits, newest };

struct SearchRequest {
    std::string q;         // the visitor's words, as received
    std::string nature;    // a nature's name, or empty for any
    std::string location;  // a location's name, or empty for any
    SortOrder sort = SortOrder::name;
    int64_t page = 1;      // 1-based
    int64_t pageSize = 20;
};

// Reads "q", "nature", "location", "sort" and "page" of the request; false
// (with `problem` naming the parameter) when "sort" or "page" holds
// something else than the names and numbers they take.
bool readSearch(WWWconnection& con, SearchRequest& request, std::string& problem);
// "name", "visits" or "newest".
const char* sortName(SortOrder sort);

struct SearchResult {
    uint32_t total = 0;     // companies found
    int64_t pages = 1;      // pages of them (1 when none was found)
    std::vector<oid_t> oids;  // those of the requested page, in order
};

// Finds the companies, or takes what the same search found at the same
// state of the database (SearchCache). A page beyond the last gives no oids.
SearchResult searchCompanies(WebApplication& app, ThreadContext& ctx, const SearchRequest& request);
