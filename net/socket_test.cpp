// TCP sockets against real sockets on the loopback interface.
#include "socket.h"
#include "testwait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// The buffer is converted to a string up to its NUL, which get_error_text() always writes, so a
// longer text would be cut to 127 characters and not overrun. It reports the last operation only,
// so call it before the next one on the same socket.
std::string errorText(socket_t& s)
{
    char buf[128];
    s.get_error_text(buf, sizeof buf);
    return buf;
}

std::string addressFor(const char* host, unsigned port)
{
    return std::string(host) + ":" + std::to_string(port);
}

// A listening socket on every interface, on a port the system chose.
std::unique_ptr<socket_t> listenAnywhere()
{
    // Port 0 lets the system choose, so callers must ask get_local_port() for the real number. The
    // check below does not stop the test: the socket is returned even when opening failed.
    auto s = socket_t::create_global("localhost:0", 5);
    EXPECT_TRUE(s->is_ok()) << errorText(*s);
    return s;
}

// Plain connect() to ip:port; true when the connection was made.
bool rawConnects(const char* ip, unsigned port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    // This is the platform's blocking connect(), so no code of the socket class takes part in the
    // client side of the check.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A loopback port of our own on which nobody listens until listen() is
// called on `fd`: connecting to it is refused meanwhile.
struct BoundPort {
    BoundPort()
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~BoundPort() { close(fd); }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    unsigned port = 0;
};

// A port on which nobody listens: bound once, never listened on, released.
unsigned unusedPort()
{
    return BoundPort().port;
}

// Cuts short a sleep() of a thread that pauses between connection attempts:
// the next attempt comes at once, so a test can observe the pause without
// waiting it out. The handler does nothing; the signal only interrupts.
class PauseBreaker {
  public:
    PauseBreaker()
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous);
    }
    ~PauseBreaker() { sigaction(SIGUSR1, &previous, nullptr); }
    PauseBreaker(const PauseBreaker&) = delete;
    PauseBreaker& operator=(const PauseBreaker&) = delete;

    static void interrupt(std::thread& t) { pthread_kill(t.native_handle(), SIGUSR1); }

  private:
    struct sigaction previous = {};
};

// A connected pair: `client` made by the connect factory, `server` by accept.
struct Pair {
    // Members are initialised in the order declared, and that order matters: the client needs the
    // listener's port, and accept() would wait forever without a client. Connecting before
    // accept() works in a single thread because the system completes the connection in the listen
    // queue.
    std::unique_ptr<socket_t> listener = listenAnywhere();
    std::unique_ptr<socket_t> client = socket_t::connect(addressFor("localhost", listener->get_local_port()).c_str(),
                                                         socket_t::sock_global_domain, 1, 0);
    std::unique_ptr<socket_t> server = listener->accept();
};

TEST(socketTest, BadAddressesFailForListeningAndConnecting)
{
    const char* cases[] = {
        "8001",             // no colon
        "localhost:abc",    // port not a number
        "localhost:",       // no port
        "localhost:65536",  // port beyond 16 bits
        "localhost:80x",    // trailing garbage
    };
    for (const char* address : cases) {
        auto listening = socket_t::create_global(address, 5);
        EXPECT_FALSE(listening->is_ok()) << address;
        EXPECT_EQ(errorText(*listening), "bad address") << address;
        auto connected = socket_t::connect(address, socket_t::sock_global_domain, 1, 0);
        EXPECT_EQ(errorText(*connected), "bad address") << address;
    }
    // The port is valid here, so only the 256-character host can cause the refusal.
    std::string longHost(256, 'a');
    auto s = socket_t::create_global((longHost + ":80").c_str(), 5);
    EXPECT_EQ(errorText(*s), "bad address");
}

TEST(socketTest, LocalhostAndEmptyHostListenOnEveryInterface)
{
    // 127.0.0.2 reaches this machine too, but only a socket bound to every
    // interface answers there.
    for (const char* host : {"localhost", "LocalHost", ""}) {
        unsigned port = unusedPort();
        auto s = socket_t::create_global(addressFor(host, port).c_str(), 5);
        ASSERT_TRUE(s->is_ok()) << host << ": " << errorText(*s);
        EXPECT_TRUE(rawConnects("127.0.0.2", port)) << host;
    }
    auto loopbackOnly = socket_t::create_global("127.0.0.1:0", 5);
    ASSERT_TRUE(loopbackOnly->is_ok());
    EXPECT_TRUE(rawConnects("127.0.0.1", loopbackOnly->get_local_port()));
    EXPECT_FALSE(rawConnects("127.0.0.2", loopbackOnly->get_local_port()));
}

TEST(socketTest, PortInUseGivesThePlatformText)
{
    auto first = listenAnywhere();
    // `first` must stay alive and listening during this call, since its port is what makes the
    // second bind fail. The outcome is then an errno value, whose text comes from the platform.
    auto second = socket_t::create_global(addressFor("localhost", first->get_local_port()).c_str(), 5);
    EXPECT_FALSE(second->is_ok());
    EXPECT_EQ(errorText(*second), strerror(EADDRINUSE));
}

TEST(socketTest, DataFlowsBothWaysAndReadStopsAtTheMinimum)
{
    Pair p;
    ASSERT_TRUE(p.client->is_ok());
    ASSERT_TRUE(p.server);
    ASSERT_TRUE(p.client->write("hello world", 11));
    char buf[64] = {};
    int n = p.server->read(buf, 11, sizeof buf);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, size_t(n)), "hello world");

    // Bytes arrive in two pieces; read returns once the minimum is there.
    // The second piece is sent once the reader has taken the first and
    // waits for more.
    ASSERT_TRUE(p.server->write("ab", 2));
    ASSERT_TRUE(testwait::until([&] { return testwait::unread(p.client->get_handle()) == 2; }));
    pid_t reader = gettid();
    std::atomic<bool> readReturned{false};
    std::thread later([&] {
        EXPECT_TRUE(testwait::until([&] {
            return readReturned
                || (testwait::asleepIn(reader, SYS_recvfrom) && testwait::unread(p.client->get_handle()) == 0);
        }));
        p.server->write("cd", 2);
    });
    n = p.client->read(buf, 4, sizeof buf);
    readReturned = true;
    later.join();
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    std::unique_ptr<char[]> peer = p.server->get_peer_name();
    ASSERT_TRUE(peer);
    EXPECT_STREQ(peer.get(), "127.0.0.1");

    // Small replies go out at once on both ends (the accepted end has it
    // from the listening socket).
    for (socket_t* s : {p.client.get(), p.server.get()}) {
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(getsockopt(s->get_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0);
    }
}

TEST(socketTest, ReadWithTimeLimitReturnsWhatArrivedWithoutError)
{
    Pair p;
    ASSERT_TRUE(p.client->write("xy", 2));
    ASSERT_TRUE(testwait::until([&] { return testwait::unread(p.server->get_handle()) == 2; }));
    char buf[16];
    int n = p.server->read(buf, 5, sizeof buf, 1);  // two bytes, then silence
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(p.server->is_ok());
    n = p.server->read(buf, 5, sizeof buf, 0);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(p.server->is_ok());
}

TEST(socketTest, PeerClosingDuringReadBreaksTheConnection)
{
    Pair p;
    ASSERT_TRUE(p.client->write("abc", 3));
    ASSERT_TRUE(testwait::until([&] { return testwait::unread(p.server->get_handle()) == 3; }));
    // The peer closes once the reader has taken what came and waits for more.
    pid_t reader = gettid();
    std::atomic<bool> readReturned{false};
    std::thread closer([&] {
        EXPECT_TRUE(testwait::until([&] {
            return readReturned
                || (testwait::asleepIn(reader, SYS_recvfrom) && testwait::unread(p.server->get_handle()) == 0);
        }));
        p.client->close();
    });
    char buf[16];
    int n = p.server->read(buf, 10, sizeof buf);
    readReturned = true;
    closer.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errorText(*p.server), "connection is broken");
}

// Connects to `port` in a thread of its own, with two attempts a minute
// apart; finish() cuts the pause between them short.
class TwoAttempts {
  public:
    explicit TwoAttempts(unsigned port)
        : address(addressFor("localhost", port)),
          connecting([this] {
              tid = gettid();
              socket = socket_t::connect(address.c_str(), socket_t::sock_global_domain, 2, 60);
              returned = true;
          })
    {}
    ~TwoAttempts() { finish(); }
    TwoAttempts(const TwoAttempts&) = delete;
    TwoAttempts& operator=(const TwoAttempts&) = delete;

    // True once the thread sleeps after its first attempt; false when it
    // returned without a pause.
    bool waitForPause() const
    {
        return testwait::until(
                   [this] { return returned || (tid != 0 && testwait::asleepIn(tid, SYS_clock_nanosleep)); })
            && !returned;
    }
    // Cuts the pause short and waits for the outcome of the second attempt.
    socket_t& finish()
    {
        if (connecting.joinable()) {
            if (waitForPause()) {
                PauseBreaker::interrupt(connecting);
            }
            connecting.join();
        }
        return *socket;
    }

    PauseBreaker breaker;
    std::string address;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::unique_ptr<socket_t> socket;
    std::thread connecting;
};

TEST(socketTest, ConnectPausesBetweenAttemptsAndGivesUpAfterTheLast)
{
    BoundPort refusing;
    TwoAttempts attempts(refusing.port);
    EXPECT_TRUE(attempts.waitForPause());  // the first attempt was refused
    socket_t& s = attempts.finish();
    EXPECT_FALSE(s.is_ok());
    EXPECT_EQ(errorText(s), "exceed limit of attempts of connection to server");

    std::string address = addressFor("localhost", refusing.port);
    auto once = socket_t::connect(address.c_str(), socket_t::sock_global_domain, 0, 60);  // one attempt, no pause
    EXPECT_EQ(errorText(*once), "exceed limit of attempts of connection to server");
}

TEST(socketTest, ConnectReachesAServerThatStartsListeningDuringThePause)
{
    BoundPort later;
    TwoAttempts attempts(later.port);
    EXPECT_TRUE(attempts.waitForPause());
    ASSERT_EQ(listen(later.fd, 1), 0);
    socket_t& s = attempts.finish();
    EXPECT_TRUE(s.is_ok()) << errorText(s);
    int accepted = accept(later.fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
}

TEST(socketTest, ClosedSocketRefusesWorkAndClosesAgain)
{
    Pair p;
    EXPECT_TRUE(p.server->shutdown());
    EXPECT_TRUE(p.server->shutdown());  // no longer open: nothing to do
    char buf[4];
    EXPECT_EQ(p.server->read(buf, 1, sizeof buf), -1);
    EXPECT_EQ(errorText(*p.server), "socket not opened");
    EXPECT_TRUE(p.server->close());
    EXPECT_TRUE(p.server->close());
    // The failed read left an error behind; a successful close() replaces it with 0.
    EXPECT_TRUE(p.server->is_ok());
    EXPECT_FALSE(p.server->write("x", 1));
    EXPECT_EQ(errorText(*p.server), "socket not opened");
    EXPECT_EQ(p.server->get_peer_name(), nullptr);
    EXPECT_EQ(p.server->accept(), nullptr);
}

TEST(socketTest, WriteToAVanishedPeerFailsWithoutSignal)
{
    Pair p;
    p.client->close();
    std::string block(1 << 16, 'x');
    bool ok = true;
    // The first write can succeed, because the system accepts the bytes before learning that the
    // peer is gone. Repeating up to 64 blocks of 64 KiB, 4 MiB in all, gives the peer's reset time
    // to arrive. The loop ends at the first failure, so the error text belongs to that write.
    for (int i = 0; i < 64 && ok; i++) {
        ok = p.server->write(block.data(), block.size());
    }
    EXPECT_FALSE(ok);
    std::string text = errorText(*p.server);
    // Which of the two errors appears depends on whether the reset is reported by the send itself
    // or was noticed before it.
    EXPECT_TRUE(text == std::string(strerror(EPIPE)) || text == std::string(strerror(ECONNRESET))) << text;
}

TEST(socketTest, CancelAcceptWakesTheAcceptingThreadAndStopsListening)
{
    auto listener = listenAnywhere();
    unsigned port = listener->get_local_port();
    std::unique_ptr<socket_t> accepted;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread acceptor([&] {
        tid = gettid();
        accepted = listener->accept();
        returned = true;
    });
    EXPECT_TRUE(testwait::until([&] { return returned || (tid != 0 && testwait::asleepIn(tid, SYS_accept4)); }));
    EXPECT_FALSE(returned);
    EXPECT_TRUE(listener->cancel_accept());
    acceptor.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(accepted, nullptr);
    EXPECT_FALSE(rawConnects("127.0.0.1", port));
    EXPECT_EQ(listener->accept(), nullptr);
    EXPECT_TRUE(listener->close());
}

TEST(socketTest, CancelAcceptOnAConnectionWakesABlockedRead)
{
    Pair p;
    pid_t reader = gettid();
    std::atomic<bool> readReturned{false};
    std::thread canceller([&] {
        EXPECT_TRUE(testwait::until([&] { return readReturned || testwait::asleepIn(reader, SYS_recvfrom); }));
        EXPECT_FALSE(readReturned);
        p.server->cancel_accept();
    });
    char buf[4];
    EXPECT_EQ(p.server->read(buf, 1, sizeof buf), -1);
    readReturned = true;
    canceller.join();
    EXPECT_TRUE(p.server->write("ok", 2));  // the sending side still works
    EXPECT_EQ(p.client->read(buf, 2, sizeof buf), 2);
}

TEST(socketDeathTest, OpenWithoutAddressIsAnInternalError)
{
    EXPECT_EXIT(win_socket(static_cast<const char*>(nullptr)).open(5), testing::ExitedWithCode(3),
                "Assertion failed: address != NULL, file net\\\\socket");
}

}  // namespace
