// Where the next HTTP/1.1 request in a buffer ends, and what its head says:
// the one reading of a request's boundary that the event loop (which
// gathers requests) and the front end (which serves them) share, so that
// both, and any proxy in front, cut a byte stream into the same requests.
//
// Rules (RFC 9112, with the forms the server has always taken):
// - Empty lines before the request line are skipped.
// - Every line of the head ends with CR LF; a bare CR or LF, a NUL or other
//   control byte, a folded line, a header line without a colon or with a
//   name that is no token, and two Host headers are refused (400).
// - The request line is exactly `method SP target SP version`; the version
//   is HTTP/1.0 or HTTP/1.1 (another HTTP/x.y: 505; anything else: 400).
//   Only GET and POST are served (405). The target starts with '/' or is
//   absolute ("http://host/...").
// - Content-Length is digits only, and all its headers agree (400
//   otherwise); any Transfer-Encoding is refused (501).
// - The body of a request with Content-Length is exactly that many bytes
//   (a GET's is skipped). A POST without Content-Length takes its body up
//   to the first CR or LF and that line end; such a request always ends
//   its connection, since a proxy would read its boundary differently.
// - "Expect: 100-continue" in an HTTP/1.1 request is noted: such a client
//   waits for an interim "100 Continue" before it sends its body.
// - A request line longer than the limit is refused with 414, a head longer
//   than it with 431, a request longer than it with 413.
// Every refusal ends the connection after its error reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct HTTPrequestHead {
    enum Outcome {
        incomplete,  // more bytes are needed
        complete,    // a whole request: [start, end)
        refused,     // `status` is the error reply due; the connection ends
    };
    enum Method { get, head, post, other };

    Outcome outcome = incomplete;
    const char* status = nullptr;  // "400 Bad Request", ... when refused
    Method method = other;
    size_t start = 0;    // the request line
    size_t headEnd = 0;  // first byte after the empty line
    size_t bodyEnd = 0;  // a POST's form data is [headEnd, bodyEnd)
    size_t end = 0;      // first byte after the request
    size_t targetStart = 0;
    size_t targetEnd = 0;
    size_t pathStart = 0;  // after the '/' that starts the path
    bool hasHost = false;  // the target's host, else the Host header's
    size_t hostStart = 0;
    size_t hostEnd = 0;
    int64_t contentLength = -1;    // -1: none
    bool keepAliveAsked = false;   // "Connection: keep-alive"
    bool endsConnection = false;   // "Connection: close", or a POST without Content-Length
    bool expectsContinue = false;  // an HTTP/1.1 "Expect: 100-continue"
    std::string forwardedFor;      // the X-Forwarded-For headers, joined by ", "
};

// Reads the request that starts at data[0] among `size` received bytes;
// `limit` is the most bytes a request may take (head and body).
HTTPrequestHead parseHTTPrequest(const char* data, size_t size, size_t limit);

// The value of the first header line `name` (letter case aside) of a head
// that parseHTTPrequest found complete, head[0, length) from its request
// line to its empty line; blanks around it trimmed, empty when absent. The
// head may have had NULs written over the ends of its target and Host
// value since (a NUL ends a value too).
std::string_view findHTTPheader(const char* head, size_t length, std::string_view name);
