// The web server's thread pool.
//
// Design: the thread that calls handle() runs the client event loop
// (clientloop.h): it accepts every client, gathers each request without a
// worker, and sends every reply, each with its deadline, so that silent,
// trickling or non-reading clients cost a buffer and a descriptor but never a
// worker. A complete request is queued on one of the pooled connection
// objects (the wait list, one count of `go` each, first in first out); each
// of the nThreads workers takes one, lets the front end serve it through a
// WWWrequestSocket (which neither waits nor sends: the reply is buffered for
// the loop) and gives the client back to the loop and the connection back to
// the free list. So at most nThreads requests are served at once and at most
// connectionQueueLen are queued or served; further complete requests wait in
// the loop until a connection is free.
//
// One lock, `mutex`, guards freeList, the wait list and `server`; it is never
// held while serving, and the semaphore's wait releases it while it waits.
#define DB_SOURCE_UNIT "engine\\wwwapi"

#include "clientloop.h"
#include "wwwapi.h"

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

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

void QueueManager::Semaphore::wait(dbMutex& m)
{
    cond.wait(m, [this] { return count > 0; });
    count -= 1;
}

void QueueManager::Semaphore::signal(unsigned n)
{
    count += n;
    if (n == 1) {
        cond.notify_one();  // one count wakes one waiter
    } else {
        cond.notify_all();
    }
}

QueueManager::QueueManager(WWWapi& srv, dbDatabase& database, int threadCount, int queueLength)
    : nThreads(threadCount),
      connectionQueueLen(queueLength),
      db(&database)
{
    dbAssert(nThreads >= 1 && connectionQueueLen >= 1);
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
}

void QueueManager::handle()
{
    WWWapi* srv;
    {
        dbCriticalSection cs(mutex);
        srv = server;
    }
    if (srv != nullptr) {
        loop->run(*srv);
    }
}

bool QueueManager::stopped()
{
    return stopping.load(std::memory_order_acquire);
}

bool QueueManager::enqueue(WWWclient& client)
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
    go.signal();
    return true;
}

void QueueManager::worker(void* arg)
{
    static_cast<QueueManager*>(arg)->serveConnections();
}

void QueueManager::serveConnections()
{
    db->attachThread();
    mutex.lock();
    for (;;) {
        go.wait(mutex);
        if (server == nullptr) {
            break;
        }
        WWWconnection* con = waitListHead;
        dbAssert(con != NULL);
        waitListHead = con->next;
        if (waitListHead == nullptr) {
            waitListTail = nullptr;
        }
        WWWapi* srv = server;
        mutex.unlock();
        WWWclient& client = *con->client;
        if (client.unread && !loop->readOnWorker(client, *srv)) {
            con->client = nullptr;
            loop->giveBack(client);
            mutex.lock();
            con->next = freeList;
            freeList = con;
            if (con->next == nullptr) {
                loop->wake();
            }
            continue;
        }
        con->setSock(std::make_unique<WWWrequestSocket>(client, *con));
        if (!srv->serve(*con)) {
            stop();
        }
        con->setSock(nullptr);
        con->client = nullptr;
        con->shrinkReply();  // a large reply's buffer goes back now
        loop->finishServing(client);
        mutex.lock();
        con->next = freeList;
        freeList = con;
        // A connection is free again: the loop may have requests waiting.
        if (con->next == nullptr) {
            loop->wake();
        }
    }
    // Requests still queued are not served: their clients go back to be closed.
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

void QueueManager::stop()
{
    dbCriticalSection cs(mutex);
    WWWapi* srv = server;
    server = nullptr;
    stopping.store(true, std::memory_order_release);
    if (srv != nullptr) {
        srv->cancel();
    }
    go.signal(unsigned(nThreads));
    loop->wake();
}

void WWWserviceControl::stop()
{
    dbCriticalSection cs(mutex);
    stopRequested = true;
    if (manager != nullptr) {
        manager->stop();
    }
}

void WWWserve(WWWapi& server, dbDatabase& db, const char* address, WWWserviceControl* control)
{
    if (!server.open(address != nullptr ? address : "localhost:8001", socket_t::sock_global_domain, 16)) {
        fputs("Failed to open WWW session\n", stderr);
        return;
    }
    {
        QueueManager manager(server, db, 8, 300);
        if (control != nullptr) {
            dbCriticalSection cs(control->mutex);
            control->manager = &manager;
            if (control->stopRequested) {
                manager.stop();
            }
        }
        manager.handle();
        if (control != nullptr) {
            dbCriticalSection cs(control->mutex);
            control->manager = nullptr;
        }
    }
    server.close();
}
