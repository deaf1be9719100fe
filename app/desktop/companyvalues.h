// A company's values in storage of their own. A record fetched through a
// cursor points its texts into the database file and is valid only until the
// transaction ends; the main window keeps what it needs across transactions
// (the company collected from the form, the copy taken when an update began)
// in this form.
#pragma once

#include "company.h"

#include <string>
#include <string_view>
#include <vector>

// The fields of a company, in the order in which a Save compares them.
enum class CompanyField {
    joinTime,
    expireTime,
    email,
    contactPerson,
    address,
    companyName,
    telephone,
    website,
    description,
    fax,
    visitNo,
    nature,
    location,
    validEmail,
};

struct CompanyValues {
    dbDateTime joinTime;
    dbDateTime expireTime;
    bool validEmail = false;
    std::string email;
    std::string companyName;
    std::string contactPerson;
    std::string address;
    std::string telephone;
    std::string fax;
    std::string website;
    std::string description;
    int32_t visitNo = 0;
    dbReference<Nature> nature;
    dbReference<Location> location;

    // The values of a fetched record.
    static CompanyValues of(const Company& company);

    // Sets every field of `company` to these values; its texts point into this
    // object and stay valid while it is unchanged.
    void copyTo(Company& company) const;

    // Whether `stored` still holds these values: the dates as time values; the
    // e-mail address, contact person, address, name, telephone, website,
    // description and fax regardless of letter case (in any script); then the visit count, the
    // nature, the location and the e-mail flag.
    bool sameAs(const Company& stored) const { return changedIn(stored).empty(); }
    // The fields in which `stored` no longer holds these values, compared as
    // sameAs() does, in the order of CompanyField.
    std::vector<CompanyField> changedIn(const Company& stored) const;
};

// A description as it is stored: blanks and control characters removed from
// both ends, the letters of every script raised to upper case by the rule the
// web pages follow (utf8Text.h). Bytes that are no UTF-8 stay as they are.
std::string storedDescription(std::string_view text);
