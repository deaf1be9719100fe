// T-trees: AVL-balanced binary trees whose nodes hold up to 125 record oids.
//
// Header (internal object, kind dbTtreeHeader, 4 bytes):
//   off  size  field
//     0     4  root  oid of the root node, 0 for an empty tree
//
// Node (internal object, kind dbTtreeNode, 512 bytes):
//   off  size  field
//     0     4  left     root of the left subtree, 0 if none
//     4     4  right    root of the right subtree, 0 if none
//     8     1  balance  signed: height(right) - height(left)
//     9     1  -        not used
//    10     2  nItems   number of items, 1..125
//    12   500  item     125 record oids; item[0 .. nItems-1] in ascending key order
//
// Key of a record: the stored value at the field's offset; for a string the
// NUL-terminated characters at the offset held in the second word of the
// field's string slot {size, offs}.
//
// Key order by field type:
//   bool        difference of the bytes taken unsigned
//   int1, int2  difference of the signed values
//   int4, int8  signed comparison, -1, 0 or +1
//   real4/8     -1, 0 or +1; NaN equals NaN and sorts below every number
//   reference   oids compared unsigned, -1, 0 or +1
//   string      byte-wise up to the first difference or the NUL, bytes taken
//               unsigned; the difference of the first differing bytes
//
// Invariants (checked by the tests after every batch of changes):
//  1. Every node holds 1 to 125 items, in ascending key order.
//  2. Every key in a node's left subtree is <= the key of its item[0]; every
//     key in its right subtree is >= the key of its item[nItems-1]. Equal keys
//     may spread over neighbouring nodes.
//  3. Every node's balance is height(right) - height(left), and is -1, 0 or +1.
//  4. Every indexed record is held exactly once.
//  5. The header's root is 0 exactly when the tree holds no record.
//
// Insertion creates a child only below a full node; a full node makes room by
// pushing out its minimum (to the left, when it is balanced or right-heavy) or
// its maximum (to the right, when left-heavy). Removal refills a node of 123
// or fewer items that has a child from the neighbouring subtree, so inner
// nodes stay well filled. Rotations keep the balances exact.
//
// Taking write access to an object or allocating one may move the file's
// view: no node or record address is kept across such a call, and the key of
// the record being inserted or removed is copied first.
#define DB_SOURCE_UNIT "engine\\ttree"

#include "index/ttree.h"
#include "index/keycache.h"

#include "zelvo/database.h"
#include "zelvo/metatable.h"
#include "storage/store.h"

#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

typedef dbTtree::Node Node;
typedef dbTtree::Header Header;

const int maxItems = dbTtree::maxItems;

// No balanced tree over 2^32 oids is half this deep: a walk that gets deeper
// runs around a cycle of damaged links.
const int maxDepth = 128;

// A node, checked: an oid that names no node, or a node whose item count is
// out of range, is reported and answered with the zeroed scratch object,
// which every walk takes as its end (db->isDamaged).
const Node* node(dbDatabase* db, oid_t nodeId)
{
    const Node* n = reinterpret_cast<const Node*>(dbLayers::getInternal(*db, nodeId, dbTtreeNode));
    if (n->nItems - 1u >= unsigned(maxItems) && !db->isDamaged(n)) {
        db->reportCorruption("T-tree node with an impossible item count", nodeId);
        return reinterpret_cast<const Node*>(dbLayers::getInternal(*db, 0));
    }
    return n;
}

// Whether a walk must stop at `n`: a damaged node, or a depth no sound tree reaches.
bool walkEnds(dbDatabase* db, const Node* n, int depth)
{
    if (db->isDamaged(n)) {
        return true;
    }
    if (depth > maxDepth) {
        db->reportCorruption("T-tree links form a cycle");
        return true;
    }
    return false;
}

Node* writableNode(dbDatabase* db, oid_t nodeId)
{
    return reinterpret_cast<Node*>(dbStoreOf(*db).writableInternal(nodeId));
}

// Write access to two or three nodes. Each grant may move the view, so the
// addresses are taken only once all grants are done.
void writableNodes(dbDatabase* db, oid_t a, Node*& pa, oid_t b, Node*& pb)
{
    dbStoreOf(*db).writableInternal(a);
    dbStoreOf(*db).writableInternal(b);
    pa = reinterpret_cast<Node*>(dbLayers::getInternal(*db, a));
    pb = reinterpret_cast<Node*>(dbLayers::getInternal(*db, b));
}

void writableNodes(dbDatabase* db, oid_t a, Node*& pa, oid_t b, Node*& pb, oid_t c, Node*& pc)
{
    dbStoreOf(*db).writableInternal(c);
    writableNodes(db, a, pa, b, pb);
    pc = reinterpret_cast<Node*>(dbLayers::getInternal(*db, c));
}

template <class T>
T load(const void* p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
int sign(T a, T b)
{
    return a < b ? -1 : a == b ? 0 : 1;
}

template <class T>
int compareReals(T a, T b)
{
    if (a < b) {
        return -1;
    }
    if (a > b) {
        return 1;
    }
    if (a == b) {
        return 0;
    }
    // Unordered: a total order is needed to find the record again.
    return std::isnan(a) ? (std::isnan(b) ? 0 : -1) : 1;
}

// The key order of field type `Type` (see the table at the top), as a type,
// so that a search picks it once and its comparisons make no type switch.
template <int Type>
struct KeyOrder;
template <>
struct KeyOrder<dbField::tpBool> {
    static int compare(const void* a, const void* b) { return int(load<uint8_t>(a)) - int(load<uint8_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpInt1> {
    static int compare(const void* a, const void* b) { return int(load<int8_t>(a)) - int(load<int8_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpInt2> {
    static int compare(const void* a, const void* b) { return int(load<int16_t>(a)) - int(load<int16_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpInt4> {
    static int compare(const void* a, const void* b) { return sign(load<int32_t>(a), load<int32_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpInt8> {
    static int compare(const void* a, const void* b) { return sign(load<int64_t>(a), load<int64_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpReal4> {
    static int compare(const void* a, const void* b) { return compareReals(load<float>(a), load<float>(b)); }
};
template <>
struct KeyOrder<dbField::tpReal8> {
    static int compare(const void* a, const void* b) { return compareReals(load<double>(a), load<double>(b)); }
};
template <>
struct KeyOrder<dbField::tpReference> {
    static int compare(const void* a, const void* b) { return sign(load<oid_t>(a), load<oid_t>(b)); }
};
template <>
struct KeyOrder<dbField::tpString> {
    static int compare(const void* a, const void* b)
    {
        const byte* p = static_cast<const byte*>(a);
        const byte* q = static_cast<const byte*>(b);
        while (*p == *q && *p != 0) {
            p++;
            q++;
        }
        return int(*p) - int(*q);
    }
};

// The key of `record` (see the top): the field at `offs`, a string through
// its slot, which must lie in the record; its terminator is not looked at (a
// damaged one reads up to the view's zero guard page).
template <int Type>
[[gnu::always_inline]] inline const void* storedKey(dbDatabase* db, oid_t record, int offs)
{
    const byte* rec = db->getRecord(record, offs + dbField::keySlotWidth(Type));
    if constexpr (Type == dbField::tpString) {
        dbVarying slot = load<dbVarying>(rec + offs);
        if (slot.size != 0 && size_t(slot.offs) + slot.size <= load<uint32_t>(rec)) {
            return rec + slot.offs;
        }
        return db->storedString(rec, load<uint32_t>(rec), offs, record);  // reports the damage
    } else {
        return rec + offs;
    }
}

// The indexed field: where a record's key is, and how keys compare. A field
// given the tree's key cache (numeric keys, under the write lock) reads keys
// through it.
class Field {
  public:
    Field(dbDatabase* database, int fieldType, int offset, dbKeyCache::Tree* keys = nullptr)
        : db(database),
          type(fieldType),
          offs(offset),
          keyEnd(offset + dbField::keySlotWidth(fieldType)),
          cache(dbField::keyWidth(fieldType) != 0 ? keys : nullptr)
    {}

    dbDatabase* const db;
    const int type;
    const int offs;
    const size_t keyEnd;  // a record holding the key is at least this long
    dbKeyCache::Tree* const cache;
    mutable int depth = 0;  // of the recursive walk under way

    // The key of `record`; valid until the next call (the cache may grow).
    const void* keyOf(oid_t record) const
    {
        if (cache != nullptr) {
            return cachedKeyOf(record);
        }
        if (type == dbField::tpString) {
            return storedKey<dbField::tpString>(db, record, offs);
        }
        return db->getRecord(record, keyEnd) + offs;
    }
    int compare(const void* key, oid_t record) const { return dbTtree::compareKeys(key, keyOf(record), type); }

  private:
    // Out of line: searches under the read lock never take this path.
    [[gnu::noinline]] const void* cachedKeyOf(oid_t record) const
    {
        if (const byte* key = cache->find(record)) {
            return key;
        }
        return cache->store(record, db->getRecord(record, keyEnd) + offs, dbField::keyWidth(type));
    }
};

// One level of a recursive walk over the field's tree.
class Descent {
  public:
    explicit Descent(const Field& field) : f(field) { f.depth += 1; }
    ~Descent() { f.depth -= 1; }
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    // Whether the walk must stop at node `n` (see walkEnds).
    bool ends(const Node* n) const { return walkEnds(f.db, n, f.depth); }

  private:
    const Field& f;
};

// A copy of a record's key, which stays valid when the view moves.
class KeyCopy {
  public:
    KeyCopy(const Field& f, oid_t record)
    {
        const void* key = f.keyOf(record);
        if (f.type == dbField::tpString) {
            text = static_cast<const char*>(key);
            ptr = text.c_str();
        } else {
            memcpy(value, key, dbField::keyWidth(f.type));
            ptr = value;
        }
    }
    KeyCopy(const KeyCopy&) = delete;
    KeyCopy& operator=(const KeyCopy&) = delete;
    const void* get() const { return ptr; }

  private:
    byte value[8] = {};
    std::string text;
    const void* ptr;
};

oid_t newNode(dbDatabase* db, oid_t record)
{
    oid_t nodeId = dbStoreOf(*db).allocateInternal(dbTtreeNode);
    Node* n = writableNode(db, nodeId);
    memset(n, 0, sizeof *n);
    n->nItems = 1;
    n->item[0] = record;
    return nodeId;
}

// Sets link `side` (&Node::left or &Node::right) of `nodeId` to `child`,
// taking write access only when the link really changes.
void setLink(dbDatabase* db, oid_t nodeId, oid_t Node::*side, oid_t child)
{
    if (node(db, nodeId)->*side != child) {
        writableNode(db, nodeId)->*side = child;
    }
}

// ---- Rotations. Each works on the subtree whose root is `ref` and stores
// ---- the new subtree root there.

// The left subtree of `ref` grew. Returns true when the subtree grew.
bool balanceLeftGrowth(dbDatabase* db, oid_t& ref)
{
    oid_t nId = ref;
    const Node* n = node(db, nId);
    if (n->balance > 0) {
        writableNode(db, nId)->balance = 0;
        return false;
    }
    if (n->balance == 0) {
        writableNode(db, nId)->balance = -1;
        return true;
    }
    oid_t lId = n->left;
    Node *N, *L;
    if (node(db, lId)->balance < 0) {
        writableNodes(db, nId, N, lId, L);
        N->left = L->right;
        L->right = nId;
        N->balance = L->balance = 0;
        ref = lId;
    } else {
        oid_t gId = node(db, lId)->right;
        Node* G;
        writableNodes(db, nId, N, lId, L, gId, G);
        L->right = G->left;
        G->left = lId;
        N->left = G->right;
        G->right = nId;
        N->balance = G->balance < 0 ? 1 : 0;
        L->balance = G->balance > 0 ? -1 : 0;
        G->balance = 0;
        ref = gId;
    }
    return false;
}

// Mirror of balanceLeftGrowth.
bool balanceRightGrowth(dbDatabase* db, oid_t& ref)
{
    oid_t nId = ref;
    const Node* n = node(db, nId);
    if (n->balance < 0) {
        writableNode(db, nId)->balance = 0;
        return false;
    }
    if (n->balance == 0) {
        writableNode(db, nId)->balance = 1;
        return true;
    }
    oid_t rId = n->right;
    Node *N, *R;
    if (node(db, rId)->balance > 0) {
        writableNodes(db, nId, N, rId, R);
        N->right = R->left;
        R->left = nId;
        N->balance = R->balance = 0;
        ref = rId;
    } else {
        oid_t gId = node(db, rId)->left;
        Node* G;
        writableNodes(db, nId, N, rId, R, gId, G);
        R->left = G->right;
        G->right = rId;
        N->right = G->left;
        G->left = nId;
        N->balance = G->balance > 0 ? -1 : 0;
        R->balance = G->balance < 0 ? 1 : 0;
        G->balance = 0;
        ref = gId;
    }
    return false;
}

// The left subtree of `ref` became lower. Returns 1 when the subtree became
// lower, 0 when its height is unchanged.
int balanceLeftShrink(dbDatabase* db, oid_t& ref)
{
    oid_t nId = ref;
    const Node* n = node(db, nId);
    if (n->balance < 0) {
        writableNode(db, nId)->balance = 0;
        return 1;
    }
    if (n->balance == 0) {
        writableNode(db, nId)->balance = 1;
        return 0;
    }
    oid_t rId = n->right;
    Node *N, *R;
    if (node(db, rId)->balance < 0) {
        oid_t gId = node(db, rId)->left;
        Node* G;
        writableNodes(db, nId, N, rId, R, gId, G);
        R->left = G->right;
        G->right = rId;
        N->right = G->left;
        G->left = nId;
        N->balance = G->balance > 0 ? -1 : 0;
        R->balance = G->balance < 0 ? 1 : 0;
        G->balance = 0;
        ref = gId;
        return 1;
    }
    writableNodes(db, nId, N, rId, R);
    N->right = R->left;
    R->left = nId;
    ref = rId;
    if (R->balance == 0) {
        N->balance = 1;
        R->balance = -1;
        return 0;
    }
    N->balance = R->balance = 0;
    return 1;
}

// Mirror of balanceLeftShrink.
int balanceRightShrink(dbDatabase* db, oid_t& ref)
{
    oid_t nId = ref;
    const Node* n = node(db, nId);
    if (n->balance > 0) {
        writableNode(db, nId)->balance = 0;
        return 1;
    }
    if (n->balance == 0) {
        writableNode(db, nId)->balance = -1;
        return 0;
    }
    oid_t lId = n->left;
    Node *N, *L;
    if (node(db, lId)->balance > 0) {
        oid_t gId = node(db, lId)->right;
        Node* G;
        writableNodes(db, nId, N, lId, L, gId, G);
        L->right = G->left;
        G->left = lId;
        N->left = G->right;
        G->right = nId;
        N->balance = G->balance < 0 ? 1 : 0;
        L->balance = G->balance > 0 ? -1 : 0;
        G->balance = 0;
        ref = gId;
        return 1;
    }
    writableNodes(db, nId, N, lId, L);
    N->left = L->right;
    L->right = nId;
    ref = lId;
    if (L->balance == 0) {
        N->balance = -1;
        L->balance = 1;
        return 0;
    }
    N->balance = L->balance = 0;
    return 1;
}

// ---- Insertion

bool insertInto(const Field& f, oid_t& ref, oid_t record, const void* key);

// Inserts below `nodeId` on `side`; returns true when that subtree grew.
bool insertBelow(const Field& f, oid_t nodeId, oid_t Node::*side, oid_t record, const void* key)
{
    oid_t child = node(f.db, nodeId)->*side;
    bool grown;
    if (child == 0) {
        child = newNode(f.db, record);
        grown = true;
    } else {
        grown = insertInto(f, child, record, key);
    }
    setLink(f.db, nodeId, side, child);
    return grown;
}

// Inserts `record` (whose key is `key`) into the subtree rooted at `ref`;
// returns true when the subtree grew in height.
bool insertInto(const Field& f, oid_t& ref, oid_t record, const void* key)
{
    dbDatabase* db = f.db;
    oid_t nId = ref;
    const Node* n = node(db, nId);
    Descent descent(f);
    if (descent.ends(n)) {
        return false;
    }
    int count = n->nItems;
    int diff = f.compare(key, n->item[0]);
    if (diff <= 0) {
        if ((n->left == 0 || diff == 0) && count < maxItems) {
            Node* w = writableNode(db, nId);
            memmove(&w->item[1], &w->item[0], count * sizeof(oid_t));
            w->item[0] = record;
            w->nItems = uint16_t(count + 1);
            return false;
        }
        return insertBelow(f, nId, &Node::left, record, key) && balanceLeftGrowth(db, ref);
    }
    int diff2 = f.compare(key, n->item[count - 1]);
    if (diff2 < 0) {
        int lo = 1, hi = count - 1;
        while (lo < hi) {
            int m = (lo + hi) / 2;
            int c = f.compare(key, n->item[m]);
            if (c > 0) {
                lo = m + 1;
            } else if (c == 0) {
                hi = m;
                break;
            } else {
                hi = m;
            }
        }
        int p = hi;
        bool pushMin = n->balance >= 0;
        Node* w = writableNode(db, nId);
        if (count < maxItems) {
            memmove(&w->item[p + 1], &w->item[p], (count - p) * sizeof(oid_t));
            w->item[p] = record;
            w->nItems = uint16_t(count + 1);
            return false;
        }
        // Full: push out the minimum or the maximum and insert that instead.
        oid_t pushed;
        if (pushMin) {
            pushed = w->item[0];
            memmove(&w->item[0], &w->item[1], (p - 1) * sizeof(oid_t));
            w->item[p - 1] = record;
        } else {
            pushed = w->item[maxItems - 1];
            memmove(&w->item[p + 1], &w->item[p], (maxItems - 1 - p) * sizeof(oid_t));
            w->item[p] = record;
        }
        KeyCopy pushedKey(f, pushed);
        return insertInto(f, ref, pushed, pushedKey.get());
    }
    if ((n->right == 0 || diff2 == 0) && count < maxItems) {
        Node* w = writableNode(db, nId);
        w->item[count] = record;
        w->nItems = uint16_t(count + 1);
        return false;
    }
    return insertBelow(f, nId, &Node::right, record, key) && balanceRightGrowth(db, ref);
}

// ---- Removal

int removeFrom(const Field& f, oid_t& ref, oid_t record, const void* key);

// Removes from the subtree below `nodeId` on `side`; returns removeFrom's result.
int removeBelow(const Field& f, oid_t nodeId, oid_t Node::*side, oid_t record, const void* key)
{
    oid_t child = node(f.db, nodeId)->*side;
    int h = removeFrom(f, child, record, key);
    setLink(f.db, nodeId, side, child);
    return h;
}

// Removes `record` (whose key is `key`) from the subtree rooted at `ref`.
// Returns -1 when it is not there, 0 when the subtree kept its height, 1 when
// it became lower.
int removeFrom(const Field& f, oid_t& ref, oid_t record, const void* key)
{
    dbDatabase* db = f.db;
    oid_t nId = ref;
    const Node* n = node(db, nId);
    Descent descent(f);
    if (descent.ends(n)) {
        return 0;  // reported; the transaction will be rolled back
    }
    int count = n->nItems;
    int diff = f.compare(key, n->item[0]);
    if (diff <= 0) {
        if (n->left != 0) {
            int h = removeBelow(f, nId, &Node::left, record, key);
            if (h > 0) {
                return balanceLeftShrink(db, ref);
            }
            if (h == 0) {
                return 0;
            }
        }
        if (diff != 0) {
            // Below the node's first item, yet not in its left subtree.
            db->reportCorruption("T-tree out of key order", nId);
            return 0;
        }
        n = node(db, nId);
    }
    int diff2 = f.compare(key, n->item[count - 1]);
    if (diff2 <= 0) {
        for (int i = 0; i < count; i++) {
            if (n->item[i] != record) {
                continue;
            }
            if (count == 1) {
                if (n->right == 0) {
                    ref = n->left;
                    dbStoreOf(*db).freeInternal(nId);
                    return 1;
                }
                if (n->left == 0) {
                    ref = n->right;
                    dbStoreOf(*db).freeInternal(nId);
                    return 1;
                }
            }
            if (count <= maxItems - 2 && n->left != 0 && n->balance <= 0) {
                // Refill with the greatest item of the left subtree.
                oid_t p = n->left;
                for (int steps = 0; node(db, p)->right != 0; steps++) {
                    if (steps > maxDepth) {
                        db->reportCorruption("T-tree links form a cycle", p);
                        return 0;
                    }
                    p = node(db, p)->right;
                }
                if (db->isDamaged(node(db, p))) {
                    return 0;
                }
                oid_t borrowed = node(db, p)->item[node(db, p)->nItems - 1];
                Node* w = writableNode(db, nId);
                memmove(&w->item[1], &w->item[0], i * sizeof(oid_t));
                w->item[0] = borrowed;
                KeyCopy borrowedKey(f, borrowed);
                int h = removeBelow(f, nId, &Node::left, borrowed, borrowedKey.get());
                return h > 0 ? balanceLeftShrink(db, ref) : h;
            }
            if (count <= maxItems - 2 && n->right != 0) {
                // Refill with the smallest item of the right subtree.
                oid_t q = n->right;
                for (int steps = 0; node(db, q)->left != 0; steps++) {
                    if (steps > maxDepth) {
                        db->reportCorruption("T-tree links form a cycle", q);
                        return 0;
                    }
                    q = node(db, q)->left;
                }
                if (db->isDamaged(node(db, q))) {
                    return 0;
                }
                oid_t borrowed = node(db, q)->item[0];
                Node* w = writableNode(db, nId);
                memmove(&w->item[i], &w->item[i + 1], (count - 1 - i) * sizeof(oid_t));
                w->item[count - 1] = borrowed;
                KeyCopy borrowedKey(f, borrowed);
                int h = removeBelow(f, nId, &Node::right, borrowed, borrowedKey.get());
                return h > 0 ? balanceRightShrink(db, ref) : h;
            }
            Node* w = writableNode(db, nId);
            memmove(&w->item[i], &w->item[i + 1], (count - 1 - i) * sizeof(oid_t));
            w->nItems = uint16_t(count - 1);
            return 0;
        }
    }
    if (n->right == 0) {
        return -1;
    }
    int h = removeBelow(f, nId, &Node::right, record, key);
    return h > 0 ? balanceRightShrink(db, ref) : h;
}

// ---- Searches

// Delivers one record; false stops the search.
bool deliver(dbIndexSearchContext& ctx, oid_t record)
{
    return ctx.sink->offer(record);
}

// A search of the records between ctx.firstKey and ctx.lastKey, with the
// key order of field type `Type`.
//
// In a node, one binary search finds the first item not below the range:
// item[0] is tested first only when the node has a left subtree (the search
// goes there when it is not below), item[nItems-1] only when it has a right
// one (the search passes to it when that is below). A point search (both
// bounds the same key, both inclusive) keeps what those comparisons told it
// about the upper bound: an item found equal to the key is in the range, one
// found greater ends the search, and neither is compared again.
template <int Type>
class RangeSearch {
  public:
    explicit RangeSearch(dbIndexSearchContext& search)
        : ctx(search),
          db(search.db),
          offs(search.offs),
          point(search.firstKey != nullptr && search.firstKey == search.lastKey && search.firstKeyInclusion == 1
                && search.lastKeyInclusion == 1)
    {}

    // Visits the subtree rooted at `nId`; false when the search is over.
    bool visit(oid_t nId)
    {
        ctx.probes += 1;
        const Node* n = node(db, nId);
        if (walkEnds(db, n, depth)) {
            return false;
        }
        int count = n->nItems;
        int from = 0;          // the first item not below the range
        int knownIn = 0;       // items [from, knownIn) are known not above it
        int knownOut = count;  // items from knownOut on are known above it
        if (ctx.firstKey != nullptr) {
            // below(i) holds for i < lo and fails for i >= hi.
            int lo = 0, hi = count;
            int incl = ctx.firstKeyInclusion;
            auto note = [&](int i, int c) {
                hi = i;
                if (point) {
                    // c < 1: the item is equal (in the range) or greater (above it).
                    knownIn = c == 0 ? i + 1 : i;
                    if (c < 0) {
                        knownOut = i;
                    }
                }
            };
            if (n->left != 0) {
                int c = orderTo(n->item[0]);
                if (c < incl) {
                    note(0, c);
                } else {
                    lo = 1;
                }
            }
            if (lo < hi && n->right != 0) {
                int c = orderTo(n->item[count - 1]);
                if (c >= incl) {
                    lo = count;
                } else {
                    note(count - 1, c);
                }
            }
            while (lo < hi) {
                int m = int(unsigned(lo + hi) / 2);
                int c = orderTo(n->item[m]);
                if (c >= incl) {
                    lo = m + 1;
                } else {
                    note(m, c);
                }
            }
            from = hi;
            if (knownIn < from) {
                knownIn = from;
            }
        }
        if (from == 0 && n->left != 0 && !descend(n->left)) {
            return false;
        }
        // Nothing a search does moves the view: `n` stays valid.
        for (int i = from; i < count; i++) {
            oid_t record = n->item[i];
            if (ctx.lastKey != nullptr && (i >= knownOut || (i >= knownIn && above(record)))) {
                return false;
            }
            if (!ctx.sink->offer(record)) {
                return false;
            }
        }
        return n->right == 0 || descend(n->right);
    }

  private:
    typedef KeyOrder<Type> Order;
    dbIndexSearchContext& ctx;
    dbDatabase* const db;
    const int offs;
    const bool point;  // firstKey == lastKey, both inclusive
    int depth = 0;     // of the node being visited

    bool descend(oid_t child)
    {
        depth += 1;
        bool more = visit(child);
        depth -= 1;
        return more;
    }
    const void* keyOf(oid_t record) const { return storedKey<Type>(db, record, offs); }
    // The order of firstKey to the key of `record`.
    int orderTo(oid_t record) const { return Order::compare(ctx.firstKey, keyOf(record)); }
    bool above(oid_t record) const { return Order::compare(keyOf(record), ctx.lastKey) >= ctx.lastKeyInclusion; }
};

bool traverseForwardFrom(dbIndexSearchContext& ctx, oid_t nId, int depth)
{
    // Nothing a traversal does moves the view: `n` stays valid.
    const Node* n = node(ctx.db, nId);
    if (walkEnds(ctx.db, n, depth)) {
        return false;
    }
    if (n->left != 0 && !traverseForwardFrom(ctx, n->left, depth + 1)) {
        return false;
    }
    for (int i = 0; i < n->nItems; i++) {
        if (!deliver(ctx, n->item[i])) {
            return false;
        }
    }
    return n->right == 0 || traverseForwardFrom(ctx, n->right, depth + 1);
}

bool traverseBackwardFrom(dbIndexSearchContext& ctx, oid_t nId, int depth)
{
    const Node* n = node(ctx.db, nId);
    if (walkEnds(ctx.db, n, depth)) {
        return false;
    }
    if (n->right != 0 && !traverseBackwardFrom(ctx, n->right, depth + 1)) {
        return false;
    }
    for (int i = n->nItems; --i >= 0;) {
        if (!deliver(ctx, n->item[i])) {
            return false;
        }
    }
    return n->left == 0 || traverseBackwardFrom(ctx, n->left, depth + 1);
}

void purgeFrom(dbDatabase* db, oid_t nId, int depth)
{
    const Node* n = node(db, nId);
    if (walkEnds(db, n, depth)) {
        return;
    }
    oid_t left = n->left;
    oid_t right = n->right;
    dbStoreOf(*db).freeInternal(nId);
    if (left != 0) {
        purgeFrom(db, left, depth + 1);
    }
    if (right != 0) {
        purgeFrom(db, right, depth + 1);
    }
}

oid_t rootOf(dbDatabase* db, oid_t treeId)
{
    return reinterpret_cast<const Header*>(dbLayers::getInternal(*db, treeId, dbTtreeHeader))->root;
}

void setRoot(dbDatabase* db, oid_t treeId, oid_t root)
{
    if (rootOf(db, treeId) != root) {
        reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(treeId))->root = root;
    }
}

// Calls `run` with the KeyOrder of field type `type`.
template <class Run>
void withKeyOrder(int type, Run&& run)
{
    switch (type) {
    case dbField::tpBool:
        return run(std::integral_constant<int, dbField::tpBool>());
    case dbField::tpInt1:
        return run(std::integral_constant<int, dbField::tpInt1>());
    case dbField::tpInt2:
        return run(std::integral_constant<int, dbField::tpInt2>());
    case dbField::tpInt4:
        return run(std::integral_constant<int, dbField::tpInt4>());
    case dbField::tpInt8:
        return run(std::integral_constant<int, dbField::tpInt8>());
    case dbField::tpReal4:
        return run(std::integral_constant<int, dbField::tpReal4>());
    case dbField::tpReal8:
        return run(std::integral_constant<int, dbField::tpReal8>());
    case dbField::tpReference:
        return run(std::integral_constant<int, dbField::tpReference>());
    case dbField::tpString:
        return run(std::integral_constant<int, dbField::tpString>());
    default:
        dbAssert(false);
    }
}

}  // namespace

int dbTtree::compareKeys(const void* a, const void* b, int type)
{
    switch (type) {
    case dbField::tpBool:
        return KeyOrder<dbField::tpBool>::compare(a, b);
    case dbField::tpInt1:
        return KeyOrder<dbField::tpInt1>::compare(a, b);
    case dbField::tpInt2:
        return KeyOrder<dbField::tpInt2>::compare(a, b);
    case dbField::tpInt4:
        return KeyOrder<dbField::tpInt4>::compare(a, b);
    case dbField::tpInt8:
        return KeyOrder<dbField::tpInt8>::compare(a, b);
    case dbField::tpReal4:
        return KeyOrder<dbField::tpReal4>::compare(a, b);
    case dbField::tpReal8:
        return KeyOrder<dbField::tpReal8>::compare(a, b);
    case dbField::tpReference:
        return KeyOrder<dbField::tpReference>::compare(a, b);
    case dbField::tpString:
        return KeyOrder<dbField::tpString>::compare(a, b);
    default:
        dbAssert(false);
        return 0;
    }
}

oid_t dbTtree::create(dbDatabase* db)
{
    oid_t treeId = dbStoreOf(*db).allocateInternal(dbTtreeHeader);
    reinterpret_cast<Header*>(dbStoreOf(*db).writableInternal(treeId))->root = 0;
    return treeId;
}

void dbTtree::insert(dbDatabase* db, oid_t treeId, oid_t record, int type, int offs, const void* key)
{
    dbKeyCache::Tree& cache = dbKeyCache::of(*db).tree(treeId);
    if (key != nullptr && dbField::keyWidth(type) != 0) {
        cache.store(record, key, dbField::keyWidth(type));
    } else {
        cache.forget(record);  // a reused oid, or a key changed while out of the tree
    }
    oid_t root = rootOf(db, treeId);
    if (root == 0) {
        root = newNode(db, record);
    } else {
        Field f(db, type, offs, &cache);
        KeyCopy copy(f, record);
        insertInto(f, root, record, copy.get());
    }
    setRoot(db, treeId, root);
}

void dbTtree::remove(dbDatabase* db, oid_t treeId, oid_t record, int type, int offs)
{
    dbKeyCache::Tree& cache = dbKeyCache::of(*db).tree(treeId);
    oid_t root = rootOf(db, treeId);
    int h = -1;
    if (root != 0) {
        Field f(db, type, offs, &cache);
        KeyCopy key(f, record);
        h = removeFrom(f, root, record, key.get());
    }
    if (h < 0) {
        db->reportCorruption("T-tree misses an indexed record", record);  // the tree and the table disagree
    }
    cache.forget(record);
    setRoot(db, treeId, root);
}

void dbTtree::find(dbDatabase* db, oid_t treeId, dbIndexSearchContext& ctx)
{
    oid_t root = rootOf(db, treeId);
    if (root != 0) {
        withKeyOrder(ctx.type, [&](auto t) { RangeSearch<decltype(t)::value>(ctx).visit(root); });
    }
}

void dbTtree::traverseForward(dbDatabase* db, oid_t treeId, dbSearchSink& sink)
{
    oid_t root = rootOf(db, treeId);
    if (root != 0) {
        dbIndexSearchContext ctx;
        ctx.db = db;
        ctx.sink = &sink;
        traverseForwardFrom(ctx, root, 0);
    }
}

void dbTtree::traverseBackward(dbDatabase* db, oid_t treeId, dbSearchSink& sink)
{
    oid_t root = rootOf(db, treeId);
    if (root != 0) {
        dbIndexSearchContext ctx;
        ctx.db = db;
        ctx.sink = &sink;
        traverseBackwardFrom(ctx, root, 0);
    }
}

void dbTtree::purge(dbDatabase* db, oid_t treeId)
{
    dbKeyCache::of(*db).drop(treeId);
    oid_t root = rootOf(db, treeId);
    if (root != 0) {
        purgeFrom(db, root, 0);
        setRoot(db, treeId, 0);
    }
}

void dbTtree::drop(dbDatabase* db, oid_t treeId)
{
    purge(db, treeId);
    dbStoreOf(*db).freeInternal(treeId);
}
