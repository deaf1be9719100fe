/*
 * Simulates power cuts by keeping, per file name, the bytes last synced and mixing them with the
 * present bytes into a crash image. Both sync calls go through syncPoint, which reads the folder
 * into `current` and runs the test's callback before the sync marks anything durable, so an image
 * written there shows the state just before the sync. Random choices come from one seeded
 * generator, so the same writes and calls repeat the same images. The free functions at the end
 * help tests that damage files.
 */
#include "testkit/powerloss.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t pageSize = 4096;
const size_t sectorSize = 512;

// The name inside its folder of the file open at `fd`.
std::string nameOf(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        return "";
    }
    path[n] = '\0';
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Copies [from, to) of `data` into `out`, zeros beyond its end (a file's
// unwritten tail reads as zeros).
void copyRange(const std::vector<byte>& data, size_t from, size_t to, byte* out)
{
    // With 5000 bytes of data and the range 4096 to 8192, `have` is 904 and the other 3288 bytes
    // become zeros.
    size_t have = from < data.size() ? std::min(to, data.size()) - from : 0;
    if (have != 0) {
        memcpy(out, data.data() + from, have);
    }
    memset(out + have, 0, to - from - have);
}

bool sameRange(const std::vector<byte>& a, const std::vector<byte>& b, size_t from, size_t to)
{
    if (to <= a.size() && to <= b.size()) {
        return memcmp(a.data() + from, b.data() + from, to - from) == 0;
    }
    // Past either end the ranges are compared with zero padding, so a part grown by zeros counts
    // as unchanged.
    std::vector<byte> x(to - from), y(to - from);
    copyRange(a, from, to, x.data());
    copyRange(b, from, to, y.data());
    return x == y;
}

}  // namespace

PowerLossFileSystem::PowerLossFileSystem(const std::string& dir, uint32_t seed) : folder(dir), rng(seed)
{
    for (const std::string& name : listFolder()) {
        File& f = files[name];
        f.named = true;
        f.durable = readFile(name);
        // Without the identity the first sync point would take the file for a new one and drop its
        // durable state.
        f.identity = identityOf(name);
    }
}

// The inode and its birth time: a file made anew under a removed file's
// name may get the same inode number back.
std::pair<uint64_t, uint64_t> PowerLossFileSystem::identityOf(const std::string& name) const
{
    struct statx st;
    if (statx(AT_FDCWD, (folder + "/" + name).c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) {
        return {0, 0};
    }
    uint64_t born = (st.stx_mask & STATX_BTIME) ? uint64_t(st.stx_btime.tv_sec) * 1000000000 + st.stx_btime.tv_nsec : 0;
    return {st.stx_ino, born};
}

std::vector<std::string> PowerLossFileSystem::listFolder() const
{
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    return names;
}

std::vector<byte> PowerLossFileSystem::readFile(const std::string& name) const
{
    std::vector<byte> data;
    int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return data;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
        data.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = pread(fd, data.data() + done, data.size() - done, off_t(done));
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        data.resize(done);
    }
    ::close(fd);
    return data;
}

std::vector<byte> PowerLossFileSystem::crashImage(const File& file, const std::vector<byte>& now, Pages pages)
{
    const std::vector<byte>& old = file.durable;
    size_t size = old.size();
    // The size is drawn apart from the pages, so an image can have the new size with old content,
    // zeros filling the grown part.
    if (now.size() != old.size() && (pages == Pages::all || (pages == Pages::some && rng() % 2 == 0))) {
        size = now.size();
    }
    std::vector<byte> image(size);
    for (size_t page = 0; page < size; page += pageSize) {
        size_t end = std::min(page + pageSize, size);
        bool changed = !sameRange(old, now, page, end);
        bool takeNew = changed && (pages == Pages::all || (pages == Pages::some && rng() % 2 == 0));
        // With Pages::some a changed page is taken at odds of 1/2 and then torn at 1/4, so about
        // one changed page in eight has its sectors drawn singly.
        bool torn = takeNew && pages == Pages::some && rng() % 4 == 0;
        for (size_t sector = page; sector < end; sector += sectorSize) {
            bool newSector = torn ? rng() % 2 == 0 : takeNew;
            copyRange(newSector ? now : old, sector, std::min(sector + sectorSize, end), image.data() + sector);
        }
    }
    return image;
}

void PowerLossFileSystem::writeCrashImage(const std::string& target, Pages pages)
{
    for (auto& [name, file] : files) {
        if (!file.named) {
            continue;  // the power cut takes the file with it
        }
        // Inside a callback the bytes come from `current`, so several images share one view;
        // outside it the file is read afresh. A named file since removed reads as empty.
        auto now = current.find(name);
        std::vector<byte> image = crashImage(file, now != current.end() ? now->second : readFile(name), pages);
        int fd = ::open((target + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
        ::close(fd);
    }
}

void PowerLossFileSystem::syncPoint(const char* call)
{
    points += 1;
    current.clear();
    for (const std::string& name : listFolder()) {
        File& f = files[name];  // new: neither its name nor its content is durable yet
        std::pair<uint64_t, uint64_t> identity = identityOf(name);
        if (f.identity != identity) {
            f = File();  // removed and made anew: another file under the same name
            f.identity = identity;
        }
        current[name] = readFile(name);
    }
    if (onSyncPoint) {
        onSyncPoint(call);
    }
}

int PowerLossFileSystem::reserve(int fd, off_t size)
{
    return dbFileSystem::reserve(fd, size);
}

int PowerLossFileSystem::sync(int fd)
{
    std::string name = nameOf(fd);
    syncPoint("sync");
    // Takes the bytes read at the sync point, so later writes wait for this file's next sync.
    // `named` stays as it was: a synced file can still be lost whole.
    files[name].durable = std::move(current[name]);
    current.clear();
    return 0;
}

int PowerLossFileSystem::syncFolder(const char* dir)
{
    syncPoint("syncFolder");
    current.clear();
    std::error_code ec;
    // Compares the folders themselves, so another spelling of the path matches; on an error no
    // name becomes durable.
    if (std::filesystem::equivalent(folder, dir, ec)) {
        for (const std::string& name : listFolder()) {
            // The content is untouched: a new file named before its first sync has length 0 in a
            // Pages::none image.
            files[name].named = true;
        }
    }
    return 0;
}

std::vector<size_t> commitLogRecordStarts(const std::vector<byte>& log, size_t n)
{
    std::vector<size_t> starts;
    for (size_t at = 4096; starts.size() < n && at + 8 <= log.size();) {
        uint32_t length;
        memcpy(&length, log.data() + at + 4, 4);
        // A zero length would leave `at` in place and repeat the same start, so it ends the walk.
        // Records of 100 and 200 bytes start at 4096 and 4196, and the walk goes on at 4396.
        if (length == 0) {
            break;
        }
        starts.push_back(at);
        at += length;
    }
    return starts;
}

std::vector<byte> readWholeFile(const std::string& path)
{
    std::vector<byte> data;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; a missing or non-regular
    // file gives an empty result.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        data.resize(size_t(st.st_size));
        size_t done = 0;
        while (done < data.size()) {
            ssize_t got = pread(fd, data.data() + done, data.size() - done, off_t(done));
            if (got <= 0) {
                break;
            }
            done += size_t(got);
        }
        data.resize(done);
    }
    if (fd >= 0) {
        close(fd);
    }
    return data;
}

void writeWholeFile(const std::string& path, const std::vector<byte>& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size())) << path;
    close(fd);
}
