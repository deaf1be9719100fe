// The Debian package as a user gets it: made by CPack from this build,
// unpacked with dpkg -x into a scratch root, its layout checked, and its
// firmbook-web run from that root on a fresh data folder (and on one an older
// package left links in) over a real socket. Then installed and removed with
// dpkg in a scratch root of its own: nothing may stay but the user's data.
#include "testkit/testkit.h"
#include "toolrun.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace {

namespace fs = std::filesystem;

// The programs a user runs, each with its manual page.
const char* const installedPrograms[] = {
    "firmbook",    "firmbook-desktop", "firmbook-web", "firmbook-csv", "firmbook-vcard",
    "zelvo-check", "zelvo-copy",       "zelvo-dump",   "zelvo-load",   "zelvo-stat",
};

// firmbook-web started in `folder`, with its standard output on a pipe.
class Server {
  public:
    Server(const std::string& program, const std::string& folder)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            if (chdir(folder.c_str()) != 0) {
                _exit(126);
            }
            execl(program.c_str(), program.c_str(), "127.0.0.1:0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
    }
    ~Server()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(out);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port of the line "firmbook-web: serving on ADDRESS port N"; 0 when
    // the line does not come (the wait only bounds a hang).
    unsigned port()
    {
        std::string line;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (char c = 0; c != '\n' && std::chrono::steady_clock::now() < until;) {
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                if (read(out, &c, 1) != 1) {
                    break;
                }
                line.push_back(c);
            }
        }
        size_t at = line.rfind(" port ");
        return line.rfind("firmbook-web: serving on ", 0) == 0 && at != std::string::npos
            ? unsigned(std::stoul(line.substr(at + 6)))
            : 0;
    }
    // Stops it with SIGTERM; its exit status.
    int stop()
    {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid = -1;
    int out = -1;
};

// The whole reply to GET `target`.
std::string get(unsigned port, const std::string& target)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
            reply.append(buf, size_t(n));
        }
    }
    close(fd);
    return reply;
}

// Every path under `root`, relative to it.
std::vector<std::string> treeOf(const std::string& root)
{
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class Package : public ::testing::Test {
  protected:
    // Makes the package once. A failure here is only recorded: GoogleTest
    // marks every test of a suite whose SetUpTestSuite failed as skipped, and
    // ctest would then count a package that could not be made as a skip. Each
    // test fails instead, with what CPack said (packageReport).
    static void SetUpTestSuite()
    {
        work = new TempDir;
        ToolRun made = runTool({CPACK_COMMAND, "--config", CPACK_CONFIG, "-B", work->str()}, work->str());
        if (made.status != 0) {
            packageReport = "cpack exited with " + std::to_string(made.status) + ":\n" + made.out + made.err;
            return;
        }
        for (const auto& entry : fs::directory_iterator(work->str())) {
            if (entry.path().extension() == ".deb") {
                deb = entry.path().string();
            }
        }
        if (deb.empty()) {
            packageReport = "cpack made no .deb:\n" + made.out;
        }
    }
    static void TearDownTestSuite()
    {
        delete work;
        work = nullptr;
    }
    static TempDir* work;
    static std::string deb;
    static std::string packageReport;
};

TempDir* Package::work = nullptr;
std::string Package::deb;
std::string Package::packageReport;

TEST_F(Package, UnpackedItHasItsLayoutAndServesItsPagesFromAFreshFolder)
{
    ASSERT_FALSE(deb.empty()) << packageReport;
    EXPECT_EQ(fs::path(deb).filename().string().rfind("firmbook_" FIRMBOOK_VERSION "_", 0), 0u) << deb;
    EXPECT_EQ(runTool({"/usr/bin/dpkg-deb", "--field", deb, "Recommends"}).out, "fonts-wqy-microhei\n");
    EXPECT_NE(runTool({"/usr/bin/dpkg-deb", "--field", deb, "Depends"}).out.find("libqt6widgets6"), std::string::npos);

    TempDir root;
    ToolRun unpacked = runTool({"/usr/bin/dpkg", "-x", deb, root.str()});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    std::string usr = root.path("usr");
    for (const std::string& path : treeOf(root.str())) {
        EXPECT_EQ(path.rfind("usr", 0), 0u) << path << ": a package file outside /usr";
    }
    for (const char* program : installedPrograms) {
        SCOPED_TRACE(program);
        EXPECT_EQ(fs::status(usr + "/bin/" + program).permissions() & fs::perms::others_exec, fs::perms::others_exec);
        // gzip -9n: no file name and no time in the header.
        std::string page = readWholeFile(usr + "/share/man/man1/" + program + ".1.gz");
        ASSERT_GE(page.size(), 10u);
        EXPECT_EQ(page.substr(0, 3), "\x1f\x8b\x08");
        EXPECT_EQ(page[3] & 0x08, 0) << "a file name in the gzip header";
        EXPECT_EQ(page.substr(4, 4), std::string(4, '\0')) << "a time in the gzip header";
        // Run as installed, from an empty home: the launcher makes no data
        // folder just to answer.
        TempDir home;
        ToolRun help = runTool({"/usr/bin/env", "HOME=" + home.str(), usr + "/bin/" + program, "--help"}, home.str());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("usage: " + std::string(program) + " ", 0), 0u) << help.out;
        ToolRun version = runTool({"/usr/bin/env", "HOME=" + home.str(), usr + "/bin/" + program, "--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(program) + " (Firmbook) " FIRMBOOK_VERSION "\n");
        EXPECT_EQ(treeOf(home.str()), std::vector<std::string>{});
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(usr + "/bin"), fs::directory_iterator()),
              std::ssize(installedPrograms));
    EXPECT_FALSE(fs::exists(usr + "/bin/firmbook-seed")) << "a developer's tool";
    EXPECT_FALSE(fs::exists(usr + "/bin/zelvo-torture")) << "a developer's tool";
    for (const char* file :
         {"share/doc/firmbook/copyright", "share/doc/firmbook/changelog.gz", "share/doc/firmbook/README.md",
          "share/doc/firmbook/firmbook-web-service.md", "share/doc/firmbook/examples/firmbook-web.service",
          "share/icons/hicolor/scalable/apps/firmbook.svg"}) {
        EXPECT_TRUE(fs::is_regular_file(usr + "/" + file)) << file;
    }
    std::string entry = readWholeFile(usr + "/share/applications/firmbook.desktop");
    EXPECT_NE(entry.find("\nExec=firmbook-desktop\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=firmbook\n"), std::string::npos) << entry;

    // The installed server, from a fresh folder and from one where an older
    // package linked the static files in (a link the server refuses to follow).
    std::string web = usr + "/share/firmbook/web";
    for (bool oldLinks : {false, true}) {
        SCOPED_TRACE(oldLinks ? "an older package's links" : "a fresh folder");
        TempDir data;
        if (oldLinks) {
            fs::create_symlink(web + "/index.html", data.path("index.html"));
            fs::create_symlink(web + "/header.jpg", data.path("header.jpg"));
        }
        Server server(usr + "/bin/firmbook-web", data.str());
        unsigned port = server.port();
        ASSERT_NE(port, 0u);
        for (auto [target, file] :
             {std::pair{"/", "index.html"}, {"/index.html", "index.html"}, {"/header.jpg", "header.jpg"}}) {
            std::string reply = get(port, target);
            EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n") << target;
            std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
            EXPECT_EQ(body, readWholeFile(web + "/" + file)) << target;
            EXPECT_FALSE(fs::is_symlink(data.path(file))) << file << " is copied, never linked";
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST_F(Package, RemovedItLeavesNothingButTheUsersData)
{
    ASSERT_FALSE(deb.empty()) << packageReport;
    TempDir root;
    for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
        fs::create_directories(root.path(folder));
    }
    std::ofstream(root.path("var/lib/dpkg/status")).close();
    // The scratch root has none of the libraries the package depends on.
    ToolRun installed = runTool(
        {"/usr/bin/dpkg", "--root=" + root.str(), "--force-depends", "--force-script-chrootless", "--install", deb});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::string data = root.path("home/user/.local/share/firmbook");
    fs::create_directories(data);
    {
        Server server(root.path("usr/bin/firmbook-web"), data);
        ASSERT_NE(server.port(), 0u);
        EXPECT_EQ(server.stop(), 0);
    }
    std::vector<std::string> userData = treeOf(data);
    EXPECT_EQ(userData, (std::vector<std::string>{"firmbook.zdb", "header.jpg", "index.html"}));

    ToolRun removed = runTool({"/usr/bin/dpkg", "--root=" + root.str(), "--remove", "firmbook"});
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    std::vector<std::string> left;
    for (const std::string& path : treeOf(root.str())) {
        if (path.rfind("var", 0) != 0 && path.rfind("home", 0) != 0) {
            left.push_back(path);
        }
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "left by dpkg -r";
    EXPECT_EQ(treeOf(data), userData) << "the user's data stay";
}

}  // namespace
