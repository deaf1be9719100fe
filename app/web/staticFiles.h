// The web pages' static files (index.html, header.jpg) in the data folder a
// server serves from. An installed package keeps them in its share folder;
// the server serves only files that lie in its own folder (it refuses links
// that lead out of it), so they are copied in, never linked.
//
// On each start the files the folder lacks are copied from the share folder.
// A symbolic link to the share folder's file, as older packages made, is
// replaced by a copy; a file or any other link of the folder's own is kept as
// it is, so an operator's own page stays. Each copy is written under a
// temporary name and renamed into place: a reader never sees half a file.
#pragma once

#include <string>
#include <vector>

// The names of the static files.
extern const std::vector<std::string> staticFileNames;

// The share folder of the installed program that runs: "../share/firmbook/web"
// from the folder of its executable (as the build's install prefix lays it
// out), whether or not it exists; "" when the executable cannot be found.
std::string installedStaticFolder();

// Copies into `folder` the static files of `from` that `folder` lacks, as
// said above. Returns one message for each file that could not be copied
// (none when `from` lacks it, or is "": a program run from its build tree
// has no share folder).
std::vector<std::string> copyStaticFiles(const std::string& from, const std::string& folder);
