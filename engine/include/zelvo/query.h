// Query objects: a condition over one table, with optional ORDER BY, START
// FROM and FOLLOW BY parts, built from text pieces and program variables
// (parameters, read by address each time the compiled query is evaluated).
// A query is compiled lazily by the first select that uses it and stays
// compiled until it is reset or used on another table.
//
// Ownership: a query owns its elements, its tree, its order keys and follow
// links; never the texts and variables its elements point at, which must
// outlive its use. Thread rule: a query may be shared by the cursors of one
// thread; selects of several threads are serialised only while compiling.
#pragma once

#include "zelvo/expr.h"
#include "zelvo/sync.h"

#include <atomic>

class dbTableDescriptor;
class dbFieldDescriptor;

struct dbOrderKey {
    dbOrderKey* next;
    dbFieldDescriptor* field;
    bool ascent;
    bool length;  // ORDER BY length(array)
};

struct dbFollowLink {
    dbFollowLink* next;
    dbFieldDescriptor* field;
};

class dbCompiledQuery {
  public:
    enum IteratorInit {
        StartFromAny,
        StartFromFirst,
        StartFromLast,
        StartFromRef,
        StartFromArray,
        StartFromArrayPtr,
    };

    dbExprNode* tree = nullptr;
    dbOrderKey* order = nullptr;
    dbFollowLink* follow = nullptr;
    dbTableDescriptor* table = nullptr;
    IteratorInit startFrom = StartFromAny;
    void* root = nullptr;  // the START FROM parameter

    bool compiled() const { return tree != nullptr; }
    // The table the query is compiled for, once it is (null before and after
    // destroy): a select that finds its own table here uses the compiled
    // state without taking the query's mutex. Set only under that mutex.
    std::atomic<const dbTableDescriptor*> compiledFor{nullptr};
    // Frees the tree, the order keys and the follow links.
    void destroy();

  protected:
    dbCompiledQuery() = default;
    ~dbCompiledQuery() { destroy(); }
};

struct dbQueryElement {
    // DO NOT CHANGE: the parameter kind k becomes opcode dbvmLoadVarBool - 1 + k.
    enum ElementType {
        qExpression,  // text
        qVarBool,
        qVarInt1,
        qVarInt2,
        qVarInt4,
        qVarInt8,
        qVarReal4,
        qVarReal8,
        qVarString,
        qVarStringPtr,
        qVarReference,
        qVarArrayOfRef,
        qVarArrayOfRefPtr,
    };

    dbQueryElement* next;
    const void* ptr;
    ElementType type;
    dbTableDescriptor* ref;  // referenced table of a reference parameter
};

// The application form of an array of references passed as a parameter.
struct dbRefArrayParameter {
    uint32_t length;
    const oid_t* oids;
};

class dbQuery : public dbCompiledQuery {
  public:
    dbQuery() = default;
    explicit dbQuery(const char* text) { append(text); }
    ~dbQuery() { reset(); }
    dbQuery(const dbQuery&) = delete;
    dbQuery& operator=(const dbQuery&) = delete;

    // Reset, then one text element.
    dbQuery& operator=(const char* text)
    {
        reset();
        return append(text);
    }
    dbQuery& append(const char* text) { return add(dbQueryElement::qExpression, text); }
    // Text goes through append: a string is no parameter (it would bind to bool).
    dbQuery& add(const char*) = delete;
    dbQuery& add(dbQueryElement::ElementType kind, const void* var, dbTableDescriptor* refTable = nullptr);

    // Typed parameter forms.
    dbQuery& add(const bool& v) { return add(dbQueryElement::qVarBool, &v); }
    dbQuery& add(const int8_t& v) { return add(dbQueryElement::qVarInt1, &v); }
    dbQuery& add(const int16_t& v) { return add(dbQueryElement::qVarInt2, &v); }
    dbQuery& add(const int32_t& v) { return add(dbQueryElement::qVarInt4, &v); }
    dbQuery& add(const int64_t& v) { return add(dbQueryElement::qVarInt8, &v); }
    dbQuery& add(const float& v) { return add(dbQueryElement::qVarReal4, &v); }
    dbQuery& add(const double& v) { return add(dbQueryElement::qVarReal8, &v); }
    // A pointer to a string pointer: the string is read at every evaluation.
    dbQuery& add(const char* const* v) { return add(dbQueryElement::qVarStringPtr, v); }
    template <class T>
    dbQuery& add(const dbReference<T>& r)
    {
        return add(dbQueryElement::qVarReference, &r, &T::dbDescriptor);
    }

    // Returns the elements to the allocator and discards the compiled state.
    void reset();

    const dbQueryElement* elements() const { return first; }
    dbMutex mutex;  // held while checking and performing compilation

  private:
    dbQueryElement* first = nullptr;
    dbQueryElement** tail = &first;
};

// The process-wide free list of query elements.
class dbQueryElementAllocator {
  public:
    static dbQueryElement* get();
    // Links the chain [first .. last] in front of the free list.
    static void releaseChain(dbQueryElement* first, dbQueryElement* last);
    static const dbQueryElement* head();
};
