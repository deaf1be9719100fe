// zelvo-copy [--compact] [--force] SRC DST: a consistent copy of a database
// that other processes may be using, as of one commit, written as a clean
// file next to DST and renamed into place. --compact leaves out the free
// space. Exit status: 0 copied, 1 refused (bad arguments, DST exists, the
// disk is full), 2 SRC cannot be read or is damaged.
#include "commandline.h"
#include "dbcopy.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const usage = "usage: zelvo-copy [--compact] [--force] SRC DST\n"
                          "  Copies the database file SRC to DST as of its last commit, while other\n"
                          "  programs may go on using SRC. DST is written under a temporary name in\n"
                          "  its folder and renamed when complete.\n"
                          "  --compact  leave out the free space: only the live objects, packed\n"
                          "  --force    replace DST if it exists\n"
                          "Exit status: 0 copied, 1 refused, 2 SRC cannot be read.\n";

}  // namespace

int main(int argc, char** argv)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, "zelvo-copy", usage, {"--compact", "--force"})) {
        return *end;
    }
    signal(SIGXFSZ, SIG_IGN);  // a file size limit is a write error, like a full disk
    CopyOptions options;
    std::vector<const char*> files;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--compact") == 0) {
            options.compact = true;
        } else if (strcmp(argv[i], "--force") == 0) {
            options.replace = true;
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2) {
        fprintf(stderr, "%s", usage);
        return toolRefused;
    }
    ToolError error = copyDatabaseFile(files[0], files[1], options);
    if (error) {
        fprintf(stderr, "zelvo-copy: %s\n", error.message.c_str());
        return error.status;
    }
    return toolDone;
}
