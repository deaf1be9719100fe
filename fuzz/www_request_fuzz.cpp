// libFuzzer target for the HTTP front end: the input is what a client sends
// on one connection, delivered by an in-memory socket in pieces whose sizes
// the input also chooses. Every reply must be well formed: the fixed error
// replies, file replies, or page replies whose Content-Length is the true
// length of their body.
//
// Input layout: byte 0 bit 0 = persistent connections, byte 0 bits 1..7 =
// largest piece a read delivers (0: all at once); the rest is the stream.
// Build and run: fuzz/www_fuzz.sh.
#include "httpapi.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Serves the input to read() and checks what write() gets.
class MemorySocket : public socket_t {
  public:
    MemorySocket(const uint8_t* bytes, size_t length, size_t pieceSize) : data(bytes), size(length), piece(pieceSize)
    {
        state = ss_open;
    }

    int read(void* buf, size_t min_size, size_t max_size, time_t) override
    {
        size_t left = size - pos;
        if (left == 0 || left < min_size) {
            pos = size;  // the peer sent what it had and closed
            return -1;
        }
        size_t n = std::min(max_size, left);
        if (piece != 0) {
            n = std::min(n, std::max(piece, min_size));
        }
        memcpy(buf, data + pos, n);
        pos += n;
        return int(n);
    }

    bool write(const void* buf, size_t n) override
    {
        checkReply(std::string(static_cast<const char*>(buf), n));
        return true;
    }

    bool is_ok() override { return true; }
    void get_error_text(char* buf, size_t n) override { snprintf(buf, n, "ok"); }
    std::unique_ptr<socket_t> accept() override { return nullptr; }
    bool cancel_accept() override { return true; }
    bool shutdown() override { return true; }
    bool close() override { return true; }
    std::unique_ptr<char[]> get_peer_name() override
    {
        std::unique_ptr<char[]> peer(new char[10]);
        strcpy(peer.get(), "127.0.0.1");
        return peer;
    }
    unsigned get_local_port() override { return 0; }

  private:
    static void checkReply(const std::string& reply)
    {
        if (reply.compare(0, 9, "HTTP/1.1 ") != 0) {
            abort();
        }
        size_t at = reply.find("\r\nContent-Length:");
        if (at == std::string::npos) {
            return;  // an error reply: no length
        }
        // The head ends at the first LF followed by LF or by CR LF.
        size_t lf = reply.find('\n');
        while (lf != std::string::npos && lf + 1 < reply.size() && reply[lf + 1] != '\n' && reply[lf + 1] != '\r') {
            lf = reply.find('\n', lf + 1);
        }
        if (lf == std::string::npos || lf + 1 >= reply.size()) {
            abort();
        }
        size_t body =
            reply[lf + 1] == '\n' ? lf + 2 : (lf + 2 < reply.size() && reply[lf + 2] == '\n' ? lf + 3 : lf + 2);
        unsigned long length = strtoul(reply.c_str() + at + 17, nullptr, 10);
        if (length != reply.size() - body) {
            abort();
        }
    }

    const uint8_t* data;
    size_t size;
    size_t piece;
    size_t pos = 0;
};

void literal(WWWconnection& con, const char* text)
{
    con.setMode(WWWconnection::TAG);
    con << text;
}

bool echoPage(WWWconnection& con, void*)
{
    literal(con, "Content-type: text/html\r\n\r\n<p>");
    con.setMode(WWWconnection::HTML);
    con << con.get("a") << con.getStub();
    con.setMode(WWWconnection::URL);
    con << con.get("b", 1);
    literal(con, "</p>");
    return true;
}

bool rawPage(WWWconnection& con, void*)
{
    // Whatever the client sent becomes the head: it may lack its empty line.
    literal(con, con.get("head"));
    return true;
}

WWWpage pages[] = {{"echo", echoPage}, {"raw", rawPage}};

dbDatabase& database()
{
    static dbDatabase db;  // never opened: handlers here do not use it
    return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static HTTPapi persistent(database(), 2, pages, true);
    static HTTPapi closing(database(), 2, pages, false);
    HTTPapi& api = (data[0] & 1) ? persistent : closing;
    // What the event loop asks before it hands a request over: never more
    // than it was given.
    std::string received(reinterpret_cast<const char*>(data + 1), std::min<size_t>(size - 1, 16383));
    if (api.requestLength(received.c_str(), received.size()) > received.size()) {
        abort();
    }
    static WWWconnection con;
    con.setSock(std::make_unique<MemorySocket>(data + 1, size - 1, size_t(data[0] >> 1)));
    api.serve(con);
    if (con.getSock() != nullptr) {
        abort();  // serve always gives the socket back
    }
    return 0;
}
