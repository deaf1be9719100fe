// Puts a few natures, locations and companies into firmbook.zdb of the
// working folder (creating it), unless it already holds companies. For
// screenshots and for trying the program out.
#include "company.h"
#include "zelvoCursor.h"
#include "zelvoDatabase.h"

#include <cstdio>

int main()
{
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    // A database that cannot be opened ends the program with status 1 and no message.
    if (!db.open("firmbook")) {
        return 1;
    }
    zelvoCursor<Company> companies;
    // Makes a second run harmless: existing companies are left as they are, and the status is
    // still 0. The commit ends the transaction that the select read in.
    if (companies.select("") > 0) {
        printf("firmbook.zdb already holds %u companies\n", companies.recordCount());
        db.commit();
        db.close();
        return 0;
    }
    // insert() returns the reference to the new record, which the company rows below store as
    // their nature; `location` works the same way.
    auto nature = [](const char* name) {
        Nature n;
        n.name = name;
        return insert(n);
    };
    auto location = [](const char* name) {
        Location l;
        l.name = name;
        return insert(l);
    };
    // Natures and locations go in first because the table of rows is built from their references.
    dbReference<Nature> trading = nature("TRADING"), software = nature("SOFTWARE"), food = nature("FOOD");
    dbReference<Location> north = location("NORTH DISTRICT"), harbour = location("HARBOUR CITY");
    dbReference<Location> wanChai = location("灣仔 WAN CHAI");
    struct Row {
        const char* name;
        const char* description;
        const char* contact;
        const char* telephone;
        const char* email;
        dbReference<Nature> nature;
        dbReference<Location> location;
        int visits;
        int year;
        const char* website;
    } rows[] = {
        {"香港咖啡室 CORNER CAFÉ", "咖啡、奶茶及午餐 COFFEE, MILK TEA AND LUNCH", "陳大文", "(852) 2888 9999",
         "hello@cafe.example", food, wanChai, 21, 2008, "www.cafe.example"},
        {"ACME TRADING CO", "IMPORT AND EXPORT OF HARDWARE", "MARY CHAN", "(852) 2345 6789", "sales@acme.example",
         trading, harbour, 12, 2001, ""},
        {"BLUE DATA SYSTEMS", "DATA BASE SOFTWARE AND SERVICES", "PETER WONG", "(852) 2111 2222",
         "info@bluedata.example", software, north, 30, 2003, ""},
        {"GOLDEN NOODLE HOUSE", "FRESH NOODLES DAILY", "ALICE LEE", "(852) 2333 4444", "", food, harbour, 4, 2005, ""},
        {"NORTHWIND LOGISTICS", "SHIPPING AND WAREHOUSING", "JOHN LAM", "(852) 2555 6666", "contact@northwind.example",
         trading, north, 7, 2010, ""},
    };
    for (const Row& r : rows) {
        Company c;
        c.companyName = r.name;
        c.description = r.description;
        c.contactPerson = r.contact;
        c.telephone = r.telephone;
        c.fax = "";
        c.email = r.email;
        // Set for each row that has an address at all; its form is not checked.
        c.validEmail = r.email[0] != '\0';
        c.address = "1 EXAMPLE ROAD";
        c.website = r.website;
        c.nature = r.nature;
        c.location = r.location;
        c.visitNo = r.visits;
        c.joinTime = dbDateTime(r.year, 3, 15);
        // The last day of a five-year term: 15 March 2008 gives 14 March 2013.
        c.expireTime = dbDateTime(r.year + 5, 3, 14);
        insert(c);
    }
    // The first commit on this path, so natures, locations and companies are stored together.
    db.commit();
    db.close();
    // The count comes from the size of the table, here 5, and follows when rows are added.
    printf("firmbook.zdb now holds %zu companies\n", sizeof rows / sizeof rows[0]);
    return 0;
}
