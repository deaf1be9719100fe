// Every record's name by oid, for the tables whose records are a name (the
// natures and the locations): what writers of the whole directory look a
// company's reference up in, read in the calling thread's transaction.
#pragma once

#include "zelvo/cursor.h"

#include <map>
#include <string>

template <class T>
std::map<oid_t, std::string> namesOf()
{
    std::map<oid_t, std::string> names;
    dbCursor<T> cursor;
    for (T* r = cursor.select("") > 0 ? cursor.get() : nullptr; r != nullptr; r = cursor.next()) {
        names[cursor.currentId()] = r->name;
    }
    return names;
}
