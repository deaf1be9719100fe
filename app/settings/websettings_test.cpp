// The web's limits as firmbook.conf gives them, and as the pages receive them.
#include "settings.h"
#include "testkit/testkit.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// Loads WebSettings from a firmbook.conf in a temporary directory in four rounds: no file, good
// lines followed by bad ones, a mode in mixed case, and proxies that are not addresses. Opening
// the stream truncates the file, so a round sees just its own text. Where warnings are checked,
// stderr is captured only around the load and searched for the place and text of the offending
// line.
TEST(WebLimitSettings, DefaultsAndWhatTheFileGives)
{
    TempDir dir;
    WebSettings defaults = webSettingsOf(loadSettings(dir.path("firmbook.conf")));
    EXPECT_EQ(defaults.insertionsPerClientPerHour, 30);
    EXPECT_EQ(defaults.insertionsPerHour, 300);
    EXPECT_EQ(defaults.maxDatabaseMegabytes, 1024);
    EXPECT_EQ(defaults.maxRequestBytes, 65536);
    EXPECT_TRUE(defaults.trustedProxies.empty());
    EXPECT_EQ(defaults.webInsertions, WebSettings::Insertions::open);

    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the load reads it. The last three lines give keys set above a second time, with
    // values to be refused.
    std::ofstream(dir.path("firmbook.conf")) << "insertionsPerClientPerHour = 0\n"
                                                "insertionsPerHour = 1000\n"
                                                "maxDatabaseMegabytes = 64\n"
                                                "maxRequestBytes = 8192\n"
                                                "trustedProxies = 127.0.0.1, 10.0.0.2  10.0.0.3\n"
                                                "webInsertions = held\n"
                                                "contactEmail = help@example.org\n"
                                                "insertionsPerHour = -1\n"
                                                "maxRequestBytes = 99999999999\n"
                                                "webInsertions = sometimes\n";
    testing::internal::CaptureStderr();
    WebSettings s = webSettingsOf(loadSettings(dir.path("firmbook.conf")));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.insertionsPerClientPerHour, 0);
    // The first value stands: the later -1 neither replaces it nor brings back the default of 300.
    EXPECT_EQ(s.insertionsPerHour, 1000);
    EXPECT_EQ(s.maxDatabaseMegabytes, 64);
    EXPECT_EQ(s.maxRequestBytes, 8192);
    // A comma, blanks or both part two entries, and the double blank makes no empty one.
    EXPECT_EQ(s.trustedProxies, (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(s.webInsertions, WebSettings::Insertions::held);
    EXPECT_EQ(s.contactEmail, "help@example.org");
    EXPECT_NE(err.find(":8: setting skipped: insertionsPerHour = -1"), std::string::npos) << err;
    EXPECT_NE(err.find(":9: setting skipped: maxRequestBytes = 99999999999"), std::string::npos) << err;
    EXPECT_NE(err.find(":10: setting skipped: webInsertions = sometimes"), std::string::npos) << err;

    std::ofstream(dir.path("firmbook.conf")) << "webInsertions = Closed\n";
    EXPECT_EQ(webSettingsOf(loadSettings(dir.path("firmbook.conf"))).webInsertions,
              WebSettings::Insertions::closed);

    // A proxy named, or given as a network, matches no peer: the file says so.
    std::ofstream(dir.path("firmbook.conf")) << "trustedProxies = ::1 localhost,10.0.0.0/8\n";
    testing::internal::CaptureStderr();
    s = webSettingsOf(loadSettings(dir.path("firmbook.conf")));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.trustedProxies, (std::vector<std::string>{"::1", "localhost", "10.0.0.0/8"}));
    EXPECT_NE(err.find(":1: not an address, no proxy trusted by it: localhost\n"), std::string::npos) << err;
    EXPECT_NE(err.find(":1: not an address, no proxy trusted by it: 10.0.0.0/8\n"), std::string::npos) << err;
    // An IPv6 address is accepted without a warning, while the two entries beside it are kept but
    // reported.
    EXPECT_EQ(err.find("trusted by it: ::1"), std::string::npos) << err;
}

}  // namespace
