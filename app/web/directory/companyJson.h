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
// JSON text of `j` (invalid UTF-8 replaced) with every "</" written "<\/",
// so that it may stand inside a <script> element.
std::string jsonText(const nlohmann::json& j);
