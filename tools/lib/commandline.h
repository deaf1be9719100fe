// The options every Firmbook and Zelvo program takes, read once at the start
// of its main, before the program reads its own arguments:
//
//   --help, -h   prints the program's usage on standard output; status 0
//   --version    prints "<program> (Firmbook) <version>"; status 0
//   -X, --X      any other option that is not one of the program's own:
//                "<program>: unknown option -X" and the usage on standard
//                error; status 1 (refused, as for any bad argument)
//
// An option is an argument that begins with '-' and is longer than "-"
// ("-" alone names standard input). An own option may carry its value after
// '=' ("--dates=dmy" is "--dates"); a value given as the next argument is no
// option and is left to the program. The first of these arguments decides.
#pragma once

#include <initializer_list>
#include <optional>

// The version of the programs (the project's version).
const char* firmbookVersion();

// Reads the options above. Returns the status the program must end with now,
// after printing what they ask for, or nothing when the program goes on.
std::optional<int> readCommonOptions(int argc, char** argv, const char* program, const char* usage,
                                     std::initializer_list<const char*> ownOptions = {});
