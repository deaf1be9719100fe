// A company as the JSON API gives it, and as the company page's schema.org
// data describe it.
#pragma once

#include "company.h"
#include "webApplication.h"

#include <nlohmann/json.hpp>
#include <string>

// {"id", "name", "nature", "location", "description", "contactPerson",
//  "telephone", "fax", "address", "website", "email", "joinDate",
//  "expireDate", "visits", "url"}: texts as stored (bytes that are no UTF-8
// as U+FFFD), dates as ISO 8601 days ("2027-01-03") or null, "url" the
// company's page.
nlohmann::json companyJson(ThreadContext& ctx, oid_t oid, const Company& c);
// The names of the company's nature and location ("" when it has none).
std::string natureName(ThreadContext& ctx, const Company& c);
std::string locationName(ThreadContext& ctx, const Company& c);
// JSON text of `j` (invalid UTF-8 replaced) with every "</" written "<\/".
std::string jsonText(const nlohmann::json& j);
// The same for the inside of a <script> element: every '<', '>' and '&' as
// a \u escape, so that no "</script" and no "<!--" (after which an HTML
// parser reads "<script" as nesting and misses the end) can stand in it,
// and U+2028, U+2029 escaped, which older JavaScript takes for line ends.
std::string scriptJsonText(const nlohmann::json& j);
