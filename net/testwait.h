// For the tests of this folder: waiting for something a test can observe (a
// count reached, a thread asleep in a given system call, bytes arrived),
// never for a length of time. The time limit only turns a hang into a
// failure, so it is far longer than anything a loaded machine needs.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

namespace testwait {

constexpr std::chrono::seconds hangLimit{60};

// Polls `condition` until it holds; false when the hang limit came first.
template <class Condition>
bool until(Condition condition)
{
    auto end = std::chrono::steady_clock::now() + hangLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // paces the polling only
    }
    return true;
}

// True while thread `tid` of this process sleeps inside the system call
// `number` (a SYS_ constant): a thread blocked in accept() or recv(), or
// pausing in sleep(), shows it in its /proc entry.
inline bool asleepIn(pid_t tid, long number)
{
    std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')');  // the state follows the parenthesised name
    if (name == std::string::npos || name + 2 >= line.size() || line[name + 2] != 'S') {
        return false;
    }
    std::ifstream syscall(task + "/syscall");
    long current = -1;
    return bool(syscall >> current) && current == number;  // "running" reads as no number
}

// Bytes received on `fd` and not read yet.
inline int unread(int fd)
{
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace testwait
