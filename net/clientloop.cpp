#define DB_SOURCE_UNIT "net\\clientloop"

#include "clientloop.h"
#include "queuemanager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int64_t steadyMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Makes the close of `fd` reset the connection, dropping whatever the client
// has not taken. (The loop's sockets never linger: a plain close returns at
// once and the kernel still delivers what was sent.)
void resetOnClose(int fd)
{
    struct linger lngr = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lngr, sizeof lngr);
}

int64_t limitMilliseconds(int seconds)
{
    return seconds < 0 ? -1 : int64_t(seconds) * 1000;
}

const int64_t noDeadline = INT64_MAX;

}  // namespace

// ---------------------------------------------------------------------------
// WWWclientLoop::List

void WWWclientLoop::List::pushBack(WWWclient& c)
{
    c.list = this;
    c.next = nullptr;
    c.prev = tail;
    if (tail != nullptr) {
        tail->next = &c;
    } else {
        head = &c;
    }
    tail = &c;
    count += 1;
}

void WWWclientLoop::List::pushFront(WWWclient& c)
{
    c.list = this;
    c.prev = nullptr;
    c.next = head;
    if (head != nullptr) {
        head->prev = &c;
    } else {
        tail = &c;
    }
    head = &c;
    count += 1;
}

void WWWclientLoop::List::remove(WWWclient& c)
{
    dbAssert(c.list == this);
    c.list = nullptr;
    (c.prev != nullptr ? c.prev->next : head) = c.next;
    (c.next != nullptr ? c.next->prev : tail) = c.prev;
    c.prev = c.next = nullptr;
    count -= 1;
}

void WWWclientLoop::List::moveTo(List& to)
{
    while (WWWclient* c = head) {
        remove(*c);
        to.pushBack(*c);
    }
}

// ---------------------------------------------------------------------------
// WWWclientLoop

WWWclientLoop::WWWclientLoop(QueueManager& manager, size_t clientLimit) : owner(manager), maxClients(clientLimit)
{
    dbAssert(maxClients >= 1);
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd < 0 || wakeFd < 0) {
        fprintf(stderr, "WWWclientLoop: %s\n", strerror(errno));
        abort();
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = &wakeTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev);
}

WWWclientLoop::~WWWclientLoop()
{
    for (std::list<WWWclient>* list : {&clients, &adopted}) {
        for (WWWclient& c : *list) {
            if (c.sock) {
                resetOnClose(c.fd);
            }
        }
        list->clear();
    }
    ::close(wakeFd);
    ::close(epollFd);
}

void WWWclientLoop::wake()
{
    uint64_t one = 1;
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {}
}

WWWclientLoop::Sent WWWclientLoop::sendOnWorker(WWWclient& c)
{
    bool broken = false;
    while (c.sent < c.outputLength) {
        ssize_t n = send(c.fd, c.output.data() + c.sent, c.outputLength - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
    }
    bool ends = !c.wantsMore || c.closeAfterSend || c.expired || c.peerClosed;
    bool lingers = c.closeAfterSend && !c.peerClosed;  // the loop closes it (linger())
    bool whole = c.sent == c.outputLength;
    if (broken || (whole && ends && !lingers)) {
        if (broken) {
            resetOnClose(c.fd);
        }
        c.sock.reset();
        c.output.release();
        c.input.reset();
        c.outputLength = c.sent = 0;
        return Sent::closed;
    }
    if (whole && !ends && c.received == c.extent) {  // nothing of a next request yet
        c.output.release();
        c.outputLength = c.sent = 0;
        c.received = c.extent = c.consumed = 0;
        c.wantsMore = c.interimSent = false;
        return Sent::idle;
    }
    return Sent::loop;
}

void WWWclientLoop::park(WWWclient& c, std::list<WWWclient>* accepted, int seconds)
{
    int64_t limit = limitMilliseconds(seconds);
    int64_t deadline = limit < 0 ? noDeadline : steadyMilliseconds() + limit;
    bool wakeLoop;
    {
        dbPlainLock guard(returnedGuard);
        if (accepted != nullptr) {
            adopted.splice(adopted.end(), *accepted);  // `c.self` stays valid
        }
        c.state = WWWclient::parked;
        c.deadline = deadline;
        parkedList.pushBack(c);
        parkedCount.fetch_add(1, std::memory_order_relaxed);
        // Deadlines only grow along the list: the loop needs to hear of this
        // one only when it waits for none as early.
        wakeLoop = deadline < sleepUntil && !wakePending;
        wakePending = wakePending || wakeLoop;
    }
    if (wakeLoop) {
        wake();
    }
}

bool WWWclientLoop::claim(WWWclient& c)
{
    {
        dbPlainLock guard(returnedGuard);
        if (c.state == WWWclient::parked) {
            parkedList.remove(c);
            parkedCount.fetch_sub(1, std::memory_order_relaxed);
            c.state = WWWclient::serving;
            return true;
        }
    }
    giveBack(c);  // reclaimed: the loop has been waiting for it
    return false;
}

void WWWclientLoop::reclaim(WWWclient& c, bool close)
{
    parkedList.remove(c);
    parkedCount.fetch_sub(1, std::memory_order_relaxed);
    c.state = WWWclient::reclaimed;
    c.failed = close;
    reclaimedCount += 1;
    // Readable now: the client's one event fires if it has not yet.
    ::shutdown(c.fd, close ? SHUT_RDWR : SHUT_RD);
}

void WWWclientLoop::reclaimAllParked()
{
    dbPlainLock guard(returnedGuard);
    while (WWWclient* c = parkedList.front()) {
        reclaim(*c, true);
    }
}

void WWWclientLoop::expireParked()
{
    dbPlainLock guard(returnedGuard);
    while (WWWclient* c = parkedList.front()) {
        if (c->deadline > now) {
            break;
        }
        reclaim(*c, false);
    }
}

size_t WWWclientLoop::working()
{
    dbPlainLock guard(returnedGuard);
    return serving + adopted.size() - reclaimedCount - parkedList.size();
}

void WWWclientLoop::giveBack(WWWclient& c, bool urgent)
{
    bool wakeLoop;
    {
        dbPlainLock guard(returnedGuard);
        returned.pushBack(c);
        // Once woken, the loop takes the whole list.
        wakeLoop = urgent && !wakePending;
        wakePending = wakePending || urgent;
    }
    if (wakeLoop) {
        wake();
    }
}

void WWWclientLoop::adopt(std::list<WWWclient>& accepted)
{
    dbAssert(accepted.size() == 1);
    WWWclient& c = accepted.front();
    {
        dbPlainLock guard(returnedGuard);
        adopted.splice(adopted.end(), accepted);  // `c.self` stays valid
        returned.pushBack(c);
        wakePending = true;
    }
    wake();
}

void WWWclientLoop::askForRoom()
{
    roomWanted.store(true, std::memory_order_release);
    wake();
}

void WWWclientLoop::run(WWWapi& server)
{
    api = &server;
    requestLimit = limitMilliseconds(server.requestTimeLimit());
    sendLimit = limitMilliseconds(server.sendTimeLimit());
    draining = false;

    const int batch = 64;
    struct epoll_event events[batch];
    for (;;) {
        readingCount.store(readingList.size(), std::memory_order_relaxed);
        int n = epoll_wait(epollFd, events, batch, waitMilliseconds());
        if (n < 0 && errno != EINTR) {
            fprintf(stderr, "WWWclientLoop: epoll_wait: %s\n", strerror(errno));
            break;
        }
        now = steadyMilliseconds();
        for (int i = 0; i < n; i++) {
            void* tag = events[i].data.ptr;
            if (tag == &wakeTag) {
                uint64_t count;
                while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {}
            } else {
                WWWclient& c = *static_cast<WWWclient*>(tag);
                if (c.state == WWWclient::reading) {
                    readFrom(c);
                } else if (c.state == WWWclient::sending) {
                    sendTo(c);
                } else if (c.state == WWWclient::lingering) {
                    dropInput(c);
                }
            }
        }
        if (!draining && owner.stopped()) {
            startDraining();
        }
        takeReturned();
        if (roomWanted.exchange(false, std::memory_order_acq_rel)) {
            makeRoom();  // a worker could not accept for want of descriptors
        }
        expire();
        if (draining) {
            closeAll(readingList);
            closeAll(readyList);
            closeAll(lingeringList);
            reclaimAllParked();
            if ((working() == 0 && sendingList.empty()) || now >= drainDeadline) {
                break;
            }
        } else {
            dispatchReady();
        }
    }
    // Whatever is left goes now; clients still with a worker come back to
    // the returned list and go with the loop.
    if (!draining) {
        startDraining();
    }
    for (List* list : {&readingList, &readyList, &sendingList, &lingeringList}) {
        closeAll(*list);
    }
    reclaimAllParked();  // they go with the loop
    readingCount.store(0, std::memory_order_relaxed);
    api = nullptr;
}

// Stopped: no more accepting, and no request that has not reached a worker
// is served; replies being made or sent get stopGrace to go out.
void WWWclientLoop::startDraining()
{
    draining = true;
    drainDeadline = now + stopGrace;
}

void WWWclientLoop::closeAll(List& list)
{
    while (WWWclient* c = list.front()) {
        closeClient(*c, true);
    }
}

int WWWclientLoop::waitMilliseconds()
{
    int64_t deadline = noDeadline;
    for (const List* list : {&readingList, &sendingList, &lingeringList}) {
        if (!list->empty()) {
            deadline = std::min(deadline, list->front()->deadline);
        }
    }
    if (draining) {  // clients that come back closed do not wake the loop
        deadline = std::min({deadline, drainDeadline, now + 10});
    }
    {
        dbPlainLock guard(returnedGuard);
        if (!parkedList.empty()) {
            deadline = std::min(deadline, parkedList.front()->deadline);
        }
        sleepUntil = deadline;
    }
    if (deadline == noDeadline) {
        return -1;
    }
    int64_t wait = deadline - steadyMilliseconds();
    return wait <= 0 ? 0 : int(std::min<int64_t>(wait + 1, INT_MAX));
}

// Closes a lingering client, else the one that has waited longest for its
// request (reading or parked); false when there is none.
bool WWWclientLoop::makeRoom()
{
    WWWclient* oldest = lingeringList.empty() ? readingList.front() : lingeringList.front();
    if (lingeringList.empty()) {
        dbPlainLock guard(returnedGuard);
        WWWclient* parked = parkedList.front();
        if (parked != nullptr && (oldest == nullptr || parked->deadline <= oldest->deadline)) {
            reclaim(*parked, true);
            return true;
        }
    }
    if (oldest == nullptr) {
        return false;
    }
    closeClient(*oldest, true);
    return true;
}

void WWWclientLoop::startReading(WWWclient& c)
{
    c.state = WWWclient::reading;
    c.extent = c.consumed = 0;
    c.expired = c.wantsMore = c.closeAfterSend = c.interimSent = false;
    c.deadline = requestLimit < 0 ? noDeadline : now + requestLimit;
    readingList.pushBack(c);
}

// Receives what has arrived, without waiting; false when the connection
// failed. A short read has taken everything there was.
bool WWWclientLoop::receive(WWWclient& c)
{
    const size_t room = WWWapi::requestBufferSize - 1;
    while (c.received < room) {
        size_t want = room - c.received;
        ssize_t n = recv(c.fd, c.input.get() + c.received, want, 0);
        if (n > 0) {
            c.received += size_t(n);
            if (size_t(n) < want) {
                break;
            }
            continue;
        }
        if (n == 0) {
            c.peerClosed = true;
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

void WWWclientLoop::readFrom(WWWclient& c)
{
    if (!receive(c)) {
        closeClient(c, true);
        return;
    }
    checkRequest(c);
}

bool WWWclientLoop::readOnWorker(WWWclient& c, const WWWapi& server)
{
    c.unread = false;
    if (!receive(c)) {
        c.peerClosed = true;  // the loop closes it
        c.failed = true;
        return false;
    }
    c.input[c.received] = '\0';
    c.extent = server.requestLength(c.input.get(), c.received);
    if (c.extent == 0) {
        c.unread = true;  // back to the loop, to be read there
        return false;
    }
    return true;
}

// A reading client whose request is complete becomes ready; one whose peer
// has gone without sending a whole request is closed; the others are
// watched for more.
void WWWclientLoop::checkRequest(WWWclient& c)
{
    c.input[c.received] = '\0';
    c.extent = api->requestLength(c.input.get(), c.received);
    if (c.extent != 0) {
        makeReady(c);
    } else if (c.peerClosed) {
        closeClient(c, false);
    } else {
        sendInterim(c);
        watch(c, EPOLLIN);
    }
}

// A reply the client waits for before it sends the rest (a few bytes on a
// connection that has sent nothing yet): sent once, without waiting; if the
// socket does not take it, the client goes on after its own wait.
void WWWclientLoop::sendInterim(WWWclient& c)
{
    if (c.interimSent) {
        return;
    }
    if (const char* interim = api->interimReply(c.input.get(), c.received)) {
        c.interimSent = true;
        ssize_t n;
        while ((n = send(c.fd, interim, strlen(interim), MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    }
}

void WWWclientLoop::makeReady(WWWclient& c)
{
    leaveList(c);
    unwatch(c);
    c.state = WWWclient::ready;
    readyList.pushBack(c);
}

void WWWclientLoop::dispatchReady()
{
    while (WWWclient* c = readyList.front()) {
        // Out of every list before a worker may have it.
        readyList.remove(*c);
        c->state = WWWclient::serving;
        if (!owner.enqueue(*c)) {
            c->state = WWWclient::ready;
            readyList.pushFront(*c);
            return;  // again when a connection comes back
        }
        serving += 1;
    }
}

void WWWclientLoop::takeReturned()
{
    List back;
    {
        dbPlainLock guard(returnedGuard);
        returned.moveTo(back);
        wakePending = false;
        // Clients a worker accepted come in as if a worker had been given them.
        serving += adopted.size();
        clients.splice(clients.end(), adopted);
    }
    while (WWWclient* c = back.front()) {
        back.remove(*c);
        serving -= 1;
        if (!c->sock) {  // the worker's reply went out whole and it closed the connection
            clients.erase(c->self);
            continue;
        }
        if (c->state == WWWclient::reclaimed) {
            reclaimedCount -= 1;
            if (c->failed || draining) {
                closeClient(*c, true);
                continue;
            }
            // Its wait for the next request ran out, as a reading client's does.
            c->extent = c->received;
            c->expired = true;
            makeReady(*c);
            continue;
        }
        if (c->unread || c->failed) {  // its request was not whole on arrival
            c->unread = false;
            if (c->failed) {
                closeClient(*c, true);
                continue;
            }
            startReading(*c);
            checkRequest(*c);
            continue;
        }
        // The request goes; what came after it is the start of the next one.
        memmove(c->input.get(), c->input.get() + c->extent, c->received - c->extent);
        c->received -= c->extent;
        c->extent = c->consumed = 0;
        if (c->sent == c->outputLength) {
            c->output.release();
            c->outputLength = c->sent = 0;
            finishReply(*c);
            continue;
        }
        c->state = WWWclient::sending;
        c->deadline = sendLimit < 0 ? noDeadline : now + sendLimit;
        sendingList.pushBack(*c);
        sendTo(*c);
    }
    // Over the limit, the clients that have waited longest for a request make room.
    while (clients.size() > maxClients + reclaimedCount && makeRoom()) {}
}

void WWWclientLoop::sendTo(WWWclient& c)
{
    bool progress = false;
    while (c.sent < c.outputLength) {
        ssize_t n = send(c.fd, c.output.data() + c.sent, c.outputLength - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += size_t(n);
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        closeClient(c, true);
        return;
    }
    if (c.sent == c.outputLength) {
        sendingList.remove(c);
        unwatch(c);
        c.output.release();
        c.outputLength = c.sent = 0;
        finishReply(c);
    } else {
        watch(c, EPOLLOUT);
        if (progress && sendLimit >= 0) {
            c.deadline = now + sendLimit;
            sendingList.remove(c);
            sendingList.pushBack(c);
        }
    }
}

// The reply has gone (or there was none): the connection closes, or it waits
// for the next request, which may have arrived already.
void WWWclientLoop::finishReply(WWWclient& c)
{
    if (c.closeAfterSend && !c.peerClosed && !draining) {
        linger(c);
        return;
    }
    if (!c.wantsMore || c.closeAfterSend || c.expired || c.peerClosed || draining) {
        closeClient(c, false);
        return;
    }
    startReading(c);
    checkRequest(c);
}

// A refusal ends the connection, but the client may still be sending (the
// rest of a body too large, say): closing with its bytes unread would reset
// the connection, and the reset can destroy the reply before the client has
// read it. So this side is shut (the client sees the end of the reply), and
// what still comes is read and dropped until the client closes too, for at
// most lingerLimit.
void WWWclientLoop::linger(WWWclient& c)
{
    ::shutdown(c.fd, SHUT_WR);
    c.state = WWWclient::lingering;
    c.deadline = now + lingerLimit;
    c.input.reset();
    lingeringList.pushBack(c);
    watch(c, EPOLLIN);
    dropInput(c);
}

void WWWclientLoop::dropInput(WWWclient& c)
{
    char buf[16384];
    for (int round = 0; round < 16; round++) {  // then others' turn: epoll reports it again
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            closeClient(c, false);  // the client has closed (or the connection broke)
            return;
        }
    }
}

void WWWclientLoop::expire()
{
    now = steadyMilliseconds();
    expireParked();
    while (WWWclient* c = readingList.front()) {
        if (c->deadline > now) {
            break;
        }
        // serve() answers what arrived as a request that ran out of time.
        c->extent = c->received;
        c->expired = true;
        makeReady(*c);
    }
    while (WWWclient* c = sendingList.front()) {
        if (c->deadline > now) {
            break;
        }
        closeClient(*c, true);
    }
    while (WWWclient* c = lingeringList.front()) {
        if (c->deadline > now) {
            break;
        }
        closeClient(*c, false);
    }
}

void WWWclientLoop::leaveList(WWWclient& c)
{
    if (c.list != nullptr) {
        static_cast<List*>(c.list)->remove(c);
    }
}

void WWWclientLoop::watch(WWWclient& c, uint32_t events)
{
    if (c.watched == events) {
        return;
    }
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = &c;
    epoll_ctl(epollFd, c.watched != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev);
    c.watched = events;
}

void WWWclientLoop::unwatch(WWWclient& c)
{
    if (c.watched != 0) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        c.watched = 0;
    }
}

void WWWclientLoop::closeClient(WWWclient& c, bool abort)
{
    leaveList(c);
    unwatch(c);
    if (abort) {
        resetOnClose(c.fd);
    }
    clients.erase(c.self);  // closes the socket
}
