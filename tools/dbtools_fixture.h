// What the tests of the database tools share: the programs under test, a
// folder with a Firmbook database made by firmbook-seed, and helpers that
// read the programs' verdicts.
#pragma once

#include "testkit/testkit.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace dbtools {

inline const std::string copyTool = ZELVO_COPY_PATH;
inline const std::string dumpTool = ZELVO_DUMP_PATH;
inline const std::string loadTool = ZELVO_LOAD_PATH;
inline const std::string checkTool = ZELVO_CHECK_PATH;
inline const std::string seedTool = FIRMBOOK_SEED_PATH;
inline const std::string statTool = ZELVO_STAT_PATH;

inline off_t fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// firmbook.zdb in `dir`, with `n` more generated companies.
inline void seed(const TempDir& dir, int n)
{
    ToolRun r = runTool({seedTool, std::to_string(n)}, dir.str());
    ASSERT_EQ(0, r.status) << r.err;
}

inline std::string dumpOf(const std::string& path)
{
    ToolRun r = runTool({dumpTool, path});
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

// The checker finds the file sound and clean (not left dirty).
inline void expectSoundAndClean(const std::string& path)
{
    ToolRun r = runTool({checkTool, path});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(", clean")) << r.out;
}

// The "rows" of table `name` in a dump.
inline long rowsInDump(const std::string& dump, const std::string& name)
{
    std::string key = "{\"table\":\"" + name + "\",\"rows\":";
    size_t at = dump.find(key);
    return at == std::string::npos ? -1 : std::stol(dump.substr(at + key.size()));
}

}  // namespace dbtools
