// The database object's life: it makes its store and the caches of the
// layers above, which keep in step with the store's transactions through its
// hooks; open is the store's open followed by loading the schema, and the
// checks are the store's followed by the tables'.
#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "index/keycache.h"
#include "records/pending.h"
#include "records/rowowners.h"
#include "storage/context.h"
#include "storage/store.h"

#include <unistd.h>

dbDatabase::dbDatabase(dbAccessType type, size_t fileSize, size_t growth, size_t indexSize, unsigned nThreads)
    : store(std::make_unique<dbStore>(*this, type, fileSize, growth, indexSize)),
      scanThreads(nThreads > 64 ? 64 : nThreads),
      pendingInserts(std::make_unique<dbPendingInserts>(*this)),
      keyCache(std::make_unique<dbKeyCache>()),
      rowOwners(std::make_unique<dbRowOwners>())
{
    if (scanThreads == 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        scanThreads = n < 1 ? 1 : n > 64 ? 64 : unsigned(n);
    }
    // Each cache keeps in step with the store's transactions.
    store->addHooks(keyCache.get());
    store->addHooks(rowOwners.get());
    store->addHooks(pendingInserts.get());
}

dbDatabase::~dbDatabase()
{
    // Not a close (see the store's destructor, which runs after this).
    delete threadContext.get();
    threadContext.set(nullptr);
}

bool dbDatabase::open(const char* dbName, const char* dbFileName)
{
    if (isOpen()) {
        close();
    }
    if (!store->open(dbName, dbFileName)) {
        return false;  // reported; everything given back
    }
    // The first opener may change stored definitions to the program's; it
    // still holds the start-up barrier, so no other process uses them yet.
    if (!loadSchema(store->initialising)) {
        store->abandonOpen();  // it may have failed holding the write lock
        detachTables();
        return false;
    }
    store->finishOpen();
    return true;
}

void dbDatabase::close()
{
    if (!isOpen()) {
        return;
    }
    detachThread();
    store->close();
    detachTables();
}

bool dbDatabase::checkIntegrity(std::string& problems)
{
    return store->checkIntegrity(problems, [this, &problems] { checkTables(problems); });
}

int dbDatabase::checkFile(const char* path, std::string& problems, const std::function<void()>& whenSound)
{
    int status = store->viewFile(
        path, problems,
        [this, &problems, &whenSound] {
            if (store->checkView(problems)) {
                checkTables(problems);
            }
            if (problems.empty() && whenSound) {
                whenSound();
            }
        },
        false);
    if (status != 0) {
        return status;
    }
    return problems.empty() ? 0 : 1;
}
