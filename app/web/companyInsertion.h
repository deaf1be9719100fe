// The insertion of a company submitted from the web, whichever front's form
// sent it: one routine applies the web's insertion settings (closed, held,
// the hourly quotas per client address and in all, the size of the file;
// the client is the one a trusted proxy names, clientAddress.h),
// reads the submitted fields, checks them with the directory's rules (the
// required fields, their length limits, a nature or location typed for
// "Other" that only looks like a stored one, a company already listed),
// stores the company (with its new nature or location), or keeps it apart
// for the operator's approval, and commits, or rolls everything back; each
// front only says how the outcome is shown (InsertionPages).
//
// Thread rule: a worker thread holding no transaction; it holds none after.
#pragma once

#include "company.h"
#include "wwwconnection.h"
#include "zelvoDatabase.h"
#include "zelvoString.h"

#include <cstdint>
#include <string>
#include <vector>

class ThreadContext;
class WebApplication;

// The problems of one submission, in the order they were found: each with
// the field it concerns ("nature", "otherNature", "companyName", ...) and
// its list item ("<LI>Invalid nature.").
class InsertionProblems {
  public:
    struct Problem {
        std::string field;
        std::string item;
    };
    void add(const char* field, const char* item)
    {
        problems.push_back({field, item});
        items.append(item);
    }
    bool empty() const { return problems.empty(); }
    const std::vector<Problem>& list() const { return problems; }
    // Every item, one after the other.
    const zelvoString& listItems() const { return items; }

  private:
    std::vector<Problem> problems;
    zelvoString items;
};

// The names typed for "Other" as the lookups stored them (none when not
// looked up).
struct OtherNames {
    const char* nature = nullptr;
    const char* location = nullptr;
};

// Why a submission was turned away before its fields were read.
enum class InsertionRefusal {
    closed,         // the web takes no new companies
    tooMany,        // the client's or everyone's hourly quota is spent
    directoryFull,  // the database file is past its size for web insertions
};

// How a front shows the outcome of an insertion. The company's texts live
// until the call returns.
class InsertionPages {
  public:
    virtual ~InsertionPages() = default;
    // Nothing was read or stored; `retryAfter` is the seconds until the
    // quota takes the client's next company (tooMany only).
    virtual void turnedAway(WWWconnection& con, InsertionRefusal why, int64_t retryAfter) = 0;
    // The submission was refused (nothing stored): `c` as collected.
    virtual void refused(WWWconnection& con, ThreadContext& ctx, const Company& c, const OtherNames& others,
                         const InsertionProblems& problems) = 0;
    // The company was kept apart, unlisted, until the operator approves it.
    virtual void held(WWWconnection& con, ThreadContext& ctx, const Company& c) = 0;
    // The company was stored and committed as `oid`.
    virtual void inserted(WWWconnection& con, ThreadContext& ctx, oid_t oid, const Company& c) = 0;
    // The database could not take the change (rolled back); `message` says why.
    virtual void notStored(WWWconnection& con, const char* message) = 0;
};

// Inserts the company submitted in the connection's parameters ("nature",
// "otherNature", "location", "otherLocation", "companyName", "description",
// "contactPerson", "telephone", "fax", "address", "website", "email") and
// shows the outcome through `pages`, under `app`'s settings and limits.
// Returns true, as page handlers do.
bool insertCompany(WebApplication& app, WWWconnection& con, InsertionPages& pages);
