/*
 * Turns the stored companies into CSV text and CSV text back into stored companies. Exporting
 * loads the names of natures and locations first, then writes one row per company. Importing works
 * in two passes: CsvReader splits the stream into records and checkRow turns each into a
 * CsvCompany without touching the database, and the second pass, reached only when no row was
 * refused, inserts them and resolves names to references through lookupOrCreate. Both directions
 * share the numbering in Column, whose values index companyCsvFields.
 */
#include "companycsv.h"
#include "company.h"
#include "companyrules.h"
#include "utf8Text.h"
#include "zelvoCursor.h"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <istream>
#include <map>
#include <ostream>

const std::vector<std::string> companyCsvFields = {
    "companyName", "nature",  "location", "description", "contactPerson", "telephone", "fax",
    "address",     "website", "email",    "joinDate",    "expireDate",    "visitNo",   "validEmail",
};

namespace {

// The values index companyCsvFields, the row built by exportCompanies and CsvCompany::text, so
// their order must stay that of the field names. columnCount comes out as 14, the size of that
// list.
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

// One field, quoted when it holds a separator, a quote or a line break.
void writeField(std::ostream& out, const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out << text;
        return;
    }
    // A quote inside the text is written twice, so 5" pipe, steel becomes "5"" pipe, steel", which
    // CsvReader turns back into the same text.
    out << '"';
    for (char c : text) {
        if (c == '"') {
            out << '"';
        }
        out << c;
    }
    out << '"';
}

void writeRow(std::ostream& out, const std::vector<std::string>& fields)
{
    for (size_t i = 0; i < fields.size(); i++) {
        if (i != 0) {
            out << ',';
        }
        writeField(out, fields[i]);
    }
    out << "\r\n";
}

// Every record's name by oid.
template <class T>
std::map<oid_t, std::string> namesOf()
{
    // The names are copied into the map, so callers can look them up while another cursor runs.
    std::map<oid_t, std::string> names;
    dbCursor<T> cursor;
    for (T* r = cursor.select("") > 0 ? cursor.get() : nullptr; r != nullptr; r = cursor.next()) {
        names[cursor.currentId()] = r->name;
    }
    return names;
}

// Reads RFC 4180 records: fields separated by commas, records by CRLF (or a
// lone LF), quoted fields holding anything, a doubled quote for a quote.
class CsvReader {
  public:
    explicit CsvReader(std::istream& input) : in(input)
    {
        // A spreadsheet may put these three bytes before the header. Left in place, they would
        // become part of the first field name, and the header would be refused as naming an
        // unknown field.
        if (in.peek() == 0xEF) {  // a byte order mark
            char bom[3];
            in.read(bom, 3);
            if (std::string(bom, 3) != "\xEF\xBB\xBF") {
                // The bytes belong to the text, so reading starts over. A file shorter than three
                // bytes has left the stream in a failed state, in which seekg does nothing, hence
                // clear() first. This needs a stream that can seek.
                in.clear();
                in.seekg(0);
            }
        }
    }

    // The next record and the line it starts on; false at the end. Empty
    // lines are skipped. `error` is set for a quote left open.
    bool next(std::vector<std::string>& fields, size_t& startLine, std::string& error)
    {
        fields.clear();
        int c = in.get();
        while (c == '\n' || c == '\r') {
            // The comparison adds 1 for a line feed and 0 for a carriage return, so a CRLF counts
            // as one line.
            line += c == '\n';
            c = in.get();
        }
        if (c == EOF) {
            return false;
        }
        startLine = line;
        std::string field;
        bool quoted = false;
        // The loop starts with the character already read above, which is why it has no initial
        // step. Each turn handles one character, and `quoted` decides whether commas and line
        // breaks are text or separators.
        for (;; c = in.get()) {
            if (quoted) {
                if (c == EOF) {
                    error = "a quoted field starting on line " + std::to_string(startLine) + " never ends";
                    return false;
                }
                if (c == '"') {
                    // Looking one character ahead tells a doubled quote, which stands for one
                    // quote in the text, from the quote that closes the field.
                    if (in.peek() == '"') {
                        field.push_back('"');
                        in.get();
                    } else {
                        quoted = false;
                    }
                } else {
                    // Line breaks inside quotes belong to the field but still move the count, so
                    // the rows after a field of several lines are reported at their true lines.
                    line += c == '\n';
                    field.push_back(char(c));
                }
            } else if (c == '"' && field.empty()) {
                // A quote opens a quoted field only while the field is still empty; in 5"x the
                // quote is plain text and falls to the last branch.
                quoted = true;
            } else if (c == ',') {
                fields.push_back(std::move(field));
                field.clear();
            } else if (c == '\r' || c == '\n' || c == EOF) {
                // The line feed of a CRLF is taken here, so the pair ends one record and counts as
                // one line.
                if (c == '\r' && in.peek() == '\n') {
                    in.get();
                }
                // The end of the file also ends a record, so a last row without a line break is
                // returned; the next call then finds EOF at once and returns false.
                line += c != EOF;
                fields.push_back(std::move(field));
                return true;
            } else {
                field.push_back(char(c));
            }
        }
    }

  private:
    std::istream& in;
    size_t line = 1;
};

// A file in another character set (a spreadsheet's local code page, UTF-16)
// is refused as a whole, with the way to save it as UTF-8.
std::string notUtf8(size_t line)
{
    return "line " + std::to_string(line)
        + " is not UTF-8 text: save the file as UTF-8 and import it again (in a spreadsheet: Save As, the file type "
          "\"CSV UTF-8\" or the character set \"Unicode (UTF-8)\")";
}

// A company read from a row, with its texts kept here.
struct CsvCompany {
    // Indexed by Column, not by position in the file; a column the header leaves out stays empty.
    std::vector<std::string> text;  // by column
    dbDateTime joinTime;
    dbDateTime expireTime;
    int32_t visitNo = 0;
    bool validEmail = false;
};

// The problems of one row, "; "-separated; empty when it may be stored.
std::string checkRow(const std::vector<std::string>& fields, const std::vector<int>& columnOf, CsvCompany& company)
{
    // The loop below uses one index for both vectors, so the counts have to agree before it runs.
    if (fields.size() != columnOf.size()) {
        return "has " + std::to_string(fields.size()) + " fields where the header names "
            + std::to_string(columnOf.size());
    }
    company.text.assign(columnCount, std::string());
    // columnOf maps a position in the file to a Column. With the header telephone,companyName,...
    // it starts 5, 0, so fields[0] lands in text[5] and fields[1] in text[0].
    for (size_t i = 0; i < fields.size(); i++) {
        company.text[size_t(columnOf[i])] = fields[i];
    }
    std::vector<std::string> problems;
    std::vector<std::string>& t = company.text;
    for (size_t i = 0; i < t.size(); i++) {
        // The texts are later handed on by c_str(), which would end them at the NUL and lose the
        // rest.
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
    // Index i picks both the column here and the message in requiredTexts, so the two lists must
    // keep the same order.
    const int requiredColumns[] = {colCompanyName, colDescription, colContactPerson, colTelephone};
    for (size_t i = 0; i < 4; i++) {
        if (!counts(t[size_t(requiredColumns[i])].c_str())) {
            problems.push_back(requiredTexts[i].problem);
        }
    }
    for (auto [column, date] :
         {std::pair{colJoinDate, &company.joinTime}, std::pair{colExpireDate, &company.expireTime}}) {
        // An empty date is allowed and stands for no date; only a text that is present has to
        // parse.
        if (!t[column].empty() && !parseIsoDate(t[column], *date)) {
            problems.push_back(companyCsvFields[column] + " \"" + t[column] + "\" is not a date (YYYY-MM-DD)");
        } else if (t[column].empty()) {
            *date = dbDateTime();
        }
    }
    if (!t[colVisitNo].empty()) {
        errno = 0;
        char* end = nullptr;
        long long n = strtoll(t[colVisitNo].c_str(), &end, 10);
        // strtoll passes over a leading space, so that is tested by itself. *end catches text
        // after the number, as in 12a, and errno a value too large even for long long; the range
        // test keeps the cast to int32_t exact.
        if (*end != '\0' || errno != 0 || n < 0 || n > INT32_MAX || t[colVisitNo][0] == ' ') {
            problems.push_back("visitNo \"" + t[colVisitNo] + "\" is not a number from 0 to 2147483647");
        } else {
            company.visitNo = int32_t(n);
        }
    }
    const std::string& flag = t[colValidEmail];
    if (flag == "true" || flag == "yes" || flag == "1") {
        company.validEmail = true;
    } else if (!(flag.empty() || flag == "false" || flag == "no" || flag == "0")) {
        problems.push_back("validEmail \"" + flag + "\" is not true or false");
    }
    // Names, contact persons, addresses and descriptions are stored in upper
    // case, as the web form and the desktop store them, so a search finds them.
    for (int column : {colCompanyName, colNature, colLocation, colDescription, colContactPerson, colAddress}) {
        // This comes after the checks, so the messages quote the row as it was written. The
        // upper-case nature and location are also what lookupOrCreate needs to match the keys made
        // by oidsByName.
        t[size_t(column)] = upperText(t[size_t(column)]);
    }
    std::string all;
    for (const std::string& p : problems) {
        all += (all.empty() ? "" : "; ") + p;
    }
    return all;
}

// The record of T named `name`: found, or created once.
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
    // Remembering the new oid makes later rows with the same name find it: three rows naming one
    // new nature insert it once and raise `created` by 1.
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
        // namesOf lists by ascending oid and emplace leaves an existing key alone, so of two names
        // that differ only in case the one with the lower oid is used.
        byName.emplace(upperText(name), oid);  // the first of equal names, as listed
    }
    return byName;
}

}  // namespace

std::string isoDate(dbDateTime date)
{
    if (!date.isValid()) {
        return "";
    }
    // The day is taken in local time, as parseIsoDate builds it; in UTC a local midnight could
    // fall on a neighbouring day and change on each export and import.
    time_t t = date.asTime_t();
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) {
        return "";
    }
    char text[32];
    snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

bool parseIsoDate(const std::string& text, dbDateTime& date)
{
    int y, m, d;
    char rest;
    // The %c must find nothing: a result of 4 means there was text after the day. The month is
    // limited to 1 to 12 here because it indexes daysIn below.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-'
        || sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3 || m < 1 || m > 12 || d < 1 || y < 1900) {
        return false;
    }
    // sscanf also accepts signs and blanks in front of a number, such as a month written as a
    // space and a 1, so each digit position is checked by itself.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    static const int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The bracket adds 1 for February of a leap year: February 30 in 2000 compares 30 with 28 + 1
    // and is refused. 1900 is no leap year, so its February ends at 28.
    if (d > daysIn[m - 1] + (m == 2 && leap)) {
        return false;
    }
    // From here on `date` is overwritten even when the result is false; the refusals above leave
    // it as it was.
    date = dbDateTime(y, m, d);
    return date.isValid();
}

bool exportCompanies(zelvoDatabase& db, std::ostream& out, std::string& error)
{
    std::map<oid_t, std::string> natures = namesOf<Nature>();
    std::map<oid_t, std::string> locations = namesOf<Location>();
    writeRow(out, companyCsvFields);
    dbCursor<Company> companies;
    std::vector<std::string> row(columnCount);
    // Testing `out` on each turn stops the walk at the first failed write. `row` is reused, which
    // is sound because each turn sets every column.
    for (Company* c = companies.select("") > 0 ? companies.get() : nullptr; c != nullptr && out; c = companies.next()) {
        row[colCompanyName] = c->companyName;
        // A reference with no matching record gives an empty field; the count test also keeps
        // operator[] from adding an entry.
        row[colNature] = natures.count(c->nature.getOid()) ? natures[c->nature.getOid()] : "";
        row[colLocation] = locations.count(c->location.getOid()) ? locations[c->location.getOid()] : "";
        row[colDescription] = c->description;
        row[colContactPerson] = c->contactPerson;
        row[colTelephone] = c->telephone;
        row[colFax] = c->fax;
        row[colAddress] = c->address;
        row[colWebsite] = c->website;
        row[colEmail] = c->email;
        row[colJoinDate] = isoDate(c->joinTime);
        row[colExpireDate] = isoDate(c->expireTime);
        row[colVisitNo] = std::to_string(c->visitNo);
        row[colValidEmail] = c->validEmail ? "true" : "false";
        writeRow(out, row);
    }
    // Ends the transaction the cursors read in, and does so before the stream is tested, so a
    // failed write does not leave it open.
    db.commit();
    out.flush();
    if (!out) {
        error = "cannot write the file";
        return false;
    }
    return true;
}

CsvImport importCompanies(zelvoDatabase& db, std::istream& in, const CsvProgress& progress)
{
    CsvImport result;
    CsvReader reader(in);
    std::vector<std::string> fields;
    size_t line = 0;
    // False with no error text means the input had no record at all; an open quote in the header
    // has set its own message.
    if (!reader.next(fields, line, result.error)) {
        if (result.error.empty()) {
            result.error = "the file is empty: it needs a header row naming the fields";
        }
        return result;
    }
    std::vector<int> columnOf;
    std::vector<bool> seen(columnCount, false);
    for (const std::string& name : fields) {
        if (!isStorableText(name)) {  // a NUL in the header: UTF-16
            result.error = notUtf8(line);
            return result;
        }
        // The search compares exactly, so a field name in other letter case is unknown. Ending at
        // size() means no match, and that is tested before seen[i] is read.
        size_t i = 0;
        while (i < companyCsvFields.size() && companyCsvFields[i] != name) {
            i++;
        }
        if (i == companyCsvFields.size() || seen[i]) {
            result.error = "line " + std::to_string(line) + ": the header names "
                + (i == companyCsvFields.size() ? "an unknown field \"" : "twice the field \"") + name + "\"";
            return result;
        }
        seen[i] = true;
        columnOf.push_back(int(i));
    }
    // An absent column would leave its text empty in each row and refuse them all, so it is
    // reported once for the header instead.
    for (int required : {colCompanyName, colNature, colLocation, colDescription, colContactPerson, colTelephone}) {
        if (!seen[size_t(required)]) {
            result.error = "the header does not name the field \"" + companyCsvFields[size_t(required)] + "\"";
            return result;
        }
    }
    std::vector<CsvCompany> rows;
    while (reader.next(fields, line, result.error)) {
        for (const std::string& field : fields) {
            if (!isUtf8(field)) {
                result.error = notUtf8(line);
                return result;
            }
        }
        CsvCompany company;
        std::string problem = checkRow(fields, columnOf, company);
        if (!problem.empty()) {
            result.refused.push_back({line, problem});
        } else if (result.refused.empty()) {
            // Once a row is refused nothing will be stored, so later rows are still checked for
            // their problems but no longer kept.
            rows.push_back(std::move(company));
        }
    }
    // The loop ends at an open quote as well as at the end of the file; ok() tells them apart by
    // result.error. Nothing has been inserted up to this point.
    if (!result.ok()) {
        return result;
    }

    std::map<std::string, oid_t> natures = oidsByName<Nature>();
    std::map<std::string, oid_t> locations = oidsByName<Location>();
    Company c;
    for (size_t i = 0; i < rows.size(); i++) {
        const CsvCompany& r = rows[i];
        // The nature and location are settled before the company is inserted, since it stores
        // references to them. New ones belong to the same transaction, so a rollback below removes
        // them too.
        c.nature = lookupOrCreate<Nature>(natures, r.text[colNature], result.naturesCreated);
        c.location = lookupOrCreate<Location>(locations, r.text[colLocation], result.locationsCreated);
        c.companyName = r.text[colCompanyName].c_str();
        c.description = r.text[colDescription].c_str();
        c.contactPerson = r.text[colContactPerson].c_str();
        c.telephone = r.text[colTelephone].c_str();
        c.fax = r.text[colFax].c_str();
        c.address = r.text[colAddress].c_str();
        c.website = r.text[colWebsite].c_str();
        c.email = r.text[colEmail].c_str();
        c.joinTime = r.joinTime;
        c.expireTime = r.expireTime;
        c.visitNo = r.visitNo;
        c.validEmail = r.validEmail;
        if (insert(c).isNull()) {
            db.rollback();
            result.error = "the database could not take the companies";
            return result;
        }
        // Reports after the first row, then every 256 rows, and after the last: 600 rows give 1,
        // 257, 513 and 600. Returning false at the last row still cancels, because the commit
        // comes later.
        if (progress && (i % 256 == 0 || i + 1 == rows.size()) && !progress(i + 1, rows.size())) {
            db.rollback();
            // A fresh result clears the counts of natures and locations, whose records the
            // rollback has just undone.
            result = CsvImport();
            result.cancelled = true;
            return result;
        }
    }
    if (!db.commit()) {  // the file could not grow for them (a full disk)
        result.error = "the database could not take the companies";
        return result;
    }
    result.imported = rows.size();
    return result;
}
