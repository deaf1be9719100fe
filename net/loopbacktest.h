// Loopback helpers for the tests that talk to real servers: a free TCP port,
// whether something accepts on a port, and HTTP requests over raw sockets.
// Header-only, for tests of this layer and of every layer above it.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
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

// A socket connected to 127.0.0.1:port, or -1.
inline int connectLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool accepting(int port)
{
    int fd = connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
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

// GET `target` from 127.0.0.1:port over HTTP/1.0; the whole reply, or empty
// when nothing answers.
inline std::string httpGet(int port, const std::string& target)
{
    int fd = connectLoopback(port);
    if (fd < 0) {
        return std::string();
    }
    timeval limit{120, 0};  // only a server that hangs takes this long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    std::string reply;
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            reply.append(buf, size_t(n));
        }
    }
    ::close(fd);
    return reply;
}

// Sends `request` as it stands to 127.0.0.1:port and reads until the server
// closes: the whole reply, or empty when nothing accepts.
inline std::string roundTrip(unsigned port, const std::string& request)
{
    int fd = connectLoopback(int(port));
    if (fd < 0) {
        return std::string();
    }
    timeval limit{120, 0};  // only a server that hangs takes this long
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (size_t done = 0; done < request.size();) {
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
        reply.append(buf, size_t(n));
    }
    ::close(fd);
    return reply;
}
