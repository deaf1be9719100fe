#include "staticfile.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct WebFileType {
    const char* extension;  // with its dot, compared without regard to case
    const char* contentType;
};

const WebFileType webFileTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".webp", "image/webp"},
};

// Whether `name` holds ".zdb" in any letter case: the database file and
// every companion of it stay private even if a name ends in a web type.
bool namesDatabaseFile(const char* name)
{
    for (const char* p = name; *p != '\0'; p++) {
        if (strncasecmp(p, ".zdb", 4) == 0) {
            return true;
        }
    }
    return false;
}

// The content type of the last segment of `path`, or null when that file may
// not be served.
const char* servedType(const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    return namesDatabaseFile(name) ? nullptr : staticContentType(name);
}

// True when [target, target + length) is a relative path without a ".."
// segment and without control bytes.
bool plainRelativePath(const char* target, size_t length)
{
    if (length == 0 || target[0] == '/' || (length > 1 && target[1] == ':')) {
        return false;
    }
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    for (const char* seg = target;;) {
        size_t len = strcspn(seg, "/");
        if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            return false;
        }
        if (seg[len] == '\0') {
            return true;
        }
        seg += len + 1;
    }
}

}  // namespace

const char* staticContentType(const char* name)
{
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) {
        return nullptr;
    }
    for (const WebFileType& type : webFileTypes) {
        if (strcasecmp(dot, type.extension) == 0) {
            return type.contentType;
        }
    }
    return nullptr;
}

int openStaticFile(const char* target, size_t length, const char*& contentType)
{
    if (!plainRelativePath(target, length) || servedType(target) == nullptr) {
        return -1;
    }
    char root[PATH_MAX];
    char path[PATH_MAX];
    if (realpath(".", root) == nullptr || realpath(target, path) == nullptr) {
        return -1;
    }
    size_t n = strlen(root);
    bool inside = strcmp(root, "/") == 0 || (strncmp(path, root, n) == 0 && path[n] == '/');
    // A link is followed only to a file of a type that may be served itself.
    const char* type = inside ? servedType(path) : nullptr;
    if (type == nullptr) {
        return -1;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    contentType = type;
    return fd;
}
