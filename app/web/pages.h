// The page handlers of the web application and the helpers they share.
// Every handler writes the rest of the HTTP head and an HTML page into the
// connection and returns true. Fixed texts go out literally; values from the
// database or the request are HTML-escaped, or URL-encoded inside links.
//
// Every handler is given the application it serves (its row's context).
//
// Thread rule: handlers run on the server's worker threads, each on its own
// connection and therefore on its own ThreadContext.
#pragma once

#include "companyrules.h"
#include "webSettings.h"
#include "wwwconnection.h"

#include <cstdint>
#include <string>

class WebApplication;

// Query form, company listing ("list" and "listCompany").
bool queryForm(WebApplication& app, WWWconnection& con);
bool listCompany(WebApplication& app, WWWconnection& con);
// Company record with its visit count, empty insertion form, insertion.
bool showCompany(WebApplication& app, WWWconnection& con);
bool newCompanyForm(WebApplication& app, WWWconnection& con);
bool newCompany(WebApplication& app, WWWconnection& con);

// A received text as it is stored in upper case: read as UTF-8 (stray bytes
// as windows-1252) and raised by the rule of utf8Text.h; "" for null.
std::string upper(const char* text);
// Whether a link to `url` may be written: a relative address, or an absolute
// one with the scheme http, https, ftp or mailto (never one that runs script).
bool isSafeLink(const char* url);

// Appends in the given mode whatever the mode the connection was left in.
void literal(WWWconnection& con, const char* text);
void value(WWWconnection& con, const char* text);
void urlValue(WWWconnection& con, const char* text);
void number(WWWconnection& con, int64_t n);

// "Content-type" line, the head of the page with its title, the openWindow
// script when asked for, and the logo (linked to settings.logoLinkUrl).
void pageFrame(WWWconnection& con, const WebSettings& settings, const char* title, bool withScript);
// The error page with `message`; returns true, as handlers do.
bool errorPage(WWWconnection& con, const WebSettings& settings, const char* message);
