/*
 * Writes the committed state as lines of JSON: a format line, a schema line for each chosen table,
 * then for each table a line naming it and one array per record. dumpView reads the stored schema,
 * lets Dumper number the rows of every table, and then prints. Numbering must come first, because
 * a reference is written as the row position of its target, and because printing follows the same
 * chains without checking them again. Field values are appended to one line buffer through the
 * mutual recursion of value and level.
 */
#include "dbdump.h"
#include "committedview.h"
#include "storedschema.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

using json = nlohmann::ordered_json;

// Decides whether stored bytes can be a JSON string or must go out as hex. Beyond the bit patterns
// it rejects overlong forms, surrogates and code points above 0x10FFFF. The bytes C0 80 decode to
// 0 with length 2, which is below 0x80 and so overlong. Empty input is valid.
bool validUtf8(const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid; testing here keeps the loop below
        // from reading past n.
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

// Record values are written straight into the line (a JSON value per field,
// as nlohmann::json would write it), which is several times faster than
// building a document per record.
void hexValue(const unsigned char* s, size_t n, std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out += "{\"hex\":\"";
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[s[i] >> 4]);
        out.push_back(digits[s[i] & 15]);
    }
    out += "\"}";
}

// A JSON string of valid UTF-8 bytes: runs that need no escape are copied whole.
void stringValue(const char* s, size_t n, std::string& out)
{
    static const char digits[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        if (ch >= 0x20 && ch != '"' && ch != '\\') {
            continue;
        }
        // Flushes the plain bytes before this one and restarts the run after it. For a"b the quote
        // at 1 flushes a, run becomes 2, and the append after the loop adds b.
        out.append(s + run, i - run);
        run = i + 1;
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(digits[ch >> 4]);
            out.push_back(digits[ch & 15]);
        }
    }
    out.append(s + run, n - run);
    out.push_back('"');
}

// to_chars ignores the locale and writes the shortest digits that read back as the same value. It
// adds no terminator, hence the append up to its end pointer.
template <class T>
void numberValue(T v, std::string& out)
{
    char text[32];
    auto end = std::to_chars(text, text + sizeof text, v).ptr;
    out.append(text, end);
}

// JSON has no number for NaN or the infinities, so they become strings. A 4-byte real arrives here
// widened to double and is printed with the digits of that double: 0.1f gives 0.10000000149011612.
void realValue(double v, std::string& out)
{
    if (std::isnan(v)) {
        out += "\"NaN\"";
    } else if (std::isinf(v)) {
        out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    } else {
        numberValue(v, out);
    }
}

template <class T>
T load(const byte* p)
{
    // Copying the bytes avoids an unaligned or wrongly typed read through the pointer.
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// Where each record of every table stands in its table's row order.
struct RowPlace {
    size_t table;
    uint32_t position;
};

// Holds references to the view and the tables, so both must outlive it. mapRows must succeed
// before dumpRecords is called.
class Dumper {
  public:
    Dumper(const CommittedView& v, const std::vector<StoredTable>& t) : view(v), tables(t) {}

    bool mapRows(std::string& problem);
    bool dumpRecords(const StoredTable& table, FILE* out, std::string& problem);
    // Counts the nonzero references written as null, summed over all dumpRecords calls.
    size_t dangling = 0;

  private:
    const CommittedView& view;
    const std::vector<StoredTable>& tables;
    std::unordered_map<oid_t, RowPlace> places;
    // End of the record being printed. dumpRecords sets it for each record, and nested values at
    // every depth are checked against it.
    const byte* recordEnd = nullptr;

    bool value(const StoredField& f, const byte* unit, std::string& out);
    bool level(const std::vector<StoredField>& fields, const byte* unit, std::string& out);
};

// Walks each table's chain for exactly nRows steps. An oid met a second time makes emplace fail,
// which catches both a loop and a record shared by two tables. After the last row the link must be
// 0.
bool Dumper::mapRows(std::string& problem)
{
    for (size_t t = 0; t < tables.size(); t++) {
        oid_t r = tables[t].firstRecord;
        for (uint32_t i = 0; i < tables[t].nRows; i++) {
            const byte* rec = view.record(r);
            if (rec == nullptr || !places.emplace(r, RowPlace{t, i}).second) {
                problem = "the row chain of table " + tables[t].name + " is damaged at record #" + std::to_string(r);
                return false;
            }
            r = reinterpret_cast<const dbRecord*>(rec)->next;
        }
        if (r != 0) {
            problem = "table " + tables[t].name + " holds more records than it counts";
            return false;
        }
    }
    return true;
}

// Appends one field as JSON, or returns false when its bytes do not fit the record. Offsets count
// from unit, which is the start of the record or of the enclosing array element.
bool Dumper::value(const StoredField& f, const byte* unit, std::string& out)
{
    // A structure needs no bytes of its own because its components are checked one by one. Strings
    // and arrays need their 8-byte size and offset pair here; their contents are checked in their
    // own cases.
    size_t width = f.type == dbField::tpStructure                   ? 0
        : f.type == dbField::tpString || f.type == dbField::tpArray ? 8
                                                                    : f.size;
    if (unit + f.offset + width > recordEnd) {
        return false;
    }
    const byte* p = unit + f.offset;
    switch (f.type) {
    case dbField::tpBool:
        out += *p != 0 ? "true" : "false";
        return true;
    case dbField::tpInt1:
        numberValue(int(load<int8_t>(p)), out);
        return true;
    case dbField::tpInt2:
        numberValue(int(load<int16_t>(p)), out);
        return true;
    case dbField::tpInt4:
        numberValue(load<int32_t>(p), out);
        return true;
    case dbField::tpInt8:
        numberValue(load<int64_t>(p), out);
        return true;
    case dbField::tpReal4:
        realValue(load<float>(p), out);
        return true;
    case dbField::tpReal8:
        realValue(load<double>(p), out);
        return true;
    case dbField::tpRawBinary:
        hexValue(p, f.size, out);
        return true;
    case dbField::tpReference: {
        oid_t target = load<oid_t>(p);
        // Zero is a plain null and is not counted. A target that has no row, or whose row is in a
        // table other than refTable, is written as null too but counted as dangling. A reference
        // to the fourth row gives 3.
        auto it = target == 0 ? places.end() : places.find(target);
        if (it == places.end() || tables[it->second.table].name != f.refTable) {
            dangling += target != 0;
            out += "null";
        } else {
            numberValue(it->second.position, out);
        }
        return true;
    }
    case dbField::tpString: {
        dbVarying s = load<dbVarying>(p);
        size_t room = size_t(recordEnd - unit);
        // The offset is compared first so that the subtraction cannot wrap. With room 100 and
        // offset 90, size 10 passes and 11 fails.
        if (s.size == 0 || s.offs > room || s.size > room - s.offs) {
            return false;
        }
        const unsigned char* chars = unit + s.offs;
        // The text ends at the first zero byte, or at the stored size if there is none.
        size_t n = strnlen(reinterpret_cast<const char*>(chars), s.size);
        if (validUtf8(chars, n)) {
            stringValue(reinterpret_cast<const char*>(chars), n, out);
        } else {
            hexValue(chars, n, out);
        }
        return true;
    }
    case dbField::tpArray: {
        dbVarying a = load<dbVarying>(p);
        if (a.size == 0) {
            out += "[]";
            return true;
        }
        if (f.components.empty()) {
            return false;
        }
        const StoredField& elem = f.components[0];
        size_t room = size_t(recordEnd - unit);
        // Dividing the room avoids an overflow in count times element size, and the zero test
        // guards the division. With room 100, offset 40 and 8-byte elements, 60 / 8 allows 7
        // elements.
        if (elem.size == 0 || a.offs > room || a.size > (room - a.offs) / elem.size
            || a.offs % dbField::storedAlignment(elem.type) != 0) {
            return false;
        }
        out.push_back('[');
        for (uint32_t i = 0; i < a.size; i++) {
            if (i != 0) {
                out.push_back(',');
            }
            // The element's start becomes the new unit, so offsets inside it count from there.
            if (!value(elem, unit + a.offs + size_t(i) * elem.size, out)) {
                return false;
            }
        }
        out.push_back(']');
        return true;
    }
    case dbField::tpStructure:
        // The unit stays the same: component offsets count from the enclosing unit, not from the
        // structure.
        return level(f.components, unit, out);
    default:
        return false;
    }
}

// Values carry no field names, so their order in the array is what identifies them.
bool Dumper::level(const std::vector<StoredField>& fields, const byte* unit, std::string& out)
{
    out.push_back('[');
    for (size_t i = 0; i < fields.size(); i++) {
        if (i != 0) {
            out.push_back(',');
        }
        if (!value(fields[i], unit, out)) {
            return false;
        }
    }
    out.push_back(']');
    return true;
}

bool Dumper::dumpRecords(const StoredTable& table, FILE* out, std::string& problem)
{
    fprintf(out, "%s\n", json{{"records", table.name}}.dump().c_str());
    oid_t r = table.firstRecord;
    std::string line;
    for (uint32_t i = 0; i < table.nRows; i++) {
        // Not tested for null: mapRows has already followed this chain under the same transaction.
        const byte* rec = view.record(r);
        recordEnd = rec + reinterpret_cast<const dbRecord*>(rec)->size;
        line.clear();
        if (!level(table.fields, rec, line)) {
            problem = "record #" + std::to_string(r) + " of table " + table.name + " is damaged";
            return false;
        }
        line.push_back('\n');
        // The line is written once it is complete, so a damaged record leaves no partial line,
        // though earlier lines stay in the output.
        if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
            problem = "cannot write the dump";
            return false;
        }
        r = reinterpret_cast<const dbRecord*>(rec)->next;
    }
    return true;
}

}  // namespace

// The caller must keep the view valid throughout. Schema, names and row chains are checked before
// the first byte is written. Tables come out in the order of names, a repeated name is dumped
// again, and an empty list means all tables.
ToolError dumpView(const CommittedView& view, const std::vector<std::string>& names, FILE* out, size_t& dangling)
{
    std::vector<StoredTable> tables;
    std::string problem;
    if (!view.sound() || !readStoredSchema(view, tables, problem)) {
        return ToolError::cannotRead("the database is damaged: " + (problem.empty() ? "bad root" : problem));
    }
    std::vector<const StoredTable*> chosen;
    for (const std::string& name : names) {
        const StoredTable* found = nullptr;
        for (const StoredTable& t : tables) {
            found = t.name == name ? &t : found;
        }
        if (found == nullptr) {
            return ToolError::refused("no table named " + name);
        }
        chosen.push_back(found);
    }
    if (names.empty()) {
        for (const StoredTable& t : tables) {
            chosen.push_back(&t);
        }
    }
    Dumper dumper(view, tables);
    // Rows of all tables are mapped, not just the chosen ones, since a reference may lead to a
    // table that is not dumped.
    if (!dumper.mapRows(problem)) {
        return ToolError::cannotRead("the database is damaged: " + problem);
    }
    fprintf(out, "%s\n", json{{"format", "zelvo-dump"}, {"version", 1}}.dump().c_str());
    for (const StoredTable* t : chosen) {
        fprintf(out, "%s\n", schemaLine(*t).dump().c_str());
    }
    for (const StoredTable* t : chosen) {
        if (!dumper.dumpRecords(*t, out, problem)) {
            // The message text tells an output failure from damage, so it must stay identical to
            // the one set in dumpRecords.
            return problem == "cannot write the dump" ? ToolError::refused(problem)
                                                      : ToolError::cannotRead("the database is damaged: " + problem);
        }
    }
    dangling = dumper.dangling;
    // Buffered output may fail as late as this flush, and ferror still reports an earlier failed
    // write.
    if (fflush(out) != 0 || ferror(out)) {
        return ToolError::refused(systemError("cannot write the dump", errno));
    }
    return {};
}

ToolError dumpDatabase(dbDatabase& db, const std::vector<std::string>& tables, FILE* out, size_t& dangling)
{
    if (!db.beginTransaction(false)) {
        return ToolError::cannotRead("cannot read the database");
    }
    // The temporary view lives until dumpView returns, inside the read transaction, which the
    // commit below ends on failure as well.
    ToolError result = dumpView(CommittedView(db), tables, out, dangling);
    db.commit();
    return result;
}
