// Loopback helpers for the tests that talk to real servers: a free TCP port,
// whether something accepts on a port, and the one HTTP client over raw
// sockets (LoopbackClient, with roundTrip() and httpGet() for one request).
// Header-only, for tests of this layer and of every layer above it.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// A listening TCP socket on every interface; port 0 picks a free one. Closed
// by the destructor.
class Listener {
  public:
    explicit Listener(int port = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(port));
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0
            || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        boundPort = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return boundPort; }
    int descriptor() const { return fd; }

  private:
    int fd = -1;
    int boundPort = 0;
};

// A port nobody listens on at the moment.
inline int freePort()
{
    return Listener().port();
}

// A client connected to 127.0.0.1:port (connected() says whether that
// worked), closed by its destructor. A read waits at most 120 seconds: only
// a server that hangs takes that long, and the test fails instead of hanging.
class LoopbackClient {
  public:
    // `receiveBuffer` > 0 sets the socket's receive buffer before it
    // connects: 4096 makes it as small as the system allows, so that a reply
    // the client does not read stays at the server.
    explicit LoopbackClient(unsigned port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close();
            return;
        }
        timeval limit{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(LoopbackClient&& other) noexcept : fd(other.fd), endError(other.endError) { other.fd = -1; }
    LoopbackClient& operator=(LoopbackClient&&) = delete;
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return fd >= 0; }
    int descriptor() const { return fd; }

    // Sends all of `data`, in writes of at most `piece` bytes (1 trickles
    // it); false when the connection broke first.
    bool send(const std::string& data, size_t piece = SIZE_MAX)
    {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = ::send(fd, data.data() + done, std::min(piece, data.size() - done), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += size_t(n);
        }
        return true;
    }
    // Reads until the server ends the connection (or resets it).
    std::string readToEnd()
    {
        std::string all;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            all.append(buf, size_t(n));
        }
        endError = n == 0 ? 0 : errno;
        return all;
    }
    // How the last readToEnd() ended: 0 when the server closed in order,
    // else the error (ECONNRESET for a reset).
    int lastEndError() const { return endError; }
    // Whether something has arrived (bytes, the end, or a reset) without
    // reading it, waiting at most `milliseconds` for it.
    bool readable(int milliseconds = 0) const
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, milliseconds) == 1;
    }
    // Whether the server has reset the connection (the bytes that came
    // before it can still be read).
    bool resetByServer() const
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }
    // Tells the server that the client sends nothing more.
    void shutdownSending() { ::shutdown(fd, SHUT_WR); }
    // Reads one reply: its head, then as many bytes as its Content-Length
    // says (the head alone when it has none), leaving what follows.
    std::string readReply()
    {
        std::string reply;
        char c;
        while (reply.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) {
            reply.push_back(c);
        }
        size_t at = reply.find("Content-Length:");
        if (at == std::string::npos) {
            return reply;
        }
        size_t length = strtoul(reply.c_str() + at + 15, nullptr, 10);
        std::string body(length, '\0');
        size_t got = 0;
        while (got < length) {
            ssize_t n = recv(fd, body.data() + got, length - got, 0);
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        return reply + body.substr(0, got);
    }
    void close()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

  private:
    int fd = -1;
    int endError = 0;
};

inline bool accepting(int port)
{
    return LoopbackClient(unsigned(port)).connected();
}

// Waits for something to accept on `port`; false after `seconds`, which
// only catches a server that never comes up.
inline bool waitAccepting(int port, int seconds = 120)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!accepting(port)) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Every byte but letters and digits percent-encoded, as a browser sends a form.
inline std::string formEncoded(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Sends `request` as it stands to 127.0.0.1:port (in writes of at most
// `piece` bytes) and reads until the server closes: the whole reply, or
// empty when nothing accepts.
inline std::string roundTrip(unsigned port, const std::string& request, size_t piece = SIZE_MAX)
{
    LoopbackClient client(port);
    if (!client.connected()) {
        return std::string();
    }
    client.send(request, piece);
    return client.readToEnd();
}

// GET `target` from 127.0.0.1:port over HTTP/1.0; the whole reply, or empty
// when nothing answers.
inline std::string httpGet(int port, const std::string& target)
{
    return roundTrip(unsigned(port), "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
}
