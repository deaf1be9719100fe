// Firmbook's entry point. It opens the company database firmbook.zdb in the
// working folder (creating it on first use), reports what it found, and closes it.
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
    const dbFileHeader* h = db.getHeader();
    printf("Firmbook: %s database firmbook.zdb (%u bytes, %u objects in use)\n",
           existed ? "opened the" : "created the new", h->size, h->root[h->currentRoot].indexUsed);
    db.close();
    return 0;
}
