#include "search.h"

#include "searchFold.h"
#include "utf8Text.h"
#include "webApplication.h"
#include "wordMatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct Row {
    oid_t oid;
    int64_t key;            // visits or join date
    uint64_t namePrefix[2];  // the name's first 16 bytes, the first the highest, 0 after its end
    std::string_view name;   // in the file: valid while the transaction lasts
};

// Bytes `from` to `from` + 7 of `name` as one number (0 after its end).
// Ordering by these numbers, then by the whole name, is the names' byte
// order: a text holds no NUL, so a name that ends sooner comes first.
uint64_t bytesOf(std::string_view name, size_t from)
{
    uint64_t n = 0;
    for (size_t i = from; i < from + 8; i++) {
        n = n << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    }
    return n;
}

bool readNumber(const char* text, int64_t& n)
{
    if (text == nullptr || *text == '\0') {
        return true;  // absent: the default
    }
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (*end != '\0' || v < 1 || !(text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    n = v;
    return true;
}

// Every company the request finds, in its order.
std::vector<oid_t> findAll(ThreadContext& ctx, const SearchRequest& request, const std::vector<std::string>& words)
{
    // Nature and location narrow the selection through the engine, with the
    // names bound as parameters; the words are matched here, folded.
    const char* natureName = request.nature.c_str();
    const char* locationName = request.location.c_str();
    dbQuery query;
    bool any = false;
    if (!request.nature.empty()) {
        query.append("nature.name=").add(&natureName);
        any = true;
    }
    if (!request.location.empty()) {
        query.append(any ? " and location.name=" : "location.name=").add(&locationName);
        any = true;
    }
    zelvoCursor<Company>& companies = ctx.companies;
    uint32_t selected = any ? companies.select(query) : companies.select("");

    std::vector<SearchWord> searched(words.begin(), words.end());
    std::vector<Row> rows;
    if (words.empty()) {
        rows.reserve(selected);  // every company: else a search finds a few, and a room for all would cost its pages
    }
    for (Company* c = selected ? companies.get() : nullptr; c != nullptr; c = companies.next()) {
        if (!words.empty()) {
            SearchedText texts[3] = {SearchedText(c->companyName), SearchedText(c->description),
                                     SearchedText(c->contactPerson)};
            bool all = true;
            for (const SearchWord& w : searched) {
                if (!texts[0].holds(w) && !texts[1].holds(w) && !texts[2].holds(w)) {
                    all = false;
                    break;
                }
            }
            if (!all) {
                continue;
            }
        }
        Row row{companies.currentId(), 0, {0, 0}, {}};
        switch (request.sort) {
        case SortOrder::name:
            row.name = c->companyName;
            row.namePrefix[0] = bytesOf(row.name, 0);
            row.namePrefix[1] = bytesOf(row.name, 8);
            break;
        case SortOrder::visits:
            row.key = c->visitNo;
            break;
        case SortOrder::newest:
            row.key = c->joinTime.stamp;
            break;
        }
        rows.push_back(row);
    }

    // Ties go by oid, the order of insertion, so that pages never overlap.
    if (request.sort == SortOrder::name) {
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            if (a.namePrefix[0] != b.namePrefix[0]) {
                return a.namePrefix[0] < b.namePrefix[0];
            }
            if (a.namePrefix[1] != b.namePrefix[1]) {
                return a.namePrefix[1] < b.namePrefix[1];
            }
            int c = a.name.compare(b.name);
            return c != 0 ? c < 0 : a.oid < b.oid;
        });
    } else {
        bool newest = request.sort == SortOrder::newest;
        std::sort(rows.begin(), rows.end(), [newest](const Row& a, const Row& b) {
            if (a.key != b.key) {
                return a.key > b.key;
            }
            return newest ? a.oid > b.oid : a.oid < b.oid;
        });
    }
    std::vector<oid_t> oids;
    oids.reserve(rows.size());
    for (const Row& row : rows) {
        oids.push_back(row.oid);
    }
    return oids;
}

}  // namespace

const char* sortName(SortOrder sort)
{
    switch (sort) {
    case SortOrder::visits:
        return "visits";
    case SortOrder::newest:
        return "newest";
    case SortOrder::name:
        break;
    }
    return "name";
}

bool readSearch(WWWconnection& con, SearchRequest& request, std::string& problem)
{
    auto text = [&](const char* name) {
        const char* v = con.get(name);
        return v != nullptr ? receivedText(v) : std::string();
    };
    request.q = text("q");
    request.nature = upperText(text("nature"));
    request.location = upperText(text("location"));
    if (const char* sort = con.get("sort"); sort != nullptr && *sort != '\0') {
        if (strcmp(sort, "name") == 0) {
            request.sort = SortOrder::name;
        } else if (strcmp(sort, "visits") == 0) {
            request.sort = SortOrder::visits;
        } else if (strcmp(sort, "newest") == 0) {
            request.sort = SortOrder::newest;
        } else {
            problem = "sort";
            return false;
        }
    }
    if (!readNumber(con.get("page"), request.page)) {
        problem = "page";
        return false;
    }
    return true;
}

SearchResult searchCompanies(WebApplication& app, ThreadContext& ctx, const SearchRequest& request)
{
    SearchResult result;
    zelvoDatabase& db = app.database();
    if (!db.beginTransaction(false)) {
        return result;
    }
    // No commit can come while this transaction reads: the count names
    // the state it sees.
    uint64_t commits = db.commitCount();
    std::vector<std::string> words = searchWords(request.q);
    std::string key = std::string(sortName(request.sort)) + '\n' + request.nature + '\n' + request.location;
    for (const std::string& w : words) {
        key += '\n' + w;
    }
    SearchCache::Oids found = app.searches().find(key, commits);
    if (!found) {
        found = std::make_shared<const std::vector<oid_t>>(findAll(ctx, request, words));
        app.searches().keep(key, commits, found);
    }

    result.total = uint32_t(found->size());
    result.pages = found->empty() ? 1 : (int64_t(found->size()) - 1) / request.pageSize + 1;
    if (request.page <= result.pages) {
        size_t from = size_t((request.page - 1) * request.pageSize);
        size_t to = std::min(found->size(), from + size_t(request.pageSize));
        result.oids.assign(found->begin() + int64_t(from), found->begin() + int64_t(to));
    }
    return result;
}
