/*
 * Holds a company's values apart from its database record: of() reads them from a record, copyTo()
 * writes them back, and changedIn() lists the fields that differ from a stored record.
 * storedDescription() gives a description the trimmed, upper-case form.
 */
#include "companyvalues.h"

#include "utf8Text.h"

#include <iterator>

CompanyValues CompanyValues::of(const Company& c)
{
    CompanyValues v;
    v.joinTime = c.joinTime;
    v.expireTime = c.expireTime;
    v.validEmail = c.validEmail;
    v.email = c.email;
    v.companyName = c.companyName;
    v.contactPerson = c.contactPerson;
    v.address = c.address;
    v.telephone = c.telephone;
    v.fax = c.fax;
    v.website = c.website;
    v.description = c.description;
    v.visitNo = c.visitNo;
    v.nature = c.nature;
    v.location = c.location;
    return v;
}

void CompanyValues::copyTo(Company& company) const
{
    company.joinTime = joinTime;
    company.expireTime = expireTime;
    company.validEmail = validEmail;
    company.email = email.c_str();
    company.companyName = companyName.c_str();
    company.contactPerson = contactPerson.c_str();
    company.address = address.c_str();
    company.telephone = telephone.c_str();
    company.fax = fax.c_str();
    company.website = website.c_str();
    company.description = description.c_str();
    company.visitNo = visitNo;
    company.nature = nature;
    company.location = location;
}

std::vector<CompanyField> CompanyValues::changedIn(const Company& stored) const
{
    // Letter case by the one upper-case rule (utf8Text.h), in every script.
    auto sameText = [](const std::string& mine, const char* theirs) { return upperText(mine) == upperText(theirs); };
    // The position is the CompanyField value, so this order must match that enumeration: a false
    // at index 2, the e-mail, is reported as CompanyField(2). A field added to one has to be added
    // at the same place in the other. Texts that differ only in letter case count as unchanged.
    const bool same[] = {
        joinTime.asTime_t() == stored.joinTime.asTime_t(),
        expireTime.asTime_t() == stored.expireTime.asTime_t(),
        sameText(email, stored.email),
        sameText(contactPerson, stored.contactPerson),
        sameText(address, stored.address),
        sameText(companyName, stored.companyName),
        sameText(telephone, stored.telephone),
        sameText(website, stored.website),
        sameText(description, stored.description),
        sameText(fax, stored.fax),
        visitNo == stored.visitNo,
        nature == stored.nature,
        location == stored.location,
        validEmail == stored.validEmail,
    };
    std::vector<CompanyField> changed;
    for (size_t i = 0; i < std::size(same); i++) {
        if (!same[i]) {
            changed.push_back(CompanyField(i));
        }
    }
    return changed;
}

std::string storedDescription(std::string_view text)
{
    // Blanks, tabs, line breaks and other control characters count as blank. Without the cast,
    // bytes of UTF-8 letters could be negative where char is signed and would be trimmed too.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    // Only the ends were trimmed, so a tab or line break inside the text stays: " fine  tools "
    // gives "FINE  TOOLS", and a text of blanks alone gives an empty one.
    return upperText(text);
}
