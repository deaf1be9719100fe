// A generated company directory, the same on every platform for a given
// seed: used by firmbook-seed to fill a database and by the directory
// benchmark to load the same data into every backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// splitmix64: a small generator whose sequence is the same on every platform
// (the standard distributions are not).
class Random {
  public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return unsigned((next() >> 32) * n >> 32); }
    double unit() { return double(next() >> 11) / double(1ull << 53); }
    template <size_t N>
    const char* pick(const char* const (&words)[N])
    {
        return words[below(N)];
    }

  private:
    uint64_t state;
};

const unsigned nNatures = 40;
const unsigned nLocations = 60;
extern const char* const natureNames[nNatures];
extern const char* const locationNames[nLocations];

// One generated company, in plain values.
struct CompanyData {
    std::string companyName, description, contactPerson, address, telephone, fax, website, email;
    int joinDay = 0;    // days since 1970-01-01
    int expireDay = 0;  // days since 1970-01-01
    int32_t visitNo = 0;
    unsigned nature = 0;    // index into natureNames
    unsigned location = 0;  // index into locationNames
    bool validEmail = false;
};

// The next company. Companies skew towards some natures and locations, and
// visits towards few.
void generate(Random& rnd, CompanyData& c);
