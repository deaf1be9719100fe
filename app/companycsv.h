// Companies as CSV (RFC 4180, UTF-8): a header row naming the fields, then
// one row per company in the directory's order, with its nature and location
// by name and its dates as YYYY-MM-DD (local dates; empty for no date).
//
// Import checks every row first, with the rules of the web's insertion form
// (companyrules.h) plus valid dates, numbers and flags, and stores nothing
// when any row is refused; otherwise it stores every row in one transaction,
// creating each missing nature and location once. A file that is not UTF-8
// (utf8Text.h) is refused whole; a text holding a NUL refuses its row. Names,
// natures, locations, contact persons, addresses and descriptions are stored
// in upper case by the rule of the web form and the desktop (utf8Text.h), the
// other texts as they are written, so exporting what those stored, importing
// it into an empty database and exporting again gives the same file.
//
// Thread rule: call on a thread attached to the database, outside any
// transaction of that thread; each call ends the transaction it starts.
#pragma once

#include "zelvoDatabase.h"
#include "zelvo/datetime.h"

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The header row's field names, in their order.
extern const std::vector<std::string> companyCsvFields;

// Called now and then with the rows done and the total; returning false
// cancels (an import then stores nothing).
using CsvProgress = std::function<bool(size_t done, size_t total)>;

// Writes every company to `out`; false with `error` set when writing failed.
bool exportCompanies(zelvoDatabase& db, std::ostream& out, std::string& error);

struct CsvRefusal {
    size_t line;  // where the row starts in the file, from 1
    std::string reason;
};

struct CsvImport {
    std::string error;                // the file as a whole cannot be read (empty when it could)
    std::vector<CsvRefusal> refused;  // rows refused; nothing was stored when there is any
    bool cancelled = false;           // nothing was stored
    size_t imported = 0;              // companies stored
    size_t naturesCreated = 0;
    size_t locationsCreated = 0;
    bool ok() const { return error.empty() && refused.empty() && !cancelled; }
};

// Reads companies from `in` and stores them all, or none.
CsvImport importCompanies(zelvoDatabase& db, std::istream& in, const CsvProgress& progress = {});

// ISO dates of local days, as the CSV writes them: "" for no date.
std::string isoDate(dbDateTime date);
// The local midnight of the day "YYYY-MM-DD"; false when it is not a valid
// day a stored date can hold.
bool parseIsoDate(const std::string& text, dbDateTime& date);
