// firmbook-web's server with persistent connections, for bench/front_bench.sh:
// the same pages, routes, workers and connections over firmbook.zdb in the
// current folder, but a client that asks to keep its connection
// ("Connection: keep-alive") keeps it, so that a reply's cost can be
// measured without the cost of a connection per request. Serves until its
// standard input closes. Usage: front_server HOST:PORT (port 0 picks one;
// the line it prints ends with the port).
#include "httpapi.h"
#include "queuemanager.h"
#include "webApplication.h"
#include "zelvoDatabase.h"

#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: front_server HOST:PORT\n");
        return 1;
    }
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "front_server: firmbook.zdb could not be opened\n");
        return 2;
    }
    int status = 0;
    {
        WebApplication app(db);
        HTTPapi api(db, WebApplication::pageCount, app.pages(), true);
        api.setRoutes(app.routes(), WebApplication::routeCount);
        if (!api.open(argv[1], socket_t::sock_global_domain, 16)) {
            status = 1;
        } else {
            printf("front_server: keeping connections, port %u\n", api.getPort());
            fflush(stdout);
            QueueManager manager(api, db, 8, 300);
            std::thread watcher([&manager] {
                while (getchar() != EOF) {
                }
                manager.stop();
            });
            manager.handle();
            watcher.join();
        }
        api.close();
    }
    db.close();
    return status;
}
