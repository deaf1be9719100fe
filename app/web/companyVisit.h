// A company page's visit, the same for every front that shows a company:
// the record is read in a read transaction while its visit joins the
// VisitCounter's batch, the page is made from it, and the call returns once
// the visit is handed on: committed with its batch (deferred), or to be
// committed by its batch's first visit (or it could not be stored: the page
// is still shown).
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

// Counts a visit of company `oid` and calls `show` with the record as last
// committed (the page is made while this visit's batch commits).
CompanyVisit visitCompany(WebApplication& app, ThreadContext& ctx, oid_t oid,
                          const std::function<void(const Company&)>& show);
