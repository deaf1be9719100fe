// The server independent of the protocol: listening socket, page and route
// tables, dispatch.
#define DB_SOURCE_UNIT "net\\wwwapi"

#include "wwwapi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

WWWapi::WWWapi(dbDatabase& database, int nPages, WWWpage* pages) : db(&database)
{
    // The array has no initializer, and both the linking below and the walk in dispatch() rely on
    // null ending a chain.
    for (WWWpage*& bucket : pageTable) {
        bucket = nullptr;
    }
    for (int i = 0; i < nPages; i++) {
        WWWpage& row = pages[i];
        row.hash = WWWhash(row.page);
        WWWpage*& bucket = pageTable[row.hash % hashTableSize];
        // Rows go in at the head, so of two rows with the same page name the later one is found.
        row.next = bucket;
        bucket = &row;
    }
}

WWWapi::~WWWapi()
{
    close();
}

bool WWWapi::open(const char* addr, socket_t::socket_domain, int listenQueue)
{
    // Drops an earlier listening socket before the new one is created; the assignment alone would
    // release it only afterwards.
    sock.reset();
    address = addr;
    sock = socket_t::create_global(addr, listenQueue);
    canceled = false;
    // Kept here because a failed socket is destroyed below, while openError() must still answer.
    lastOpenError = sock->get_error_code();
    if (!sock->is_ok()) {
        char errbuf[64];
        sock->get_error_text(errbuf, sizeof errbuf);
        fprintf(stderr, "WWWapi::open: create socket failed: %s\n", errbuf);
        sock.reset();
        return false;
    }
    return true;
}

bool WWWapi::connect(WWWconnection& con)
{
    dbAssert(sock != NULL);
    con.reset();
    con.setSock(nullptr);
    std::unique_ptr<socket_t> newSock = sock->accept();
    if (!newSock) {
        // After cancel() a failed accept is the expected way out, so it is not reported.
        if (!canceled) {
            char errbuf[64];
            sock->get_error_text(errbuf, sizeof errbuf);
            fprintf(stderr, "WWWapi::connect: accept failed: %s\n", errbuf);
        }
        return false;
    }
    con.setSock(std::move(newSock));
    con.address = address.c_str();
    return true;
}

std::unique_ptr<socket_t> WWWapi::acceptPending(int& error)
{
    dbAssert(sock != NULL);
    std::unique_ptr<socket_t> newSock = sock->accept();
    error = newSock ? 0 : sock->get_error_code();
    // On a non-blocking socket these codes only mean that no client is waiting.
    if (error == EAGAIN || error == EWOULDBLOCK) {
        error = 0;
    }
    // A shortage is still handed to the caller in `error`; only the message is left out.
    bool shortage = error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
    if (error != 0 && !shortage && !canceled) {
        char errbuf[64];
        sock->get_error_text(errbuf, sizeof errbuf);
        fprintf(stderr, "WWWapi::connect: accept failed: %s\n", errbuf);
    }
    return newSock;
}

void WWWapi::cancel()
{
    // Set before the accept is interrupted, so that the connect() it wakes already sees the flag
    // and stays quiet.
    canceled = true;
    if (sock) {
        sock->cancel_accept();
    }
}

void WWWapi::close()
{
    sock.reset();
    address.clear();
}

const WWWroute* WWWapi::findRoute(const char* path, size_t length) const
{
    for (size_t i = 0; i < routeCount; i++) {
        size_t n = strlen(routes[i].prefix);
        // "/api" takes "/api" and "/api/x" but not "/apix". The length test comes first, so
        // neither memcmp nor path[n] reads past the path; the first matching row wins.
        if (length >= n && memcmp(path, routes[i].prefix, n) == 0 && (length == n || path[n] == '/')) {
            return &routes[i];
        }
    }
    return nullptr;
}

bool WWWapi::dispatch(WWWconnection& con, const WWWroute& route)
{
    bool result = route.handler(con, route.context);
    // Commits whatever the handler returned, even when it asks the server to stop.
    db->commit();
    return result;
}

bool WWWapi::dispatch(WWWconnection& con, const char* page)
{
    uint32_t h = WWWhash(page);
    for (WWWpage* row = pageTable[h % hashTableSize]; row != nullptr; row = row->next) {
        // Different hashes can share a bucket, and different names a hash, so the name decides.
        if (row->hash == h && strcmp(row->page, page) == 0) {
            bool result = row->handler(con, row->context);
            db->commit();
            return result;
        }
    }
    return true;
}
