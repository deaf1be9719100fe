// The generated directory: word lists and the generator of one company.
#include "directorydata.h"

#include <cstdio>

// Builds one random company at a time out of fixed word lists and the caller's Random. generate()
// first draws the nature and location as indexes into the two public lists, then composes the
// texts from the private ones, with slugOf() turning two words of the name into a host name and
// phoneNumber() formatting the numbers. Every value comes from the one Random sequence, so adding,
// removing or moving a draw, or changing the length of a list, changes the companies a seed gives.
const char* const natureNames[nNatures] = {
    "ACCOUNTING",
    "ADVERTISING",
    "AGRICULTURE",
    "ARCHITECTURE",
    "AUTOMOTIVE",
    "BANKING",
    "BEVERAGES",
    "BUILDING MATERIALS",
    "CATERING",
    "CHEMICALS",
    "CLEANING SERVICES",
    "CLOTHING",
    "CONSTRUCTION",
    "CONSULTING",
    "COSMETICS",
    "COURIER",
    "DATA PROCESSING",
    "EDUCATION",
    "ELECTRONICS",
    "ENGINEERING",
    "EXHIBITIONS",
    "FOOD",
    "FURNITURE",
    "HARDWARE",
    "HOTELS",
    "IMPORT EXPORT",
    "INSURANCE",
    "INTERIOR DESIGN",
    "JEWELLERY",
    "LEGAL SERVICES",
    "LOGISTICS",
    "MACHINERY",
    "MEDICAL",
    "PACKAGING",
    "PRINTING",
    "PROPERTY",
    "SOFTWARE",
    "TELECOMMUNICATIONS",
    "TEXTILES",
    "TRAVEL",
};
// The order matters: generate() favours low indexes, so names near the top turn up far more often
// than those at the end. The list must fill nLocations exactly, since a shorter one would leave
// null pointers that generate() appends to an address.
const char* const locationNames[nLocations] = {
    "ABERDEEN",       "ADMIRALTY",      "AP LEI CHAU",  "CAUSEWAY BAY",  "CENTRAL",      "CHAI WAN",
    "CHEUNG SHA WAN", "DIAMOND HILL",   "FANLING",      "FORTRESS HILL", "HAPPY VALLEY", "HUNG HOM",
    "JORDAN",         "KENNEDY TOWN",   "KOWLOON BAY",  "KOWLOON CITY",  "KOWLOON TONG", "KWAI CHUNG",
    "KWUN TONG",      "LAI CHI KOK",    "LAM TIN",      "MA ON SHAN",    "MONG KOK",     "NORTH POINT",
    "PRINCE EDWARD",  "QUARRY BAY",     "SAI KUNG",     "SAI WAN HO",    "SAI YING PUN", "SAN PO KONG",
    "SHAM SHUI PO",   "SHAU KEI WAN",   "SHEK KIP MEI", "SHEUNG SHUI",   "SHEUNG WAN",   "SIU SAI WAN",
    "STANLEY",        "TAI KOO",        "TAI PO",       "TAI WAI",       "TIN SHUI WAI", "TO KWA WAN",
    "TSEUNG KWAN O",  "TSIM SHA TSUI",  "TSING YI",     "TSUEN WAN",     "TUEN MUN",     "TUNG CHUNG",
    "WAN CHAI",       "WONG CHUK HANG", "WONG TAI SIN", "YAU MA TEI",    "YAU TONG",     "YUEN LONG",
    "MACAU",          "SHENZHEN",       "GUANGZHOU",    "SINGAPORE",     "TAIPEI",       "KUALA LUMPUR",
};
namespace {

// pick() takes the length from the array type, so these private lists can grow without a constant
// to update. The four name lists give 40 * 24 * 12 * 6 = 69120 different company names, so a
// larger run must repeat some.
const char* const nameFirst[] = {
    "GOLDEN",  "GRAND",  "PACIFIC", "ORIENT",  "DRAGON",    "PHOENIX",  "ROYAL", "UNITED", "GLOBAL",  "ASIA",
    "EASTERN", "SILVER", "JADE",    "PEARL",   "HARBOUR",   "VICTORIA", "KING",  "WING",   "LUCKY",   "SUNRISE",
    "STAR",    "OCEAN",  "SUMMIT",  "CROWN",   "EVERGREEN", "MAJESTIC", "PRIME", "NOBLE",  "HARMONY", "FORTUNE",
    "UNION",   "METRO",  "BRIGHT",  "CENTURY", "DYNASTY",   "EMPIRE",   "LOTUS", "PEAK",   "RAINBOW", "TIMES",
};
const char* const nameSecond[] = {
    "WAH",  "LEE",  "KWONG", "SHING", "FAT", "HING", "CHEONG", "YUEN", "TAK", "FUNG",   "KEE", "MING",
    "SANG", "HANG", "LOONG", "CHUN",  "HOI", "WO",   "YIP",    "TAI",  "ON",  "CHEUNG", "BO",  "KIN",
};
const char* const nameKind[] = {
    "TRADING",       "ENTERPRISES", "HOLDINGS",      "INDUSTRIES", "SERVICES", "TECHNOLOGY",
    "INTERNATIONAL", "DEVELOPMENT", "MANUFACTURING", "SUPPLIES",   "PRODUCTS", "SOLUTIONS",
};
const char* const nameSuffix[] = {"LIMITED", "CO LTD", "COMPANY", "CORPORATION", "(HK) LIMITED", "GROUP LIMITED"};
const char* const adjectives[] = {
    "QUALITY",  "CUSTOM",     "INDUSTRIAL",  "ORGANIC",   "LUXURY",     "DISCOUNT",     "PREMIUM",     "ECONOMICAL",
    "DIGITAL",  "IMPORTED",   "LOCAL",       "WHOLESALE", "RETAIL",     "ECO-FRIENDLY", "HANDMADE",    "PROFESSIONAL",
    "RELIABLE", "INNOVATIVE", "TRADITIONAL", "MODERN",    "SPECIALIST", "INTEGRATED",   "SECOND-HAND", "REFURBISHED",
};
const char* const products[] = {
    "GARMENTS",
    "TOYS",
    "WATCHES",
    "HANDBAGS",
    "SHOES",
    "FURNITURE",
    "LIGHTING",
    "CABLES",
    "SWITCHES",
    "CAPACITORS",
    "PRINTED CIRCUIT BOARDS",
    "MOBILE PHONES",
    "COMPUTERS",
    "SOFTWARE",
    "DATA STORAGE",
    "NETWORKS",
    "SEAFOOD",
    "DRIED FOOD",
    "TEA",
    "WINE",
    "RICE",
    "NOODLES",
    "FROZEN MEAT",
    "FRUIT",
    "VEGETABLES",
    "PAPER",
    "CARTONS",
    "PLASTIC BAGS",
    "LABELS",
    "INK",
    "PAINT",
    "STEEL",
    "ALUMINIUM",
    "GLASS",
    "TIMBER",
    "CEMENT",
    "TILES",
    "MARBLE",
    "MACHINE PARTS",
    "VALVES",
    "PUMPS",
    "MOTORS",
    "TOOLS",
    "FASTENERS",
    "CHEMICALS",
    "PHARMACEUTICALS",
    "HERBAL MEDICINE",
    "COSMETICS",
    "PERFUME",
    "JEWELLERY",
    "DIAMONDS",
    "GOLD",
    "TEXTILES",
    "YARN",
    "BUTTONS",
    "ZIPPERS",
    "OFFICE SUPPLIES",
    "GIFTS",
    "PREMIUMS",
    "SPORTS GOODS",
};
const char* const roles[] = {
    "MANUFACTURER", "SUPPLIER", "EXPORTER",   "IMPORTER",   "DISTRIBUTOR",      "WHOLESALER", "RETAILER",
    "AGENT",        "DESIGNER", "CONTRACTOR", "CONSULTANT", "SERVICE PROVIDER", "REPAIRER",   "RECYCLER",
};
const char* const markets[] = {
    "HONG KONG", "CHINA",         "ASIA",  "EUROPE",     "NORTH AMERICA", "AUSTRALIA", "JAPAN",  "THE MIDDLE EAST",
    "AFRICA",    "SOUTH AMERICA", "HOTEL", "RESTAURANT", "GOVERNMENT",    "CORPORATE", "SCHOOL",
};
const char* const surnames[] = {
    "CHAN",  "WONG", "LEE", "CHEUNG", "LAU",  "NG", "LAM", "HO",  "LEUNG", "YEUNG", "TANG",  "CHOW",
    "TSANG", "KWOK", "YIP", "MAK",    "FUNG", "SO", "TSE", "LAI", "SMITH", "BROWN", "PATEL", "TAN",
};
const char* const givenNames[] = {
    "TAI MAN", "SIU MING",  "WAI KEUNG", "KA YAN", "MEI LING", "CHI WAI", "PETER",   "MARY",   "DAVID", "JENNY",
    "MICHAEL", "CATHERINE", "KEVIN",     "ALICE",  "RAYMOND",  "JOYCE",   "PATRICK", "WINNIE", "ERIC",  "GRACE",
};
const char* const streets[] = {
    "QUEEN'S ROAD CENTRAL", "DES VOEUX ROAD", "NATHAN ROAD",      "HENNESSY ROAD",
    "KING'S ROAD",          "CANTON ROAD",    "HOI BUN ROAD",     "HOW MING STREET",
    "CHEUNG YUE STREET",    "TAI YAU STREET", "WING HONG STREET", "CONNAUGHT ROAD",
    "LOCKHART ROAD",        "HUNG TO ROAD",   "SHA TSUI ROAD",    "ON LAN STREET",
};

// One generated company, in plain values.

std::string slugOf(const char* a, const char* b)
{
    std::string s;
    for (const char* p : {a, b}) {
        for (; *p != '\0'; p++) {
            // Keeps the letters A to Z only, in lower case, and drops everything else, so the
            // result fits a host name: "GOLDEN" and "WAH" give "goldenwah".
            if (*p >= 'A' && *p <= 'Z') {
                s += char(*p - 'A' + 'a');
            }
        }
    }
    return s;
}

// Gives eight digits with a space in the middle, the first from 2 to 9. The zero padding keeps the
// length fixed: 5, 45 and 7 print as "5045 0007", nine characters that fit buf with its end.
std::string phoneNumber(Random& rnd)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%u%03u %04u", 2 + rnd.below(8), rnd.below(1000), rnd.below(10000));
    return buf;
}

}  // namespace

// Companies skew towards some natures and locations, and visits towards few.
void generate(Random& rnd, CompanyData& c)
{
    // Half the weight is a product of two draws, which leans to low values, and half is a plain
    // draw, so the skew is mild. Three draws of 0.5 give 0.125 + 0.25 = 0.375, index 15. Each draw
    // is below 1, so the index stays below nNatures.
    c.nature = unsigned(nNatures * (rnd.unit() * rnd.unit() * 0.5 + rnd.unit() * 0.5));
    // Without the plain half the skew is stronger: the last six places need a product of at least
    // 0.9.
    c.location = unsigned(nLocations * rnd.unit() * rnd.unit());
    const char* first = rnd.pick(nameFirst);
    const char* second = rnd.pick(nameSecond);
    c.companyName = std::string(first) + " " + second + " " + rnd.pick(nameKind) + " " + rnd.pick(nameSuffix);

    // The caller may reuse c, and the description is the one field built by appending, so the old
    // text must go first.
    c.description.clear();
    unsigned phrases = 1 + rnd.below(3);
    for (unsigned i = 0; i < phrases; i++) {
        // The separator depends on the position: three phrases read "A, B AND C", two read "A AND
        // B", and one has none.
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
    // Uses c.location, so the location must be drawn before the address is put together.
    c.address = std::to_string(1 + rnd.below(30)) + "/F, " + std::to_string(1 + rnd.below(300)) + " "
        + rnd.pick(streets) + ", " + locationNames[c.location];
    c.telephone = phoneNumber(rnd);
    // The number is drawn only when it is kept, so the count of draws differs from company to
    // company.
    c.fax = rnd.below(10) < 7 ? phoneNumber(rnd) : "";
    // Only the first two words of the name go in, so companies that share both also share website
    // and mail domain.
    std::string slug = slugOf(first, second);
    c.website = rnd.below(10) < 6 ? "www." + slug + ".com.hk" : "";
    static const char* const mailboxes[] = {"info", "sales", "enquiry", "admin", "contact"};
    c.email = rnd.below(10) < 8 ? std::string(rnd.pick(mailboxes)) + "@" + slug + ".com.hk" : "";
    // An empty email is never valid and takes no draw here; about 0.8 * 0.8 = 64% of companies end
    // up with a valid one.
    c.validEmail = !c.email.empty() && rnd.below(10) < 8;
    c.joinDay = 9131 + int(rnd.below(10950));  // 1995 to 2024
    // A year counts as 365 days, so the date slips back over a leap year: two years from
    // 1995-01-01 end on 1996-12-31.
    c.expireDay = c.joinDay + 365 * int(1 + rnd.below(3));
    double u = rnd.unit();
    // Squaring favours small counts: u = 0.5 gives 2500, so half the companies have fewer visits
    // than that, and none reaches 10000.
    c.visitNo = int32_t(10000 * u * u);
}
