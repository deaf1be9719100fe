// zelvo-check FILE: opens a database file (recovering it if it was left
// dirty), prints its header and checks that its object index and allocation
// bitmap agree. Exit status 0 when the file is consistent, 1 when not, 2 when
// it cannot be opened.
#include "database.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zelvo-check FILE\n");
        return 2;
    }
    std::string file = argv[1];
    std::string name = file.substr(file.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.'));
    dbDatabase db;
    if (!db.open(name.c_str(), file.c_str())) {
        return 2;
    }
    const dbFileHeader* h = db.getHeader();
    printf("size %u, committed root %u, dirty %u\n", h->size, h->currentRoot, h->dirty);
    for (int i = 0; i < 2; i++) {
        const dbRootRecord& r = h->root[i];
        printf("root %d: index at %u (%u entries, %u used), shadow at %u (%u), free list %u\n", i, r.indexOffset,
               r.indexCapacity, r.indexUsed, r.shadowIndexOffset, r.shadowIndexCapacity, r.freeIdList);
    }
    std::string problems;
    bool ok = db.checkIntegrity(problems);
    fputs(problems.c_str(), stdout);
    printf("%s\n", ok ? "consistent" : "INCONSISTENT");
    db.close();
    return ok ? 0 : 1;
}
