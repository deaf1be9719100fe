// The expression node set: the contract between the query compiler, which
// builds fully typed trees, the interpreter, which evaluates them against one
// record, and select planning, which looks at their shape to choose an index.
//
// Thread rule: nodes come from a process-wide pool guarded by its own mutex;
// a finished tree is read-only and may be evaluated by several threads at once.
#pragma once

#include "zelvo/class.h"
#include "zelvo/stdtp.h"

// Value types. DO NOT CHANGE the numbers.
enum dbValueType {
    valInteger,    // 8-byte signed integer
    valBoolean,    // 0 false, non-zero true
    valReal,       // 8-byte real
    valString,     // characters and size counting the NUL
    valReference,  // oid
    valArray,      // first element and count
    valFreeVar,    // loop index of an EXISTS variable
    valList,       // parenthesised expression list (only while parsing IN)
    valVoid,       // the empty condition
};

// Opcodes. DO NOT CHANGE the numbers: select planning and the interpreter
// compute with them (field opcodes are the field type plus a base).
enum dbvmCode {
    dbvmLoadBool = 0,  // 0..18: field of type ft in the record operand 0 yields
    dbvmLoadInt1,
    dbvmLoadInt2,
    dbvmLoadInt4,
    dbvmLoadInt8,
    dbvmLoadReal4,
    dbvmLoadReal8,
    dbvmLoadString,
    dbvmLoadReference,
    dbvmLoadArray,
    dbvmInvokeMethodBool,
    dbvmInvokeMethodInt1,
    dbvmInvokeMethodInt2,
    dbvmInvokeMethodInt4,
    dbvmInvokeMethodInt8,
    dbvmInvokeMethodReal4,
    dbvmInvokeMethodReal8,
    dbvmInvokeMethodString,
    dbvmInvokeMethodReference,
    dbvmLoadSelfBool = 19,  // 19..37: field of type ft in the current record
    dbvmLoadSelfInt1,
    dbvmLoadSelfInt2,
    dbvmLoadSelfInt4,
    dbvmLoadSelfInt8,
    dbvmLoadSelfReal4,
    dbvmLoadSelfReal8,
    dbvmLoadSelfString,
    dbvmLoadSelfReference,
    dbvmLoadSelfArray,
    dbvmInvokeSelfMethodBool,
    dbvmInvokeSelfMethodInt1,
    dbvmInvokeSelfMethodInt2,
    dbvmInvokeSelfMethodInt4,
    dbvmInvokeSelfMethodInt8,
    dbvmInvokeSelfMethodReal4,
    dbvmInvokeSelfMethodReal8,
    dbvmInvokeSelfMethodString,
    dbvmInvokeSelfMethodReference,
    dbvmInArrayBool = 38,  // 38..46: value IN array of element type 0..8
    dbvmInArrayInt1,
    dbvmInArrayInt2,
    dbvmInArrayInt4,
    dbvmInArrayInt8,
    dbvmInArrayReal4,
    dbvmInArrayReal8,
    dbvmInArrayString,
    dbvmInArrayReference,
    dbvmInString = 47,
    dbvmGetArrayLength,
    dbvmGetStringLength,
    dbvmGetAt,  // address of an array element; small operand = element size
    dbvmCharAt,
    dbvmLoadVarBool = 52,  // 52..62: parameter of query element kind 1..11
    dbvmLoadVarInt1,
    dbvmLoadVarInt2,
    dbvmLoadVarInt4,
    dbvmLoadVarInt8,
    dbvmLoadVarReal4,
    dbvmLoadVarReal8,
    dbvmLoadVarString,
    dbvmLoadVarStringPtr,
    dbvmLoadVarReference,
    dbvmLoadVarArray,
    dbvmLoadTrue = 63,
    dbvmLoadFalse,
    dbvmCurrent,
    dbvmFirst,
    dbvmLast,
    dbvmLoadNull,
    dbvmLoadIntConst,
    dbvmLoadRealConst,
    dbvmLoadStringConst,
    dbvmOrBool = 72,
    dbvmAndBool,
    dbvmNotBool,
    dbvmIsNull,
    dbvmNegInt = 76,
    dbvmAddInt,
    dbvmSubInt,
    dbvmMulInt,
    dbvmDivInt,
    dbvmAndInt,
    dbvmOrInt,
    dbvmNotInt,
    dbvmAbsInt,
    dbvmPowerInt,
    dbvmEqInt = 86,
    dbvmNeInt,
    dbvmGtInt,
    dbvmGeInt,
    dbvmLtInt,
    dbvmLeInt,
    dbvmBetweenInt = 92,
    dbvmNegReal = 93,
    dbvmAddReal,
    dbvmSubReal,
    dbvmMulReal,
    dbvmDivReal,
    dbvmAbsReal,
    dbvmPowerReal,
    dbvmPowerRealInt,
    dbvmEqReal = 101,
    dbvmNeReal,
    dbvmGtReal,
    dbvmGeReal,
    dbvmLtReal,
    dbvmLeReal,
    dbvmBetweenReal = 107,
    dbvmEqBool = 108,
    dbvmNeBool,
    dbvmEqReference = 110,
    dbvmNeReference,
    dbvmEqString = 112,
    dbvmNeString,
    dbvmGtString,
    dbvmGeString,
    dbvmLtString,
    dbvmLeString,
    dbvmBetweenString = 118,
    dbvmLikeString = 119,
    dbvmLikeEscapeString,
    dbvmStringToUpper = 121,
    dbvmStringToLower,
    dbvmIntToReal = 123,
    dbvmRealToInt,
    dbvmIntToString,
    dbvmRealToString,
    dbvmStringConcat = 127,
    dbvmDeref = 128,
    dbvmExists = 129,
    dbvmVariable = 130,
    dbvmList = 131,
    dbvmFuncArg2Bool = 132,  // 132..143: application-registered functions (none in this system)
    dbvmFuncArg2Int = 135,
    dbvmFuncArg2Real = 138,
    dbvmFuncArg2Str = 141,
    dbvmVoid = 144,
    dbvmLastCode = 145,
};

class dbExprNode {
  public:
    uint8_t cop;    // dbvmCode
    uint8_t type;   // dbValueType, always the result type of cop
    uint16_t offs;  // field offset, element size or nesting level

    union {
        dbExprNode* operand[3];
        struct {
            dbExprNode* base;  // null for the current record
            dbFieldDescriptor* field;
        } ref;
        struct {
            void* var;                 // the parameter's address
            dbTableDescriptor* table;  // reference parameters: the referenced table
        } param;
        db_int8 ivalue;
        db_real8 fvalue;
        struct {
            char* chars;   // owned
            uint32_t len;  // with the NUL
        } svalue;
    };

    // Node construction takes nodes from the pool.
    static dbExprNode* create(int cop, dbExprNode* a = nullptr, dbExprNode* b = nullptr, dbExprNode* c = nullptr,
                              int offs = 0);
    static dbExprNode* field(int cop, dbFieldDescriptor* fd, dbExprNode* base = nullptr);
    static dbExprNode* integer(db_int8 value);
    static dbExprNode* real(db_real8 value);
    // Takes ownership of `chars` (allocated with new[]).
    static dbExprNode* string(char* chars, uint32_t len);
    static dbExprNode* parameter(int cop, void* var, dbTableDescriptor* table);

    // Deep copy and recursive free; both walk exactly the opcode's operands.
    dbExprNode* copy() const;
    static void free(dbExprNode* node);

    static int operandCount(int cop);
    static int resultType(int cop);
    // The opcode comparing with the operands exchanged, or -1.
    static int mirror(int cop);
    // Nodes the pool has handed out and not taken back (for tests).
    static size_t nodesInUse();

  private:
    dbExprNode() = default;
};
