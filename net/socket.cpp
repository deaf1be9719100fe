// TCP sockets over the POSIX socket interface. See socket.h for the contract.
//
// State machine: closed (new object) -> open (open, connect, or born open from
// accept) -> shut down (shutdown) -> closed (close, destructor). read, write,
// accept and get_peer_name need the open state and report not_opened otherwise.
#define DB_SOURCE_UNIT "net\\socket"

#include "socket.h"

#include "zelvo/stdtp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Buffers of this size in open() and connect() hold the longest accepted host, 255 characters,
// together with its terminating NUL.
const size_t maxHostLength = 256;  // a host part must be shorter than this

// Splits "host:port" at the first colon. False when there is no colon, the
// host part is too long, or the port is not an unsigned 16-bit decimal number.
bool splitAddress(const char* address, char* host, uint16_t& port)
{
    const char* colon = strchr(address, ':');
    if (colon == nullptr || size_t(colon - address) >= maxHostLength) {
        return false;
    }
    const char* digits = colon + 1;
    if (*digits == '\0') {
        return false;
    }
    unsigned value = 0;
    for (const char* p = digits; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + unsigned(*p - '0');
        // Checking after each digit keeps the multiplication from overflowing, since value is at
        // most 65535 before it. For "65536", 6553 * 10 + 6 exceeds 0xFFFF and is refused at the
        // last digit.
        if (value > 0xFFFF) {
            return false;
        }
    }
    // The outputs are written only once the whole text has passed, so a refused address leaves
    // host and port untouched. `host` must have room for maxHostLength bytes.
    memcpy(host, address, size_t(colon - address));
    host[colon - address] = '\0';
    port = uint16_t(value);
    return true;
}

// Resolves `host` to its IPv4 addresses; null when the name gives none.
struct addrinfo* resolveIPv4(const char* host)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type, which
    // would make connect() try it repeatedly.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    // No port is passed here, so callers fill in sin_port themselves. The caller owns the returned
    // list; both callers hold it in an AddrInfoList.
    if (getaddrinfo(host, nullptr, &hints, &result) != 0) {
        return nullptr;
    }
    return result;
}

struct AddrInfoDeleter {
    void operator()(struct addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<struct addrinfo, AddrInfoDeleter>;

// Turns off Nagle's algorithm, so a small write goes out without waiting for earlier data to be
// acknowledged. On failure errno is left for the caller to store.
bool setNoDelay(int fd)
{
    int on = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

// Errors that Linux passes from a connection that died before accept() took
// it; they concern that connection, not the listening socket, so accepting
// goes on.
bool isTransientAcceptError(int err)
{
    // EAGAIN is deliberately absent from the list: a nonblocking accept() with no client waiting
    // must return, not spin. EINVAL, which follows cancel_accept(), ends the loop in the same way.
    switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// The steady clock keeps a read deadline right when the system time is changed. Only differences
// between two of these values have a meaning.
int64_t nowMilliseconds()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

static win_socket_library socketLibrary;

win_socket_library::win_socket_library() = default;

win_socket::win_socket(const char* addr)
{
    // A null address is kept as null, and open() and connect() then stop at their assertion. The
    // state stays ss_close until one of them succeeds.
    if (addr != nullptr) {
        size_t n = strlen(addr) + 1;
        address.reset(new char[n]);
        memcpy(address.get(), addr, n);
    }
}

// The new object takes over the descriptor and closes it in its destructor.
win_socket::win_socket(int fd) : handle(fd)
{
    state = ss_open;
}

win_socket::~win_socket()
{
    close();
}

// Works on a local descriptor and sets handle and state only after listen() has succeeded. A
// failed open on a new object therefore leaves it closed, with the reason in errcode and nothing
// for the destructor to release.
bool win_socket::open(int listen_queue_size)
{
    dbAssert(address != NULL);
    char host[maxHostLength];
    uint16_t port;
    if (!splitAddress(address.get(), host, port)) {
        errcode = bad_address;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        errcode = errno;
        return false;
    }
    struct sockaddr_in insock = {};
    insock.sin_family = AF_INET;
    insock.sin_port = htons(port);
    // This case comes before name resolution because resolving "localhost" would normally give a
    // loopback address and so bind that interface alone. connect() has no such case and resolves
    // the name.
    if (*host == '\0' || strcasecmp(host, "localhost") == 0) {
        insock.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        AddrInfoList info(resolveIPv4(host));
        if (!info) {
            ::close(fd);
            errcode = bad_address;
            return false;
        }
        // A socket binds to one address, so the first one resolved is taken and the rest of the
        // list is ignored.
        insock.sin_addr = reinterpret_cast<struct sockaddr_in*>(info->ai_addr)->sin_addr;
    }
    // SO_REUSEADDR has to be set before bind(). It lets a restarted server take its port again
    // while old connections are still in TIME_WAIT; a port with another active listener is still
    // refused.
    int on = 1;
    // Accepted connections inherit TCP_NODELAY from the listening socket,
    // which saves a system call per connection.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || !setNoDelay(fd)
        || bind(fd, reinterpret_cast<struct sockaddr*>(&insock), sizeof insock) != 0
        || listen(fd, listen_queue_size) != 0) {
        // The chain above stops at the first failing call, so errno belongs to that call. It is
        // saved before the descriptor is closed, because closing may overwrite it.
        errcode = errno;
        ::close(fd);
        return false;
    }
    handle = fd;
    state = ss_open;
    errcode = ok;
    return true;
}

bool win_socket::connect(int max_attempts, time_t timeout)
{
    dbAssert(address != NULL);
    char host[maxHostLength];
    uint16_t port;
    if (!splitAddress(address.get(), host, port)) {
        errcode = bad_address;
        return false;
    }
    // The name is resolved once, so later attempts use the same addresses even if the name changes
    // meanwhile.
    AddrInfoList info(resolveIPv4(host));
    if (!info) {
        errcode = bad_address;
        return false;
    }
    // Each attempt goes through the resolved addresses in turn, and only a refused connection
    // leads to the next address or attempt. With max_attempts 2 and timeout 60, a first refusal
    // sleeps 60 seconds and a second gives connection_failed. The limit is checked after trying,
    // so 0 still makes one attempt.
    for (int attempt = 1;; attempt++) {
        for (struct addrinfo* ai = info.get(); ai != nullptr; ai = ai->ai_next) {
            // Each address gets a fresh descriptor, since POSIX leaves a socket's state
            // unspecified after a failed connect().
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                errcode = errno;
                return false;
            }
            struct sockaddr_in insock = *reinterpret_cast<struct sockaddr_in*>(ai->ai_addr);
            insock.sin_port = htons(port);
            int rc;
            do {
                rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&insock), sizeof insock);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0) {
                if (!setNoDelay(fd)) {
                    errcode = errno;
                    ::close(fd);
                    return false;
                }
                handle = fd;
                state = ss_open;
                errcode = ok;
                return true;
            }
            int err = errno;
            ::close(fd);
            if (err != ECONNREFUSED) {
                errcode = err;
                return false;
            }
        }
        if (attempt >= max_attempts) {
            errcode = connection_failed;
            return false;
        }
        // A signal handler can end sleep() early; the next attempt then simply comes sooner.
        sleep(unsigned(timeout));
    }
}

int win_socket::read(void* buf, size_t min_size, size_t max_size, time_t timeout)
{
    if (state != ss_open) {
        errcode = not_opened;
        return -1;
    }
    size_t size = 0;
    // One deadline covers the whole call, so a peer sending a few bytes at a time cannot extend
    // it.
    int64_t deadline = timeout == -1 ? 0 : nowMilliseconds() + int64_t(timeout) * 1000;
    // The second condition makes a min_size of 0 still wait for data. With min_size 4, receiving
    // "ab" leaves size at 2 and the loop goes on; "cd" brings it to 4 and ends it.
    while (size < min_size || size == 0) {
        if (timeout != -1) {
            int64_t left = deadline - nowMilliseconds();
            struct pollfd pfd = {handle, POLLIN, 0};
            // Once the deadline has passed, poll() is called with 0, so a timeout of 0 still picks
            // up bytes that have already arrived.
            int rc = poll(&pfd, 1, left > 0 ? int(left) : 0);
            if (rc < 0) {
                if (errno == EINTR) {
                    continue;
                }
                errcode = errno;
                return -1;
            }
            if (rc == 0) {
                return int(size);
            }
        }
        // Asks for all the remaining room, so the result can exceed min_size when more has
        // arrived.
        ssize_t rc = recv(handle, static_cast<char*>(buf) + size, max_size - size, 0);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            errcode = errno;
            return -1;
        }
        // The peer closed before the minimum was reached. The call fails even if some bytes came:
        // "abc" and then a close, with min_size 10, returns -1.
        if (rc == 0) {
            errcode = broken_pipe;
            return -1;
        }
        size += size_t(rc);
        // Stops at a full buffer. If min_size were above max_size, the next recv() would ask for
        // zero bytes, and its result of 0 would be taken for a closed peer.
        if (size >= max_size) {
            break;
        }
    }
    return int(size);
}

bool win_socket::write(const void* buf, size_t size)
{
    if (state != ss_open) {
        errcode = not_opened;
        return false;
    }
    const char* p = static_cast<const char*>(buf);
    // send() may take only part of the data: if it accepts 40000 of 65536 bytes, the next round
    // sends the other 25536. A size of 0 succeeds without a call.
    while (size != 0) {
        // Without MSG_NOSIGNAL, writing to a vanished peer would raise SIGPIPE, which ends the
        // process by default; here it becomes an EPIPE error.
        ssize_t rc = send(handle, p, size, MSG_NOSIGNAL);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            errcode = errno;
            return false;
        }
        if (rc == 0) {
            errcode = broken_pipe;
            return false;
        }
        p += rc;
        size -= size_t(rc);
    }
    return true;
}

void win_socket::get_error_text(char* buf, size_t buf_size)
{
    if (buf_size == 0) {
        return;
    }
    const char* text;
    switch (errcode) {
    case ok:
        text = "ok";
        break;
    case not_opened:
        text = "socket not opened";
        break;
    case bad_address:
        text = "bad address";
        break;
    case connection_failed:
        text = "exceed limit of attempts of connection to server";
        break;
    case broken_pipe:
        text = "connection is broken";
        break;
    case invalid_access_mode:
        text = "invalid access mode";
        break;
    default:
        // strerrordesc_np() returns a constant, untranslated text, or null for a number it does
        // not know. Positive codes are errno values; an unlisted negative code takes the numeric
        // message.
        text = errcode > 0 ? strerrordesc_np(errcode) : nullptr;
        if (text == nullptr) {
            snprintf(buf, buf_size, "unknown error code %u", unsigned(errcode));
            return;
        }
    }
    // snprintf() cuts a long text to fit and still terminates it.
    snprintf(buf, buf_size, "%s", text);
}

std::unique_ptr<socket_t> win_socket::accept()
{
    if (state != ss_open) {
        errcode = not_opened;
        return nullptr;
    }
    int fd;
    do {
        // On Linux an accepted descriptor does not inherit O_NONBLOCK from the listener, so the
        // flag is passed here, which also saves an fcntl() call.
        fd = ::accept4(handle, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    } while (fd < 0 && isTransientAcceptError(errno));
    if (fd < 0) {
        errcode = errno;
        return nullptr;
    }
    // An event loop's socket must never wait in close: it closes at once and
    // the kernel still delivers what was sent.
    struct linger lngr = {1, 10};
    // For a blocking listener the setting lets close() wait up to ten seconds for unsent data to
    // be delivered.
    if (!nonblocking && setsockopt(fd, SOL_SOCKET, SO_LINGER, &lngr, sizeof lngr) != 0) {
        errcode = invalid_access_mode;
        ::close(fd);
        return nullptr;
    }
    errcode = ok;  // TCP_NODELAY comes from the listening socket
    auto accepted = std::make_unique<win_socket>(fd);
    accepted->nonblocking = nonblocking;
    return accepted;
}

bool win_socket::set_nonblocking()
{
    // The current flags are read first so that F_SETFL adds O_NONBLOCK without dropping the
    // others. A closed socket has handle -1 and ends up as not_opened.
    int flags = handle >= 0 ? fcntl(handle, F_GETFL) : -1;
    if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        errcode = handle >= 0 ? errno : not_opened;
        return false;
    }
    nonblocking = true;
    errcode = ok;
    return true;
}

// Closing the descriptor would not wake a thread blocked in accept() on
// Linux, and would let the number be reused under it. Shutting the receiving
// side down does both jobs: accept() fails at once with EINVAL (the socket no
// longer listens, so new clients are refused) and a blocked recv() returns 0.
// Neither `state` nor `errcode` is touched: the owning thread may be using them.
bool win_socket::cancel_accept()
{
    int fd = handle;
    return fd >= 0 && ::shutdown(fd, SHUT_RD) == 0;
}

bool win_socket::shutdown()
{
    if (state == ss_open) {
        // The state changes before the system call, so reads and writes are refused even if that
        // call fails. The descriptor stays open until close().
        state = ss_shutdown;
        if (::shutdown(handle, SHUT_RDWR) != 0) {
            errcode = errno;
            return false;
        }
    }
    errcode = ok;
    return true;
}

bool win_socket::close()
{
    if (state == ss_close) {
        return true;
    }
    // State and handle are cleared before the system call, so a failed close is never repeated.
    // Linux releases the number even when close() reports an error, and a second call could hit a
    // descriptor that has since reused it.
    state = ss_close;
    int fd = handle;
    handle = -1;
    if (::close(fd) != 0) {
        errcode = errno;
        return false;
    }
    errcode = ok;
    return true;
}

std::unique_ptr<char[]> win_socket::get_peer_name()
{
    if (state != ss_open) {
        errcode = not_opened;
        return nullptr;
    }
    struct sockaddr_in insock = {};
    socklen_t len = sizeof insock;
    if (getpeername(handle, reinterpret_cast<struct sockaddr*>(&insock), &len) != 0) {
        errcode = errno;
        return nullptr;
    }
    std::unique_ptr<char[]> text(new char[INET_ADDRSTRLEN]);
    if (inet_ntop(AF_INET, &insock.sin_addr, text.get(), INET_ADDRSTRLEN) == nullptr) {
        errcode = errno;
        return nullptr;
    }
    errcode = ok;
    return text;
}

unsigned win_socket::get_local_port()
{
    struct sockaddr_in insock = {};
    socklen_t len = sizeof insock;
    // Depends on the handle, not the state, so the port can still be read after shutdown(). A
    // failure gives 0 and leaves errcode alone.
    if (handle < 0 || getsockname(handle, reinterpret_cast<struct sockaddr*>(&insock), &len) != 0) {
        return 0;
    }
    return ntohs(insock.sin_port);
}

std::string win_socket::get_local_host()
{
    struct sockaddr_in insock = {};
    socklen_t len = sizeof insock;
    char text[INET_ADDRSTRLEN];
    if (handle < 0 || getsockname(handle, reinterpret_cast<struct sockaddr*>(&insock), &len) != 0
        || insock.sin_family != AF_INET || inet_ntop(AF_INET, &insock.sin_addr, text, sizeof text) == nullptr) {
        return std::string();
    }
    return text;
}

std::string describeListening(const std::string& host, unsigned port)
{
    std::string where = " port " + std::to_string(port);
    if (host == "0.0.0.0") {
        return "every network interface," + where;
    }
    struct in_addr a = {};
    bool loopback = inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
    return host + (loopback ? " (this computer only)," : ",") + where;
}

std::string describeListeningAddress(const std::string& address)
{
    size_t colon = address.find(':');
    // Without a colon, substr() takes the whole text as host and the port stays empty, which is
    // reported below as not an address.
    std::string host = address.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    if (host.empty() || strcasecmp(host.c_str(), "localhost") == 0) {
        host = "0.0.0.0";
    }
    unsigned number = 0;
    for (char c : port) {
        // 65536 marks a bad port and sticks, because the range test then fails for each later
        // character. "80x1" goes 8, 80, 65536, 65536. The same test keeps the multiplication from
        // overflowing.
        number = c >= '0' && c <= '9' && number <= 65535 ? number * 10 + unsigned(c - '0') : 65536;
    }
    if (port.empty() || number > 65535) {
        return address + " (not an address: host:port)";
    }
    return describeListening(host, number);
}

std::unique_ptr<socket_t> socket_t::create_global(const char* address, int listen_queue_size)
{
    auto sock = std::make_unique<win_socket>(address);
    // The result is not checked here: a failed open still returns a socket object, closed and with
    // the reason in its error code.
    sock->open(listen_queue_size);
    return sock;
}

std::unique_ptr<socket_t> socket_t::connect(const char* address, socket_domain, int max_attempts, time_t timeout)
{
    auto sock = std::make_unique<win_socket>(address);
    // Blocks the calling thread through the attempts and the pauses between them. As in
    // create_global(), failure shows only in the returned object.
    sock->connect(max_attempts, timeout);
    return sock;
}
