// GET /directory: the search form and one page of the companies found.
#include "frontRequest.h"
#include "htmlPage.h"
#include "search.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The null ends the loop in currentState. "lang" is listed although the key holds the language as
// well: a page whose language was asked for by parameter carries it in its links, while the same
// page chosen by header does not, so the two must not share a kept reply.
const char* const listingParams[] = {"q", "nature", "location", "sort", "page", "lang", nullptr};

// The query of a listing address for `s` at page `page` (the defaults left out).
std::string listingQuery(const SearchRequest& s, int64_t page)
{
    // Leaving the defaults out gives a search one address: page 1 sorted by name for "tea" is
    // "q=tea", and page 2 is "q=tea&page=2". "lang" is left to link() and pageStart, which add it
    // themselves.
    std::string q;
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty()) {
            q += q.empty() ? "" : "&";
            q += name;
            q += '=';
            // Only values are encoded, as the names are fixed words that need none.
            q += urlEncoded(value);
        }
    };
    add("q", s.q);
    add("nature", s.nature);
    add("location", s.location);
    add("sort", s.sort == SortOrder::name ? std::string() : sortName(s.sort));
    add("page", page == 1 ? std::string() : std::to_string(page));
    return q;
}

// The names of T's table as of `commits`, read again only when a commit
// came since they were last read.
template <class T>
const ThreadContext::LookupNames& namesOf(zelvoCursor<T>& cursor, ThreadContext::LookupNames& names, uint64_t commits)
{
    // The same commit count means the same table contents, so the lists kept in the thread's
    // context can be used again.
    if (names.commits == commits) {
        return names;
    }
    // Both are cleared together, because `position` holds indexes into `byName`.
    names.byName.clear();
    names.position.clear();
    if (cursor.select("order by name") != 0) {
        for (T* rec = cursor.get(); rec != nullptr; rec = cursor.next()) {
            // The size before the push is the index the new entry is about to get.
            names.position[cursor.currentId()] = names.byName.size();
            // Escaped once here, so that the many places that show the name can append it
            // directly.
            names.byName.push_back({rec->name, html(rec->name)});
        }
    }
    // Set only after the lists are filled. An empty table is remembered too, and is not read again
    // until the next commit.
    names.commits = commits;
    return names;
}

// Appends a <select> of every name of `names`, `chosen` selected.
void appendNameSelect(std::string& out, const ThreadContext::LookupNames& names, const char* id, const char* label,
                      const char* any, const std::string& chosen)
{
    out += "<div><label for=\"";
    out += id;
    out += "\">";
    out += label;
    out += "</label><select id=\"";
    out += id;
    out += "\" name=\"";
    out += id;
    // The empty value stands for no choice; listingQuery and the jump form leave empty values out.
    out += "\"><option value=\"\">";
    out += any;
    out += "</option>";
    for (const ThreadContext::LookupNames::Entry& entry : names.byName) {
        out += "<option value=\"";
        out += entry.html;
        // Compares the plain name, not its escaped form, because `chosen` is what the visitor
        // sent. A name that is not in the list leaves no option marked, and the browser then shows
        // the first.
        out += chosen == entry.name ? "\" selected>" : "\">";
        out += entry.html;
        out += "</option>";
    }
    out += "</select></div>";
}

// Appends the text `fmt` (one of the front's texts) with its conversions
// ("%d", "%u", "%lld") replaced, in order, by `a` and `b` in decimal.
void appendNumbers(std::string& out, const char* fmt, long long a, long long b = 0)
{
    // Both are long long whatever the conversion says, so the letters in a text need not match the
    // type of the number passed. "Page %lld of %lld" with 2 and 5 gives "Page 2 of 5".
    const long long numbers[] = {a, b};
    size_t next = 0;
    for (const char* p = fmt;;) {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            out += p;
            return;
        }
        out.append(p, size_t(percent - p));
        p = percent + 1;
        while (*p == 'l') {
            p++;
        }
        // A text that ends inside a conversion stops here, before p could step past the
        // terminating null.
        if (*p == '\0') {
            return;
        }
        p++;  // the conversion: d or u
        // Room for the longest 64-bit number, 19 digits and a sign.
        char digits[24];
        // The index stops at 1, so a third conversion would repeat `b` and not read past the
        // array.
        out.append(digits, std::to_chars(digits, digits + sizeof digits, numbers[std::min<size_t>(next++, 1)]).ptr);
    }
}

std::string format(const char* fmt, long long a, long long b = 0)
{
    std::string out;
    appendNumbers(out, fmt, a, b);
    return out;
}

// The HTML of the name `ref` refers to ("" for none).
template <class T>
const std::string& htmlOf(const ThreadContext::LookupNames& names, dbReference<T> ref)
{
    // Static because a reference to it is returned. References to real names stay valid until
    // namesOf fills the lists again.
    static const std::string none;
    const ThreadContext::LookupNames::Entry* entry = ref.isNull() ? nullptr : names.of(ref.getOid());
    return entry != nullptr ? entry->html : none;
}

// What link(r, "/directory/companies/<oid>") gives (nothing in it is
// escaped), appended.
void appendCompanyLink(std::string& out, const FrontRequest& r, oid_t oid)
{
    // Ids accepted by the front's routes have at most ten digits.
    char digits[16];
    out += "/directory/companies/";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, oid).ptr);
    // Must stay in step with link(). Nothing needs escaping because "lang" is the only parameter,
    // so no "&" occurs.
    if (r.languageAsked) {
        out += "?lang=";
        out += languageTag(r.language);
    }
}

}  // namespace

void listingPage(FrontRequest& r)
{
    // The function given here runs only when no kept reply fits and the visitor's copy is not
    // current, so a search is made only then.
    sendCached(r, r.currentState(listingParams), "text/html; charset=utf-8", [&](Reply& reply) {
        const FrontTexts& t = r.texts();
        SearchRequest s;
        std::string problem;
        if (!readSearch(r.con, s, problem)) {
            // An address typed by hand: the first page of what it asked for.
            s.page = 1;
            if (problem == "sort") {
                s.sort = SortOrder::name;
            }
            // Clearing the tag also keeps the reply out of the cache, since sendCached keeps only
            // replies whose tag is still the state's.
            reply.cacheControl = "no-store";
            reply.entityTag.clear();
        }
        SearchResult found = searchCompanies(r.app, r.ctx, s);
        // Asking for page 9 of 4 shows page 4. Because s.page itself is changed, the title link,
        // the numbering and the page links below follow the page really shown.
        if (s.page > found.pages) {  // beyond the last page: the last one
            s.page = found.pages;
            found = searchCompanies(r.app, r.ctx, s);
        }

        std::string& b = reply.body;
        b.reserve(16384);
        // Passing the query lets the link to the other language open this same search and page.
        b += pageStart(r, s.q.empty() ? t.listingTitle : s.q + " – " + t.listingTitle, listingQuery(s, s.page));
        b += "<h1>";
        b += t.listingTitle;
        b += "</h1><form method=\"get\" action=\"/directory\" role=\"search\">";
        // Submitting a GET form replaces the query of its action, so the language has to travel as
        // a field.
        if (r.languageAsked) {
            b += std::string("<input type=\"hidden\" name=\"lang\" value=\"") + languageTag(r.language) + "\">";
        }
        b += "<label for=\"q\">";
        b += t.searchLabel;
        b += "</label><p class=\"hint\" id=\"q-hint\">";
        b += t.searchHint;
        b += "</p><input id=\"q\" name=\"q\" type=\"search\" aria-describedby=\"q-hint\" value=\"" + html(s.q)
           + "\"><div class=\"row\">";
        // Read in the search's transaction: the count names the state it sees.
        uint64_t commits = r.app.database().commitCount();
        // Both references point into the thread's context and are used for the form and again for
        // each company below.
        const ThreadContext::LookupNames& natures = namesOf(r.ctx.natures, r.ctx.natureNames, commits);
        const ThreadContext::LookupNames& locations = namesOf(r.ctx.locations, r.ctx.locationNames, commits);
        appendNameSelect(b, natures, "nature", t.natureLabel, t.any, s.nature);
        appendNameSelect(b, locations, "location", t.locationLabel, t.any, s.location);
        b += "<div><label for=\"sort\">";
        b += t.sortLabel;
        b += "</label><select id=\"sort\" name=\"sort\">";
        const std::pair<SortOrder, const char*> sorts[] = {
            {SortOrder::name, t.sortName}, {SortOrder::visits, t.sortVisits}, {SortOrder::newest, t.sortNewest}};
        for (const auto& [order, text] : sorts) {
            b += std::string("<option value=\"") + sortName(order) + "\"" + (order == s.sort ? " selected" : "")
               + ">" + text + "</option>";
        }
        b += "</select></div></div><button type=\"submit\">";
        b += t.searchButton;
        b += "</button></form><p role=\"status\">";
        b += found.total == 0 ? t.foundNone : found.total == 1 ? t.foundOne : format(t.foundMany, found.total);
        b += "</p>";

        if (!found.oids.empty()) {
            // Numbering goes on across pages: with 20 to a page, page 3 starts at (3 - 1) * 20 + 1
            // = 41.
            b += "<ol class=\"companies\" start=\"" + std::to_string((s.page - 1) * s.pageSize + 1) + "\">";
            for (oid_t oid : found.oids) {
                Company* c = r.ctx.companies.at(dbReference<Company>(oid));
                // An id without a record is passed over, so the rest of the list still shows.
                if (c == nullptr) {
                    continue;
                }
                b += "<li><a href=\"";
                appendCompanyLink(b, r, oid);
                b += "\">";
                appendHtml(b, c->companyName);
                b += "</a><p class=\"meta\">";
                const std::string& nature = htmlOf(natures, c->nature);
                const std::string& location = htmlOf(locations, c->location);
                b += nature;
                // The dot separates the two names only when both exist.
                b += !nature.empty() && !location.empty() ? " · " : "";
                b += location;
                b += " · ";
                appendNumbers(b, t.visits, c->visitNo);
                b += "</p></li>";
            }
            b += "</ol>";
        }

        if (found.pages > 1) {
            b += "<nav class=\"pages\" aria-label=\"";
            b += t.pagesLabel;
            b += "\">";
            // Takes the page apart from `s`, so links to other pages leave the current search as
            // it is. `rel` is null for the first and last page, which are neither "prev" nor
            // "next".
            auto pageLink = [&](int64_t page, const char* text, const char* rel) {
                b += "<a href=\"" + link(r, "/directory", listingQuery(s, page)) + "\"";
                if (rel != nullptr) {
                    b += std::string(" rel=\"") + rel + "\"";
                }
                b += std::string(">") + text + "</a>";
            };
            // The links back are left out on page 1 and those forward on the last page, so no link
            // leads outside the range.
            if (s.page > 1) {
                pageLink(1, t.firstPage, nullptr);
                pageLink(s.page - 1, t.previousPage, "prev");
            }
            b += "<span aria-current=\"page\">" + format(t.pageOf, s.page, found.pages) + "</span>";
            if (s.page < found.pages) {
                pageLink(s.page + 1, t.nextPage, "next");
                pageLink(found.pages, t.lastPage, nullptr);
            }
            // The jump: a form of its own that carries the search on.
            b += "<form class=\"jump\" method=\"get\" action=\"/directory\">";
            auto hidden = [&](const char* name, const std::string& value) {
                // Empty values get no field, which keeps the resulting address as short as
                // listingQuery makes it.
                if (!value.empty()) {
                    b += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + html(value) + "\">";
                }
            };
            hidden("q", s.q);
            hidden("nature", s.nature);
            hidden("location", s.location);
            hidden("sort", s.sort == SortOrder::name ? std::string() : sortName(s.sort));
            hidden("lang", r.languageAsked ? languageTag(r.language) : "");
            b += "<div><label for=\"jump\">";
            b += t.jumpLabel;
            // The limits are enforced by the browser only; a larger number sent anyway ends on the
            // last page through the check after the search.
            b += "</label><input id=\"jump\" name=\"page\" type=\"number\" inputmode=\"numeric\" min=\"1\" max=\""
               + std::to_string(found.pages) + "\" value=\"" + std::to_string(s.page) + "\"></div><button type=\"submit\">";
            b += t.jumpButton;
            b += "</button></form></nav>";
        }
        b += pageEnd(r);
    });
}
