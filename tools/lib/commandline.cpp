#include "commandline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Run at exit: flushes standard output and reports what it could not write.
// Output to a file or pipe is buffered, so a failed write often shows only
// here, after the program's last printf returned.
void checkStandardOutput()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        int err = errno;  // 0 when the failed write was an earlier one
        fprintf(stderr, "%s: write error%s%s\n", program_invocation_short_name, err != 0 ? ": " : "",
                err != 0 ? strerror(err) : "");
        _exit(1);
    }
}

int refuse(const char* program, const char* usage, const std::string& message)
{
    fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
    return 1;
}

}  // namespace

const char* firmbookVersion()
{
    return FIRMBOOK_VERSION;
}

std::optional<int> readCommonOptions(int argc, char** argv, const char* program, const char* usage,
                                     std::initializer_list<const char*> ownOptions)
{
    atexit(checkStandardOutput);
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
        size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals);
        std::string_view own;  // as the program lists it
        for (std::string_view option : ownOptions) {
            std::string_view spelled = option.substr(0, option.find('='));
            bool oneDash = spelled.size() > 2 && spelled[1] != '-';
            if (name == spelled || (oneDash && name.substr(0, 2) == "--" && name.substr(1) == spelled)) {
                own = option;
            }
        }
        if (own.empty()) {
            return refuse(program, usage, "unknown option " + std::string(arg));
        }
        bool takesValue = own.back() == '=';
        if (!takesValue && equals != std::string_view::npos) {
            return refuse(program, usage, "option " + std::string(name) + " takes no value");
        }
        if (takesValue && equals == std::string_view::npos && ++i == argc) {
            return refuse(program, usage, "option " + std::string(name) + " needs a value");
        }
    }
    return std::nullopt;
}
