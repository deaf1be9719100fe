// A company page's visit, the same for every front that shows a company:
// the record is read in a read transaction and the page is made from it;
// then its visit goes to the VisitCounter, which commits it on its own
// thread (the page is shown also when the visit cannot be stored). A record
// that reads as damage counts no visit: its request shows the error page.
//
// Thread rule: a worker thread holding no transaction; it holds none after.
#pragma once

#include "company.h"
#include "zelvo/stdtp.h"

#include <functional>

class WebApplication;
class ThreadContext;

enum class CompanyVisit {
    shown,      // `show` ran, the visit counted
    noCompany,  // `oid` denotes no company: nothing shown, nothing counted
    failed,     // the database could not be read
};

// Counts a visit of company `oid` (unless `counted` is false: a HEAD request
// views nothing) and calls `show` with the record as last committed (the page
// is made while this visit's batch commits).
CompanyVisit visitCompany(WebApplication& app, ThreadContext& ctx, oid_t oid,
                          const std::function<void(const Company&)>& show, bool counted = true);
