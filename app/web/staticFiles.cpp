#include "staticFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const std::vector<std::string> staticFileNames = {"index.html", "header.jpg"};

namespace {

// The file descriptor of an open file, closed with its owner.
class Descriptor {
  public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    // Closes now; false when closing reported a write error.
    bool close()
    {
        int result = ::close(fd);
        fd = -1;
        return result == 0;
    }

  private:
    int fd;
};

// Whether `target` is a symbolic link to the share folder's file `name`, as
// older packages made it (an absolute path ending in share/firmbook/web/name).
bool isPackageLink(const std::string& target, const std::string& name)
{
    char text[PATH_MAX];
    ssize_t n = readlink(target.c_str(), text, sizeof text - 1);
    if (n <= 0) {
        return false;
    }
    std::string link(text, size_t(n));
    std::string tail = "/share/firmbook/web/" + name;
    return link.size() > tail.size() && link.compare(link.size() - tail.size(), tail.size(), tail) == 0;
}

std::string failure(const std::string& what, int err)
{
    return what + ": " + strerror(err);
}

// Writes all of `data`; false with errno set when it could not.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        data += n > 0 ? n : 0;
        size -= n > 0 ? size_t(n) : 0;
    }
    return true;
}

// Copies `source` to `target` through a temporary file beside it; returns
// the failure, or "" when done.
std::string copyFile(const std::string& source, const std::string& target)
{
    Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        return failure("cannot read " + source, errno);
    }
    std::string temporary = target + ".XXXXXX";
    Descriptor out(mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) {
        return failure("cannot write " + target, errno);
    }
    char buffer[65536];
    bool ok = true;
    for (ssize_t n = 1; ok && n > 0;) {
        n = read(in.get(), buffer, sizeof buffer);
        ok = n >= 0 && writeAll(out.get(), buffer, size_t(n));
    }
    ok = ok && fchmod(out.get(), 0644) == 0 && fsync(out.get()) == 0;
    ok = out.close() && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        int err = errno;
        unlink(temporary.c_str());
        return failure("cannot copy " + source + " to " + target, err);
    }
    return "";
}

}  // namespace

std::string installedStaticFolder()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return "";
    }
    std::string path(exe, size_t(n));
    return path.substr(0, path.rfind('/') + 1) + FIRMBOOK_STATIC_FROM_BIN;
}

std::vector<std::string> copyStaticFiles(const std::string& from, const std::string& folder)
{
    std::vector<std::string> problems;
    if (from.empty()) {  // the program's own folder is unknown: "/name" is no share folder's file
        return problems;
    }
    for (const std::string& name : staticFileNames) {
        std::string source = from + "/" + name;
        std::string target = folder + "/" + name;
        struct stat s;
        bool present = lstat(target.c_str(), &s) == 0;
        if ((present && !(S_ISLNK(s.st_mode) && isPackageLink(target, name))) || access(source.c_str(), F_OK) != 0) {
            continue;
        }
        std::string problem = copyFile(source, target);
        if (!problem.empty()) {
            problems.push_back(problem);
        }
    }
    return problems;
}
