// The HTTP/1.1 front end.
//
// One request at a time is read into a buffer of requestBufferSize bytes: at
// most 65536 bytes of head and body, always followed by a NUL. Where the
// request ends and what its head says come from parseHTTPrequest
// (httprequest.h), the reading the event loop's requestLength() shares. The unread rest of the
// buffer is the start of the next request on a persistent connection. Then
// a path of a route (WWWroute) goes to its handler, else a GET with a query
// or a POST to its page, else a GET to its static file.
// Every refusal, and a request that misses its deadline (408), gets its
// status in the error reply and ends the connection.
//
// Replies to pages carry a placeholder for their length, patched once the
// handler has written the page:
//   "HTTP/1.1 200 OK\r\nContent-Length:" ' ' [six-character field] "\r\n"
// The length goes left-aligned into the field; a length of seven digits or
// more widens the field (the rest of the reply moves up). A status the page
// set replaces "200 OK" afterwards.
#define DB_SOURCE_UNIT "net\\httpapi"

#include "httpapi.h"
#include "httprequest.h"
#include "staticfile.h"
#include "urldecode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t maxRequestSize = WWWapi::requestBufferSize - 1;
const size_t minHeadRead = 5;

const char lengthPlaceholder[] = "HTTP/1.1 200 OK\r\nContent-Length:       \r\n";
const size_t lengthFieldPos = sizeof("HTTP/1.1 200 OK\r\nContent-Length:");  // after the first space
const size_t lengthFieldWidth = 6;

void appendLiteral(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::TAG);
    con << text;
}

// Appends the fixed error reply for `status` ("404 File Not Found", ...). A
// 405 names the methods served, as a client must be told.
void appendError(WWWconnection& con, const char* status)
{
    appendLiteral(con, "HTTP/1.1 ");
    appendLiteral(con, status);
    if (strncmp(status, "405 ", 4) == 0) {
        appendLiteral(con, "\r\nAllow: GET, POST");
    }
    appendLiteral(con,
                  "\r\nConnection: close\r\n\r\n<HTML><HEAD><TITLE>Invalid request to the database</TITLE>\r\n"
                  "</HEAD><BODY>\n\r<H1>");
    appendLiteral(con, status);
    appendLiteral(con, "</H1>\n\r</BODY></HTML>\r\n\r\n");
}

// Owns an open file descriptor.
class FileHandle {
  public:
    explicit FileHandle(int handle) : fd(handle) {}
    ~FileHandle()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd; }

  private:
    int fd;
};

}  // namespace

// The serving of one connection by HTTPapi::serve.
class HTTPrequest {
  public:
    HTTPrequest(HTTPapi& server, WWWconnection& connection, int32_t readTimeLimit, bool keepAliveConnection)
        : api(server),
          con(connection),
          timeLimit(readTimeLimit),
          keepAlive(keepAliveConnection)
    {}
    HTTPrequest(const HTTPrequest&) = delete;
    HTTPrequest& operator=(const HTTPrequest&) = delete;

    bool serve();

  private:
    bool readRequest(HTTPrequestHead& head, bool& timedOut);
    // Writes the file's reply and sets `keep` (whether another request may
    // follow); returns null, or the error reply due instead.
    const char* serveFile(char* target, bool& keep);
    // Parses the parameters, runs the page and writes its reply; returns
    // whether another request may follow. `result` is the handler's result.
    bool pageRequest(char* data, size_t size, const char* host, const HTTPrequestHead& head, bool& result);
    // Runs a route's handler over the parameters of the query string (at
    // `query`, its '?', or null) and of a POST's form body, and sends its
    // reply; returns whether another request may follow.
    bool routeRequest(const WWWroute& route, const std::string& path, char* query, const char* host,
                      const HTTPrequestHead& head, bool& result);
    bool patchContentLength();
    // Puts the status the page set into the reply's status line.
    bool applyStatus();
    bool writeReply() { return con.sock->write(con.reply.data(), con.replyLength); }
    bool replyAndClose(const char* status);
    bool dropConnection(bool result)
    {
        con.setSock(nullptr);
        return result;
    }

    HTTPapi& api;
    WWWconnection& con;
    int32_t timeLimit;
    bool keepAlive;
    char buf[WWWapi::requestBufferSize];
    size_t size = 0;  // bytes received
};

bool HTTPapi::serve(WWWconnection& con)
{
    dbAssert(con.sock != NULL);
    con.peer.reset();
    std::unique_ptr<HTTPrequest> request(new HTTPrequest(*this, con, timeLimit, keepAlive));
    return request->serve();
}

bool HTTPrequest::replyAndClose(const char* status)
{
    appendError(con, status);
    writeReply();
    con.sock->shutdown();
    return dropConnection(true);
}

// Reads until the buffer holds the next request whole, or enough of it to
// refuse it; false when the connection broke (`timedOut`: the time limit
// ran out first).
bool HTTPrequest::readRequest(HTTPrequestHead& head, bool& timedOut)
{
    timedOut = false;
    for (;;) {
        head = parseHTTPrequest(buf, size, api.maxRequestBytes());
        if (head.outcome != HTTPrequestHead::incomplete) {
            return true;
        }
        if (head.start != 0) {  // empty lines before the request go
            memmove(buf, buf + head.start, size - head.start);
            size -= head.start;
        }
        // The parse refuses a request before it fills the buffer.
        size_t room = maxRequestSize - size;
        // The first read waits for a few bytes; later ones for any byte at
        // all, since the rest of a request that arrives in pieces may be shorter.
        size_t want = std::min(size == 0 ? minHeadRead : size_t(1), room);
        int n = con.sock->read(buf + size, want, room, timeLimit);
        if (n < 0) {
            return false;
        }
        size += size_t(n);
        buf[size] = '\0';
        if (size_t(n) < want) {
            timedOut = true;
            return false;
        }
    }
}

size_t HTTPapi::requestLength(const char* data, size_t size) const
{
    size = std::min(size, maxRequestSize);
    HTTPrequestHead head = parseHTTPrequest(data, size, requestLimit);
    switch (head.outcome) {
    case HTTPrequestHead::incomplete:
        return 0;
    case HTTPrequestHead::refused:
        return size;  // serve() refuses it from the same bytes
    case HTTPrequestHead::complete:
        break;
    }
    return head.end;
}

const char* HTTPapi::interimReply(const char* data, size_t size) const
{
    size = std::min(size, maxRequestSize);
    if (size < 4 || memcmp(data + size - 4, "\r\n\r\n", 4) != 0) {
        return nullptr;  // not a whole head without its body: no parse for a client that trickles
    }
    HTTPrequestHead head = parseHTTPrequest(data, size, requestLimit);
    bool waitsForBody = head.outcome == HTTPrequestHead::incomplete && head.headEnd == size;
    return waitsForBody && head.expectsContinue ? "HTTP/1.1 100 Continue\r\n\r\n" : nullptr;
}

void HTTPapi::setMaxRequestBytes(size_t bytes)
{
    requestLimit = bytes == 0 ? maxRequestSize : std::clamp<size_t>(bytes, minHeadRead, maxRequestSize);
}

bool HTTPrequest::serve()
{
    for (;;) {
        con.reset();
        buf[size] = '\0';
        HTTPrequestHead head;
        bool timedOut;
        if (!readRequest(head, timedOut)) {
            return timedOut ? replyAndClose("408 Request Timeout") : dropConnection(true);
        }
        if (head.outcome == HTTPrequestHead::refused) {
            return replyAndClose(head.status);
        }
        const char* host = "localhost";
        if (head.hasHost) {
            host = buf + head.hostStart;
            buf[head.hostEnd] = '\0';
        }
        buf[head.targetEnd] = '\0';
        char* target = buf + head.pathStart;

        bool keep;
        bool result = true;
        char* query = strchr(target, '?');
        std::string path = "/" + std::string(target, query != nullptr ? size_t(query - target) : strlen(target));
        if (const WWWroute* route = api.findRoute(path.c_str(), path.size())) {
            keep = routeRequest(*route, path, query, host, head, result);
        } else if (head.method == HTTPrequestHead::head) {
            return replyAndClose("405 Method not allowed");  // the pages and files answer GET and POST
        } else if (head.method == HTTPrequestHead::get) {
            if (query != nullptr) {
                keep = pageRequest(query + 1, size_t(buf + head.targetEnd - query - 1), host, head, result);
            } else {
                char indexFile[] = "index.html";
                if (const char* error = serveFile(*target == '\0' ? indexFile : target, keep)) {
                    return replyAndClose(error);
                }
            }
        } else {
            // Decoding may put the last NUL on the byte after the body.
            char saved = buf[head.bodyEnd];
            keep = pageRequest(buf + head.headEnd, head.bodyEnd - head.headEnd, host, head, result);
            buf[head.bodyEnd] = saved;
        }

        if (!keep) {
            return dropConnection(result);
        }
        if (!head.keepAliveAsked || head.endsConnection) {
            return dropConnection(true);
        }
        memmove(buf, buf + head.end, size - head.end);
        size -= head.end;
    }
}

const char* HTTPrequest::serveFile(char* target, bool& keep)
{
    size_t length = decodeInPlace(target, target + strlen(target));
    const char* contentType = nullptr;
    FileHandle file(openStaticFile(target, length, contentType));
    if (file.get() < 0) {
        return "404 File Not Found";
    }
    struct stat st;
    if (fstat(file.get(), &st) != 0) {
        return "404 File Not Found";
    }
    uint64_t fileSize = uint64_t(st.st_size);
    char head[160];
    int headLen = snprintf(head, sizeof head,
                           "HTTP/1.1 200 OK\r\nContent-Length: %llu\r\nContent-Type: %s\r\nConnection: %s\r\n\r\n",
                           (unsigned long long)fileSize, contentType, keepAlive ? "Keep-Alive" : "close");
    char* dst = fileSize < UINT32_MAX ? con.extend(size_t(headLen) + size_t(fileSize)) : nullptr;
    if (dst == nullptr) {
        return "413 Request Entity Too Large";
    }
    memcpy(dst, head, size_t(headLen));
    dst += headLen;
    uint64_t done = 0;
    while (done < fileSize) {
        ssize_t n = ::read(file.get(), dst + done, size_t(fileSize - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            con.reset();
            return "500 Internal server error";
        }
        done += uint64_t(n);
    }
    dst[fileSize] = '\0';
    keep = writeReply() && keepAlive;
    return nullptr;
}

bool HTTPrequest::pageRequest(char* data, size_t dataSize, const char* host, const HTTPrequestHead& head, bool& result)
{
    result = true;
    char* page = con.parse(data, dataSize);
    if (page == nullptr) {  // an empty query or form, or one without a page
        appendError(con, "400 Bad Request");
        writeReply();
        return false;
    }
    appendLiteral(con, lengthPlaceholder);
    appendLiteral(con, keepAlive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n");
    std::string stub = std::string("http://") + host + "/";
    con.stub = stub.c_str();
    con.setMode(WWWconnection::TAG);
    con.forwardedFor = head.forwardedFor.c_str();
    result = api.dispatch(con, page);
    con.forwardedFor = "";
    con.stub = nullptr;
    if (!patchContentLength() || !applyStatus()) {
        con.reset();
        appendError(con, "500 Internal server error");
        writeReply();
        return false;
    }
    return writeReply() && result && keepAlive;
}

bool HTTPrequest::routeRequest(const WWWroute& route, const std::string& path, char* query, const char* host,
                               const HTTPrequestHead& head, bool& result)
{
    if (query != nullptr) {
        con.parse(query + 1, size_t(buf + head.targetEnd - query - 1));
    }
    bool post = head.method == HTTPrequestHead::post;
    // Decoding may put the last NUL on the byte after the body.
    char saved = buf[head.bodyEnd];
    if (post) {
        con.parse(buf + head.headEnd, head.bodyEnd - head.headEnd);  // its values come last: they win over the query's
    }
    con.method = post ? "POST" : head.method == HTTPrequestHead::head ? "HEAD" : "GET";
    con.path = path.c_str();
    con.head = buf + head.start;
    con.headLength = head.headEnd - head.start;
    con.persistent = keepAlive && head.keepAliveAsked && !head.endsConnection;
    con.forwardedFor = head.forwardedFor.c_str();
    std::string stub = std::string("http://") + host + "/";
    con.stub = stub.c_str();
    con.setMode(WWWconnection::TAG);
    result = api.dispatch(con, route);
    con.forwardedFor = "";
    con.stub = nullptr;
    con.path = "";
    con.head = nullptr;
    buf[head.bodyEnd] = saved;
    if (con.replyLength == 0) {
        appendError(con, "500 Internal server error");
        writeReply();
        return false;
    }
    if (head.method == HTTPrequestHead::head) {
        // The reply to the GET, its head alone (Content-Length as the body's).
        const char* reply = con.getReply();
        if (const char* end = strstr(reply, "\r\n\r\n")) {
            con.truncateReply(uint32_t(end + 4 - reply));
        }
    }
    return writeReply() && result && con.persistent;
}

bool HTTPrequest::applyStatus()
{
    if (con.status == nullptr) {
        return true;
    }
    const size_t at = sizeof("HTTP/1.1 ") - 1;
    const size_t was = sizeof("200 OK") - 1;
    size_t n = strlen(con.status);
    size_t len = con.replyLength;
    if (n > was && con.extend(n - was) == nullptr) {
        return false;
    }
    char* r = con.reply.data();
    memmove(r + at + n, r + at + was, len - at - was + 1);
    memcpy(r + at, con.status, n);
    con.replyLength = uint32_t(len + n - was);
    return true;
}

// Writes the body length into the placeholder; false when the reply has no
// empty line after its head (or lost its placeholder).
bool HTTPrequest::patchContentLength()
{
    const char* reply = con.reply.data();
    size_t len = con.replyLength;
    if (len < sizeof lengthPlaceholder - 1 || memcmp(reply, lengthPlaceholder, sizeof lengthPlaceholder - 1) != 0) {
        return false;  // the handler emptied the reply: no placeholder left
    }
    size_t body = 0;
    for (size_t i = 0; i + 1 < len; i++) {
        if (reply[i] == '\n' && (reply[i + 1] == '\n' || reply[i + 1] == '\r')) {
            body = reply[i + 1] == '\r' && i + 2 < len && reply[i + 2] == '\n' ? i + 3 : i + 2;
            break;
        }
    }
    if (body == 0) {
        return false;
    }
    char digits[16];
    size_t n = size_t(snprintf(digits, sizeof digits, "%zu", len - body));
    if (n > lengthFieldWidth) {
        size_t extra = n - lengthFieldWidth;
        if (con.extend(extra) == nullptr) {
            return false;
        }
        char* r = con.reply.data();
        size_t tail = lengthFieldPos + lengthFieldWidth;
        memmove(r + tail + extra, r + tail, len - tail + 1);
    }
    memcpy(con.reply.data() + lengthFieldPos, digits, n);
    return true;
}
