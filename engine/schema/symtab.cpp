#define DB_SOURCE_UNIT "engine\\symtab"

#include "schema/symtab.h"
#include "zelvo/sync.h"

#include <cstring>

namespace {

struct Entry {
    Entry* next;
    const char* name;
    uint32_t hash;
    int token;
    bool owned;
};

const unsigned chainCount = 1009;

// Lives for the whole process: names handed out must stay valid in every
// static destructor, so the table is never torn down.
struct Table {
    dbPlainMutex mutex;
    Entry* chains[chainCount] GUARDED_BY(mutex) = {};
};

Table& table()
{
    static Table* t = new Table;
    return *t;
}

uint32_t hashOf(const char* s)
{
    uint32_t h = 0;
    for (; *s != '\0'; s++) {
        h = h * 31 + uint8_t(*s);
    }
    return h;
}

// A copy that lives as long as the table. Like the entry itself it comes from
// new, which never hands back null (strdup would, on exhausted memory).
const char* copyOf(const char* name)
{
    size_t n = strlen(name) + 1;
    char* copy = new char[n];
    memcpy(copy, name, n);
    return copy;
}

}  // namespace

int dbSymbolTable::intern(const char*& name, int defaultToken, bool copy)
{
    Table& t = table();
    uint32_t h = hashOf(name);
    dbPlainLock guard(t.mutex);
    Entry*& chain = t.chains[h % chainCount];
    for (Entry* e = chain; e != nullptr; e = e->next) {
        if (e->hash == h && strcmp(e->name, name) == 0) {
            name = e->name;
            return e->token;
        }
    }
    Entry* e = new Entry{chain, copy ? copyOf(name) : name, h, defaultToken, copy};
    chain = e;
    name = e->name;
    return defaultToken;
}

const char* dbSymbolTable::intern(const char* name)
{
    intern(name, 0, true);
    return name;
}
