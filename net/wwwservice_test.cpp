// The service procedure and its control: an address it cannot open, and a
// service stopped before it started and while it serves.
#include "loopbacktest.h"
#include "servertest.h"
#include "testwait.h"
#include "wwwservice.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

class wwwServiceTest : public testing::Test {
  protected:
    WebFolder folder;
};

TEST_F(wwwServiceTest, ServeProcedureReportsAnAddressItCannotOpen)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    testing::internal::CaptureStderr();
    WWWserve(api, folder.db, "8001");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WWWapi::open: create socket failed: bad address\nFailed to open WWW session\n");
}

TEST_F(wwwServiceTest, ServeProcedureStopsThroughItsControl)
{
    HTTPapi api(folder.db, testPageCount, testPages);
    WWWserviceControl early;
    early.stop();  // before the service started: it ends at once
    WWWserve(api, folder.db, "localhost:0", &early);
    EXPECT_EQ(early.port(), 0u);

    WWWserviceControl control;
    std::thread serverThread([&] { WWWserve(api, folder.db, "localhost:0", &control); });
    EXPECT_TRUE(testwait::until([&] { return control.port() != 0; }));
    unsigned port = control.port();
    if (port != 0) {
        EXPECT_EQ(roundTrip(port, "GET /?page=query HTTP/1.1\r\n\r\n"), pageReply("<p>query</p>"));
    }
    control.stop();
    serverThread.join();  // the procedure returned
    EXPECT_EQ(control.port(), 0u);
    if (port != 0) {
        EXPECT_FALSE(LoopbackClient(port).connected());  // and its port is closed
    }
}

}  // namespace
