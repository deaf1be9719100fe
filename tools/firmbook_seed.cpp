// firmbook-seed N [seed]: fills the database "firmbook" (firmbook.zdb in the
// current folder) with N plausible companies through the engine's own insert,
// which keeps each nature's and location's array of companies. Natures (40)
// and locations (60) are looked up by name and created when missing, so the
// tool can add to a database that already holds data. The same seed gives the
// same companies; commits every 5000 companies, with a progress line on long
// runs. Exit status: 0 done, 1 usage or the database could not take more (a
// full disk: the companies of the batches committed before stay), 2 the
// database could not be opened.
#include "commandline.h"
#include "company.h"
#include "directorydata.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Local midnight of a day counted from 1970-01-01 (the desktop's dates).
dbDateTime dateOfDay(int days)
{
    int64_t z = days + 719468;  // civil date from a day count
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int day = int(doy - (153 * mp + 2) / 5 + 1);
    int month = int(mp < 10 ? mp + 3 : mp - 9);
    int year = int(yoe + era * 400 + (month <= 2));
    return dbDateTime(year, month, day);
}

// The record of T named `name`, created when missing.
template <class T>
dbReference<T> lookupOrInsert(const char* name)
{
    zelvoCursor<T> cursor;
    dbQuery query;
    query.append("name=").add(&name);
    if (cursor.select(query) > 0) {
        return cursor.reference();
    }
    T record;
    record.name = name;
    return insert(record);
}

}  // namespace

const char* const usage = "usage: firmbook-seed N [seed]\n"
                          "  Adds N generated companies (at most 100000000) to the database\n"
                          "  firmbook.zdb in the current folder; the same seed (1 by default) gives\n"
                          "  the same companies. A developer's tool: never run it in a real directory.\n"
                          "Exit status: 0 done, 1 refused (bad arguments, a full disk), 2 the\n"
                          "database cannot be opened.\n";

int main(int argc, char** argv)
{
    if (std::optional<int> status = readCommonOptions(argc, argv, "firmbook-seed", usage)) {
        return *status;
    }
    // Reads a whole decimal number; "12x" and "" are refused, not read as 12 or 0.
    auto number = [](const char* text, unsigned long long& value) {
        char* end = nullptr;
        errno = 0;
        value = strtoull(text, &end, 10);
        return isdigit(static_cast<unsigned char>(*text)) && *end == '\0' && errno == 0;
    };
    unsigned long long count = 0, seed = 1;
    if (argc < 2 || argc > 3 || !number(argv[1], count) || count > 100000000 || (argc == 3 && !number(argv[2], seed))) {
        fputs(usage, stderr);
        return 1;
    }
    long long n = static_cast<long long>(count);

    static zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                            zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        return 2;
    }
    std::vector<dbReference<Nature>> natures;
    for (const char* name : natureNames) {
        natures.push_back(lookupOrInsert<Nature>(name));
    }
    std::vector<dbReference<Location>> locations;
    for (const char* name : locationNames) {
        locations.push_back(lookupOrInsert<Location>(name));
    }
    if (!db.commit()) {
        fprintf(stderr, "firmbook-seed: the database could not take the natures and locations\n");
        db.close();
        return 1;
    }

    const long long batch = 5000;
    long long committed = 0;
    bool progress = n > batch;
    Random rnd(seed);
    CompanyData data;
    Company company;  // reused: its constructor reads the clock
    for (long long i = 0; i < n; i++) {
        generate(rnd, data);
        company.companyName = data.companyName.c_str();
        company.description = data.description.c_str();
        company.contactPerson = data.contactPerson.c_str();
        company.address = data.address.c_str();
        company.telephone = data.telephone.c_str();
        company.fax = data.fax.c_str();
        company.website = data.website.c_str();
        company.email = data.email.c_str();
        company.validEmail = data.validEmail;
        company.joinTime = dateOfDay(data.joinDay);
        company.expireTime = dateOfDay(data.expireDay);
        company.visitNo = data.visitNo;
        company.nature = natures[data.nature];
        company.location = locations[data.location];
        bool stored = !insert(company).isNull();
        if (stored && ((i + 1) % batch == 0 || i + 1 == n)) {
            stored = db.commit();
            committed = stored ? i + 1 : committed;
        }
        if (!stored) {
            db.rollback();
            fprintf(stderr, "%sfirmbook-seed: the database could not take more companies; %lld were added\n",
                    progress ? "\n" : "", committed);
            db.close();
            return 1;
        }
        if ((i + 1) % batch == 0 || i + 1 == n) {
            if (progress) {
                fprintf(stderr, "\rfirmbook-seed: %lld of %lld companies", i + 1, n);
            }
        }
    }
    if (progress) {
        fprintf(stderr, "\n");
    }
    db.close();
    printf("firmbook-seed: added %lld companies (seed %llu) to firmbook.zdb\n", n, (unsigned long long)seed);
    return 0;
}
