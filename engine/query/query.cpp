// Builds a query as a linked chain of elements and clears it again. Elements come from one free
// list shared by the whole process under a mutex: add takes one and links it at the tail, and
// reset gives the chain back in one splice, then destroys the compiled form.
#define DB_SOURCE_UNIT "engine\\query"

#include "zelvo/query.h"

namespace {

struct Allocator {
    dbMutex mutex;
    dbQueryElement* freeList GUARDED_BY(mutex) = nullptr;
};

Allocator& allocator()
{
    static Allocator* a = new Allocator;  // elements are never given back to the heap
    return *a;
}

}  // namespace

dbQueryElement* dbQueryElementAllocator::get()
{
    Allocator& a = allocator();
    dbCriticalSection cs(a.mutex);
    dbQueryElement* e = a.freeList;
    if (e != nullptr) {
        a.freeList = e->next;
    } else {
        e = new dbQueryElement;
    }
    return e;
}

void dbQueryElementAllocator::releaseChain(dbQueryElement* first, dbQueryElement* last)
{
    Allocator& a = allocator();
    dbCriticalSection cs(a.mutex);
    // Joins the chain by its two ends without walking it, so last must be the final element
    // reachable from first.
    last->next = a.freeList;
    a.freeList = first;
}

const dbQueryElement* dbQueryElementAllocator::head()
{
    Allocator& a = allocator();
    dbCriticalSection cs(a.mutex);
    return a.freeList;
}

void dbCompiledQuery::destroy()
{
    compiledFor.store(nullptr, std::memory_order_relaxed);
    dbExprNode::free(tree);
    tree = nullptr;
    while (order != nullptr) {
        dbOrderKey* next = order->next;
        delete order;
        order = next;
    }
    while (follow != nullptr) {
        dbFollowLink* next = follow->next;
        delete follow;
        follow = next;
    }
    table = nullptr;
    startFrom = StartFromAny;
    root = nullptr;
}

dbQuery& dbQuery::add(dbQueryElement::ElementType kind, const void* var, dbTableDescriptor* refTable)
{
    dbQueryElement* e = dbQueryElementAllocator::get();
    e->next = nullptr;
    e->ptr = var;
    e->type = kind;
    e->ref = refTable;
    *tail = e;
    // Tail holds the address of the last next field, or of first when the chain is empty, so
    // appending needs no special case.
    tail = &e->next;
    return *this;
}

void dbQuery::reset()
{
    if (first != nullptr) {
        dbQueryElement* last = first;
        while (last->next != nullptr) {
            last = last->next;
        }
        dbQueryElementAllocator::releaseChain(first, last);
    }
    first = nullptr;
    // The old elements may already serve another query, so a tail still pointing into them would
    // corrupt that chain.
    tail = &first;
    destroy();
}
