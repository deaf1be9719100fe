// The server independent of the protocol: dispatch to the page or route
// a request names, with the handler's own context, and the commit after it.
#include "httpapi.h"
#include "loopbacktest.h"
#include "servertest.h"
#include "storage/lock.h"
#include "storage/store.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string replyOf(const WWWconnection& con)
{
    return std::string(con.getReply(), con.getReplyLength());
}

class wwwApiTest : public testing::Test {
  protected:
    WebFolder folder;
};

TEST_F(wwwApiTest, DispatchCommitsTheHandlersTransaction)
{
    TestServer server(folder.db);
    EXPECT_EQ(roundTrip(server.port, "GET /?page=write HTTP/1.1\r\n\r\n"), pageReply("written"));
    ASSERT_EQ(dbStoreOf(folder.db).getMonitor()->nWriters, 0);  // else the next line would wait forever
    ASSERT_TRUE(folder.db.beginTransaction(true));              // the write lock is free again
    folder.db.commit();
}

// Writes the text its row was built with.
bool contextPage(WWWconnection& con, void* context)
{
    literal(con, static_cast<const char*>(context));
    return true;
}

TEST_F(wwwApiTest, EachRowHandsItsOwnContextToTheHandler)
{
    char first[] = "first", second[] = "second", routed[] = "routed";
    WWWpage pages[] = {{"a", contextPage, first}, {"b", contextPage, second}};
    const WWWroute routes[] = {{"/r", contextPage, routed}};
    HTTPapi api(folder.db, 2, pages);
    api.setRoutes(routes, 1);
    WWWconnection con;
    EXPECT_TRUE(api.dispatch(con, "b"));
    EXPECT_EQ(replyOf(con), "second");
    con.reset();
    EXPECT_TRUE(api.dispatch(con, "a"));
    EXPECT_EQ(replyOf(con), "first");
    con.reset();
    ASSERT_NE(api.findRoute("/r/x", 4), nullptr);
    EXPECT_TRUE(api.dispatch(con, *api.findRoute("/r/x", 4)));
    EXPECT_EQ(replyOf(con), "routed");
}

}  // namespace
