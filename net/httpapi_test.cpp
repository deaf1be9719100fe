// The HTTP/1.1 front end against raw client sockets on 127.0.0.1, over a real
// database in a fresh temporary folder: static files, pages and their
// parameters, the fixed error replies, deadlines, persistent connections,
// and the statuses and limits every reply keeps.
#include "httpapi.h"
#include "loopbacktest.h"
#include "servertest.h"
#include "testkit/testkit.h"
#include "testwait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class httpTest : public testing::Test {
  protected:
    WebFolder folder;
};

TEST_F(httpTest, GetOfTheRootServesIndexHtml)
{
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET / HTTP/1.1\r\n\r\n"), fileReply(WebFolder::indexHtml));
    EXPECT_EQ(roundTrip(server.port, "GET /hello.html HTTP/1.1\r\nHost: x\r\n\r\n"), fileReply("hello"));
    EXPECT_EQ(roundTrip(server.port, "GET /a+b.html HTTP/1.1\r\n\r\n"), fileReply("spaced"));
    EXPECT_EQ(roundTrip(server.port, "GET /a%20b.html HTTP/1.1\r\n\r\n"), fileReply("spaced"));
    EXPECT_EQ(roundTrip(server.port, "GET /sub/inner.html HTTP/1.1\r\n\r\n"), fileReply("inner"));
    EXPECT_EQ(roundTrip(server.port, "GET /in.html HTTP/1.1\r\n\r\n"), fileReply("inner"));  // a link that stays inside
}

TEST_F(httpTest, StaticFilesNeverLeaveTheWorkingDirectory)
{
    TestServer server(folder.db);
    const char* targets[] = {
        "/missing.html",
        "/../secret.html",
        "/%2E%2E/secret.html",
        "/sub/../../secret.html",
        "/%2Fetc%2Fpasswd",
        "/out.html",
        "/up/secret.html",
        "/sub",
        "/.",
        "/C:secret.html",
        "/..",
        "/sub/%2E%2E/%2E%2E/secret.html",
    };
    for (const char* target : targets) {
        EXPECT_EQ(roundTrip(server.port, std::string("GET ") + target + " HTTP/1.1\r\n\r\n"),
                  errorReply("404 File Not Found"))
            << target;
    }
}

TEST_F(httpTest, WebFilesGoOutWithTheContentTypeOfTheirExtension)
{
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"page.htm", "text/html; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"header.jpg", "image/jpeg"},
        {"photo.JPEG", "image/jpeg"},
        {"logo.png", "image/png"},
        {"anim.gif", "image/gif"},
        {"icon.svg", "image/svg+xml"},
        {"favicon.ico", "image/x-icon"},
        {"pic.webp", "image/webp"},
        {"UPPER.HTML", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        WebFolder::writeFile(c.name, std::string("content of ") + c.name);
    }
    TestServer server(folder.db);
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(server.port, std::string("GET /") + c.name + " HTTP/1.1\r\n\r\n"),
                  fileReply(std::string("content of ") + c.name, false, c.type))
            << c.name;
    }
}

TEST_F(httpTest, PrivateFilesAreRefusedUnderEverySpelling)
{
    for (const char* name : {"firmbook.zdb", "firmbook.zdb-journal", "firmbook.conf", "server.log", "notes.txt",
                             "README", "copy.zdb.html", "index.html.", "index.html "}) {
        WebFolder::writeFile(name, "private");
    }
    std::filesystem::create_symlink("firmbook.zdb", "db.html");     // a web name for a private file
    std::filesystem::create_symlink("index.html", "index");         // a private name for a web file
    std::filesystem::create_symlink("firmbook.zdb", "sub/db.jpg");  // the same one level down
    TestServer server(folder.db);
    const char* targets[] = {
        "/firmbook.zdb",
        "/FIRMBOOK.ZDB",
        "/firmbook%2Ezdb",
        "/firmbook.%7Adb",
        "/firmbook%2ezdb",
        "/./firmbook.zdb",
        "/sub/../firmbook.zdb",
        "/sub%2F..%2Ffirmbook.zdb",
        "/firmbook.zdb-journal",
        "/firmbook.zdb%00.html",
        "/firmbook.conf",
        "/server.log",
        "/notes.txt",
        "/README",
        "/copy.zdb.html",
        "/db.html",
        "/sub/db.jpg",
        "/index",
        // NUL and other control bytes, trailing dots and blanks
        "/index.html%00.jpg",
        "/index.html%00",
        "/index.html%0A",
        "/index.html%0D",
        "/index.html%09",
        "/index.html%7F",
        "/index.html%1B",
        "/index.html.",
        "/index.html%2E",
        "/index.html%20",
        "/index.html+",
    };
    for (const char* target : targets) {
        EXPECT_EQ(roundTrip(server.port, std::string("GET ") + target + " HTTP/1.1\r\n\r\n"),
                  errorReply("404 File Not Found"))
            << target;
    }
    // The web file behind those spellings is still served by its own name.
    EXPECT_EQ(roundTrip(server.port, "GET /index.html HTTP/1.1\r\n\r\n"), fileReply(WebFolder::indexHtml));
}

TEST_F(httpTest, ProtocolErrorsGetTheirFixedReplies)
{
    TestServer server(folder.db);
    struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"PUT / HTTP/1.1\r\n\r\n", "405 Method not allowed"},
        {"get / HTTP/1.1\r\n\r\n", "405 Method not allowed"},
        {"GET x HTTP/1.1\r\n\r\n", "400 Bad Request"},                         // no '/'
        {"GET /index.html\r\nHost: a b\r\n\r\n", "400 Bad Request"},           // no space before the version
        {"GET http://host HTTP/1.1\r\n\r\n", "400 Bad Request"},               // no end of the host
        {std::string("GET / HTTP/1.1\r\n\0\r\n\r\n", 22), "400 Bad Request"},  // a NUL in the head
        {"GET /?page=query HTTP/1.1\r\n\rX\r\n\r\n", "400 Bad Request"},       // the empty line is no CR LF
        {"GET /?page=query HTTP/1.1\r\nHost: a\n\r\r\n", "400 Bad Request"},
        {"GET /x?y=1 HTTP/1.1\r\n\r\n", "400 Bad Request"},  // no page
        {"POST / HTTP/1.1\r\n\r\nx=1\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "400 Bad Request"},
        {"GET /?page=nohead HTTP/1.1\r\n\r\n", "500 Internal server error"},
        {"GET /?page=reset HTTP/1.1\r\n\r\n", "500 Internal server error"},  // the placeholder is gone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(server.port, c.request), errorReply(c.status)) << c.request;
    }
}

TEST_F(httpTest, PageRepliesCarryTheirPatchedLength)
{
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Length: 12    \r\nConnection: close\r\n"
              "Content-type: text/html\r\n\r\n<p>query</p>");
    std::string reply = roundTrip(server.port, "GET /?page=size&n=1234 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 41), "HTTP/1.1 200 OK\r\nContent-Length: 1234  \r\n");
    EXPECT_EQ(reply, pageReply(std::string(1234, 'x')));
    EXPECT_EQ(roundTrip(server.port, "GET /?page=size&n=0 HTTP/1.1\r\n\r\n"), pageReply(""));
    // An unknown page writes no head: that is the 500 reply.
    EXPECT_EQ(roundTrip(server.port, "GET /?page=nosuch HTTP/1.1\r\n\r\n"), errorReply("500 Internal server error"));
}

TEST_F(httpTest, BodiesBeyondSixDigitsGetTheirFullLength)
{
    TestServer server(folder.db);
    for (size_t n : {size_t(999999), size_t(1000000), size_t(12345678)}) {
        std::string reply = roundTrip(server.port, "GET /?page=size&n=" + std::to_string(n) + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(reply == pageReply(std::string(n, 'x'))) << n << ": " << reply.substr(0, 80);
    }
}

TEST_F(httpTest, GetParametersHostAndStub)
{
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET /?page=echo&a=1&a=2 HTTP/1.1\r\nHost: example.org:81\r\n\r\n"),
              pageReply("stub=http://example.org:81/|a=2|a=1|b=-|b=-|nature=-|nature=-"));
    // Header names match without regard to case, and only at the start of a line.
    EXPECT_EQ(roundTrip(server.port, "GET /?page=echo HTTP/1.1\r\nX-Forwarded-Host: proxy\r\nHOST: h\r\n\r\n"),
              pageReply("stub=http://h/|a=-|a=-|b=-|b=-|nature=-|nature=-"));
    EXPECT_EQ(roundTrip(server.port, "GET /?page=echo&b=%3C HTTP/1.1\r\n\r\n"),
              pageReply("stub=http://localhost/|a=-|a=-|b=<|b=-|nature=-|nature=-"));
    // The absolute form: its host replaces the Host header's value.
    EXPECT_EQ(roundTrip(server.port, "GET http://abs:9/?page=echo HTTP/1.1\r\nHost: h\r\n\r\n"),
              pageReply("stub=http://abs:9/|a=-|a=-|b=-|b=-|nature=-|nature=-"));
}

TEST_F(httpTest, PostBodiesAreDecoded)
{
    TestServer server(folder.db);
    std::string echoed = "stub=http://localhost/|a=AB|a=-|b=-|b=-|nature=ALL|nature=-";
    EXPECT_EQ(roundTrip(server.port, "POST / HTTP/1.1\r\n\r\npage=echo&nature=ALL&a=%41%42\r\n"), pageReply(echoed));
    // The body ends at its Content-Length even without a line end.
    EXPECT_EQ(roundTrip(server.port, "POST / HTTP/1.1\r\nContent-Length: 29\r\n\r\npage=echo&nature=ALL&a=%41%42xyz"),
              pageReply(echoed));

    // A body that arrives after the head, in pieces: the rest comes once the
    // server waits for it.
    LoopbackClient client(server.port);
    EXPECT_TRUE(client.send("POST / HTTP/1.1\r\nHost: h\r\n\r\npage=ec"));
    EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == 1 || client.readable(); }));
    EXPECT_TRUE(client.send("ho&b=1+2\r\n"));
    EXPECT_EQ(client.readToEnd(), pageReply("stub=http://h/|a=-|a=-|b=1 2|b=-|nature=-|nature=-"));
}

TEST_F(httpTest, RequestsThatOverflowTheBufferAreRefused)
{
    const size_t maxRequest = WWWapi::requestBufferSize - 1;
    TestServer server(folder.db);
    std::string head = "POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n";
    std::string body(maxRequest - head.size(), 'a');  // fills the buffer exactly, no line end
    EXPECT_EQ(roundTrip(server.port, head + body), errorReply("413 Request Entity Too Large"));

    std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(maxRequest - 19, 'b');  // never ends
    EXPECT_EQ(roundTrip(server.port, longHead), errorReply("431 Request Header Fields Too Large"));
}

TEST_F(httpTest, AHeadWithBareLineFeedsIsRefused)
{
    // A proxy could end such a head elsewhere: it is refused at once.
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET / HTTP/1.1\n\n"), errorReply("400 Bad Request"));
    EXPECT_EQ(roundTrip(server.port, "GET / HTTP/1.1\n\nHost: x\r\n\r\n"), errorReply("400 Bad Request"));
}

TEST_F(httpTest, ARequestThatMissesItsDeadlineGetsTheInvalidRequestPage)
{
    TestServer server(folder.db, 1, 2, false, 1);
    const char* requests[] = {
        "",
        "GET",
        "GET / HTTP/1.1\r\nHost: x\r\n",                               // a head that never ends
        "POST / HTTP/1.1\r\n\r\npage=echo",                            // a body without its end
        "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\npage=echo&a=1",  // shorter than announced
    };
    std::vector<LoopbackClient> clients;
    for (const char* request : requests) {  // all at once: more of them than workers and connections
        EXPECT_TRUE(clients.emplace_back(server.port).send(request));
    }
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(clients[i].readToEnd(), errorReply("408 Request Timeout")) << requests[i];
    }
}

TEST_F(httpTest, ATricklingClientIsClosedAtItsDeadline)
{
    TestServer server(folder.db, 1, 2, false, 1);
    LoopbackClient client(server.port);
    // A head that never ends, one byte at a time, until the server answers:
    // every byte arrives well within the time limit, but the whole request
    // never does. (Within the hang limit the head stays far below the
    // request buffer, so the answer can only be the deadline's.)
    std::string head = "GET /?page=query HTTP/1.1\r\nX-Slow: ";
    bool answered = false;
    auto end = std::chrono::steady_clock::now() + testwait::hangLimit;
    for (size_t sent = 0; !answered && std::chrono::steady_clock::now() < end; sent++) {
        if (!client.send(std::string(1, sent < head.size() ? head[sent] : 'z'))) {
            break;
        }
        answered = client.readable(100);  // paces the bytes while it waits for the answer
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(client.readToEnd(), errorReply("408 Request Timeout"));
}

// What serve() needs before it can answer: the event loop hands a request
// over once this many bytes have arrived.
TEST_F(httpTest, RequestLengthFollowsTheReadingRules)
{
    const size_t maxRequest = WWWapi::requestBufferSize - 1;
    HTTPapi api(folder.db, testPageCount, testPages);
    std::string bigHead = "GET / HTTP/1.1\r\nX: " + std::string(maxRequest - 19, 'b');
    struct {
        std::string data;
        size_t length;
    } cases[] = {
        {"GET", 0},
        {"GET / HTTP/1.1\r\n", 0},
        {"GET / HTTP/1.1\r\n\r", 0},  // the byte after the CR decides where the body starts
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\n\r\nGET /x", 18},
        {"GET / HTTP/1.1\n\n", 16},  // refused: all of it goes to serve(), which refuses it
        {"GET / HTTP/1.1\n\rX", 17},
        {std::string("GET /\0 HTTP", 11), 11},
        {bigHead, maxRequest},
        {"PUT / HTTP/1.1\r\n\r\nbody", 22},
        {"POST / HTTP/1.1\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\n\r\npage=x", 0},
        {"POST / HTTP/1.1\r\n\r\npage=x\r", 26},
        {"POST / HTTP/1.1\r\n\r\npage=x\r\n\r\nGET", 27},  // the next request skips the empty line
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\npage=x", 41},
        {"POST / HTTP/1.1\r\nContent-length: 0\r\n\r\n", 38},
        {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\npage", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 99999\r\n\r\n" + std::string(maxRequest - 42, 'c'), maxRequest},
    };
    for (const auto& c : cases) {
        std::string buf = c.data;  // NUL-terminated like the loop's buffer
        EXPECT_EQ(api.requestLength(buf.c_str(), buf.size()), c.length) << c.data;
    }
}

TEST_F(httpTest, PersistentConnectionsServePipelinedRequests)
{
    TestServer server(folder.db, 2, 8, true);
    LoopbackClient client(server.port);
    EXPECT_TRUE(
        client.send("GET /?page=query HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                    "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 14\r\n\r\npage=echo&a=12"
                    "GET /hello.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
                    "POST / HTTP/1.1\r\nconnection: keep-alive\r\nContent-Length: 13\r\n\r\npage=echo&b=3\r\n"));
    EXPECT_EQ(client.readReply(), pageReply("<p>query</p>", true));
    EXPECT_EQ(client.readReply(), pageReply("stub=http://localhost/|a=12|a=-|b=-|b=-|nature=-|nature=-", true));
    EXPECT_EQ(client.readReply(), fileReply("hello", true));
    EXPECT_EQ(client.readReply(), pageReply("stub=http://localhost/|a=-|a=-|b=3|b=-|nature=-|nature=-", true));
    // A request that does not ask to keep the connection ends it.
    EXPECT_TRUE(client.send("GET /hello.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), fileReply("hello", true));
}

bool forwardedForPage(WWWconnection& con, void*)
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

WWWpage statusPages[] = {{"echo", forwardedForPage}, {"busy", busyPage}};

// A server over a database of its own, with a request time limit of a second.
class Server {
  public:
    explicit Server(bool keepAlive = false, size_t maxRequestBytes = 16383) : api(db, 2, statusPages, keepAlive, 1)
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
    LoopbackClient client(server.api.getPort());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b')));
    ASSERT_TRUE(testwait::until([&] { return client.readable(); }));  // the refusal has come; the rest follows
    std::string rest(64 * 1024, 'b');
    for (int i = 0; i < 8; i++) {
        EXPECT_TRUE(client.send(rest)) << i << ": " << strerror(errno);
    }
    client.shutdownSending();
    std::string reply = client.readToEnd();
    EXPECT_EQ(client.lastEndError(), 0) << strerror(client.lastEndError());  // an orderly end, no reset
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Request Entity Too Large");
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
    LoopbackClient client(server.api.getPort());
    ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n"));
    EXPECT_EQ(client.readReply(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send("page=echo"));
    std::string reply = client.readToEnd();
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
    HTTPapi unlimited(server.db, 2, statusPages);
    unlimited.setMaxRequestBytes(0);
    EXPECT_EQ(unlimited.maxRequestBytes(), WWWapi::requestBufferSize - 1);
}

}  // namespace
