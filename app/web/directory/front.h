// The directory's public front: server-rendered pages for today's browsers
// (phones, keyboards, screen readers, search engines) and a JSON API for
// programs, beside the classic "?page=" pages and over the same database
// and rules.
//
//   GET  /directory                      search and listing
//   GET  /directory/companies/<id>       a company (counts its visit)
//   GET  /directory/companies/<id>.vcf   the company as a vCard
//   GET  /directory/sitemap.xml          every company page
//   GET  /directory/new, POST            the insertion form
//   GET  /api/companies[/<id>], /api/natures, /api/locations
//   GET  /robots.txt
//
// The routes below are the server's (WWWapi::setRoutes); each address is one
// row of the front's own table in front.cpp.
//
// Thread rule: the handlers run on the server's workers, each on its own
// connection, while a WebApplication is alive.
#pragma once

#include "wwwapi.h"

#include <cstddef>

inline constexpr size_t directoryRouteCount = 3;
// The server's routes of the front: "/directory", "/api", "/robots.txt".
const WWWroute* directoryRoutes();
