/*
 * Keeps web submissions in a table of their own and either turns one into a directory company or
 * drops it. Both operations open a write transaction, check that the oid still belongs to a
 * WebSubmission record, and end it before returning. On approval the nature and location are
 * settled first, because the duplicate check and the new company both need their references; then
 * the company is inserted and the submission removed under one commit.
 */
#include "websubmission.h"

#include "lookalike.h"

#include <iterator>
#include <string>

dbFieldDescriptor* WebSubmission::dbDescribeFields()
{
    static const WebSubmission instance;
    return dbFieldList<WebSubmission>(instance)
        .field("received", &WebSubmission::received)
        .field("client", &WebSubmission::client)
        .field("natureName", &WebSubmission::natureName)
        .field("locationName", &WebSubmission::locationName)
        .field("companyName", &WebSubmission::companyName)
        .field("description", &WebSubmission::description)
        .field("contactPerson", &WebSubmission::contactPerson)
        .field("telephone", &WebSubmission::telephone)
        .field("fax", &WebSubmission::fax)
        .field("address", &WebSubmission::address)
        .field("website", &WebSubmission::website)
        .field("email", &WebSubmission::email)
        .list();
}

dbTableDescriptor WebSubmission::dbDescriptor("WebSubmission", nullptr, sizeof(WebSubmission),
                                              &WebSubmission::dbDescribeFields);

namespace {

// The stored record named `name` (lookalikes included), or a new one; null
// with `ambiguous` set when several are named, or when storing failed.
template <class T>
dbReference<T> findOrCreate(const char* name, bool& ambiguous)
{
    // Filled by the lookalike search and handed back only when exactly one stored record matches.
    dbReference<T> found;
    size_t n = findLookalikes<T>(name, found);
    if (n == 1) {
        return found;
    }
    if (n > 1) {
        ambiguous = true;
        return dbReference<T>();
    }
    std::string tidy = tidyName(name);
    // The record's name only points into `tidy`, so that string has to live until the insert has
    // returned.
    T record;
    record.name = tidy.c_str();
    return insert(record);
}

}  // namespace

Approval approveSubmission(zelvoDatabase& db, oid_t oid, dbReference<Company>* company)
{
    if (!db.beginTransaction(true)) {
        return Approval::notStored;
    }
    if (!db.isRecordOf(&WebSubmission::dbDescriptor, oid)) {
        db.rollback();
        return Approval::gone;
    }
    // Copied out first: storing the nature or location may move the file.
    dbCursor<WebSubmission> submissions;
    WebSubmission* s = submissions.at(dbReference<WebSubmission>(oid));
    // The order matters: nature and location come first, and from index 2 on the texts run
    // parallel to `members` below.
    std::string texts[] = {s->natureName, s->locationName, s->companyName, s->description, s->contactPerson,
                           s->telephone,  s->fax,          s->address,     s->website,     s->email};
    bool ambiguous = false;
    Company c;
    c.nature = findOrCreate<Nature>(texts[0].c_str(), ambiguous);
    c.location = findOrCreate<Location>(texts[1].c_str(), ambiguous);
    // Tested before the null check, since an ambiguous name also gives a null reference and would
    // otherwise be reported as notStored. The rollback also undoes a nature or location just
    // created for the other name.
    if (ambiguous) {
        db.rollback();
        return Approval::ambiguous;
    }
    if (c.nature.isNull() || c.location.isNull()) {
        db.rollback();
        return Approval::notStored;
    }
    if (isInDirectory(texts[2], c.nature, c.location)) {
        db.rollback();
        return Approval::duplicate;
    }
    const char** members[] = {&c.companyName, &c.description, &c.contactPerson, &c.telephone,
                              &c.fax,         &c.address,     &c.website,       &c.email};
    // Shifted by the two names in front: i = 0 takes texts[2], the company name, and i = 7 takes
    // texts[9], the email.
    for (size_t i = 0; i < std::size(members); i++) {
        *members[i] = texts[i + 2].c_str();
    }
    dbReference<Company> stored = insert(c);
    if (stored.isNull()) {
        db.rollback();
        return Approval::notStored;
    }
    db.removeRecord(&WebSubmission::dbDescriptor, oid);
    if (!db.commit()) {
        return Approval::notStored;
    }
    // Set only after the commit succeeded; on every other outcome the caller's reference is left
    // untouched.
    if (company != nullptr) {
        *company = stored;
    }
    return Approval::approved;
}

bool rejectSubmission(zelvoDatabase& db, oid_t oid)
{
    if (!db.beginTransaction(true)) {
        return false;
    }
    if (!db.isRecordOf(&WebSubmission::dbDescriptor, oid)) {
        db.rollback();
        return false;
    }
    db.removeRecord(&WebSubmission::dbDescriptor, oid);
    return db.commit();
}
