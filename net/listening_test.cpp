// Where a listening socket says it listens: from the address text, and from
// the socket once bound.
#include "socket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the description made from the address text alone, with no socket opened.
TEST(listeningTest, AddressTextsAreDescribedAsTheSocketBindsThem)
{
    struct {
        const char* address;
        const char* described;
    } cases[] = {
        {"localhost:8001", "every network interface, port 8001"},
        {"LocalHost:8001", "every network interface, port 8001"},
        {":8001", "every network interface, port 8001"},
        {"0.0.0.0:80", "every network interface, port 80"},
        {"127.0.0.1:8001", "127.0.0.1 (this computer only), port 8001"},
        {"127.1.2.3:9", "127.1.2.3 (this computer only), port 9"},
        {"192.0.2.5:8001", "192.0.2.5, port 8001"},
        {"www.example.com:8080", "www.example.com, port 8080"},
        {"8001", "8001 (not an address: host:port)"},
        {"localhost:80x", "localhost:80x (not an address: host:port)"},
        {"localhost:65536", "localhost:65536 (not an address: host:port)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeListeningAddress(c.address), c.described) << c.address;
    }
}

TEST(listeningTest, ABoundSocketSaysWhereItListens)
{
    // Port 0 lets the system choose a free port, so the test cannot collide with a port in use.
    for (const char* address : {":0", "127.0.0.1:0"}) {
        std::unique_ptr<socket_t> s = socket_t::create_global(address, 5);
        ASSERT_TRUE(s->is_ok()) << address;
        // The chosen port is known only after binding, so the expected text is built from the
        // socket's own answer.
        std::string port = std::to_string(s->get_local_port());
        std::string expected = std::string(address) == ":0" ? "every network interface, port " + port
                                                            : "127.0.0.1 (this computer only), port " + port;
        EXPECT_EQ(describeListening(s->get_local_host(), s->get_local_port()), expected);
    }
}

}  // namespace
