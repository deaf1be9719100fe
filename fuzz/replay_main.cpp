// Replays fuzzer inputs without libFuzzer: every file named on the command
// line, or found directly in a folder named there, goes through
// LLVMFuzzerTestOneInput once. A crash or sanitizer report ends the run;
// otherwise it prints how many inputs it replayed and exits with 0.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool replay(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<uint8_t> input;
    uint8_t buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) != 0;) {
        input.insert(input.end(), buf, buf + n);
    }
    fclose(f);
    fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int replayed = 0;
    for (int a = 1; a < argc; a++) {
        struct stat st;
        if (stat(argv[a], &st) == 0 && S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(argv[a]);
            std::vector<std::string> names;
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] != '.') {
                    names.push_back(std::string(argv[a]) + "/" + e->d_name);
                }
            }
            closedir(dir);
            for (const std::string& n : names) {
                replayed += replay(n);
            }
        } else if (replay(argv[a])) {
            replayed += 1;
        } else {
            return 1;
        }
    }
    printf("replayed %d inputs\n", replayed);
    return 0;
}
