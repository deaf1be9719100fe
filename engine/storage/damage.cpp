// Damage met while reading the file. Nothing read from the file is trusted:
// the inline accessors (getRecord, getInternal) check every oid and position
// against the bounds of the current view and come here when one fails. The
// damage is reported once per transaction (what follows is its echo), the
// transaction is marked failed, so that nothing computed from the damage is
// committed, and the reader gets a zeroed scratch object instead of a wild
// pointer: its fields read as 0, its strings as "", its arrays as empty, its
// links as the end of their chain.
#define DB_SOURCE_UNIT "engine\\damage"

#include "zelvo/database.h"
#include "zelvo/metatable.h"
#include "storage/context.h"

#include <cstring>
#include <memory>

namespace {

// Large enough for any internal object and for the fixed part of any record
// a descriptor can describe (descriptors whose fixed part is larger are
// refused when the schema is loaded).
const size_t scratchSize = 64 * 1024;

byte* zeroedScratch()
{
    thread_local std::unique_ptr<byte[]> scratch;
    if (!scratch) {
        scratch.reset(new byte[scratchSize]);
    }
    memset(scratch.get(), 0, scratchSize);
    return scratch.get();
}

}  // namespace

void dbDatabase::reportCorruption(const char* what, oid_t oid)
{
    dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx != nullptr) {
        bool first = !ctx->damaged;
        ctx->damaged = true;
        ctx->damageNotice = true;
        if (!first) {
            return;  // the first report of a transaction tells the story
        }
    }
    reportError(dbErrCorrupted, what, int(oid));
}

dbTransactionStatus dbDatabase::status() const
{
    const dbDatabaseThreadContext* ctx = threadContext.get();
    if (ctx == nullptr) {
        return {};
    }
    return {ctx->damaged, ctx->damageNotice, ctx->writeError};
}

void dbDatabase::clearDamageNotice()
{
    if (dbDatabaseThreadContext* ctx = threadContext.get()) {
        ctx->damageNotice = false;
    }
}

byte* dbDatabase::damagedRecord(oid_t oid) const
{
    const char* what = oid >= currIdCount                                ? "object id out of range"
        : currIndex[oid] & (dbFreeHandleMarker | dbInternalObjectMarker) ? "reference to no record"
                                                                         : "record outside the file";
    const_cast<dbDatabase*>(this)->reportCorruption(what, oid);
    return zeroedScratch();
}

byte* dbDatabase::damagedInternal(oid_t oid) const
{
    const_cast<dbDatabase*>(this)->reportCorruption(
        oid >= currIdCount ? "object id out of range" : "index object missing or outside the file", oid);
    return zeroedScratch();
}

oid_t dbDatabase::brokenChain(oid_t oid)
{
    reportCorruption("row chain links disagree", oid);
    return 0;
}

const char* dbDatabase::damagedString(const byte* rec, oid_t oid)
{
    if (!isDamaged(rec)) {
        reportCorruption("string outside its record", oid);
    }
    return "";
}

const byte* dbDatabase::storedArray(const byte* rec, size_t recSize, size_t slotOffset, size_t elemSize,
                                    uint32_t& count, oid_t oid)
{
    dbVarying slot;
    if (slotOffset + sizeof slot <= recSize) {
        memcpy(&slot, rec + slotOffset, sizeof slot);
        if (slot.size == 0
            || (slot.offs <= recSize && slot.size <= (recSize - slot.offs) / elemSize && slot.offs % elemSize == 0)) {
            count = slot.size;
            return rec + (slot.size == 0 ? 0 : slot.offs);
        }
    }
    if (!isDamaged(rec)) {
        reportCorruption("array outside its record", oid);
    }
    count = 0;
    return rec;
}
