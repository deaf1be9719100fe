#include "commandline.h"

#include <cstdio>
#include <cstring>
#include <string_view>

const char* firmbookVersion()
{
    return FIRMBOOK_VERSION;
}

std::optional<int> readCommonOptions(int argc, char** argv, const char* program, const char* usage,
                                     std::initializer_list<const char*> ownOptions)
{
    for (int i = 1; i < argc; i++) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("%s (Firmbook) %s\n", program, firmbookVersion());
            return 0;
        }
        if (arg.size() < 2 || arg[0] != '-') {
            continue;
        }
        std::string_view name = arg.substr(0, arg.find('='));
        bool own = false;
        for (const char* option : ownOptions) {
            own = own || name == option;
        }
        if (!own) {
            fprintf(stderr, "%s: unknown option %s\n%s", program, argv[i], usage);
            return 1;
        }
    }
    return std::nullopt;
}
