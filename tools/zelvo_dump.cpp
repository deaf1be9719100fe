// zelvo-dump FILE [TABLE...]: writes a text dump of the database file FILE
// to standard output: every table's schema, then its records, one JSON value
// a line (format in lib/storedschema.h), as of one commit. With TABLE names,
// only those tables. zelvo-load builds an equal database from a whole dump.
// Exit status: 0 written, 1 refused (bad arguments, unknown table, cannot
// write), 2 FILE cannot be read or is damaged.
#include "dbdump.h"

#include <cstdio>
#include <stdio_ext.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const usage = "usage: zelvo-dump FILE [TABLE...]\n"
                          "  Writes every table of the database file FILE (or the named ones) to\n"
                          "  standard output as JSON Lines: the schema of each table, then its\n"
                          "  records, one a line. References are written as the position of the\n"
                          "  referenced record in its table. zelvo-load reads a whole dump back.\n"
                          "Exit status: 0 written, 1 refused, 2 FILE cannot be read.\n";

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args;
    int status = toolDone;
    if (!readToolArguments(argc, argv, "zelvo-dump", usage, args, status)) {
        return status;
    }
    if (args.empty()) {
        fputs(usage, stderr);
        return toolRefused;
    }
    size_t dangling = 0;
    std::vector<std::string> tables(args.begin() + 1, args.end());
    ToolError error = readCommitted(args[0], [&](const CommittedView& view, const std::string&) {
        return dumpView(view, tables, stdout, dangling);
    });
    if (!error && dangling != 0) {
        fprintf(stderr, "zelvo-dump: %zu references to records that no longer exist were written as null\n",
                dangling);
    }
    if (error) {
        fprintf(stderr, "zelvo-dump: %s\n", error.message.c_str());
        if (ferror(stdout)) {
            __fpurge(stdout);  // what could not be written is reported: not again at exit
            clearerr(stdout);
        }
        return error.status;
    }
    return toolDone;
}
