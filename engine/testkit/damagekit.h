// A small database to damage, and the work a damaged file must survive: used
// by the damaged-file tests and by the corruption fuzzer (fuzz/damage_fuzz.cpp).
#pragma once

#include "zelvo/class.h"

#include <string>

// The record class of the file: a tree of items, each keeping its children
// (the inverse of `parent`), a name in a T-tree and a number in a hash table.
struct DamageItem {
    const char* name = "";
    dbReference<DamageItem> parent;
    dbArray<dbReference<DamageItem>> children;
    int32_t number = 0;

    static dbFieldDescriptor* dbDescribeFields();
    static dbTableDescriptor dbDescriptor;
};

// Creates the file at `path` (a 512 KiB database of one root and 24 items
// under it, committed and closed clean).
void seedDamageFile(const std::string& path);

// How the work on a file ended.
enum DamageOutcome {
    damageUnseen = 0,      // everything ran; nothing was reported
    damageRefused = 10,    // open refused the file
    damageReported = 20,   // open succeeded; damage was reported (or the checker found it) and nothing was committed
    damageCommitted = 30,  // damage was reported, yet the insert's commit went through: a fault
};

// Opens the file, selects (all records through their links, a scan with a
// condition, the T-tree, the hash table, an inverse path, a sort), fetches
// every record, inserts one, commits, runs the checker when asked (its
// problems count as damage reported) and closes. Damage must end as a refusal or a report; a signal, a hang or a
// heap error is what the callers catch.
DamageOutcome runDamageWorkload(const std::string& path, bool withChecker);
