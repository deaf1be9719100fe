// TCP sockets against real sockets on the loopback interface.
#include "socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

// A port on which nobody listens: bound once, never listened on, released.
unsigned unusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still 0 here, which makes bind() pick a free one; getsockname() then
    // overwrites `a` with the number chosen. As no connection ever used the port, it can be bound
    // again right after close().
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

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
    // The minimum of 11 makes read() wait for the whole text even if TCP delivers it in parts; a
    // minimum of 1 could return fewer bytes.
    int n = p.server->read(buf, 11, sizeof buf);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, size_t(n)), "hello world");

    // Bytes arrive in two pieces; read returns once the minimum is there.
    ASSERT_TRUE(p.server->write("ab", 2));
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.server->write("cd", 2);
    });
    // With "ab" already sent, the minimum of 4 keeps read() waiting about 50 ms for "cd": 2 + 2 =
    // 4 bytes, well below the maximum of 64.
    n = p.client->read(buf, 4, sizeof buf);
    // Join before any check that could leave the test, because destroying a joinable thread ends
    // the process and the thread uses `p` by reference.
    later.join();
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    std::unique_ptr<char[]> peer = p.server->get_peer_name();
    ASSERT_TRUE(peer);
    EXPECT_STREQ(peer.get(), "127.0.0.1");
}

TEST(socketTest, ReadWithTimeLimitReturnsWhatArrivedWithoutError)
{
    Pair p;
    ASSERT_TRUE(p.client->write("xy", 2));
    char buf[16];
    int n = p.server->read(buf, 5, sizeof buf, 1);  // two bytes, then silence
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(p.server->is_ok());
    // A limit of 0 seconds only looks at what is there. The result 0 means that nothing had
    // arrived, not that the peer closed, which would give -1.
    n = p.server->read(buf, 5, sizeof buf, 0);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(p.server->is_ok());
}

TEST(socketTest, PeerClosingDuringReadBreaksTheConnection)
{
    Pair p;
    ASSERT_TRUE(p.client->write("abc", 3));
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.client->close();
    });
    char buf[16];
    // Three bytes arrive, seven short of the minimum, and then the stream ends. The result is -1
    // and not 3: a partial count is returned only when time runs out.
    int n = p.server->read(buf, 10, sizeof buf);
    closer.join();
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errorText(*p.server), "connection is broken");
}

TEST(socketTest, ConnectGivesUpAfterItsAttempts)
{
    std::string address = addressFor("localhost", unusedPort());
    auto start = std::chrono::steady_clock::now();
    auto s = socket_t::connect(address.c_str(), socket_t::sock_global_domain, 2, 1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(s->is_ok());
    EXPECT_EQ(errorText(*s), "exceed limit of attempts of connection to server");
    EXPECT_GE(elapsed, std::chrono::seconds(1));  // one pause between the two attempts

    s = socket_t::connect(address.c_str(), socket_t::sock_global_domain, 0, 5);  // still one attempt, no pause
    EXPECT_EQ(errorText(*s), "exceed limit of attempts of connection to server");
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
    bool returned = false;
    std::thread acceptor([&] {
        accepted = listener->accept();
        returned = true;
    });
    // Gives the thread time to block in accept(), so that the cancel has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(listener->cancel_accept());
    // After join() the main thread may read `accepted` and `returned` without a lock.
    acceptor.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(accepted, nullptr);
    // The listener's descriptor is still open at this point, so the refusal comes from the cancel
    // and not from close().
    EXPECT_FALSE(rawConnects("127.0.0.1", port));
    EXPECT_EQ(listener->accept(), nullptr);
    EXPECT_TRUE(listener->close());
}

TEST(socketTest, CancelAcceptOnAConnectionWakesABlockedRead)
{
    Pair p;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        p.server->cancel_accept();
    });
    char buf[4];
    EXPECT_EQ(p.server->read(buf, 1, sizeof buf), -1);
    canceller.join();
    EXPECT_TRUE(p.server->write("ok", 2));  // the sending side still works
    EXPECT_EQ(p.client->read(buf, 2, sizeof buf), 2);
}

TEST(socketDeathTest, OpenWithoutAddressIsAnInternalError)
{
    // The statement runs in a child process, so its exit with code 3 does not end the test
    // program. The text is a regular expression: four backslashes in the source become two in the
    // pattern, which match one in the output.
    EXPECT_EXIT(win_socket(static_cast<const char*>(nullptr)).open(5), testing::ExitedWithCode(3),
                "Assertion failed: address != NULL, file engine\\\\w32sock");
}

}  // namespace
