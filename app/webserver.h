// The directory's web server as the desktop runs it: the web application and
// its HTTP front end over the window's database, served by WWWserve on a
// server thread of its own (8 workers, 300 connections), until stopped.
//
// start() returns at once; opening the address happens on the server thread,
// and when it fails the thread writes "Failed to open WWW session" to the
// error stream and ends. The server still counts as started until stop().
//
// stop() ends the service and waits for the server thread; the workers have
// left the database, and the web application is gone, when it returns. The
// destructor stops a server that is still started, so the database may be
// closed once the owner of a WebServer is gone (or has called stop()).
//
// Thread rule: start(), stop() and the destructor on one thread (the
// window's), with the database open.
//
// Where it listens: an address "localhost:<port>" (the window's) listens on
// every network interface, not only on this computer; listeningText() says so.
#pragma once

#include "webApplication.h"
#include "zelvoDatabase.h"

#include <memory>
#include <string>

class WebServer {
  public:
    explicit WebServer(zelvoDatabase& db);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Serves the pages with `settings` on `address` ("host:port").
    // REQUIRES: !started().
    void start(const std::string& address, const WebSettings& settings);
    // Nothing happens when the server is not started.
    void stop();
    bool started() const { return run != nullptr; }

    // What to tell the operator about a server started on `address`: where
    // the pages can be reached. "localhost:8001" and ":8001" are every
    // network interface, so any computer that reaches this one can open them.
    static std::string listeningText(const std::string& address);

  private:
    struct Run;
    zelvoDatabase& db;
    std::unique_ptr<Run> run;
};
