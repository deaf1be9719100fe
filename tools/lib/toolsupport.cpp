/*
 * Lets the database tools reach existing files and write new ones, with most failures handed back
 * as ToolError values. Both ways to an existing file check its header with checkDatabaseFile
 * first, then add the engine's report, which handleError kept in lastError, to their own message.
 * An OutputFile goes through create, writes and commit in that order, and its handle tells the
 * destructor whether a temporary file is still there to remove.
 */
#include "toolsupport.h"
#include "commandline.h"
#include "storage/store.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

ToolDatabase::ToolDatabase(dbAccessType type, size_t fileSize, size_t growth, size_t indexSize, unsigned nThreads)
    : dbDatabase(type, fileSize, growth, indexSize, nThreads)
{
    setFileErrorExitStatus(toolRefused);
}

// Sorts the engine's codes into three: those kept for the caller to word, those printed here, and
// the rest, which the base class handles. The first and last return early, so the removal at the
// end concerns the printed codes alone.
void ToolDatabase::handleError(int code, const char* msg, int arg)
{
    if (code == dbErrOpen || code == dbErrQuery || code == dbErrDeadlock) {
        lastError = msg;
        return;
    }
    if (code == dbErrFile || code == dbErrNoSpace) {
        fprintf(stderr, "%s: %s\n", msg, strerror(arg));
    } else if (code == dbErrNoMemory) {
        // Here arg is a byte count, not an errno. The cast prints a request beyond 2147483647
        // bytes right, where an int would show as negative.
        fprintf(stderr, "The database cannot hold %u more bytes: a file holds at most 4 GB, its objects starting in the first 2 GB\n",
                unsigned(arg));
    } else {
        dbDatabase::handleError(code, msg, arg);
        return;
    }
    if (dbIsFatalError(code) && !removeOnFatal.empty()) {  // the program ends after this: nothing else will remove it
        unlink(removeOnFatal.c_str());
        // A log left behind would make a later file of this name look unclean.
        unlink((removeOnFatal + "-log").c_str());
        fprintf(stderr, "%s was removed: nothing was stored\n", removeOnFatal.c_str());
    }
}

std::string systemError(const std::string& text, int err)
{
    return text + ": " + strerror(err);
}

ToolError checkDatabaseFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not hold the open
    if (fd < 0) {
        return ToolError::cannotRead(systemError("cannot read " + path, errno));
    }
    struct stat st;
    dbFileHeader h = {};
    // A failed fstat, or a folder, FIFO or device, gives -1 without a read, and the next test then
    // stops at got without looking at st.
    ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, &h, sizeof h, 0) : -1;
    ::close(fd);
    if (got != ssize_t(sizeof h) || st.st_size < off_t(dbPageSize)) {
        return ToolError::cannotRead(path + " is not a database file (too short or not a regular file)");
    }
    // currentRoot picks one of the header's two roots, so a value above 1 would index past them.
    if (h.initialized != 1 || h.currentRoot > 1) {
        return ToolError::cannotRead(path + " is not a database file, or its header is damaged");
    }
    // A commit log beside the file means it was not closed cleanly, whatever
    // its flag says: recovery sets the size from the file's own.
    bool unclean = h.dirty || dbStore::hasCommitLog(path);
    // A header saying 4194304 on a file of 8388608 bytes is refused after a clean close, but
    // accepted when the file is dirty or has a log beside it.
    if (!unclean && off_t(h.size) != st.st_size) {
        return ToolError::cannotRead(path + " is damaged: its size differs from the size in its header");
    }
    return {};
}

std::unique_ptr<ToolDatabase> openForReading(const std::string& path, ToolError& error)
{
    error = checkDatabaseFile(path);
    if (error) {
        return nullptr;
    }
    auto db = std::make_unique<ToolDatabase>(dbDatabase::dbReadOnly);
    if (db->open("zelvo-tool", path.c_str())) {
        return db;
    }
    if (access(path.c_str(), W_OK) == 0) {
        // Left dirty with no other user: only a writer may recover it.
        db = std::make_unique<ToolDatabase>(dbDatabase::dbAllAccess);
        if (db->open("zelvo-tool", path.c_str())) {
            return db;
        }
    }
    // db is the last object tried, so after a failed read-write open the reason is that one's.
    error = ToolError::cannotRead("cannot open " + path + ": " + db->lastError);
    return nullptr;
}

namespace {

// Whether the file at `path` was not closed cleanly: its header's flag, or
// its commit log beside it.
bool leftOpen(const std::string& path)
{
    dbFileHeader h = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && pread(fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    if (fd >= 0) {
        ::close(fd);
    }
    // A header that cannot be read counts as left open, so readCommitted goes on to the private
    // view and reports what that finds.
    return !read || h.dirty != 0 || dbStore::hasCommitLog(path);
}

// The first line of the engine's problem list.
std::string firstLine(const std::string& problems)
{
    return problems.substr(0, problems.find('\n'));
}

}  // namespace

ToolError readCommitted(const std::string& path,
                        const std::function<ToolError(const CommittedView& view, const std::string& file)>& work)
{
    if (ToolError error = checkDatabaseFile(path)) {
        return error;
    }
    // Shared with other programs, a file is read through an open; the lock
    // that makes that safe needs a descriptor open for writing.
    bool mayWrite = access(path.c_str(), W_OK) == 0;
    // An open or a close by another program between the two ways may move
    // the file from one to the other: then the other is tried again.
    for (int attempt = 0; attempt < 10; attempt++) {
        if (mayWrite) {
            ToolDatabase db(dbDatabase::dbReadOnly);
            if (db.open("zelvo-tool", path.c_str())) {
                ToolError result;
                if (db.beginTransaction(false)) {
                    // An error from work is a result, not a reason to try again: the file is
                    // closed and the error returned.
                    result = work(CommittedView(db), path);
                    db.commit();
                } else {
                    result = ToolError::cannotRead("cannot read " + path + ": " + db.lastError);
                }
                db.close();
                return result;
            }
            // The file is clean, so a pending recovery does not explain the failed open and the
            // private view is not tried.
            if (!leftOpen(path)) {
                return ToolError::cannotRead("cannot open " + path + ": " + db.lastError);
            }
            // A read-only open refuses a file that its first user must recover.
        }
        ToolDatabase reader(dbDatabase::dbReadOnly);
        std::string problems;
        ToolError result;
        int status = dbStoreOf(reader).viewFile(
            path.c_str(), problems, [&] { result = work(CommittedView(reader), std::string()); }, true);
        if (status == 0) {
            return result;
        }
        // Status 3 means that another program has the file open, so the next attempt may succeed
        // through the shared open. Other non-zero values are final.
        if (status != 3) {
            return ToolError::cannotRead("cannot read " + path + ": " + firstLine(problems));
        }
        if (!mayWrite) {
            return ToolError::cannotRead("cannot read " + path
                                         + ": another program has it open, and sharing it needs write permission");
        }
    }
    return ToolError::cannotRead("cannot read " + path + ": other programs keep opening and closing it; try again");
}

OutputFile::~OutputFile()
{
    if (handle >= 0) {
        ::close(handle);
        unlink(tempPath.c_str());
    }
}

ToolError OutputFile::create(const std::string& target, bool replace)
{
    namespace fs = std::filesystem;
    targetPath = target;
    replaceTarget = replace;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing too. This is an
    // early answer; commit tests again as it renames.
    if (!replace && fs::exists(fs::symlink_status(target, ec))) {
        return ToolError::refused(target + " exists already (use --force to replace it)");
    }
    // The temporary file shares the target's folder because rename cannot cross file systems. For
    // a target db in folder out it is out/.db.XXXXXX, whose six X characters mkostemp replaces in
    // tempPath itself.
    fs::path p(target);
    fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    std::string hidden = ".";  // appended piecewise: g++ 12 -O2 warns wrongly (-Wrestrict) on "." + s
    hidden += p.filename().string();
    hidden += ".XXXXXX";
    tempPath = (folder / hidden).string();
    handle = mkostemp(tempPath.data(), O_CLOEXEC);
    if (handle < 0) {
        return ToolError::refused(systemError("cannot create a file in " + folder.string(), errno));
    }
    fchmod(handle, 0644);
    return {};
}

// Loops because write may take part of the data: if 4096 of 10000 bytes go out, the next pass
// starts 4096 further with 5904 left. A return of 0 sets no errno, so it is reported as a full
// disk.
ToolError OutputFile::write(const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(handle, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ToolError::refused(systemError("cannot write " + targetPath, n < 0 ? errno : ENOSPC));
        }
        p += n;
        size -= size_t(n);
    }
    return {};
}

// Like write, but pwrite leaves the file position alone, so the two can be mixed.
ToolError OutputFile::writeAt(const void* data, size_t size, off_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = pwrite(handle, p, size, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return ToolError::refused(systemError("cannot write " + targetPath, n < 0 ? errno : ENOSPC));
        }
        p += n;
        size -= size_t(n);
        offset += n;
    }
    return {};
}

ToolError OutputFile::reserve(off_t size)
{
    // posix_fallocate returns its error instead of setting errno. EOPNOTSUPP and EINVAL pass as
    // success, as when the file system cannot reserve or size is 0; a full disk then shows at a
    // write.
    if (int err = posix_fallocate(handle, 0, size)) {
        if (err != EOPNOTSUPP && err != EINVAL) {
            return ToolError::refused(systemError("cannot write " + targetPath, err));
        }
    }
    return {};
}

// The contents are synced before the rename, so that the target's name does not come to stand for
// data not yet on the disk, and the folder after it, so that the new name survives a power cut. If
// the first fsync fails, handle stays open and the destructor removes the temporary file.
ToolError OutputFile::commit()
{
    namespace fs = std::filesystem;
    if (fsync(handle) != 0) {
        return ToolError::refused(systemError("cannot write " + targetPath, errno));
    }
    ::close(handle);
    handle = -1;
    // Without replace, the kernel refuses with EEXIST in the same step if a target has appeared
    // since create looked.
    int rc = replaceTarget ? rename(tempPath.c_str(), targetPath.c_str())
                           : renameat2(AT_FDCWD, tempPath.c_str(), AT_FDCWD, targetPath.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
        int err = errno;
        unlink(tempPath.c_str());
        if (err == EEXIST) {
            return ToolError::refused(targetPath + " exists already (use --force to replace it)");
        }
        return ToolError::refused(systemError("cannot create " + targetPath, err));
    }
    fs::path folder = fs::path(targetPath).parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        int synced = fsync(dir);
        int err = errno;
        ::close(dir);
        // The target is already in place here and stays there although a failure is returned.
        if (synced != 0) {
            return ToolError::refused(systemError("cannot make " + targetPath + " durable", err));
        }
    }
    return {};
}

bool readToolArguments(int argc, char** argv, const char* tool, const char* usage, std::vector<std::string>& args,
                       int& status)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, tool, usage)) {
        status = *end;
        return false;
    }
    args.assign(argv + 1, argv + argc);
    return true;
}
