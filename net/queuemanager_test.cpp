// The worker pool and its event loop against raw client sockets on
// 127.0.0.1: queueing in order, workers serving at once, stopping, and
// clients that send nothing or read nothing, or keep their connection
// between requests, holding no worker.
#include "loopbacktest.h"
#include "queuemanager.h"
#include "servertest.h"
#include "testwait.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void closeGate()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = false;
}

void openGate()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    gateOpen = true;
    pageCond.notify_all();
}

// Lets one page through the closed gate.
void letOneThrough()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    passes += 1;
    pageCond.notify_all();
}

int enteredCount()
{
    std::lock_guard<std::mutex> guard(pageMutex);
    return entered;
}

bool waitUntilEntered(int n)
{
    std::unique_lock<std::mutex> lock(pageMutex);
    return pageCond.wait_for(lock, testwait::hangLimit, [n] { return entered >= n; });
}

std::string orderRequest(int id)
{
    return "GET /?page=order&id=" + std::to_string(id) + " HTTP/1.1\r\n\r\n";
}

class wwwQueueTest : public testing::Test {
  protected:
    WebFolder folder;
};

TEST_F(wwwQueueTest, ClientsBeyondTheWorkersAreQueuedAndServedInOrder)
{
    TestServer server(folder.db, 1, 8);
    closeGate();
    std::vector<LoopbackClient> clients;
    for (int id = 1; id <= 6; id++) {
        EXPECT_TRUE(clients.emplace_back(server.port).send(orderRequest(id)));
        if (id == 1) {
            EXPECT_TRUE(waitUntilEntered(1));  // the only worker is busy from here on
        } else {
            // The others wait in the listening backlog in the order they came.
            EXPECT_TRUE(testwait::until([&] { return backlogOf(server.api.listenHandle()) == unsigned(id - 1); }));
        }
    }
    openGate();
    for (LoopbackClient& client : clients) {
        EXPECT_EQ(client.readToEnd(), pageReply("done"));
    }
    EXPECT_EQ(servedOrder, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_F(wwwQueueTest, OneThreadAndOneConnectionServeStrictlyInTurn)
{
    TestServer server(folder.db, 1, 1);
    closeGate();
    std::vector<std::thread> clients;
    std::vector<std::string> replies(4);
    for (int i = 0; i < 4; i++) {
        clients.emplace_back([&, i] { replies[size_t(i)] = roundTrip(server.port, orderRequest(i)); });
    }
    // At each turn one request is in its page and the others wait, unaccepted.
    for (int turn = 1; turn <= 4; turn++) {
        bool reached = testwait::until(
            [&] { return enteredCount() == turn && backlogOf(server.api.listenHandle()) == unsigned(4 - turn); });
        EXPECT_TRUE(reached) << "turn " << turn;
        letOneThrough();
    }
    openGate();
    for (std::thread& t : clients) {
        t.join();
    }
    for (const std::string& reply : replies) {
        EXPECT_EQ(reply, pageReply("done"));
    }
    EXPECT_EQ(maxActive, 1);
    EXPECT_EQ(servedOrder.size(), 4u);
}

TEST_F(wwwQueueTest, SeveralWorkersServeAtOnce)
{
    TestServer server(folder.db, 3, 8);
    closeGate();
    std::vector<LoopbackClient> clients;
    for (int id = 1; id <= 3; id++) {
        EXPECT_TRUE(clients.emplace_back(server.port).send(orderRequest(id)));
    }
    EXPECT_TRUE(waitUntilEntered(3));
    openGate();
    for (LoopbackClient& client : clients) {
        EXPECT_EQ(client.readToEnd(), pageReply("done"));
    }
    EXPECT_EQ(maxActive, 3);
}

TEST_F(wwwQueueTest, AHandlerAskingToStopEndsTheService)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    ASSERT_TRUE(api.open("localhost:0"));
    unsigned port = api.getPort();
    {
        QueueManager manager(api, folder.db, 3, 4);
        std::thread acceptor([&] { manager.handle(); });
        EXPECT_EQ(roundTrip(port, "GET /?page=stop HTTP/1.1\r\n\r\n"), pageReply("bye"));
        acceptor.join();  // handle returned by itself
        EXPECT_FALSE(LoopbackClient(port).connected());
    }  // the workers are joined here
}

TEST_F(wwwQueueTest, StopInterruptsAClientThatSendsNothing)
{
    std::unique_ptr<LoopbackClient> client;
    {
        TestServer server(folder.db, 1, 2);
        client = std::make_unique<LoopbackClient>(server.port);
        ASSERT_TRUE(client->connected());
        EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == 1; }));  // the server waits for it
    }  // stop, then join: returns although the client stays silent
    EXPECT_EQ(client->readToEnd(), "");
}

TEST_F(wwwQueueTest, IdleClientsHoldNoWorker)
{
    TestServer server(folder.db, 2, 4);  // no deadline: they would stay for good
    std::vector<LoopbackClient> idle;
    for (int i = 0; i < 12; i++) {  // more than the workers and the connections
        LoopbackClient& client = idle.emplace_back(server.port);
        if (i % 2 == 0) {
            EXPECT_TRUE(client.send("GET /?page=query HTTP/1.1\r\nHost"));  // and half a head
        }
    }
    // The server holds them all (the silent ones once the system hands them over).
    EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == idle.size(); }));
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
    }
    EXPECT_TRUE(idle[0].send(": x\r\n\r\n"));  // a slow client is still served once its request is whole
    EXPECT_EQ(idle[0].readToEnd(), pageReply("<p>query</p>"));
}

const char keptQuery[] = "GET /?page=query HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";

TEST_F(wwwQueueTest, KeptConnectionsWaitingForTheirNextRequestHoldNoWorker)
{
    const std::string reply = pageReply("<p>query</p>", true);
    std::vector<LoopbackClient> kept;
    {
        TestServer server(folder.db, 1, 2, true);  // one worker, no deadline
        for (int i = 0; i < 6; i++) {  // each waits for its next request once answered
            LoopbackClient& client = kept.emplace_back(server.port);
            EXPECT_TRUE(client.send(keptQuery));
            EXPECT_EQ(client.readReply(), reply) << i;
        }
        EXPECT_TRUE(testwait::until([&] { return server.manager->clientsReading() == kept.size(); }));
        EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"), reply);

        // Next requests: whole, two at once, in pieces, and one that ends the connection.
        EXPECT_TRUE(kept[5].send(keptQuery));
        EXPECT_EQ(kept[5].readReply(), reply);
        EXPECT_TRUE(kept[4].send(std::string(keptQuery) + keptQuery));
        EXPECT_EQ(kept[4].readReply(), reply);
        EXPECT_EQ(kept[4].readReply(), reply);
        EXPECT_TRUE(kept[3].send("GET /?page=query HTTP/1.1\r\nConn"));
        EXPECT_TRUE(kept[3].send("ection: keep-alive\r\n\r\n"));
        EXPECT_EQ(kept[3].readReply(), reply);
        EXPECT_TRUE(kept[2].send("GET /?page=query HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(kept[2].readToEnd(), reply);
        for (int i : {5, 4, 3}) {  // each waits again
            EXPECT_TRUE(kept[size_t(i)].send(keptQuery));
            EXPECT_EQ(kept[size_t(i)].readReply(), reply) << i;
        }
    }  // stop: the waiting connections are closed
    for (LoopbackClient& client : kept) {
        EXPECT_EQ(client.readToEnd(), "");
    }
}

TEST_F(wwwQueueTest, AKeptConnectionSilentForTheTimeLimitIsAnsweredAndClosed)
{
    TestServer server(folder.db, 1, 2, true, 1);
    LoopbackClient client(server.port);
    EXPECT_TRUE(client.send(keptQuery));
    EXPECT_EQ(client.readReply(), pageReply("<p>query</p>", true));
    EXPECT_EQ(client.readToEnd(), errorReply("408 Request Timeout"));
}

// A client that asks for a reply of `replySize` bytes and does not read it:
// with a receive buffer as small as the system allows, the reply waits at
// the server.
LoopbackClient& addNonReadingClient(std::vector<LoopbackClient>& clients, unsigned port, size_t replySize)
{
    LoopbackClient& client = clients.emplace_back(port, 4096);
    EXPECT_TRUE(client.send("GET /?page=size&n=" + std::to_string(replySize) + " HTTP/1.1\r\n\r\n"));
    return client;
}

TEST_F(wwwQueueTest, ClientsThatDoNotReadAreCutOffAndHoldNoWorker)
{
    const size_t big = 8 << 20;
    std::vector<LoopbackClient> stalled;
    stalled.reserve(4);  // the clients stay where they are while the lambdas below look at them
    {
        TestServer server(folder.db, 1, 2, false, -1, 1);
        for (int i = 0; i < 3; i++) {
            addNonReadingClient(stalled, server.port, big);
        }
        for (const LoopbackClient& client : stalled) {  // each reply has been made and is on its way
            EXPECT_TRUE(testwait::until([&] { return client.readable(); }));
        }
        // The only worker and both connections are free for others meanwhile.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(roundTrip(server.port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
        }
        // Taking nothing for the send limit: the reply is dropped and the connection reset.
        EXPECT_TRUE(testwait::until([&] { return stalled[0].resetByServer(); }));
        std::string got = stalled[0].readToEnd();
        EXPECT_LT(got.size(), big);
        EXPECT_EQ(got.compare(0, 33, pageReply("").substr(0, 33)), 0);

        LoopbackClient& last = addNonReadingClient(stalled, server.port, big);
        EXPECT_TRUE(testwait::until([&] { return last.readable(); }));
    }  // stop: does not wait for the client that does not read
    for (LoopbackClient& client : stalled) {
        EXPECT_LT(client.readToEnd().size(), big);
    }
}

}  // namespace
