// The process-wide table of interned names. Field and table names, query
// identifiers and keywords are interned once, so that names compare by
// pointer. Thread rule: intern may be called from any thread.
#pragma once

#include "zelvo/stdtp.h"

class dbSymbolTable {
  public:
    // Looks *name up; when absent, enters it with `defaultToken` (a copy of
    // the text when `copy`, else the caller's pointer, which must then live
    // as long as the process). Replaces *name with the interned pointer and
    // returns the entry's token.
    static int intern(const char*& name, int defaultToken, bool copy);
    // The interned pointer of `name`, entered with token 0 and copied if new.
    static const char* intern(const char* name);
};
