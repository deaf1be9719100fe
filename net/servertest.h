// For the server tests of this folder: a fresh working folder with a real
// database and a few static files (WebFolder), test pages whose state the
// test bodies share through the variables below, the replies they make, and
// an HTTP server with its worker pool on a port of its own (TestServer).
#pragma once

#include "httpapi.h"
#include "queuemanager.h"
#include "storage/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

// Test pages. Their state is shared with the test body through these globals.

inline std::mutex pageMutex;
inline std::condition_variable pageCond;
inline bool gateOpen = true;
inline int passes = 0;  // pages the closed gate still lets through, one each
inline int entered = 0;
inline int active = 0;
inline int maxActive = 0;
inline std::vector<std::string> servedOrder;
inline dbDatabase* pageDb = nullptr;

inline void resetPageState()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = true;
    passes = entered = active = maxActive = 0;
    servedOrder.clear();
}

inline void literal(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::TAG);
    con << text;
}

inline void pageHead(WWWconnection& con)
{
    literal(con, "Content-type: text/html\r\n\r\n");
}

inline bool queryPage(WWWconnection& con, void*)
{
    pageHead(con);
    literal(con, "<p>query</p>");
    return true;
}

// Writes the stub and the values of a, b and nature (two occurrences each).
inline bool echoPage(WWWconnection& con, void*)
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
inline bool sizePage(WWWconnection& con, void*)
{
    pageHead(con);
    size_t n = strtoul(con.get("n"), nullptr, 10);
    memset(con.extend(n), 'x', n);
    return true;
}

inline bool noHeadPage(WWWconnection& con, void*)
{
    literal(con, "Content-type: text/html\r\n<p>no empty line");
    return true;
}

inline bool resetPage(WWWconnection& con, void*)
{
    con.reset();
    pageHead(con);
    return true;
}

inline bool stopPage(WWWconnection& con, void*)
{
    pageHead(con);
    literal(con, "bye");
    return false;
}

inline bool writePage(WWWconnection& con, void*)
{
    pageDb->beginTransaction(true);
    dbStoreOf(*pageDb).markModified();  // a write that commit must make durable
    pageHead(con);
    literal(con, "written");
    return true;
}

// Records its "id" once the gate lets it through; counts how many run at once.
inline bool orderPage(WWWconnection& con, void*)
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

inline WWWpage testPages[] = {
    {"query", queryPage}, {"echo", echoPage},   {"size", sizePage},   {"nohead", noHeadPage},
    {"stop", stopPage},   {"write", writePage}, {"order", orderPage}, {"reset", resetPage},
};
inline const int testPageCount = int(sizeof testPages / sizeof testPages[0]);

// Clients in the listening socket's backlog: connected (and, once the server
// defers accepting, with their first bytes there), not accepted yet.
inline unsigned backlogOf(int listenFd)
{
    struct tcp_info info = {};
    socklen_t length = sizeof info;
    getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_unacked;  // a listening socket's accept queue
}

inline std::string errorReply(const std::string& status)
{
    return "HTTP/1.1 " + status + (status.compare(0, 4, "405 ") == 0 ? "\r\nAllow: GET, POST" : "")
        + "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the database</TITLE>\r\n"
          "</HEAD><BODY>\n\r<H1>"
        + status + "</H1>\n\r</BODY></HTML>\r\n\r\n";
}

// A page reply as the test pages write it: the length left-aligned in its
// six-character field.
inline std::string pageReply(const std::string& body, bool keepAlive = false)
{
    std::string length = std::to_string(body.size());
    length.resize(std::max<size_t>(length.size(), 6), ' ');
    return "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: " + (keepAlive ? "Keep-Alive" : "close")
        + "\r\nContent-type: text/html\r\n\r\n" + body;
}

inline std::string fileReply(const std::string& content, bool keepAlive = false,
                             const std::string& type = "text/html; charset=utf-8")
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) + "\r\nContent-Type: " + type
        + "\r\nConnection: " + (keepAlive ? "Keep-Alive" : "close") + "\r\n\r\n" + content;
}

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
