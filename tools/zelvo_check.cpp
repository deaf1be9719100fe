// zelvo-check [--dump] FILE: verifies a database file without changing it.
// The file is read where it lies through a private view (a file left dirty is
// checked as recovery would leave it, in memory only): nothing is written to
// it and no copy is made. Damage is what the tool is for: it reads nothing
// before checking that it lies inside the file and bounds every walk, so a
// damaged file ends as a list of problems. Checks the header and roots (and
// the zeros behind the header), the object index against the allocation
// bitmap, each table descriptor against itself, and every table: row chains,
// record extents, every value against its type (strings inside their record
// with no NUL before their end, booleans 0 or 1), references and their
// inverse arrays, and every index against its table.
// Exit status: 0 sound, 1 with one line per violation (or bad arguments), 2
// when the file cannot be read. --dump also prints every table and its
// records of a sound file.
#include "commandline.h"
#include "zelvo/database.h"
#include "storage/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* typeName(uint32_t type)
{
    static const char* names[] = {"bool",      "int1",   "int2",   "int4",   "int8",   "real4",  "real8",  "string",
                                  "reference", "array",  "method", "method", "method", "method", "method", "method",
                                  "method",    "method", "method", "struct", "raw",    "none"};
    return type < sizeof names / sizeof names[0] ? names[type] : "?";
}

void printValue(const byte* rec, const dbField& f)
{
    const byte* p = rec + f.offset;
    switch (f.type) {
    case dbField::tpBool:
        printf("%s", *p ? "true" : "false");
        break;
    case dbField::tpInt1:
        printf("%d", *reinterpret_cast<const int8_t*>(p));
        break;
    case dbField::tpInt2:
        printf("%d", *reinterpret_cast<const int16_t*>(p));
        break;
    case dbField::tpInt4:
        printf("%d", *reinterpret_cast<const int32_t*>(p));
        break;
    case dbField::tpInt8:
        printf("%lld", static_cast<long long>(*reinterpret_cast<const int64_t*>(p)));
        break;
    case dbField::tpReal4:
        printf("%g", *reinterpret_cast<const float*>(p));
        break;
    case dbField::tpReal8:
        printf("%g", *reinterpret_cast<const double*>(p));
        break;
    case dbField::tpReference:
        printf("#%u", *reinterpret_cast<const oid_t*>(p));
        break;
    case dbField::tpString:
        printf("'%s'", reinterpret_cast<const char*>(rec + reinterpret_cast<const dbVarying*>(p)->offs));
        break;
    case dbField::tpArray:
        printf("[%u elements]", reinterpret_cast<const dbVarying*>(p)->size);
        break;
    default:
        printf("...");
        break;
    }
}

void dump(dbDatabase& db)
{
    const dbTable* meta = reinterpret_cast<const dbTable*>(db.getRecord(dbMetatableId));
    for (oid_t t = meta->firstRecord; t != 0; t = reinterpret_cast<const dbRecord*>(db.getRecord(t))->next) {
        const dbTable* desc = reinterpret_cast<const dbTable*>(db.getRecord(t));
        const char* name = reinterpret_cast<const char*>(desc) + desc->name.offs;
        printf("table %s (#%u): %u records, fixed part %u bytes\n", name, t, desc->nRows, desc->fixedSize);
        const dbField* fields =
            reinterpret_cast<const dbField*>(reinterpret_cast<const byte*>(desc) + desc->fields.offs);
        for (uint32_t i = 0; i < desc->fields.size; i++) {
            const dbField& f = fields[i];
            const char* base = reinterpret_cast<const char*>(&f);
            printf("  %-24s %-9s offset %3u size %3u%s%s%s%s\n", base + f.name.offs, typeName(f.type), f.offset, f.size,
                   f.tTree ? " t-tree" : "", f.hashTable ? " hashed" : "", *(base + f.tableName.offs) ? " -> " : "",
                   base + f.tableName.offs);
        }
        for (oid_t r = desc->firstRecord; r != 0; r = reinterpret_cast<const dbRecord*>(db.getRecord(r))->next) {
            const byte* rec = db.getRecord(r);
            printf("  #%u:", r);
            for (uint32_t i = 0; i < desc->fields.size; i++) {
                const dbField& f = fields[i];
                const char* fname = reinterpret_cast<const char*>(&f) + f.name.offs;
                if (strstr(fname, "[]") != nullptr || f.type == dbField::tpStructure || f.type > dbField::tpArray) {
                    continue;
                }
                printf(" %s=", fname);
                printValue(rec, f);
            }
            printf("\n");
        }
    }
}

}  // namespace

const char* const usage = "usage: zelvo-check [--dump] FILE\n"
                          "  Verifies the database file FILE without changing it: header and roots,\n"
                          "  the object index against the allocation bitmap, every table with its\n"
                          "  references and indices. Prints one line per violation, then \"sound\" or\n"
                          "  \"NOT SOUND\".\n"
                          "  --dump  also print every table and its records of a sound file\n"
                          "Exit status: 0 sound, 1 not sound or bad arguments, 2 FILE cannot be read.\n";

int main(int argc, char** argv)
{
    if (std::optional<int> end = readCommonOptions(argc, argv, "zelvo-check", usage, {"--dump"})) {
        return *end;
    }
    bool dumpTables = false;
    const char* path = nullptr;
    int files = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--dump") == 0) {
            dumpTables = true;
        } else {
            path = argv[i];
            files++;
        }
    }
    if (files != 1) {
        fputs(usage, stderr);
        return 1;
    }
    // The file's own state, as the header gives it, before any checking.
    dbFileHeader fileHeader = {};
    bool headerRead = false;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);  // a FIFO must not hold the open
    if (fd >= 0) {
        struct stat st;
        headerRead = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
            && pread(fd, &fileHeader, sizeof fileHeader, 0) == ssize_t(sizeof fileHeader);
        close(fd);
    }
    if (headerRead && fileHeader.currentRoot <= 1 && fileHeader.initialized != 0) {
        // A commit log beside the file: it is open, or was not closed cleanly.
        bool dirty = fileHeader.dirty || dbStore::hasCommitLog(path);
        printf("size %u, committed root %u, %s\n", fileHeader.size, fileHeader.currentRoot,
               dirty ? "left dirty (checked as recovery would leave it)" : "clean");
    }
    dbDatabase db(dbDatabase::dbReadOnly);
    std::string problems;
    int status = db.checkFile(path, problems, [&db, dumpTables] {
        if (dumpTables) {
            dump(db);
        }
    });
    if (status == 2) {
        fprintf(stderr, "zelvo-check: %s", problems.c_str());
        return 2;
    }
    fputs(problems.c_str(), stdout);
    printf("%s\n", status == 0 ? "sound" : "NOT SOUND");
    return status;
}
