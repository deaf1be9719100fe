// New companies sent through the web while its insertions are held: kept in
// a table of their own, apart from the directory (no listing, search or
// count sees them), until the operator approves or rejects each one. A
// submission names its nature and location: a stored one's name, or the
// name typed for "Other", created only when the submission is approved.
// Texts are stored as the insertion form would store them (upper case where
// it raises them).
#pragma once

#include "company.h"
#include "zelvoDatabase.h"

class WebSubmission {
  public:
    dbDateTime received = dbDateTime::currentDate();
    const char* client = "";  // the address it came from
    const char* natureName = "";
    const char* locationName = "";
    const char* companyName = "";
    const char* description = "";
    const char* contactPerson = "";
    const char* telephone = "";
    const char* fax = "";
    const char* address = "";
    const char* website = "";
    const char* email = "";

    static dbFieldDescriptor* dbDescribeFields();
    static dbTableDescriptor dbDescriptor;
};

// What came of approving a submission.
enum class Approval {
    approved,   // the company is in the directory, the submission gone
    gone,       // no such submission (another window took it)
    duplicate,  // "This company is already in the directory.": the submission stays
    ambiguous,  // its nature or location names several stored ones: the submission stays
    notStored,  // the database did not take it (a full disk): nothing changed
};

// Each in a write transaction of its own, committed (or rolled back) before
// it returns. Approving finds the nature and location by lookalike name
// (lookalike.h) or creates them, and stores the company with today's dates.
Approval approveSubmission(zelvoDatabase& db, oid_t submission, dbReference<Company>* company = nullptr);
// False when there is no such submission or it could not be removed.
bool rejectSubmission(zelvoDatabase& db, oid_t submission);
