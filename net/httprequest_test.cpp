// The request boundary: the reading of a head on its own (a table of bytes
// and where the request ends, or why it is refused), then the same cases
// against a real server on 127.0.0.1, whose replies must carry the status
// and end the connection.
#include "httprequest.h"
#include "loopbacktest.h"
#include "testkit/testkit.h"
#include "httpapi.h"
#include "queuemanager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The head alone

struct BoundaryCase {
    std::string data;
    HTTPrequestHead::Outcome outcome;
    size_t end;          // complete: where the request ends
    const char* status;  // refused: the status due
};

TEST(httpRequestHead, BoundaryAndRefusals)
{
    using H = HTTPrequestHead;
    const std::string postCL = "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n";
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
        HTTPrequestHead h = parseHTTPrequest(c.data.data(), c.data.size(), 100);
        EXPECT_EQ(h.outcome, c.outcome) << c.data;
        if (c.outcome == H::complete) {
            EXPECT_EQ(h.end, c.end) << c.data;
        }
        if (c.outcome == H::refused && h.status != nullptr) {
            EXPECT_STREQ(h.status, c.status) << c.data;
        }
    }
}

TEST(httpRequestHead, WhatTheHeadSays)
{
    std::string data =
        "POST http://proxy.example:8080/x HTTP/1.1\r\nHost: ignored\r\nConnection: Upgrade, Keep-Alive\r\n"
        "X-Forwarded-For: 10.0.0.1\r\nx-forwarded-for:  10.0.0.2 \r\nContent-Length: 8\r\n\r\npage=a\r\n";
    HTTPrequestHead h = parseHTTPrequest(data.data(), data.size(), 16383);
    ASSERT_EQ(h.outcome, HTTPrequestHead::complete);
    EXPECT_EQ(h.method, HTTPrequestHead::post);
    EXPECT_EQ(data.substr(h.hostStart, h.hostEnd - h.hostStart), "proxy.example:8080");
    EXPECT_EQ(data.substr(h.pathStart, h.targetEnd - h.pathStart), "x");
    EXPECT_EQ(data.substr(h.headEnd, h.bodyEnd - h.headEnd), "page=a");
    EXPECT_EQ(h.end, data.size());
    EXPECT_TRUE(h.keepAliveAsked);
    EXPECT_FALSE(h.endsConnection);
    EXPECT_EQ(h.forwardedFor, "10.0.0.1, 10.0.0.2");

    std::string noLength = "POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\npage=a\r\n";
    h = parseHTTPrequest(noLength.data(), noLength.size(), 16383);
    EXPECT_TRUE(h.endsConnection);  // no proxy reads this boundary the same way
    EXPECT_FALSE(h.expectsContinue);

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
        EXPECT_EQ(h.outcome, HTTPrequestHead::incomplete) << e.head;
        EXPECT_EQ(h.expectsContinue, e.expectsContinue) << e.head;
    }
}

// ---------------------------------------------------------------------------
// Against a real server

bool echoPage(WWWconnection& con, void*)
{
    con << "Content-type: text/html\r\n\r\nfor=" << con.getForwardedFor();
    return true;
}

bool busyPage(WWWconnection& con, void*)
{
    con.setStatus("429 Too Many Requests");
    con << "Retry-After: 60\r\nContent-type: text/html\r\n\r\nbusy";
    return true;
}

WWWpage pages[] = {{"echo", echoPage}, {"busy", busyPage}};

class Server {
  public:
    explicit Server(bool keepAlive = false, size_t maxRequestBytes = 16383) : api(db, 2, pages, keepAlive, 1)
    {
        EXPECT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
        api.setMaxRequestBytes(maxRequestBytes);
        EXPECT_TRUE(api.open("127.0.0.1:0"));
        manager = std::make_unique<QueueManager>(api, db, 2, 8);
        acceptor = std::thread([this] { manager->handle(); });
    }
    ~Server()
    {
        manager->stop();
        acceptor.join();
        manager.reset();
        api.close();
        db.close();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Sends the request and reads until the server closes.
    std::string roundTrip(const std::string& request) { return ::roundTrip(api.getPort(), request); }

    TempDir dir;
    dbDatabase db;
    HTTPapi api;
    std::unique_ptr<QueueManager> manager;
    std::thread acceptor;
};

std::string statusLine(const std::string& reply)
{
    return reply.substr(0, reply.find("\r\n"));
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

TEST(httpRequestServer, EveryReplyHasItsStatusAndARefusalEndsTheConnection)
{
    Server server(true);  // persistent connections: a refusal must still end them
    const std::string keep = "Connection: keep-alive\r\n";
    const std::string next = "GET /?page=echo HTTP/1.1\r\n\r\n";  // must never be answered
    struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /? HTTP/1.1\r\n" + keep + "\r\n" + next, "400 Bad Request"},                       // an empty query
        {"POST / HTTP/1.1\r\n" + keep + "Content-Length: 0\r\n\r\n" + next, "400 Bad Request"},  // an empty form
        {"POST / HTTP/1.1\r\n" + keep + "Content-Length: -5\r\n\r\n" + next, "400 Bad Request"},
        {"POST / HTTP/1.1\r\n" + keep + "Content-Length: x\r\n\r\n" + next, "400 Bad Request"},
        {"POST / HTTP/1.1\r\n" + keep + "Transfer-Encoding: chunked\r\n\r\n5\r\npage=\r\n0\r\n\r\n" + next,
         "501 Not Implemented"},
        {"POST / HTTP/1.1\r\n" + keep + "Content-Length: 10\r\nContent-Length: 2\r\n\r\npage=echo&" + next,
         "400 Bad Request"},
        {"GET /?page=echo HTTP/1.1\r\nBad line\r\n\r\n" + next, "400 Bad Request"},
        {"GET /?page=echo HTTP/9.9\r\n\r\n" + next, "505 HTTP Version Not Supported"},
        {"GET /?page=echo FOO/1.1\r\n\r\n" + next, "400 Bad Request"},
        {"GET /?page=echo HTTP/1.1 extra\r\n\r\n" + next, "400 Bad Request"},
        {"GET /?page=echo HTTP/1.1\r\nA: b\r\n\tfolded\r\n\r\n" + next, "400 Bad Request"},
        {"GET /?page=echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n" + next, "400 Bad Request"},
        // Longer than the buffer: the server reads and drops the rest, so
        // that its close does not reset the connection under the reply.
        {"GET /?page=echo HTTP/1.1\r\nX-" + std::string(40000, 'a'), "431 Request Header Fields Too Large"},
        {"GET /?page=echo&x=" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n", "414 URI Too Long"},
        {"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'),
         "413 Request Entity Too Large"},
        {"POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\npage=echo", "413 Request Entity Too Large"},
        {"GET /?page=echo HTTP/1.1\r\n", "408 Request Timeout"},                            // the head never ends
        {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\npage=echo", "408 Request Timeout"},  // nor the body
    };
    for (const auto& c : cases) {
        std::string reply = server.roundTrip(c.request);
        EXPECT_EQ(statusLine(reply), std::string("HTTP/1.1 ") + c.status) << c.request.substr(0, 120);
        EXPECT_EQ(count(reply, "HTTP/1.1 "), 1) << c.request.substr(0, 120);  // nothing after the refusal
        EXPECT_NE(reply.find(std::string("<H1>") + c.status + "</H1>"), std::string::npos) << reply;
    }
}

// A client still sending the body of a request refused as too large can
// send it all and then read the refusal: the server's close waits for it.
TEST(httpRequestServer, ARefusedClientStillSendingGetsTheReplyNotAReset)
{
    Server server;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.api.getPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto sendAll = [fd](const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += size_t(n);
        }
        return true;
    };
    ASSERT_TRUE(sendAll("POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b')));
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);  // the refusal has come; the rest of the body follows
    std::string rest(64 * 1024, 'b');
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(sendAll(rest)) << i << ": " << strerror(errno);
    }
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, size_t(n));
    }
    EXPECT_EQ(n, 0) << strerror(errno);  // an orderly end, no reset
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Request Entity Too Large");
    close(fd);
}

TEST(httpRequestServer, TheFormsTheServerTakesStayTaken)
{
    Server server(true);
    const char* requests[] = {
        "GET /?page=echo HTTP/1.1\r\n\r\n",
        "GET /?page=echo HTTP/1.0\r\nHost: example.org:81\r\n\r\n",
        "GET http://abs:9/?page=echo HTTP/1.1\r\n\r\n",
        "POST / HTTP/1.1\r\n\r\npage=echo\r\n",  // no Content-Length: the body ends with its line
        "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\npage=echo",
        "POST / HTTP/1.1\r\ncontent-length:9 \r\nHost:h\r\n\r\npage=echo",
        "GET /?page=echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
    };
    for (const char* request : requests) {
        EXPECT_EQ(statusLine(server.roundTrip(request)), "HTTP/1.1 200 OK") << request;
    }
    // Pipelined on one connection; a POST without Content-Length ends it.
    std::string replies =
        server.roundTrip("POST / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 9\r\n\r\npage=echo\r\n"
                         "GET /?page=echo HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                         "POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\npage=echo\r\n"
                         "GET /?page=echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(count(replies, "HTTP/1.1 200 OK"), 3) << replies;
}

// A client that expects "100 Continue" gets it once its head is there, and
// only then sends its body (as curl does with a larger form).
TEST(httpRequestServer, AClientThatExpectsContinueGetsItBeforeItsBody)
{
    Server server;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server.api.getPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);  // bounds a hang only
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(send(fd, "page=echo", 9, MSG_NOSIGNAL), 9);
    std::string reply;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, size_t(n));
    }
    close(fd);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1);
}

TEST(httpRequestServer, PagesSetTheirStatusAndSeeTheForwardedFor)
{
    Server server;
    std::string reply = server.roundTrip("GET /?page=busy HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply,
              "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4     \r\nConnection: close\r\n"
              "Retry-After: 60\r\nContent-type: text/html\r\n\r\nbusy");
    reply = server.roundTrip("GET /?page=echo HTTP/1.1\r\nX-Forwarded-For: 192.0.2.7\r\n\r\n");
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "for=192.0.2.7");
    reply = server.roundTrip("GET /?page=echo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "for=");
}

TEST(httpRequestServer, TheRequestLimitIsASetting)
{
    Server server(false, 200);
    std::string body = "page=echo&x=" + std::string(150, 'a');
    EXPECT_EQ(statusLine(server.roundTrip("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size())
                                          + "\r\n\r\n" + body)),
              "HTTP/1.1 413 Request Entity Too Large");
    EXPECT_EQ(statusLine(server.roundTrip("GET /?page=echo HTTP/1.1\r\nX: " + std::string(200, 'b') + "\r\n\r\n")),
              "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(statusLine(server.roundTrip("POST / HTTP/1.1\r\n\r\npage=echo&x=aaaa\r\n")), "HTTP/1.1 200 OK");
    // 0, like the other limits' 0, is no limit of its own: the server's most.
    HTTPapi unlimited(server.db, 2, pages);
    unlimited.setMaxRequestBytes(0);
    EXPECT_EQ(unlimited.maxRequestBytes(), WWWapi::requestBufferSize - 1);
}

}  // namespace
