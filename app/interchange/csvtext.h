// CSV as spreadsheets read and write it (RFC 4180): records of fields split
// by one separator, records ended by CRLF (a lone LF or CR is read too), a
// field quoted when it holds the separator, a quote or a line break, a quote
// inside a quoted field doubled. Files are UTF-8; a byte order mark in front
// is written for spreadsheets that would otherwise read the local code page,
// and skipped when read.
//
// Formula guard: a spreadsheet evaluates a cell that begins with = + - or @
// (and some a tab or a carriage return before them). A text cell written
// with guardCell gets a leading apostrophe when it begins with one of these,
// after any apostrophes of its own, and unguardCell removes exactly that
// apostrophe, so every text reads back as it was written:
//   "=1+2" -> "'=1+2",  "'=x" -> "''=x",  "'quoted" -> "'quoted" (unchanged).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

std::string guardCell(std::string_view text);
std::string unguardCell(std::string_view cell);

// Writes one record, separated by commas, ended by CRLF.
void writeCsvRecord(std::ostream& out, const std::vector<std::string>& fields);

// Reads the records of a whole file held in memory.
class CsvReader {
  public:
    // Skips a byte order mark, and takes as separator the comma, semicolon
    // or tab that the first line holds most often outside quotes (a comma
    // when it holds none).
    explicit CsvReader(std::string_view text);

    // The next record and the line it starts on (from 1); false at the end.
    // Empty lines are skipped. `error` is set for a quote left open.
    bool next(std::vector<std::string>& fields, size_t& startLine, std::string& error);
    char separator() const { return sep; }

  private:
    std::string_view text;
    size_t at = 0;
    size_t line = 1;
    char sep = ',';
};
