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
// ("-" alone names standard input). An own option whose name ends with '='
// ("--dates=") takes a value, given after '=' ("--dates=dmy") or as the next
// argument ("--dates dmy"), which is then no option; the program reads the
// value itself. Without one: "<program>: option --dates needs a value". Any
// other own option takes none: "--force=yes" is refused with "<program>:
// option --force takes no value". Both refusals print the usage on standard
// error after the message; status 1. An own option spelled with one dash
// ("-style", as Qt and X programs spell theirs) is taken with two as well.
// The first of these arguments decides.
//
// Reading them also arranges for the program's standard output to be
// checked when it exits: output that could not be written (a full disk, a
// closed pipe or descriptor) ends it with "<program>: write error: <reason>"
// and status 1, never with a success it did not have.
#pragma once

#include <initializer_list>
#include <optional>

// The version of the programs (the project's version).
const char* firmbookVersion();

// Reads the options above. Returns the status the program must end with now,
// after printing what they ask for, or nothing when the program goes on.
std::optional<int> readCommonOptions(int argc, char** argv, const char* program, const char* usage,
                                     std::initializer_list<const char*> ownOptions = {});
