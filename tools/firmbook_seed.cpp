// firmbook-seed N [seed]: fills the database "firmbook" (firmbook.zdb in the
// current folder) with N plausible companies through the engine's own insert,
// which keeps each nature's and location's array of companies. Natures (40)
// and locations (60) are looked up by name and created when missing, so the
// tool can add to a database that already holds data. The same seed gives the
// same companies; commits every 5000 companies, with a progress line on long
// runs. Exit status: 0 done, 1 usage, 2 the database could not be opened.
#include "company.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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

const char* const natureNames[] = {
    "ACCOUNTING", "ADVERTISING", "AGRICULTURE", "ARCHITECTURE", "AUTOMOTIVE", "BANKING", "BEVERAGES",
    "BUILDING MATERIALS", "CATERING", "CHEMICALS", "CLEANING SERVICES", "CLOTHING", "CONSTRUCTION", "CONSULTING",
    "COSMETICS", "COURIER", "DATA PROCESSING", "EDUCATION", "ELECTRONICS", "ENGINEERING", "EXHIBITIONS", "FOOD",
    "FURNITURE", "HARDWARE", "HOTELS", "IMPORT EXPORT", "INSURANCE", "INTERIOR DESIGN", "JEWELLERY",
    "LEGAL SERVICES", "LOGISTICS", "MACHINERY", "MEDICAL", "PACKAGING", "PRINTING", "PROPERTY", "SOFTWARE",
    "TELECOMMUNICATIONS", "TEXTILES", "TRAVEL",
};
const char* const locationNames[] = {
    "ABERDEEN", "ADMIRALTY", "AP LEI CHAU", "CAUSEWAY BAY", "CENTRAL", "CHAI WAN", "CHEUNG SHA WAN",
    "DIAMOND HILL", "FANLING", "FORTRESS HILL", "HAPPY VALLEY", "HUNG HOM", "JORDAN", "KENNEDY TOWN",
    "KOWLOON BAY", "KOWLOON CITY", "KOWLOON TONG", "KWAI CHUNG", "KWUN TONG", "LAI CHI KOK", "LAM TIN",
    "MA ON SHAN", "MONG KOK", "NORTH POINT", "PRINCE EDWARD", "QUARRY BAY", "SAI KUNG", "SAI WAN HO",
    "SAI YING PUN", "SAN PO KONG", "SHAM SHUI PO", "SHAU KEI WAN", "SHEK KIP MEI", "SHEUNG SHUI", "SHEUNG WAN",
    "SIU SAI WAN", "STANLEY", "TAI KOO", "TAI PO", "TAI WAI", "TIN SHUI WAI", "TO KWA WAN", "TSEUNG KWAN O",
    "TSIM SHA TSUI", "TSING YI", "TSUEN WAN", "TUEN MUN", "TUNG CHUNG", "WAN CHAI", "WONG CHUK HANG",
    "WONG TAI SIN", "YAU MA TEI", "YAU TONG", "YUEN LONG", "MACAU", "SHENZHEN", "GUANGZHOU", "SINGAPORE",
    "TAIPEI", "KUALA LUMPUR",
};
const char* const nameFirst[] = {
    "GOLDEN", "GRAND", "PACIFIC", "ORIENT", "DRAGON", "PHOENIX", "ROYAL", "UNITED", "GLOBAL", "ASIA", "EASTERN",
    "SILVER", "JADE", "PEARL", "HARBOUR", "VICTORIA", "KING", "WING", "LUCKY", "SUNRISE", "STAR", "OCEAN",
    "SUMMIT", "CROWN", "EVERGREEN", "MAJESTIC", "PRIME", "NOBLE", "HARMONY", "FORTUNE", "UNION", "METRO",
    "BRIGHT", "CENTURY", "DYNASTY", "EMPIRE", "LOTUS", "PEAK", "RAINBOW", "TIMES",
};
const char* const nameSecond[] = {
    "WAH", "LEE", "KWONG", "SHING", "FAT", "HING", "CHEONG", "YUEN", "TAK", "FUNG", "KEE", "MING", "SANG",
    "HANG", "LOONG", "CHUN", "HOI", "WO", "YIP", "TAI", "ON", "CHEUNG", "BO", "KIN",
};
const char* const nameKind[] = {
    "TRADING", "ENTERPRISES", "HOLDINGS", "INDUSTRIES", "SERVICES", "TECHNOLOGY", "INTERNATIONAL", "DEVELOPMENT",
    "MANUFACTURING", "SUPPLIES", "PRODUCTS", "SOLUTIONS",
};
const char* const nameSuffix[] = {"LIMITED", "CO LTD", "COMPANY", "CORPORATION", "(HK) LIMITED", "GROUP LIMITED"};
const char* const adjectives[] = {
    "QUALITY", "CUSTOM", "INDUSTRIAL", "ORGANIC", "LUXURY", "DISCOUNT", "PREMIUM", "ECONOMICAL", "DIGITAL",
    "IMPORTED", "LOCAL", "WHOLESALE", "RETAIL", "ECO-FRIENDLY", "HANDMADE", "PROFESSIONAL", "RELIABLE",
    "INNOVATIVE", "TRADITIONAL", "MODERN", "SPECIALIST", "INTEGRATED", "SECOND-HAND", "REFURBISHED",
};
const char* const products[] = {
    "GARMENTS", "TOYS", "WATCHES", "HANDBAGS", "SHOES", "FURNITURE", "LIGHTING", "CABLES", "SWITCHES",
    "CAPACITORS", "PRINTED CIRCUIT BOARDS", "MOBILE PHONES", "COMPUTERS", "SOFTWARE", "DATA STORAGE", "NETWORKS",
    "SEAFOOD", "DRIED FOOD", "TEA", "WINE", "RICE", "NOODLES", "FROZEN MEAT", "FRUIT", "VEGETABLES", "PAPER",
    "CARTONS", "PLASTIC BAGS", "LABELS", "INK", "PAINT", "STEEL", "ALUMINIUM", "GLASS", "TIMBER", "CEMENT",
    "TILES", "MARBLE", "MACHINE PARTS", "VALVES", "PUMPS", "MOTORS", "TOOLS", "FASTENERS", "CHEMICALS",
    "PHARMACEUTICALS", "HERBAL MEDICINE", "COSMETICS", "PERFUME", "JEWELLERY", "DIAMONDS", "GOLD", "TEXTILES",
    "YARN", "BUTTONS", "ZIPPERS", "OFFICE SUPPLIES", "GIFTS", "PREMIUMS", "SPORTS GOODS",
};
const char* const roles[] = {
    "MANUFACTURER", "SUPPLIER", "EXPORTER", "IMPORTER", "DISTRIBUTOR", "WHOLESALER", "RETAILER", "AGENT",
    "DESIGNER", "CONTRACTOR", "CONSULTANT", "SERVICE PROVIDER", "REPAIRER", "RECYCLER",
};
const char* const markets[] = {
    "HONG KONG", "CHINA", "ASIA", "EUROPE", "NORTH AMERICA", "AUSTRALIA", "JAPAN", "THE MIDDLE EAST", "AFRICA",
    "SOUTH AMERICA", "HOTEL", "RESTAURANT", "GOVERNMENT", "CORPORATE", "SCHOOL",
};
const char* const surnames[] = {
    "CHAN", "WONG", "LEE", "CHEUNG", "LAU", "NG", "LAM", "HO", "LEUNG", "YEUNG", "TANG", "CHOW", "TSANG",
    "KWOK", "YIP", "MAK", "FUNG", "SO", "TSE", "LAI", "SMITH", "BROWN", "PATEL", "TAN",
};
const char* const givenNames[] = {
    "TAI MAN", "SIU MING", "WAI KEUNG", "KA YAN", "MEI LING", "CHI WAI", "PETER", "MARY", "DAVID", "JENNY",
    "MICHAEL", "CATHERINE", "KEVIN", "ALICE", "RAYMOND", "JOYCE", "PATRICK", "WINNIE", "ERIC", "GRACE",
};
const char* const streets[] = {
    "QUEEN'S ROAD CENTRAL", "DES VOEUX ROAD", "NATHAN ROAD", "HENNESSY ROAD", "KING'S ROAD", "CANTON ROAD",
    "HOI BUN ROAD", "HOW MING STREET", "CHEUNG YUE STREET", "TAI YAU STREET", "WING HONG STREET",
    "CONNAUGHT ROAD", "LOCKHART ROAD", "HUNG TO ROAD", "SHA TSUI ROAD", "ON LAN STREET",
};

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

std::string slugOf(const char* a, const char* b)
{
    std::string s;
    for (const char* p : {a, b}) {
        for (; *p != '\0'; p++) {
            if (*p >= 'A' && *p <= 'Z') {
                s += char(*p - 'A' + 'a');
            }
        }
    }
    return s;
}

std::string phoneNumber(Random& rnd)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u%03u %04u", 2 + rnd.below(8), rnd.below(1000), rnd.below(10000));
    return buf;
}

// Companies skew towards some natures and locations, and visits towards few.
void generate(Random& rnd, CompanyData& c)
{
    const size_t nNatures = sizeof natureNames / sizeof *natureNames;
    const size_t nLocations = sizeof locationNames / sizeof *locationNames;
    c.nature = unsigned(nNatures * (rnd.unit() * rnd.unit() * 0.5 + rnd.unit() * 0.5));
    c.location = unsigned(nLocations * rnd.unit() * rnd.unit());
    const char* first = rnd.pick(nameFirst);
    const char* second = rnd.pick(nameSecond);
    c.companyName = std::string(first) + " " + second + " " + rnd.pick(nameKind) + " " + rnd.pick(nameSuffix);

    c.description.clear();
    unsigned phrases = 1 + rnd.below(3);
    for (unsigned i = 0; i < phrases; i++) {
        c.description += i == 0 ? "" : i + 1 == phrases ? " AND " : ", ";
        c.description += std::string(rnd.pick(adjectives)) + " " + rnd.pick(products) + " " + rnd.pick(roles);
    }
    if (rnd.below(2) == 0) {
        c.description += std::string(" SERVING ") + rnd.pick(markets) + " CUSTOMERS";
    }
    if (rnd.below(3) == 0) {
        c.description += " SINCE " + std::to_string(1950 + rnd.below(70));
    }

    c.contactPerson = std::string(rnd.below(2) ? "MR " : "MS ") + rnd.pick(givenNames) + " " + rnd.pick(surnames);
    c.address = std::to_string(1 + rnd.below(30)) + "/F, " + std::to_string(1 + rnd.below(300)) + " " +
                rnd.pick(streets) + ", " + locationNames[c.location];
    c.telephone = phoneNumber(rnd);
    c.fax = rnd.below(10) < 7 ? phoneNumber(rnd) : "";
    std::string slug = slugOf(first, second);
    c.website = rnd.below(10) < 6 ? "www." + slug + ".com.hk" : "";
    static const char* const mailboxes[] = {"info", "sales", "enquiry", "admin", "contact"};
    c.email = rnd.below(10) < 8 ? std::string(rnd.pick(mailboxes)) + "@" + slug + ".com.hk" : "";
    c.validEmail = !c.email.empty() && rnd.below(10) < 8;
    c.joinDay = 9131 + int(rnd.below(10950));  // 1995 to 2024
    c.expireDay = c.joinDay + 365 * int(1 + rnd.below(3));
    double u = rnd.unit();
    c.visitNo = int32_t(10000 * u * u);
}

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

int main(int argc, char** argv)
{
    char* end = nullptr;
    long long n = argc >= 2 ? strtoll(argv[1], &end, 10) : -1;
    if (argc < 2 || argc > 3 || *end != '\0' || n < 0 || n > 100000000) {
        fprintf(stderr, "usage: firmbook-seed N [seed]\n"
                        "  adds N generated companies to the database firmbook.zdb in the current folder\n");
        return 1;
    }
    uint64_t seed = argc == 3 ? strtoull(argv[2], nullptr, 10) : 1;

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
    db.commit();

    const long long batch = 5000;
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
        insert(company);
        if ((i + 1) % batch == 0 || i + 1 == n) {
            db.commit();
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
