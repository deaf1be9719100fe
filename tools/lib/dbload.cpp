#include "dbload.h"
#include "committedview.h"
#include "dumplines.h"
#include "storedschema.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// The application image of an array member (the layout of dbAnyArray).
struct RawArray {
    uint32_t len;
    void* data;
    uint32_t allocated;
};
// externalArray() and put() write a RawArray where the library expects a dbAnyArray, so the two
// must agree member by member, not only in size.
static_assert(sizeof(RawArray) == sizeof(dbAnyArray));

// The loader's arrays always point at storage it keeps itself.
void externalArray(dbAnyArray* array, void* elements, size_t n)
{
    RawArray* a = reinterpret_cast<RawArray*>(array);
    a->len = uint32_t(n);
    a->data = elements;
    a->allocated = 0;
}

// The table descriptor constructor asks a function without arguments for
// the field list: it hands over the list being built.
thread_local dbFieldDescriptor* pendingFields = nullptr;
// Returns the list that describe() has set for the constructor call under way, and null outside
// that call.
dbFieldDescriptor* takePendingFields()
{
    return pendingFields;
}

// A dump the loader refuses: `status` is toolCannotRead for one that is no
// well-formed dump, toolRefused for values that do not fit their fields.
struct LoadError {
    std::string message;
    int status = toolRefused;
};

// The file could not grow for the load (a full disk): the engine reported it.
struct DiskFull {};

LoadError malformed(std::string message)
{
    return {std::move(message), toolCannotRead};
}

// How deep a line of the dump may nest JSON arrays and objects. A record is
// one array whose fields nest at most maxStoredNesting levels; a deeper line
// is refused before it is parsed, so that no step (parsing, messages,
// destruction) ever walks an unbounded depth.
const size_t maxLineNesting = maxStoredNesting + 8;

// Whether the JSON text `line` nests arrays and objects at most `limit`
// deep (brackets inside strings do not count).
bool nestsAtMost(const std::string& line, size_t limit)
{
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (inString) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            depth--;
        }
    }
    return true;
}

// Line `lineNo` of the dump as JSON.
json parseLine(const std::string& line, size_t lineNo)
{
    std::string where = "line " + std::to_string(lineNo) + ": ";
    if (!nestsAtMost(line, maxLineNesting)) {
        throw malformed(where + "nested deeper than " + std::to_string(maxLineNesting) + " levels");
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        throw malformed(where + "not a JSON value");
    }
    return j;
}

// A value in a message: its type, and a number or a truth value itself. A
// value's text is never copied whole into a message.
std::string found(const json& v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return v.dump();
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array of " + std::to_string(v.size()) + " values";
    case json::value_t::object:
        return "an object";
    default:
        return "a value of no known type";
    }
}

// The string member `key` of `j`, or "" when `j` is no object or the member
// no string.
std::string textOf(const json& j, const char* key)
{
    auto it = j.is_object() ? j.find(key) : j.end();
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The next line of the dump, line `lineNo`; false at its end.
bool nextLine(DumpLines& dump, std::string& line, size_t lineNo)
{
    bool got = dump.next(line);
    if (!dump.problem().empty()) {
        throw malformed("line " + std::to_string(lineNo) + ": " + dump.problem());
    }
    return got;
}

void seekLine(DumpLines& dump, off_t offset)
{
    if (!dump.seek(offset)) {
        throw malformed(dump.problem());
    }
}

// Size and alignment of a field's member in the loader's object image.
struct Slot {
    size_t size;
    size_t align;
};

// Looks through structure components and array elements too, since put() must know whether an
// array has to wait for the second pass.
bool holdsReference(const StoredField& f)
{
    if (f.type == dbField::tpReference) {
        return true;
    }
    for (const StoredField& c : f.components) {
        if (holdsReference(c)) {
            return true;
        }
    }
    return false;
}

// A structure carries the union of its components' index kinds: one hashed and one ttree component
// give Hashed | Indexed. Elements of an array add nothing.
int indexKinds(const StoredField& f)
{
    int kinds = (f.hashed ? Hashed : 0) | (f.ttree ? Indexed : 0);
    for (const StoredField& c : f.components) {
        kinds |= f.type == dbField::tpStructure ? indexKinds(c) : 0;
    }
    return kinds;
}

// One table of the dump: its schema, the descriptor built from it, where its
// records lie in the input and the oids they got.
struct LoadTable {
    StoredTable schema;
    std::unique_ptr<dbTableDescriptor> desc;
    size_t objectSize = 0;
    size_t schemaLine = 0;  // the line number of its description
    size_t firstLine = 0;   // the line number of its first record
    off_t firstOffset = 0;  // where that line starts in the dump
    std::vector<oid_t> oids;
    bool loaded = false;  // every row inserted: references to it resolve
    // For each top-level field that names an inverse (by its place among
    // the fields): the (row, referenced row) pairs the dump gives it.
    std::map<size_t, std::vector<std::pair<uint32_t, uint32_t>>> inverseLinks;
    // Rows inserted with references left for the second pass.
    struct Revisit {
        uint32_t row;
        off_t offset;
    };
    std::vector<Revisit> revisit;
};

class Loader {
  public:
    std::vector<LoadTable> tables;

    void describe();
    void resolveReferences();
    void checkLayouts();
    void checkLayout(const LoadTable& t);
    // The object image of a record line. The first pass resolves references
    // to tables loaded already only, and leaves every array that holds
    // references empty; it returns whether the row needs the second pass.
    bool buildObject(LoadTable& t, const json& row, bool withReferences, std::vector<byte>& object);
    // The order of the first pass: a table after those its references name,
    // where no cycle stands in the way.
    std::vector<LoadTable*> insertionOrder();
    // Notes the references of row `r` of `t` whose fields name an inverse.
    void noteInverseLinks(LoadTable& t, uint32_t r, const json& row);
    // Refuses a dump whose inverse pairs disagree: a record that refers to
    // another that does not refer back. The engine takes both sides as they
    // come, so the file would keep the disagreement.
    void checkInverseLinks();
    void clearKeep()
    {
        strings.clear();
        buffers.clear();
    }

  private:
    // Reference fields with the names of their target tables, gathered by makeField(). A target's
    // descriptor may not exist yet at that point, as tables can refer to one another, so
    // resolveReferences() fills in the pointers later.
    std::vector<std::pair<dbFieldDescriptor*, std::string>> refTargets;
    // Object images hold c_str() pointers into these strings. A deque does not move its elements
    // when it grows at the end; a vector would, and short strings kept inside the object would
    // leave dangling pointers.
    std::deque<std::string> strings;
    std::deque<std::vector<byte>> buffers;
    // withRefs and deferred belong to the buildObject() call under way: it sets both before
    // descending, put() reads the first and raises the second.
    bool withRefs = false;
    bool deferred = false;

    Slot slotOf(const StoredField& f);
    dbFieldDescriptor* makeField(const StoredField& f, const std::string& shortName, size_t offset, size_t size);
    dbFieldDescriptor* makeLevel(const std::vector<StoredField>& fields, const std::string& prefix, size_t& size,
                                 size_t& align);
    void put(const dbFieldDescriptor* fd, const StoredField& f, const json& v, byte* base);
    // `name`: the structure's, or "" for the record itself.
    void putLevel(const dbFieldDescriptor* first, const std::vector<StoredField>& fields, const json& v, byte* base,
                  const std::string& name);
    LoadTable& tableNamed(const std::string& name);
};

// Gives sizes in memory, not in the stored record: a string is a pointer, an array a RawArray. A
// structure is padded as a C++ struct: bool, int8, bool take bytes 0, 8 to 15 and 16, and 17 is
// rounded up to 24. makeLevel() places members by the same rule, so the two must change together.
Slot Loader::slotOf(const StoredField& f)
{
    switch (f.type) {
    case dbField::tpBool:
    case dbField::tpInt1:
        return {1, 1};
    case dbField::tpInt2:
        return {2, 2};
    case dbField::tpInt4:
    case dbField::tpReal4:
    case dbField::tpReference:
        return {4, 4};
    case dbField::tpInt8:
    case dbField::tpReal8:
        return {8, 8};
    case dbField::tpString:
        return {sizeof(const char*), alignof(const char*)};
    case dbField::tpArray:
        return {sizeof(RawArray), alignof(RawArray)};
    case dbField::tpStructure: {
        size_t size = 0, align = 1;
        for (const StoredField& c : f.components) {
            Slot s = slotOf(c);
            size = dbRoundUp(size, s.align) + s.size;
            align = std::max(align, s.align);
        }
        return {dbRoundUp(size, align), align};
    }
    default:  // refused by validate
        return {1, 1};
    }
}

dbFieldDescriptor* Loader::makeField(const StoredField& f, const std::string& shortName, size_t offset, size_t size)
{
    const char* inverse = f.inverse.empty() ? nullptr : f.inverse.c_str();
    dbFieldDescriptor* fd = new dbFieldDescriptor(shortName.c_str(), offset, size, indexKinds(f), inverse);
    switch (f.type) {
    case dbField::tpString:
        dbFieldType<const char*>::describe(fd);
        break;
    case dbField::tpReference:
        fd->type = dbField::tpReference;
        refTargets.emplace_back(fd, f.refTable);
        break;
    case dbField::tpArray: {
        fd->type = dbField::tpArray;
        // In the stored record an array is an 8-byte header aligned to 4, while its member in the
        // object image has the size of a RawArray, passed in as size.
        fd->storedSize = 8;
        fd->alignment = 4;
        fd->setArray = &externalArray;
        // The element descriptor has offset 0 because put() itself steps the base from element to
        // element.
        fd->components = makeField(f.components[0], "[]", 0, slotOf(f.components[0]).size);
        break;
    }
    case dbField::tpStructure: {
        size_t levelSize = 0, align = 1;
        fd->type = dbField::tpStructure;
        // Offsets inside the structure start again at 0, since put() passes the structure's own
        // address as the base. The prefix lets makeLevel() cut the qualified names down to the
        // short ones.
        fd->components = makeLevel(f.components, f.name + ".", levelSize, align);
        break;
    }
    default:
        fd->type = f.type;
        break;
    }
    return fd;
}

// Lays out one level of fields and links their descriptors as siblings in dump order. The caller
// passes size 0 and align 1; a bool followed by an int4 gets offsets 0 and 4 and leaves size 8.
// With prefix "a." the field "a.x" is named "x". The final size is not padded here; slotOf() does
// that for a structure.
dbFieldDescriptor* Loader::makeLevel(const std::vector<StoredField>& fields, const std::string& prefix, size_t& size,
                                     size_t& align)
{
    dbFieldDescriptor* first = nullptr;
    for (const StoredField& f : fields) {
        Slot s = slotOf(f);
        size_t offset = dbRoundUp(size, s.align);
        dbFieldDescriptor* fd = makeField(f, f.name.substr(prefix.size()), offset, s.size);
        if (first == nullptr) {
            first = fd;
        } else {
            first->append(fd);
        }
        size = offset + s.size;
        align = std::max(align, s.align);
    }
    return first;
}

// Refuses, before anything is built, what the loader cannot describe.
// `inArray`: the field is an array's element.
void validate(const StoredField& f, bool inArray)
{
    switch (f.type) {
    case dbField::tpArray:
        if (f.components.size() != 1 || f.components[0].type == dbField::tpStructure
            || f.components[0].type == dbField::tpArray) {
            throw LoadError{"array " + f.name + ": the loader builds arrays of plain values, strings and references"};
        }
        break;
    case dbField::tpStructure:
        if (f.components.empty()) {
            throw LoadError{"structure " + f.name + " has no components"};
        }
        break;
    case dbField::tpRawBinary:
        throw LoadError{"field " + f.name + " is raw binary, which the loader cannot build"};
    default:
        if (f.type > dbField::tpArray) {
            throw LoadError{"field " + f.name + " has an unknown type"};
        }
        break;
    }
    if ((f.hashed || f.ttree) && (inArray || f.type == dbField::tpArray || f.type == dbField::tpStructure)) {
        throw LoadError{"field " + f.name
                        + " cannot have an index: indices are kept for plain values, strings and "
                          "references outside arrays"};
    }
    for (const StoredField& c : f.components) {
        validate(c, inArray || f.type == dbField::tpArray);
    }
}

// The table a reference field (or an array of references) points into; ""
// for other fields.
const std::string& targetOf(const StoredField& f)
{
    static const std::string none;
    if (f.type == dbField::tpReference) {
        return f.refTable;
    }
    if (f.type == dbField::tpArray && f.components.size() == 1 && f.components[0].type == dbField::tpReference) {
        return f.components[0].refTable;
    }
    return none;
}

const StoredField* topField(const StoredTable& t, const std::string& name)
{
    for (const StoredField& f : t.fields) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

const StoredTable* findTable(const std::vector<LoadTable>& tables, const std::string& name)
{
    for (const LoadTable& t : tables) {
        if (t.schema.name == name) {
            return &t.schema;
        }
    }
    return nullptr;
}

// Refuses what the engine could not take from the description of table `t`:
// a name given twice, a field the loader cannot build, a reference to a
// table the dump does not hold, an inverse that is not a pair. Every field
// that names an inverse must be a top-level reference (or array of
// references) whose target table has a top-level field of that name, which
// points back and names it as its own inverse: the engine keeps such pairs in
// step and takes nothing else.
void checkSchema(const LoadTable& t, const std::vector<LoadTable>& tables)
{
    if (t.schema.name.empty()) {
        throw LoadError{"a table has no name"};
    }
    if (t.schema.fields.empty()) {
        throw LoadError{"table " + t.schema.name + " has no fields"};
    }
    for (const StoredField& f : t.schema.fields) {
        validate(f, false);
    }
    std::set<std::string> names;
    for (const StoredField& f : t.schema.flat) {
        std::string field = "table " + t.schema.name + ": field " + f.name;
        if (!names.insert(f.name).second) {
            throw LoadError{field + " comes twice"};
        }
        if (f.type == dbField::tpReference && findTable(tables, f.refTable) == nullptr) {
            throw LoadError{field + " refers to table " + f.refTable + ", which the dump does not hold"};
        }
        if (f.inverse.empty()) {
            continue;
        }
        const StoredField* own = topField(t.schema, f.name);
        if (own == nullptr || targetOf(*own).empty()) {
            throw LoadError{field + " names an inverse but is no reference or array of references of the table"};
        }
        const StoredTable* target = findTable(tables, targetOf(*own));
        const StoredField* back = target != nullptr ? topField(*target, f.inverse) : nullptr;
        if (back == nullptr) {
            throw LoadError{field + " names the inverse " + f.inverse + ", which table " + targetOf(*own)
                            + " does not have"};
        }
        if (targetOf(*back) != t.schema.name || back->inverse != f.name) {
            throw LoadError{field + " names the inverse " + target->name + "." + f.inverse
                            + ", which does not refer back to it"};
        }
    }
}

// Puts the line of table `t`'s description in front of a refusal.
template <class Step>
void forTable(const LoadTable& t, Step step)
{
    try {
        step();
    } catch (LoadError& e) {
        e.message = "line " + std::to_string(t.schemaLine) + ": " + e.message;
        throw;
    }
}

void Loader::describe()
{
    for (const LoadTable& t : tables) {
        forTable(t, [&] { checkSchema(t, tables); });
    }
    // Declared tables join the front of the chain and open adds them in chain
    // order: describing them last to first stores them in the dump's order.
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
        size_t size = 0, align = 1;
        pendingFields = makeLevel(t->schema.fields, "", size, align);
        t->desc = std::make_unique<dbTableDescriptor>(t->schema.name.c_str(), nullptr, 0, &takePendingFields);
        pendingFields = nullptr;
        t->objectSize = t->desc->objectSize;
    }
}

// The reference stays valid as long as tables does not grow, and readDump() has finished adding by
// the time this is called. A dump of selected tables is refused here if one of its fields refers
// to a table left out, even when all its values are null.
LoadTable& Loader::tableNamed(const std::string& name)
{
    for (LoadTable& t : tables) {
        if (t.schema.name == name) {
            return t;
        }
    }
    throw LoadError{"the dump refers to table " + name + ", which it does not hold"};
}

// Must follow describe(), which creates the descriptors whose addresses are taken here.
void Loader::resolveReferences()
{
    for (auto& [fd, name] : refTargets) {
        fd->refTable = tableNamed(name).desc.get();
    }
}

void Loader::checkLayouts()
{
    for (LoadTable& t : tables) {
        forTable(t, [&] { checkLayout(t); });
    }
}

void Loader::checkLayout(const LoadTable& t)
{
    const dbFieldDescriptor* fd = t.desc->allFields;
    for (const StoredField& f : t.schema.flat) {
        if (fd == nullptr || fd->qualifiedName != f.name || fd->type != f.type || fd->storedOffset != f.offset
            || fd->storedSize != f.size) {
            throw LoadError{"table " + t.schema.name + ": the stored layout of field " + f.name + " cannot be rebuilt"};
        }
        fd = fd->nextInTable;
    }
    if (fd != nullptr || t.desc->fixedSize != t.schema.fixedSize) {
        throw LoadError{"table " + t.schema.name + ": the stored layout cannot be rebuilt"};
    }
}

template <class T>
void store(byte* p, T v)
{
    memcpy(p, &v, sizeof v);
}

// What `v` must be for field `f`, and is not.
LoadError mismatch(const StoredField& f, const char* expected, const json& v)
{
    return LoadError{"field " + f.name + ": expected " + expected + ", found " + found(v)};
}

// The bytes of a string written as {"hex":"..."}.
std::string hexBytes(const StoredField& f, const json& v)
{
    auto hex = v.find("hex");
    if (v.size() != 1 || hex == v.end() || !hex->is_string() || hex->get_ref<const std::string&>().size() % 2 != 0) {
        throw mismatch(f, "a string or {\"hex\":...} with an even number of hex digits", v);
    }
    const std::string& digits = hex->get_ref<const std::string&>();
    auto digit = [&](char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        throw LoadError{"field " + f.name + ": bad hex digit in {\"hex\":...}"};
    };
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(char(digit(digits[i]) * 16 + digit(digits[i + 1])));
    }
    return out;
}

double realOf(const StoredField& f, const json& v)
{
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "NaN") {
            return NAN;
        }
        if (s == "Infinity" || s == "-Infinity") {
            return s[0] == '-' ? -INFINITY : INFINITY;
        }
    }
    if (!v.is_number()) {
        throw mismatch(f, "a number, \"NaN\", \"Infinity\" or \"-Infinity\"", v);
    }
    double d = v.get<double>();
    if (f.type == dbField::tpReal4 && std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        throw LoadError{"field " + f.name + ": " + v.dump() + " is out of range for real4"};
    }
    return d;
}

template <class T>
T integerOf(const StoredField& f, const json& v)
{
    if (!v.is_number_integer()) {
        throw mismatch(f, "an integer", v);
    }
    // Integers above INT64_MAX are read as unsigned and fit no field.
    bool fits = !v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX);
    int64_t n = fits ? v.get<int64_t>() : 0;
    if (!fits || n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max())) {
        throw LoadError{"field " + f.name + ": integer out of range: " + v.dump()};
    }
    return T(n);
}

void Loader::put(const dbFieldDescriptor* fd, const StoredField& f, const json& v, byte* base)
{
    byte* p = base + fd->objectOffset;
    switch (f.type) {
    case dbField::tpBool:
        if (!v.is_boolean()) {
            throw mismatch(f, "true or false", v);
        }
        *p = v.get<bool>();
        break;
    case dbField::tpInt1:
        store(p, integerOf<int8_t>(f, v));
        break;
    case dbField::tpInt2:
        store(p, integerOf<int16_t>(f, v));
        break;
    case dbField::tpInt4:
        store(p, integerOf<int32_t>(f, v));
        break;
    case dbField::tpInt8:
        store(p, integerOf<int64_t>(f, v));
        break;
    case dbField::tpReal4:
        store(p, float(realOf(f, v)));
        break;
    case dbField::tpReal8:
        store(p, realOf(f, v));
        break;
    case dbField::tpString: {
        if (!v.is_string() && !v.is_object()) {
            throw mismatch(f, "a string", v);
        }
        strings.push_back(v.is_object() ? hexBytes(f, v) : v.get<std::string>());
        if (strings.back().find('\0') != std::string::npos) {
            throw LoadError{"field " + f.name + ": a string holds a NUL byte"};
        }
        store(p, strings.back().c_str());
        break;
    }
    case dbField::tpReference: {
        oid_t target = 0;
        if (!v.is_null() && !v.is_number_integer()) {
            throw mismatch(f, "null or the position of a record", v);
        }
        LoadTable* t = v.is_null() ? nullptr : &tableNamed(f.refTable);
        if (t != nullptr && !withRefs && !t->loaded) {
            deferred = true;
        } else if (t != nullptr) {
            if (!v.is_number_unsigned() || v.get<uint64_t>() >= t->schema.nRows) {
                throw LoadError{"field " + f.name + ": reference to record " + v.dump() + " of table " + f.refTable
                                + ", which has " + std::to_string(t->schema.nRows)};
            }
            target = t->oids[v.get<uint32_t>()];
        }
        store(p, target);
        break;
    }
    case dbField::tpArray: {
        RawArray a = {0, nullptr, 0};
        if (!v.is_array()) {
            throw mismatch(f, "an array", v);
        }
        deferred |= !withRefs && holdsReference(f) && !v.empty();
        if ((withRefs || !holdsReference(f)) && !v.empty()) {
            const dbFieldDescriptor* elem = fd->components;
            std::vector<byte>& buffer = buffers.emplace_back(v.size() * elem->objectSize);
            for (size_t i = 0; i < v.size(); i++) {
                put(elem, f.components[0], v[i], buffer.data() + i * elem->objectSize);
            }
            a.len = uint32_t(v.size());
            a.data = buffer.data();
        }
        memcpy(p, &a, sizeof a);
        break;
    }
    case dbField::tpStructure:
        putLevel(fd->components, f.components, v, p, f.name);
        break;
    default:
        throw LoadError{"field " + f.name + ": unsupported field type"};
    }
}

void Loader::putLevel(const dbFieldDescriptor* first, const std::vector<StoredField>& fields, const json& v, byte* base,
                      const std::string& name)
{
    if (!v.is_array() || v.size() != fields.size()) {
        throw LoadError{(name.empty() ? "a record" : "structure " + name) + ": expected an array of "
                        + std::to_string(fields.size()) + " values, found " + found(v)};
    }
    const dbFieldDescriptor* fd = first;
    for (size_t i = 0; i < fields.size(); i++, fd = fd->nextSibling) {
        put(fd, fields[i], v[i], base);
    }
}

bool Loader::buildObject(LoadTable& t, const json& row, bool withReferences, std::vector<byte>& object)
{
    withRefs = withReferences;
    deferred = false;
    object.assign(t.objectSize, 0);
    putLevel(t.desc->firstColumn, t.schema.fields, row, object.data(), "");
    return deferred;
}

// The references of a level outside arrays (arrays wait for the second pass anyway).
void plainTargets(const std::vector<StoredField>& fields, std::vector<std::string>& names)
{
    for (const StoredField& f : fields) {
        if (f.type == dbField::tpReference) {
            names.push_back(f.refTable);
        } else if (f.type == dbField::tpStructure) {
            plainTargets(f.components, names);
        }
    }
}

// Moves one table per round, so it ends after as many rounds as there are tables. If A refers to B
// and B to C, the order is C, B, A. If A and B refer to each other, neither is ready and the first
// left goes in, with its references to the other deferred.
std::vector<LoadTable*> Loader::insertionOrder()
{
    std::vector<LoadTable*> order, waiting;
    for (LoadTable& t : tables) {
        waiting.push_back(&t);
    }
    auto placed = [&](const std::string& name) {
        for (LoadTable* t : order) {
            if (t->schema.name == name) {
                return true;
            }
        }
        return false;
    };
    while (!waiting.empty()) {
        size_t pick = 0;  // the first table whose targets are all placed, else the first left
        for (size_t i = 0; i < waiting.size(); i++) {
            std::vector<std::string> targets;
            plainTargets(waiting[i]->schema.fields, targets);
            bool ready = true;
            for (const std::string& name : targets) {
                // A table's references to itself cannot be met by any order, so they do not hold
                // it back.
                ready &= name == waiting[i]->schema.name || placed(name);
            }
            if (ready) {
                pick = i;
                break;
            }
        }
        order.push_back(waiting[pick]);
        waiting.erase(waiting.begin() + long(pick));
    }
    return order;
}

void Loader::noteInverseLinks(LoadTable& t, uint32_t r, const json& row)
{
    for (size_t i = 0; i < t.schema.fields.size(); i++) {
        const StoredField& f = t.schema.fields[i];
        if (f.inverse.empty()) {
            continue;
        }
        uint32_t rows = tableNamed(targetOf(f)).schema.nRows;
        auto& links = t.inverseLinks[i];
        // Values of the wrong type or range are refused when the row is stored.
        auto note = [&](const json& v) {
            if (v.is_number_unsigned() && v.get<uint64_t>() < rows) {
                links.emplace_back(r, v.get<uint32_t>());
            }
        };
        if (row[i].is_array()) {
            for (const json& v : row[i]) {
                note(v);
            }
        } else {
            note(row[i]);
        }
    }
}

void Loader::checkInverseLinks()
{
    auto fieldIndex = [](const LoadTable& t, const std::string& name) {
        size_t i = 0;
        while (t.schema.fields[i].name != name) {
            i++;  // checkSchema made sure it is there
        }
        return i;
    };
    for (LoadTable& t : tables) {
        for (auto& [i, links] : t.inverseLinks) {
            const StoredField& f = t.schema.fields[i];
            LoadTable& target = tableNamed(targetOf(f));
            size_t inverse = fieldIndex(target, f.inverse);
            std::vector<std::pair<uint32_t, uint32_t>> back;
            for (auto [row, to] : target.inverseLinks[inverse]) {
                back.emplace_back(to, row);
            }
            std::sort(links.begin(), links.end());
            auto twice = std::adjacent_find(links.begin(), links.end());
            if (twice != links.end() && target.schema.fields[inverse].type == dbField::tpReference) {
                // Each record that refers here is listed once: the engine
                // takes one out when it changes its reference.
                throw LoadError{"line " + std::to_string(t.firstLine + twice->first) + ": field " + f.name
                                + " lists record " + std::to_string(twice->second) + " of table " + target.schema.name
                                + " twice"};
            }
            links.erase(std::unique(links.begin(), links.end()), links.end());
            std::sort(back.begin(), back.end());
            back.erase(std::unique(back.begin(), back.end()), back.end());
            auto [mine, theirs] = std::mismatch(links.begin(), links.end(), back.begin(), back.end());
            if (mine == links.end() && theirs == back.end()) {
                continue;
            }
            // The first pair that one side has and the other lacks.
            if (theirs == back.end() || (mine != links.end() && *mine < *theirs)) {
                throw LoadError{"line " + std::to_string(t.firstLine + mine->first) + ": field " + f.name
                                + " refers to record " + std::to_string(mine->second) + " of table "
                                + target.schema.name + ", whose " + f.inverse + " does not refer back"};
            }
            throw LoadError{"line " + std::to_string(target.firstLine + theirs->second) + ": field " + f.inverse
                            + " refers to record " + std::to_string(theirs->first) + " of table " + t.schema.name
                            + ", whose " + f.name + " does not refer back"};
        }
    }
}

// Reads the whole dump once: the header and the tables' schemas, then each
// table's records, checking each table's marker and count and noting where
// its records start. Record lines are counted here, not parsed.
void readDump(DumpLines& dump, Loader& loader)
{
    std::string line;
    size_t lineNo = 0;
    auto next = [&] {
        bool got = nextLine(dump, line, lineNo + 1);
        lineNo += got;
        return got;
    };
    if (!next()) {
        throw malformed("line 1: the dump is empty");
    }
    json head = parseLine(line, 1);
    if (!head.is_object() || textOf(head, "format") != "zelvo-dump" || head.value("version", json()) != 1) {
        throw malformed("line 1: not a zelvo-dump (version 1)");
    }
    bool more = next();
    json j;
    for (; more; more = next()) {
        j = parseLine(line, lineNo);
        if (!j.is_object() || !j.contains("table")) {
            break;
        }
        LoadTable t;
        t.schemaLine = lineNo;
        std::string problem;
        if (!parseSchemaLine(j, t.schema, problem)) {
            throw malformed("line " + std::to_string(lineNo) + ": " + problem);
        }
        if (findTable(loader.tables, t.schema.name) != nullptr) {
            throw malformed("line " + std::to_string(lineNo) + ": table " + t.schema.name + " is described twice");
        }
        loader.tables.push_back(std::move(t));
    }
    for (LoadTable& t : loader.tables) {
        if (!more) {
            throw malformed("line " + std::to_string(lineNo + 1) + ": the dump ends before the records of table "
                            + t.schema.name);
        }
        if (&t != &loader.tables.front()) {
            j = parseLine(line, lineNo);
        }
        if (textOf(j, "records") != t.schema.name || j.size() != 1) {
            throw malformed("line " + std::to_string(lineNo) + ": expected the records of table " + t.schema.name);
        }
        t.firstLine = lineNo + 1;
        for (uint32_t r = 0; r < t.schema.nRows; r++) {
            if (!next()) {
                throw malformed("line " + std::to_string(lineNo + 1) + ": the dump ends within the records of table "
                                + t.schema.name + ", after " + std::to_string(r) + " of its "
                                + std::to_string(t.schema.nRows) + " rows");
            }
            if (r == 0) {
                t.firstOffset = dump.lineStart();
            }
        }
        more = next();
    }
    if (loader.tables.empty() && more) {
        throw malformed("line " + std::to_string(lineNo) + ": expected a table's description");
    }
    while (more && line.empty()) {
        more = next();
    }
    if (more) {
        throw malformed("line " + std::to_string(lineNo)
                        + ": more than the dump's tables hold (a table holds more "
                          "records than its \"rows\", or a line follows its records)");
    }
}

// A line, or the dump's description, that the memory cannot hold: refused
// like a value that does not fit, with the target left as it was.
const char* const tooLarge = "the dump does not fit in the memory this machine has";

// A target that exists must be empty or a database without records.
ToolError checkTarget(const std::string& target)
{
    struct stat st;
    if (stat(target.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        return {};
    }
    if (!S_ISREG(st.st_mode)) {  // a FIFO would hold the load in its open
        return ToolError::refused(target + " is no regular file: load into a new file or an empty database");
    }
    ToolError error;
    std::unique_ptr<ToolDatabase> db = openForReading(target, error);
    if (!db) {
        return ToolError::refused(error.message + " (load into a new file or an empty database)");
    }
    db->beginTransaction(false);
    CommittedView view(*db);
    std::vector<StoredTable> tables;
    std::string problem;
    bool empty = view.sound() && readStoredSchema(view, tables, problem);
    for (const StoredTable& t : tables) {
        empty &= t.nRows == 0;
    }
    db->commit();
    db->close();
    if (!empty) {
        return ToolError::refused(target + " already holds records: load into a new file or an empty database");
    }
    return {};
}

ToolError load(Loader& loader, DumpLines& dump, const std::string& target, bool existed, const LoadOptions& options)
{
    ToolDatabase db(dbDatabase::dbAllAccess, 4 << 20, 4 << 20, 65536, 1);
    if (!existed) {
        db.removeOnFatal = target;  // a full disk: the half-built file goes
    }
    if (!db.open("zelvo-load", target.c_str())) {
        return ToolError::refused("cannot open " + target + ": " + db.lastError);
    }
    uint64_t total = 0, done = 0;
    for (const LoadTable& t : loader.tables) {
        total += t.schema.nRows;
    }
    auto step = [&] {
        if (db.status().writeError != 0) {
            throw DiskFull{};  // reported; nothing after it could be stored either
        }
        if (++done % 10000 == 0 && options.progress) {
            options.progress(done, total);
        }
    };
    std::vector<byte> object;
    std::string line;
    size_t lineNo = 0;
    try {
        if (!db.beginTransaction(true)) {
            throw LoadError{"cannot lock " + target};
        }
        // Each table's rows go in in their dumped order, so its row chain
        // keeps that order; the order of the tables only decides which
        // references can be resolved at once.
        for (LoadTable* t : loader.insertionOrder()) {
            seekLine(dump, t->firstOffset);
            for (uint32_t r = 0; r < t->schema.nRows; r++) {
                lineNo = t->firstLine + r;
                if (!nextLine(dump, line, lineNo)) {
                    throw malformed("the dump changed while it was read");
                }
                json row = parseLine(line, lineNo);
                if (loader.buildObject(*t, row, false, object)) {
                    t->revisit.push_back({r, dump.lineStart()});
                }
                loader.noteInverseLinks(*t, r, row);
                t->oids.push_back(db.insertRecord(t->desc.get(), object.data()));
                loader.clearKeep();
                step();
            }
            t->loaded = true;
        }
        for (LoadTable& t : loader.tables) {
            total += t.revisit.size();
        }
        for (LoadTable& t : loader.tables) {
            for (const LoadTable::Revisit& r : t.revisit) {
                lineNo = t.firstLine + r.row;
                seekLine(dump, r.offset);
                if (!nextLine(dump, line, lineNo)) {
                    throw malformed("the dump changed while it was read");
                }
                loader.buildObject(t, parseLine(line, lineNo), true, object);
                db.updateRecord(t.oids[r.row], t.desc.get(), object.data());
                loader.clearKeep();
                step();
            }
        }
        loader.checkInverseLinks();
    } catch (const LoadError& e) {
        db.rollback();
        db.close();
        bool placed = e.message.compare(0, 5, "line ") == 0;
        return {e.status, placed ? e.message : "line " + std::to_string(lineNo) + ": " + e.message};
    } catch (const std::bad_alloc&) {
        db.rollback();
        db.close();
        return ToolError::refused("line " + std::to_string(lineNo) + ": " + tooLarge);
    } catch (const DiskFull&) {
        db.rollback();
    }
    bool stored = db.status().writeError == 0 && db.commit();
    bool diskFull = db.status().writeError != 0;
    db.close();
    if (!stored) {  // restoreTarget removes a file the load made
        return ToolError::refused(diskFull && !existed ? target + " was removed: nothing was stored"
                                                       : "the database could not take the records: nothing was stored");
    }
    if (options.progress) {
        options.progress(total, total);
    }
    return {};
}

// The engine's commit log beside a database file (storage/commitlog.h).
std::string commitLogOf(const std::string& target)
{
    return target + "-log";
}

// Puts a target back as the load found it: a file it made is removed, an
// empty file emptied again; with either goes the commit log it left.
void restoreTarget(const std::string& target, bool existed, off_t sizeBefore, bool hadLog)
{
    std::error_code ec;
    if (!existed) {
        std::filesystem::remove(target, ec);
    } else if (sizeBefore == 0) {
        std::filesystem::resize_file(target, 0, ec);
    }
    if (!hadLog && (!existed || sizeBefore == 0)) {
        std::filesystem::remove(commitLogOf(target), ec);
    }
}

}  // namespace

ToolError loadDatabase(const std::string& target, FILE* input, const LoadOptions& options)
{
    Loader loader;
    DumpLines dump;
    if (!dump.open(input)) {
        return ToolError::cannotRead(dump.problem());
    }
    try {
        readDump(dump, loader);
    } catch (const LoadError& e) {
        return {e.status, e.message};
    } catch (const std::bad_alloc&) {
        return ToolError::refused(tooLarge);
    }
    struct stat st;
    bool existed = stat(target.c_str(), &st) == 0;
    off_t sizeBefore = existed ? st.st_size : 0;
    bool hadLog = stat(commitLogOf(target).c_str(), &st) == 0;
    if (ToolError e = checkTarget(target)) {
        return e;
    }
    ToolError result;
    try {
        loader.describe();
        loader.resolveReferences();
        loader.checkLayouts();
    } catch (const LoadError& e) {
        result = {e.status, e.message};
    }
    if (!result) {
        result = load(loader, dump, target, existed, options);
    }
    if (result) {
        restoreTarget(target, existed, sizeBefore, hadLog);
    }
    return result;
}
