// Whole HTTP replies of the directory's front, and what they are made of:
// escaping for HTML, XML and URLs, and validation by entity tags.
//
// Validation: a reply that may be cached carries an entity tag made from
// the database's commit count, the server's epoch (a random number drawn at
// start, since the count starts again when every process has closed the
// file) and what the request asked for (path, parameters, language). Any
// commit, by any process, changes every tag; a request whose If-None-Match
// names the current tag is answered 304 Not Modified without reading the
// database. The count is read before the reply is made, so a tag never
// claims a newer state than the reply shows.
//
// Thread rule: any worker thread, each on its own connection.
#pragma once

#include "wwwconnection.h"

#include <cstdint>
#include <string>
#include <string_view>

// "Cache-Control" of replies that caches may keep a short while.
inline constexpr const char* shortlyCached = "public, max-age=5, stale-while-revalidate=30";

struct Reply {
    int status = 200;
    const char* contentType = "text/html; charset=utf-8";
    const char* cacheControl = "no-store";
    std::string entityTag;  // sent as ETag when not empty
    std::string extraHead;  // more header lines, each ending in CR LF
    std::string body;
};

// Writes `reply` as the connection's whole reply (an empty body for 304).
void send(WWWconnection& con, const Reply& reply);

// The entity tag of the current state for the request as `key` names it.
std::string entityTag(uint64_t commits, uint64_t epoch, std::string_view key);
// What the request's If-None-Match says of the entity tag `tag`: one of its
// entries names it (weakly: "W/" aside), or it is "*" (any current
// representation: the caller knows whether there is one), or neither.
enum class TagMatch { none, named, any };
TagMatch matchTag(std::string_view ifNoneMatch, std::string_view tag);

// `text` with & < > " ' escaped, and any byte that is no UTF-8 as U+FFFD.
std::string html(std::string_view text);
// The same, appended to `out`.
void appendHtml(std::string& out, std::string_view text);
// `text` percent-encoded for a URL's query or path segment (unreserved
// characters stay).
std::string urlEncoded(std::string_view text);
