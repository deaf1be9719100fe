// Installation settings: compiled-in defaults, and a settings file that
// overrides some of them.
#include "settings.h"
#include "testkit/testkit.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

// Nothing creates the file in the temporary folder, so the reading loop never runs and the
// defaults come back.
TEST(Settings, DefaultsWithoutAFile)
{
    TempDir dir;
    InstallationSettings s = loadSettings(dir.path("firmbook.conf"));
    InstallationSettings defaults;
    EXPECT_EQ(s.mailHost, defaults.mailHost);
    EXPECT_EQ(s.mailPort, 25);
    EXPECT_EQ(s.logoLinkUrl, defaults.logoLinkUrl);
    EXPECT_FALSE(s.letter.empty());
}

TEST(Settings, FileOverridesWhatItGivesAndSkipsWhatItCannotRead)
{
    TempDir dir;
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // and closed before loadSettings opens it.
    std::ofstream(dir.path("firmbook.conf")) << "# installation\n"
                                                "\n"
                                                "  mailHost =  smtp.example.org  \n"
                                                "mailPort = 2525\n"
                                                "letter = <p>line one</p>\\n<p>back\\\\slash</p>\n"
                                                "contactEmail=help@example.org\n"
                                                "colour = blue\n"
                                                "no equals sign here\n"
                                                "mailPort = 99999\n"
                                                "makerYear = 1999\n"
                                                "makerLogo = logo.png\n";
    // Has to start before loading, which is when the reports are printed.
    testing::internal::CaptureStderr();
    InstallationSettings s = loadSettings(dir.path("firmbook.conf"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.mailHost, "smtp.example.org");
    // The later "mailPort = 99999" is refused and does not disturb the value already taken.
    EXPECT_EQ(s.mailPort, 2525);
    // The file itself holds a backslash with "n" and a double backslash; they come back as a line
    // break and a single backslash.
    EXPECT_EQ(s.letter, "<p>line one</p>\n<p>back\\slash</p>");
    EXPECT_EQ(s.contactEmail, "help@example.org");
    // Both addresses have the same default, so this shows that overriding contactEmail leaves
    // makerEmail alone.
    EXPECT_EQ(s.makerEmail, InstallationSettings().makerEmail);
    EXPECT_EQ(s.makerYear, "1999");
    EXPECT_EQ(s.makerLogo, "logo.png");
    // The seventh line, with the comment and the empty line counted.
    EXPECT_NE(err.find(":7: setting skipped: colour = blue"), std::string::npos) << err;
    EXPECT_NE(err.find(":8: setting skipped: no equals sign here"), std::string::npos) << err;
    EXPECT_NE(err.find(":9: setting skipped: mailPort = 99999"), std::string::npos) << err;
}

}  // namespace
