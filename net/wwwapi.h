// The server side of the web front end, independent of the protocol: the
// listening socket, the page table and the route table, and the dispatch of
// a request to its handler followed by the commit of the calling thread's
// transaction. HTTPapi (httpapi.h) speaks HTTP over it; a QueueManager
// (queuemanager.h) runs its workers.
//
// Ownership: a server owns its listening socket; it neither owns the
// database nor the page and route tables, whose rows it links (the tables
// must outlive it).
//
// Thread rule: the page table is read-only after construction and the route
// table once set; serve() runs on several workers at once, each on its own
// connection; cancel() may come from any thread; open(), close() and
// setRoutes() come from one thread while no request is served.
#pragma once

#include "socket.h"
#include "wwwconnection.h"
#include "zelvo/database.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A page or route handler: writes its reply into `con` and returns false
// only to ask the server to stop. `context` is the one its row was built
// with (the application the handler serves, say), handed over as it is.
using WWWhandler = bool (*)(WWWconnection& con, void* context);

// One row of a page table: the web application supplies the table; the
// server's constructor fills in `hash` and `next`.
struct WWWpage {
    const char* page;
    WWWhandler handler;
    void* context = nullptr;
    uint32_t hash = 0;
    WWWpage* next = nullptr;
};

// A path the server hands to a handler of its own instead of a page or a
// file: a GET or POST whose path is `prefix`, or begins with `prefix` and
// then '/', goes to `handler`, with the query string and the form body
// (POST) decoded into the connection's parameters. The request has passed
// the same reading of its boundary, with the same limits and refusals, as
// every other request (httprequest.h). The handler writes the whole reply,
// status line and head included (the request's method, path and head are on
// the connection); the front end then commits the calling thread's
// transaction and sends it.
struct WWWroute {
    const char* prefix;  // "/api"
    WWWhandler handler;
    void* context = nullptr;
};

class WWWapi {
  public:
    static const size_t hashTableSize = 113;
    // A request, head and body, has at most requestBufferSize - 1 bytes
    // (64 KiB: a form whose longest fields are full of Chinese text, each
    // character sent as nine bytes, still fits).
    static const size_t requestBufferSize = 65536 + 1;

    // Links every row of `pages` into the page table.
    WWWapi(dbDatabase& db, int nPages, WWWpage* pages);
    virtual ~WWWapi();
    WWWapi(const WWWapi&) = delete;
    WWWapi& operator=(const WWWapi&) = delete;

    // Opens the listening socket on `address`. Reports a failure on stderr;
    // openError() then says why.
    bool open(const char* address = "localhost:8001", socket_t::socket_domain domain = socket_t::sock_global_domain,
              int listenQueue = 16);
    // Why the last open() failed: an errno value (EADDRINUSE, EACCES, ...) or
    // socket_t::bad_address for a text that is not host:port; 0 after success.
    int openError() const { return lastOpenError; }
    // Waits for the next client and gives its socket to `con` (reset first).
    bool connect(WWWconnection& con);
    // Accepts a client that is already waiting, without waiting itself: null
    // with `error` 0 when none waits; null with the error when accepting
    // failed (reported on stderr, unless the server was canceled or the error
    // is a shortage of descriptors or memory that may pass).
    std::unique_ptr<socket_t> acceptPending(int& error);
    // The listening socket's descriptor, for an event loop (-1 when not open).
    int listenHandle() const { return sock ? sock->get_handle() : -1; }
    // For an event loop: accepting no longer waits, and accepted sockets
    // neither wait nor linger. False when the socket cannot do that.
    bool listenWithoutWaiting() { return sock && sock->set_nonblocking(); }
    const char* getAddress() const { return address.c_str(); }
    // Safe from any thread: makes connect() return false, quietly.
    void cancel();
    void close();
    // Runs the handler of `page` and commits the calling thread's transaction;
    // returns the handler's result (true for an unknown page, which writes nothing).
    bool dispatch(WWWconnection& con, const char* page);
    // Installs the server's routes (the table must outlive the server).
    // REQUIRES: no request is served yet.
    void setRoutes(const WWWroute* table, size_t count)
    {
        routes = table;
        routeCount = count;
    }
    // The route that takes `path` (path[0..length)), or null.
    const WWWroute* findRoute(const char* path, size_t length) const;
    // Runs the route's handler and commits the calling thread's transaction.
    bool dispatch(WWWconnection& con, const WWWroute& route);

    // Answers requests on the connection; false only when a handler asked the
    // server to stop. The connection's socket is gone when it returns.
    virtual bool serve(WWWconnection& con) = 0;

    // For the manager's event loop, which gathers each request before a
    // worker serves it: how many of the `size` bytes received (data[size] is
    // readable) make up the next request once serve() can answer it without
    // reading more, or 0 while more bytes are needed. By default every byte.
    virtual size_t requestLength(const char* /*data*/, size_t size) const { return size; }
    // For the same loop, while requestLength() is 0: a reply the client
    // waits for before it sends the rest of its request, or null.
    virtual const char* interimReply(const char* /*data*/, size_t /*size*/) const { return nullptr; }
    // Seconds a whole request may take to arrive, and seconds a reply may wait
    // for the client to take more of it; -1 for no limit.
    virtual int requestTimeLimit() const { return -1; }
    virtual int sendTimeLimit() const { return -1; }

    // The port the server listens on (0 when not open).
    unsigned getPort() const { return sock ? sock->get_local_port() : 0; }
    // Where it listens, as describeListening() (socket.h) says it.
    // REQUIRES: open.
    std::string listeningDescription() const { return describeListening(sock->get_local_host(), getPort()); }
    dbDatabase& getDatabase() const { return *db; }

  protected:
    std::unique_ptr<socket_t> sock;
    std::atomic<bool> canceled{false};
    std::string address;
    int lastOpenError = 0;
    dbDatabase* db;
    WWWpage* pageTable[hashTableSize];
    const WWWroute* routes = nullptr;
    size_t routeCount = 0;
};
