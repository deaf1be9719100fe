// Firmbook's entry point. It opens the company database firmbook.zdb in the
// working folder (creating it on first use), reports what it holds, and
// closes it again.
#include "company.h"
#include "zelvoDatabase.h"

#include <cstdio>
#include <sys/stat.h>

int main()
{
    struct stat st;
    bool existed = stat("firmbook.zdb", &st) == 0 && st.st_size > 0;
    zelvoDatabase db(dbDatabase::dbAllAccess, zelvoDatabase::initialSize, zelvoDatabase::extensionQuantum,
                     zelvoDatabase::initialIndexSize, 1);
    if (!db.open("firmbook")) {
        fprintf(stderr, "Firmbook: the database firmbook.zdb could not be opened.\n");
        return -1;
    }
    printf("Firmbook: %s database firmbook.zdb (%u bytes)\n", existed ? "opened the" : "created the new",
           db.getHeader()->size);
    if (db.beginTransaction(false)) {
        for (dbTableDescriptor* table : {&Nature::dbDescriptor, &Location::dbDescriptor, &Company::dbDescriptor}) {
            const dbTable* stored = reinterpret_cast<const dbTable*>(db.getRecord(table->tableId));
            printf("  %-8s %u records\n", table->name, stored->nRows);
        }
        db.commit();
    }
    db.close();
    return 0;
}
