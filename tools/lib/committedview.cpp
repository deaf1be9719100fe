/*
 * Reads the committed root's object index from the mapped file and turns an oid into a pointer
 * after range checks. The constructor leaves index null when the root does not fit the file, and
 * from then on object and record answer null. deferredSpace does not use the index: it asks the
 * store for its list.
 */
#include "committedview.h"
#include "storage/store.h"

bool CommittedView::deferredSpace(std::vector<std::pair<offs_t, uint32_t>>& space) const
{
    std::vector<dbLogFree> deferred;
    if (store->committedDeferredSpace(deferred) != 0) {
        return false;
    }
    for (const dbLogFree& f : deferred) {
        space.emplace_back(f.pos, f.size);
    }
    return true;
}

CommittedView::CommittedView(const dbDatabase& db)
    : store(&dbStoreOf(db)),
      start(reinterpret_cast<const byte*>(dbStoreOf(db).header)),
      size(dbStoreOf(db).header->size)
{
    const dbRootRecord& r = root();
    if (header().currentRoot <= 1 && r.indexUsed >= dbFirstRecordId && r.indexUsed <= r.indexCapacity
        && r.indexOffset % dbAllocationQuantum == 0 && size_t(r.indexOffset) + size_t(r.indexCapacity) * 4 <= size) {
        index = reinterpret_cast<const offs_t*>(start + r.indexOffset);
    }
}

const byte* CommittedView::object(oid_t oid, size_t& objectSize) const
{
    if (index == nullptr || oid >= indexUsed()) {
        return nullptr;
    }
    offs_t e = index[oid];
    if (e & dbFreeHandleMarker) {
        return nullptr;
    }
    unsigned kind = e & dbInternalObjectMarker;
    // The low bits of an entry hold the kind and the rest the position: 8192 + dbPageObject gives
    // position 8192.
    size_t pos = e - kind;
    if (pos == 0 || pos + sizeof(dbRecord) > size) {
        return nullptr;
    }
    objectSize = kind != 0 ? dbInternalObjectSize(kind) : reinterpret_cast<const dbRecord*>(start + pos)->size;
    // A record shorter than its own header is rejected, so callers may read the header fields of
    // what they get.
    if (objectSize == 0 || (kind == 0 && objectSize < sizeof(dbRecord)) || pos + objectSize > size) {
        return nullptr;
    }
    return start + pos;
}

const byte* CommittedView::record(oid_t oid) const
{
    size_t n;
    if (index == nullptr || oid >= indexUsed() || (index[oid] & dbInternalObjectMarker)) {
        return nullptr;
    }
    return object(oid, n);
}
