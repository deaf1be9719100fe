/*
 * Runs test bodies in forked children, passes 32-bit values through a pipe, and creates, frees and
 * probes raw database records. A pid from forkChild goes to either waitChild or killChild, once,
 * since both reap the child. createRecord stores the size in the record header, where
 * removeRawRecord reads it back to know how much to free.
 */
#include "testkit/testkit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/zelvo-test-XXXXXX";
    dir = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

pid_t forkChild(const std::function<int()>& body)
{
    // Text still buffered here would be copied into the child and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        std::_Exit(body());
    }
    return pid;
}

int waitChild(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void killChild(pid_t pid)
{
    kill(pid, SIGKILL);
    waitChild(pid);
}

Pipe::Pipe()
{
    if (pipe(fds) != 0) {
        abort();
    }
}

Pipe::~Pipe()
{
    close(fds[0]);
    close(fds[1]);
}

bool waitFor(const std::function<bool()>& done)
{
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
    // The condition is tested before the clock, so it gets one more look after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

void Pipe::send(uint32_t value)
{
    ssize_t n = write(fds[1], &value, sizeof value);
    (void)n;
}

bool Pipe::receive(uint32_t& value, int timeoutMs)
{
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    return read(fds[0], &value, sizeof value) == sizeof value;
}

oid_t TestDatabase::createRecord(size_t size)
{
    oid_t oid = allocateId();
    offs_t pos = allocateSpace(size);
    currIndex[oid] = pos;
    // Zeroing comes first, or it would wipe the size set below.
    memset(baseAddr + pos, 0, size);
    reinterpret_cast<dbRecord*>(baseAddr + pos)->size = uint32_t(size);
    return oid;
}

void TestDatabase::removeRawRecord(oid_t oid)
{
    offs_t pos = currIndex[oid];
    size_t size = reinterpret_cast<dbRecord*>(baseAddr + pos)->size;
    if (storage().isCommittedVersion(oid)) {
        privatizeBitmap(pos, size);  // commit frees the committed place
    } else {
        freeSpace(pos, size);
    }
    freeId(oid);
}

bool TestDatabase::isAllocated(offs_t pos)
{
    size_t q = pos / dbAllocationQuantum;
    const byte* bm = getInternal(oid_t(q / (dbPageSize * 8) + dbFirstBitmapPageId));
    // Quantum 13 is bit 5 of byte 1 in the first bitmap page.
    return bm[(q % (dbPageSize * 8)) / 8] & (1 << (q % 8));
}

std::string checkDatabase(dbDatabase& db)
{
    std::string problems;
    db.checkIntegrity(problems);
    return problems;
}
