// Select: fills a cursor with the records a compiled query names, choosing
// how: a walk from a start point (START FROM, FOLLOW BY), the whole table
// without materialising it, a hash or T-tree search on an indexed field (also
// through references and inverse references into another table), an ordered
// T-tree traversal for a single indexed sort key, or a scan of the table's
// records, in several threads for large tables. Then ORDER BY: by sorting,
// by reversing an index result, or by the merge of a parallel scan.
#define DB_SOURCE_UNIT "engine\\select"

#include "zelvo/cursor.h"
#include "zelvo/database.h"
#include "index/hashtab.h"
#include "exec/cursorsink.h"
#include "index/ttree.h"
#include "query/compiler.h"
#include "records/pending.h"
#include "storage/store.h"
#include "storage/context.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The first and last records and the row count used below come from a stored record found under
// the table's `tableId`, not from the descriptor.
const dbTable* tableRecord(dbDatabase* db, const dbTableDescriptor* table)
{
    return reinterpret_cast<const dbTable*>(db->getRecord(table->tableId));
}

// A search key in the stored representation of a field.
struct Key {
    union {
        int8_t i1;
        int16_t i2;
        int32_t i4;
        int64_t i8;
        float r4;
        double r8;
        oid_t oid;
        bool b;
    };
    // A string key is the operand's own text (a literal of the query or the
    // caller's parameter), which outlives the search: it is not copied.
    const char* text = nullptr;
    // The key as the index searches take it: the number's bytes, or the text.
    const void* ptr() const { return text != nullptr ? static_cast<const void*>(text) : this; }
};

// The value of a constant operand (parameter kinds 1..10, TRUE, FALSE or a
// literal) converted to field type `ft`; false when the operand is no constant.
bool constantKey(const dbExprNode* n, int ft, Key& key)
{
    db_int8 i = 0;
    db_real8 r = 0;
    bool isReal = false;
    const char* s = nullptr;
    const void* var = n->param.var;
    switch (n->cop) {
    case dbvmLoadVarBool:
        i = *static_cast<const bool*>(var);
        break;
    case dbvmLoadVarInt1:
        i = *static_cast<const int8_t*>(var);
        break;
    case dbvmLoadVarInt2:
        i = *static_cast<const int16_t*>(var);
        break;
    case dbvmLoadVarInt4:
        i = *static_cast<const int32_t*>(var);
        break;
    case dbvmLoadVarInt8:
        i = *static_cast<const int64_t*>(var);
        break;
    case dbvmLoadVarReal4:
        r = *static_cast<const float*>(var);
        isReal = true;
        break;
    case dbvmLoadVarReal8:
        r = *static_cast<const double*>(var);
        isReal = true;
        break;
    case dbvmLoadVarString:
        s = static_cast<const char*>(var);
        break;
    case dbvmLoadVarStringPtr:
        s = *static_cast<const char* const*>(var);
        break;
    case dbvmLoadVarReference:
        i = *static_cast<const oid_t*>(var);
        break;
    case dbvmLoadTrue:
        i = 1;
        break;
    case dbvmLoadFalse:
        i = 0;
        break;
    case dbvmLoadIntConst:
        i = n->ivalue;
        break;
    case dbvmLoadRealConst:
        r = n->fvalue;
        isReal = true;
        break;
    case dbvmLoadStringConst:
        s = n->svalue.chars;
        break;
    default:
        return false;
    }
    key.i8 = 0;
    switch (ft) {
    case dbField::tpBool:
        key.b = i != 0;
        break;
    case dbField::tpInt1:
        key.i1 = int8_t(i);
        break;
    case dbField::tpInt2:
        key.i2 = int16_t(i);
        break;
    case dbField::tpInt4:
        key.i4 = int32_t(i);
        break;
    case dbField::tpInt8:
        key.i8 = i;
        break;
    case dbField::tpReal4:
        key.r4 = float(isReal ? r : db_real8(i));
        break;
    case dbField::tpReal8:
        key.r8 = isReal ? r : db_real8(i);
        break;
    case dbField::tpReference:
        key.oid = oid_t(i);
        break;
    case dbField::tpString:
        if (s == nullptr) {
            return false;
        }
        key.text = s;
        break;
    default:
        return false;
    }
    return true;
}

// Records searched by one index call go to `cursor`.
void findByIndex(dbDatabase* db, dbFieldDescriptor* fd, bool useHash, dbIndexSearchContext& ctx)
{
    // Completes a context whose cursor, condition and bounds the caller has already set. The
    // caller must also have checked that the chosen index exists, since neither branch tests for a
    // zero index.
    ctx.db = db;
    ctx.type = int(fd->type);
    ctx.offs = int(fd->storedOffset);
    if (useHash) {
        dbHashTable::find(db, fd->hashTable, ctx);
    } else {
        dbTtree::find(db, fd->tTree, ctx);
    }
}

// Keeps `cursor` until the transaction of the thread whose context is `ctx` ends.
void linkTo(dbDatabaseThreadContext* ctx, dbAnyCursor* cursor)
{
    cursor->unlink();
    ctx->members.link(cursor);
}

}  // namespace

void dbDatabase::linkCursor(dbAnyCursor* cursor)
{
    linkTo(threadContext.get(), cursor);
}

// The search of node `expr` on field `fd` of the records of `cursor`'s table.
// `condition` is the extra condition each record must meet (or null).
bool dbDatabase::directSearch(dbAnyCursor* cursor, dbFieldDescriptor* fd, dbExprNode* expr, dbExprNode* condition,
                              dbExprNode* andExpr, bool selfField)
{
    int cop = expr->cop;
    Key first;
    if (!constantKey(expr->operand[1], fd->type, first)) {
        return false;
    }
    bool hash = fd->hashTable != 0, tree = fd->tTree != 0;
    dbCursorSink sink(this, cursor, condition);
    dbIndexSearchContext ctx;
    ctx.sink = &sink;
    switch (cop) {
    case dbvmEqInt:
    case dbvmEqReal:
    case dbvmEqReference:
    case dbvmEqString:
    case dbvmEqBool:
        ctx.firstKey = ctx.lastKey = first.ptr();
        ctx.firstKeyInclusion = ctx.lastKeyInclusion = 1;
        if (!hash && !tree) {
            return false;
        }
        findByIndex(this, fd, hash, ctx);
        return true;
    case dbvmGtInt:
    case dbvmGtReal:
    case dbvmGtString:
    case dbvmGeInt:
    case dbvmGeReal:
    case dbvmGeString:
        if (!tree) {
            return false;
        }
        ctx.firstKey = first.ptr();
        ctx.firstKeyInclusion = cop == dbvmGeInt || cop == dbvmGeReal || cop == dbvmGeString;
        findByIndex(this, fd, false, ctx);
        return true;
    case dbvmLtInt:
    case dbvmLtReal:
    case dbvmLtString:
    case dbvmLeInt:
    case dbvmLeReal:
    case dbvmLeString:
        if (!tree) {
            return false;
        }
        ctx.lastKey = first.ptr();
        ctx.lastKeyInclusion = cop == dbvmLeInt || cop == dbvmLeReal || cop == dbvmLeString;
        findByIndex(this, fd, false, ctx);
        return true;
    case dbvmBetweenInt:
    case dbvmBetweenReal:
    case dbvmBetweenString: {
        // The high bound is operand 2.
        Key high;
        if (!constantKey(expr->operand[2], fd->type, high)) {
            return false;
        }
        bool equal = dbTtree::compareKeys(first.ptr(), high.ptr(), fd->type) == 0;
        if (hash && equal) {
            ctx.firstKey = first.ptr();
            findByIndex(this, fd, true, ctx);
            return true;
        }
        if (!tree) {
            return false;
        }
        ctx.firstKey = first.ptr();
        ctx.lastKey = high.ptr();
        ctx.firstKeyInclusion = ctx.lastKeyInclusion = 1;
        findByIndex(this, fd, false, ctx);
        return true;
    }
    case dbvmLikeString:
    case dbvmLikeEscapeString: {
        const char* pattern = first.text;
        char escape = '\0';
        if (cop == dbvmLikeEscapeString) {
            escape = expr->operand[2]->svalue.chars[0];
        }
        size_t special = strcspn(pattern, escape != '\0' ? std::string("%_").append(1, escape).c_str() : "%_");
        if (pattern[special] == '\0') {  // no wildcard: an exact match
            ctx.firstKey = ctx.lastKey = pattern;
            ctx.firstKeyInclusion = ctx.lastKeyInclusion = 1;
            if (!hash && !tree) {
                return false;
            }
            findByIndex(this, fd, hash, ctx);
            return true;
        }
        if (!tree) {
            return false;
        }
        if (strcmp(pattern, "%") == 0) {  // every record
            findByIndex(this, fd, false, ctx);
            return true;
        }
        if (special == 0) {
            return false;
        }
        std::string prefix(pattern, special);
        std::string bound = prefix;
        ctx.firstKey = prefix.c_str();
        ctx.firstKeyInclusion = 1;
        if (uint8_t(bound.back()) == 255) {
            bound.append("\xff\xff\xff");
            ctx.lastKeyInclusion = 1;
        } else {
            bound.back() = char(uint8_t(bound.back()) + 1);
            ctx.lastKeyInclusion = 0;
        }
        ctx.lastKey = bound.c_str();
        bool exact = pattern[special] == '%' && pattern[special + 1] == '\0';
        if (exact) {
            findByIndex(this, fd, false, ctx);
            return true;
        }
        // The pattern itself must be tested as well.
        if (andExpr != nullptr) {
            sink.condition = andExpr;
            findByIndex(this, fd, false, ctx);
        } else if (selfField) {
            sink.condition = expr;
            findByIndex(this, fd, false, ctx);
        } else {
            // Reached through a base: test the pattern on the searched
            // record's own field, with a node made for this search only.
            dbExprNode* self = dbExprNode::field(dbvmLoadSelfString, fd);
            dbExprNode* like = dbExprNode::create(cop, self, expr->operand[1], expr->operand[2]);
            sink.condition = like;
            findByIndex(this, fd, false, ctx);
            like->operand[1] = like->operand[2] = nullptr;  // they belong to the query's tree
            dbExprNode::free(like);
        }
        return true;
    }
    default:
        return false;
    }
}

// Follows inverse references from record `oid` of the searched table back to
// records of the queried table: `steps` are the reference fields of the path,
// the one nearest the searched table first. Returns false when the cursor
// refuses more records.
bool dbDatabase::followInverse(dbAnyCursor* cursor, oid_t oid, const std::vector<dbFieldDescriptor*>& steps,
                               size_t step, dbExprNode* condition)
{
    // Each step reads the field that points back, held in the referenced record, so the path is
    // walked against the direction in which the query wrote it. `step` grows by one per recursion
    // and must be below `steps.size()`.
    dbFieldDescriptor* inverse = steps[step]->inverseRef;
    const byte* rec = getRecord(oid, inverse->storedOffset + sizeof(dbVarying));
    const oid_t* targets;  // in the mapped file, which nothing here changes
    size_t count;
    if (inverse->type == dbField::tpArray) {
        uint32_t n = 0;
        targets = reinterpret_cast<const oid_t*>(storedArray(rec, reinterpret_cast<const dbRecord*>(rec)->size,
                                                             inverse->storedOffset, sizeof(oid_t), n, oid));
        count = n;
    } else {
        if (inverse->type != dbField::tpReference) {
            dbAssertionFailed("fd->type == dbField::tpReference", DB_SOURCE_UNIT, __LINE__);
        }
        targets = reinterpret_cast<const oid_t*>(rec + inverse->storedOffset);
        // A plain inverse reference is treated as an array of one, so the code below serves both
        // kinds.
        count = 1;
    }
    bool last = step + 1 == steps.size();
    // With nothing to test on the final records the whole array is handed over in one call.
    if (last && condition == nullptr) {
        return cursor->addAllToSelection(targets, count);
    }
    for (size_t i = 0; i < count; i++) {
        oid_t y = targets[i];
        // A zero entry is a null reference and leads nowhere.
        if (y == 0) {
            continue;
        }
        if (last) {
            // A record that fails the condition is merely passed over; only a refusal by the
            // cursor ends the walk. The condition speaks of the queried table, so it is tested at
            // the last step and just carried through the earlier ones.
            if (evaluate(condition, y, cursor->table) && !cursor->addToSelection(y)) {
                return false;
            }
        } else if (!followInverse(cursor, y, steps, step + 1, condition)) {
            return false;
        }
    }
    return true;
}

// Tries to answer condition node `expr` (an AND's left conjunct when `andExpr`
// is given) with an index. On success the matches are in the cursor and
// `indexedField` names the field whose order they follow.
bool dbDatabase::isIndexApplicable(dbAnyCursor* cursor, dbExprNode* expr, dbExprNode* andExpr,
                                   dbFieldDescriptor*& indexedField)
{
    int nExists = 0;
    while (expr->cop == dbvmExists) {
        expr = expr->operand[0];
        nExists += 1;
    }
    if (dbExprNode::operandCount(expr->cop) < 2) {
        return false;
    }
    dbExprNode* left = expr->operand[0];
    bool self = left->cop >= dbvmLoadSelfBool && left->cop <= dbvmLoadSelfReference;
    bool based = left->cop <= dbvmLoadReference;
    if (!self && !based) {
        return false;
    }
    // An element of an array-of-references parameter loads a reference with
    // no field behind it: nothing indexed to search.
    dbFieldDescriptor* fd = left->ref.field;
    if (fd == nullptr || (fd->hashTable == 0 && fd->tTree == 0)) {
        return false;
    }
    dbExprNode* extra = andExpr != nullptr ? andExpr->operand[1] : nullptr;
    if (self) {
        if (!directSearch(cursor, fd, expr, extra, andExpr, true)) {
            return false;
        }
        indexedField = fd;
        return true;
    }

    // Inverse path: walk the base chain towards the current record.
    std::vector<dbFieldDescriptor*> steps;
    int level = nExists - 1;
    bool qualifies = false;
    for (dbExprNode* b = left->ref.base; b != nullptr;) {
        if (b->cop == dbvmLoadReference && b->ref.field == nullptr) {
            break;  // a parameter's element: the path leaves the database here
        }
        if (b->cop == dbvmDeref) {
            b = b->operand[0];
        } else if (b->cop == dbvmGetAt) {
            if (b->operand[1]->cop != dbvmVariable || b->operand[1]->offs != level) {
                break;
            }
            level -= 1;
            b = b->operand[0];
        } else if (b->cop == dbvmLoadReference && (b->ref.field->attr & dbFieldDescriptor::ComponentOfArray)
                   && b->ref.field->inverseRef == nullptr) {
            b = b->ref.base;  // an element of an array of references
        } else if ((b->cop == dbvmLoadReference || b->cop == dbvmLoadArray) && b->ref.field->inverseRef != nullptr) {
            steps.push_back(b->ref.field);
            b = b->ref.base;
        } else if ((b->cop == dbvmLoadSelfReference || b->cop == dbvmLoadSelfArray)
                   && b->ref.field->inverseRef != nullptr) {
            steps.push_back(b->ref.field);
            qualifies = true;
            break;
        } else {
            break;
        }
    }
    if (qualifies) {
        dbAnyCursor found(fd->ownerTable, dbCursorForReading, nullptr);
        found.db = this;
        if (!directSearch(&found, fd, expr, nullptr, nullptr, false)) {
            return false;
        }
        // A record reached through one plain reference lies in exactly one
        // referenced record's inverse array: it cannot come twice.
        if (steps.size() != 1 || steps[0]->type != dbField::tpReference) {
            cursor->enableDuplicateElimination();
        }
        for (dbSelectionSegment* seg = found.selection.head; seg != nullptr; seg = seg->next) {
            for (uint32_t i = 0; i < seg->count; i++) {
                if (!followInverse(cursor, seg->rows[i], steps, 0, extra)) {
                    indexedField = fd;
                    return true;
                }
            }
        }
        indexedField = fd;
        return true;
    }

    // Reference-index path: a reference field of the current record that has an index.
    dbExprNode* base = left->ref.base;
    if (base->cop != dbvmDeref || base->operand[0]->cop != dbvmLoadSelfReference) {
        return false;
    }
    dbFieldDescriptor* ref = base->operand[0]->ref.field;
    if (ref->hashTable == 0 && ref->tTree == 0) {
        return false;
    }
    dbAnyCursor found(fd->ownerTable, dbCursorForReading, nullptr);
    found.db = this;
    if (!directSearch(&found, fd, expr, nullptr, nullptr, false)) {
        return false;
    }
    for (dbSelectionSegment* seg = found.selection.head; seg != nullptr; seg = seg->next) {
        for (uint32_t i = 0; i < seg->count; i++) {
            oid_t target = seg->rows[i];
            dbCursorSink sink(this, cursor, extra);
            dbIndexSearchContext ctx;
            ctx.sink = &sink;
            ctx.firstKey = ctx.lastKey = &target;
            ctx.firstKeyInclusion = ctx.lastKeyInclusion = 1;
            findByIndex(this, ref, ref->hashTable != 0, ctx);
        }
    }
    indexedField = ref;
    return true;
}

void dbDatabase::selectAll(dbAnyCursor* cursor)
{
    const dbTable* t = tableRecord(this, cursor->table);
    // No record ids are collected: the cursor gets the two ends of the table's record chain and
    // takes its size from the row count.
    cursor->allRecordsMode = true;
    cursor->firstRowId = t->firstRecord;
    cursor->lastRowId = t->lastRecord;
    cursor->selection.size = t->nRows;
    linkCursor(cursor);
}

void dbDatabase::traverseFrom(dbAnyCursor* cursor, dbQuery& query)
{
    // A depth-first walk with an explicit stack, so a long chain of links cannot exhaust the
    // thread's call stack.
    std::vector<oid_t> stack;
    stack.reserve(1024);
    const dbTable* t = tableRecord(this, cursor->table);
    auto push = [&stack](oid_t oid) {
        if (oid != 0) {
            stack.push_back(oid);
        }
    };
    switch (query.startFrom) {
    case dbCompiledQuery::StartFromFirst:
        push(t->firstRecord);
        break;
    case dbCompiledQuery::StartFromLast:
        push(t->lastRecord);
        break;
    case dbCompiledQuery::StartFromRef:
        push(*static_cast<const oid_t*>(query.root));
        break;
    case dbCompiledQuery::StartFromArray:
    case dbCompiledQuery::StartFromArrayPtr: {
        const dbRefArrayParameter* arr = static_cast<const dbRefArrayParameter*>(query.root);
        if (query.startFrom == dbCompiledQuery::StartFromArrayPtr) {
            arr = *static_cast<const dbRefArrayParameter* const*>(query.root);
        }
        // Pushed from the back, so that the first element is on top: 10, 20, 30 are visited in
        // that order.
        for (uint32_t i = arr->length; i-- != 0;) {
            push(arr->oids[i]);
        }
        break;
    }
    default:
        break;
    }
    // The walk itself depends on this: the marks checked by `isMarked` are what stop it on cyclic
    // links.
    cursor->enableDuplicateElimination();
    bool anyCondition = query.tree->cop != dbvmVoid;
    while (!stack.empty()) {
        oid_t oid = stack.back();
        stack.pop_back();
        if (!anyCondition || evaluate(query.tree, oid, cursor->table)) {
            if (!cursor->addToSelection(oid)) {
                return;
            }
        } else {
            // A rejected record is marked as well, or a cycle through it would never end. Its
            // links are still followed, so a record that fails the condition can lead to ones that
            // meet it.
            cursor->mark(oid);
        }
        byte* rec = getRecord(oid, cursor->table->fixedSize);
        if (isDamaged(rec)) {
            return;  // reported; the transaction will be rolled back
        }
        for (dbFollowLink* f = query.follow; f != nullptr; f = f->next) {
            dbFieldDescriptor* fd = f->field;
            if (fd->type == dbField::tpArray) {
                uint32_t n = 0;
                const oid_t* elems = reinterpret_cast<const oid_t*>(storedArray(
                    rec, reinterpret_cast<const dbRecord*>(rec)->size, fd->storedOffset, sizeof(oid_t), n, oid));
                // Backwards again, to visit the elements in stored order. Among several FOLLOW BY
                // fields, the targets of the last one end up on top and are visited first.
                for (uint32_t i = n; i-- != 0;) {
                    if (elems[i] != 0 && !cursor->isMarked(elems[i])) {
                        stack.push_back(elems[i]);
                    }
                }
            } else {
                oid_t next = *reinterpret_cast<const oid_t*>(rec + fd->storedOffset);
                if (next != 0 && !cursor->isMarked(next)) {
                    stack.push_back(next);
                }
            }
        }
    }
    if (query.order != nullptr) {
        sortSelection(cursor->selection, query.order);
    }
}

void dbDatabase::select(dbAnyCursor* cursor, dbQuery& query)
{
    dbAssert(store->isOpen());
    dbDatabaseThreadContext* ctx = threadContext.get();
    dbAssert(ctx != NULL);
    dbTableDescriptor* table = cursor->table;
    // A query compiled for this table is used as it is; compiling it (again,
    // for another table) is serialised by its mutex.
    if (query.compiledFor.load(std::memory_order_acquire) != table) {
        dbCriticalSection cs(query.mutex);
        if ((!query.compiled() || query.table != table) && !dbQueryCompiler().compile(table, query, this)) {
            return;
        }
        query.compiledFor.store(table, std::memory_order_release);
    }
    if (!store->beginTransaction(cursor->type == dbCursorForUpdate, ctx)) {
        return;
    }
    pendingInserts->apply();  // only the writer can have any
    if (query.startFrom != dbCompiledQuery::StartFromAny) {
        linkTo(ctx, cursor);
        traverseFrom(cursor, query);
        return;
    }
    dbExprNode* condition = query.tree;
    if (condition->cop == dbvmVoid && query.order == nullptr) {
        selectAll(cursor);
        return;
    }
    if (condition->cop == dbvmEqReference) {
        const dbExprNode* a = condition->operand[0];
        const dbExprNode* b = condition->operand[1];
        if (a->cop == dbvmLoadVarReference && b->cop == dbvmCurrent) {
            std::swap(a, b);
        }
        if (a->cop == dbvmCurrent && b->cop == dbvmLoadVarReference) {
            cursor->selectRecord(*static_cast<const oid_t*>(b->param.var));
            return;
        }
    }
    linkTo(ctx, cursor);

    dbFieldDescriptor* indexed = nullptr;
    if (condition->cop == dbvmAndBool) {
        if (isIndexApplicable(cursor, condition->operand[0], condition, indexed)) {
            finishOrderBy(cursor, query, indexed, true);
            return;
        }
    } else {
        if (condition->cop == dbvmOrBool) {
            cursor->enableDuplicateElimination();
        }
        while (condition->cop == dbvmOrBool && cursor->selection.size < cursor->selectionLimit
               && isIndexApplicable(cursor, condition->operand[0], nullptr, indexed)) {
            condition = condition->operand[1];
        }
        if (cursor->selection.size < cursor->selectionLimit && isIndexApplicable(cursor, condition, nullptr, indexed)) {
            finishOrderBy(cursor, query, indexed, condition == query.tree);
            return;
        }
    }
    dbOrderKey* order = query.order;
    if (order != nullptr && order->next == nullptr && !order->length && order->field->tTree != 0) {
        dbCursorSink sink(this, cursor, condition->cop == dbvmVoid ? nullptr : condition);
        if (order->ascent) {
            dbTtree::traverseForward(this, order->field->tTree, sink);
        } else {
            dbTtree::traverseBackward(this, order->field->tTree, sink);
        }
        return;
    }
    const dbTable* t = tableRecord(this, table);
    if (cursor->selection.size == 0 && scanThreads > 1 && t->nRows >= 1000 && cursor->selectionLimit >= 2000000000) {
        parallelScan(cursor, query, scanThreads);
        return;
    }
    if (cursor->selection.size < cursor->selectionLimit) {
        oid_t oid = firstInChain(t->firstRecord);
        byte* rec = oid != 0 ? getRecord(oid, table->fixedSize) : nullptr;
        for (; oid != 0; oid = nextInChain(oid, rec, table->fixedSize)) {
            if (evaluate(condition, oid, rec, table) && !cursor->addToSelection(oid)) {
                break;
            }
        }
    }
    if (query.order != nullptr) {
        sortSelection(cursor->selection, query.order);
    }
}

void dbDatabase::finishOrderBy(dbAnyCursor* cursor, dbQuery& query, dbFieldDescriptor* indexed, bool whole)
{
    // `whole` tells that one index search answered the entire condition; without it the selection
    // is always sorted.
    dbOrderKey* order = query.order;
    if (order == nullptr) {
        return;
    }
    if (indexed->ownerTable == cursor->table && order->next == nullptr && !order->length && order->field == indexed
        && whole) {
        if (!order->ascent) {
            // The index delivers ascending keys, so a descending order needs only a reversal
            // instead of a sort.
            cursor->selection.reverse();
        }
        return;
    }
    sortSelection(cursor->selection, order);
}
