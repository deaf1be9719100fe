// The HTTP/1.1 front end over WWWapi: static files, pages and routes, with
// the one reading of a request's boundary (httprequest.h).
//
// Thread rule: as WWWapi's; the settings (setMaxRequestBytes) are made
// before the first request is served.
#pragma once

#include "wwwapi.h"

#include <cstddef>
#include <cstdint>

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
