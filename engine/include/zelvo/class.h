// Field and table descriptors: how an application class is made known to the
// engine. A class describes its members with dbFieldList (offsets and types
// are deduced from member pointers); the table descriptor computes from that,
// once, the layout of the stored record, the size of the application object,
// qualified field names and the lists of hashed, T-tree and inverse fields.
//
// Declared descriptors are global objects, constructed before main and
// immutable afterwards except for what attaching to a database sets.
// Thread rule: descriptors are built during static initialisation or by one
// thread; attaching happens inside open.
#pragma once

#include "zelvo/metatable.h"
#include "zelvo/stdtp.h"

#include <concepts>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

class dbDatabase;
class dbTableDescriptor;
class dbFieldDescriptor;

// A reference to a record of T's table; oid 0 is the null reference.
template <class T>
class dbReference {
  public:
    dbReference() = default;
    explicit dbReference(oid_t id) : oid(id) {}
    oid_t getOid() const { return oid; }
    bool isNull() const { return oid == 0; }
    bool operator==(const dbReference&) const = default;

  private:
    oid_t oid = 0;
};

// Application form of an array member: element count, elements, and the
// number of elements the object owns (0 when they lie elsewhere, for example
// in the mapped database file).
class dbAnyArray {
  public:
    size_t length() const { return len; }
    void* elements() const { return data; }

  protected:
    uint32_t len = 0;
    void* data = nullptr;
    uint32_t allocated = 0;
};

template <class T>
class dbArray : public dbAnyArray {
  public:
    dbArray() = default;
    ~dbArray() { release(); }
    dbArray(const dbArray& other) { assign(other); }
    dbArray& operator=(const dbArray& other)
    {
        if (this != &other) {
            release();
            assign(other);
        }
        return *this;
    }

    const T& operator[](size_t i) const { return static_cast<const T*>(data)[i]; }
    T& operator[](size_t i) { return static_cast<T*>(data)[i]; }
    const T* begin() const { return static_cast<const T*>(data); }
    const T* end() const { return begin() + len; }

    // Makes the array `n` owned elements long, the old ones kept in front.
    void resize(size_t n)
    {
        if (n == 0) {
            release();
            return;
        }
        T* elems = new T[n];
        for (size_t i = 0; i < n && i < len; i++) {
            elems[i] = (*this)[i];
        }
        release();
        data = elems;
        len = allocated = uint32_t(n);
    }
    void append(const T& value)
    {
        resize(len + 1);
        (*this)[len - 1] = value;
    }

    // The engine's allocator for unpacking: points the array at `elems`
    // (not owned) or, when none are given, gives it n owned empty elements.
    static void setArray(dbAnyArray* any, void* elems, size_t n)
    {
        dbArray* a = static_cast<dbArray*>(any);
        a->release();
        a->len = uint32_t(n);
        if (elems != nullptr || n == 0) {
            a->data = elems;
            a->allocated = 0;
        } else {
            a->data = new T[n];
            a->allocated = uint32_t(n);
        }
    }

  private:
    void release()
    {
        if (allocated != 0) {
            delete[] static_cast<T*>(data);
        }
        data = nullptr;
        len = allocated = 0;
    }
    void assign(const dbArray& other)
    {
        len = other.len;
        allocated = 0;
        data = nullptr;
        if (len != 0) {
            T* elems = new T[len];
            for (size_t i = 0; i < len; i++) {
                elems[i] = other[i];
            }
            data = elems;
            allocated = len;
        }
    }
};

// A method of a structure used as a field: the interpreter calls invoke with
// the stored record to get the value.
class dbAnyMethodTrampoline {
  public:
    explicit dbAnyMethodTrampoline(dbFieldDescriptor* fd) : cls(fd) {}
    virtual ~dbAnyMethodTrampoline() = default;
    // Stores the method's value for the stored record at `data` in *result.
    virtual void invoke(byte* data, void* result) = 0;
    // The variant to use when the stored layout equals the application's.
    virtual std::unique_ptr<dbAnyMethodTrampoline> optimize() const = 0;

    dbFieldDescriptor* cls;  // the method's field
};

enum dbIndexKind {
    Hashed = 1,
    Indexed = 2,
    CascadeDelete = 8,
};

class dbFieldDescriptor {
  public:
    enum FieldAttributes {
        ComponentOfArray = 1,
        HasVariableParts = 2,
        SameLayout = 4,
    };

    dbFieldDescriptor* nextSibling;  // circular list of one level
    dbFieldDescriptor* prevSibling;
    dbFieldDescriptor* nextInTable = nullptr;
    dbFieldDescriptor* nextHashed = nullptr;
    dbFieldDescriptor* nextIndexed = nullptr;
    dbFieldDescriptor* nextInverse = nullptr;
    uint32_t fieldNumber = 0;
    const char* name;  // interned
    std::string qualifiedName;
    dbTableDescriptor* refTable = nullptr;
    dbTableDescriptor* ownerTable = nullptr;
    dbFieldDescriptor* inverseRef = nullptr;
    const char* inverseRefName = nullptr;  // interned
    uint32_t type = dbField::tpStructure;
    uint32_t indexKinds = 0;
    uint32_t storedOffset = 0;
    uint32_t objectOffset = 0;
    dbFieldDescriptor* components = nullptr;
    oid_t hashTable = 0;
    oid_t tTree = 0;
    uint32_t storedSize = 0;
    uint32_t objectSize = 0;
    uint32_t alignment = 0;
    uint32_t attr = 0;
    uint32_t storedTypeBefore = 0;
    uint32_t storedOffsetBefore = 0;
    uint32_t storedSizeBefore = 0;
    std::unique_ptr<dbAnyMethodTrampoline> method;
    void (*setArray)(dbAnyArray*, void*, size_t) = nullptr;

    dbFieldDescriptor(const char* name, size_t offset, size_t size, int indexKinds, const char* inverse = nullptr,
                      dbFieldDescriptor* components = nullptr);
    explicit dbFieldDescriptor(const char* name);
    dbFieldDescriptor(const dbFieldDescriptor&) = delete;
    dbFieldDescriptor& operator=(const dbFieldDescriptor&) = delete;

    // Appends `fd` (and the level it heads) behind this level's last field.
    void append(dbFieldDescriptor* fd);
    bool isMethod() const { return method != nullptr; }
    // The element of an array, or the referenced table of a reference or an
    // array of references.
    dbTableDescriptor* targetTable() const { return type == dbField::tpArray ? components->refTable : refTable; }
};

class dbTableDescriptor {
  public:
    typedef dbFieldDescriptor* (*describeFunc)();

    dbTableDescriptor* nextDeclared = nullptr;
    dbTableDescriptor* nextAttached = nullptr;
    const char* name;  // interned
    oid_t tableId = 0;
    dbFieldDescriptor* firstColumn = nullptr;
    dbFieldDescriptor* hashedList = nullptr;
    dbFieldDescriptor* indexedList = nullptr;
    dbFieldDescriptor* inverseList = nullptr;
    dbFieldDescriptor* allFields = nullptr;
    dbFieldDescriptor** nextFieldLink = &allFields;
    dbDatabase* database;
    bool perDatabase;       // a copy is made for every database that opens
    bool boundToDatabase;   // the database was given at construction
    size_t objectSize = 0;  // end of the last described member, rounded to the object's alignment
    size_t objectAlignment = 1;
    size_t fixedSize = sizeof(dbRecord);
    size_t nFields = 0;
    size_t nColumns = 0;
    dbTableDescriptor* templateTable;
    describeFunc buildFieldList;

    // `db` null: attached to the first database that opens. `perDatabase`:
    // every database gets its own copy. Declared descriptors (no template)
    // join the chain that open walks.
    dbTableDescriptor(const char* name, dbDatabase* db, size_t classSize, describeFunc describe,
                      dbTableDescriptor* templ = nullptr, bool perDatabase = false);
    virtual ~dbTableDescriptor();
    dbTableDescriptor(const dbTableDescriptor&) = delete;
    dbTableDescriptor& operator=(const dbTableDescriptor&) = delete;

    // A per-database copy of a declared descriptor.
    dbTableDescriptor* clone();
    // The top-level field with that interned name, or null.
    dbFieldDescriptor* findField(const char* internedName) const;
    // Binds every field with an inverse name to its partner in the target table.
    void resolveInverses();
    // After matching with the stored description: index kinds of indices that
    // exist in the file join the declared ones.
    void adoptStoredIndexKinds();

    // Head of the chain of declared descriptors, newest first.
    static dbTableDescriptor*& chain();

    // Record format (first field of a level, application object, stored record).
    static size_t recordSize(dbFieldDescriptor* first, const byte* obj, size_t size);
    static size_t packRecord(dbFieldDescriptor* first, byte* rec, const byte* obj, size_t offs);
    // With `end` (the end of the record), every string and array is checked
    // to lie inside the record; one that does not reads as "" or empty and
    // the result is false. Without it the record is trusted.
    static bool unpackRecord(dbFieldDescriptor* first, byte* obj, byte* rec, const byte* end = nullptr);
    // Whether every string (with its NUL) and array of one level lies between
    // `unit`, what the level's offsets are relative to, and `end`, the end of
    // the record; `fields` is where the level's slots are.
    static bool slotsInside(dbFieldDescriptor* first, const byte* unit, const byte* fields, const byte* end);

  private:
    size_t computeLayout(dbFieldDescriptor* first, const std::string& prefix, size_t base, uint32_t indexMask,
                         uint32_t& attr);
    void growObject(size_t end, size_t alignment);
};

// ---------------------------------------------------------------------------
// Describing application classes.
//
//   dbFieldDescriptor* Nature::dbDescribeFields()
//   {
//       static const Nature instance;
//       return dbFieldList<Nature>(instance)
//           .field("name", &Nature::name, Indexed)
//           .field("companies", &Nature::companies, 0, "nature")
//           .list();
//   }
//
// A member's type decides its field type: bool, 8/16/32/64-bit integers,
// float, double, const char* (string), dbReference<T>, dbArray<E>, and any
// class with a static dbDescribeFields() (a structure). Methods of a
// structure become query-callable fields with method().

template <class T>
concept dbDescribedStructure = requires
{
    {
        T::dbDescribeFields()
        } -> std::same_as<dbFieldDescriptor*>;
};

template <class T>
struct dbFieldType;

template <class T>
requires std::is_arithmetic_v<T>
struct dbFieldType<T> {
    static constexpr uint32_t code()
    {
        if constexpr (std::is_same_v<T, bool>) {
            return dbField::tpBool;
        } else if constexpr (std::is_floating_point_v<T>) {
            return sizeof(T) == 4 ? dbField::tpReal4 : dbField::tpReal8;
        } else {
            static_assert(std::is_signed_v<T>, "use signed integer members");
            return sizeof(T) == 1 ? dbField::tpInt1
                : sizeof(T) == 2  ? dbField::tpInt2
                : sizeof(T) == 4  ? dbField::tpInt4
                                  : dbField::tpInt8;
        }
    }
    static void describe(dbFieldDescriptor* fd) { fd->type = code(); }
};

template <>
struct dbFieldType<const char*> {
    static void describe(dbFieldDescriptor* fd);
};

template <class R>
struct dbFieldType<dbReference<R>> {
    static void describe(dbFieldDescriptor* fd)
    {
        fd->type = dbField::tpReference;
        fd->refTable = &R::dbDescriptor;
    }
};

template <class E>
struct dbFieldType<dbArray<E>> {
    static void describe(dbFieldDescriptor* fd)
    {
        fd->type = dbField::tpArray;
        fd->storedSize = 8;
        fd->alignment = 4;
        fd->setArray = &dbArray<E>::setArray;
        dbFieldDescriptor* elem = new dbFieldDescriptor("[]", 0, sizeof(E), 0);
        dbFieldType<E>::describe(elem);
        fd->components = elem;
    }
};

template <dbDescribedStructure S>
struct dbFieldType<S> {
    static void describe(dbFieldDescriptor* fd)
    {
        fd->type = dbField::tpStructure;
        fd->components = S::dbDescribeFields();
    }
};

// Calls a structure's method on a copy unpacked from the stored record.
template <class T, class R>
class dbMethodTrampoline : public dbAnyMethodTrampoline {
  public:
    typedef R (T::*Method)() const;
    dbMethodTrampoline(dbFieldDescriptor* fd, Method m) : dbAnyMethodTrampoline(fd), method(m) {}
    void invoke(byte* data, void* result) override;
    std::unique_ptr<dbAnyMethodTrampoline> optimize() const override;

    Method method;
};

// Calls the method on the stored image itself (same layout as the object),
// copied bitwise into an object rather than unpacked field by field.
template <class T, class R>
class dbMethodFastTrampoline : public dbAnyMethodTrampoline {
  public:
    dbMethodFastTrampoline(dbFieldDescriptor* fd, typename dbMethodTrampoline<T, R>::Method m)
        : dbAnyMethodTrampoline(fd),
          method(m)
    {}
    void invoke(byte* data, void* result) override
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T obj;
        memcpy(static_cast<void*>(&obj), data + cls->storedOffset, sizeof(T));
        *static_cast<R*>(result) = (obj.*method)();
    }
    std::unique_ptr<dbAnyMethodTrampoline> optimize() const override
    {
        return std::make_unique<dbMethodFastTrampoline>(cls, method);
    }

    typename dbMethodTrampoline<T, R>::Method method;
};

template <class T, class R>
void dbMethodTrampoline<T, R>::invoke(byte* data, void* result)
{
    T obj;
    dbTableDescriptor::unpackRecord(cls->components, reinterpret_cast<byte*>(&obj), data);
    *static_cast<R*>(result) = (obj.*method)();
}

template <class T, class R>
std::unique_ptr<dbAnyMethodTrampoline> dbMethodTrampoline<T, R>::optimize() const
{
    return std::make_unique<dbMethodFastTrampoline<T, R>>(cls, method);
}

template <class T>
class dbFieldList {
  public:
    explicit dbFieldList(const T& object) : instance(object) {}

    template <class M>
    dbFieldList& field(const char* name, M T::*member, int indexKinds = 0, const char* inverse = nullptr)
    {
        dbFieldDescriptor* fd = new dbFieldDescriptor(name, offsetOf(member), sizeof(M), indexKinds, inverse);
        dbFieldType<M>::describe(fd);
        add(fd);
        return *this;
    }

    template <class R>
    dbFieldList& method(const char* name, R (T::*m)() const)
    {
        dbFieldDescriptor* fd = new dbFieldDescriptor(name);
        dbFieldType<R>::describe(fd);
        // Only the type code is wanted: the element a string's description
        // makes goes, as the method's level takes its place in `components`.
        std::unique_ptr<dbFieldDescriptor> element(std::exchange(fd->components, nullptr));
        if (fd->type > dbField::tpReference) {
            dbAssertionFailed("fd->type <= dbField::tpReference", "engine\\class", __LINE__);
        }
        fd->type += dbField::tpMethodBool;
        fd->method = std::make_unique<dbMethodTrampoline<T, R>>(fd, m);
        add(fd);
        return *this;
    }

    dbFieldDescriptor* list() const { return first; }

  private:
    const T& instance;
    dbFieldDescriptor* first = nullptr;

    template <class M>
    size_t offsetOf(M T::*member) const
    {
        return size_t(reinterpret_cast<const char*>(&(instance.*member)) - reinterpret_cast<const char*>(&instance));
    }
    void add(dbFieldDescriptor* fd)
    {
        if (first == nullptr) {
            first = fd;
        } else {
            first->append(fd);
        }
    }
};
