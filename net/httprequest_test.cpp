// The request boundary on its own: a table of bytes and where the request
// ends, or why it is refused, and what a whole head says. (The same cases
// against a real server are in httpapi_test.cpp.)
#include "httprequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of the table. The bytes are a std::string because some rows are built by concatenation
// and one contains a NUL. `end` means something only for a complete row and `status` only for a
// refused one; the others hold 0 and null.
struct BoundaryCase {
    std::string data;
    HTTPrequestHead::Outcome outcome;
    size_t end;          // complete: where the request ends
    const char* status;  // refused: the status due
};

// Parses each row once, as a buffer that holds just these bytes, under a limit of 100. The rows
// near the limit are sized for exactly that number, so changing it means recounting them.
TEST(httpRequestHead, BoundaryAndRefusals)
{
    using H = HTTPrequestHead;
    // A head of 38 bytes that announces a body of 6, so the request ends at 44 whether or not
    // further bytes follow.
    const std::string postCL = "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n";
    // Some counts behind the rows: a POST head without headers takes 19 bytes, so 80 body bytes
    // without a line end make 99 and wait, while 81 make 100 and are refused. The header of 78
    // letters ends at byte 99 and passes, but the empty line would end at 101, hence 431. The row
    // with a NUL passes its length of 24, since a std::string made from the bare literal would
    // stop at the NUL. Rows such as "GET / HTTP/9.9" lack the empty line on purpose: a bad request
    // line is refused as soon as it ends.
    const BoundaryCase cases[] = {
        {"GET / HTTP/1.1\r\n", H::incomplete, 0, nullptr},
        {"GET / HTTP/1.1\r\n\r", H::incomplete, 0, nullptr},
        {"GET / HTTP/1.1\r\n\r\n", H::complete, 18, nullptr},
        {"GET / HTTP/1.0\r\nHost: a:1\r\n\r\nGET /x", H::complete, 29, nullptr},
        {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", H::complete, 22, nullptr},                    // empty lines before it
        {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET", H::complete, 39, nullptr},  // a GET's body skipped
        {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\na", H::incomplete, 0, nullptr},
        {postCL + "page=x", H::complete, postCL.size() + 6, nullptr},
        {postCL + "pa", H::incomplete, 0, nullptr},
        {postCL + "page=xGET", H::complete, postCL.size() + 6, nullptr},
        {"POST / HTTP/1.1\r\nContent-Length: 6\r\nContent-Length: 6\r\n\r\npage=x", H::complete, 63, nullptr},
        {"POST / HTTP/1.1\r\n\r\npage=x", H::incomplete, 0, nullptr},
        {"POST / HTTP/1.1\r\n\r\npage=x\r\nGET", H::complete, 27, nullptr},
        {"POST / HTTP/1.1\r\n\r\npage=x\r", H::complete, 26, nullptr},
        {"GET http://h:1/?page=x HTTP/1.1\r\n\r\n", H::complete, 35, nullptr},
        {"GET //h/x HTTP/1.1\r\n\r\n", H::complete, 22, nullptr},
        {"GET / HTTP/1.1\r\nX-Empty:\r\nA: \x80\xff\t\r\n\r\n", H::complete, 36, nullptr},
        // malformed
        {"GET / HTTP/1.1\n\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\rHost: a\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24), H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nA: \x01\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nN\xc3\xa4me: a\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.1 x\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET  / HTTP/1.1\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET /\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET x HTTP/1.1\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET http://host HTTP/1.1\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / FOO/1.1\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/1.10\r\n", H::refused, 0, "400 Bad Request"},
        {"GET / HTTP/9.9\r\n", H::refused, 0, "505 HTTP Version Not Supported"},
        {"GET / HTTP/2.0\r\n\r\n", H::refused, 0, "505 HTTP Version Not Supported"},
        {"PUT / HTTP/1.1\r\n\r\n", H::refused, 0, "405 Method not allowed"},
        {"OPTIONS * HTTP/1.1\r\n\r\n", H::refused, 0, "405 Method not allowed"},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 2\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", H::refused, 0, "400 Bad Request"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", H::refused, 0, "501 Not Implemented"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: identity\r\n\r\n", H::refused, 0,
         "501 Not Implemented"},
        // beyond the limit of 100 bytes
        {"GET /" + std::string(100, 'a'), H::refused, 0, "414 URI Too Long"},
        {"GET /" + std::string(85, 'a') + " HTTP/1.1\r\n", H::refused, 0, "414 URI Too Long"},
        {"GET /" + std::string(83, 'a') + " HTTP/1.1\r\n", H::incomplete, 0, nullptr},
        {"GET / HTTP/1.1\r\nX: " + std::string(90, 'a'), H::refused, 0, "431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nX: " + std::string(78, 'a') + "\r\n\r\n", H::refused, 0,
         "431 Request Header Fields Too Large"},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", H::refused, 0,
         "413 Request Entity Too Large"},
        {"POST / HTTP/1.1\r\nContent-Length: 62\r\n\r\n", H::refused, 0, "413 Request Entity Too Large"},
        {"POST / HTTP/1.1\r\n\r\n" + std::string(81, 'a'), H::refused, 0, "413 Request Entity Too Large"},
        {"POST / HTTP/1.1\r\n\r\n" + std::string(80, 'a'), H::incomplete, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The size is passed separately, so the row with a NUL reaches the parser whole.
        HTTPrequestHead h = parseHTTPrequest(c.data.data(), c.data.size(), 100);
        EXPECT_EQ(h.outcome, c.outcome) << c.data;
        // An incomplete result may already have a nonzero `end`: with "pa" of the 6 announced
        // bytes it is 44, although the row says 0.
        if (c.outcome == H::complete) {
            EXPECT_EQ(h.end, c.end) << c.data;
        }
        // Compares the characters, not the pointers. A null status means that the request was not
        // refused, which the outcome check above has already reported.
        if (c.outcome == H::refused && h.status != nullptr) {
            EXPECT_STREQ(h.status, c.status) << c.data;
        }
    }
}

// Checks the fields of the head beyond the boundary: host, path, form data, connection flags,
// joined addresses and the expectation of an interim reply.
TEST(httpRequestHead, WhatTheHeadSays)
{
    // One request that combines several rules: a host in the target against a Host header, a list
    // with mixed letter case in Connection, two X-Forwarded-For headers with different case and
    // blanks, and a length that includes the final CR LF.
    std::string data =
        "POST http://proxy.example:8080/x HTTP/1.1\r\nHost: ignored\r\nConnection: Upgrade, Keep-Alive\r\n"
        "X-Forwarded-For: 10.0.0.1\r\nx-forwarded-for:  10.0.0.2 \r\nContent-Length: 8\r\n\r\npage=a\r\n";
    // The limit is far above the size of these requests, so it plays no part in the results.
    HTTPrequestHead h = parseHTTPrequest(data.data(), data.size(), 16383);
    // Stops the test here on failure, because the offsets below are only meaningful for a complete
    // request.
    ASSERT_EQ(h.outcome, HTTPrequestHead::complete);
    EXPECT_EQ(h.method, HTTPrequestHead::post);
    // The target's host wins over "ignored", although the Host header is read after it.
    EXPECT_EQ(data.substr(h.hostStart, h.hostEnd - h.hostStart), "proxy.example:8080");
    // The path comes without its leading slash.
    EXPECT_EQ(data.substr(h.pathStart, h.targetEnd - h.pathStart), "x");
    // Content-Length is 8, but the form data ends before the CR LF, while the request's end in the
    // next check includes it.
    EXPECT_EQ(data.substr(h.headEnd, h.bodyEnd - h.headEnd), "page=a");
    EXPECT_EQ(h.end, data.size());
    EXPECT_TRUE(h.keepAliveAsked);
    EXPECT_FALSE(h.endsConnection);
    // The blanks around the second address are trimmed before joining, and the order is that of
    // the headers.
    EXPECT_EQ(h.forwardedFor, "10.0.0.1, 10.0.0.2");

    // Asks for keep-alive but gives no length, to show that the missing length ends the connection
    // all the same.
    std::string noLength = "POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\npage=a\r\n";
    h = parseHTTPrequest(noLength.data(), noLength.size(), 16383);
    EXPECT_TRUE(h.endsConnection);  // no proxy reads this boundary the same way
    EXPECT_FALSE(h.expectsContinue);

    // Heads that announce 6 body bytes without sending them, the state in which a client waits for
    // the interim reply.
    struct {
        const char* head;
        bool expectsContinue;
    } expects[] = {
        {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nexpect:  100-Continue \r\nContent-Length: 6\r\n\r\n", true},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n", false},  // 1.0 ignores it
        {"POST / HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 6\r\n\r\n", false},
    };
    for (const auto& e : expects) {
        h = parseHTTPrequest(e.head, strlen(e.head), 16383);
        // The flag has to be readable while the request is still incomplete; if it appeared only
        // with a complete one, the client and the server would wait for each other.
        EXPECT_EQ(h.outcome, HTTPrequestHead::incomplete) << e.head;
        EXPECT_EQ(h.expectsContinue, e.expectsContinue) << e.head;
    }
}

}  // namespace
