// The event loop through which clients that make the server wait come and
// go, so that no worker thread ever waits for a client.
//
// Why: a worker that reads a request waits as long as its client makes it;
// eight silent or trickling clients (or eight that do not read their replies)
// would hold all eight workers. Here one thread (the caller of
// QueueManager::handle) does all the waiting for such clients at once with
// epoll, on non-blocking sockets:
//
//   accepted by an idle worker -> (request not whole) reading
//          --(request complete, or deadline)--> ready
//          -> serving (a worker runs HTTPapi::serve on a pooled connection)
//          -> sending --(reply taken)--> closed, or reading again when the
//             connection persists, or lingering after a refusal
//          --(client closes, or lingerLimit)--> closed.
//   serving --(reply gone whole, connection persists, nothing more
//             received)--> parked --(bytes or end)--> serving on a worker
//          --(deadline, room, stop)--> reclaimed -> back to the loop.
//
// - Idle workers accept (queuemanager.cpp). The worker that accepts a client
//   reads without waiting and, when the whole request is there (the common
//   case), serves it, sends the reply and closes the connection itself: the
//   loop never hears of that client. A client whose request is not whole, or
//   whose reply does not go out at once, or whose connection persists, is
//   adopted by the loop (adopt()).
// - reading: received bytes are buffered (at most WWWapi::requestBufferSize
//   - 1 of them) until the front end's requestLength() says serve() can
//   answer without reading more. The whole request has one deadline,
//   requestTimeLimit() seconds from the moment the server waits for it (not
//   per read): a client that trickles one byte at a time misses it like a
//   silent one. A request that misses it still goes to a worker, marked
//   expired, and serve() answers it as its time limit rule says (the "408
//   Request Timeout" page for a head or body that did not arrive), and the
//   connection closes. A peer that closes before a whole request arrived is
//   closed silently. A client that waits for an interim reply before it
//   sends its body (the front end's interimReply(): "100 Continue") is sent
//   it once, without waiting.
// - ready: complete requests wait, in order of completion, for one of the
//   manager's pooled connection objects; each then goes on the manager's
//   wait list for the workers.
// - serving: the worker's serve() talks through a WWWrequestSocket: reads
//   take the gathered bytes and never wait; writes append to the client's
//   reply buffer. The loop does not watch the socket meanwhile. Then the
//   worker sends what the socket takes at once (most replies) and closes the
//   connection when it ends there; the client goes back to the loop.
// - parked: a persistent connection whose reply went out whole on the worker
//   and that has nothing more to read waits for its next request in the
//   workers' own epoll set (one shot), not in the loop's: the worker the
//   next request wakes reads and serves it and parks the client again, with
//   no hand-over to the loop and back (an epoll registration, two wake-ups
//   and a queued request saved per request). An idle client still holds no
//   worker. The loop keeps the parked clients in a list under its lock, by
//   deadline (requestTimeLimit() from the park). Each park arms one event,
//   so exactly one worker hears of a parked client once: it claims the
//   client under the lock, or finds it reclaimed and gives it back. The loop
//   reclaims a client whose deadline passed (then served as a request that
//   ran out of time, as a reading client is), one it needs the room of, and
//   all of them when the service stops; it shuts the socket down (for
//   reading; wholly when it means to close it), which fires the event if it
//   has not fired yet, and frees the client only once it is back.
// - sending: the loop sends the rest of the reply as the client takes it; a client that
//   takes nothing for sendTimeLimit() seconds is cut off (reset) and its
//   reply buffer freed. Reply buffers are freed as soon as they are sent.
// - lingering: a reply that ends the connection because of a refusal (or a
//   missed deadline) has gone; this side is shut, and what the client still
//   sends is dropped until it closes too (at most lingerLimit), since a close
//   with bytes unread would reset the connection under the reply. Workers
//   leave such a client to the loop instead of closing it.
//
// Limits: the loop holds at most maxClients clients (descriptors are
// bounded): past that, lingering clients and then the clients that have
// waited longest for their request are closed to make room, and so is one when a worker cannot accept
// for want of descriptors. Sockets are closed without lingering (the kernel
// still delivers what was sent), so a close never blocks.
#pragma once

#include "wwwclient.h"
#include "zelvo/sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

class QueueManager;
class WWWapi;

class WWWclientLoop {
  public:
    // Milliseconds replies still being made or sent may take once the
    // service stops.
    static const int64_t stopGrace = 500;
    // Milliseconds a connection that ends after a refusal (or a missed
    // deadline) keeps reading and dropping what the client still sends.
    static const int64_t lingerLimit = 2000;

    // REQUIRES: maxClients >= 1.
    WWWclientLoop(QueueManager& owner, size_t maxClients);
    ~WWWclientLoop();
    WWWclientLoop(const WWWclientLoop&) = delete;
    WWWclientLoop& operator=(const WWWclientLoop&) = delete;

    // Reads and sends for `server` until the service stops (and the replies
    // under way have gone, for at most stopGrace); then closes every client
    // it holds (a client still with a worker goes with the loop).
    void run(WWWapi& server);
    // What became of a client on its worker after its reply.
    enum class Sent {
        closed,  // the connection ended with the reply and is closed
        idle,    // the reply has gone whole and the connection waits for its next request
        loop,    // the rest is the loop's (reply, following request, linger)
    };
    // From a worker, once it has served a client: sends what the socket takes
    // of the reply at once and closes the connection when it ends there.
    // An idle client is made ready for its next request.
    Sent sendOnWorker(WWWclient& client);
    // From a worker, for an idle client: it waits among the parked ones, its
    // deadline `seconds` from now (-1: none), until the caller has armed its
    // event. `accepted`: the list holding the client when the worker accepted
    // it itself (the loop adopts it), else null.
    void park(WWWclient& client, std::list<WWWclient>* accepted, int seconds);
    // From the worker an event of a parked client woke: true when the worker
    // now has the client (serving); false when the loop reclaimed it, to
    // which it has gone back.
    bool claim(WWWclient& client);
    // From a worker: the loop takes over the client a worker accepted, the
    // only element of `accepted` (moved out of it): its request was not whole
    // (unread), or its reply or connection goes on.
    void adopt(std::list<WWWclient>& accepted);
    // From a worker that could not accept for want of descriptors: the loop
    // closes the client that has waited longest for its request.
    void askForRoom();
    // From a worker, for a client just accepted: receives what has arrived,
    // without waiting; true when that is a whole request, to be served as
    // usual; otherwise the loop adopts it (`failed` set: only to close it).
    bool readOnWorker(WWWclient& client, const WWWapi& server);
    // From a worker: gives back a client whose request will not be served
    // (or has been); `urgent`: it needs the loop now, which is woken.
    void giveBack(WWWclient& client, bool urgent = true);
    // From any thread: makes run() look at the service's state.
    void wake();
    // From any thread: the clients that were reading when run() last went
    // to wait for events (a state that holds until an event comes).
    // Parked clients count among them.
    size_t clientsReading() const
    {
        return readingCount.load(std::memory_order_relaxed) + parkedCount.load(std::memory_order_relaxed);
    }

  private:
    // A list of clients in one state, linked through their prev/next.
    class List {
      public:
        WWWclient* front() const { return head; }
        bool empty() const { return head == nullptr; }
        size_t size() const { return count; }
        void pushBack(WWWclient& c);
        void pushFront(WWWclient& c);
        void remove(WWWclient& c);
        // Empties the list into `to`, keeping the order.
        void moveTo(List& to);

      private:
        WWWclient* head = nullptr;
        WWWclient* tail = nullptr;
        size_t count = 0;
    };

    void startDraining();
    void closeAll(List& list);
    // Takes a parked client back (its socket is shut down after the lock);
    // `close`: only to close it, else it is served as a request that ran
    // out of time.
    void reclaim(WWWclient& c, bool close) REQUIRES(returnedGuard);
    void reclaimAllParked();
    void expireParked();
    // The clients with a worker, parked and reclaimed ones aside.
    size_t working();
    bool makeRoom();
    bool receive(WWWclient& c);
    void readFrom(WWWclient& c);
    void sendTo(WWWclient& c);
    void takeReturned();
    void dispatchReady();
    void expire();
    void startReading(WWWclient& c);
    void checkRequest(WWWclient& c);
    void sendInterim(WWWclient& c);
    void finishReply(WWWclient& c);
    void linger(WWWclient& c);
    void dropInput(WWWclient& c);
    void makeReady(WWWclient& c);
    void leaveList(WWWclient& c);
    void watch(WWWclient& c, uint32_t events);
    void unwatch(WWWclient& c);
    // Closes the client; `abort`: reset the connection, dropping unsent data.
    void closeClient(WWWclient& c, bool abort);
    int waitMilliseconds();

    QueueManager& owner;
    size_t maxClients;
    int epollFd = -1;
    int wakeFd = -1;
    bool draining = false;
    int64_t drainDeadline = 0;
    size_t serving = 0;  // clients with a worker
    int64_t now = 0;
    int64_t requestLimit = -1;  // milliseconds, -1: none
    int64_t sendLimit = -1;
    const WWWapi* api = nullptr;
    std::list<WWWclient> clients;
    List readingList;    // by deadline: each waits the same time from its start
    List sendingList;    // by deadline: a client that takes bytes goes to the back
    List readyList;      // by completion
    List lingeringList;  // by deadline
    dbPlainMutex returnedGuard;
    List returned GUARDED_BY(returnedGuard);               // served by a worker, back for the loop
    std::list<WWWclient> adopted GUARDED_BY(returnedGuard);  // accepted by a worker, for `clients`
    bool wakePending GUARDED_BY(returnedGuard) = false;    // the loop has been woken for the returned list
    List parkedList GUARDED_BY(returnedGuard);             // by deadline
    int64_t sleepUntil GUARDED_BY(returnedGuard) = 0;      // the deadline the loop waits for
    size_t reclaimedCount = 0;                             // reclaimed and not back yet
    std::atomic<size_t> parkedCount{0};                    // parkedList's size
    std::atomic<bool> roomWanted{false};  // a worker found no descriptor free
    std::atomic<size_t> readingCount{0};  // readingList's size when the loop last waited
    char wakeTag = 0;
};
