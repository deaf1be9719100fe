// The static files copied into a data folder: what it lacks and the links of
// older packages become copies; the folder's own files and links stay.
#include "staticFiles.h"
#include "testkit/testkit.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads in binary so that the picture's bytes compare exactly; a file that cannot be opened gives
// "".
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A share folder laid out as the package installs it, with both files.
struct Installed {
    // Must stay before `web`, whose initializer uses it: members are initialized in the order of
    // their declaration.
    TempDir root;
    std::string web = root.path("usr/share/firmbook/web");
    Installed()
    {
        fs::create_directories(web);
        std::ofstream(web + "/index.html") << "<html>installed</html>";
        // The length is given because the bytes hold a NUL: without it the string would end after
        // three bytes instead of ten.
        std::ofstream(web + "/header.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\0jpeg\xFF\xD9", 10);
    }
};

TEST(StaticFiles, TheFolderGetsCopiesOfWhatItLacksOrOnlyLinksTo)
{
    Installed share;
    struct Case {
        const char* what;
        // Prepares the fresh folder before the copy runs.
        std::function<void(const std::string& folder)> before;
        std::string index;  // what index.html holds after
        bool indexIsLink;
    } cases[] = {
        {"an empty folder", [](const std::string&) {}, "<html>installed</html>", false},
        {"an older package's link",
         [&](const std::string& f) { fs::create_symlink(share.web + "/index.html", f + "/index.html"); },
         "<html>installed</html>", false},
        {"an older package's link, left dangling",
         [](const std::string& f) { fs::create_symlink("/nowhere/share/firmbook/web/index.html", f + "/index.html"); },
         "<html>installed</html>", false},
        {"the folder's own page", [](const std::string& f) { std::ofstream(f + "/index.html") << "own"; }, "own",
         false},
        {"the folder's own link",
         [](const std::string& f) {
             std::ofstream(f + "/mine.html") << "mine";
             // The target "mine.html" lacks the share folder's ending, so the link counts as the
             // folder's own and stays; reading index.html through it gives "mine".
             fs::create_symlink("mine.html", f + "/index.html");
         },
         "mine", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        c.before(folder.str());
        EXPECT_TRUE(copyStaticFiles(share.web, folder.str()).empty());
        EXPECT_EQ(contents(folder.path("index.html")), c.index);
        EXPECT_EQ(fs::is_symlink(folder.path("index.html")), c.indexIsLink);
        EXPECT_EQ(contents(folder.path("header.jpg")), contents(share.web + "/header.jpg"));
        // mkostemp creates the temporary file readable by its owner alone, so this holds only
        // because copyFile sets mode 0644 before the rename.
        EXPECT_EQ(fs::status(folder.path("header.jpg")).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        size_t entries = std::distance(fs::directory_iterator(folder.str()), fs::directory_iterator());
        // index.html and header.jpg make two entries; the case with its own link also has
        // mine.html. A leftover temporary file would add one more.
        EXPECT_EQ(entries, c.indexIsLink ? 3u : 2u) << "no temporary file is left";
    }
}

// A missing source is skipped silently, while a target folder that does not exist gives a message
// for each file: one failure does not stop the loop.
TEST(StaticFiles, NothingToCopyFromAndAFolderThatCannotTakeThem)
{
    TempDir folder;
    EXPECT_TRUE(copyStaticFiles(folder.path("no-share"), folder.str()).empty()) << "a build tree has no share folder";
    EXPECT_FALSE(fs::exists(folder.path("index.html")));

    Installed share;
    std::vector<std::string> problems = copyStaticFiles(share.web, folder.path("missing"));
    // ASSERT ends the test here on a wrong count, so problems[0] below is never read from an empty
    // vector.
    ASSERT_EQ(problems.size(), 2u);
    // Messages follow the order of staticFileNames, so index.html comes first, and they name the
    // target, not the temporary file.
    EXPECT_NE(problems[0].find("cannot write " + folder.path("missing/index.html")), std::string::npos) << problems[0];
}

TEST(StaticFiles, TheInstalledFolderLiesBesideTheProgramsFolder)
{
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The ".." is compared as text, unresolved: a program in /x/bin/ gives
    // "/x/bin/../share/firmbook/web".
    EXPECT_EQ(installedStaticFolder(), self.substr(0, self.rfind('/') + 1) + "../share/firmbook/web");
}

}  // namespace
