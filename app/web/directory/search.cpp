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

// The three searched texts of a company as they lie in its stored record,
// so that a search reads them for every company it scans and unpacks into
// the cursor's object only the companies it finds. The strings stay valid
// while the transaction lasts, as the unpacked object's do.
class StoredTexts {
  public:
    // REQUIRES: `cursor` has selected (it is bound to the database and to
    // the table as the file stores it).
    explicit StoredTexts(dbAnyCursor& cursor)
        : db(*cursor.getDatabase()), table(*cursor.getTable()),
          offsets{offsetOf("companyName"), offsetOf("description"), offsetOf("contactPerson")}
    {}

    // The name, description and contact person of the record `oid`; a
    // damaged record is reported, and its texts read as "" (as unpacking
    // reads them).
    void read(oid_t oid, const char* (&texts)[3]) const
    {
        const byte* rec = db.getRecord(oid, table.fixedSize);
        size_t size = reinterpret_cast<const dbRecord*>(rec)->size;
        for (int i = 0; i < 3; i++) {
            texts[i] = db.storedString(rec, size, offsets[i], oid);
        }
    }

  private:
    size_t offsetOf(const char* name) const
    {
        dbFieldDescriptor* fd = table.firstColumn;
        while (strcmp(fd->name, name) != 0 || fd->type != dbField::tpString) {
            fd = fd->nextSibling;
            if (fd == table.firstColumn) {
                abort();  // the Company class declares it: a stored table without it cannot be open
            }
        }
        return fd->storedOffset;
    }

    dbDatabase& db;
    const dbTableDescriptor& table;
    size_t offsets[3];
};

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
    if (selected == 0) {
        return {};
    }

    const StoredTexts stored(companies);
    std::vector<SearchWord> searched(words.begin(), words.end());
    std::vector<Row> rows;
    if (words.empty()) {
        rows.reserve(selected);  // every company: else a search finds a few, and a room for all would cost its pages
    }
    for (bool at = companies.moveFirst(); at; at = companies.moveNext()) {
        oid_t oid = companies.currentId();
        const char* texts[3];
        stored.read(oid, texts);
        if (!words.empty()) {
            // A word found in the name or the description leaves the
            // contact person unread.
            SearchedText inTexts[3] = {SearchedText(texts[0]), SearchedText(texts[1]), SearchedText(texts[2])};
            bool all = true;
            for (const SearchWord& w : searched) {
                if (!inTexts[0].holds(w) && !inTexts[1].holds(w) && !inTexts[2].holds(w)) {
                    all = false;
                    break;
                }
            }
            if (!all) {
                continue;
            }
        }
        Row row{oid, 0, {0, 0}, {}};
        switch (request.sort) {
        case SortOrder::name:
            row.name = texts[0];
            row.namePrefix[0] = bytesOf(row.name, 0);
            row.namePrefix[1] = bytesOf(row.name, 8);
            break;
        case SortOrder::visits:
            companies.fetchCurrent();
            row.key = companies.get()->visitNo;
            break;
        case SortOrder::newest:
            companies.fetchCurrent();
            row.key = companies.get()->joinTime.stamp;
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
