// The expression interpreter: evaluates a compiled condition against the
// stored image of one record, reading fields in place in the mapped file.
//
// Evaluation is a recursive walk in which every node writes an 8-byte value.
// A walk stops early ("unwinds") in three cases, each caught by one kind of
// node:
//  - an index made from an EXISTS variable ran out of range: the EXISTS of
//    that level ends with false;
//  - a reference on the way to a field was null: the nearest enclosing
//    predicate (a node of boolean result) is false, so a company without a
//    nature simply does not match nature.name = 'X';
//  - an error was reported and the error handler returned: the whole
//    condition is false. Damage in the file (a string or array that leaves
//    the file, a reference to no record) is such an error.
#define DB_SOURCE_UNIT "engine\\interpreter"

#include "zelvo/database.h"
#include "zelvo/query.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const int maxExistsLevels = 3;
const size_t scratchSize = 8192;

enum Unwind {
    unwindNone = -1,
    // 0 .. maxExistsLevels - 1: the EXISTS loop of that level ends
    unwindNullReference = maxExistsLevels,
    unwindError,
};

union dbSynthesizedAttribute {
    db_int8 ivalue;
    int32_t bvalue;
    db_real8 fvalue;
    oid_t oid;
    byte* base;  // a record or an array element
    struct {
        char* chars;
        uint32_t size;  // with the NUL
    } str;
    struct {
        byte* data;
        uint32_t count;
    } arr;
};

struct dbInheritedAttribute {
    byte* record;
    oid_t oid;
    oid_t tableId;  // the table record, read only by FIRST and LAST
    dbDatabase* db;
    std::vector<std::unique_ptr<char[]>> heapTemporaries;
    size_t used = 0;
    char scratch[scratchSize];
    struct {
        uint32_t index;
        bool indexed;  // the body indexed with this level's variable in this round
    } exists[maxExistsLevels];
    int unwind = unwindNone;

    char* allocate(size_t size)
    {
        if (used + size <= scratchSize) {
            char* p = scratch + used;
            used += size;
            return p;
        }
        heapTemporaries.emplace_back(new char[size]);
        return heapTemporaries.back().get();
    }
    bool fail(int code, const char* msg, int arg = 0)
    {
        heapTemporaries.clear();  // released before the handler runs
        db->reportError(code, msg, arg);
        unwind = unwindError;
        return false;
    }
    bool corrupt(const char* what, oid_t objectId)
    {
        heapTemporaries.clear();
        db->reportCorruption(what, objectId);
        unwind = unwindError;
        return false;
    }
};

bool eval(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v);

// The value of a method of result type `T`, for the stored record at `rec`.
template <class T>
T invokeAs(dbAnyMethodTrampoline* method, byte* rec)
{
    T x{};
    method->invoke(rec, &x);
    return x;
}

// Calls the method field of result type `ft` (a value type: the method's
// type less tpMethodBool): the object computes the value from the stored
// record. Out of line, as methods are rare: the loads of stored fields stay
// short.
[[gnu::noinline]] bool loadMethod(int ft, byte* rec, const dbExprNode* node, dbInheritedAttribute& ctx,
                                  dbSynthesizedAttribute& v)
{
    dbAnyMethodTrampoline* method = node->ref.field->method.get();
    switch (ft) {
    case dbField::tpBool:
        v.ivalue = 0;
        v.bvalue = invokeAs<bool>(method, rec);
        return true;
    case dbField::tpInt1:
        v.ivalue = invokeAs<int8_t>(method, rec);
        return true;
    case dbField::tpInt2:
        v.ivalue = invokeAs<int16_t>(method, rec);
        return true;
    case dbField::tpInt4:
        v.ivalue = invokeAs<int32_t>(method, rec);
        return true;
    case dbField::tpInt8:
        v.ivalue = invokeAs<int64_t>(method, rec);
        return true;
    case dbField::tpReal4:
        v.fvalue = invokeAs<float>(method, rec);
        return true;
    case dbField::tpReal8:
        v.fvalue = invokeAs<double>(method, rec);
        return true;
    case dbField::tpReference:
        v.ivalue = 0;
        v.oid = invokeAs<oid_t>(method, rec);
        return true;
    case dbField::tpString: {
        // The method's string is a heap array that becomes the caller's.
        std::unique_ptr<const char[]> s(invokeAs<const char*>(method, rec));
        size_t size = strlen(s.get()) + 1;
        v.str.chars = ctx.allocate(size);
        memcpy(v.str.chars, s.get(), size);
        v.str.size = uint32_t(size);
        return true;
    }
    }
    dbAssert(false);
    return false;
}

// Loads a field of type `ft` at rec + offs.
bool loadField(int ft, byte* rec, const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    byte* p = rec + node->offs;
    switch (ft) {
    case dbField::tpBool:
        v.ivalue = 0;
        v.bvalue = *p;
        return true;
    case dbField::tpInt1:
        v.ivalue = *reinterpret_cast<int8_t*>(p);
        return true;
    case dbField::tpInt2:
        v.ivalue = *reinterpret_cast<int16_t*>(p);
        return true;
    case dbField::tpInt4:
        v.ivalue = *reinterpret_cast<int32_t*>(p);
        return true;
    case dbField::tpInt8:
        memcpy(&v.ivalue, p, 8);
        return true;
    case dbField::tpReal4:
        v.fvalue = *reinterpret_cast<float*>(p);
        return true;
    case dbField::tpReal8:
        memcpy(&v.fvalue, p, 8);
        return true;
    case dbField::tpReference:
        v.ivalue = 0;
        v.oid = *reinterpret_cast<oid_t*>(p);
        return true;
    case dbField::tpString: {
        // Strings and arrays are read in place: their bytes must lie in the
        // file, and a string must end with its NUL there.
        const dbVarying* slot = reinterpret_cast<const dbVarying*>(p);
        v.str.chars = reinterpret_cast<char*>(rec + slot->offs);
        v.str.size = slot->size;
        if (slot->size == 0 || !ctx.db->inFile(v.str.chars, slot->size) || v.str.chars[slot->size - 1] != '\0') {
            return ctx.corrupt("string outside its record", ctx.oid);
        }
        return true;
    }
    case dbField::tpArray: {
        const dbVarying* slot = reinterpret_cast<const dbVarying*>(p);
        v.arr.data = rec + slot->offs;
        v.arr.count = slot->size;
        if (!ctx.db->inFile(v.arr.data, size_t(slot->size) * node->ref.field->components->storedSize)) {
            return ctx.corrupt("array outside its record", ctx.oid);
        }
        return true;
    }
    default:
        return loadMethod(ft - dbField::tpMethodBool, rec, node, ctx, v);
    }
}

// Pattern matching with "%" (any run) and "_" (one character), one
// backtracking point; `escape` (0 for none) makes the next character literal.
bool matchLike(const char* text, const char* pattern, char escape)
{
    const char* starText = nullptr;
    const char* starPattern = nullptr;
    for (;;) {
        if (*pattern == '%') {
            starPattern = ++pattern;
            starText = text;
            continue;
        }
        if (*text == '\0') {
            return *pattern == '\0';
        }
        bool match;
        if (escape != '\0' && *pattern == escape) {
            match = pattern[1] != '\0' && pattern[1] == *text;
            if (match) {
                pattern += 2;
                text += 1;
                continue;
            }
        } else {
            match = *pattern != '\0' && (*pattern == '_' || *pattern == *text);
            if (match) {
                pattern += 1;
                text += 1;
                continue;
            }
        }
        if (starPattern == nullptr) {
            return false;
        }
        pattern = starPattern;
        text = ++starText;
    }
}

// LIKE with sizes known: a pattern "%literal%" without other wildcards is a
// plain substring search; every other pattern goes through matchLike.
bool matchLikeSized(const char* text, size_t textLen, const char* pattern, size_t patternLen, char escape);

// Is `needle` (m characters) inside `hay` (n characters)?
bool contains(const char* needle, size_t m, const char* hay, size_t n)
{
    if (n < m) {
        return false;
    }
    if (m == 0) {
        return true;
    }
    if (n + 1 <= 512) {
        return memmem(hay, n, needle, m) != nullptr;
    }
    size_t shift[256];
    for (size_t& s : shift) {
        s = m;
    }
    for (size_t i = 0; i + 1 < m; i++) {
        shift[uint8_t(needle[i])] = m - 1 - i;
    }
    for (size_t end = m - 1; end < n; end += shift[uint8_t(hay[end])]) {
        size_t i = m, j = end + 1;
        while (i > 0 && needle[i - 1] == hay[j - 1]) {
            i--;
            j--;
        }
        if (i == 0) {
            return true;
        }
    }
    return false;
}

db_int8 powerInt(db_int8 base, db_int8 exp)
{
    db_int8 result = 1;
    for (uint64_t e = uint64_t(exp); e != 0; e >>= 1) {
        if (e & 1) {
            result = db_int8(uint64_t(result) * uint64_t(base));
        }
        base = db_int8(uint64_t(base) * uint64_t(base));
    }
    return result;
}

db_real8 powerRealInt(db_real8 base, db_int8 exp)
{
    if (exp < 0) {
        base = 1.0 / base;
        exp = -exp;
    }
    db_real8 result = 1;
    for (uint64_t e = uint64_t(exp); e != 0; e >>= 1) {
        if (e & 1) {
            result *= base;
        }
        base *= base;
    }
    return result;
}

bool matchLikeSized(const char* text, size_t textLen, const char* pattern, size_t patternLen, char escape)
{
    if (patternLen >= 2 && pattern[0] == '%' && pattern[patternLen - 1] == '%') {
        const char* inner = pattern + 1;
        size_t innerLen = patternLen - 2;
        bool plain = true;
        for (size_t i = 0; i < innerLen && plain; i++) {
            plain = inner[i] != '%' && inner[i] != '_' && (escape == '\0' || inner[i] != escape);
        }
        if (plain) {
            return contains(inner, innerLen, text, textLen);
        }
    }
    return matchLike(text, pattern, escape);
}

char* makeString(dbInheritedAttribute& ctx, dbSynthesizedAttribute& v, const char* text)
{
    size_t size = strlen(text) + 1;
    v.str.chars = ctx.allocate(size);
    memcpy(v.str.chars, text, size);
    v.str.size = uint32_t(size);
    return v.str.chars;
}

// The opcode families, one routine each, called from evalNode's switch. Each
// evaluates the operands its opcodes need, in order, and gives up as soon as
// one unwinds. A boolean result is written over a cleared value.

// A parameter: the program variable is read at every evaluation.
inline bool loadParameter(const dbExprNode* node, dbSynthesizedAttribute& v)
{
    const void* var = node->param.var;
    v.ivalue = 0;
    switch (node->cop) {
    case dbvmLoadVarBool:
        v.bvalue = *static_cast<const bool*>(var);
        break;
    case dbvmLoadVarInt1:
        v.ivalue = *static_cast<const int8_t*>(var);
        break;
    case dbvmLoadVarInt2:
        v.ivalue = *static_cast<const int16_t*>(var);
        break;
    case dbvmLoadVarInt4:
        v.ivalue = *static_cast<const int32_t*>(var);
        break;
    case dbvmLoadVarInt8:
        v.ivalue = *static_cast<const int64_t*>(var);
        break;
    case dbvmLoadVarReal4:
        v.fvalue = *static_cast<const float*>(var);
        break;
    case dbvmLoadVarReal8:
        v.fvalue = *static_cast<const double*>(var);
        break;
    case dbvmLoadVarString:
        v.str.chars = const_cast<char*>(static_cast<const char*>(var));
        v.str.size = uint32_t(strlen(v.str.chars) + 1);
        break;
    case dbvmLoadVarStringPtr:
        v.str.chars = const_cast<char*>(*static_cast<const char* const*>(var));
        v.str.size = uint32_t(strlen(v.str.chars) + 1);
        break;
    case dbvmLoadVarReference:
        v.oid = *static_cast<const oid_t*>(var);
        break;
    case dbvmLoadVarArray: {
        const dbRefArrayParameter* arr = static_cast<const dbRefArrayParameter*>(var);
        v.arr.data = reinterpret_cast<byte*>(const_cast<oid_t*>(arr->oids));
        v.arr.count = arr->length;
        break;
    }
    }
    return true;
}

// Literals, TRUE, FALSE, NULL, the records CURRENT, FIRST and LAST, and the
// empty condition, which every record meets.
inline bool loadConstant(const dbExprNode* node, const dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    switch (node->cop) {
    case dbvmLoadIntConst:
        v.ivalue = node->ivalue;
        return true;
    case dbvmLoadRealConst:
        v.fvalue = node->fvalue;
        return true;
    case dbvmLoadStringConst:
        v.str.chars = node->svalue.chars;
        v.str.size = node->svalue.len;
        return true;
    case dbvmLoadFalse:
        v.ivalue = 0;
        return true;
    case dbvmLoadNull:
        v.ivalue = 0;
        return true;
    case dbvmCurrent:
        v.ivalue = 0;
        v.oid = ctx.oid;
        return true;
    case dbvmFirst:
        v.ivalue = 0;
        v.oid = reinterpret_cast<const dbTable*>(ctx.db->getRecord(ctx.tableId))->firstRecord;
        return true;
    case dbvmLast:
        v.ivalue = 0;
        v.oid = reinterpret_cast<const dbTable*>(ctx.db->getRecord(ctx.tableId))->lastRecord;
        return true;
    default:  // dbvmLoadTrue, dbvmVoid
        v.ivalue = 0;
        v.bvalue = 1;
        return true;
    }
}

// OR and AND evaluate their second operand only when the first does not decide.
inline bool logical(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a;
    switch (node->cop) {
    case dbvmOrBool:
        if (!eval(node->operand[0], ctx, v)) {
            return false;
        }
        return v.bvalue != 0 || eval(node->operand[1], ctx, v);
    case dbvmAndBool:
        if (!eval(node->operand[0], ctx, v)) {
            return false;
        }
        return v.bvalue == 0 || eval(node->operand[1], ctx, v);
    default:  // dbvmNotBool
        if (!eval(node->operand[0], ctx, a)) {
            return false;
        }
        v.ivalue = 0;
        v.bvalue = a.bvalue == 0;
        return true;
    }
}

// IS NULL, and the step from a reference to the record it leads to; a null
// reference unwinds to the nearest predicate.
inline bool reference(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    if (node->cop == dbvmIsNull) {
        v.ivalue = 0;
        v.bvalue = a.oid == 0;
        return true;
    }
    if (a.oid == 0) {
        ctx.unwind = unwindNullReference;
        return false;
    }
    v.base = ctx.db->getRecord(a.oid);  // a reference to no record is damage, reported there
    if (ctx.db->isDamaged(v.base)) {
        ctx.heapTemporaries.clear();
        ctx.unwind = unwindError;
        return false;
    }
    return true;
}

// Lengths of arrays and strings, array elements and characters of strings.
// An index made from an EXISTS variable that runs out of range ends that
// EXISTS; any other is an error.
inline bool element(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    int cop = node->cop;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    if (cop == dbvmGetArrayLength || cop == dbvmGetStringLength) {
        v.ivalue = cop == dbvmGetArrayLength ? db_int8(a.arr.count) : db_int8(a.str.size) - 1;
        return true;
    }
    if (!eval(node->operand[1], ctx, b)) {
        return false;
    }
    uint64_t bound = cop == dbvmGetAt ? a.arr.count : a.str.size - 1;
    const dbExprNode* index = node->operand[1];
    if (index->cop == dbvmVariable) {
        ctx.exists[index->offs].indexed = true;
    }
    if (uint64_t(b.ivalue) >= bound) {
        if (index->cop == dbvmVariable) {
            ctx.unwind = index->offs;
            return false;
        }
        return ctx.fail(dbDatabase::dbErrIndexOutOfRange, "", int(b.ivalue));
    }
    if (cop == dbvmGetAt) {
        v.base = a.arr.data + b.ivalue * node->offs;
    } else {
        v.ivalue = uint8_t(a.str.chars[b.ivalue]);
    }
    return true;
}

// value IN array: the elements are compared in their stored form.
inline bool inArray(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    if (!eval(node->operand[0], ctx, a) || !eval(node->operand[1], ctx, b)) {
        return false;
    }
    int ft = node->cop - dbvmInArrayBool;
    byte* elem = b.arr.data;
    v.ivalue = 0;
    for (uint32_t i = 0; i < b.arr.count; i++) {
        bool match = false;
        switch (ft) {
        case dbField::tpBool:
            match = *elem == (a.bvalue != 0);
            elem += 1;
            break;
        case dbField::tpInt1:
            match = int8_t(a.ivalue) == *reinterpret_cast<int8_t*>(elem);
            elem += 1;
            break;
        case dbField::tpInt2:
            match = int16_t(a.ivalue) == *reinterpret_cast<int16_t*>(elem);
            elem += 2;
            break;
        case dbField::tpInt4:
            match = int32_t(a.ivalue) == *reinterpret_cast<int32_t*>(elem);
            elem += 4;
            break;
        case dbField::tpInt8:
            match = memcmp(&a.ivalue, elem, 8) == 0;
            elem += 8;
            break;
        case dbField::tpReal4:
            match = float(a.fvalue) == *reinterpret_cast<float*>(elem);
            elem += 4;
            break;
        case dbField::tpReal8:
            match = a.fvalue == *reinterpret_cast<double*>(elem);
            elem += 8;
            break;
        case dbField::tpString: {
            const dbVarying* slot = reinterpret_cast<const dbVarying*>(elem);
            const char* text = reinterpret_cast<const char*>(elem + slot->offs);
            if (slot->size == 0 || !ctx.db->inFile(text, slot->size) || text[slot->size - 1] != '\0') {
                return ctx.corrupt("string outside its record", ctx.oid);
            }
            match = strcmp(a.str.chars, text) == 0;
            elem += sizeof(dbVarying);
            break;
        }
        case dbField::tpReference:
            match = a.oid == *reinterpret_cast<oid_t*>(elem);
            elem += 4;
            break;
        }
        if (match) {
            v.bvalue = 1;
            return true;
        }
    }
    return true;
}

// Integer arithmetic wraps around; division by zero and a zero raised to a
// negative power are errors.
inline bool integerArithmetic(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    int cop = node->cop;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    switch (cop) {
    case dbvmNegInt:
        v.ivalue = db_int8(0 - uint64_t(a.ivalue));
        return true;
    case dbvmNotInt:
        v.ivalue = ~a.ivalue;
        return true;
    case dbvmAbsInt:
        v.ivalue = a.ivalue < 0 ? db_int8(0 - uint64_t(a.ivalue)) : a.ivalue;
        return true;
    default:
        break;
    }
    if (!eval(node->operand[1], ctx, b)) {
        return false;
    }
    switch (cop) {
    case dbvmAddInt:
        v.ivalue = db_int8(uint64_t(a.ivalue) + uint64_t(b.ivalue));
        return true;
    case dbvmSubInt:
        v.ivalue = db_int8(uint64_t(a.ivalue) - uint64_t(b.ivalue));
        return true;
    case dbvmMulInt:
        v.ivalue = db_int8(uint64_t(a.ivalue) * uint64_t(b.ivalue));
        return true;
    case dbvmDivInt:
        if (b.ivalue == 0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Division by zero");
        }
        v.ivalue = b.ivalue == -1 ? db_int8(0 - uint64_t(a.ivalue)) : a.ivalue / b.ivalue;
        return true;
    case dbvmAndInt:
        v.ivalue = a.ivalue & b.ivalue;
        return true;
    case dbvmOrInt:
        v.ivalue = a.ivalue | b.ivalue;
        return true;
    default:  // dbvmPowerInt
        if (a.ivalue == 2) {
            v.ivalue = b.ivalue >= 0 && b.ivalue < 64 ? db_int8(uint64_t(1) << b.ivalue) : 0;
            return true;
        }
        if (a.ivalue == 0 && b.ivalue < 0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Raise zero to negative power");
        }
        if (b.ivalue < 0) {
            a.ivalue = 1 / a.ivalue;
            b.ivalue = b.ivalue == INT64_MIN ? INT64_MAX : -b.ivalue;
        }
        v.ivalue = powerInt(a.ivalue, b.ivalue);
        return true;
    }
}

inline bool realArithmetic(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    int cop = node->cop;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    switch (cop) {
    case dbvmNegReal:
        v.fvalue = -a.fvalue;
        return true;
    case dbvmAbsReal:
        v.fvalue = fabs(a.fvalue);
        return true;
    default:
        break;
    }
    if (!eval(node->operand[1], ctx, b)) {
        return false;
    }
    switch (cop) {
    case dbvmAddReal:
        v.fvalue = a.fvalue + b.fvalue;
        return true;
    case dbvmSubReal:
        v.fvalue = a.fvalue - b.fvalue;
        return true;
    case dbvmMulReal:
        v.fvalue = a.fvalue * b.fvalue;
        return true;
    case dbvmDivReal:
        if (b.fvalue == 0.0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Division by zero");
        }
        v.fvalue = a.fvalue / b.fvalue;
        return true;
    case dbvmPowerReal:
        if (a.fvalue < 0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Power operator returns complex result");
        }
        if (a.fvalue == 0.0 && b.fvalue < 0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Raise zero to negative power");
        }
        v.fvalue = pow(a.fvalue, b.fvalue);
        return true;
    default:  // dbvmPowerRealInt
        if (a.fvalue == 0.0 && b.ivalue < 0) {
            return ctx.fail(dbDatabase::dbErrArithmetic, "Raise zero to negative power");
        }
        v.fvalue = powerRealInt(a.fvalue, b.ivalue);
        return true;
    }
}

// Comparisons of integers (`value` is ivalue) or reals (fvalue). Each family's
// opcodes run from its = in the order =, <>, >, >=, <, <=, BETWEEN; BETWEEN
// evaluates its upper bound only when the lower one holds.
static_assert(dbvmNeInt - dbvmEqInt == 1 && dbvmGtInt - dbvmEqInt == 2 && dbvmGeInt - dbvmEqInt == 3
              && dbvmLtInt - dbvmEqInt == 4 && dbvmLeInt - dbvmEqInt == 5 && dbvmBetweenInt - dbvmEqInt == 6);
static_assert(dbvmNeReal - dbvmEqReal == 1 && dbvmGtReal - dbvmEqReal == 2 && dbvmGeReal - dbvmEqReal == 3
              && dbvmLtReal - dbvmEqReal == 4 && dbvmLeReal - dbvmEqReal == 5 && dbvmBetweenReal - dbvmEqReal == 6);

template <class T>
inline bool compareNumbers(const dbExprNode* node, int eqCop, T dbSynthesizedAttribute::*value,
                           dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b, c;
    if (!eval(node->operand[0], ctx, a) || !eval(node->operand[1], ctx, b)) {
        return false;
    }
    T x = a.*value, y = b.*value;
    v.ivalue = 0;
    switch (node->cop - eqCop) {
    case 0:
        v.bvalue = x == y;
        return true;
    case 1:
        v.bvalue = x != y;
        return true;
    case 2:
        v.bvalue = x > y;
        return true;
    case 3:
        v.bvalue = x >= y;
        return true;
    case 4:
        v.bvalue = x < y;
        return true;
    case 5:
        v.bvalue = x <= y;
        return true;
    default:  // BETWEEN
        if (x < y) {
            return true;
        }
        if (!eval(node->operand[2], ctx, c)) {
            return false;
        }
        v.bvalue = x <= c.*value;
        return true;
    }
}

inline bool compareStrings(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b, c;
    if (!eval(node->operand[0], ctx, a) || !eval(node->operand[1], ctx, b)) {
        return false;
    }
    v.ivalue = 0;
    switch (node->cop) {
    case dbvmEqString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) == 0;
        return true;
    case dbvmNeString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) != 0;
        return true;
    case dbvmGtString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) > 0;
        return true;
    case dbvmGeString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) >= 0;
        return true;
    case dbvmLtString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) < 0;
        return true;
    case dbvmLeString:
        v.bvalue = strcmp(a.str.chars, b.str.chars) <= 0;
        return true;
    default:  // dbvmBetweenString
        if (strcmp(a.str.chars, b.str.chars) < 0) {
            return true;
        }
        if (!eval(node->operand[2], ctx, c)) {
            return false;
        }
        v.bvalue = strcmp(a.str.chars, c.str.chars) <= 0;
        return true;
    }
}

// Booleans and references compare only for equality.
inline bool compareForEquality(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    if (!eval(node->operand[0], ctx, a) || !eval(node->operand[1], ctx, b)) {
        return false;
    }
    v.ivalue = 0;
    switch (node->cop) {
    case dbvmEqBool:
        v.bvalue = (a.bvalue != 0) == (b.bvalue != 0);
        return true;
    case dbvmNeBool:
        v.bvalue = (a.bvalue != 0) != (b.bvalue != 0);
        return true;
    case dbvmEqReference:
        v.bvalue = a.oid == b.oid;
        return true;
    default:
        v.bvalue = a.oid != b.oid;
        return true;  // dbvmNeReference
    }
}

// Substring IN string, and LIKE with and without ESCAPE.
inline bool searchString(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b, c;
    if (!eval(node->operand[0], ctx, a) || !eval(node->operand[1], ctx, b)) {
        return false;
    }
    v.ivalue = 0;
    switch (node->cop) {
    case dbvmInString:
        v.bvalue = contains(a.str.chars, a.str.size - 1, b.str.chars, b.str.size - 1);
        return true;
    case dbvmLikeString:
        v.bvalue = matchLikeSized(a.str.chars, a.str.size - 1, b.str.chars, b.str.size - 1, '\0');
        return true;
    default:  // dbvmLikeEscapeString
        if (!eval(node->operand[2], ctx, c)) {
            return false;
        }
        v.bvalue = matchLike(a.str.chars, b.str.chars, c.str.chars[0]);
        return true;
    }
}

// UPPER, LOWER and concatenation; the results live in the evaluation's
// scratch space.
inline bool stringFunction(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a, b;
    int cop = node->cop;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    if (cop == dbvmStringConcat) {
        if (!eval(node->operand[1], ctx, b)) {
            return false;
        }
        size_t size = a.str.size - 1 + b.str.size;
        char* s = ctx.allocate(size);
        memcpy(s, a.str.chars, a.str.size - 1);
        memcpy(s + a.str.size - 1, b.str.chars, b.str.size);
        v.str.chars = s;
        v.str.size = uint32_t(size);
        return true;
    }
    char* s = ctx.allocate(a.str.size);
    for (uint32_t i = 0; i < a.str.size; i++) {
        unsigned char ch = uint8_t(a.str.chars[i]);
        s[i] = char(cop == dbvmStringToUpper ? toupper(ch) : tolower(ch));
    }
    v.str.chars = s;
    v.str.size = a.str.size;
    return true;
}

// INTEGER, REAL and STRING; a real out of the integer range saturates, and
// not-a-number becomes 0.
inline bool convert(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    dbSynthesizedAttribute a;
    if (!eval(node->operand[0], ctx, a)) {
        return false;
    }
    switch (node->cop) {
    case dbvmIntToReal:
        v.fvalue = db_real8(a.ivalue);
        return true;
    case dbvmRealToInt: {
        double r = a.fvalue;
        v.ivalue = r != r                 ? 0
            : r >= 9.2233720368547758e18  ? INT64_MAX
            : r <= -9.2233720368547758e18 ? INT64_MIN
                                          : db_int8(r);
        return true;
    }
    default: {  // dbvmIntToString, dbvmRealToString
        char buf[512];
        if (node->cop == dbvmIntToString) {
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(a.ivalue));
        } else {
            snprintf(buf, sizeof buf, "%f", a.fvalue);
        }
        makeString(ctx, v, buf);
        return true;
    }
    }
}

// EXISTS runs its body for the variable's values 0, 1, ... until the body
// holds, or an index made from the variable runs out of range, or a round
// indexes nothing with it (more rounds could not change the outcome).
inline bool existsLoop(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    auto& level = ctx.exists[node->offs];
    for (level.index = 0;; level.index++) {
        level.indexed = false;
        if (!eval(node->operand[0], ctx, v)) {
            if (ctx.unwind != node->offs) {
                return false;
            }
            ctx.unwind = unwindNone;
            v.ivalue = 0;
            return true;
        }
        if (v.bvalue != 0) {
            return true;
        }
        if (!level.indexed) {
            v.ivalue = 0;
            return true;
        }
    }
}

// Dispatches on the opcode. Field loads are tested first: they are the most
// frequent nodes, and their opcodes (like those of the IN array and parameter
// families) are computed from a type, so they are taken by range.
bool evalNode(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    int cop = node->cop;
    if (cop <= dbvmInvokeMethodReference) {
        dbSynthesizedAttribute record;
        if (!eval(node->ref.base, ctx, record)) {
            return false;
        }
        // A referenced record is only known to hold its header, and may end
        // the file before its fields. An element of a reference-array
        // parameter (no field) lies in the program's memory.
        if (node->ref.field != nullptr && !ctx.db->inFile(record.base + node->offs, sizeof(dbVarying))) {
            return ctx.corrupt("record shorter than its fields", ctx.oid);
        }
        return loadField(cop, record.base, node, ctx, v);
    }
    if (cop <= dbvmInvokeSelfMethodReference) {
        // The current record lies in the file and holds at least its table's
        // fixed part (see evaluate).
        return loadField(cop - dbvmLoadSelfBool, ctx.record, node, ctx, v);
    }
    if (cop <= dbvmInArrayReference) {
        return inArray(node, ctx, v);
    }
    if (cop >= dbvmLoadVarBool && cop <= dbvmLoadVarArray) {
        return loadParameter(node, v);
    }
    switch (cop) {
    case dbvmLoadTrue:
    case dbvmLoadFalse:
    case dbvmCurrent:
    case dbvmFirst:
    case dbvmLast:
    case dbvmLoadNull:
    case dbvmLoadIntConst:
    case dbvmLoadRealConst:
    case dbvmLoadStringConst:
    case dbvmVoid:
        return loadConstant(node, ctx, v);
    case dbvmOrBool:
    case dbvmAndBool:
    case dbvmNotBool:
        return logical(node, ctx, v);
    case dbvmIsNull:
    case dbvmDeref:
        return reference(node, ctx, v);
    case dbvmGetArrayLength:
    case dbvmGetStringLength:
    case dbvmGetAt:
    case dbvmCharAt:
        return element(node, ctx, v);
    case dbvmNegInt:
    case dbvmAddInt:
    case dbvmSubInt:
    case dbvmMulInt:
    case dbvmDivInt:
    case dbvmAndInt:
    case dbvmOrInt:
    case dbvmNotInt:
    case dbvmAbsInt:
    case dbvmPowerInt:
        return integerArithmetic(node, ctx, v);
    case dbvmNegReal:
    case dbvmAddReal:
    case dbvmSubReal:
    case dbvmMulReal:
    case dbvmDivReal:
    case dbvmAbsReal:
    case dbvmPowerReal:
    case dbvmPowerRealInt:
        return realArithmetic(node, ctx, v);
    case dbvmEqInt:
    case dbvmNeInt:
    case dbvmGtInt:
    case dbvmGeInt:
    case dbvmLtInt:
    case dbvmLeInt:
    case dbvmBetweenInt:
        return compareNumbers(node, dbvmEqInt, &dbSynthesizedAttribute::ivalue, ctx, v);
    case dbvmEqReal:
    case dbvmNeReal:
    case dbvmGtReal:
    case dbvmGeReal:
    case dbvmLtReal:
    case dbvmLeReal:
    case dbvmBetweenReal:
        return compareNumbers(node, dbvmEqReal, &dbSynthesizedAttribute::fvalue, ctx, v);
    case dbvmEqString:
    case dbvmNeString:
    case dbvmGtString:
    case dbvmGeString:
    case dbvmLtString:
    case dbvmLeString:
    case dbvmBetweenString:
        return compareStrings(node, ctx, v);
    case dbvmEqBool:
    case dbvmNeBool:
    case dbvmEqReference:
    case dbvmNeReference:
        return compareForEquality(node, ctx, v);
    case dbvmInString:
    case dbvmLikeString:
    case dbvmLikeEscapeString:
        return searchString(node, ctx, v);
    case dbvmStringToUpper:
    case dbvmStringToLower:
    case dbvmStringConcat:
        return stringFunction(node, ctx, v);
    case dbvmIntToReal:
    case dbvmRealToInt:
    case dbvmIntToString:
    case dbvmRealToString:
        return convert(node, ctx, v);
    case dbvmExists:
        return existsLoop(node, ctx, v);
    case dbvmVariable:
        v.ivalue = ctx.exists[node->offs].index;
        return true;
    default:
        dbAssertionFailed("false", DB_SOURCE_UNIT, __LINE__);
    }
}

bool eval(const dbExprNode* node, dbInheritedAttribute& ctx, dbSynthesizedAttribute& v)
{
    if (evalNode(node, ctx, v)) {
        return true;
    }
    if (ctx.unwind == unwindNullReference && node->type == valBoolean) {
        ctx.unwind = unwindNone;  // the predicate reading through the null reference is false
        v.ivalue = 0;
        return true;
    }
    return false;
}

}  // namespace

bool dbDatabase::evaluate(const dbExprNode* expr, oid_t oid, const dbTableDescriptor* table)
{
    return evaluate(expr, oid, getRecord(oid, table->fixedSize), table);
}

bool dbDatabase::evaluate(const dbExprNode* expr, oid_t oid, byte* rec, const dbTableDescriptor* table)
{
    if (isDamaged(rec)) {
        return false;  // reported; the transaction will be rolled back
    }
    dbInheritedAttribute ctx;
    ctx.record = rec;
    ctx.oid = oid;
    ctx.tableId = table->tableId;
    ctx.db = this;
    dbSynthesizedAttribute v;
    return eval(expr, ctx, v) && v.bvalue != 0;
}
