// For the tools' tests: runs a real program with its output captured.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs argv[0] with its arguments in `cwd` (unless empty), standard input
// from the file `input` (or /dev/null), and at most `fileLimit` bytes per
// written file when it is not 0. Standard output goes to the file `output`
// when one is named (such as /dev/full), and is captured otherwise.
inline ToolRun runTool(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "",
                       rlim_t fileLimit = 0, const std::string& output = "")
{
    char outPath[] = "/tmp/toolrun-out-XXXXXX";
    char errPath[] = "/tmp/toolrun-err-XXXXXX";
    int out = mkstemp(outPath);
    int err = mkstemp(errPath);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(output.empty() ? out : open(output.c_str(), O_WRONLY), 1);
        dup2(err, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        if (fileLimit != 0) {
            struct rlimit lim = {fileLimit, fileLimit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    close(err);
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readWholeFile(outPath);
    run.err = readWholeFile(errPath);
    unlink(outPath);
    unlink(errPath);
    return run;
}
