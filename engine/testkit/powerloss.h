// A file system for tests that cut the power: it keeps, for every file of one
// folder, the image the disk holds (what was synced), and at every sync point
// can write a state the disk could be left in if the power failed right then.
//
// The model is the strict one:
//  - a file's content and size are durable when sync() returns for it;
//    before that, any subset of the pages written since its last sync may
//    have reached the disk, each whole, not at all, or torn (some of its
//    512-byte sectors new, the others old);
//  - a file's name is durable once syncFolder() returned for its folder
//    after the file appeared there; until then a cut loses the whole file.
// Renames are not modelled (the engine makes none). A name that comes to
// hold another file (the commit log, removed at a clean close and made anew
// at the next open) holds a new file from then on: until its name is synced
// again a cut loses it, and nothing of the removed file comes back under it.
//
// The engine writes through a shared mapping, so the writes never pass
// through the seam; they are in the page cache, and reading the file shows
// them. The model therefore reads each file at every sync point and compares
// it with its durable image page by page.
//
// Syncs are not passed on to the disk: the model is what the test checks.
#pragma once

#include "zelvo/filesystem.h"
#include "zelvo/stdtp.h"

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

class PowerLossFileSystem : public dbFileSystem {
  public:
    // Which pages written since the last sync a crash image takes.
    enum class Pages { none, all, some };

    // Models the files of `folder`; those already there count as durable,
    // name and content.
    PowerLossFileSystem(const std::string& folder, uint32_t seed);

    // Called at every sync point (a sync or a folder sync about to take
    // effect) with the kind of call ("sync", "syncFolder").
    std::function<void(const char* call)> onSyncPoint;

    // Writes into `target`, an empty folder, the files as the disk could
    // hold them if the power failed now: each file whose name is durable,
    // with its durable pages and the chosen pages written since; a file whose
    // size changed since its last sync gets the old or the new size.
    void writeCrashImage(const std::string& target, Pages pages);

    // Sync points seen so far.
    int syncPoints() const { return points; }

    int reserve(int fd, off_t size) override;
    int sync(int fd) override;
    int syncFolder(const char* folder) override;

  private:
    struct File {
        bool named = false;         // its entry in the folder is durable
        std::vector<byte> durable;  // content and size on the disk
        std::pair<uint64_t, uint64_t> identity;  // which file the name holds
    };
    std::string folder;
    std::map<std::string, File> files;  // by name inside the folder
    // The content of each file at the sync point being handled (the page
    // cache: what a sync would make durable).
    std::map<std::string, std::vector<byte>> current;
    std::mt19937 rng;
    int points = 0;

    std::vector<byte> readFile(const std::string& name) const;
    std::vector<std::string> listFolder() const;
    std::pair<uint64_t, uint64_t> identityOf(const std::string& name) const;
    std::vector<byte> crashImage(const File& file, const std::vector<byte>& now, Pages pages);
    void syncPoint(const char* call);
};

// A file system that syncs nothing: for databases whose durability a test
// does not look at (opening crash images), so that they cost no disk flushes.
class NoSyncFileSystem : public dbFileSystem {
  public:
    int sync(int) override { return 0; }
    int syncFolder(const char*) override { return 0; }
};

// Where the first `n` records of the commit log `log` start (its bytes, as
// storage/commitlog.h lays them out: the first at 4096, each the length its
// header gives), for tests that damage one of them.
std::vector<size_t> commitLogRecordStarts(const std::vector<byte>& log, size_t n);
// A file's bytes, and writing them back.
std::vector<byte> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<byte>& data);
