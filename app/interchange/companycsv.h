// Companies as CSV (csvtext.h: RFC 4180, UTF-8, CRLF, a byte order mark in
// front unless asked not to): a header row naming the fields, then one row
// per company in the directory's order, with its nature and location by name
// and its dates as YYYY-MM-DD (local dates; empty for no date). Every text
// cell that a spreadsheet would take for a formula gets a leading apostrophe,
// which import removes again (csvtext.h). A stored byte that is no UTF-8
// (stored long ago) is written as the windows-1252 character of that byte,
// as the web reads such bytes from browsers, so that import reads every file
// export writes; import matches that text to the company it came from.
//
// Import reads what spreadsheets write back: the separator (comma, semicolon
// or tab) found from the header line, the fields in any order (the required
// ones present), truth values and dates in the forms of csvcells.h (a file's
// day-first or month-first dates in the order given, or found from the file
// when only one order reads them all). It checks every row first, with the
// rules of the web's insertion form (companyrules.h) plus valid dates,
// numbers and flags, and stores nothing when any row is refused; a row of
// empty cells is skipped. A file that is not UTF-8 (utf8Text.h), or an export
// that a spreadsheet read in a local code page and saved again, is refused
// whole; a text holding a NUL refuses its row. Names, natures, locations,
// contact persons, addresses and descriptions are stored in upper case by the
// rule of the web form and the desktop (utf8Text.h), the other texts as they
// are written, so exporting what those stored, importing it and exporting
// again gives the same file.
//
// A row whose company name, nature name and location name are those of a
// stored company (letter case aside) updates that company, in the columns
// the file has (the n-th such row the n-th such company, in the directory's
// order); the other rows are added, creating each missing nature and
// location once. Dates are compared by day, so a time of day stored
// otherwise is no change.
// Importing the same file twice therefore changes nothing the second time.
// Everything happens in one transaction: all rows or none.
//
// Thread rule: call on a thread attached to the database, outside any
// transaction of that thread; each call ends the transaction it starts.
#pragma once

#include "csvcells.h"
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

struct CsvExportOptions {
    bool byteOrderMark = true;  // for spreadsheets that read a file without one in the local code page
};

// Writes every company to `out`; false with `error` set when writing failed.
bool exportCompanies(zelvoDatabase& db, std::ostream& out, std::string& error, const CsvExportOptions& options = {});

struct CsvRefusal {
    size_t line;  // where the row starts in the file, from 1
    std::string reason;
};

struct CsvImportOptions {
    DateOrder dates = DateOrder::unknown;  // unknown: found from the file
    bool addAll = false;                   // add every row, never update
};

struct CsvImport {
    std::string error;                // the file as a whole cannot be read (empty when it could)
    bool ambiguousDates = false;      // the error: the order of the dates is not known
    std::vector<CsvRefusal> refused;  // rows refused; nothing was stored when there is any
    bool cancelled = false;           // nothing was stored
    size_t added = 0;                 // companies stored
    size_t updated = 0;
    size_t unchanged = 0;
    size_t naturesCreated = 0;
    size_t locationsCreated = 0;
    bool ok() const { return error.empty() && refused.empty() && !cancelled; }
};

// Reads companies from `in` and stores them all, or none.
CsvImport importCompanies(zelvoDatabase& db, std::istream& in, const CsvProgress& progress = {},
                          const CsvImportOptions& options = {});

// "N added, M updated, K unchanged (X new natures, Y new locations)".
std::string importCounts(const CsvImport& result);

// ISO dates of local days, as the CSV writes them: "" for no date.
std::string isoDate(dbDateTime date);
