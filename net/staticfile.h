// Which files of the working folder the HTTP server gives out, and as what.
//
// Only files meant for browsers leave the server: pages, style sheets,
// scripts and images, recognised by their extension (letter case aside).
// Everything else in the folder - the database file and its companions
// (*.zdb*), configuration, logs, files without an extension - is refused as
// if it did not exist, whatever the spelling of the request.
#pragma once

#include <cstddef>

// The Content-Type of a file named `name`, or null when the name does not end
// in an extension of the allow-list (".html", ".css", ".jpg", ...).
const char* staticContentType(const char* name);

// Opens the file that the decoded request target `target` (`length` bytes,
// relative to the working directory) names, when it may be served: a path
// that is absolute, names a drive, holds a ".." segment or any control byte
// (NUL included), leads out of the working directory or to another type of
// file through a symbolic link, or names no regular file of the allow-list is
// refused. Returns the descriptor and sets `contentType`, or returns -1.
int openStaticFile(const char* target, size_t length, const char*& contentType);
