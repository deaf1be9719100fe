// The HTTP server under load: serves one small page until its standard input
// closes. Usage: www_server PORT BODYSIZE FOLDER (the database lives in FOLDER).
// Run by bench/www_bench.sh beside nginx serving a file of the same size.
#include "httpapi.h"
#include "wwwservice.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string body;

bool smallPage(WWWconnection& con, void*)
{
    con.setMode(WWWconnection::TAG);
    con << "Content-type: text/html\r\n\r\n";
    con.setMode(WWWconnection::TAG);
    con << body.c_str();
    return true;
}

WWWpage pages[] = {{"small", smallPage}};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: www_server PORT BODYSIZE FOLDER\n");
        return 2;
    }
    body.assign(strtoul(argv[2], nullptr, 10), 'x');
    dbDatabase db;
    if (!db.open("bench", (std::string(argv[3]) + "/bench.zdb").c_str())) {
        return 1;
    }
    std::string address = std::string("localhost:") + argv[1];
    HTTPapi api(db, 1, pages);
    WWWserviceControl control;
    std::thread server([&] { WWWserve(api, db, address.c_str(), &control); });
    while (getchar() != EOF) {}
    control.stop();
    server.join();
    db.close();
    return 0;
}
