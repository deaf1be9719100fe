// When two names are the same to the directory. A nature or location whose
// name differs from a stored one only in letter case or blanks is the
// stored one; a company whose name (letter case and blanks aside), nature
// and location equal a stored one's is already in the directory. Every way a
// company comes in from outside (the web's form, a held submission the
// operator approves) asks these.
//
// The lookups run in the calling thread's transaction.
#pragma once

#include "company.h"
#include "zelvo/cursor.h"

#include <string>
#include <string_view>

// Blanks are those of ASCII and the spaces of Unicode that people type (the
// no-break space, the ideographic space of Chinese text, ...).
//
// The name without blanks, its letters raised (utf8Text.h).
std::string lookalikeKey(std::string_view name);
// A name as a new nature or location stores it: raised, without blanks at
// its ends, one ASCII blank between its words.
std::string tidyName(std::string_view name);

// How many stored records of T (Nature or Location) have a name that is a
// lookalike of `name`; `found` is the first of them in name order.
template <class T>
size_t findLookalikes(std::string_view name, dbReference<T>& found)
{
    std::string key = lookalikeKey(name);
    size_t n = 0;
    dbCursor<T> cursor;
    if (cursor.select("order by name") == 0) {
        return 0;
    }
    for (T* r = cursor.get(); r != nullptr; r = cursor.next()) {
        if (lookalikeKey(r->name) == key) {
            if (n++ == 0) {
                found = dbReference<T>(cursor.currentId());
            }
        }
    }
    return n;
}

// Whether a company of this name, nature and location is stored.
bool isInDirectory(std::string_view companyName, dbReference<Nature> nature, dbReference<Location> location);
