// Builds, copies and frees the nodes of expression trees, and answers questions about opcodes from
// a table computed at compile time. The builders go through create, which takes a node from one
// process-wide pool and stamps it with the table's result type. copy and free read the operand
// count from the same table to learn which children to walk, so a wrong count there would leak or
// misread nodes. The pool has its own lock; the trees have none.
#define DB_SOURCE_UNIT "engine\\expr"

#include "zelvo/expr.h"
#include "zelvo/sync.h"

#include <array>
#include <cstring>

namespace {

struct OpcodeInfo {
    uint8_t operands;
    uint8_t type;
};

// Operand count and result type of every opcode.
constexpr std::array<OpcodeInfo, dbvmLastCode> makeOpcodeTable()
{
    // Opcodes not set below keep zero operands, so copy and free treat their nodes as leaves.
    std::array<OpcodeInfo, dbvmLastCode> t{};
    // Field types 0..18 in the order of dbField::FieldTypes: the result type of each.
    const uint8_t fieldResult[19] = {
        valBoolean, valInteger, valInteger, valInteger, valInteger, valReal, valReal, valString, valReference, valArray,
        valBoolean, valInteger, valInteger, valInteger, valInteger, valReal, valReal, valString, valReference};
    // Load opcodes are a base plus the field type, so both families must keep the order of
    // fieldResult. For ft = 7 the result is a string: dbvmLoadBool + 7 has one operand, the base
    // record, while dbvmLoadSelfBool + 7 has none because it reads the current record.
    for (int ft = 0; ft < 19; ft++) {
        t[dbvmLoadBool + ft] = {1, fieldResult[ft]};
        t[dbvmLoadSelfBool + ft] = {0, fieldResult[ft]};
    }
    for (int c = dbvmInArrayBool; c <= dbvmInString; c++) {
        t[c] = {2, valBoolean};
    }
    t[dbvmGetArrayLength] = {1, valInteger};
    t[dbvmGetStringLength] = {1, valInteger};
    t[dbvmGetAt] = {2, valInteger};
    t[dbvmCharAt] = {2, valInteger};
    const uint8_t varResult[11] = {valBoolean, valInteger, valInteger, valInteger,   valInteger, valReal,
                                   valReal,    valString,  valString,  valReference, valArray};
    for (int k = 0; k < 11; k++) {
        t[dbvmLoadVarBool + k] = {0, varResult[k]};
    }
    t[dbvmLoadTrue] = t[dbvmLoadFalse] = {0, valBoolean};
    t[dbvmCurrent] = t[dbvmFirst] = t[dbvmLast] = t[dbvmLoadNull] = {0, valReference};
    t[dbvmLoadIntConst] = {0, valInteger};
    t[dbvmLoadRealConst] = {0, valReal};
    t[dbvmLoadStringConst] = {0, valString};
    t[dbvmOrBool] = t[dbvmAndBool] = {2, valBoolean};
    t[dbvmNotBool] = t[dbvmIsNull] = {1, valBoolean};
    t[dbvmNegInt] = t[dbvmNotInt] = t[dbvmAbsInt] = {1, valInteger};
    for (int c : {dbvmAddInt, dbvmSubInt, dbvmMulInt, dbvmDivInt, dbvmAndInt, dbvmOrInt, dbvmPowerInt}) {
        t[c] = {2, valInteger};
    }
    // Real and string comparisons must be numbered in the same order as the integer ones:
    // dbvmGtInt is 2 past dbvmEqInt, so its entry is repeated 2 past dbvmEqReal, at dbvmGtReal.
    for (int c = dbvmEqInt; c <= dbvmLeInt; c++) {
        t[c] = {2, valBoolean};
        t[c - dbvmEqInt + dbvmEqReal] = {2, valBoolean};
        t[c - dbvmEqInt + dbvmEqString] = {2, valBoolean};
    }
    t[dbvmBetweenInt] = t[dbvmBetweenReal] = t[dbvmBetweenString] = {3, valBoolean};
    t[dbvmNegReal] = t[dbvmAbsReal] = {1, valReal};
    for (int c : {dbvmAddReal, dbvmSubReal, dbvmMulReal, dbvmDivReal, dbvmPowerReal, dbvmPowerRealInt}) {
        t[c] = {2, valReal};
    }
    t[dbvmEqBool] = t[dbvmNeBool] = t[dbvmEqReference] = t[dbvmNeReference] = {2, valBoolean};
    t[dbvmLikeString] = {2, valBoolean};
    t[dbvmLikeEscapeString] = {3, valBoolean};
    t[dbvmStringToUpper] = t[dbvmStringToLower] = {1, valString};
    t[dbvmIntToReal] = {1, valReal};
    t[dbvmRealToInt] = {1, valInteger};
    t[dbvmIntToString] = t[dbvmRealToString] = {1, valString};
    t[dbvmStringConcat] = {2, valString};
    t[dbvmDeref] = {1, valReference};
    t[dbvmExists] = {1, valBoolean};
    t[dbvmVariable] = {0, valFreeVar};
    t[dbvmList] = {2, valList};
    const uint8_t funcResult[4] = {valBoolean, valInteger, valReal, valString};
    // Three consecutive opcodes share each result type: f = 0 to 2 is boolean, 3 to 5 integer, 6
    // to 8 real, 9 to 11 string.
    for (int f = 0; f < 12; f++) {
        t[dbvmFuncArg2Bool + f] = {1, funcResult[f / 3]};
    }
    t[dbvmVoid] = {0, valVoid};
    return t;
}

constexpr std::array<OpcodeInfo, dbvmLastCode> opcodeTable = makeOpcodeTable();

// The pool: chunks of 1024 nodes, never returned to the heap. The first node
// of a chunk links the chunks together; the other 1023 are handed out.
class NodePool {
  public:
    // The node comes back with stale contents, including the old link, so the caller must fill it
    // in.
    dbExprNode* get()
    {
        dbCriticalSection cs(mutex);
        if (freeList == nullptr) {
            const size_t chunkSize = 1024;
            Node* chunk = static_cast<Node*>(::operator new(chunkSize * sizeof(Node)));
            chunk[0].next = chunks;
            chunks = chunk;
            // Pushing from the top down leaves chunk[1] at the head of the list, so a new chunk is
            // handed out in ascending order.
            for (size_t i = chunkSize - 1; i > 0; i--) {
                chunk[i].next = freeList;
                freeList = &chunk[i];
            }
        }
        Node* n = freeList;
        freeList = n->next;
        inUse += 1;
        return reinterpret_cast<dbExprNode*>(n);
    }
    void put(dbExprNode* node)
    {
        dbCriticalSection cs(mutex);
        Node* n = reinterpret_cast<Node*>(node);
        n->next = freeList;
        freeList = n;
        inUse -= 1;
    }
    size_t used()
    {
        dbCriticalSection cs(mutex);
        return inUse;
    }

  private:
    // A free node keeps its link in the bytes a live node uses for its contents, so the list needs
    // no extra memory.
    union Node {
        Node* next;
        alignas(dbExprNode) byte storage[sizeof(dbExprNode)];
    };
    dbMutex mutex;
    Node* freeList GUARDED_BY(mutex) = nullptr;
    Node* chunks GUARDED_BY(mutex) = nullptr;
    size_t inUse GUARDED_BY(mutex) = 0;
};

NodePool& pool()
{
    static NodePool* p = new NodePool;  // lives as long as any tree may
    return *p;
}

}  // namespace

// The opcode indexes the table unchecked and must lie below dbvmLastCode.
int dbExprNode::operandCount(int cop)
{
    return opcodeTable[cop].operands;
}

int dbExprNode::resultType(int cop)
{
    return opcodeTable[cop].type;
}

// Gives the opcode that keeps the result when the two operands are swapped: 5 < x becomes x > 5.
// Symmetric operators map to themselves, and -1 means that no mirrored form is offered.
int dbExprNode::mirror(int cop)
{
    switch (cop) {
    case dbvmGtInt:
        return dbvmLtInt;
    case dbvmLtInt:
        return dbvmGtInt;
    case dbvmGeInt:
        return dbvmLeInt;
    case dbvmLeInt:
        return dbvmGeInt;
    case dbvmGtReal:
        return dbvmLtReal;
    case dbvmLtReal:
        return dbvmGtReal;
    case dbvmGeReal:
        return dbvmLeReal;
    case dbvmLeReal:
        return dbvmGeReal;
    case dbvmGtString:
        return dbvmLtString;
    case dbvmLtString:
        return dbvmGtString;
    case dbvmGeString:
        return dbvmLeString;
    case dbvmLeString:
        return dbvmGeString;
    case dbvmEqInt:
    case dbvmNeInt:
    case dbvmEqReal:
    case dbvmNeReal:
    case dbvmEqBool:
    case dbvmNeBool:
    case dbvmEqReference:
    case dbvmNeReference:
    case dbvmEqString:
    case dbvmNeString:
    case dbvmOrBool:
    case dbvmAndBool:
        return cop;
    default:
        return -1;
    }
}

size_t dbExprNode::nodesInUse()
{
    return pool().used();
}

dbExprNode* dbExprNode::create(int cop, dbExprNode* a, dbExprNode* b, dbExprNode* c, int offs)
{
    dbExprNode* n = pool().get();
    n->cop = uint8_t(cop);
    // The interpreter ends a null-reference unwind at a node of type valBoolean, so this value
    // also affects evaluation.
    n->type = opcodeTable[cop].type;
    n->offs = uint16_t(offs);
    n->operand[0] = a;
    n->operand[1] = b;
    n->operand[2] = c;
    return n;
}

// Non-self field loads count one operand, so copy and free reach the base through operand[0];
// ref.base has to occupy that slot.
dbExprNode* dbExprNode::field(int cop, dbFieldDescriptor* fd, dbExprNode* base)
{
    dbExprNode* n = create(cop, nullptr, nullptr, nullptr, int(fd->storedOffset));
    n->ref.base = base;
    n->ref.field = fd;
    return n;
}

dbExprNode* dbExprNode::integer(db_int8 value)
{
    dbExprNode* n = create(dbvmLoadIntConst);
    n->ivalue = value;
    return n;
}

dbExprNode* dbExprNode::real(db_real8 value)
{
    dbExprNode* n = create(dbvmLoadRealConst);
    n->fvalue = value;
    return n;
}

// Takes ownership of chars, which must come from new[] because free releases it with delete[]. The
// length includes the closing NUL.
dbExprNode* dbExprNode::string(char* chars, uint32_t len)
{
    dbExprNode* n = create(dbvmLoadStringConst);
    n->svalue.chars = chars;
    n->svalue.len = len;
    return n;
}

// Only the address is kept: the interpreter reads the variable at each evaluation, so it must
// outlive the tree and its copies.
dbExprNode* dbExprNode::parameter(int cop, void* var, dbTableDescriptor* table)
{
    dbExprNode* n = create(cop);
    n->param.var = var;
    n->param.table = table;
    return n;
}

dbExprNode* dbExprNode::copy() const
{
    dbExprNode* n = pool().get();
    // Brings over the opcode, type, offset and payload at once; pointers the node owns are still
    // shared until replaced below.
    memcpy(static_cast<void*>(n), this, sizeof(dbExprNode));
    if (cop == dbvmLoadStringConst) {
        n->svalue.chars = new char[svalue.len];
        memcpy(n->svalue.chars, svalue.chars, svalue.len);
    } else {
        for (int i = 0; i < operandCount(cop); i++) {
            n->operand[i] = operand[i] != nullptr ? operand[i]->copy() : nullptr;
        }
    }
    return n;
}

// Releases the whole subtree, so a node must not be shared between two trees.
void dbExprNode::free(dbExprNode* node)
{
    if (node == nullptr) {
        return;
    }
    if (node->cop == dbvmLoadStringConst) {
        delete[] node->svalue.chars;
    } else {
        for (int i = 0; i < operandCount(node->cop); i++) {
            free(node->operand[i]);
        }
    }
    // Goes last, since put overwrites part of the node with the free-list link.
    pool().put(node);
}
