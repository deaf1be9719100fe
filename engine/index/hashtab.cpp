// Hash tables: chained buckets split into page objects, a modulus of the form
// 2^k - 1, and items that keep the full hash code so that growth never reads
// a record.
//
// Header (internal object, kind dbHashTableHeader, 12 bytes):
//   off  size  field
//     0     4  size   modulus, 2^k - 1 with k >= 14 (16383, 32767, ...); the
//                     bucket array has size + 1 slots, key goes to hash % size
//     4     4  used   number of non-empty chains (advisory: steers growth)
//     8     4  page   oid of the first bucket page
//
// Bucket page (internal object, kind dbPageObject, 4096 bytes): 1024 slots of
// 4 bytes, each the oid of the first item of its chain or 0. The (size + 1) /
// 1024 pages have consecutive oids: slot i is entry i & 1023 of page
// page + (i >> 10).
//
// Item (internal object, kind dbHashItem, 12 bytes):
//   off  size  field
//     0     4  next    next item of the chain, 0 at the end
//     4     4  record  oid of the indexed record
//     8     4  hash    hash code of the record's key
//
// Key: the field's stored bytes in the record (little-endian numbers, taken as
// bytes): 1 byte for bool and int1, 2 for int2, 4 for int4, real4 and
// reference, 8 for int8 and real8; for a string the characters without the
// NUL, i.e. size - 1 bytes at offset offs of the string slot {size, offs}.
//
// New items enter at the head of their chain; growth walks the old chains in
// order and pushes each item at the head of its new chain.
#define DB_SOURCE_UNIT "engine\\hashtab"

#include "index/hashtab.h"

#include "zelvo/database.h"
#include "zelvo/metatable.h"
#include "storage/store.h"

#include <cstring>

namespace {

typedef dbHashTable::Header Header;
typedef dbHashTable::Item Item;

const size_t slotsPerPage = dbHashTable::slotsPerPage;

// The key bytes of a stored record (a string checked to lie in its record).
const byte* recordKey(dbDatabase* db, oid_t record, const byte* rec, int type, int offs, size_t& len)
{
    if (type == dbField::tpString) {
        uint32_t recSize;
        memcpy(&recSize, rec, sizeof recSize);
        const char* text = db->storedString(rec, recSize, offs, record);
        dbVarying v;
        memcpy(&v, rec + offs, sizeof v);
        len = *text != '\0' || v.size == 1 ? v.size - 1 : 0;  // "" stands for a damaged string
        return reinterpret_cast<const byte*>(text);
    }
    len = dbField::keyWidth(type);
    dbAssert(len != 0);
    return rec + offs;
}

uint32_t recordHash(dbDatabase* db, oid_t record, int type, int offs)
{
    size_t len;
    const byte* key = recordKey(db, record, db->getRecord(record, offs + dbField::keySlotWidth(type)), type, offs, len);
    return dbHashTable::hashCode(key, len);
}

// The header, checked against what the bucket pages need: a modulus 2^k - 1
// of at least the initial size, and page oids inside the object index. A
// damaged header is reported and comes back as null.
const Header* header(dbDatabase* db, oid_t hashId)
{
    const Header* hdr = reinterpret_cast<const Header*>(dbLayers::getInternal(*db, hashId, dbHashTableHeader));
    if (db->isDamaged(hdr)) {
        return nullptr;
    }
    uint64_t pages = (uint64_t(hdr->size) + 1) / slotsPerPage;
    if (hdr->size < dbHashTable::initialSize || (hdr->size & (hdr->size + 1)) != 0
        || hdr->page + pages > dbLayers::objectIndexSize(*db)) {
        db->reportCorruption("hash table header out of range", hashId);
        return nullptr;
    }
    return hdr;
}

const Item* item(dbDatabase* db, oid_t itemId)
{
    return reinterpret_cast<const Item*>(dbLayers::getInternal(*db, itemId, dbHashItem));
}

// A walk along a hash chain: no chain is longer than the object index, so
// a longer one runs around a cycle of damaged links.
class ChainWalk {
  public:
    explicit ChainWalk(dbDatabase* database) : db(database), limit(dbLayers::objectIndexSize(*database)) {}
    // Whether the walk may go on to `itemId`.
    bool step(oid_t itemId)
    {
        if (itemId == 0) {
            return false;
        }
        if (++steps > limit) {
            db->reportCorruption("hash chain links form a cycle", itemId);
            return false;
        }
        return true;
    }

  private:
    dbDatabase* db;
    uint32_t limit;
    uint32_t steps = 0;
};

Item* writableItem(dbDatabase* db, oid_t itemId)
{
    return reinterpret_cast<Item*>(dbStoreOf(*db).writableInternal(itemId));
}

const oid_t* page(dbDatabase* db, oid_t pageId)
{
    return reinterpret_cast<const oid_t*>(dbLayers::getInternal(*db, pageId, dbPageObject));
}

oid_t* writablePage(dbDatabase* db, oid_t pageId)
{
    return reinterpret_cast<oid_t*>(dbStoreOf(*db).writableInternal(pageId));
}

// `n` zeroed, page-aligned bucket pages under consecutive oids; returns the
// first oid. allocateInternal takes its oid from the free list, last freed
// first, so a freshly reserved run freed in order comes back from the top
// down; the assertion holds the free list to that rule.
oid_t allocateBucketPages(dbDatabase* db, size_t n)
{
    oid_t first = dbStoreOf(*db).allocateId(n);
    dbStoreOf(*db).freeId(first, n);
    for (size_t k = n; k-- > 0;) {
        oid_t pageId = dbStoreOf(*db).allocateInternal(dbPageObject);
        if (pageId != first + k) {
            // Only a damaged free list hands the ids out of that order.
            db->reportCorruption("free object id list out of order", pageId);
            return first;
        }
        offs_t pos = db->indexEntry(pageId) - dbPageObject;
        if ((pos & (dbPageSize - 1)) != 0) {
            // The allocator aligns whole pages; only a damaged bitmap misplaces one.
            db->reportCorruption("bucket page off its page boundary", pageId);
            return first;
        }
        memset(dbLayers::getInternal(*db, pageId), 0, dbPageSize);
    }
    return first;
}

// Doubles the table: new bucket pages, every item moved to the head of its
// new chain (from the stored hash codes), the old pages freed as soon as they
// are done, and `used` recounted.
void grow(dbDatabase* db, oid_t hashId)
{
    const Header* old = header(db, hashId);
    if (old == nullptr) {
        return;
    }
    uint32_t oldSize = old->size;
    oid_t oldPage = old->page;
    uint32_t m = oldSize * 2 + 1;
    oid_t newPage = allocateBucketPages(db, (size_t(m) + 1) / slotsPerPage);
    Header* hdr = reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(hashId));
    hdr->size = m;
    hdr->page = newPage;

    uint32_t used = 0;
    size_t oldPages = (size_t(oldSize) + 1) / slotsPerPage;
    for (size_t p = 0; p < oldPages; p++) {
        for (size_t s = 0; s < slotsPerPage; s++) {
            oid_t itemId = page(db, oid_t(oldPage + p))[s];
            for (ChainWalk walk(db); walk.step(itemId);) {
                const Item* it = item(db, itemId);
                oid_t next = it->next;
                uint32_t j = it->hash % m;
                oid_t slotPage = oid_t(newPage + j / slotsPerPage);
                oid_t head = page(db, slotPage)[j % slotsPerPage];
                if (head != next) {
                    writableItem(db, itemId)->next = head;
                }
                if (head == 0) {
                    used += 1;
                }
                writablePage(db, slotPage)[j % slotsPerPage] = itemId;
                itemId = next;
            }
        }
        dbStoreOf(*db).freeInternal(oid_t(oldPage + p));
    }
    reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(hashId))->used = used;
}

}  // namespace

uint32_t dbHashTable::hashCode(const byte* key, size_t keylen)
{
    uint32_t h = 0;
    for (size_t i = 0; i < keylen; i++) {
        h = h * 31 + key[i];
    }
    return h;
}

oid_t dbHashTable::create(dbDatabase* db, uint32_t nRows)
{
    uint32_t size = initialSize;
    while (size <= nRows) {
        size = size * 2 + 1;
    }
    oid_t hashId = dbStoreOf(*db).allocateInternal(dbHashTableHeader);
    oid_t first = allocateBucketPages(db, (size_t(size) + 1) / slotsPerPage);
    Header* hdr = reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(hashId));
    hdr->size = size;
    hdr->used = 0;
    hdr->page = first;
    return hashId;
}

void dbHashTable::insert(dbDatabase* db, oid_t hashId, oid_t record, int type, int offs, uint32_t sizeHint)
{
    uint32_t h = recordHash(db, record, type, offs);
    const Header* hdr = header(db, hashId);
    if (hdr == nullptr) {
        return;  // reported; the transaction will be rolled back
    }
    if (hdr->size < sizeHint && hdr->size < uint32_t(hdr->used * 3) / 2) {
        grow(db, hashId);
    }
    oid_t itemId = dbStoreOf(*db).allocateInternal(dbHashItem);
    hdr = header(db, hashId);
    if (hdr == nullptr) {
        return;
    }
    uint32_t i = h % hdr->size;
    oid_t pageId = oid_t(hdr->page + i / slotsPerPage);
    oid_t* slots = writablePage(db, pageId);
    oid_t head = slots[i % slotsPerPage];
    slots[i % slotsPerPage] = itemId;
    Item* it = writableItem(db, itemId);
    it->next = head;
    it->record = record;
    it->hash = h;
    if (head == 0) {
        reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(hashId))->used += 1;
    }
}

void dbHashTable::remove(dbDatabase* db, oid_t hashId, oid_t record, int type, int offs)
{
    uint32_t h = recordHash(db, record, type, offs);
    const Header* hdr = header(db, hashId);
    if (hdr == nullptr) {
        return;  // reported; the transaction will be rolled back
    }
    uint32_t i = h % hdr->size;
    oid_t pageId = oid_t(hdr->page + i / slotsPerPage);
    oid_t prevId = 0;
    oid_t itemId = page(db, pageId)[i % slotsPerPage];
    for (ChainWalk walk(db); walk.step(itemId) && item(db, itemId)->record != record;) {
        prevId = itemId;
        itemId = item(db, itemId)->next;
    }
    if (itemId == 0 || db->status().damaged) {
        // The chain the key leads to lacks the record: the table and its index disagree.
        db->reportCorruption("hash table misses an indexed record", record);
        return;
    }
    oid_t next = item(db, itemId)->next;
    if (prevId != 0) {
        writableItem(db, prevId)->next = next;
    } else {
        writablePage(db, pageId)[i % slotsPerPage] = next;
        if (next == 0) {
            // `used` only steers growth, so the current image is adjusted in
            // place rather than copied for one advisory count.
            reinterpret_cast<Header*>(dbLayers::getInternal(*db, hashId))->used -= 1;
        }
    }
    dbStoreOf(*db).freeInternal(itemId);
}

void dbHashTable::find(dbDatabase* db, oid_t hashId, dbIndexSearchContext& ctx)
{
    const byte* key = static_cast<const byte*>(ctx.firstKey);
    size_t keylen =
        ctx.type == dbField::tpString ? strlen(static_cast<const char*>(ctx.firstKey)) : dbField::keyWidth(ctx.type);
    uint32_t h = hashCode(key, keylen);
    const Header* hdr = header(db, hashId);
    if (hdr == nullptr) {
        return;  // reported; the transaction will be rolled back
    }
    uint32_t i = h % hdr->size;
    oid_t itemId = page(db, oid_t(hdr->page + i / slotsPerPage))[i % slotsPerPage];
    for (ChainWalk walk(db); walk.step(itemId);) {
        ctx.probes += 1;
        const Item* it = item(db, itemId);
        if (it->hash == h) {
            const byte* rec = db->getRecord(it->record, ctx.offs + dbField::keySlotWidth(ctx.type));
            if (db->isDamaged(rec) || db->isDamaged(it)) {
                return;  // reported; the transaction will be rolled back
            }
            size_t len;
            const byte* recKey = recordKey(db, it->record, rec, ctx.type, ctx.offs, len);
            if (len == keylen && memcmp(recKey, key, len) == 0 && !ctx.sink->offer(it->record)) {
                return;
            }
        }
        itemId = item(db, itemId)->next;
    }
}

void dbHashTable::drop(dbDatabase* db, oid_t hashId)
{
    const Header* hdr = header(db, hashId);
    if (hdr == nullptr) {
        return;  // reported; the transaction will be rolled back
    }
    size_t pages = (size_t(hdr->size) + 1) / slotsPerPage;
    oid_t first = hdr->page;
    for (size_t p = 0; p < pages; p++) {
        oid_t pageId = oid_t(first + p);
        for (size_t s = 0; s < slotsPerPage; s++) {
            oid_t itemId = page(db, pageId)[s];
            for (ChainWalk walk(db); walk.step(itemId);) {
                oid_t next = item(db, itemId)->next;
                dbStoreOf(*db).freeInternal(itemId);
                itemId = next;
            }
        }
        dbStoreOf(*db).freeInternal(pageId);
    }
    dbStoreOf(*db).freeInternal(hashId);
}
