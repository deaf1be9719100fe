#include "webserver.h"

#include "httpapi.h"

#include <thread>

// One start: the application and the front end live exactly as long as the
// server thread that serves them.
struct WebServer::Run {
    Run(zelvoDatabase& db, const std::string& serverAddress, const WebSettings& settings)
        : app(db, settings),
          api(db, WebApplication::pageCount, app.pages()),
          address(serverAddress),
          thread([this, &db, limit = settings.maxRequestBytes] {
              api.setRoutes(app.routes(), WebApplication::routeCount);
              api.setMaxRequestBytes(size_t(limit));
              WWWserve(api, db, address.c_str(), &control);
          })
    {}
    // Stops the service (or makes it stop as soon as it starts) and waits for
    // the thread: every worker has detached from the database afterwards.
    ~Run()
    {
        control.stop();
        thread.join();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    WebApplication app;
    HTTPapi api;
    WWWserviceControl control;
    std::string address;  // the thread's own copy
    std::thread thread;   // last: starts when everything it uses exists
};

WebServer::WebServer(zelvoDatabase& database) : db(database)
{}

WebServer::~WebServer()
{
    stop();
}

WWWserviceControl::Opening WebServer::start(const std::string& address, const WebSettings& settings)
{
    run = std::make_unique<Run>(db, address, settings);
    WWWserviceControl::Opening opening = run->control.waitForOpening(openingLimit);
    if (opening.state != WWWserviceControl::Opening::Listening) {
        run.reset();
    }
    return opening;
}

void WebServer::stop()
{
    run.reset();
}
