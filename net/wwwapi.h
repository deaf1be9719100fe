// The web front end: one client connection with its request parameters and
// the reply under construction (`WWWconnection`), the server with its
// listening socket and page table (`WWWapi`), the HTTP/1.1 subset spoken over
// it (`HTTPapi`), and the pool of worker threads serving it (`QueueManager`).
//
// Ownership: a connection owns its socket, its reply buffer and its parameter
// entries; `userData` belongs to the page layer and stays with the pooled
// connection. A server owns its listening socket; it neither owns the database
// nor the page table, whose rows it links (the table must outlive it).
//
// Thread rule: a connection is used by one worker at a time; interrupt() is
// the one call another thread may make on it. A server's page table is
// read-only after construction; serve() runs on several workers at once, each
// on its own connection, and cancel() may come from any thread. The
// manager's operations are safe from any thread.
#pragma once

#include "zelvo/database.h"
#include "bytebuffer.h"
#include "socket.h"
#include "zelvo/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class WWWconnection;
class HTTPrequest;
class WWWclientLoop;
struct WWWclient;

// One row of a page table: the web application supplies them as a static
// table; the server's constructor fills in `hash` and `next`.
struct WWWpage {
    const char* page;
    bool (*handler)(WWWconnection& con);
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
    bool (*handler)(WWWconnection& con);
};

// Hash of parameter and page names: the classic shift-and-fold over the bytes
// taken as signed 8-bit values.
uint32_t WWWhash(const char* name);

class WWWconnection {
  public:
    // How the next text appended to the reply is treated.
    enum WWWencoding {
        TAG = 0,   // literal
        HTML = 1,  // value, HTML-escaped
        URL = 2,   // value, URL-encoded
    };
    static const size_t hashTableSize = 1013;
    static constexpr uint32_t initialReplyCapacity = 4096;
    // A reply buffer grown beyond this is given back by reset().
    static constexpr uint32_t keptReplyCapacity = 65536;

    WWWconnection();
    ~WWWconnection();
    WWWconnection(const WWWconnection&) = delete;
    WWWconnection& operator=(const WWWconnection&) = delete;

    // Empties the reply (literal mode) and the parameter table; keeps userData.
    void reset();
    void setMode(WWWencoding m) { mode = m; }
    WWWencoding getMode() const { return mode; }

    // Appends `text` to the reply in the current mode and flips the mode:
    // literal is copied, then HTML value mode follows; an HTML value has
    // " & < > escaped, then literal mode follows; a URL value has space as
    // '+', letters and digits as they are and every other byte as %XX, then
    // literal mode follows. A null or empty text writes nothing and flips
    // literal <-> HTML (URL mode stays). A NUL follows the reply, uncounted.
    WWWconnection& operator<<(const char* text);

    // Drops what the reply gained after its first `length` bytes (a page
    // replaced by another); keeps the mode. REQUIRES: length <= getReplyLength().
    void truncateReply(uint32_t length);

    // Makes room for n more bytes at the end of the reply, counts them, and
    // returns where they start; null (nothing changed) when the reply cannot
    // grow that far (it is limited to 4 GiB less one byte).
    char* extend(size_t n);

    // Value of the parameter `name`; when it occurs several times, n = 0 is
    // the occurrence that came last in the request, n = 1 the one before...
    char* get(const char* name, int n = 0) const;

    // Decodes "name=value&..." in place over data[0..size) (data[size] must
    // be writable: it may receive the last NUL). '+' becomes a space, %XY one
    // byte; a '%' with fewer than two characters left in its name or value
    // stays as it is. Sets `stub` to the value of "stub" and returns the value
    // of "page", or null.
    char* parse(char* data, size_t size);

    const char* getReply() const { return reply.data(); }
    uint32_t getReplyLength() const { return replyLength; }
    uint32_t getReplyCapacity() const { return replyCapacity; }
    const char* getStub() const { return stub; }
    void setStub(const char* s) { stub = s; }
    const char* getAddress() const { return address; }
    // The client's address, looked up when first asked for during serve()
    // (most pages never ask: a system call saved per request).
    const char* getPeer()
    {
        if (!peer && sock) {
            peer = sock->get_peer_name();
        }
        return peer.get();
    }
    socket_t* getSock() const { return sock.get(); }
    // The status of a page's reply: "200 OK" unless the page sets another
    // (such as "429 Too Many Requests"), which reset() undoes. (A route
    // handler writes its status line itself.)
    void setStatus(const char* statusText) { status = statusText; }
    // The request's X-Forwarded-For headers, joined by ", " ("" when none),
    // while its page or route handler runs.
    const char* getForwardedFor() const { return forwardedFor; }
    void* getUserData() const { return userData; }
    void setUserData(void* data) { userData = data; }

    // For route handlers (WWWroute): the request's method ("GET", "POST"),
    // its path as received (before any '?', not decoded), the value of its
    // header `name` (letter case aside; empty when absent), and whether the
    // connection stays open after the reply (its "Connection" header says so).
    const char* getMethod() const { return method; }
    const char* getPath() const { return path; }
    std::string_view getHeader(const char* name) const;
    bool keepsAlive() const { return persistent; }

    // Installs a new socket (deleting the previous one), or deletes it when
    // `s` is null. Only the thread that serves the connection calls it.
    void setSock(std::unique_ptr<socket_t> s);
    // Safe from any thread: makes a read blocked on this connection's socket
    // return, so that its worker ends the connection. Replies still go out.
    void interrupt();

  private:
    friend class WWWapi;
    friend class HTTPapi;
    friend class HTTPrequest;
    friend class QueueManager;
    friend class WWWrequestSocket;

    struct parameter {
        parameter* next;
        char* name;
        char* value;
        uint32_t hash;
    };

    void addParameter(char* name, char* value);
    // Gives a reply buffer grown beyond keptReplyCapacity back (the reply is lost).
    void shrinkReply();
    void appendEscaped(const char* text, size_t len);
    void appendEncoded(const char* text, size_t len);

    void* userData = nullptr;
    std::unique_ptr<socket_t> sock;
    ByteBuffer reply;
    uint32_t replyCapacity = initialReplyCapacity;
    uint32_t replyLength = 0;
    const char* stub = nullptr;
    const char* address = nullptr;
    const char* method = "";
    const char* path = "";
    const char* head = nullptr;  // the request head, while a route handler runs
    size_t headLength = 0;
    bool persistent = false;
    const char* status = nullptr;  // null: "200 OK"
    const char* forwardedFor = "";
    std::unique_ptr<char[]> peer;
    WWWconnection* next = nullptr;
    WWWclient* client = nullptr;  // whose request a worker serves through this connection
    WWWencoding mode = TAG;
    parameter* buckets[hashTableSize];
    parameter* freeEntries = nullptr;
    std::mutex sockGuard;  // guards changes of `sock` against interrupt()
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

// The HTTP/1.1 subset: GET of static files from the working directory, GET
// with a query string and POST with a form body for pages, GET and POST of
// the routes' paths, fixed error replies, and optionally persistent
// connections.
class HTTPapi : public WWWapi {
  public:
    // Seconds a whole request (head and body) may take to arrive, by default:
    // a client that connects and sends nothing, or trickles, is answered and
    // closed then.
    static const int defaultReadTimeLimit = 10;
    // Seconds a reply may wait for the client to take more of it, by default;
    // a client that stops reading is closed then.
    static const int defaultSendTimeLimit = 10;

    // `readTimeLimit`: seconds a whole request may take to arrive (a read of
    // serve() on a socket of its own waits at most that long), -1 for no
    // limit. `sendTimeLimit`: seconds a reply may wait for the client, -1 for
    // no limit. `keepAliveConnections`: whether connections stay open between
    // requests.
    HTTPapi(dbDatabase& database, int nPages, WWWpage* pages, bool keepAliveConnections = false,
            int readTimeLimit = defaultReadTimeLimit, int sendTimeLimit = defaultSendTimeLimit)
        : WWWapi(database, nPages, pages),
          timeLimit(readTimeLimit),
          sendLimit(sendTimeLimit),
          keepAlive(keepAliveConnections)
    {}

    bool serve(WWWconnection& con) override;
    // Where the request's boundary lies by the one reading of httprequest.h;
    // all the bytes for a request that is refused.
    size_t requestLength(const char* data, size_t size) const override;
    // "100 Continue" once the head of a request that expects it is whole and
    // its body has not begun.
    const char* interimReply(const char* data, size_t size) const override;
    // The most bytes a request, head and body, may take (by default, and at
    // most, requestBufferSize - 1; 0 for that most): a longer request line is
    // refused with 414, a longer head with 431, a longer request with 413.
    void setMaxRequestBytes(size_t bytes);
    size_t maxRequestBytes() const { return requestLimit; }
    int requestTimeLimit() const override { return timeLimit; }
    int sendTimeLimit() const override { return sendLimit; }

  private:
    int32_t timeLimit;
    int32_t sendLimit;
    bool keepAlive;
    size_t requestLimit = requestBufferSize - 1;
};

// The server's thread pool: nThreads workers, attached to the database for
// their whole life, accept clients when idle and serve those whose request
// is there at once; the caller of handle() runs the event loop that gathers
// the other requests (see queuemanager.cpp), each then queued on one of the
// `connectionQueueLen` connection objects for the workers. All connection objects and threads
// exist from construction on. The destructor stops the service and joins the
// workers, so none of them touches the manager afterwards.
class QueueManager {
  public:
    // REQUIRES: nThreads >= 1 and connectionQueueLen >= 1.
    QueueManager(WWWapi& server, dbDatabase& db, int nThreads = 8, int connectionQueueLen = 300);
    ~QueueManager();
    QueueManager(const QueueManager&) = delete;
    QueueManager& operator=(const QueueManager&) = delete;

    // Lets the workers accept and runs the loop that reads and sends for the
    // clients that wait; returns when the server stops or accepting fails.
    void handle();
    // Ends the service: no more accepting, the workers leave after their
    // current request, clients still waiting for a request or a reply are
    // closed.
    void stop();
    // Safe from any thread, for tests and monitoring: how many accepted
    // clients the event loop held when it last went to wait that have sent
    // no whole request yet (the loop waits for the rest of it).
    size_t clientsReading() const;

  private:
    friend class WWWclientLoop;

    static void worker(void* arg);
    void serveConnections();
    // Serves a request the loop gathered, queued on `con`.
    void serveQueued(WWWconnection& con, WWWapi& srv);
    // Lets the front end serve the client's whole request through `con`;
    // the service stops when the front end asks for it.
    void serveThrough(WWWconnection& con, WWWclient& client, WWWapi& srv);
    // Accepts a client and serves it through `own` when its request is
    // there; otherwise, or when its reply does not go out at once, hands it
    // to the loop.
    void acceptAndServe(WWWconnection& own);
    void armListener(int op);
    // Arms `go` for one more wake-up (EPOLL_CTL_ADD first, then MOD).
    bool armGo(int op);
    void signalGo(uint64_t n);
    // Queues the client's request on a free connection for the workers;
    // false when none is free or the service stopped.
    bool enqueue(WWWclient& client);
    bool stopped();

    std::unique_ptr<WWWconnection[]> connectionPool;
    WWWconnection* freeList = nullptr;
    WWWconnection* waitListHead = nullptr;
    WWWconnection* waitListTail = nullptr;
    dbMutex mutex;
    int goFd = -1;    // eventfd: a count per queued request, read one at a time
    int workFd = -1;  // epoll: idle workers wait on `go` and the listening socket
    int listenFd = -1;
    WWWapi* listening = nullptr;  // set before the listening socket is armed
    std::mutex acceptMutex;
    char goTag = 0;
    char listenTag = 0;
    std::unique_ptr<WWWclientLoop> loop;
    std::atomic<bool> stopping{false};  // server is null: read without the mutex
    std::unique_ptr<dbThread[]> threads;
    int nThreads;
    int connectionQueueLen;
    WWWapi* server = nullptr;
    dbDatabase* db;
};

// Where a running service is published, so that another thread (the window
// that started the server) can learn whether it opened its address and stop
// it. A stop that comes before the service started makes it stop as soon as
// it starts.
class WWWserviceControl {
  public:
    // How opening the address went.
    struct Opening {
        enum State { Pending, Listening, Failed };
        State state = Pending;
        int error = 0;      // of a failure: as WWWapi::openError()
        unsigned port = 0;  // of a service that listens
    };

    WWWserviceControl() = default;
    WWWserviceControl(const WWWserviceControl&) = delete;
    WWWserviceControl& operator=(const WWWserviceControl&) = delete;

    void stop();
    // The port the service listens on while it runs (0 before it started
    // and once it has stopped): the one the system chose for port 0.
    unsigned port();
    // Waits until the service listens with its workers ready, or has failed
    // to open its address, for at most `limit`; Pending when neither came.
    Opening waitForOpening(std::chrono::milliseconds limit);

  private:
    friend void WWWserve(WWWapi&, dbDatabase&, const char*, WWWserviceControl*);
    void reportOpening(const Opening& outcome);
    dbMutex mutex;
    QueueManager* manager = nullptr;
    unsigned servicePort = 0;
    bool stopRequested = false;
    std::mutex openingMutex;
    std::condition_variable openingDone;
    Opening opening;  // guarded by openingMutex
};

// The server thread's procedure: opens `server` on `address` ("localhost:8001"
// when null) for TCP with a backlog of 16, runs a manager with 8 workers and
// 300 connections until it is stopped (through `control`, when given), and
// destroys it. When the server cannot be opened it writes
// "Failed to open WWW session\n" to stderr and returns. `control` learns
// either outcome as soon as it is known.
void WWWserve(WWWapi& server, dbDatabase& db, const char* address, WWWserviceControl* control = nullptr);
