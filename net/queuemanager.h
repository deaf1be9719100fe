// The web server's pool of worker threads and the event loop that gathers
// requests for them (the design is at the top of queuemanager.cpp).
//
// Ownership: the manager owns its workers, its pooled connections and the
// client loop; it neither owns the server nor the database, which must
// outlive it.
//
// Thread rule: handle() runs on one thread (it becomes the event loop);
// stop() and clientsReading() are safe from any thread, the workers'
// handlers included.
#pragma once

#include "wwwapi.h"
#include "zelvo/sync.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

class WWWclientLoop;
struct WWWclient;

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
    // no whole request yet (the loop waits for the rest of it), and the
    // kept connections parked now for their next request.
    size_t clientsReading() const;

  private:
    friend class WWWclientLoop;

    static void worker(void* arg);
    void serveConnections();
    // Serves a request the loop gathered, queued on `con`.
    void serveQueued(WWWconnection& con, WWWapi& srv);
    // Serves, through `own`, the next request of a parked client whose event
    // woke this worker.
    void serveParked(WWWconnection& own, WWWclient& client);
    // Once a client's reply is made: sends it, and closes the connection,
    // parks it or gives it to the loop. `accepted`: the list holding a client
    // this worker accepted, else null.
    void afterReply(WWWclient& client, std::list<WWWclient>* accepted);
    // Parks an idle persistent connection and arms its one event.
    void park(WWWclient& client, std::list<WWWclient>* accepted);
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
    dbMutex mutex;
    WWWconnection* freeList GUARDED_BY(mutex) = nullptr;
    WWWconnection* waitListHead GUARDED_BY(mutex) = nullptr;
    WWWconnection* waitListTail GUARDED_BY(mutex) = nullptr;
    int goFd = -1;    // eventfd: a count per queued request, read one at a time
    int workFd = -1;  // epoll: idle workers wait on `go`, the listening socket and parked clients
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
    WWWapi* server GUARDED_BY(mutex) = nullptr;
    dbDatabase* db;
};
