// The database object's own parts in storage: the error hook, the threads,
// and the calls it hands to its store (storage/store.h).
#define DB_SOURCE_UNIT "engine\\database"

#include "zelvo/database.h"
#include "storage/commitlog.h"
#include "storage/context.h"
#include "storage/file.h"
#include "storage/lock.h"
#include "storage/store.h"

#include <cstdio>
#include <cstdlib>

// Reports errors, gives threads their context, and passes transaction, record and file calls on to
// the store. reportError first lets handleError, which a subclass may override, show the message,
// and then decides by itself whether the process ends, so an override that returns cannot keep a
// fatal error from ending it. A thread's context sits in the threadContext slot from attachThread
// to detachThread, and holdsLock reads it there. The remaining calls hold no logic here and go
// straight to the store.
void dbDatabase::reportError(int code, const char* msg, int arg)
{
    handleError(code, msg, arg);
    if (!dbIsFatalError(code)) {
        return;
    }
    // std::_Exit runs no destructors or atexit handlers and promises no flush, so whatever the
    // hook left in stderr is written first.
    fflush(stderr);
#ifdef ZELVO_FUZZING
    abort();  // a fuzzer keeps the input that led here
#endif
    std::_Exit(code == dbErrFile || code == dbErrNoMemory ? fileErrorExitStatus : 3);
}

void dbDatabase::handleError(int code, const char* msg, int arg)
{
    // The code decides what arg means: a position, an index, an OS error number, a byte count or
    // an object id. An unknown code prints nothing.
    switch (code) {
    case dbErrQuery:
        fprintf(stderr, "%s in position %d\n", msg, arg);
        break;
    case dbErrArithmetic:
    case dbErrOpen:
    case dbErrRecovery:
        fprintf(stderr, "%s\n", msg);
        break;
    case dbErrIndexOutOfRange:
        fprintf(stderr, "Index %d is out of range\n", arg);
        break;
    case dbErrFile:
    case dbErrNoSpace: {
        char text[256];
        formatOsError(arg, text, sizeof text);
        fprintf(stderr, "%s: %s\n", msg, text);
        break;
    }
    case dbErrNoMemory:
        fprintf(stderr, "Not enough memory: failed to allocate %u bytes\n", unsigned(arg));
        break;
    case dbErrDeadlock:
        fprintf(stderr, "Deadlock is caused by upgrading shared locks to exclusive\n");
        break;
    case dbErrNullReference:
        fprintf(stderr, "Null object reference is accessed\n");
        break;
    case dbErrCorrupted: {
        // An empty name drops its space too, giving "Database file was corrupted: ...".
        const std::string& fileName = store->fileName;
        fprintf(stderr, "Database file %s%swas corrupted: %s", fileName.c_str(), fileName.empty() ? "" : " ", msg);
        if (arg != 0) {
            fprintf(stderr, " (object %u)", unsigned(arg));
        }
        fputc('\n', stderr);
        break;
    }
    default:
        break;
    }
}

void dbDatabase::attachThread()
{
    if (threadContext.get() == nullptr) {
        threadContext.set(new dbDatabaseThreadContext);
    }
}

void dbDatabase::detachThread()
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr) {
        // Commit runs while the context is still in its slot; clearing the slot afterwards lets a
        // later attachThread make a new one.
        commit();
        delete ctx;
        threadContext.set(nullptr);
    }
}

uint64_t dbDatabase::commitCount() const
{
    return store->commitCount();
}

bool dbDatabase::holdsLock() const
{
    const dbDatabaseThreadContext* ctx = threadContext.get();
    return ctx != nullptr && (ctx->holdsRead != 0 || ctx->holdsWrite != 0);
}

void dbDatabase::setFileSystem(dbFileSystem* fs)
{
    store->setFileSystem(fs);
}

bool dbDatabase::isOpen() const
{
    return store->isOpen();
}

bool dbDatabase::beginTransaction(bool exclusive)
{
    return store->beginTransaction(exclusive);
}

bool dbDatabase::commit(dbDurability durability)
{
    return store->commit(durability);
}

void dbDatabase::rollback()
{
    store->rollback();
}

void dbDatabase::endTransaction()
{
    store->endTransaction();
}

byte* dbDatabase::writableRecord(oid_t oid)
{
    return store->writableRecord(oid);
}

const char* dbDatabase::getFileName() const
{
    return store->fileName.c_str();
}
