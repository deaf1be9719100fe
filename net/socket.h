// Stream sockets: the abstract `socket_t` the HTTP server talks through, and
// its TCP implementation `win_socket` (the class keeps its historic name; it
// runs on POSIX sockets).
//
// Addresses are texts "host:port". The port follows the first colon and is an
// unsigned 16-bit decimal number. A listening socket on host "" or "localhost"
// listens on every local interface.
//
// Errors: no operation throws. Each stores its outcome in the socket object
// (0, one of the negative codes of `socket_t::error_code`, or an errno value);
// callers ask is_ok() and get_error_text().
//
// Ownership: factories and accept() hand out sockets as unique_ptr; the
// destructor closes the descriptor.
//
// Thread rule: a socket object is used by one thread at a time, with one
// exception: cancel_accept() may be called from another thread while the
// owner waits in accept() or read() on the same object. It does not close the
// descriptor (that would let the number be reused under the waiting thread);
// the owner closes it afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

class socket_t {
  public:
    // Outcome codes besides 0 and errno values. DO NOT CHANGE: their texts
    // are part of what the server reports.
    enum error_code {
        ok = 0,
        not_opened = -1,           // "socket not opened"
        bad_address = -2,          // "bad address"
        connection_failed = -3,    // "exceed limit of attempts of connection to server"
        broken_pipe = -4,          // "connection is broken"
        invalid_access_mode = -5,  // "invalid access mode"
    };

    // Selector the HTTP front end passes when it opens its socket; every
    // domain is served by TCP, the program always passes sock_global_domain.
    enum socket_domain { sock_any_domain = 0, sock_local_domain = 1, sock_global_domain = 2 };

    socket_t() = default;
    virtual ~socket_t() = default;
    socket_t(const socket_t&) = delete;
    socket_t& operator=(const socket_t&) = delete;

    // Reads at least `min_size` and at most `max_size` bytes into `buf`.
    // `timeout` is in seconds, -1 for none. Returns the number of bytes read,
    // which is below `min_size` only when the time ran out (the error stays
    // unchanged then), or -1 on failure (broken_pipe when the peer closed,
    // not_opened, or the errno value).
    virtual int read(void* buf, size_t min_size, size_t max_size, time_t timeout = -1) = 0;
    // True when every byte was sent.
    virtual bool write(const void* buf, size_t size) = 0;
    virtual bool is_ok() = 0;
    // Writes the text of the last outcome into buf (always NUL-terminated).
    virtual void get_error_text(char* buf, size_t buf_size) = 0;
    // Waits for the next incoming connection; null on failure.
    virtual std::unique_ptr<socket_t> accept() = 0;
    // Safe from another thread: makes a thread blocked in accept() or read()
    // on this socket return at once, and stops a listening socket from
    // accepting. The descriptor stays open until close().
    virtual bool cancel_accept() = 0;
    virtual bool shutdown() = 0;
    // Closing a closed socket succeeds and does nothing.
    virtual bool close() = 0;
    // The peer's dotted IPv4 address, or null.
    virtual std::unique_ptr<char[]> get_peer_name() = 0;
    // The local port the socket is bound to, or 0 (used when it was opened on port 0).
    virtual unsigned get_local_port() = 0;
    // The local IPv4 address the socket is bound to, dotted ("0.0.0.0" for
    // every interface); empty when unknown.
    virtual std::string get_local_host() { return std::string(); }
    // The platform descriptor, for an event loop that waits on many sockets
    // (-1 when there is none). The socket object still owns it.
    virtual int get_handle() { return -1; }
    // The outcome of the last operation: 0, an `error_code` or an errno value.
    virtual int get_error_code() { return ok; }
    // For an event loop: makes the socket's operations return instead of
    // waiting (a listening socket's accept() then returns null with EAGAIN
    // when no client waits), and every socket it accepts from then on is
    // born the same way, without lingering on close. False when unsupported.
    virtual bool set_nonblocking() { return false; }

    // A new listening socket for `address`; the caller checks is_ok().
    static std::unique_ptr<socket_t> create_global(const char* address, int listen_queue_size);
    // A new client socket connected to `address`, after at most `max_attempts`
    // attempts `timeout` seconds apart; the caller checks is_ok().
    static std::unique_ptr<socket_t> connect(const char* address, socket_domain domain, int max_attempts,
                                             time_t timeout);

  protected:
    enum socket_state { ss_open = 0, ss_shutdown = 1, ss_close = 2 };
    socket_state state = ss_close;
};

class win_socket : public socket_t {
  public:
    // A closed socket for `address` (copied); open() or connect() makes it usable.
    explicit win_socket(const char* address);
    // Wraps an accepted, connected descriptor: open, with no address.
    explicit win_socket(int handle);
    ~win_socket() override;

    // Makes this a listening socket with the given backlog.
    bool open(int listen_queue_size);
    // Makes this a client socket connected to the address.
    bool connect(int max_attempts, time_t timeout);

    int read(void* buf, size_t min_size, size_t max_size, time_t timeout = -1) override;
    bool write(const void* buf, size_t size) override;
    bool is_ok() override { return errcode == ok; }
    void get_error_text(char* buf, size_t buf_size) override;
    std::unique_ptr<socket_t> accept() override;
    bool cancel_accept() override;
    bool shutdown() override;
    bool close() override;
    std::unique_ptr<char[]> get_peer_name() override;
    unsigned get_local_port() override;
    std::string get_local_host() override;
    int get_handle() override { return handle; }
    int get_error_code() override { return errcode; }
    bool set_nonblocking() override;

  private:
    int handle = -1;
    int32_t errcode = ok;
    bool nonblocking = false;
    std::unique_ptr<char[]> address;  // null for accepted sockets
};

// Starts the platform's socket library once per process, before the
// program's own code runs. POSIX sockets need no start-up, so it has nothing
// to do; a peer that goes away never raises SIGPIPE because every send passes
// MSG_NOSIGNAL.
// Where a listening socket on `host` and `port` takes connections, as
// people read it: "every network interface, port 8001" (host "0.0.0.0"),
// "127.0.0.1 (this computer only), port 8001" for a loopback address,
// otherwise "192.0.2.5, port 8001".
std::string describeListening(const std::string& host, unsigned port);

// The same for an address text as a listening socket reads it (an empty
// host or "localhost" is every interface); a host name is named as it is,
// since it is resolved only when the socket opens.
std::string describeListeningAddress(const std::string& address);

class win_socket_library {
  public:
    win_socket_library();
    win_socket_library(const win_socket_library&) = delete;
    win_socket_library& operator=(const win_socket_library&) = delete;
};
