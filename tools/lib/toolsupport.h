// What the database tools share: their exit statuses, a database object that
// keeps open failures as text instead of printing them, opening an existing
// file for reading, and an output file that appears whole or not at all.
#pragma once

#include "committedview.h"
#include "zelvo/database.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Exit statuses of every tool. DO NOT CHANGE: scripts test them.
enum ToolStatus {
    toolDone = 0,        // the work is done
    toolRefused = 1,     // refused or failed, with a message (bad arguments, an existing target, a full disk)
    toolCannotRead = 2,  // the input is missing, unreadable or not a sound database file
};

// A failure of a tool: its status and the message for the user.
struct ToolError {
    int status = toolDone;
    std::string message;

    explicit operator bool() const { return status != toolDone; }
    static ToolError refused(std::string text) { return {toolRefused, std::move(text)}; }
    static ToolError cannotRead(std::string text) { return {toolCannotRead, std::move(text)}; }
};

// A database whose recoverable reports (query, open and deadlock failures)
// are kept in lastError rather than printed. A file error is printed with the
// system's text. The fatal ones (the file or its commit log cannot be
// written, the file cannot hold more) end the program as a refusal (status
// 1), after removing `removeOnFatal` and its commit log when it is set (a
// file the tool created and had not finished). A full disk that fails only
// the write transaction (status().writeError) is left to the caller.
class ToolDatabase : public dbDatabase {
  public:
    explicit ToolDatabase(dbAccessType type = dbAllAccess, size_t fileSize = 0, size_t growth = dbDefaultInitSize,
                          size_t indexSize = 0, unsigned nThreads = 1);
    std::string lastError;
    std::string removeOnFatal;

  protected:
    void handleError(int code, const char* msg, int arg) override;
};

// Checks that `path` is a readable, initialised database file by its header,
// before any database object touches it (open would create a missing file).
ToolError checkDatabaseFile(const std::string& path);

// Opens the existing database file `path` for a tool that goes on to write
// it: read-only when the file is clean or in use by others, read-write only
// when it was left dirty and must be recovered first, as any first user
// would. Null on failure, with `error` set.
std::unique_ptr<ToolDatabase> openForReading(const std::string& path, ToolError& error);

// Runs `work` on the committed state of the existing database file `path`,
// writing nothing to the file or its commit log: inside a read transaction
// of a read-only open when the file is clean or in use, or, when it was not
// closed cleanly and no program has it open (or this user may not write it),
// on a private view of it as recovery would leave it, which only this
// process sees (openers wait until `work` returns). `file` is the path whose
// bytes are those of the view (`path`), or empty when only the view holds them.
ToolError readCommitted(const std::string& path,
                        const std::function<ToolError(const CommittedView& view, const std::string& file)>& work);

// "text: reason" for the errno value `err`.
std::string systemError(const std::string& text, int err);

// An output file written under a temporary name in the target's folder and
// moved into place by commit (synced, renamed, the folder synced), so that a
// reader never sees half a file and a failure leaves no trace. Removes the
// temporary file unless committed.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Refuses when `target` exists and `replace` is false, or when its folder
    // cannot take a new file.
    ToolError create(const std::string& target, bool replace);
    int fd() const { return handle; }
    // Writes all of `data`; a short write (a full disk) is an error.
    ToolError write(const void* data, size_t size);
    ToolError writeAt(const void* data, size_t size, off_t offset);
    // Reserves `size` bytes of disk for the file, so a full disk shows now.
    ToolError reserve(off_t size);
    ToolError commit();
    const std::string& temporaryPath() const { return tempPath; }

  private:
    int handle = -1;
    bool replaceTarget = false;
    std::string targetPath;
    std::string tempPath;
};

// Reads the command line of a tool without options of its own: --help,
// --version and unknown options as commandline.h says; the other arguments
// go to `args`. Returns false when the tool must end now with `status`.
bool readToolArguments(int argc, char** argv, const char* tool, const char* usage, std::vector<std::string>& args,
                       int& status);
