// The frame of every HTML page of the directory's front: one small built-in
// stylesheet, the viewport for phones, the page's language, a skip link,
// and the header, main and footer landmarks.
#pragma once

#include "frontRequest.h"

#include <string>

// Opens the page titled `title` up to the inside of <main>. The link to the
// other language shows this page with the query `query` (encoded, as for
// link()) beside its "lang".
std::string pageStart(const FrontRequest& r, const std::string& title, const std::string& query = std::string());
// Closes <main> and the page.
std::string pageEnd(const FrontRequest& r);
// `path` with the query `query` ("a=1&b=2" or empty, already encoded) and,
// when the visitor chose the language by parameter, "lang" carried on; as
// an HTML attribute value.
std::string link(const FrontRequest& r, const std::string& path, const std::string& query = std::string());
