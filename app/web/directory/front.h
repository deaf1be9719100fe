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
// The server's routes "/directory", "/api" and "/robots.txt" lead to
// serveFront (WebApplication::routes()); each address is one row of the
// front's own table in front.cpp.
//
// Thread rule: serveFront runs on the server's workers, each on its own
// connection, while `app` is alive.
#pragma once

#include "wwwconnection.h"

class WebApplication;

// Serves the request on `con` for `app`; returns true, as handlers do.
bool serveFront(WebApplication& app, WWWconnection& con);
