// The directory's web server as the desktop runs it: the web application and
// its HTTP front end over the window's database, served by WWWserve on a
// server thread of its own (8 workers, 300 connections), until stopped.
//
// start() opens the address on the server thread and waits (briefly) for the
// outcome: a server that listens counts as started until stop(); one that
// could not open its address (the thread also writes "Failed to open WWW
// session" to the error stream) has ended again when start() returns.
//
// stop() ends the service and waits for the server thread; the workers have
// left the database, and the web application is gone, when it returns. The
// destructor stops a server that is still started, so the database may be
// closed once the owner of a WebServer is gone (or has called stop()).
//
// Thread rule: start(), stop() and the destructor on one thread (the
// window's), with the database open.
#pragma once

#include "webApplication.h"
#include "wwwservice.h"
#include "zelvoDatabase.h"

#include <chrono>
#include <memory>
#include <string>

class WebServer {
  public:
    explicit WebServer(zelvoDatabase& db);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // At most this long start() waits for the server to open its address.
    static constexpr std::chrono::seconds openingLimit{10};

    // Serves the pages with `settings` on `address` ("host:port"), and says
    // whether the server listens (then with its port), failed to open the
    // address (with the reason) or did not answer within openingLimit (then
    // it has been stopped). REQUIRES: !started().
    WWWserviceControl::Opening start(const std::string& address, const WebSettings& settings);
    // Nothing happens when the server is not started.
    void stop();
    bool started() const { return run != nullptr; }

  private:
    struct Run;
    zelvoDatabase& db;
    std::unique_ptr<Run> run;
};
