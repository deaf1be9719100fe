/*
 * Converts table descriptions between three forms: the descriptor records in a database, the
 * StoredTable structures, and the JSON schema lines of a dump. Reading from either source first
 * fills a flat field list in stored order and then derives the nested tree from it, while writing
 * uses the flat list alone. Both readers check what they take in and, on failure, return false
 * with a text that says which table or field is at fault.
 */
#include "storedschema.h"
#include "committedview.h"

#include <cstring>

namespace {

// The position is the type code, from bool at 0 to raw at 20; codes 10 to 18 have no name and stay
// null. Dumps carry these names, so changing one makes existing dumps unreadable.
const char* const typeNames[] = {"bool",   "int1",      "int2",  "int4",  "int8",  "real4",     "real8",
                                 "string", "reference", "array", nullptr, nullptr, nullptr,     nullptr,
                                 nullptr,  nullptr,     nullptr, nullptr, nullptr, "structure", "raw"};

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Takes the field at i with all its descendants and leaves i at the first field that is not one of
// them. This relies on the components following their parent directly. An array "a" of structures,
// listed as "a", "a[]", "a[].x", becomes a chain of three, each the component of the one before.
StoredField nestOne(const std::vector<StoredField>& flat, size_t& i)
{
    StoredField f = flat[i++];
    if (f.type == dbField::tpStructure) {
        // The dot keeps siblings apart: "position" is not taken for a component of "pos", but
        // "pos.x" is.
        while (i < flat.size() && startsWith(flat[i].name, f.name + ".")) {
            f.components.push_back(nestOne(flat, i));
        }
    } else if (f.type == dbField::tpArray && i < flat.size() && flat[i].name == f.name + "[]") {
        // An array has at most one component, its element, which brings its own components along.
        f.components.push_back(nestOne(flat, i));
    }
    return f;
}

// The NUL-terminated string `s` (size with the NUL, offset from `unit`),
// when it lies inside [unit, end); null otherwise.
const char* storedString(const byte* unit, const byte* end, const dbVarying& s)
{
    size_t room = size_t(end - unit);
    // The order matters: the offset is compared first so that the subtraction cannot wrap, and the
    // last byte is read only once it is known to lie inside. With 100 bytes of room, offset 90 and
    // size 10 pass, while size 11 is refused.
    if (s.size == 0 || s.offs > room || s.size > room - s.offs || unit[s.offs + s.size - 1] != '\0') {
        return nullptr;
    }
    return reinterpret_cast<const char*>(unit + s.offs);
}

}  // namespace

const char* fieldTypeName(uint32_t type)
{
    return type < sizeof typeNames / sizeof typeNames[0] && typeNames[type] != nullptr ? typeNames[type] : "?";
}

int fieldTypeCode(const std::string& name)
{
    for (size_t i = 0; i < sizeof typeNames / sizeof typeNames[0]; i++) {
        // The gaps are skipped because comparing a string with a null pointer is undefined.
        if (typeNames[i] != nullptr && name == typeNames[i]) {
            return int(i);
        }
    }
    return -1;
}

std::vector<StoredField> nestFields(const std::vector<StoredField>& flat)
{
    std::vector<StoredField> top;
    // No increment here: nestOne moves i past each field it takes.
    for (size_t i = 0; i < flat.size();) {
        top.push_back(nestOne(flat, i));
    }
    return top;
}

// Follows the metatable's row chain, one descriptor record per table. Tables are appended as they
// are read, so after a failure the list may hold those that came before the damaged one.
bool readStoredSchema(const CommittedView& view, std::vector<StoredTable>& tables, std::string& problem)
{
    const dbTable* meta = reinterpret_cast<const dbTable*>(view.record(dbMetatableId));
    if (meta == nullptr) {
        problem = "the metatable's record is missing";
        return false;
    }
    oid_t t = meta->firstRecord;
    // Bounded by the row count, so a looping chain of descriptors still ends.
    for (uint32_t n = 0; n < meta->nRows; n++) {
        const byte* rec = view.record(t);
        // The size must cover a whole dbTable before any of its members is read.
        if (rec == nullptr || reinterpret_cast<const dbRecord*>(rec)->size < sizeof(dbTable)) {
            problem = "the descriptor record #" + std::to_string(t) + " is missing or damaged";
            return false;
        }
        const dbTable* desc = reinterpret_cast<const dbTable*>(rec);
        const byte* end = rec + desc->header.size;
        StoredTable table;
        table.id = t;
        const char* name = storedString(rec, end, desc->name);
        // The field array must be aligned and end inside the record before it is indexed. The sum
        // is done in size_t, since the 32-bit offset and count could wrap in a narrower type.
        if (name == nullptr || desc->fields.offs % alignof(dbField) != 0
            || size_t(desc->fields.offs) + size_t(desc->fields.size) * sizeof(dbField) > desc->header.size) {
            problem = "the descriptor record #" + std::to_string(t) + " is damaged";
            return false;
        }
        table.name = name;
        table.fixedSize = desc->fixedSize;
        table.nRows = desc->nRows;
        table.firstRecord = desc->firstRecord;
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            const dbField* f = reinterpret_cast<const dbField*>(rec + desc->fields.offs) + i;
            // A field's strings are placed relative to the field itself, not to the record, so
            // each check measures the room from here to the record's end.
            const byte* base = reinterpret_cast<const byte*>(f);
            const char* fieldName = storedString(base, end, f->name);
            const char* refTable = storedString(base, end, f->tableName);
            const char* inverse = storedString(base, end, f->inverse);
            if (fieldName == nullptr || refTable == nullptr || inverse == nullptr
                || f->offset % dbField::storedAlignment(f->type) != 0) {
                problem = "a field of table " + table.name + " is damaged";
                return false;
            }
            StoredField sf;
            sf.name = fieldName;
            sf.type = f->type;
            sf.offset = f->offset;
            sf.size = f->size;
            sf.refTable = refTable;
            sf.inverse = inverse;
            // Only the presence of an index is kept; its oid has a meaning in this database alone.
            sf.hashed = f->hashTable != 0;
            sf.ttree = f->tTree != 0;
            table.flat.push_back(sf);
        }
        table.fields = nestFields(table.flat);
        tables.push_back(std::move(table));
        t = desc->header.next;
    }
    return true;
}

// The ordered JSON type keeps the members in the order they are set, so equal tables give equal
// lines. Empty optional members are left out, and parseSchemaLine reads their absence as empty. A
// type without a name is written as "?", which parseSchemaLine refuses.
nlohmann::ordered_json schemaLine(const StoredTable& table)
{
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const StoredField& f : table.flat) {
        nlohmann::ordered_json j;
        j["name"] = f.name;
        j["type"] = fieldTypeName(f.type);
        j["offset"] = f.offset;
        j["size"] = f.size;
        if (!f.refTable.empty()) {
            j["refTable"] = f.refTable;
        }
        if (!f.inverse.empty()) {
            j["inverse"] = f.inverse;
        }
        if (f.hashed || f.ttree) {
            nlohmann::ordered_json index = nlohmann::ordered_json::array();
            if (f.hashed) {
                index.push_back("hash");
            }
            if (f.ttree) {
                index.push_back("ttree");
            }
            j["index"] = index;
        }
        fields.push_back(j);
    }
    nlohmann::ordered_json line;
    line["table"] = table.name;
    line["rows"] = table.nRows;
    line["fixedSize"] = table.fixedSize;
    line["fields"] = fields;
    return line;
}

namespace {

using json = nlohmann::json;

// The member `key` of the object `j` as a string; false when it is absent
// (`out` left empty) and `required`, or not a string.
bool textMember(const json& j, const char* key, bool required, std::string& out, std::string& problem)
{
    auto it = j.find(key);
    if (it == j.end()) {
        problem = required ? std::string("\"") + key + "\" is missing" : "";
        return !required;
    }
    if (!it->is_string()) {
        problem = std::string("\"") + key + "\" is not a string";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

// The member `key` of `j` as an integer from 0 to 2^32 - 1.
bool countMember(const json& j, const char* key, uint32_t& out, std::string& problem)
{
    auto it = j.find(key);
    // The parser stores a literal as unsigned only if it is a whole number without a sign, so -1
    // and 1.0 fail here. The value is read as 64 bits, so 4294967296 is refused instead of being
    // cut to 0.
    if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) {
        problem = std::string("\"") + key + "\" is not a whole number from 0 to 4294967295";
        return false;
    }
    out = it->get<uint32_t>();
    return true;
}

// How deep a qualified name nests: one level per "." and per "[]".
size_t nestingOf(const std::string& name)
{
    size_t levels = 0;
    for (size_t i = 0; i < name.size(); i++) {
        // The name "a[].b" gives 2, one for the brackets and one for the dot.
        levels += name[i] == '.' || (name[i] == '[' && name.compare(i, 2, "[]") == 0);
    }
    return levels;
}

// Checks one field's form only; whether its offset, size and references fit the rest of the table
// is not judged here.
bool parseField(const json& j, StoredField& f, std::string& problem)
{
    if (!j.is_object()) {
        problem = "a field is not an object";
        return false;
    }
    std::string type;
    // The name is read first, so that a problem with a later member can say which field it belongs
    // to.
    if (!textMember(j, "name", true, f.name, problem) || !textMember(j, "type", true, type, problem)
        || !countMember(j, "offset", f.offset, problem) || !countMember(j, "size", f.size, problem)
        || !textMember(j, "refTable", false, f.refTable, problem)
        || !textMember(j, "inverse", false, f.inverse, problem)) {
        problem = "field " + (f.name.empty() ? std::string("?") : f.name) + ": " + problem;
        return false;
    }
    int code = fieldTypeCode(type);
    if (code < 0) {
        problem = "field " + f.name + " has the unknown type \"" + type + "\"";
        return false;
    }
    f.type = uint32_t(code);
    // The nesting is limited because nestOne recurses once per level, and a long enough name could
    // otherwise exhaust the stack.
    if (f.name.empty() || nestingOf(f.name) > maxStoredNesting) {
        problem = f.name.empty()
            ? "a field has no name"
            : "field " + f.name + " is nested deeper than " + std::to_string(maxStoredNesting) + " levels";
        return false;
    }
    auto index = j.find("index");
    if (index == j.end()) {
        return true;
    }
    if (!index->is_array()) {
        problem = "field " + f.name + ": \"index\" is not a list of index kinds";
        return false;
    }
    // An entry that is not a string equals neither name and is refused too; a repeated kind just
    // sets its flag again.
    for (const json& kind : *index) {
        if (kind == "hash") {
            f.hashed = true;
        } else if (kind == "ttree") {
            f.ttree = true;
        } else {
            problem = "field " + f.name + " names an unknown index kind (known: \"hash\", \"ttree\")";
            return false;
        }
    }
    return true;
}

}  // namespace

// Expects a fresh table, since fields are appended to whatever the flat list already holds.
bool parseSchemaLine(const nlohmann::json& line, StoredTable& table, std::string& problem)
{
    if (!line.is_object() || !textMember(line, "table", true, table.name, problem)
        || !countMember(line, "rows", table.nRows, problem)
        || !countMember(line, "fixedSize", table.fixedSize, problem)) {
        problem = "malformed table description: " + (problem.empty() ? "not an object" : problem);
        return false;
    }
    auto fields = line.find("fields");
    if (fields == line.end() || !fields->is_array()) {
        problem = "table " + table.name + ": \"fields\" is not a list";
        return false;
    }
    for (const json& j : *fields) {
        StoredField f;
        if (!parseField(j, f, problem)) {
            problem = "table " + table.name + ": " + problem;
            return false;
        }
        table.flat.push_back(f);
    }
    // Nested only now, when every name has passed the depth check that bounds the recursion.
    table.fields = nestFields(table.flat);
    return true;
}
