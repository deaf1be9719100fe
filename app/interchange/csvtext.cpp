/*
 * Writes records as comma-separated text and reads them back from a file held in memory, with a
 * separate guard for cells that look like formulas. Quoting and guarding are independent: neither
 * writeCsvRecord nor CsvReader touches apostrophes, so callers apply guardCell before writing and
 * unguardCell after reading. The reader settles its separator in the constructor, then each call
 * of next moves the same position and line count forward. It keeps a view, not a copy, so the
 * file's bytes must outlive it.
 */
#include "csvtext.h"

#include <ostream>

namespace {

bool startsFormula(char c)
{
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Whether `text` is apostrophes (`least` or more) followed by a character a
// spreadsheet reads as the start of a formula.
bool formulaBehindApostrophes(std::string_view text, size_t least)
{
    // The index of the first other character is also the number of apostrophes before it.
    size_t n = text.find_first_not_of('\'');
    return n != std::string_view::npos && n >= least && startsFormula(text[n]);
}

void writeField(std::ostream& out, const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        out << text;
        return;
    }
    out << '"';
    for (char c : text) {
        if (c == '"') {
            out << '"';
        }
        out << c;
    }
    out << '"';
}

// The separator the header line `text` uses most outside quotes.
char findSeparator(std::string_view text)
{
    size_t commas = 0, semicolons = 0, tabs = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            // A doubled quote flips the state twice and so leaves it as it was.
            quoted = !quoted;
        } else if (!quoted && (c == '\n' || c == '\r')) {
            break;
        } else if (!quoted) {
            commas += c == ',';
            semicolons += c == ';';
            tabs += c == '\t';
        }
    }
    // A comma wins a tie with either of the others, and a semicolon wins one with a tab: "a;b,c;d"
    // has two semicolons to one comma and gives the semicolon.
    if (semicolons > commas && semicolons >= tabs) {
        return ';';
    }
    return tabs > commas && tabs > semicolons ? '\t' : ',';
}

}  // namespace

std::string guardCell(std::string_view text)
{
    return formulaBehindApostrophes(text, 0) ? "'" + std::string(text) : std::string(text);
}

std::string unguardCell(std::string_view cell)
{
    return std::string(formulaBehindApostrophes(cell, 1) ? cell.substr(1) : cell);
}

void writeCsvRecord(std::ostream& out, const std::vector<std::string>& fields)
{
    for (size_t i = 0; i < fields.size(); i++) {
        if (i != 0) {
            out << ',';
        }
        writeField(out, fields[i]);
    }
    out << "\r\n";
}

CsvReader::CsvReader(std::string_view whole) : text(whole)
{
    if (text.substr(0, utf8ByteOrderMark.size()) == utf8ByteOrderMark) {
        text.remove_prefix(utf8ByteOrderMark.size());
    }
    sep = findSeparator(text);
}

bool CsvReader::next(std::vector<std::string>& fields, size_t& startLine, std::string& error)
{
    fields.clear();
    while (at < text.size() && (text[at] == '\n' || text[at] == '\r')) {
        // CRLF counts as one line: a CR is counted only when no LF follows it.
        line += text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
        at++;
    }
    if (at == text.size()) {
        return false;
    }
    startLine = line;
    std::string field;
    bool quoted = false;
    for (;; at++) {
        if (at == text.size()) {
            if (quoted) {
                error = "a quoted field starting on line " + std::to_string(startLine) + " never ends";
                // The end of the file also returns false; only `error` tells the two apart.
                return false;
            }
            // The last record needs no line break after it.
            fields.push_back(std::move(field));
            return true;
        }
        char c = text[at];
        if (quoted) {
            if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                field.push_back('"');
                at++;
            } else if (c == '"') {
                quoted = false;
            } else {
                line += c == '\n' || (c == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
                field.push_back(c);
            }
        } else if (c == '"' && field.empty()) {
            // Only a quote at the start of a field opens quoting; in ab"c it is kept as text.
            quoted = true;
        } else if (c == sep) {
            fields.push_back(std::move(field));
            // A moved-from string has no specified content, and the quote test above relies on an
            // empty field.
            field.clear();
        } else if (c == '\r' || c == '\n') {
            // Returning skips the loop's own step, so the line break is passed here, both
            // characters of a CRLF.
            at += c == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
            at++;
            line++;
            fields.push_back(std::move(field));
            return true;
        } else {
            field.push_back(c);
        }
    }
}
