// The query form and the company listing with its paging links.
//
// The listing's criteria arrive as the query form's script sends them, each
// value wrapped in single quotes (nature='FOOD'&companyName='data base'). The
// text between the quotes is bound to the query as a parameter; no request
// value ever becomes query text.
#include "pages.h"
#include "utf8Text.h"
#include "webApplication.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const int pageSize = 10;

// One option per record of `cursor`'s table, in name order.
template <class T>
void nameOptions(WWWconnection& con, zelvoCursor<T>& cursor)
{
    if (cursor.select("order by name") == 0) {
        return;
    }
    for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
        literal(con, "<OPTION value=\"");
        value(con, r->name);
        literal(con, "\">");
        value(con, r->name);
    }
}

// The text between the first and the last character ("" when there is
// none), read as UTF-8 (utf8Text.h), so that a multi-byte character at either
// end is taken off whole.
std::string unquoted(const char* v)
{
    std::string text = receivedText(v);
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    if (text.empty()) {
        return text;
    }
    size_t from = 1;  // after the first character
    while (from < text.size() && continuation(from)) {
        from++;
    }
    size_t last = text.size() - 1;  // where the last character starts
    while (last > 0 && continuation(last)) {
        last--;
    }
    return last > from ? text.substr(from, last - from) : std::string();
}

// A LIKE pattern that finds the words of `v` in this order, in upper case.
std::string containsPattern(const char* v)
{
    std::string pattern(1, '%');
    for (char c : upperText(unquoted(v))) {
        pattern.push_back(c == ' ' ? '%' : c);
    }
    pattern.push_back('%');
    return pattern;
}

// "index" as a decimal number (0 when it is no number) kept within the rows
// found: below 0 is the first row, beyond the last row the first one of the
// last page, so that the page shown and its "Page n of m" always agree.
int64_t startIndex(const char* index, uint32_t found)
{
    long long v = strtoll(index, nullptr, 10);
    int64_t lastPage = (int64_t(found) - 1) / pageSize * pageSize;
    return v < 0 ? 0 : v >= int64_t(found) ? lastPage : int64_t(v);
}

struct Criterion {
    const char* name;
    const char* condition;  // followed by the bound value
    bool lookup;            // a name through a reference; 'ALL' imposes nothing
};

const Criterion criteria[] = {
    {"nature", "nature.name=", true},
    {"location", "location.name=", true},
    {"companyName", "companyName like ", false},
    {"description", "description like ", false},
};

}  // namespace

bool queryForm(WebApplication& app, WWWconnection& con)
{
    ThreadContext& ctx = app.context(con);
    pageFrame(con, app.settings(), "Firmbook: Query Form", true);
    literal(con,
            "<center><table border=0 width=80%><tr><td>This Zelvo Database System stores the company profile.You "
            "can select the Business Nature, Location and click the Search button to list the companies.You can "
            "also type the search string in the Company Name, Description and click the Search button to search.For "
            "example, you can select ALL in Nature and Location and type 'DATA' in the Description.  The program "
            "will show all the companies with the description substring 'DATA'.<P> If you want to insert your "
            "company profile, you can click <a href='javascript:void 0' "
            "onClick=openWindow('?page=newCompanyForm')>[Insert a new company]</a> link to insert.</table><FORM "
            "NAME='mainForm' METHOD=POST ACTION='' ACCEPT-CHARSET='utf-8'><TABLE border=3 width=80%><TR> <TH "
            "ALIGN=LEFT>* Business "
            "Nature:</TD> <TD>       <SELECT NAME='nature'><OPTION value='ALL'>ALL");
    nameOptions(con, ctx.natures);
    literal(con,
            "</TD></TR><TR> <TH ALIGN=LEFT>* Location:</TD> <TD>       <SELECT NAME='location'><OPTION "
            "value='ALL'>ALL");
    nameOptions(con, ctx.locations);
    literal(con,
            "</TD></TR><TR> <TH ALIGN=LEFT>* Company Name:</TD> <TD><INPUT TYPE=text NAME='companyName' "
            "SIZE=50></TD></TR><TR> <TH ALIGN=LEFT>* Description:</TD> <TD><INPUT TYPE=text NAME='description' "
            "SIZE=50></TD></TR></TABLE><P><INPUT TYPE=button value='Search' "
            "onClick=openWindow(\"?page=listCompany&nature='\"+encodeURIComponent(document.mainForm.nature.value)+\"'&"
            "location='\"+encodeURIComponent(document.mainForm.location.value)+\"'&companyName='\"+"
            "encodeURIComponent(document.mainForm.companyName.value)+\"'&description='\"+"
            "encodeURIComponent(document.mainForm.description.value)+\"'\")></FORM><P><a href='javascript:void 0' "
            "onClick=openWindow('?page=newCompanyForm')>Insert a new company</a></center></BODY></HTML>");
    return true;
}

bool listCompany(WebApplication& app, WWWconnection& con)
{
    ThreadContext& ctx = app.context(con);
    pageFrame(con, app.settings(), "Firmbook: List Company records", true);
    literal(con,
            "<center><table border=0 width=80%>The companies in the Zelvo Database System are listed.  You can "
            "click the Previous or Next Page to browse       all of them or click the Company Name to read the "
            "company profile in details.</table><P>");

    // The criteria that count make the condition and the link that carries
    // them to the next and previous pages.
    const size_t n = sizeof criteria / sizeof criteria[0];
    std::vector<std::pair<const char*, const char*>> link;
    std::string texts[n];
    const char* params[n];
    dbQuery query;
    bool first = true;
    for (size_t i = 0; i < n; i++) {
        const Criterion& c = criteria[i];
        const char* v = con.get(c.name);
        if (!counts(v)) {
            continue;
        }
        if (first) {
            link.clear();
        }
        link.emplace_back(c.name, v);
        if (c.lookup && strcmp(v, "'ALL'") == 0) {
            continue;
        }
        texts[i] = c.lookup ? unquoted(v) : containsPattern(v);
        params[i] = texts[i].c_str();
        if (!first) {
            query.append(" and ");
        }
        query.append(c.condition).add(&params[i]);
        first = false;
    }

    zelvoCursor<Company>& companies = ctx.companies;
    uint32_t found = first ? companies.select("") : companies.select(query);
    if (found == 0) {
        literal(con, "No record found");
    } else {
        const char* index = con.get("index");
        int64_t start = 0;
        Company* c = companies.get();
        if (index != nullptr) {
            start = startIndex(index, found);
            c = companies.seekRecord(uint32_t(start));  // in range: it finds its row
        }
        literal(con, "<table border=3 width=80%><tr><th>Company Name<th>Email<th>Visited");
        for (int rows = 0; c != nullptr;) {
            literal(con, "<tr><td><a href='javascript:void 0' onClick=openWindow('?page=showCompany&recordId=");
            number(con, companies.currentId());
            literal(con, "')>");
            value(con, c->companyName);
            literal(con, "</a><td>");
            if (*c->email == '\0') {
                literal(con, "N/A");
            } else {
                literal(con, "<a href=\"mailto:");
                value(con, c->email);
                literal(con, "\">");
                value(con, c->email);
                literal(con, "</a>");
            }
            literal(con, "<td>");
            number(con, c->visitNo);
            if (++rows == pageSize) {
                break;
            }
            c = companies.next();
        }
        literal(con, "</table>Page ");
        number(con, start / pageSize + 1);
        literal(con, " of ");
        number(con, (int64_t(found) - 1) / pageSize + 1);
        literal(con, "<P>");

        auto linkText = [&] {
            for (size_t i = 0; i < link.size(); i++) {
                if (i != 0) {
                    literal(con, "&");
                }
                literal(con, link[i].first);
                literal(con, "=");
                urlValue(con, link[i].second);
            }
        };
        bool hasPrevious = start != 0;
        bool hasNext = int64_t(found) > start + pageSize;
        if (!link.empty()) {
            if (hasPrevious) {
                literal(con, "<a href=\"?page=listCompany&");
                linkText();
                literal(con, "&index=");
                number(con, start - pageSize);
                literal(con, "\">Previous Page</a>");
            }
            if (hasNext) {
                literal(con, "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"?page=listCompany&");
                linkText();
                literal(con, "&index=");
                number(con, start + pageSize);
                literal(con, "\">Next Page</a>");
            }
        } else {
            if (hasPrevious) {
                literal(con, "<a href='?page=listCompany&index=");
                number(con, start - pageSize);
                literal(con, "'>Previous Page</a>");
            }
            if (hasNext) {
                literal(con, "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<a href='?page=listCompany&index=");
                number(con, start + pageSize);
                literal(con, "'>Next Page</a>");
            }
        }
    }
    literal(con, "<FORM>   <INPUT TYPE=button VALUE='Close' onClick='window.close()'>   </FORM><P></BODY></HTML>");
    return true;
}
