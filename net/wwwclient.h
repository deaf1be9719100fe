// The state of one accepted client while the server has it: the request
// gathered for it, the reply a worker wrote for it, and where the client
// loop (clientloop.h) holds it.
//
// Thread rule: the loop owns a client; a worker uses it only between being
// handed it (serving) and giving it back, and the loop leaves it alone
// meanwhile. A parked client (a persistent connection waiting for its next
// request among the workers' events) changes hands only under the loop's
// lock: to the worker its event wakes, or back to the loop (reclaimed).
#pragma once

#include "bytebuffer.h"
#include "socket.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

// One accepted client while the server has it.
struct WWWclient {
    enum State { reading, ready, serving, sending, lingering, parked, reclaimed };

    std::unique_ptr<socket_t> sock;
    int fd = -1;
    State state = reading;
    std::unique_ptr<char[]> input;  // WWWapi::requestBufferSize bytes
    size_t received = 0;
    size_t extent = 0;    // bytes of the request a worker serves
    size_t consumed = 0;  // of those, the bytes the worker has read
    ByteBuffer output;    // the reply the worker wrote
    size_t outputLength = 0;
    size_t sent = 0;
    int64_t deadline = 0;         // steady clock, milliseconds
    bool expired = false;         // the request missed its deadline
    bool wantsMore = false;       // the worker asked for the next request
    bool closeAfterSend = false;  // the worker shut the connection down
    bool peerClosed = false;      // the client sends no more
    bool unread = false;          // accepted by a worker, its request not whole
    bool interimSent = false;     // the request's interim reply ("100 Continue") has gone
    bool failed = false;          // the connection broke
    bool armed = false;           // registered (one shot) in the workers' epoll set
    uint32_t watched = 0;         // the epoll events the loop watches it for
    void* list = nullptr;         // the loop's list of its state it is in, if any
    WWWclient* prev = nullptr;    // links in that list
    WWWclient* next = nullptr;
    std::list<WWWclient>::iterator self;
};
