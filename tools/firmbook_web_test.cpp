// firmbook-web as people run it: the real program in a folder of its own,
// with the shipped static files, against real clients: raw sockets, many of
// them at once, and headless Chromium driving the query form's own script.
#include "company.h"
#include "loopbacktest.h"
#include "testkit/testkit.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that index into the result check its size first.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A child process running `argv` in `dir`, its standard output (and, with
// `withErrors`, its standard error) on a pipe.
class Child {
  public:
    // The argument pointers are borrowed from `argv` and gathered before the fork, so the child
    // only has to redirect, change folder and exec. execv takes a path, not a name to look up, so
    // args[0] must be the program's full path.
    Child(const fs::path& dir, const std::vector<std::string>& argv, bool withErrors = false)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // Empties the stdio buffers first, so the child does not start with a copy of test output
        // that is still unwritten.
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            if (withErrors) {
                dup2(fds[1], 2);
            }
            // Descriptor 1 (and 2) now refer to the pipe, so the originals are closed. The write
            // end then lives only in the child's standard streams, and the reader sees the end of
            // output once they are gone.
            close(fds[0]);
            close(fds[1]);
            if (chdir(dir.c_str()) != 0) {
                // _exit leaves without running the test process's exit handlers in the forked
                // copy. 126 tells a failed chdir from the 127 below, which is reached only when
                // execv fails.
                _exit(126);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        // The parent must drop its own write end: while it held one, reading the pipe would never
        // report the end of output.
        close(fds[1]);
        out = fds[0];
    }
    ~Child()
    {
        // pid is positive only while the child has not been reaped, so a child that a test already
        // waited for is not signalled again. SIGKILL cannot be caught, so the wait here is
        // normally short.
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait();
        }
        close(out);
    }
    // A copy would own the same process and descriptor, and both destructors would kill and close
    // them.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of output (without its end), waiting at most `seconds`.
    std::string readLine(int seconds = 30)
    {
        // Reads byte by byte so that nothing after the line end is taken from the pipe; a later
        // readLine or readAll continues right there. At a timeout or the end of output it returns
        // what it has, possibly an empty string.
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char c;
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = {out, POLLIN, 0};
            // Waits in slices of 100 ms, so the deadline is looked at again even when the child
            // stays silent.
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            if (::read(out, &c, 1) != 1 || c == '\n') {
                break;
            }
            line.push_back(c);
        }
        return line;
    }
    // Everything up to the end of the output.
    std::string readAll(int seconds)
    {
        std::string all;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        char buf[65536];
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            ssize_t n = ::read(out, buf, sizeof buf);
            // Zero means every write end is closed, which is the normal way out; the deadline only
            // bounds a child that keeps its output open.
            if (n <= 0) {
                break;
            }
            all.append(buf, size_t(n));
        }
        return all;
    }
    // Call it only before wait() has succeeded: after that pid is -1, which kill() takes as every
    // process the caller may signal.
    void signal(int sig) { kill(pid, sig); }
    // Exit status, or 128 + signal; -1 when it did not end within `seconds`.
    int wait(int seconds = 60)
    {
        // Polls every 20 ms without blocking, so a child that hangs fails the test rather than
        // stopping it. After a timeout pid is kept, and the destructor can still kill the child.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The process is reaped and its number may be reused, so it is forgotten here. A child
        // ended by SIGKILL (9) gives 137.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid = -1;
    int out = -1;
};

// Whether a page reply is complete: status line, announced length, whole page.
bool wellFormedPage(const std::string& reply)
{
    // Content-Length has to follow the status line directly, since the number is parsed at the
    // fixed offset where this text ends.
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Length: ";
    size_t headEnd = reply.find("\r\n\r\n");
    // The order of the tests matters: headEnd is known to be valid before it is used in the
    // subtraction, and the size is at least 7 before the last 7 characters are compared. With the
    // blank line found at 50 and a reply of 154 bytes, the announced length must be 154 - 50 - 4 =
    // 100.
    return reply.compare(0, status.size(), status) == 0 && headEnd != std::string::npos
        && strtoul(reply.c_str() + status.size(), nullptr, 10) == reply.size() - headEnd - 4 && reply.size() >= 7
        && reply.compare(reply.size() - 7, 7, "</HTML>") == 0;
}

std::string post(unsigned port, const std::string& body)
{
    // The announced length covers the body alone; the line end sent after it is not counted.
    return roundTrip(port,
                     "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n");
}

// firmbook-web started in a fresh folder holding the shipped static files.
class WebServer {
  public:
    WebServer()
    {
        for (const char* name : {"index.html", "header.jpg"}) {
            fs::copy_file(fs::path(FIRMBOOK_STATIC_DIR) / name, dir.path(name));
        }
        start();
    }
    // Returns nothing because ASSERT_EQ needs a void function. Call stop() before calling it
    // again: the new child is started before the assignment destroys the old one, and both would
    // run in the same folder.
    void start()
    {
        // Port 0 lets the system choose a free port, so tests do not collide. The number chosen is
        // read back from the server's first line, and it changes with each start.
        server = std::make_unique<Child>(dir.str(), std::vector<std::string>{FIRMBOOK_WEB_PATH, "127.0.0.1:0"});
        std::string line = server->readLine();
        const std::string prefix = "firmbook-web: serving on 127.0.0.1 (this computer only), port ";
        ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        port = unsigned(std::stoul(line.substr(prefix.size())));
    }
    // Stops the server with `sig`; its exit status.
    int stop(int sig = SIGTERM)
    {
        // 0 is a clean exit, 128 plus the signal number means the signal itself ended the server,
        // and -1 means it was still running after a minute.
        server->signal(sig);
        return server->wait();
    }

    // Declared before the server because members are destroyed in reverse order: the process is
    // gone before its folder object is.
    TempDir dir;
    std::unique_ptr<Child> server;
    unsigned port = 0;
};

std::string newCompanyBody(const std::string& name, const std::string& nature)
{
    // The values go in as they are, so callers pass them already form-encoded: "+" for a space,
    // "%26" for "&". Choosing "Other" makes the server take the nature and location from the text
    // fields beside them.
    return "page=newCompany&nature=Other&otherNature=" + nature + "&location=Other&otherLocation=hong+kong&companyName="
        + name + "&description=data+base+services&contactPerson=ann&telephone=123&fax=&address=&website=&email=";
}

TEST(firmbookWebTest, ServesTheStaticFilesAndStopsCleanlyOnEitherSignal)
{
    WebServer web;
    struct {
        const char* name;
        const char* type;
    } files[] = {{"index.html", "text/html; charset=utf-8"}, {"header.jpg", "image/jpeg"}};
    for (const auto& f : files) {
        std::string content = readFile(web.dir.path(f.name));
        // Compares the whole reply, so the order of the headers and every byte of the content
        // count, not only the status.
        std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size())
            + "\r\nContent-Type: " + f.type + "\r\nConnection: close\r\n\r\n" + content;
        EXPECT_EQ(roundTrip(web.port, std::string("GET /") + f.name + " HTTP/1.1\r\n\r\n"), expected) << f.name;
    }
    // The database, its companions and the settings beside it stay private.
    std::ofstream(web.dir.path("firmbook.conf")) << "smtp=mail.example\n";
    // The settings and the log really exist, so a 404 for them is a refusal and not just a missing
    // file.
    std::ofstream(web.dir.path("firmbook-web.log")) << "log\n";
    // The database name is also tried in other spellings: mixed case, an encoded dot, an encoded
    // zero byte before a harmless ending, and a trailing dot.
    for (const char* target : {"/firmbook.zdb", "/Firmbook.ZDB", "/firmbook%2Ezdb", "/firmbook.zdb%00.jpg",
                               "/firmbook.zdb.", "/firmbook.conf", "/firmbook-web.log"}) {
        // The first 28 characters run up to and including the carriage return, so a longer reason
        // phrase would not pass.
        EXPECT_EQ(roundTrip(web.port, std::string("GET ") + target + " HTTP/1.1\r\n\r\n").substr(0, 28),
                  "HTTP/1.1 404 File Not Found\r")
            << target;
    }
    std::string jpeg = readFile(web.dir.path("header.jpg"));
    ASSERT_GT(jpeg.size(), 4u);
    // A JPEG starts with FF D8 FF and ends with FF D9, so a file cut short at either end is
    // noticed.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    std::string index = roundTrip(web.port, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(index.find("?page=query"), std::string::npos);
    EXPECT_TRUE(wellFormedPage(roundTrip(web.port, "GET /?page=query HTTP/1.1\r\n\r\n")));

    // A second server cannot take the same address, and says so.
    std::string address = "127.0.0.1:" + std::to_string(web.port);
    // Standard error is captured too, as the message is looked for there. The message is short
    // enough to wait in the pipe, so reading it after the process has ended works.
    Child second(web.dir.str(), {FIRMBOOK_WEB_PATH, address}, true);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.readAll(5).find("firmbook-web: cannot listen on " + address
                                     + ": the port is already in use by another program.\n"),
              std::string::npos);
    Child usage(web.dir.str(), {FIRMBOOK_WEB_PATH, "a", "b"});
    EXPECT_EQ(usage.wait(), 1);

    // Clients that say nothing, say half a request, or do not read a large
    // reply hold no worker (there are 8), and do not hold the stop up.
    std::ofstream(web.dir.path("big.jpg"), std::ios::binary) << std::string(4 << 20, 'j');
    std::vector<LoopbackClient> quiet;
    for (int i = 0; i < 12; i++) {
        LoopbackClient& client = quiet.emplace_back(web.port, 4096);  // a reply it does not read stays at the server
        EXPECT_TRUE(client.connected());
        // Four clients of each kind: i % 3 == 0 sends nothing, 1 leaves out the blank line that
        // ends a request, 2 asks for the large file and never reads it. Twelve are more than the
        // workers, so if each held one, the next request would get no answer.
        if (i % 3 == 1) {
            client.send("GET /?page=query HTTP/1.1\r\n");
        } else if (i % 3 == 2) {
            client.send("GET /big.jpg HTTP/1.1\r\n\r\n");
        }
    }
    EXPECT_TRUE(wellFormedPage(roundTrip(web.port, "GET /?page=query HTTP/1.1\r\n\r\n")));
    // The quiet clients are still connected here and are dropped only afterwards, so the stop is
    // tested with their requests pending.
    EXPECT_EQ(web.stop(SIGINT), 0);
    quiet.clear();

    // The same folder is served again, so this run opens whatever database the first one left
    // behind.
    web.start();
    EXPECT_TRUE(wellFormedPage(post(web.port, newCompanyBody("kept", "trade"))));
    EXPECT_EQ(web.stop(SIGTERM), 0);
    // Closed cleanly: the header's dirty word (bytes 8..11) is 0.
    std::string file = readFile(web.dir.path("firmbook.zdb"));
    ASSERT_GT(file.size(), 12u);
    EXPECT_EQ(file.substr(8, 4), std::string(4, '\0'));
    // The server has exited, so this process opens the file alone and checks what the clean stop
    // left. An empty string from checkDatabase is the passing result.
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(db.open("firmbook", web.dir.path("firmbook.zdb").c_str()));
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

// firmbook.conf's limits as the program takes them, behind a proxy on
// 127.0.0.1 that names its clients in X-Forwarded-For.
TEST(firmbookWebTest, TheFormsQuotaHoldsBehindATrustedProxyWhateverTheClientWrites)
{
    WebServer web;
    // The constructor has already started a server without settings. It is stopped and a new one
    // started, so that firmbook.conf is in place before the process begins.
    EXPECT_EQ(web.stop(), 0);
    std::ofstream(web.dir.path("firmbook.conf")) << "insertionsPerClientPerHour = 1\ntrustedProxies = 127.0.0.1\n";
    web.start();
    auto send = [&](const std::string& name, const std::string& forwardedFor) {
        std::string body = newCompanyBody(name, "trade");
        return roundTrip(web.port,
                         "POST / HTTP/1.1\r\nX-Forwarded-For: " + forwardedFor
                             + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    EXPECT_TRUE(wellFormedPage(send("first", "203.0.113.7")));
    // What the client wrote itself stands left of what the proxy appended.
    for (const char* forwarded : {"203.0.113.7", "198.51.100.1, 203.0.113.7", "[::ffff:203.0.113.7]:80, 203.0.113.7"}) {
        std::string reply = send("again", forwarded);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 429 Too Many Requests") << forwarded;
        EXPECT_NE(reply.find("\r\nRetry-After: "), std::string::npos);
        EXPECT_NE(reply.find("Too many new companies have been sent from your address; please try again later."),
                  std::string::npos);
    }
    // Another address at the right end has a quota of its own, so the refusals above were not a
    // limit on all clients together.
    EXPECT_TRUE(wellFormedPage(send("second", "203.0.113.8")));
    EXPECT_EQ(web.stop(), 0);
}

// The directory front is served beside the classic pages, both under the
// request limit and the form limits of firmbook.conf.
TEST(firmbookWebTest, ServesTheDirectoryFrontUnderTheLimitsOfTheSettings)
{
    WebServer web;
    EXPECT_EQ(web.stop(), 0);
    std::ofstream(web.dir.path("firmbook.conf")) << "maxRequestBytes = 2048\ninsertionsPerClientPerHour = 1\n";
    web.start();
    std::string listing = roundTrip(web.port, "GET /directory HTTP/1.1\r\n\r\n");
    // rfind with position 0 can match only at the start, so this tests how the reply begins.
    EXPECT_EQ(listing.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << listing.substr(0, 200);
    EXPECT_NE(listing.find("<html lang=\"en\">"), std::string::npos);
    for (const char* target : {"/directory/new", "/"}) {
        // Announces 3000 bytes, above the limit of 2048, but sends only the 15 of
        // "page=newCompany". The 413 therefore has to come from the announced length, without
        // waiting for the rest.
        std::string head = std::string("POST ") + target + " HTTP/1.1\r\nContent-Length: 3000\r\n\r\n";
        EXPECT_EQ(roundTrip(web.port, head + "page=newCompany").rfind("HTTP/1.1 413 ", 0), 0u) << target;
    }
    std::string body = "nature=Other&otherNature=trade&location=Other&otherLocation=central&companyName=first"
                       "&description=d&contactPerson=ann&telephone=1";
    auto submit = [&](const std::string& form) {
        return roundTrip(web.port,
                         "POST /directory/new HTTP/1.1\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n"
                             + form);
    };
    // Accepted although one insertion is the limit: the two oversized requests above did not count
    // against it.
    EXPECT_EQ(submit(body).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The added "x" turns the telephone into "1x", so the 429 answers a different form and not a
    // repeat of the same one.
    EXPECT_EQ(submit(body + "x").rfind("HTTP/1.1 429 Too Many Requests\r\n", 0), 0u);
    EXPECT_EQ(web.stop(), 0);
}

TEST(firmbookWebTest, SaysWhereItListens)
{
    TempDir dir;
    {
        // An empty host before the colon means every interface. The inner block ends this server
        // before the next one starts in the same folder.
        Child web(dir.str(), {FIRMBOOK_WEB_PATH, ":0"});
        std::string line = web.readLine();
        const std::string prefix = "firmbook-web: serving on every network interface, port ";
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        web.signal(SIGTERM);
        EXPECT_EQ(web.wait(), 0);
    }
    // No address: this computer only, on 8001 (unless something else has it).
    Child web(dir.str(), {FIRMBOOK_WEB_PATH});
    // Empty when the server ended without printing a line, which is how a taken port shows here,
    // as standard error is not captured.
    std::string line = web.readLine();
    if (line.empty()) {
        EXPECT_EQ(web.wait(), 1);  // port 8001 taken here: "Failed to open WWW session"
        GTEST_SKIP() << "127.0.0.1:8001 is in use";
    }
    EXPECT_EQ(line, "firmbook-web: serving on 127.0.0.1 (this computer only), port 8001");
    web.signal(SIGTERM);
    EXPECT_EQ(web.wait(), 0);
}

// 16 clients insert and list at once, a bounded number of times each, while
// this process shares the database as the desktop program would.
TEST(firmbookWebTest, SixteenClientsInsertAndListConcurrently)
{
    WebServer web;
    // All from one address: beyond the limits of firmbook.conf's defaults.
    EXPECT_EQ(web.stop(), 0);
    std::ofstream(web.dir.path("firmbook.conf")) << "insertionsPerClientPerHour = 0\ninsertionsPerHour = 0\n";
    web.start();
    const int clients = 16, rounds = 6;
    std::atomic<int> malformed{0};
    // Sized before the threads start and never resized. Each thread writes only its own element,
    // so this needs no atomic, unlike the shared counter of malformed replies.
    std::vector<int> accepted(clients, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) {
        // `t` is captured by value, because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                std::string name = "client" + std::to_string(t) + "x" + std::to_string(i);
                std::string reply = post(web.port, newCompanyBody(name, t % 2 ? "trade" : "food"));
                malformed += !wellFormedPage(reply);
                accepted[size_t(t)] += reply.find("has been inserted to Zelvo</H1>") != std::string::npos;
                // Lists while others insert, from a later index each round. Only the 8 odd clients
                // use "trade", so at most 8 * 6 = 48 rows match; the last round asks for index 50,
                // beyond them all, and must still get a whole page.
                std::string list = roundTrip(web.port,
                                             "GET /?page=listCompany&nature='TRADE'&companyName='client'"
                                             "&index="
                                                 + std::to_string(i * 10) + " HTTP/1.1\r\n\r\n");
                malformed += !wellFormedPage(list);
                std::string all =
                    roundTrip(web.port, "GET /?page=list&index=" + std::to_string(i * 7) + " HTTP/1.1\r\n\r\n");
                malformed += !wellFormedPage(all);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(malformed.load(), 0);

    // Opened while the server is still running, so both processes use the database at the same
    // time.
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(db.open("firmbook", web.dir.path("firmbook.zdb").c_str()));
    {
        // The cursors live in this block so that they are gone before the database is closed.
        zelvoCursor<Company> companies;
        std::vector<std::string> stored;
        // An empty condition selects every record. The names are copied into strings, so the
        // checks after the commit do not touch records.
        if (companies.select("") != 0) {
            for (Company* c = companies.get(); c != nullptr; c = companies.next()) {
                stored.push_back(c->companyName);
            }
        }
        zelvoCursor<Nature> natures;
        // Only TRADE and FOOD: 96 insertions naming the same two natures at once must not store
        // either of them twice.
        EXPECT_EQ(natures.select(""), 2u);
        db.commit();
        int total = 0;
        for (int t = 0; t < clients; t++) {
            EXPECT_EQ(accepted[size_t(t)], rounds);  // the lock is taken up front: nothing is refused
            for (int i = 0; i < rounds; i++) {
                // Names are stored in upper case, so "client3x2" is looked for as "CLIENT3X2". A
                // count of exactly 1 rules out both a lost and a doubled insertion.
                std::string name = "CLIENT" + std::to_string(t) + "X" + std::to_string(i);
                EXPECT_EQ(std::count(stored.begin(), stored.end(), name), 1) << name;
            }
            total += accepted[size_t(t)];
        }
        // With every expected name found once, equal totals also rule out records that no client
        // was told about.
        EXPECT_EQ(stored.size(), size_t(total));
    }
    db.close();
    // Still serving, then a clean stop.
    EXPECT_TRUE(wellFormedPage(roundTrip(web.port, "GET /?page=query HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(web.stop(), 0);
}

// Headless Chromium opens the query form, fills it in, and presses Search:
// the page's own script opens the listing window, whose rows the harness page
// copies into itself for the DOM dump. The screenshot is kept beside the test.
TEST(firmbookWebTest, BrowserSearchesThroughTheQueryForm)
{
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    WebServer web;
    // Names with characters that mean something in a URL: the form's script
    // encodes every value, so they are found like any other.
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("big+data+base", "r%26d"))));
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("database+inc", "r%26d"))));
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("c%2B%2B+data+base", "r%26d"))));
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("base+data", "r%26d"))));
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("data+base+food", "food"))));
    ASSERT_TRUE(wellFormedPage(post(web.port, newCompanyBody("data+base+trading", "trade"))));
    // Served by firmbook-web itself, so the harness has the same origin as the form. Otherwise the
    // browser would not let its script reach into the frame or the window the form opens.
    std::ofstream(web.dir.path("harness.html")) << R"(<HTML><BODY>
<IFRAME ID=form SRC="/?page=query" WIDTH=900 HEIGHT=420></IFRAME>
<DIV ID=listing>waiting</DIV>
<SCRIPT>
var frame = document.getElementById('form');
frame.onload = function() {
  var w = frame.contentWindow, f = w.document.mainForm;
  f.nature.value = 'R&D';
  f.companyName.value = 'data base';
  w.document.querySelector("input[value='Search']").click();
  var tries = 0, timer = setInterval(function() {
    var d = w.aWindow && w.aWindow.document;
    if (d && d.readyState == 'complete' && d.body && d.body.innerHTML.indexOf('Page ') >= 0) {
      document.getElementById('listing').innerHTML = 'URL ' + w.aWindow.location.search + d.body.innerHTML;
      clearInterval(timer);
    } else if (++tries > 200) {
      document.getElementById('listing').textContent = 'no listing window';
      clearInterval(timer);
    }
  }, 50);
};
</SCRIPT></BODY></HTML>)";
    std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/harness.html";
    auto browser = [&](const std::string& action) {
        // Takes "dump" or "scre" from the action, so each run gets a fresh profile, and the
        // slashes in the screenshot's path stay out of the folder name.
        std::string profile = web.dir.path("profile-" + action.substr(2, 4));
        // Popup blocking is off because the form opens its listing in a new window. The virtual
        // time of 15 s leaves room for the harness to poll 200 times at 50 ms, about 10 s, and
        // still write its result.
        return std::vector<std::string>{chromium,
                                        "--headless",
                                        "--no-sandbox",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--disable-popup-blocking",
                                        "--user-data-dir=" + profile,
                                        "--window-size=1000,800",
                                        "--virtual-time-budget=15000",
                                        action,
                                        url};
    };
    Child dump(web.dir.str(), browser("--dump-dom"));
    // Read before waiting: a large dump would fill the pipe, and the browser would block on it and
    // never exit.
    std::string dom = dump.readAll(90);
    EXPECT_EQ(dump.wait(30), 0);
    // The dump is serialized HTML, so "&" shows as "&amp;". The closing "<" makes sure nothing
    // follows the description, the last parameter.
    EXPECT_NE(dom.find("URL ?page=listCompany&amp;nature=%27R%26D%27&amp;location=%27ALL%27&amp;companyName=%27data%"
                       "20base%27&amp;description=%27%27<"),
              std::string::npos)
        << dom;
    // The words must appear in the order typed, with or without a gap: "DATABASE INC" is found,
    // "BASE DATA" is not. "%26" and "%2B" in the insertions above arrived as "&" and "+".
    EXPECT_NE(dom.find(">BIG DATA BASE</a>"), std::string::npos) << dom;
    EXPECT_NE(dom.find(">DATABASE INC</a>"), std::string::npos);
    EXPECT_NE(dom.find(">C++ DATA BASE</a>"), std::string::npos);
    EXPECT_EQ(dom.find(">DATA BASE FOOD</a>"), std::string::npos);     // another nature
    EXPECT_EQ(dom.find(">BASE DATA</a>"), std::string::npos);          // BASE before DATA
    EXPECT_EQ(dom.find(">DATA BASE TRADING</a>"), std::string::npos);  // another nature
    EXPECT_NE(dom.find("Page 1 of 1"), std::string::npos);

    std::string shot = std::string(FIRMBOOK_SCREENSHOT_DIR) + "/firmbook_web_search.png";
    // Removes the picture of an earlier run, so that the size check below can only pass on a new
    // one.
    fs::remove(shot);
    Child screenshot(web.dir.str(), browser("--screenshot=" + shot));
    // The output is not needed, but it is drained so that the browser cannot block on a full pipe.
    screenshot.readAll(90);
    EXPECT_EQ(screenshot.wait(30), 0);
    // file_size throws for a missing file, so a missing picture counts as 0 bytes and fails the
    // check normally.
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);
    EXPECT_EQ(web.stop(), 0);
}

// Headless Chromium fills the real insertion form with Chinese and accented
// text and submits it, then searches for a Chinese word through the query
// form: the pages declare UTF-8, so the browser sends UTF-8, the company is
// stored in upper case and the listing shows it as typed.
TEST(firmbookWebTest, BrowserInsertsAndFindsChineseText)
{
    const char* chromium = "/usr/bin/chromium";
    if (access(chromium, X_OK) != 0) {
        GTEST_SKIP() << "chromium is not installed";
    }
    WebServer web;
    // The frame loads three pages in turn, and `step` tells its load events apart: the insertion
    // form, the reply to it, then the query form. An extra page load in between would shift the
    // steps.
    std::ofstream(web.dir.path("harness.html")) << R"(<HTML><HEAD><meta charset="utf-8"></HEAD><BODY>
<IFRAME ID=form SRC="/?page=newCompanyForm" WIDTH=900 HEIGHT=420></IFRAME>
<DIV ID=inserted>waiting</DIV><DIV ID=listing>waiting</DIV>
<SCRIPT>
var frame = document.getElementById('form'), step = 0;
frame.onload = function() {
  var w = frame.contentWindow, d = w.document;
  step++;
  if (step == 1) {
    var f = d.forms[0];
    f.nature.value = 'Other';
    f.otherNature.value = '咖啡店';
    f.location.value = 'Other';
    f.otherLocation.value = '香港';
    f.companyName.value = '咖啡 corner café';
    f.description.value = '香港咖啡室';
    f.contactPerson.value = '陳大文';
    f.telephone.value = '2345 6789';
    d.querySelector("input[type=submit]").click();
  } else if (step == 2) {
    document.getElementById('inserted').innerHTML = 'INSERTED ' + d.body.innerHTML;
    frame.src = '/?page=query';
  } else if (step == 3) {
    d.mainForm.companyName.value = '咖啡';
    d.querySelector("input[value='Search']").click();
    var tries = 0, timer = setInterval(function() {
      var l = w.aWindow && w.aWindow.document;
      if (l && l.readyState == 'complete' && l.body && l.body.innerHTML.indexOf('Page ') >= 0) {
        document.getElementById('listing').innerHTML = 'LISTING ' + l.body.innerHTML;
        clearInterval(timer);
      } else if (++tries > 200) {
        document.getElementById('listing').textContent = 'no listing window';
        clearInterval(timer);
      }
    }, 50);
  }
};
</SCRIPT></BODY></HTML>)";
    std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/harness.html";
    Child dump(web.dir.str(),
               {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-popup-blocking", "--user-data-dir=" + web.dir.path("profile-chinese"),
                "--window-size=1000,800", "--virtual-time-budget=20000", "--dump-dom", url});
    std::string dom = dump.readAll(120);
    EXPECT_EQ(dump.wait(30), 0);
    // The two DIVs stand before the script in the page, so once they are filled their markers come
    // ahead of the same words in the script's text.
    size_t inserted = dom.find("INSERTED");
    size_t listing = dom.find("LISTING");
    ASSERT_NE(inserted, std::string::npos) << dom;
    ASSERT_NE(listing, std::string::npos) << dom;
    std::string insertedPage = dom.substr(inserted, listing - inserted);
    for (const char* shown : {"咖啡店", "香港", "咖啡 CORNER CAFÉ", "香港咖啡室", "陳大文"}) {
        EXPECT_NE(insertedPage.find(shown), std::string::npos) << shown << "\n" << insertedPage;
    }
    // Searches from the listing's marker on, so the insertion reply, which shows the same name,
    // cannot satisfy it.
    EXPECT_NE(dom.find(">咖啡 CORNER CAFÉ</a>", listing), std::string::npos) << dom.substr(listing);
    EXPECT_NE(dom.find("Page 1 of 1", listing), std::string::npos);

    // The bytes stored are UTF-8, whatever the browser showed.
    EXPECT_EQ(web.stop(), 0);
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    ASSERT_TRUE(db.open("firmbook", web.dir.path("firmbook.zdb").c_str()));
    {
        zelvoCursor<Company> companies;
        // Exactly one record is required before get() is dereferenced below.
        ASSERT_EQ(companies.select(""), 1u);
        // The accented letter is raised as well, from é to É, while the Chinese characters have no
        // case and stay as typed.
        EXPECT_STREQ(companies.get()->companyName, "咖啡 CORNER CAFÉ");
        EXPECT_STREQ(companies.get()->description, "香港咖啡室");
        EXPECT_STREQ(companies.get()->contactPerson, "陳大文");
        zelvoCursor<Nature> natures;
        ASSERT_EQ(natures.select(""), 1u);
        EXPECT_STREQ(natures.get()->name, "咖啡店");
        db.commit();
    }
    db.close();
}

}  // namespace
