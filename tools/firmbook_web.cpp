// firmbook-web [address]: serves the directory's web application over the
// database "firmbook" (firmbook.zdb in the working folder, created when
// missing) on `address`, with 8 workers and a pool of 300 connections. With
// no address it listens on 127.0.0.1:8001, this computer only (for a reverse
// proxy in front); "localhost:8001" or ":8001" listen on every network
// interface; port 0 picks a free port. Static files (only web file types)
// come from the working folder; an installed program copies index.html and
// header.jpg there first (staticFiles.h).
// The limits are the desktop server's: a request must arrive whole within
// 10 s, and a client that takes nothing of its reply for 10 s is cut off.
//
// It prints one line saying where it listens once it accepts connections
// ("firmbook-web: serving on 127.0.0.1 (this computer only), port 8001",
// "firmbook-web: serving on every network interface, port 8001"), always
// ending with the port, and runs until SIGINT or SIGTERM; then it stops the
// server, joins the workers, closes the database and exits with 0. Exit 1:
// wrong usage, or the address could not be opened (it says why: "firmbook-web:
// cannot listen on 127.0.0.1:8001: the port is already in use by another
// program."); 2: the database could not be opened.
//
// The installation settings come from firmbook.conf in the working folder
// (app/settings/settings.h): the pages' texts and the limits on web insertions.
//
// The database is shared with any other process that opens the same file,
// the desktop program among them.
#include "commandline.h"
#include "httpapi.h"
#include "queuemanager.h"
#include "settings.h"
#include "staticFiles.h"
#include "webApplication.h"
#include "zelvoDatabase.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Waits for SIGINT or SIGTERM (blocked in every thread) and stops the
// manager; started after the signals were blocked.
class SignalWatcher {
  public:
    explicit SignalWatcher(QueueManager& manager) : thread([this, &manager] { watch(manager); }) {}
    // Stops watching: wakes the thread with SIGTERM if no signal came yet.
    ~SignalWatcher()
    {
        pthread_kill(thread.native_handle(), SIGTERM);
        thread.join();
    }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

  private:
    static void watch(QueueManager& manager)
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        sigwait(&set, &sig);
        manager.stop();
    }

    std::thread thread;
};

// Why `address` could not be opened, in the operator's words.
std::string openingFailure(const char* address, int error)
{
    std::string why;
    switch (error) {
    case EADDRINUSE:
        why = "the port is already in use by another program";
        break;
    case EACCES:
        why = "a port below 1024 may be opened only by the system administrator";
        break;
    case EADDRNOTAVAIL:
        why = "that address is not one of this computer's";
        break;
    case socket_t::bad_address:
        why = "not an address of this computer (host:port)";
        break;
    default:
        why = strerror(error);
    }
    return std::string("firmbook-web: cannot listen on ") + address + ": " + why + ".\n";
}

}  // namespace

const char* const usage = "usage: firmbook-web [host:port]\n"
                          "  Serves the directory's web application over firmbook.zdb in the current\n"
                          "  folder (created when missing) on host:port until SIGINT or SIGTERM:\n"
                          "  127.0.0.1:8001 (this computer only) when none is given, every network\n"
                          "  interface for localhost:8001 or :8001; port 0 picks a free port. It\n"
                          "  prints where it listens. The static files (index.html, header.jpg) are\n"
                          "  served from the current folder; firmbook.conf there sets the limits on\n"
                          "  the insertion form.\n"
                          "Exit status: 0 stopped, 1 refused (bad arguments, the address cannot be\n"
                          "opened), 2 the database cannot be opened.\n";

int main(int argc, char** argv)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, "firmbook-web", usage)) {
        return *end;
    }
    if (argc > 2) {
        fputs(usage, stderr);
        return 1;
    }
    for (const std::string& problem : copyStaticFiles(installedStaticFolder(), ".")) {
        fprintf(stderr, "firmbook-web: %s\n", problem.c_str());
    }
    const char* address = argc == 2 ? argv[1] : "127.0.0.1:8001";

    // Every thread started from here on inherits the blocked signals, so only
    // the watcher receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "firmbook-web: the database firmbook.zdb could not be opened.\n");
        return 2;
    }
    int status = 0;
    {
        WebSettings settings = webSettingsOf(loadSettings());
        WebApplication app(db, settings);
        HTTPapi api(db, WebApplication::pageCount, app.pages());
        api.setRoutes(app.routes(), WebApplication::routeCount);
        api.setMaxRequestBytes(size_t(settings.maxRequestBytes));
        if (!api.open(address, socket_t::sock_global_domain, 16)) {
            fputs("Failed to open WWW session\n", stderr);
            fputs(openingFailure(address, api.openError()).c_str(), stderr);
            status = 1;
        } else {
            printf("firmbook-web: serving on %s\n", api.listeningDescription().c_str());
            fflush(stdout);
            QueueManager manager(api, db, 8, 300);
            SignalWatcher watcher(manager);
            manager.handle();
        }  // the watcher, then the manager: every worker has ended here
        api.close();
    }  // the contexts the pages created go with the application
    db.close();
    return status;
}
