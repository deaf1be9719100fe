// zelvo-stat FILE: what a database file holds, as of one commit: its size,
// used and free space, the object index, the objects by kind, and for each
// table its rows, record sizes and indices with their kind, size and depth.
// Exit status: 0 written, 1 bad arguments, 2 FILE cannot be read or is damaged.
#include "commandline.h"
#include "dbstat.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const char* usage = "usage: zelvo-stat FILE\n"
                        "  Shows what the database file FILE holds: size, used and free space, the\n"
                        "  object index, the objects by kind, and each table's rows, record sizes\n"
                        "  and indices (kind, size, depth).\n"
                        "Exit status: 0 shown, 1 bad arguments, 2 FILE cannot be read.\n";
    if (std::optional<int> end = readCommonOptions(argc, argv, "zelvo-stat", usage)) {
        return *end;
    }
    if (argc != 2) {
        fputs(usage, stderr);
        return toolRefused;
    }
    ToolError error = readCommitted(argv[1], [&](const CommittedView& view, const std::string&) {
        printf("%s\n", argv[1]);
        return writeStatistics(view, stdout);
    });
    if (error) {
        fprintf(stderr, "zelvo-stat: %s\n", error.message.c_str());
        return error.status;
    }
    return toolDone;
}
