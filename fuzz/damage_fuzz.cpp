// libFuzzer target for damaged database files: a small seeded file (a tree
// of items with a T-tree, a hash table and inverse arrays, testkit/damagekit)
// is damaged as the input says, then opened, selected in every way,
// fetched, written to by an insert and committed (and checked, with
// DAMAGE_FUZZ_CHECKER set). Every input must end as a refusal at open, a
// reported damage whose transaction was not committed, or a clean run:
// never a signal, a hang, a sanitizer report or a commit of damaged work.
//
// Input: a sequence of edits, each
//   byte  region: % 4 = 0 the header, 1 and 2 the used entries of the two
//         object index arrays, 3 the objects (the metatable onwards)
//   3     little-endian offset into the region (taken modulo its size)
//   byte  length - 1 (% 8)
//   ...   the bytes written there
// Build and run: fuzz/damage_fuzz.sh [seconds]. The same file, linked with
// fuzz/replay_main.cpp, replays fuzz/regressions/damage in ctest.
#include "testkit/damagekit.h"
#include "zelvo/format.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Region {
    size_t start, size;
};

struct Seed {
    std::string dir, work;
    std::vector<uint8_t> image;
    Region regions[4];

    Seed()
    {
        const char* shm = "/dev/shm";
        struct stat st;
        const char* tmp = getenv("TMPDIR");
        std::string base = stat(shm, &st) == 0 ? shm : tmp != nullptr ? tmp : "/tmp";
        dir = base + "/zelvo-damage-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        std::string seedPath = dir + "/seed.zdb";
        work = dir + "/damaged.zdb";
        seedDamageFile(seedPath);
        FILE* f = fopen(seedPath.c_str(), "rb");
        if (f == nullptr) {
            abort();
        }
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) != 0;) {
            image.insert(image.end(), buf, buf + n);
        }
        fclose(f);
        unlink(seedPath.c_str());
        dbFileHeader h;
        memcpy(&h, image.data(), sizeof h);
        regions[0] = {0, sizeof h};
        for (int k = 0; k < 2; k++) {
            regions[1 + k] = {h.root[k].indexOffset, size_t(h.root[k].indexUsed) * 4};
        }
        uint32_t meta;
        memcpy(&meta, image.data() + h.root[h.currentRoot].indexOffset + 4, 4);  // oid 1
        regions[3] = {meta, std::min<size_t>(64 * 1024, image.size() - meta)};
    }
    ~Seed()
    {
        unlink(work.c_str());
        rmdir(dir.c_str());
    }
};

Seed& seed()
{
    static Seed s;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Seed& s = seed();
    std::vector<uint8_t> image = s.image;
    size_t i = 0;
    while (i + 5 <= size) {
        const Region& r = s.regions[data[i] % 4];
        size_t offset = (size_t(data[i + 1]) | size_t(data[i + 2]) << 8 | size_t(data[i + 3]) << 16) % r.size;
        size_t len = size_t(data[i + 4] % 8) + 1;
        i += 5;
        for (size_t k = 0; k < len && i < size && offset + k < r.size; k++, i++) {
            image[r.start + offset + k] = data[i];
        }
    }
    int fd = open(s.work.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size())) {
        abort();
    }
    close(fd);
    if (runDamageWorkload(s.work, getenv("DAMAGE_FUZZ_CHECKER") != nullptr) == damageCommitted) {
        fprintf(stderr, "damage was reported, yet its transaction was committed\n");
        abort();
    }
    return 0;
}
