#include "search.h"

#include "searchFold.h"
#include "utf8Text.h"
#include "webApplication.h"
#include "wordMatch.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

struct Row {
    oid_t oid;
    int64_t key;             // visits or join date
    uint64_t namePrefix[2];  // the name's first 16 bytes, the first the highest, 0 after its end
    const char* name;        // in the file: valid while the transaction lasts
};

// Bytes `from` to `from` + 7 of `name` as one number (0 after its end).
// Ordering by these numbers, then by the whole name, is the names' byte
// order: a text holds no NUL, so a name that ends sooner comes first.
uint64_t bytesOf(std::string_view name, size_t from)
{
    static_assert(std::endian::native == std::endian::little);
    if (from + 8 <= name.size()) {  // most names: one load, its bytes put first to last
        uint64_t n;
        memcpy(&n, name.data() + from, 8);
        return __builtin_bswap64(n);
    }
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

// The fields of a company a search reads, as they lie in its stored
// record, so that a search reads them for every company it scans and
// unpacks none into the cursor's object. Its texts stay valid while the
// transaction lasts, as an unpacked object's do.
class StoredCompany {
  public:
    // REQUIRES: `cursor` has selected in this transaction (it is bound to
    // the database and to the table as the file stores it).
    explicit StoredCompany(dbAnyCursor& cursor)
        : db(*cursor.getDatabase()),
          table(*cursor.getTable()),
          textOffsets{field("companyName", dbField::tpString).storedOffset,
                      field("description", dbField::tpString).storedOffset,
                      field("contactPerson", dbField::tpString).storedOffset},
          visitsOffset(field("visitNo", dbField::tpInt4).storedOffset),
          joinOffset(
              component(*field("joinTime", dbField::tpStructure).components, "stamp", dbField::tpInt4).storedOffset)
    {}

    // Makes the record `oid` the one read. A damaged record is reported,
    // and its texts read as "" and its numbers as 0, as unpacking reads them.
    void read(oid_t oid) { read(oid, db.getRecord(oid, table.fixedSize)); }
    // The same for `record`, the record of `oid` as getRecord(oid, fixedSize) answers it.
    void read(oid_t oid, const byte* record)
    {
        rec = record;
        size_t size = reinterpret_cast<const dbRecord*>(rec)->size;
        for (int i = 0; i < 3; i++) {
            texts[i] = db.storedString(rec, size, textOffsets[i], oid);
        }
    }
    // 0: the name, 1: the description, 2: the contact person.
    const char* text(int i) const { return texts[i]; }
    int32_t visits() const { return number(visitsOffset); }
    int32_t joined() const { return number(joinOffset); }

  private:
    // Inside the fixed part, which getRecord made sure the record holds.
    int32_t number(size_t offset) const
    {
        int32_t n;
        memcpy(&n, rec + offset, sizeof n);
        return n;
    }
    const dbFieldDescriptor& field(const char* name, uint32_t type) const
    {
        return component(*table.firstColumn, name, type);
    }
    // The field `name` of the level of `first`. The Company class declares
    // every field read here, and a stored table that lacks one cannot be open.
    static const dbFieldDescriptor& component(const dbFieldDescriptor& first, const char* name, uint32_t type)
    {
        const dbFieldDescriptor* fd = &first;
        while (strcmp(fd->name, name) != 0 || fd->type != type) {
            fd = fd->nextSibling;
            if (fd == &first) {
                abort();
            }
        }
        return *fd;
    }

    dbDatabase& db;
    const dbTableDescriptor& table;
    size_t textOffsets[3];
    size_t visitsOffset;
    size_t joinOffset;
    const byte* rec = nullptr;
    const char* texts[3] = {"", "", ""};
};

// The row of the company `stored` reads, with the key of `sort`.
Row rowOf(oid_t oid, const StoredCompany& stored, SortOrder sort)
{
    Row row{oid, 0, {0, 0}, nullptr};
    switch (sort) {
    case SortOrder::name: {
        row.name = stored.text(0);
        std::string_view head(row.name, strnlen(row.name, 16));  // all the keys need: no strlen of the name
        row.namePrefix[0] = bytesOf(head, 0);
        row.namePrefix[1] = bytesOf(head, 8);
        break;
    }
    case SortOrder::visits:
        row.key = stored.visits();
        break;
    case SortOrder::newest:
        row.key = stored.joined();
        break;
    }
    return row;
}

// The order of a sort. Ties go by oid, the order of insertion, so that
// pages never overlap (and no two rows are equal).
struct RowOrder {
    SortOrder sort;

    bool operator()(const Row& a, const Row& b) const
    {
        if (sort == SortOrder::name) {
            if (a.namePrefix[0] != b.namePrefix[0]) {
                return a.namePrefix[0] < b.namePrefix[0];
            }
            if (a.namePrefix[1] != b.namePrefix[1]) {
                return a.namePrefix[1] < b.namePrefix[1];
            }
            int c = strcmp(a.name, b.name);  // byte order, as the keys
            return c != 0 ? c < 0 : a.oid < b.oid;
        }
        if (a.key != b.key) {
            return a.key > b.key;
        }
        return sort == SortOrder::newest ? a.oid > b.oid : a.oid < b.oid;
    }
};

// A row for every company the request finds, in no order.
std::vector<Row> findRows(ThreadContext& ctx, const SearchRequest& request, const std::vector<std::string>& words)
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

    StoredCompany stored(companies);
    std::vector<SearchWord> searched(words.begin(), words.end());
    std::vector<Row> rows;
    if (words.empty()) {
        rows.reserve(selected);  // every company: else a search finds a few, and a room for all would cost its pages
    }
    const int blockBytes = SearchedText::widestBlocks();
    auto consider = [&](oid_t oid) {
        // A word found in the name or the description leaves the contact
        // person unscanned.
        SearchedText texts[3] = {SearchedText(stored.text(0), blockBytes), SearchedText(stored.text(1), blockBytes),
                                 SearchedText(stored.text(2), blockBytes)};
        for (const SearchWord& w : searched) {
            if (!texts[0].holds(w) && !texts[1].holds(w) && !texts[2].holds(w)) {
                return;
            }
        }
        rows.push_back(rowOf(oid, stored, request.sort));
    };
    if (any) {
        for (bool at = companies.moveFirst(); at; at = companies.moveNext()) {
            stored.read(companies.currentId());
            consider(companies.currentId());
        }
        return rows;
    }
    // Every company: the table's row chain walked as the engine's own scan
    // walks it (the cursor's order), each record looked up once.
    dbDatabase& db = *companies.getDatabase();
    size_t fixedSize = companies.getTable()->fixedSize;
    oid_t oid = companies.currentId();  // the first: select made it current
    byte* rec = db.getRecord(oid, fixedSize);
    for (; oid != 0; oid = db.nextInChain(oid, rec, fixedSize)) {
        stored.read(oid, rec);
        consider(oid);
    }
    return rows;
}

// The rows of the companies an earlier request found at this state.
std::vector<Row> rowsOf(ThreadContext& ctx, const std::vector<oid_t>& oids, SortOrder sort)
{
    std::vector<Row> rows;
    if (oids.empty()) {
        return rows;
    }
    ctx.companies.select("");  // binds the cursor to the database's table (it reads no company)
    StoredCompany stored(ctx.companies);
    rows.reserve(oids.size());
    for (oid_t oid : oids) {
        stored.read(oid);
        rows.push_back(rowOf(oid, stored, sort));
    }
    return rows;
}

std::vector<oid_t> oidsOf(std::vector<Row>::const_iterator from, std::vector<Row>::const_iterator to)
{
    std::vector<oid_t> oids;
    oids.reserve(size_t(to - from));
    for (; from != to; ++from) {
        oids.push_back(from->oid);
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
    // The count and the pages of `total` companies; the requested page's
    // span of them (empty beyond the last page).
    auto page = [&](size_t total) {
        result.total = uint32_t(total);
        result.pages = total == 0 ? 1 : (int64_t(total) - 1) / request.pageSize + 1;
        if (request.page > result.pages) {
            return std::pair<size_t, size_t>(0, 0);
        }
        size_t from = size_t((request.page - 1) * request.pageSize);
        return std::pair<size_t, size_t>(from, std::min(total, from + size_t(request.pageSize)));
    };

    SearchCache::Kept kept = app.searches().find(key, commits);
    if (kept != nullptr && kept->ordered) {
        auto [from, to] = page(kept->oids.size());
        result.oids.assign(kept->oids.begin() + int64_t(from), kept->oids.begin() + int64_t(to));
        return result;
    }
    // A search may find most of the directory, and a visitor seldom reads
    // past the first page: the first request of a state orders only the
    // rows of its page; a second one, likely to be followed by more, orders
    // them all.
    bool all = kept != nullptr;
    std::vector<Row> rows = all ? rowsOf(ctx, kept->oids, request.sort) : findRows(ctx, request, words);
    auto [from, to] = page(rows.size());
    RowOrder order{request.sort};
    auto first = rows.begin() + int64_t(from);
    auto last = rows.begin() + int64_t(to);
    if (all) {
        std::sort(rows.begin(), rows.end(), order);
    } else if (from < to) {
        if (from > 0) {
            std::nth_element(rows.begin(), first, rows.end(), order);
        }
        std::partial_sort(first, last, rows.end(), order);
    }
    result.oids = oidsOf(first, last);
    app.searches().keep(
        key, commits,
        std::make_shared<const SearchFound>(SearchFound{oidsOf(rows.begin(), rows.end()), all}));
    return result;
}
