// zelvo-load FILE [DUMP]: builds the database file FILE from a whole dump
// written by zelvo-dump, read from the file DUMP or, without it (or with
// "-"), from standard input. FILE must be new, empty, or a database whose
// tables hold no records; the load is one transaction. Needs no compiled-in
// classes: the tables are described from the dump.
// Exit status: 0 loaded, 1 refused (bad arguments, FILE holds records, a
// record the loader cannot store, a full disk), 2 the dump cannot be read.
#include "dbload.h"

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const usage = "usage: zelvo-load FILE [DUMP]\n"
                          "  Builds the database file FILE from a dump written by zelvo-dump, read\n"
                          "  from DUMP or, without it or with -, from standard input. FILE must be\n"
                          "  new, empty, or a database whose tables hold no records. All or nothing:\n"
                          "  the whole load is one transaction.\n"
                          "Exit status: 0 loaded, 1 refused, 2 the dump cannot be read.\n";

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args;
    int status = toolDone;
    if (!readToolArguments(argc, argv, "zelvo-load", usage, args, status)) {
        return status;
    }
    if (args.empty() || args.size() > 2) {
        fputs(usage, stderr);
        return toolRefused;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, fclose);
    FILE* in = stdin;
    if (args.size() == 2 && args[1] != "-") {
        file.reset(fopen(args[1].c_str(), "rb"));
        if (!file) {
            fprintf(stderr, "zelvo-load: cannot read %s: %s\n", args[1].c_str(), strerror(errno));
            return toolCannotRead;
        }
        in = file.get();
    }
    LoadOptions options;
    bool shown = false;
    options.progress = [&](uint64_t done, uint64_t total) {
        if (total >= 100000) {
            fprintf(stderr, "\rzelvo-load: %llu of %llu steps", (unsigned long long)done, (unsigned long long)total);
            shown = true;
        }
    };
    ToolError error = loadDatabase(args[0], in, options);
    if (shown) {
        fputc('\n', stderr);
    }
    if (error) {
        fprintf(stderr, "zelvo-load: %s\n", error.message.c_str());
        return error.status;
    }
    return toolDone;
}
