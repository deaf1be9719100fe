// The web server's thread pool.
//
// Design: idle workers accept. They wait together on one epoll set that
// holds the listening socket, the `go` counter of queued requests and the
// parked persistent connections, all one shot: the worker an event wakes
// accepts one client, or takes one request, or serves the parked client's
// next request, and arms the source again. (Left level
// triggered, one event would wake every idle worker in turn, each but the
// first to find nothing: a thread switch per idle worker and request.) A
// worker that accepts a client reads what has arrived without waiting; when
// that is a whole request (the common case) it serves
// it, sends the reply and closes the connection itself, with no other thread
// involved. Every other client goes to the client event loop (clientloop.h),
// run by the thread that calls handle(): it gathers requests without a
// worker and sends replies the client does not take at once, each with its
// deadline, so that silent, trickling or non-reading clients cost a buffer
// and a descriptor but never a worker. A request the loop completes is
// queued on one of the pooled connection objects (the wait list, one count
// of `go` each, first in first out); a worker takes it, lets the front end
// serve it through a WWWrequestSocket (which neither waits nor sends: the
// reply is buffered) and gives the client back to the loop and the
// connection back to the free list. So at most nThreads requests are served
// at once; further complete requests wait in the loop until a connection is
// free, and further clients in the listening socket's backlog until a worker
// is idle. A persistent connection whose reply went out whole and that has
// nothing more to read is parked (clientloop.h) rather than given back:
// its next request wakes a worker directly, which serves it and parks the
// connection again.
//
// One lock, `mutex`, guards freeList, the wait list and `server`; it is never
// held while serving.
#define DB_SOURCE_UNIT "net\\queuemanager"

#include "queuemanager.h"
#include "clientloop.h"
#include "requestsocket.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How many clients the loop may hold at once: several times the connection
// pool, within the process's descriptor limit (a few kept for the rest).
size_t clientLimit(int connectionQueueLen)
{
    size_t wanted = std::max<size_t>(size_t(connectionQueueLen) * 4, 64);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        size_t available = rl.rlim_cur > 96 ? size_t(rl.rlim_cur) - 64 : 32;
        wanted = std::min(wanted, available);
    }
    return wanted;
}

}  // namespace

QueueManager::QueueManager(WWWapi& srv, dbDatabase& database, int threadCount, int queueLength)
    : nThreads(threadCount),
      connectionQueueLen(queueLength),
      db(&database)
{
    dbAssert(nThreads >= 1 && connectionQueueLen >= 1);
    goFd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    workFd = epoll_create1(EPOLL_CLOEXEC);
    if (goFd < 0 || workFd < 0 || !armGo(EPOLL_CTL_ADD)) {
        fprintf(stderr, "QueueManager: %s\n", strerror(errno));
        abort();
    }
    dbCriticalSection cs(mutex);
    loop = std::make_unique<WWWclientLoop>(*this, clientLimit(connectionQueueLen));
    threads.reset(new dbThread[size_t(nThreads)]);
    for (int i = 0; i < nThreads; i++) {
        threads[i].create(worker, this);
    }
    connectionPool.reset(new WWWconnection[size_t(connectionQueueLen)]);
    for (int i = 0; i + 1 < connectionQueueLen; i++) {
        connectionPool[i].next = &connectionPool[i + 1];
    }
    freeList = &connectionPool[0];
    server = &srv;
}

QueueManager::~QueueManager()
{
    stop();
    for (int i = 0; i < nThreads; i++) {
        threads[i].join();
    }
    loop.reset();  // closes the clients the workers gave back last
    ::close(workFd);
    ::close(goFd);
}

void QueueManager::handle()
{
    WWWapi* srv;
    {
        dbCriticalSection cs(mutex);
        srv = server;
    }
    if (srv == nullptr) {
        return;
    }
    listenFd = srv->listenHandle();
    if (listenFd >= 0 && srv->listenWithoutWaiting()) {
        // A client is accepted once its first bytes are there (or after a
        // second or so without them): the worker that accepts it then finds
        // its request whole, instead of handing it to the loop to be read.
        int seconds = 1;
        setsockopt(listenFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
        listening = srv;
        armListener(EPOLL_CTL_ADD);
        loop->run(*srv);
    }
    stop();  // no worker accepts once the loop is gone
}

void QueueManager::armListener(int op)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &listenTag;
    epoll_ctl(workFd, op, listenFd, &ev);
}

bool QueueManager::armGo(int op)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &goTag;
    return epoll_ctl(workFd, op, goFd, &ev) == 0;
}

void QueueManager::signalGo(uint64_t n)
{
    while (::write(goFd, &n, sizeof n) < 0 && errno == EINTR) {}
}

bool QueueManager::stopped()
{
    return stopping.load(std::memory_order_acquire);
}

bool QueueManager::enqueue(WWWclient& client)
{
    {
        dbCriticalSection cs(mutex);
        WWWconnection* con = freeList;
        if (server == nullptr || con == nullptr) {
            return false;
        }
        freeList = con->next;
        con->client = &client;
        con->address = server->getAddress();
        con->next = nullptr;
        if (waitListTail == nullptr) {
            waitListHead = con;
        } else {
            waitListTail->next = con;
        }
        waitListTail = con;
    }
    // Once the lock is given back: the worker this wakes takes it at once.
    signalGo(1);
    return true;
}

void QueueManager::worker(void* arg)
{
    static_cast<QueueManager*>(arg)->serveConnections();
}

void QueueManager::serveConnections()
{
    db->attachThread();
    WWWconnection own;  // serves the clients this worker accepts
    for (;;) {
        struct epoll_event ev;
        int n = epoll_wait(workFd, &ev, 1, -1);
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "QueueManager: epoll_wait: %s\n", strerror(errno));
            stop();
        }
        if (stopped()) {
            armGo(EPOLL_CTL_MOD);  // the stop's counts wake the next worker in turn
            break;
        }
        if (n != 1) {
            continue;
        }
        if (ev.data.ptr == &listenTag) {
            acceptAndServe(own);
            continue;
        }
        if (ev.data.ptr != &goTag) {
            serveParked(own, *static_cast<WWWclient*>(ev.data.ptr));
            continue;
        }
        uint64_t one;
        bool taken = ::read(goFd, &one, sizeof one) == sizeof one;
        armGo(EPOLL_CTL_MOD);  // wakes the next idle worker if more requests wait
        if (!taken) {
            continue;
        }
        mutex.lock();
        WWWconnection* con = waitListHead;
        dbAssert(con != NULL);
        waitListHead = con->next;
        if (waitListHead == nullptr) {
            waitListTail = nullptr;
        }
        WWWapi* srv = server;
        mutex.unlock();
        if (srv != nullptr) {
            serveQueued(*con, *srv);
        } else {
            con->client->closeAfterSend = true;
            loop->giveBack(*con->client);
            con->client = nullptr;
        }
        mutex.lock();
        con->next = freeList;
        freeList = con;
        bool noneWasFree = con->next == nullptr;
        mutex.unlock();
        // A connection is free again: the loop may have requests waiting.
        if (noneWasFree) {
            loop->wake();
        }
    }
    // Requests still queued are not served: their clients go back to be closed.
    mutex.lock();
    while (WWWconnection* con = waitListHead) {
        waitListHead = con->next;
        if (waitListHead == nullptr) {
            waitListTail = nullptr;
        }
        con->client->closeAfterSend = true;
        loop->giveBack(*con->client);
        con->client = nullptr;
        con->next = freeList;
        freeList = con;
    }
    mutex.unlock();
    db->detachThread();
}

void QueueManager::serveQueued(WWWconnection& con, WWWapi& srv)
{
    WWWclient& client = *con.client;
    serveThrough(con, client, srv);
    afterReply(client, nullptr);
}

void QueueManager::serveParked(WWWconnection& own, WWWclient& client)
{
    if (!loop->claim(client)) {
        return;
    }
    if (!loop->readOnWorker(client, *listening)) {
        loop->giveBack(client);  // to be read, or closed, by the loop
        return;
    }
    own.address = listening->getAddress();
    serveThrough(own, client, *listening);
    afterReply(client, nullptr);
}

void QueueManager::afterReply(WWWclient& client, std::list<WWWclient>* accepted)
{
    switch (loop->sendOnWorker(client)) {
    case WWWclientLoop::Sent::closed:
        // Forgotten by the loop when it next wakes anyway (an accepted
        // client goes with its list).
        if (accepted == nullptr) {
            loop->giveBack(client, false);
        }
        return;
    case WWWclientLoop::Sent::idle:
        if (!stopped()) {
            park(client, accepted);
            return;
        }
        break;
    case WWWclientLoop::Sent::loop:
        break;
    }
    if (accepted != nullptr) {
        loop->adopt(*accepted);
    } else {
        loop->giveBack(client);
    }
}

void QueueManager::park(WWWclient& client, std::list<WWWclient>* accepted)
{
    bool add = !client.armed;
    client.armed = true;
    loop->park(client, accepted, listening->requestTimeLimit());
    // From here another worker, or the loop, may have the client.
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = &client;
    if (epoll_ctl(workFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, client.fd, &ev) != 0 && loop->claim(client)) {
        loop->giveBack(client);  // no event will come: the loop closes it
    }
}

void QueueManager::serveThrough(WWWconnection& con, WWWclient& client, WWWapi& srv)
{
    con.client = &client;
    con.setSock(std::make_unique<WWWrequestSocket>(client, con));
    bool goOn = srv.serve(con);
    con.setSock(nullptr);
    con.client = nullptr;
    con.shrinkReply();  // a large reply's buffer goes back now
    if (!goOn) {
        stop();
    }
}

void QueueManager::acceptAndServe(WWWconnection& own)
{
    int error = 0;
    std::unique_ptr<socket_t> sock;
    {
        std::lock_guard<std::mutex> guard(acceptMutex);  // the listening socket's error code
        sock = listening->acceptPending(error);
    }
    armListener(EPOLL_CTL_MOD);  // the next client goes to the next idle worker
    if (!sock) {
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            loop->askForRoom();
            usleep(10000);  // the loop closes a waiting client meanwhile
        } else if (error != 0 && !stopped()) {
            stop();  // the listening socket failed (reported by acceptPending)
        }
        return;
    }
    std::list<WWWclient> accepted;
    WWWclient& c = accepted.emplace_back();
    c.self = accepted.begin();
    c.fd = sock->get_handle();
    c.sock = std::move(sock);
    c.input.reset(new char[WWWapi::requestBufferSize]);
    c.state = WWWclient::serving;
    if (!loop->readOnWorker(c, *listening)) {
        loop->adopt(accepted);  // to be read, or closed, by the loop
        return;
    }
    own.address = listening->getAddress();
    serveThrough(own, c, *listening);
    afterReply(c, &accepted);
}

void QueueManager::stop()
{
    dbCriticalSection cs(mutex);
    WWWapi* srv = server;
    server = nullptr;
    stopping.store(true, std::memory_order_release);
    if (srv != nullptr) {
        srv->cancel();
    }
    signalGo(uint64_t(nThreads));  // every worker wakes and leaves
    loop->wake();
}

size_t QueueManager::clientsReading() const
{
    return loop->clientsReading();
}
