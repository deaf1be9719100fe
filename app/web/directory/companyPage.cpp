// GET /directory/companies/<id>: one company, its visit counted as on the
// classic company page (companyVisit.h). Never cached: every view counts.
// GET /directory/companies/<id>.vcf: the same company as a vCard, for
// contacts programs; cached like the listing, and counted as no visit.
#include "companyJson.h"
#include "companyVisit.h"
#include "frontRequest.h"
#include "htmlPage.h"
#include "pages.h"
#include "vcard.h"
#include "websiteLink.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// The address of a search for `address` on OpenStreetMap.
std::string mapUrl(const std::string& address)
{
    // The whole address becomes one query value: "1 QUEEN'S ROAD & CO" gives
    // 1%20QUEEN%27S%20ROAD%20%26%20CO.
    return "https://www.openstreetmap.org/search?query=" + urlEncoded(address);
}

// A mailto: address for `email`: what may not stand in one is
// percent-encoded, so that a stored value cannot add headers or recipients.
std::string mailtoUrl(const char* email)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "mailto:";
    for (const char* p = email; *p != '\0'; p++) {
        // isalnum() is undefined for negative values, which bytes above 127 can be as plain char.
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || strchr("@.-_+~!$'*", c) != nullptr) {
            url += char(c);
        } else {
            url += '%';
            // High half first, then the low one: '?' is 0x3F and becomes %3F, so "a@b?cc=d" ends
            // as "a@b%3Fcc%3Dd" and stays one recipient.
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// The schema.org description of the company, for search engines.
// `fields` is the company as companyJson() gives it.
std::string organizationData(const nlohmann::json& fields, const Company& c)
{
    nlohmann::json j = {{"@context", "https://schema.org"}, {"@type", "Organization"}};
    j["name"] = fields["name"];
    // Leaves out empty texts, so that the data hold no property without a value.
    auto put = [&](const char* key, const nlohmann::json& v) {
        if (v.is_string() && !v.get<std::string>().empty()) {
            j[key] = v;
        }
    };
    put("description", fields["description"]);
    put("telephone", fields["telephone"]);
    put("faxNumber", fields["fax"]);
    put("email", fields["email"]);
    if (std::string url = websiteUrl(c.website); !url.empty() && isSafeLink(url.c_str())) {
        j["url"] = url;
    }
    // get_ref() gives the string inside fields without a copy and throws if the value is no
    // string; companyJson() makes both of these strings, "" when there is nothing.
    const std::string& street = fields["address"].get_ref<const std::string&>();
    const std::string& locality = fields["location"].get_ref<const std::string&>();
    if (!street.empty() || !locality.empty()) {
        nlohmann::json address = {{"@type", "PostalAddress"}};
        if (!street.empty()) {
            address["streetAddress"] = street;
        }
        if (!locality.empty()) {
            address["addressLocality"] = locality;
        }
        j["address"] = address;
    }
    // The text goes inside a script element, so the stricter escaping is needed here, not
    // jsonText().
    return scriptJsonText(j);
}

// Appends one row, or nothing for an empty value. valueHtml goes in as it is, so the caller must
// have passed stored text through html().
void field(std::string& b, const char* label, const std::string& valueHtml)
{
    if (!valueHtml.empty()) {
        b += std::string("<dt>") + label + "</dt><dd>" + valueHtml + "</dd>";
    }
}

}  // namespace

void companyPage(FrontRequest& r)
{
    Reply reply;  // no-store: a cache must not swallow visits
    // The lambda runs inside the read transaction of visitCompany() and only fills reply; sending
    // waits until the transaction has ended.
    CompanyVisit outcome = visitCompany(r.app, r.ctx, r.id, [&](const Company& c) {
        const FrontTexts& t = r.texts();
        std::string& b = reply.body;
        b = pageStart(r, c.companyName);
        b += "<article><h1>" + html(c.companyName) + "</h1><dl>";
        field(b, t.natureLabel, html(natureName(r.ctx, c)));
        field(b, t.locationLabel, html(locationName(r.ctx, c)));
        field(b, t.description, html(c.description));
        field(b, t.contactPerson, html(c.contactPerson));
        field(b, t.telephone, html(c.telephone));
        field(b, t.fax, html(c.fax));
        // Tested here because the map link would make the value non-empty, and field() would then
        // show a row for a company without an address.
        if (*c.address != '\0') {
            field(b, t.address,
                  html(c.address) + " <a href=\"" + html(mapUrl(c.address)) + "\">" + t.showOnMap + "</a>");
        }
        if (*c.website != '\0') {
            std::string url = websiteUrl(c.website);
            // A website that isSafeLink() does not pass is still shown, as plain text without a
            // link.
            field(b, t.website,
                  isSafeLink(url.c_str()) ? "<a href=\"" + html(url) + "\">" + html(c.website) + "</a>"
                                          : html(c.website));
        }
        if (*c.email != '\0') {
            field(b, t.email, "<a href=\"" + html(mailtoUrl(c.email)) + "\">" + html(c.email) + "</a>");
        }
        nlohmann::json fields = companyJson(r.ctx, r.id, c);
        // joinDate is null for an invalid date; the row is then left out, and get_ref() below
        // would throw.
        if (fields["joinDate"].is_string()) {
            const std::string& day = fields["joinDate"].get_ref<const std::string&>();
            field(b, t.joined, "<time datetime=\"" + day + "\">" + day + "</time>");
        }
        // The count as read, before this visit is added: a company with 5 visits shows 5 here and
        // has 6 afterwards.
        field(b, t.visitCount, std::to_string(c.visitNo));
        b += "</dl></article><p><a href=\"/directory/companies/" + std::to_string(r.id) + ".vcf\" type=\"text/vcard\">"
            + t.addToContacts + "</a></p><p><a href=\"" + link(r, "/directory") + "\">" + t.backToListing + "</a></p>";
        b += "<script type=\"application/ld+json\">" + organizationData(fields, c) + "</script>";
        b += pageEnd(r);
    }, strcmp(r.con.getMethod(), "HEAD") != 0);  // a HEAD views nothing
    // For the two other outcomes the lambda never ran, so reply is still empty and another page is
    // sent in its place.
    switch (outcome) {
    case CompanyVisit::shown:
        send(r.con, reply);
        return;
    case CompanyVisit::noCompany:
        notFoundPage(r);
        return;
    case CompanyVisit::failed:
        failurePage(r);
        return;
    }
}

void companyCard(FrontRequest& r)
{
    const char* const noParams[] = {nullptr};
    sendCached(r, r.currentState(noParams), "text/vcard; charset=utf-8", [&](Reply& reply) {
        zelvoDatabase& db = r.app.database();
        if (!db.beginTransaction(false) || !db.isRecordOf(&Company::dbDescriptor, r.id)) {
            reply.status = 404;
            reply.cacheControl = "no-store";
            reply.entityTag.clear();
            // The body is now an HTML page, so the vCard type given to sendCached() must be
            // replaced with it.
            reply.contentType = "text/html; charset=utf-8";
            reply.body = notFoundBody(r);
            return;
        }
        // Dereferenced without a test because isRecordOf() has just found the record in this same
        // transaction.
        const Company& c = *r.ctx.companies.at(dbReference<Company>(r.id));
        reply.body = companyVCard(c, natureName(r.ctx, c), locationName(r.ctx, c));
    });
}
