// One client connection of the web front end: the request's decoded
// parameters and the reply under construction, written in three modes
// (literal, HTML-escaped, URL-encoded).
//
// Ownership: a connection owns its socket, its reply buffer and its
// parameter entries; the parameters point into the request buffer of the
// server that parsed them and are valid while the handler runs. `userData`
// belongs to the page layer and stays with the pooled connection across
// reset().
//
// Thread rule: a connection is used by one thread at a time (the worker that
// serves it); interrupt() is the one call another thread may make on it.
#pragma once

#include "bytebuffer.h"
#include "socket.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

class HTTPrequest;
struct WWWclient;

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
        parameter* next;     // in its bucket, or in the free list
        parameter* nextSet;  // the parameters set since the last reset, which empties only their buckets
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
    parameter* setEntries = nullptr;
    std::mutex sockGuard;  // guards changes of `sock` against interrupt()
};
