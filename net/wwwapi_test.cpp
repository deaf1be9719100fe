// The web front end: the connection's reply and parameters on their own, then
// the HTTP server and its worker pool against raw client sockets on
// 127.0.0.1, over a real database in a fresh temporary folder.
#include "httpapi.h"
#include "queuemanager.h"
#include "wwwservice.h"
#include "storage/lock.h"
#include "testwait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string replyOf(const WWWconnection& con)
{
    return std::string(con.getReply(), con.getReplyLength());
}

// ---------------------------------------------------------------------------
// The connection alone

TEST(wwwHashTest, FoldsHighBitsAndTakesBytesAsSigned)
{
    EXPECT_EQ(WWWhash(""), 0u);
    EXPECT_EQ(WWWhash("a"), 97u);
    EXPECT_EQ(WWWhash("ab"), 97u * 16 + 98);
    EXPECT_EQ(WWWhash("\xff"), 0x0FFFFF0Fu);  // -1: every bit set, then folded
    EXPECT_LT(WWWhash("a very long parameter name indeed"), 0x10000000u);
}

TEST(wwwConnectionTest, ModesAlternateBetweenLiteralAndEscapedValues)
{
    WWWconnection con;
    con << "<b>"
        << "a<b";
    EXPECT_EQ(replyOf(con), "<b>a&lt;b");
    EXPECT_EQ(con.getMode(), WWWconnection::TAG);

    con.reset();
    con << "<td>"
        << "\"Q&A\" <x>"
        << "</td>";
    EXPECT_EQ(replyOf(con), "<td>&quot;Q&amp;A&quot; &lt;x&gt;</td>");

    // An empty or null text writes nothing but flips literal and HTML value.
    con.reset();
    con << ""
        << "<i>" << nullptr << "<"
        << "&";
    EXPECT_EQ(replyOf(con), "&lt;i&gt;&lt;&");

    con.reset();
    con.setMode(WWWconnection::URL);
    con << ""
        << "a b/\xc3\xa9~Z9"
        << "&";
    EXPECT_EQ(replyOf(con), "a+b%2F%C3%A9%7EZ9&");
    EXPECT_EQ(con.getReply()[con.getReplyLength()], '\0');
}

TEST(wwwConnectionTest, ReplyGrowsAndKeepsItsContents)
{
    WWWconnection con;
    con << "head";
    char* room = con.extend(10000);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room, con.getReply() + 4);
    memset(room, 'x', 10000);
    EXPECT_EQ(con.getReplyLength(), 10004u);
    EXPECT_EQ(replyOf(con).substr(0, 5), "headx");
    EXPECT_EQ(con.extend(size_t(UINT32_MAX)), nullptr);  // beyond what a reply can hold
    EXPECT_EQ(con.getReplyLength(), 10004u);
}

TEST(wwwConnectionTest, ResetGivesALargeReplyBufferBack)
{
    WWWconnection con;
    ASSERT_NE(con.extend(20000), nullptr);
    con.reset();  // small enough to keep
    EXPECT_GE(con.getReplyCapacity(), 20000u);
    char* room = con.extend(4 << 20);
    ASSERT_NE(room, nullptr);
    memset(room, 'x', 4 << 20);
    con.reset();
    EXPECT_EQ(con.getReplyCapacity(), WWWconnection::initialReplyCapacity);
    EXPECT_EQ(con.getReplyLength(), 0u);
    con << "again";
    EXPECT_EQ(replyOf(con), "again");
}

struct ParseCase {
    const char* data;
    const char* name;
    int occurrence;
    const char* value;  // null: no such parameter
};

TEST(wwwConnectionTest, ParseDecodesParameters)
{
    const ParseCase cases[] = {
        {"page=list&nature=ALL", "nature", 0, "ALL"},
        {"page=list&nature=ALL", "page", 0, "list"},
        {"a=%41%42", "a", 0, "AB"},
        {"a=1&a=2", "a", 0, "2"},
        {"a=1&a=2", "a", 1, "1"},
        {"a=1&a=2", "a", 2, nullptr},
        {"q=one+two%21", "q", 0, "one two!"},
        {"%61%3D=x", "a=", 0, "x"},  // an encoded '=' belongs to the name
        {"a=1&b", "b", 0, ""},       // a name at the very end has an empty value
        {"a=1&x%41", "xA", 0, ""},
        {"x&y=1", "x&y", 0, "1"},  // a pair without '=' swallows the next name
        {"a=%4", "a", 0, "%4"},    // too short an escape stays as it is
        {"a=%", "a", 0, "%"},
        {"a=%4&b=2", "a", 0, "%4"},  // ... also before the next pair
        {"a=%4&b=2", "b", 0, "2"},
        {"%=1", "%", 0, "1"},
        {"a=", "a", 0, ""},
        {"q=z%c3%bcrich", "q", 0, "z\xC3\xBCrich"},  // lower-case digits, as curl writes them
        {"q=%3c%2Fb%3E", "q", 0, "</b>"},
        {"a=%zz1", "a", 0, "%zz1"},  // no hexadecimal digits: kept as it is
        {"a=%4g", "a", 0, "%4g"},
    };
    for (const ParseCase& c : cases) {
        WWWconnection con;
        std::string buf(c.data);
        buf.push_back('#');  // the byte after the data is writable, but not data
        con.parse(buf.data(), strlen(c.data));
        const char* v = con.get(c.name, c.occurrence);
        if (c.value == nullptr) {
            EXPECT_EQ(v, nullptr) << c.data;
        } else {
            ASSERT_NE(v, nullptr) << c.data;
            EXPECT_STREQ(v, c.value) << c.data;
        }
    }
}

TEST(wwwConnectionTest, ParseReturnsThePageAndSetsTheStub)
{
    WWWconnection con;
    char data[] = "stub=http%3A%2F%2Fh%2F&page=query";
    EXPECT_STREQ(con.parse(data, strlen(data)), "query");
    EXPECT_STREQ(con.getStub(), "http://h/");
    con.reset();
    char none[] = "x=1";
    EXPECT_EQ(con.parse(none, strlen(none)), nullptr);
}

TEST(wwwConnectionTest, ResetForgetsParametersAndReplyButKeepsUserData)
{
    WWWconnection con;
    int context = 0;
    con.setUserData(&context);
    char data[] = "a=1&b=2";
    con.parse(data, strlen(data));
    con << "text";
    con.reset();
    EXPECT_EQ(con.get("a"), nullptr);
    EXPECT_EQ(con.getReplyLength(), 0u);
    EXPECT_EQ(con.getMode(), WWWconnection::TAG);
    EXPECT_EQ(con.getUserData(), &context);
    char again[] = "c=3";
    con.parse(again, strlen(again));  // reuses the recycled entries
    EXPECT_STREQ(con.get("c"), "3");
    EXPECT_EQ(con.get("b"), nullptr);
}

// ---------------------------------------------------------------------------
// Test pages. Their state is shared with the test body through these globals.

std::mutex pageMutex;
std::condition_variable pageCond;
bool gateOpen = true;
int passes = 0;  // pages the closed gate still lets through, one each
int entered = 0;
int active = 0;
int maxActive = 0;
std::vector<std::string> servedOrder;
dbDatabase* pageDb = nullptr;

void resetPageState()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = true;
    passes = entered = active = maxActive = 0;
    servedOrder.clear();
}

void literal(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::TAG);
    con << text;
}

void pageHead(WWWconnection& con)
{
    literal(con, "Content-type: text/html\r\n\r\n");
}

bool queryPage(WWWconnection& con, void*)
{
    pageHead(con);
    literal(con, "<p>query</p>");
    return true;
}

// Writes the stub and the values of a, b and nature (two occurrences each).
bool echoPage(WWWconnection& con, void*)
{
    pageHead(con);
    literal(con, "stub=");
    literal(con, con.getStub());
    for (const char* name : {"a", "b", "nature"}) {
        for (int n = 0; n < 2; n++) {
            const char* v = con.get(name, n);
            literal(con, "|");
            literal(con, name);
            literal(con, "=");
            literal(con, v != nullptr ? v : "-");
        }
    }
    return true;
}

// A body of exactly n bytes.
bool sizePage(WWWconnection& con, void*)
{
    pageHead(con);
    size_t n = strtoul(con.get("n"), nullptr, 10);
    memset(con.extend(n), 'x', n);
    return true;
}

bool noHeadPage(WWWconnection& con, void*)
{
    literal(con, "Content-type: text/html\r\n<p>no empty line");
    return true;
}

bool resetPage(WWWconnection& con, void*)
{
    con.reset();
    pageHead(con);
    return true;
}

bool stopPage(WWWconnection& con, void*)
{
    pageHead(con);
    literal(con, "bye");
    return false;
}

bool writePage(WWWconnection& con, void*)
{
    pageDb->beginTransaction(true);
    pageDb->markModified();
    pageHead(con);
    literal(con, "written");
    return true;
}

// Records its "id" once the gate lets it through; counts how many run at once.
bool orderPage(WWWconnection& con, void*)
{
    std::unique_lock<std::mutex> lock(pageMutex);
    entered += 1;
    active += 1;
    maxActive = std::max(maxActive, active);
    pageCond.notify_all();
    pageCond.wait(lock, [] { return gateOpen || passes > 0; });
    if (!gateOpen) {
        passes -= 1;
    }
    servedOrder.push_back(con.get("id"));
    active -= 1;
    lock.unlock();
    pageHead(con);
    literal(con, "done");
    return true;
}

WWWpage testPages[] = {
    {"query", queryPage}, {"echo", echoPage},   {"size", sizePage},   {"nohead", noHeadPage},
    {"stop", stopPage},   {"write", writePage}, {"order", orderPage}, {"reset", resetPage},
};
const int testPageCount = int(sizeof testPages / sizeof testPages[0]);

// ---------------------------------------------------------------------------
// Clients

int connectTo(unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    struct timeval limit = {30, 0};  // a server that never answers fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void sendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

std::string readToEnd(int fd)
{
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        all.append(buf, size_t(n));
    }
    return all;
}

// Reads one reply whose head announces its Content-Length.
std::string readReply(int fd)
{
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) {
        reply.push_back(c);
    }
    size_t at = reply.find("Content-Length:");
    if (at == std::string::npos) {
        return reply;
    }
    size_t length = strtoul(reply.c_str() + at + 15, nullptr, 10);
    std::string body(length, '\0');
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, body.data() + got, length - got, 0);
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    return reply + body.substr(0, got);
}

// Sends a request and reads until the server closes.
std::string roundTrip(unsigned port, const std::string& request)
{
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    sendAll(fd, request);
    std::string reply = readToEnd(fd);
    close(fd);
    return reply;
}

// True once something arrived on `fd` (bytes, the end, or a reset), without reading it.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// True once the server has reset the connection (the bytes that came before
// can still be read).
bool resetByServer(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Clients in the listening socket's backlog: connected (and, once the server
// defers accepting, with their first bytes there), not accepted yet.
unsigned backlogOf(int listenFd)
{
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_unacked;  // a listening socket's accept queue
}

std::string errorReply(const std::string& status)
{
    return "HTTP/1.1 " + status + (status.compare(0, 4, "405 ") == 0 ? "\r\nAllow: GET, POST" : "")
        + "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the database</TITLE>\r\n"
          "</HEAD><BODY>\n\r<H1>"
        + status + "</H1>\n\r</BODY></HTML>\r\n\r\n";
}

// A page reply as the test pages write it: the length left-aligned in its
// six-character field.
std::string pageReply(const std::string& body, bool keepAlive = false)
{
    std::string length = std::to_string(body.size());
    length.resize(std::max<size_t>(length.size(), 6), ' ');
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: " + (keepAlive ? "Keep-Alive" : "close")
        + "\r\nContent-type: text/html\r\n\r\n" + body;
}

std::string fileReply(const std::string& content, bool keepAlive = false,
                      const std::string& type = "text/html; charset=utf-8")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\nContent-Type: " + type
        + "\r\nConnection: " + (keepAlive ? "Keep-Alive" : "close") + "\r\n\r\n" + content;
}

// ---------------------------------------------------------------------------
// Server fixtures

// A working directory of its own holding a database and a few static files;
// the process returns to its old directory afterwards.
class WebFolder {
  public:
    WebFolder()
    {
        char tmpl[] = "/tmp/zelvo-www-XXXXXX";
        dir = mkdtemp(tmpl);
        oldDir = std::filesystem::current_path();
        std::filesystem::create_directory(dir / "site");
        std::filesystem::current_path(dir / "site");
        writeFile("index.html", indexHtml);
        writeFile("hello.html", "hello");
        writeFile("a b.html", "spaced");
        writeFile(dir / "secret.html", "secret");
        std::filesystem::create_directory("sub");
        writeFile("sub/inner.html", "inner");
        std::filesystem::create_symlink(dir / "secret.html", "out.html");
        std::filesystem::create_symlink(dir, "up");
        std::filesystem::create_symlink("sub/inner.html", "in.html");
        EXPECT_TRUE(db.open("t", (dir / "t.zdb").c_str()));
        pageDb = &db;
        resetPageState();
    }
    ~WebFolder()
    {
        db.close();
        pageDb = nullptr;
        std::filesystem::current_path(oldDir);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    WebFolder(const WebFolder&) = delete;
    WebFolder& operator=(const WebFolder&) = delete;

    static void writeFile(const std::filesystem::path& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }

    static constexpr const char* indexHtml = "<HTML><BODY>index</BODY></HTML>\n";
    std::filesystem::path dir;
    std::filesystem::path oldDir;
    dbDatabase db;
};

// An HTTP server with its worker pool, accepting on a thread of its own.
class TestServer {
  public:
    TestServer(dbDatabase& db, int nThreads = 2, int nConnections = 8, bool keepAlive = false, int timeLimit = -1,
               int sendLimit = HTTPapi::defaultSendTimeLimit)
        : api(db, testPageCount, testPages, keepAlive, timeLimit, sendLimit)
    {
        EXPECT_TRUE(api.open("localhost:0"));
        port = api.getPort();
        manager = std::make_unique<QueueManager>(api, db, nThreads, nConnections);
        acceptor = std::thread([this] { manager->handle(); });
    }
    ~TestServer()
    {
        manager->stop();
        acceptor.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    HTTPapi api;
    unsigned port = 0;
    std::unique_ptr<QueueManager> manager;
    std::thread acceptor;
};

class httpTest : public testing::Test {
  protected:
    WebFolder folder;
};

// ---------------------------------------------------------------------------
// HTTP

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
    int fd = connectTo(server.port);
    sendAll(fd, "POST / HTTP/1.1\r\nHost: h\r\n\r\npage=ec");
    EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == 1 || readable(fd); }));
    sendAll(fd, "ho&b=1+2\r\n");
    EXPECT_EQ(readToEnd(fd), pageReply("stub=http://h/|a=-|a=-|b=1 2|b=-|nature=-|nature=-"));
    close(fd);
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
    std::vector<int> fds;
    for (const char* request : requests) {  // all at once: more of them than workers and connections
        fds.push_back(connectTo(server.port));
        sendAll(fds.back(), request);
    }
    for (size_t i = 0; i < fds.size(); i++) {
        EXPECT_EQ(readToEnd(fds[i]), errorReply("408 Request Timeout")) << requests[i];
        close(fds[i]);
    }
}

TEST_F(httpTest, ATricklingClientIsClosedAtItsDeadline)
{
    TestServer server(folder.db, 1, 2, false, 1);
    int fd = connectTo(server.port);
    // A head that never ends, one byte at a time, until the server answers:
    // every byte arrives well within the time limit, but the whole request
    // never does. (Within the hang limit the head stays far below the
    // request buffer, so the answer can only be the deadline's.)
    std::string head = "GET /?page=query HTTP/1.1\r\nX-Slow: ";
    bool answered = false;
    auto end = std::chrono::steady_clock::now() + testwait::hangLimit;
    for (size_t sent = 0; !answered && std::chrono::steady_clock::now() < end; sent++) {
        char next = sent < head.size() ? head[sent] : 'z';
        if (send(fd, &next, 1, MSG_NOSIGNAL) != 1) {
            break;
        }
        struct pollfd p = {fd, POLLIN, 0};
        answered = poll(&p, 1, 100) > 0;  // paces the bytes while it waits for the answer
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(readToEnd(fd), errorReply("408 Request Timeout"));
    close(fd);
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
    int fd = connectTo(server.port);
    sendAll(fd,
            "GET /?page=query HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
            "POST / HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Length: 14\r\n\r\npage=echo&a=12"
            "GET /hello.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"
            "POST / HTTP/1.1\r\nconnection: keep-alive\r\nContent-Length: 13\r\n\r\npage=echo&b=3\r\n");
    EXPECT_EQ(readReply(fd), pageReply("<p>query</p>", true));
    EXPECT_EQ(readReply(fd), pageReply("stub=http://localhost/|a=12|a=-|b=-|b=-|nature=-|nature=-", true));
    EXPECT_EQ(readReply(fd), fileReply("hello", true));
    EXPECT_EQ(readReply(fd), pageReply("stub=http://localhost/|a=-|a=-|b=3|b=-|nature=-|nature=-", true));
    // A request that does not ask to keep the connection ends it.
    sendAll(fd, "GET /hello.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(readToEnd(fd), fileReply("hello", true));
    close(fd);
}

TEST_F(httpTest, DispatchCommitsTheHandlersTransaction)
{
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET /?page=write HTTP/1.1\r\n\r\n"), pageReply("written"));
    ASSERT_EQ(folder.db.getMonitor()->nWriters, 0);  // else the next line would wait forever
    ASSERT_TRUE(folder.db.beginTransaction(true));   // the write lock is free again
    folder.db.commit();
}

// Writes the text its row was built with.
bool contextPage(WWWconnection& con, void* context)
{
    literal(con, static_cast<const char*>(context));
    return true;
}

TEST_F(httpTest, EachRowHandsItsOwnContextToTheHandler)
{
    char first[] = "first", second[] = "second", routed[] = "routed";
    WWWpage pages[] = {{"a", contextPage, first}, {"b", contextPage, second}};
    const WWWroute routes[] = {{"/r", contextPage, routed}};
    HTTPapi api(folder.db, 2, pages);
    api.setRoutes(routes, 1);
    WWWconnection con;
    EXPECT_TRUE(api.dispatch(con, "b"));
    EXPECT_EQ(replyOf(con), "second");
    con.reset();
    EXPECT_TRUE(api.dispatch(con, "a"));
    EXPECT_EQ(replyOf(con), "first");
    con.reset();
    ASSERT_NE(api.findRoute("/r/x", 4), nullptr);
    EXPECT_TRUE(api.dispatch(con, *api.findRoute("/r/x", 4)));
    EXPECT_EQ(replyOf(con), "routed");
}

// ---------------------------------------------------------------------------
// The worker pool

void closeGate()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = false;
}

void openGate()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = true;
    pageCond.notify_all();
}

// Lets one page through the closed gate.
void letOneThrough()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    passes += 1;
    pageCond.notify_all();
}

int enteredCount()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    return entered;
}

bool waitUntilEntered(int n)
{
    std::unique_lock<std::mutex> lock(pageMutex);
    return pageCond.wait_for(lock, testwait::hangLimit, [n] { return entered >= n; });
}

std::string orderRequest(int id)
{
    return "GET /?page=order&id=" + std::to_string(id) + " HTTP/1.1\r\n\r\n";
}

class wwwQueueTest : public testing::Test {
  protected:
    WebFolder folder;
};

TEST_F(wwwQueueTest, ClientsBeyondTheWorkersAreQueuedAndServedInOrder)
{
    TestServer server(folder.db, 1, 8);
    closeGate();
    std::vector<int> fds;
    for (int id = 1; id <= 6; id++) {
        fds.push_back(connectTo(server.port));
        sendAll(fds.back(), orderRequest(id));
        if (id == 1) {
            EXPECT_TRUE(waitUntilEntered(1));  // the only worker is busy from here on
        } else {
            // The others wait in the listening backlog in the order they came.
            EXPECT_TRUE(testwait::until([&] { return backlogOf(server.api.listenHandle()) == unsigned(id - 1); }));
        }
    }
    openGate();
    for (int fd : fds) {
        EXPECT_EQ(readToEnd(fd), pageReply("done"));
        close(fd);
    }
    EXPECT_EQ(servedOrder, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_F(wwwQueueTest, OneThreadAndOneConnectionServeStrictlyInTurn)
{
    TestServer server(folder.db, 1, 1);
    closeGate();
    std::vector<std::thread> clients;
    std::vector<std::string> replies(4);
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&, i] { replies[size_t(i)] = roundTrip(server.port, orderRequest(i)); });
    }
    // At each turn one request is in its page and the others wait, unaccepted.
    for (int turn = 1; turn <= 4; turn++) {
        bool reached = testwait::until(
            [&] { return enteredCount() == turn && backlogOf(server.api.listenHandle()) == unsigned(4 - turn); });
        EXPECT_TRUE(reached) << "turn " << turn;
        letOneThrough();
    }
    openGate();
    for (std::thread& t : clients) {
        t.join();
    }
    for (const std::string& reply : replies) {
        EXPECT_EQ(reply, pageReply("done"));
    }
    EXPECT_EQ(maxActive, 1);
    EXPECT_EQ(servedOrder.size(), 4u);
}

TEST_F(wwwQueueTest, SeveralWorkersServeAtOnce)
{
    TestServer server(folder.db, 3, 8);
    closeGate();
    std::vector<int> fds;
    for (int id = 1; id <= 3; id++) {
        fds.push_back(connectTo(server.port));
        sendAll(fds.back(), orderRequest(id));
    }
    EXPECT_TRUE(waitUntilEntered(3));
    openGate();
    for (int fd : fds) {
        EXPECT_EQ(readToEnd(fd), pageReply("done"));
        close(fd);
    }
    EXPECT_EQ(maxActive, 3);
}

TEST_F(wwwQueueTest, AHandlerAskingToStopEndsTheService)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    ASSERT_TRUE(api.open("localhost:0"));
    unsigned port = api.getPort();
    {
        QueueManager manager(api, folder.db, 3, 4);
        std::thread acceptor([&] { manager.handle(); });
        EXPECT_EQ(roundTrip(port, "GET /?page=stop HTTP/1.1\r\n\r\n"), pageReply("bye"));
        acceptor.join();  // handle returned by itself
        EXPECT_EQ(connectTo(port), -1);
    }  // the workers are joined here
}

TEST_F(wwwQueueTest, StopInterruptsAClientThatSendsNothing)
{
    int fd;
    {
        TestServer server(folder.db, 1, 2);
        fd = connectTo(server.port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == 1; }));  // the server waits for it
    }  // stop, then join: returns although the client stays silent
    EXPECT_EQ(readToEnd(fd), "");
    close(fd);
}

TEST_F(wwwQueueTest, IdleClientsHoldNoWorker)
{
    TestServer server(folder.db, 2, 4);  // no deadline: they would stay for good
    std::vector<int> idle;
    for (int i = 0; i < 12; i++) {  // more than the workers and the connections
        idle.push_back(connectTo(server.port));
        if (i % 2 == 0) {
            sendAll(idle.back(), "GET /?page=query HTTP/1.1\r\nHost");  // and half a head
        }
    }
    // The server holds them all (the silent ones once the system hands them over).
    EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == idle.size(); }));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
    }
    sendAll(idle[0], ": x\r\n\r\n");  // a slow client is still served once its request is whole
    EXPECT_EQ(readToEnd(idle[0]), pageReply("<p>query</p>"));
    for (int fd : idle) {
        close(fd);
    }
}

// Receive buffers as small as the system allows: a client that does not read
// leaves the reply waiting at the server.
int nonReadingClient(unsigned port, size_t replySize)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct timeval limit = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sendAll(fd, "GET /?page=size&n=" + std::to_string(replySize) + " HTTP/1.1\r\n\r\n");
    return fd;
}

TEST_F(wwwQueueTest, ClientsThatDoNotReadAreCutOffAndHoldNoWorker)
{
    const size_t big = 8 << 20;
    std::vector<int> stalled;
    {
        TestServer server(folder.db, 1, 2, false, -1, 1);
        for (int i = 0; i < 3; i++) {
            stalled.push_back(nonReadingClient(server.port, big));
        }
        for (int fd : stalled) {  // each reply has been made and is on its way
            EXPECT_TRUE(testwait::until([&] { return readable(fd); }));
        }
        // The only worker and both connections are free for others meanwhile.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
        }
        // Taking nothing for the send limit: the reply is dropped and the connection reset.
        EXPECT_TRUE(testwait::until([&] { return resetByServer(stalled[0]); }));
        std::string got = readToEnd(stalled[0]);
        EXPECT_LT(got.size(), big);
        EXPECT_EQ(got.compare(0, 33, pageReply("").substr(0, 33)), 0);

        stalled.push_back(nonReadingClient(server.port, big));
        EXPECT_TRUE(testwait::until([&] { return readable(stalled.back()); }));
    }  // stop: does not wait for the client that does not read
    for (int fd : stalled) {
        EXPECT_LT(readToEnd(fd).size(), big);
        close(fd);
    }
}

TEST_F(wwwQueueTest, ServeProcedureReportsAnAddressItCannotOpen)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    testing::internal::CaptureStderr();
    WWWserve(api, folder.db, "8001");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WWWapi::open: create socket failed: bad address\nFailed to open WWW session\n");
}

TEST_F(wwwQueueTest, ServeProcedureStopsThroughItsControl)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    WWWserviceControl early;
    early.stop();  // before the service started: it ends at once
    WWWserve(api, folder.db, "localhost:0", &early);
    EXPECT_EQ(early.port(), 0u);

    WWWserviceControl control;
    std::thread serverThread([&] { WWWserve(api, folder.db, "localhost:0", &control); });
    EXPECT_TRUE(testwait::until([&] { return control.port() != 0; }));
    unsigned port = control.port();
    if (port != 0) {
        EXPECT_EQ(roundTrip(port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
    }
    control.stop();
    serverThread.join();  // the procedure returned
    EXPECT_EQ(control.port(), 0u);
    if (port != 0) {
        EXPECT_EQ(connectTo(port), -1);  // and its port is closed
    }
}

}  // namespace
