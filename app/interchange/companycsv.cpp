#include "companycsv.h"
#include "company.h"
#include "companyrules.h"
#include "csvcells.h"
#include "csvtext.h"
#include "recordnames.h"
#include "utf8Text.h"
#include "zelvoCursor.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <istream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <tuple>

const std::vector<std::string> companyCsvFields = {
    "companyName", "nature",  "location", "description", "contactPerson", "telephone", "fax",
    "address",     "website", "email",    "joinDate",    "expireDate",    "visitNo",   "validEmail",
};

namespace {

enum Column {
    colCompanyName,
    colNature,
    colLocation,
    colDescription,
    colContactPerson,
    colTelephone,
    colFax,
    colAddress,
    colWebsite,
    colEmail,
    colJoinDate,
    colExpireDate,
    colVisitNo,
    colValidEmail,
    columnCount
};

// The columns before the dates hold texts (guarded against formulas).
bool isText(size_t column)
{
    return column < colJoinDate;
}

// The texts stored in upper case, as the web form and the desktop store them.
bool isRaised(size_t column)
{
    return column == colCompanyName || column == colNature || column == colLocation || column == colDescription
        || column == colContactPerson || column == colAddress;
}

// A stored text as the CSV holds it: UTF-8, with each byte that is no UTF-8
// (stored long ago) read as windows-1252, as the web reads such bytes from
// browsers, so that every file export writes is one import reads back.
std::string csvText(const char* stored)
{
    return receivedText(stored != nullptr ? stored : "");
}

// A file in another character set (a spreadsheet's local code page, UTF-16)
// is refused as a whole, with the way to save it as UTF-8.
std::string notUtf8(size_t line)
{
    return "line " + std::to_string(line)
        + " is not UTF-8 text: save the file as UTF-8 and import it again (in a spreadsheet: Save As, the file type "
          "\"CSV UTF-8\" or the character set \"Unicode (UTF-8)\")";
}

// A file whose byte order mark was read in a local code page and saved again
// as UTF-8: every character beyond ASCII in it now stands for two or three.
const std::string garbledByteOrderMark = "\xC3\xAF\xC2\xBB\xC2\xBF";
const char* const garbledFile =
    "line 1: the file was opened in another character set and saved again, which garbled every accented and "
    "Chinese character: open the exported file as UTF-8 (in a spreadsheet: the character set \"Unicode (UTF-8)\") "
    "and save it again";

struct CsvRecord {
    size_t line;
    std::vector<std::string> fields;
};

// The columns the header names, in its order; `present` tells which are there.
struct CsvHeader {
    std::vector<size_t> columnOf;
    std::vector<bool> present = std::vector<bool>(columnCount, false);
};

std::string readHeader(const CsvRecord& record, CsvHeader& header)
{
    if (record.fields.front().compare(0, garbledByteOrderMark.size(), garbledByteOrderMark) == 0) {
        return garbledFile;
    }
    for (const std::string& name : record.fields) {
        if (!isStorableText(name)) {  // a NUL in the header: UTF-16
            return notUtf8(record.line);
        }
        size_t i = 0;
        while (i < companyCsvFields.size() && companyCsvFields[i] != name) {
            i++;
        }
        if (i == companyCsvFields.size() || header.present[i]) {
            return "line " + std::to_string(record.line) + ": the header names "
                + (i == companyCsvFields.size() ? "an unknown field \"" : "twice the field \"") + name + "\""
                + (record.fields.size() == 1 ? " (separate the fields by commas, semicolons or tabs)" : "");
        }
        header.present[i] = true;
        header.columnOf.push_back(i);
    }
    for (int required : {colCompanyName, colNature, colLocation, colDescription, colContactPerson, colTelephone}) {
        if (!header.present[size_t(required)]) {
            return "the header does not name the field \"" + companyCsvFields[size_t(required)] + "\"";
        }
    }
    return "";
}

// The order of the file's day-first or month-first dates: the one every such
// date reads in, when they do not all read in both. Sets `error` when no
// order suits them all, or when both do and the two give other days.
DateOrder findDateOrder(const std::vector<CsvRecord>& records, const CsvHeader& header, bool& ambiguous,
                        std::string& error)
{
    bool allDayFirst = true, allMonthFirst = true;
    const CsvRecord* differs = nullptr;
    const CsvRecord* onlyDayFirst = nullptr;
    const CsvRecord* onlyMonthFirst = nullptr;
    const std::string* differing = nullptr;
    for (const CsvRecord& r : records) {
        for (size_t i = 0; i < r.fields.size() && i < header.columnOf.size(); i++) {
            size_t column = header.columnOf[i];
            if (column != colJoinDate && column != colExpireDate) {
                continue;
            }
            DateOrders orders = dateOrdersOf(r.fields[i]);
            if (!orders.dayFirst && !orders.monthFirst) {
                continue;  // no date: its row is refused
            }
            allDayFirst &= orders.dayFirst;
            allMonthFirst &= orders.monthFirst;
            if (orders.dayFirst != orders.monthFirst) {
                (orders.dayFirst ? onlyDayFirst : onlyMonthFirst) = &r;
            }
            if (orders.differ && differs == nullptr) {
                differs = &r;
                differing = &r.fields[i];
            }
        }
    }
    if (allDayFirst && allMonthFirst && differs != nullptr) {
        ambiguous = true;
        error = "line " + std::to_string(differs->line) + ": the date \"" + *differing
            + "\" reads as day/month/year and as month/day/year, and no date of the file tells which: write the "
              "dates as YYYY-MM-DD";
    } else if (!allDayFirst && !allMonthFirst) {
        ambiguous = true;
        error = "the dates mix day/month/year (line " + std::to_string(onlyDayFirst->line)
            + ") and month/day/year (line " + std::to_string(onlyMonthFirst->line) + "): write the dates as YYYY-MM-DD";
    }
    return allDayFirst == allMonthFirst ? DateOrder::unknown
                                        : (allDayFirst ? DateOrder::dayFirst : DateOrder::monthFirst);
}

// A company read from a row, with its texts kept here.
struct CsvCompany {
    std::vector<std::string> text;  // by column
    dbDateTime joinTime;
    dbDateTime expireTime;
    int32_t visitNo = 0;
    bool validEmail = false;
};

// The problems of one row, "; "-separated; empty when it may be stored.
std::string checkRow(const std::vector<std::string>& fields, const CsvHeader& header, DateOrder order,
                     CsvCompany& company)
{
    if (fields.size() != header.columnOf.size()) {
        return "has " + std::to_string(fields.size()) + " fields where the header names "
            + std::to_string(header.columnOf.size());
    }
    company.text.assign(columnCount, std::string());
    for (size_t i = 0; i < fields.size(); i++) {
        size_t column = header.columnOf[i];
        company.text[column] = isText(column) ? unguardCell(fields[i]) : fields[i];
    }
    std::vector<std::string> problems;
    std::vector<std::string>& t = company.text;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i].find('\0') != std::string::npos) {
            problems.push_back(companyCsvFields[i] + " holds a NUL character, which a text cannot hold");
        }
    }
    if (!counts(t[colNature].c_str())) {
        problems.push_back(missingNature);
    }
    if (!counts(t[colLocation].c_str())) {
        problems.push_back(missingLocation);
    }
    const int requiredColumns[] = {colCompanyName, colDescription, colContactPerson, colTelephone};
    for (size_t i = 0; i < 4; i++) {
        if (!counts(t[size_t(requiredColumns[i])].c_str())) {
            problems.push_back(requiredTexts[i].problem);
        }
    }
    for (auto [column, date] :
         {std::pair{colJoinDate, &company.joinTime}, std::pair{colExpireDate, &company.expireTime}}) {
        std::optional<dbDateTime> read = t[column].empty() ? dbDateTime() : readCsvDate(t[column], order);
        if (!read) {
            problems.push_back(companyCsvFields[column] + " \"" + t[column]
                               + "\" is not a date (YYYY-MM-DD, YYYY/MM/DD, D/M/YYYY or M/D/YYYY)");
        } else {
            *date = *read;
        }
    }
    if (!t[colVisitNo].empty()) {
        errno = 0;
        char* end = nullptr;
        long long n = strtoll(t[colVisitNo].c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX
            || std::isspace(static_cast<unsigned char>(t[colVisitNo][0]))) {
            problems.push_back("visitNo \"" + t[colVisitNo] + "\" is not a number from -2147483648 to 2147483647");
        } else {
            company.visitNo = int32_t(n);
        }
    }
    if (std::optional<bool> flag = t[colValidEmail].empty() ? false : readCsvFlag(t[colValidEmail])) {
        company.validEmail = *flag;
    } else {
        problems.push_back("validEmail \"" + t[colValidEmail] + "\" is not true or false");
    }
    for (size_t column = 0; column < columnCount; column++) {
        if (isRaised(column)) {
            t[column] = upperText(t[column]);
        }
    }
    std::string all;
    for (const std::string& p : problems) {
        all += (all.empty() ? "" : "; ") + p;
    }
    return all;
}

// The record of T named `name` (letter case aside): found, or created once.
template <class T>
dbReference<T> lookupOrCreate(std::map<std::string, oid_t>& byName, const std::string& name, size_t& created)
{
    auto it = byName.find(name);
    if (it != byName.end()) {
        return dbReference<T>(it->second);
    }
    T record;
    record.name = name.c_str();
    dbReference<T> ref = insert(record);
    byName[name] = ref.getOid();
    created++;
    return ref;
}

// Every record by its name in upper case, so that a name stored before
// names were raised is found too.
template <class T>
std::map<std::string, oid_t> oidsByName()
{
    std::map<std::string, oid_t> byName;
    for (auto& [oid, name] : namesOf<T>()) {
        byName.emplace(upperText(csvText(name.c_str())), oid);  // the first of equal names, as listed
    }
    return byName;
}

// Company name, nature and location, in upper case as a row holds them:
// what identifies a company an import may update.
using CompanyKey = std::tuple<std::string, std::string, std::string>;

// The name of record `oid` in upper case ("" when there is none).
std::string raisedName(const std::map<oid_t, std::string>& names, oid_t oid)
{
    auto it = names.find(oid);
    return it != names.end() ? upperText(csvText(it->second.c_str())) : std::string();
}

// Every stored company by its key, in the directory's order: the n-th row of
// a key updates the n-th company of that key. Natures and locations count by
// name, so a company under either of two natures whose names differ in
// letter case alone is found.
std::map<CompanyKey, std::deque<oid_t>> companiesByKey()
{
    std::map<oid_t, std::string> natures = namesOf<Nature>();
    std::map<oid_t, std::string> locations = namesOf<Location>();
    std::map<CompanyKey, std::deque<oid_t>> byKey;
    dbCursor<Company> cursor;
    for (Company* c = cursor.select("") > 0 ? cursor.get() : nullptr; c != nullptr; c = cursor.next()) {
        byKey[{upperText(csvText(c->companyName)), raisedName(natures, c->nature.getOid()),
               raisedName(locations, c->location.getOid())}]
            .push_back(cursor.currentId());
    }
    return byKey;
}

// The text members of a company, by column.
const char* Company::*textMember(size_t column)
{
    switch (column) {
    case colCompanyName:
        return &Company::companyName;
    case colDescription:
        return &Company::description;
    case colContactPerson:
        return &Company::contactPerson;
    case colTelephone:
        return &Company::telephone;
    case colFax:
        return &Company::fax;
    case colAddress:
        return &Company::address;
    case colWebsite:
        return &Company::website;
    case colEmail:
        return &Company::email;
    default:
        return nullptr;  // nature and location are references
    }
}

// Whether `c` holds the values of `r` in the columns `present`.
bool holds(const Company& c, const CsvCompany& r, const std::vector<bool>& present)
{
    for (size_t column = 0; column < columnCount; column++) {
        if (!present[column]) {
            continue;
        }
        auto member = textMember(column);
        bool same = true;
        if (member != nullptr) {
            same = r.text[column] == (c.*member != nullptr ? c.*member : "");
        } else if (column == colJoinDate) {  // by day: a time of day stored otherwise stays
            same = isoDate(r.joinTime) == isoDate(c.joinTime);
        } else if (column == colExpireDate) {
            same = isoDate(r.expireTime) == isoDate(c.expireTime);
        } else if (column == colVisitNo) {
            same = r.visitNo == c.visitNo;
        } else if (column == colValidEmail) {
            same = r.validEmail == c.validEmail;
        }
        if (!same) {
            return false;
        }
    }
    return true;
}

// Sets the columns `present` of `c` to the values of `r`; its texts then
// point into `r`.
void assign(Company& c, const CsvCompany& r, const std::vector<bool>& present)
{
    for (size_t column = 0; column < columnCount; column++) {
        if (!present[column]) {
            continue;
        }
        if (auto member = textMember(column)) {
            c.*member = r.text[column].c_str();
        }
    }
    if (present[colJoinDate]) {
        c.joinTime = r.joinTime;
    }
    if (present[colExpireDate]) {
        c.expireTime = r.expireTime;
    }
    if (present[colVisitNo]) {
        c.visitNo = r.visitNo;
    }
    if (present[colValidEmail]) {
        c.validEmail = r.validEmail;
    }
}

}  // namespace

std::string isoDate(dbDateTime date)
{
    if (!date.isValid()) {
        return "";
    }
    time_t t = date.asTime_t();
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) {
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

bool exportCompanies(zelvoDatabase& db, std::ostream& out, std::string& error, const CsvExportOptions& options)
{
    std::map<oid_t, std::string> natures = namesOf<Nature>();
    std::map<oid_t, std::string> locations = namesOf<Location>();
    if (options.byteOrderMark) {
        out << utf8ByteOrderMark;
    }
    writeCsvRecord(out, companyCsvFields);
    dbCursor<Company> companies;
    std::vector<std::string> row(columnCount);
    for (Company* c = companies.select("") > 0 ? companies.get() : nullptr; c != nullptr && out; c = companies.next()) {
        row[colNature] = natures.count(c->nature.getOid()) ? csvText(natures[c->nature.getOid()].c_str()) : "";
        row[colLocation] =
            locations.count(c->location.getOid()) ? csvText(locations[c->location.getOid()].c_str()) : "";
        for (size_t column = 0; column < columnCount; column++) {
            if (auto member = textMember(column)) {
                row[column] = csvText(c->*member);
            }
            if (isText(column)) {
                row[column] = guardCell(row[column]);
            }
        }
        row[colJoinDate] = isoDate(c->joinTime);
        row[colExpireDate] = isoDate(c->expireTime);
        row[colVisitNo] = std::to_string(c->visitNo);
        row[colValidEmail] = c->validEmail ? "true" : "false";
        writeCsvRecord(out, row);
    }
    db.commit();
    out.flush();
    if (!out) {
        error = "cannot write the file";
        return false;
    }
    return true;
}

CsvImport importCompanies(zelvoDatabase& db, std::istream& in, const CsvProgress& progress,
                          const CsvImportOptions& options)
{
    CsvImport result;
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {  // a file stream throws when it reads a folder
        in.setstate(std::ios::badbit);
    }
    if (in.bad()) {
        result.error = "the file cannot be read";
        return result;
    }
    CsvReader reader(text);
    std::vector<CsvRecord> records;
    CsvRecord record;
    while (reader.next(record.fields, record.line, result.error)) {
        bool blank = true;
        for (const std::string& field : record.fields) {
            if (!isUtf8(field)) {
                result.error = notUtf8(record.line);
                return result;
            }
            blank &= field.empty();
        }
        if (!blank) {  // a spreadsheet's row of empty cells is skipped like an empty line
            records.push_back(std::move(record));
        }
    }
    if (!result.error.empty()) {
        return result;
    }
    if (records.empty()) {
        result.error = "the file is empty: it needs a header row naming the fields";
        return result;
    }
    CsvHeader header;
    result.error = readHeader(records.front(), header);
    if (!result.error.empty()) {
        return result;
    }
    records.erase(records.begin());
    DateOrder order = options.dates;
    if (order == DateOrder::unknown) {
        order = findDateOrder(records, header, result.ambiguousDates, result.error);
        if (!result.error.empty()) {
            return result;
        }
    }
    std::vector<CsvCompany> rows;
    for (const CsvRecord& r : records) {
        CsvCompany company;
        std::string problem = checkRow(r.fields, header, order, company);
        if (!problem.empty()) {
            result.refused.push_back({r.line, problem});
        } else if (result.refused.empty()) {
            rows.push_back(std::move(company));
        }
    }
    if (!result.ok()) {
        return result;
    }

    std::map<std::string, oid_t> natures = oidsByName<Nature>();
    std::map<std::string, oid_t> locations = oidsByName<Location>();
    std::map<CompanyKey, std::deque<oid_t>> stored;
    if (!options.addAll) {
        stored = companiesByKey();
    }
    const std::vector<bool> allColumns(columnCount, true);
    for (size_t i = 0; i < rows.size(); i++) {
        const CsvCompany& r = rows[i];
        dbReference<Nature> nature = lookupOrCreate<Nature>(natures, r.text[colNature], result.naturesCreated);
        dbReference<Location> location =
            lookupOrCreate<Location>(locations, r.text[colLocation], result.locationsCreated);
        auto match = stored.find({r.text[colCompanyName], r.text[colNature], r.text[colLocation]});
        if (match != stored.end() && !match->second.empty()) {
            dbCursor<Company> cursor(dbCursorForUpdate);
            Company* c = cursor.at(dbReference<Company>(match->second.front()));
            match->second.pop_front();
            if (holds(*c, r, header.present)) {
                result.unchanged++;
            } else {
                assign(*c, r, header.present);
                cursor.updateCurrent();
                result.updated++;
            }
        } else {
            Company c;
            assign(c, r, allColumns);
            c.nature = nature;
            c.location = location;
            if (insert(c).isNull()) {
                db.rollback();
                result = CsvImport();
                result.error = "the database could not take the companies";
                return result;
            }
            result.added++;
        }
        if (progress && (i % 256 == 0 || i + 1 == rows.size()) && !progress(i + 1, rows.size())) {
            db.rollback();
            result = CsvImport();
            result.cancelled = true;
            return result;
        }
    }
    if (!db.commit()) {  // the file could not grow for them (a full disk)
        result = CsvImport();
        result.error = "the database could not take the companies";
        return result;
    }
    return result;
}

std::string importCounts(const CsvImport& result)
{
    return std::to_string(result.added) + " added, " + std::to_string(result.updated) + " updated, "
        + std::to_string(result.unchanged) + " unchanged (" + std::to_string(result.naturesCreated)
        + (result.naturesCreated == 1 ? " new nature, " : " new natures, ") + std::to_string(result.locationsCreated)
        + (result.locationsCreated == 1 ? " new location)" : " new locations)");
}
