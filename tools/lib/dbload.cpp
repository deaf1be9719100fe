/*
 * Rebuilds a database from the text of a dump. The lines are all read into memory, table
 * descriptors are built at run time from the schema lines, and the layout they give is compared
 * with the dumped one before the target is opened. Records then go in within one write
 * transaction. The dump names a referenced record by its row position, which has an oid only once
 * that row is inserted, so a first pass stores what it can resolve and a second updates the rows
 * left over. Object images point into strings and buffers kept by the Loader, which must stay
 * until the database call returns.
 */
#include "dbload.h"
#include "committedview.h"
#include "storedschema.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <filesystem>
#include <memory>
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

// Thrown for input the loader refuses. readDump() puts the line number into the message itself,
// while load() adds it when catching.
struct LoadError {
    std::string message;
};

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
    size_t firstLine = 0;  // index of its first record line
    // Indexed by row position: rows are inserted in dumped order, so oids[k] is what a dumped
    // reference to position k resolves to.
    std::vector<oid_t> oids;
    bool loaded = false;            // every row inserted: references to it resolve
    std::vector<uint32_t> revisit;  // rows inserted with references left for the second pass
};

class Loader {
  public:
    std::vector<LoadTable> tables;

    void describe();
    void resolveReferences();
    void checkLayouts();
    // The object image of a record line. The first pass resolves references
    // to tables loaded already only, and leaves every array that holds
    // references empty; it returns whether the row needs the second pass.
    bool buildObject(LoadTable& t, const json& row, bool withReferences, std::vector<byte>& object);
    // The order of the first pass: a table after those its references name,
    // where no cycle stands in the way.
    std::vector<LoadTable*> insertionOrder();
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
    void putLevel(const dbFieldDescriptor* first, const std::vector<StoredField>& fields, const json& v, byte* base);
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
void validate(const StoredField& f)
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
        // Only type numbers above tpArray are refused here. A new type with a lower number would
        // pass, so it needs its own cases in slotOf() and put().
        if (f.type > dbField::tpArray) {
            throw LoadError{"field " + f.name + " has an unknown type"};
        }
        break;
    }
    for (const StoredField& c : f.components) {
        validate(c);
    }
}

// Validates the fields of all tables before building the first descriptor, because makeField()
// takes components[0] of an array without looking.
void Loader::describe()
{
    for (const LoadTable& t : tables) {
        for (const StoredField& f : t.schema.fields) {
            validate(f);
        }
    }
    // Declared tables join the front of the chain and open adds them in chain
    // order: describing them last to first stores them in the dump's order.
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
        if (t->schema.fields.empty()) {
            throw LoadError{"table " + t->schema.name + " has no fields"};
        }
        size_t size = 0, align = 1;
        // The list must be in place while the constructor runs, as that is when it can be fetched
        // through takePendingFields().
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

// Walks the descriptor's fields and the dumped flat list in step, nested fields included,
// comparing name, type, stored offset and size. Without this, records could be stored in a layout
// other than the one the dump describes.
void Loader::checkLayouts()
{
    for (LoadTable& t : tables) {
        const dbFieldDescriptor* fd = t.desc->allFields;
        for (const StoredField& f : t.schema.flat) {
            if (fd == nullptr || fd->qualifiedName != f.name || fd->type != f.type || fd->storedOffset != f.offset
                || fd->storedSize != f.size) {
                throw LoadError{"table " + t.schema.name + ": the stored layout of field " + f.name
                                + " cannot be rebuilt"};
            }
            fd = fd->nextInTable;
        }
        // A field left over means the descriptor has more fields than the dump; too few are caught
        // in the loop by the null test.
        if (fd != nullptr || t.desc->fixedSize != t.schema.fixedSize) {
            throw LoadError{"table " + t.schema.name + ": the stored layout cannot be rebuilt"};
        }
    }
}

template <class T>
void store(byte* p, T v)
{
    memcpy(p, &v, sizeof v);
}

// Reverses hexValue() of the dump: "4a" gives 4 * 16 + 10 = 74. Uppercase digits and an odd length
// are refused, and a missing "hex" key throws a JSON exception that load() reports.
std::string hexBytes(const json& v)
{
    const std::string& hex = v.at("hex").get_ref<const std::string&>();
    if (hex.size() % 2 != 0) {
        throw LoadError{"odd number of hex digits"};
    }
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto digit = [](char c) {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            throw LoadError{"bad hex digit"};
        };
        out.push_back(char(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return out;
}

// Besides numbers, accepts exactly the three strings the dump writes for values that JSON cannot
// express.
double realOf(const json& v)
{
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s == "NaN") {
            return NAN;
        }
        if (s == "Infinity" || s == "-Infinity") {
            return s[0] == '-' ? -INFINITY : INFINITY;
        }
        throw LoadError{"not a number: " + s};
    }
    return v.get<double>();
}

// get<int64_t>() turns 1.5 into 1 without complaint, so is_number_integer() is tested as well. For
// an int8_t field, 200 is refused because it exceeds 127.
template <class T>
T integerOf(const json& v)
{
    int64_t n = v.get<int64_t>();
    if (!v.is_number_integer() || n < int64_t(std::numeric_limits<T>::min())
        || n > int64_t(std::numeric_limits<T>::max())) {
        throw LoadError{"integer out of range: " + v.dump()};
    }
    return T(n);
}

// Writes one JSON value into the object image at base plus the field's objectOffset. The base is
// the object for a column, the structure's start for a component and the element's start for an
// array element, so offsets count from the enclosing level.
void Loader::put(const dbFieldDescriptor* fd, const StoredField& f, const json& v, byte* base)
{
    byte* p = base + fd->objectOffset;
    switch (f.type) {
    case dbField::tpBool:
        *p = v.get<bool>();
        break;
    case dbField::tpInt1:
        store(p, integerOf<int8_t>(v));
        break;
    case dbField::tpInt2:
        store(p, integerOf<int16_t>(v));
        break;
    case dbField::tpInt4:
        store(p, integerOf<int32_t>(v));
        break;
    case dbField::tpInt8:
        store(p, integerOf<int64_t>(v));
        break;
    case dbField::tpReal4:
        store(p, float(realOf(v)));
        break;
    case dbField::tpReal8:
        store(p, realOf(v));
        break;
    case dbField::tpString: {
        // An object is the hex form the dump uses for bytes that are not valid UTF-8.
        strings.push_back(v.is_object() ? hexBytes(v) : v.get<std::string>());
        // The image holds a plain C string pointer without a length, so everything after a NUL
        // would be lost.
        if (strings.back().find('\0') != std::string::npos) {
            throw LoadError{"a string holds a NUL byte"};
        }
        store(p, strings.back().c_str());
        break;
    }
    case dbField::tpReference: {
        oid_t target = 0;
        LoadTable* t = v.is_null() ? nullptr : &tableNamed(f.refTable);
        // In the first pass a reference to a table not fully loaded is stored as 0 and the row
        // marked for revisiting. That includes references within the row's own table, even to
        // earlier rows, because loaded is set after its last row.
        if (t != nullptr && !withRefs && !t->loaded) {
            deferred = true;
        } else if (t != nullptr) {
            uint32_t position = v.get<uint32_t>();
            // The bound is the dumped row count, which equals oids.size() once the table is
            // loaded. A deferred reference is therefore checked in the second pass.
            if (position >= t->schema.nRows) {
                throw LoadError{"reference to record " + std::to_string(position) + " of table " + f.refTable
                                + ", which has " + std::to_string(t->schema.nRows)};
            }
            target = t->oids[position];
        }
        store(p, target);
        break;
    }
    case dbField::tpArray: {
        RawArray a = {0, nullptr, 0};
        if (!v.is_array()) {
            throw LoadError{"not an array: " + v.dump()};
        }
        // An array that holds references waits as a whole, even if its targets are loaded already.
        // An empty one has nothing to resolve and causes no revisit.
        deferred |= !withRefs && holdsReference(f) && !v.empty();
        if ((withRefs || !holdsReference(f)) && !v.empty()) {
            const dbFieldDescriptor* elem = fd->components;
            // Sized once, so the data pointer stays put while elements are written: three int4
            // elements take 12 bytes and go to 0, 4 and 8.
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
        putLevel(fd->components, f.components, v, p);
        break;
    default:
        throw LoadError{"unsupported field type"};
    }
}

// The value count must match the field count exactly. Siblings and fields can then advance in
// step, because makeLevel() built the siblings from this same list in the same order.
void Loader::putLevel(const dbFieldDescriptor* first, const std::vector<StoredField>& fields, const json& v, byte* base)
{
    if (!v.is_array() || v.size() != fields.size()) {
        throw LoadError{"expected " + std::to_string(fields.size()) + " values, found " + v.dump().substr(0, 80)};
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
    // The vector is reused from row to row; assign() zeroes it so that nothing of the last row
    // remains, padding included.
    object.assign(t.objectSize, 0);
    putLevel(t.desc->firstColumn, t.schema.fields, row, object.data());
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

// Reads the whole input: the header, the tables' schemas, then each table's
// records, noting where they start.
void readDump(std::istream& in, std::vector<std::string>& lines, Loader& loader)
{
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(std::move(line));
    }
    if (in.bad()) {
        throw LoadError{"cannot read the dump"};
    }
    auto parse = [&](size_t i) {
        try {
            return json::parse(lines[i]);
        } catch (const json::exception& e) {
            throw LoadError{"line " + std::to_string(i + 1) + ": " + e.what()};
        }
    };
    if (lines.empty() || parse(0).value("format", "") != "zelvo-dump" || parse(0).value("version", 0) != 1) {
        throw LoadError{"line 1: not a zelvo-dump (version 1)"};
    }
    size_t i = 1;
    // Schema lines run up to the first line without a "table" key, which should be the first
    // records line.
    for (; i < lines.size(); i++) {
        json j = parse(i);
        if (!j.contains("table")) {
            break;
        }
        LoadTable t;
        std::string problem;
        if (!parseSchemaLine(j, t.schema, problem)) {
            throw LoadError{"line " + std::to_string(i + 1) + ": " + problem};
        }
        loader.tables.push_back(std::move(t));
    }
    for (LoadTable& t : loader.tables) {
        if (i >= lines.size() || parse(i).value("records", "") != t.schema.name) {
            throw LoadError{"line " + std::to_string(i + 1) + ": expected the records of table " + t.schema.name};
        }
        // Rows are counted here and parsed later. With a header and two schemas, i is 3 at the
        // first records line; firstLine becomes 4, and 5 rows move i to 9, the next records line
        // or the end.
        t.firstLine = ++i;
        i += t.schema.nRows;
        if (i > lines.size()) {
            throw LoadError{"the dump ends within the records of table " + t.schema.name};
        }
    }
    while (i < lines.size() && lines[i].empty()) {
        i++;
    }
    if (i != lines.size()) {
        throw LoadError{"line " + std::to_string(i + 1) + ": more than the dump's tables hold"};
    }
}

// A target that exists must be empty or a database without records.
ToolError checkTarget(const std::string& target, bool& existed)
{
    struct stat st;
    existed = stat(target.c_str(), &st) == 0;
    // An empty regular file counts as existing, so a failed load does not remove it.
    if (!existed || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        return {};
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
    // A database whose schema cannot be read is treated as not empty, so it is refused and left
    // alone. Tables without rows are accepted.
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

// Runs both passes in one write transaction, so an error in either rolls back the rows inserted so
// far. The descriptors must be complete before the open below, which takes up the declared tables.
// lineNo follows the row being built so that the catch blocks can name its line.
ToolError load(Loader& loader, const std::vector<std::string>& lines, const std::string& target, bool existed,
               const LoadOptions& options)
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
        if (++done % 10000 == 0 && options.progress) {
            options.progress(done, total);
        }
    };
    std::vector<byte> object;
    size_t lineNo = 0;
    try {
        if (!db.beginTransaction(true)) {
            throw LoadError{"cannot lock " + target};
        }
        // Each table's rows go in in their dumped order, so its row chain
        // keeps that order; the order of the tables only decides which
        // references can be resolved at once.
        for (LoadTable* t : loader.insertionOrder()) {
            for (uint32_t r = 0; r < t->schema.nRows; r++) {
                lineNo = t->firstLine + r;
                if (loader.buildObject(*t, json::parse(lines[lineNo]), false, object)) {
                    t->revisit.push_back(r);
                }
                t->oids.push_back(db.insertRecord(t->desc.get(), object.data()));
                // The image points into the kept strings and buffers, so they may go only after
                // insertRecord() has returned.
                loader.clearKeep();
                step();
            }
            t->loaded = true;
        }
        for (LoadTable& t : loader.tables) {
            // The size of the second pass is known only now: 1000 rows with 200 to revisit end at
            // a total of 1200.
            total += t.revisit.size();
        }
        for (LoadTable& t : loader.tables) {
            for (uint32_t r : t.revisit) {
                lineNo = t.firstLine + r;
                // All tables are loaded by now, so each reference resolves. The row is parsed
                // again and built whole, because updateRecord() is given a complete image and not
                // just the references.
                loader.buildObject(t, json::parse(lines[lineNo]), true, object);
                db.updateRecord(t.oids[r], t.desc.get(), object.data());
                loader.clearKeep();
                step();
            }
        }
    } catch (const LoadError& e) {
        db.rollback();
        db.close();
        return ToolError::refused("line " + std::to_string(lineNo + 1) + ": " + e.message);
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so its handler must stand first. Broken JSON
        // is reported as unreadable, valid JSON of the wrong type as refused.
        db.rollback();
        db.close();
        return ToolError::cannotRead("line " + std::to_string(lineNo + 1) + ": " + e.what());
    } catch (const json::exception& e) {
        db.rollback();
        db.close();
        return ToolError::refused("line " + std::to_string(lineNo + 1) + ": " + e.what());
    }
    if (!db.commit()) {
        db.close();
        return ToolError::refused("the database could not take the records: nothing was stored");
    }
    db.close();
    if (options.progress) {
        // step() reports at multiples of 10000 only, so this call brings the progress to its end.
        options.progress(total, total);
    }
    return {};
}

}  // namespace

// Reads the whole dump before looking at the target, and builds and checks the descriptors before
// load() opens it, so a bad dump is mostly found with the target untouched. The loader lives
// longer than the database object inside load(), which uses its descriptors.
ToolError loadDatabase(const std::string& target, std::istream& in, const LoadOptions& options)
{
    Loader loader;
    std::vector<std::string> lines;
    bool existed = false;
    try {
        readDump(in, lines, loader);
    } catch (const LoadError& e) {
        return ToolError::cannotRead(e.message);
    }
    if (ToolError e = checkTarget(target, existed)) {
        return e;
    }
    ToolError result;
    try {
        loader.describe();
        loader.resolveReferences();
        loader.checkLayouts();
    } catch (const LoadError& e) {
        result = ToolError::refused(e.message);
    }
    if (!result) {
        result = load(loader, lines, target, existed, options);
    }
    // A ToolError tests true when it holds an error. The file is removed only if it was not there
    // before this call, and remove() with an error code does not throw if it was never created.
    if (result && !existed) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
    }
    return result;
}
