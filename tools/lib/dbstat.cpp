/*
 * Prints a text report on one committed state of a database: its space, its object index, its
 * objects by kind, and the rows and indices of each table. The schema is read first, because the
 * table part relies on the descriptors checked there; an error is returned only before the first
 * line is printed, and later damage is noted in the report itself. The walks over trees, hash
 * chains and rows are each bounded by a count, so a looping link cannot keep the report running
 * forever.
 */
#include "dbstat.h"
#include "committedview.h"
#include "index/hashtab.h"
#include "index/ttree.h"
#include "storedschema.h"

#include <algorithm>
#include <vector>

namespace {

// Both arrays are indexed by the kind bits that dbInternalObjectMarker masks out of an object
// index entry.
struct ObjectCounts {
    size_t count[8] = {};
    size_t bytes[8] = {};
};

// The position is the kind value, so the order must follow the marker values, and the printing
// loop must not run past the last name.
const char* const kindNames[] = {"records",      "pages (bitmap, hash buckets)", "T-tree headers",
                                 "T-tree nodes", "hash table headers",           "hash items"};

// An empty whole gives 0 instead of a division by zero; 1 of 8 gives 12.5.
double percent(double part, double whole)
{
    return whole > 0 ? 100.0 * part / whole : 0;
}

// Bits set in the committed bitmap pages that cover the file.
size_t usedBytes(const CommittedView& view)
{
    size_t quanta = 0;
    for (oid_t page = dbFirstBitmapPageId; page < dbFirstRecordId; page++) {
        size_t size = 0;
        const byte* bits = view.object(page, size);
        // The bitmap pages are taken to fill their id range from the front, so the first id
        // without a page ends the sum.
        if (bits == nullptr || (view.entry(page) & dbInternalObjectMarker) != dbPageObject) {
            break;
        }
        for (size_t i = 0; i < dbPageSize; i++) {
            // Each set bit stands for one allocation quantum: a byte of 0x07 adds three.
            quanta += size_t(__builtin_popcount(bits[i]));
        }
    }
    return quanta * dbAllocationQuantum;
}

// Filled by one walk of a tree; depth stays 0 for an empty tree and is 1 for a lone root.
struct TreeShape {
    size_t nodes = 0;
    size_t items = 0;
    size_t depth = 0;
    bool damaged = false;
};

// Counts the node, then both subtrees, into the one shape the whole recursion shares; a root with
// two leaves gives 3 nodes and depth 2. Damage ends only the branch where it is found, so the
// figures then cover what could still be reached.
void walkTree(const CommittedView& view, oid_t node, size_t level, TreeShape& shape)
{
    if (node == 0) {
        return;
    }
    size_t size = 0;
    const byte* p = view.object(node, size);
    // The kind is checked before the bytes are read as a node. The level limit bounds the stack.
    // The node limit is needed as well: a node linked to itself on both sides would double the
    // visits at each level, while a sound tree never has more nodes than the index has entries.
    if (p == nullptr || (view.entry(node) & dbInternalObjectMarker) != dbTtreeNode || level > 64
        || shape.nodes > view.indexUsed()) {
        shape.damaged = true;
        return;
    }
    const dbTtree::Node* n = reinterpret_cast<const dbTtree::Node*>(p);
    shape.nodes++;
    shape.items += n->nItems;
    shape.depth = std::max(shape.depth, level);
    walkTree(view, n->left, level + 1, shape);
    walkTree(view, n->right, level + 1, shape);
}

// The flat list and the descriptor's field array run in parallel, since readStoredSchema adds one
// entry per stored field in order. The names come from the list and the index oids from the
// descriptor, because StoredField keeps only flags for them.
void indexLines(const CommittedView& view, const std::vector<StoredField>& flat, const byte* descriptor, FILE* out)
{
    const dbTable* desc = reinterpret_cast<const dbTable*>(descriptor);
    const dbField* fields = reinterpret_cast<const dbField*>(descriptor + desc->fields.offs);
    for (size_t i = 0; i < flat.size(); i++) {
        const dbField& f = fields[i];
        if (f.tTree != 0) {
            size_t size = 0;
            const byte* h = view.object(f.tTree, size);
            TreeShape shape;
            if (h != nullptr) {
                walkTree(view, reinterpret_cast<const dbTtree::Header*>(h)->root, 1, shape);
            }
            fprintf(out, "  index %s: T-tree, %zu nodes (%zu bytes), %zu keys, depth %zu%s\n", flat[i].name.c_str(),
                    shape.nodes, shape.nodes * dbInternalObjectSize(dbTtreeNode), shape.items, shape.depth,
                    h == nullptr || shape.damaged ? " (DAMAGED)" : "");
        }
        // Not an else: a field can have both kinds of index, and each gets its own line.
        if (f.hashTable != 0) {
            size_t size = 0;
            const byte* h = view.object(f.hashTable, size);
            if (h == nullptr) {
                fprintf(out, "  index %s: hash table (DAMAGED)\n", flat[i].name.c_str());
                continue;
            }
            const dbHashTable::Header* header = reinterpret_cast<const dbHashTable::Header*>(h);
            // The header holds the number of buckets less one, so a size of 1023 means 1024
            // buckets.
            size_t buckets = size_t(header->size) + 1, items = 0, chains = 0, longest = 0;
            bool damaged = false;
            // The bucket pages have consecutive oids, starting at the one in the header.
            for (size_t p = 0; p < buckets / dbHashTable::slotsPerPage && !damaged; p++) {
                const byte* page = view.object(oid_t(header->page + p), size);
                damaged = page == nullptr;
                for (size_t s = 0; !damaged && s < dbHashTable::slotsPerPage; s++) {
                    size_t length = 0;
                    for (oid_t item = reinterpret_cast<const oid_t*>(page)[s]; item != 0 && !damaged; length++) {
                        const byte* it = view.object(item, size);
                        // A chain longer than the number of index entries must loop, so it is
                        // reported as damage.
                        damaged = it == nullptr || length > view.indexUsed();
                        item = damaged ? 0 : reinterpret_cast<const dbHashTable::Item*>(it)->next;
                    }
                    items += length;
                    // Adds one for a bucket that is not empty, so keys divided by chains gives the
                    // mean chain length.
                    chains += length != 0;
                    longest = std::max(longest, length);
                }
            }
            fprintf(out,
                    "  index %s: hash table, %zu buckets (%zu bytes), %zu keys in %zu chains, longest chain %zu%s\n",
                    flat[i].name.c_str(), buckets, buckets * 4 + items * dbInternalObjectSize(dbHashItem), items,
                    chains, longest, damaged ? " (DAMAGED)" : "");
        }
    }
}

}  // namespace

ToolError writeStatistics(const CommittedView& view, FILE* out)
{
    std::vector<StoredTable> tables;
    std::string problem;
    // An unsound view stops the test before the schema is read and leaves the problem text empty,
    // which the message below turns into "bad root".
    if (!view.sound() || !readStoredSchema(view, tables, problem)) {
        return ToolError::cannotRead("the database is damaged: " + (problem.empty() ? "bad root" : problem));
    }
    const dbFileHeader& h = view.header();
    size_t used = usedBytes(view);
    fprintf(out, "file: %zu bytes, committed root %u, %s\n", view.fileSize(), h.currentRoot,
            h.dirty ? "in use or left dirty" : "clean");
    // The free space is cut off at 0, because the unsigned difference would wrap if the bitmap
    // claimed more than the file holds.
    fprintf(out, "space: %zu bytes used (%.1f%%), %zu bytes free\n", used,
            percent(double(used), double(view.fileSize())), view.fileSize() > used ? view.fileSize() - used : 0);
    // The places commits freed stay allocated until a checkpoint (the
    // commit log's records may still copy from them): counted as used above.
    std::vector<std::pair<offs_t, uint32_t>> deferred;
    size_t deferredBytes = 0;
    if (view.deferredSpace(deferred)) {
        for (const auto& place : deferred) {
            deferredBytes += place.second;
        }
    }
    if (deferredBytes != 0) {
        fprintf(out, "deferred: %zu of the used bytes were freed by commits, free again at the next checkpoint\n",
                deferredBytes);
    }

    const dbRootRecord& root = view.root();
    ObjectCounts counts;
    size_t freeOids = 0;
    for (oid_t oid = dbMetatableId; oid < view.indexUsed(); oid++) {
        offs_t e = view.entry(oid);
        size_t size = 0;
        if (e & dbFreeHandleMarker) {
            // Free handles below the first record id belong to the reserved range and are not
            // counted as free oids.
            freeOids += oid >= dbFirstRecordId;
        } else if (view.object(oid, size) != nullptr) {
            counts.count[e & dbInternalObjectMarker]++;
            counts.bytes[e & dbInternalObjectMarker] += size;
        }
    }
    fprintf(out, "object index: %u of %u entries in use (%.1f%%), %zu of them free oids, %zu bytes per root\n",
            root.indexUsed, root.indexCapacity, percent(root.indexUsed, root.indexCapacity), freeOids,
            size_t(root.indexCapacity) * 4);
    for (unsigned kind = 0; kind < 6; kind++) {
        fprintf(out, "  %-30s %9zu objects %12zu bytes\n", kindNames[kind], counts.count[kind], counts.bytes[kind]);
    }
    for (const StoredTable& t : tables) {
        size_t total = 0, smallest = SIZE_MAX, largest = 0, rows = 0;
        oid_t r = t.firstRecord;
        // The row count bounds the walk even if the chain loops; a chain that breaks early leaves
        // rows below nRows, which is reported below.
        for (; rows < t.nRows; rows++) {
            const byte* rec = view.record(r);
            if (rec == nullptr) {
                break;
            }
            size_t size = reinterpret_cast<const dbRecord*>(rec)->size;
            total += size;
            smallest = std::min(smallest, size);
            largest = std::max(largest, size);
            r = reinterpret_cast<const dbRecord*>(rec)->next;
        }
        fprintf(out, "table %s: %u rows, %zu fields, fixed part %u bytes\n", t.name.c_str(), t.nRows, t.flat.size(),
                t.fixedSize);
        if (rows != t.nRows) {
            fprintf(out, "  row chain DAMAGED after %zu rows\n", rows);
        }
        // Without a row the smallest size would still be SIZE_MAX and the average would divide by
        // zero. Rows of 40, 40 and 64 bytes give 144 in total and 48.0 on average.
        if (rows != 0) {
            fprintf(out, "  records: %zu bytes, %zu to %zu bytes each, %.1f on average\n", total, smallest, largest,
                    double(total) / double(rows));
        }
        // The descriptor is not checked for null again: readStoredSchema has already read this
        // record from the same view.
        indexLines(view, t.flat, view.record(t.id), out);
    }
    return {};
}

ToolError writeStatistics(dbDatabase& db, FILE* out)
{
    if (!db.beginTransaction(false)) {
        return ToolError::cannotRead("cannot read the database");
    }
    // The view is a temporary that is gone at the end of this statement, so it never outlives the
    // read transaction that commit ends.
    ToolError result = writeStatistics(CommittedView(db), out);
    db.commit();
    return result;
}
