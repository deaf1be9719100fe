#include "search.h"

#include "searchFold.h"
#include "utf8Text.h"
#include "webApplication.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// A stored text as the search compares it. The directory stores its texts
// in upper case, so most are ASCII without a small letter: a word is looked
// for in such a text, as it lies in the file, in its upper-case form. Other
// ASCII texts are compared letter by letter (folding ASCII only lowers
// A-Z); any other text is folded once, when first needed.
class SearchedText {
  public:
    explicit SearchedText(const char* stored) : start(stored) {}

    // Whether the text holds `word` (folded; `upperWord` is its ASCII upper
    // case, or empty when the word is no ASCII).
    bool holds(const std::string& word, const std::string& upperWord)
    {
        if (kind == unknown) {
            // Without branches, so that the compiler may take many bytes at a time.
            text = std::string_view(start);
            const unsigned char* p = reinterpret_cast<const unsigned char*>(start);
            unsigned high = 0;
            unsigned small = 0;
            for (size_t i = 0; i < text.size(); i++) {
                high |= p[i] & 0x80u;
                small |= unsigned(unsigned(p[i] - 'a') < 26u);
            }
            kind = high != 0 ? other : small != 0 ? ascii : upperAscii;
        }
        switch (kind) {
        case upperAscii:
            return !upperWord.empty() && text.find(upperWord) != std::string_view::npos;
        case ascii:
            return !upperWord.empty() && holdsLowered(word);
        default:
            if (!folded) {
                foldedText = foldForSearch(text);
                folded = true;
            }
            return foldedText.find(word) != std::string::npos;
        }
    }

  private:
    bool holdsLowered(const std::string& word) const
    {
        size_t m = word.size();
        for (size_t i = 0; i + m <= text.size(); i++) {
            size_t j = 0;
            while (j < m) {
                char c = text[i + j];
                if (c >= 'A' && c <= 'Z') {
                    c = char(c - 'A' + 'a');
                }
                if (c != word[j]) {
                    break;
                }
                j++;
            }
            if (j == m) {
                return true;
            }
        }
        return false;
    }

    enum Kind { unknown, upperAscii, ascii, other };

    const char* start;
    std::string_view text;
    Kind kind = unknown;
    bool folded = false;
    std::string foldedText;
};

// `word` (folded) in ASCII upper case; empty when it holds other characters.
std::string asciiUpper(const std::string& word)
{
    std::string upper = word;
    for (char& c : upper) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::string();
        }
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return upper;
}

struct Row {
    oid_t oid;
    int64_t key;            // visits or join date
    std::string_view name;  // in the file: valid while the transaction lasts
};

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

    std::vector<std::string> upperWords;
    for (const std::string& w : words) {
        upperWords.push_back(asciiUpper(w));
    }
    std::vector<Row> rows;
    rows.reserve(selected);
    for (Company* c = selected ? companies.get() : nullptr; c != nullptr; c = companies.next()) {
        if (!words.empty()) {
            SearchedText texts[3] = {SearchedText(c->companyName), SearchedText(c->description),
                                     SearchedText(c->contactPerson)};
            bool all = true;
            for (size_t i = 0; i < words.size(); i++) {
                const std::string& w = words[i];
                const std::string& u = upperWords[i];
                if (!texts[0].holds(w, u) && !texts[1].holds(w, u) && !texts[2].holds(w, u)) {
                    all = false;
                    break;
                }
            }
            if (!all) {
                continue;
            }
        }
        Row row{companies.currentId(), 0, {}};
        switch (request.sort) {
        case SortOrder::name:
            row.name = c->companyName;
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
