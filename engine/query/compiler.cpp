// The query compiler's scanner and parser.
//
// Grammar (keywords are lower case):
//   query        := [condition] [START FROM start [FOLLOW BY follow {"," follow}]] [ORDER BY key {"," key}]
//   condition    := disjunction
//   disjunction  := conjunction [OR disjunction]
//   conjunction  := comparison [AND conjunction]
//   comparison   := addition [relop addition | [NOT] BETWEEN addition AND addition
//                   | [NOT] LIKE addition [ESCAPE string] | [NOT] IN addition | IS [NOT] NULL]
//   addition     := multiplication {("+" | "-") multiplication}
//   multiplication := power {("*" | "/") power}
//   power        := primary ["^" power]
//   primary      := [WHERE] (literal | TRUE | FALSE | NULL | parameter postfix | FIRST postfix
//                   | LAST postfix | CURRENT postfix | "(" disjunction {"," disjunction} ")"
//                   | "-" primary | NOT comparison | function primary postfix
//                   | EXISTS identifier ":" primary | identifier postfix)
//   postfix      := {"[" disjunction "]" | "." identifier}
//
// Error positions: "current" is the offset of the last character read; an
// offset "behind" a token is where the scan of the following token started,
// so it may point at the blanks before it. Positions are reported as the
// column in the current line.
#define DB_SOURCE_UNIT "engine\\compiler"

#include "query/compiler.h"
#include "zelvo/database.h"
#include "schema/symtab.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t maxLiteralLength = 4096;
const int maxNestedExists = 3;

bool enterKeywords()
{
    static const struct {
        const char* name;
        int token;
    } keywords[] = {
        {"abs", dbQueryCompiler::tknAbs},         {"and", dbQueryCompiler::tknAnd},
        {"asc", dbQueryCompiler::tknAsc},         {"between", dbQueryCompiler::tknBetween},
        {"by", dbQueryCompiler::tknBy},           {"current", dbQueryCompiler::tknCurrent},
        {"desc", dbQueryCompiler::tknDesc},       {"escape", dbQueryCompiler::tknEscape},
        {"exists", dbQueryCompiler::tknExists},   {"first", dbQueryCompiler::tknFirst},
        {"false", dbQueryCompiler::tknFalse},     {"follow", dbQueryCompiler::tknFollow},
        {"from", dbQueryCompiler::tknFrom},       {"in", dbQueryCompiler::tknIn},
        {"is", dbQueryCompiler::tknIs},           {"integer", dbQueryCompiler::tknInteger},
        {"last", dbQueryCompiler::tknLast},       {"length", dbQueryCompiler::tknLength},
        {"like", dbQueryCompiler::tknLike},       {"lower", dbQueryCompiler::tknLower},
        {"not", dbQueryCompiler::tknNot},         {"null", dbQueryCompiler::tknNull},
        {"or", dbQueryCompiler::tknOr},           {"order", dbQueryCompiler::tknOrder},
        {"real", dbQueryCompiler::tknReal},       {"start", dbQueryCompiler::tknStart},
        {"string", dbQueryCompiler::tknString},   {"true", dbQueryCompiler::tknTrue},
        {"upper", dbQueryCompiler::tknUpper},     {"where", dbQueryCompiler::tknWhere},
    };
    for (const auto& k : keywords) {
        const char* n = k.name;
        dbSymbolTable::intern(n, k.token, false);
    }
    return true;
}

bool isIntegerField(int ft)
{
    return ft >= dbField::tpInt1 && ft <= dbField::tpInt8;
}

// Integer to real: a literal changes in place, anything else is converted.
dbExprNode* int2real(dbExprNode* e)
{
    if (e->cop == dbvmLoadIntConst) {
        e->fvalue = db_real8(e->ivalue);
        e->cop = dbvmLoadRealConst;
        e->type = valReal;
        return e;
    }
    return dbExprNode::create(dbvmIntToReal, e);
}

bool isNumeric(const dbExprNode* e)
{
    return e->type == valInteger || e->type == valReal;
}

// Constants and parameters (opcodes of parameters, TRUE..NULL and literals).
bool isConstant(const dbExprNode* e)
{
    return e->cop >= dbvmLoadVarBool && e->cop <= dbvmLoadStringConst;
}

// Frees nodes when a parse step fails.
void freeAll(std::initializer_list<dbExprNode*> nodes)
{
    for (dbExprNode* n : nodes) {
        dbExprNode::free(n);
    }
}

}  // namespace

dbQueryCompiler::dbQueryCompiler()
{
    static bool keywordsEntered = enterKeywords();
    (void)keywordsEntered;
}

void dbQueryCompiler::error(const char* msg, int pos)
{
    if (failed) {
        return;  // the first error abandons the compilation
    }
    failed = true;
    if (pos < 0) {
        pos = currPos - 1 < 0 ? 0 : currPos - 1;
    } else if (pos < clamp) {
        pos = clamp;
    }
    if (pos + lineBase >= 0) {
        pos += lineBase;
    }
    db->reportError(dbDatabase::dbErrQuery, msg, pos);
}

int dbQueryCompiler::scan()
{
    if (failed) {
        return tknError;
    }
    tokenStart = currPos;
    for (;;) {
        if (element == nullptr) {
            return tknEof;
        }
        if (element->type != dbQueryElement::qExpression) {
            varType = element->type;
            varPtr = element->ptr;
            varRefTable = element->ref;
            element = element->next;
            currPos = tokenStart = 0;
            return tknVar;
        }
        const char* p = static_cast<const char*>(element->ptr);
        int i = currPos;
        char ch;
        for (;;) {
            ch = p[i++];
            if (ch == '\n') {
                lineBase = -i;
                clamp = 0;
            } else if (!isspace(static_cast<unsigned char>(ch))) {
                break;
            }
        }
        if (ch == '\0') {
            element = element->next;
            currPos = tokenStart = 0;
            if (element == nullptr) {
                return tknEof;
            }
            continue;
        }
        currPos = i;
        switch (ch) {
        case '(': return tknLpar;
        case ')': return tknRpar;
        case '[': return tknLbr;
        case ']': return tknRbr;
        case '.': return tknDot;
        case ',': return tknComma;
        case '^': return tknPower;
        case '+': return tknAdd;
        case '*': return tknMul;
        case '/': return tknDiv;
        case ':': return tknCol;
        case '=': return tknEq;
        case '-':
            if (p[i] == '-') {  // a comment up to the end of the line
                while (p[i] != '\0' && p[i] != '\n') {
                    i++;
                }
                currPos = i;
                continue;
            }
            return tknSub;
        case '<':
            if (p[i] == '=') {
                currPos = i + 1;
                return tknLe;
            }
            if (p[i] == '>') {
                currPos = i + 1;
                return tknNe;
            }
            return tknLt;
        case '>':
            if (p[i] == '=') {
                currPos = i + 1;
                return tknGe;
            }
            return tknGt;
        case '!':
            if (p[i] != '=') {
                error("Invalid token '!'");
                return tknError;
            }
            currPos = i + 1;
            return tknNe;
        case '|':
            if (p[i] != '|') {
                error("Invalid token '|'");
                return tknError;
            }
            currPos = i + 1;
            return tknAdd;
        case '\'':
            svalue.clear();
            for (;;) {
                char c = p[i++];
                if (c == '\'') {
                    if (p[i] != '\'') {
                        break;
                    }
                    i++;  // two quotes stand for one
                } else if (c == '\0') {
                    currPos = i;
                    error("Unterminated character constant");
                    return tknError;
                }
                if (svalue.size() == maxLiteralLength) {
                    currPos = i;
                    error("String constant too long");
                    return tknError;
                }
                svalue += c;
            }
            currPos = i;
            return tknSconst;
        default:
            break;
        }
        if (isdigit(static_cast<unsigned char>(ch))) {
            int start = i - 1;
            uint32_t value = uint32_t(ch - '0');
            int digits = 1;
            while (isdigit(static_cast<unsigned char>(p[i]))) {
                value = value * 10 + uint32_t(p[i++] - '0');
                digits += 1;
            }
            if (p[i] == '.' || p[i] == 'e' || p[i] == 'E') {
                int n = 0;
                if (sscanf(p + start, "%lf%n", &fvalue, &n) != 1) {
                    currPos = i;
                    error("Bad floating point constant");
                    return tknError;
                }
                currPos = start + n;
                return tknFconst;
            }
            if (digits <= 9) {
                ivalue = db_int8(value);
            } else {
                char* end;
                errno = 0;
                ivalue = strtoll(p + start, &end, 10);
                if (errno != 0) {  // beyond 64 bits
                    currPos = i;
                    error("Bad integer constant");
                    return tknError;
                }
            }
            currPos = i;
            return tknIconst;
        }
        if (isalpha(static_cast<unsigned char>(ch)) || ch == '$' || ch == '_') {
            int start = i - 1;
            while (isalnum(static_cast<unsigned char>(p[i])) || p[i] == '$' || p[i] == '_') {
                if (size_t(i - start) == maxLiteralLength) {
                    currPos = i + 1;
                    error("Name too long");
                    return tknError;
                }
                i++;
            }
            currPos = i;
            std::string text(p + start, size_t(i - start));
            const char* interned = text.c_str();
            int token = dbSymbolTable::intern(interned, tknIdent, true);
            name = interned;
            if (token == tknWhere && clamp == 0) {
                clamp = currPos;
            }
            return token;
        }
        error("Invalid symbol");
        return tknError;
    }
}

// Counts one level of the tree being built for as long as it lives.
class dbQueryCompiler::Nesting {
  public:
    explicit Nesting(dbQueryCompiler& c) : compiler(c) { compiler.depth += 1; }
    ~Nesting() { compiler.depth -= 1; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

  private:
    dbQueryCompiler& compiler;
};

bool dbQueryCompiler::tooDeep(int extra)
{
    if (depth + extra > maxDepth) {
        error("Expression is too deeply nested");
        return true;
    }
    return false;
}

bool dbQueryCompiler::compile(dbTableDescriptor* tab, dbQuery& q, dbDatabase* database)
{
    q.destroy();
    table = tab;
    query = &q;
    db = database != nullptr ? database : tab->database;
    failed = false;
    bindings = nullptr;
    nFreeVars = 0;
    depth = 0;
    element = q.elements();
    currPos = tokenStart = lineBase = clamp = 0;
    next();
    dbExprTree tree(disjunction());
    if (tree.get() != nullptr && tree.get()->type != valBoolean && tree.get()->type != valVoid) {
        // Positions count from this line, so the start of the text is 0.
        lineBase = 0;
        clamp = 0;
        error("Conditional expression should have boolean type\n", 0);
    }
    if (!failed && startFrom() && orderBy() && !failed) {
        q.tree = tree.release();
        q.table = table;
        return true;
    }
    q.destroy();
    return false;
}

dbExprNode* dbQueryCompiler::disjunction()
{
    return logical(tknOr, dbvmOrBool, dbvmOrInt, "Bad operands for OR operator", &dbQueryCompiler::conjunction,
                   &dbQueryCompiler::disjunction);
}

dbExprNode* dbQueryCompiler::conjunction()
{
    return logical(tknAnd, dbvmAndBool, dbvmAndInt, "Bad operands for AND operator", &dbQueryCompiler::comparison,
                   &dbQueryCompiler::conjunction);
}

// `operand` [op `self`]: right-associative; logical on booleans, bitwise on integers.
dbExprNode* dbQueryCompiler::logical(int op, int boolCode, int intCode, const char* msg,
                                     dbExprNode* (dbQueryCompiler::*operand)(), dbExprNode* (dbQueryCompiler::*self)())
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    dbExprNode* left = (this->*operand)();
    if (left == nullptr || lex != op) {
        return left;
    }
    next();
    int pos = tokenStart;
    dbExprNode* right = (this->*self)();
    if (right == nullptr) {
        freeAll({left});
        return nullptr;
    }
    if (left->type == valBoolean && right->type == valBoolean) {
        return dbExprNode::create(boolCode, left, right);
    }
    if (left->type == valInteger && right->type == valInteger) {
        return dbExprNode::create(intCode, left, right);
    }
    freeAll({left, right});
    error(msg, pos);
    return nullptr;
}

dbExprNode* dbQueryCompiler::comparison()
{
    int leftPos = tokenStart;
    dbExprNode* left = addition();
    if (left == nullptr) {
        return nullptr;
    }
    int cop = lex;
    if (cop >= tknEq && cop <= tknLe) {
        next();
        int rightPos = tokenStart;
        dbExprNode* right = addition();
        if (right == nullptr) {
            freeAll({left});
            return nullptr;
        }
        int op = cop - tknEq;  // 0 =, 1 <>, 2 >, 3 >=, 4 <, 5 <=
        int code = -1;
        const char* msg = nullptr;
        int msgPos = rightPos;
        if (left->type == valReal || right->type == valReal) {
            if (!isNumeric(left)) {
                msg = "operands of relation operator should be ofintger, real or string type";
                msgPos = leftPos;
            } else if (!isNumeric(right)) {
                msg = "operands of relation operator should be ofintger, real or string type";
            } else {
                if (left->type == valInteger) {
                    left = int2real(left);
                } else if (right->type == valInteger) {
                    right = int2real(right);
                }
                code = dbvmEqReal + op;
            }
        } else if (left->type == valInteger && right->type == valInteger) {
            code = dbvmEqInt + op;
        } else if (left->type == valString && right->type == valString) {
            code = dbvmEqString + op;
        } else if (left->type == valReference && right->type == valReference) {
            if (op > 1) {
                msg = "References can be checked only for equality";
            } else {
                code = dbvmEqReference + op;
            }
        } else if (left->type == valBoolean && right->type == valBoolean) {
            if (op > 1) {
                msg = "Boolean variables can be checked only for equality";
            } else {
                code = dbvmEqBool + op;
            }
        } else {
            msg = "operands of relation operator should be ofinteger, real or string type";
        }
        if (code < 0) {
            freeAll({left, right});
            error(msg, msgPos);
            return nullptr;
        }
        if (isConstant(left)) {  // constants go to the right, where index searches look for them
            std::swap(left, right);
            code = dbExprNode::mirror(code);
        }
        return dbExprNode::create(code, left, right);
    }
    bool negate = false;
    if (cop == tknNot) {
        next();
        if (lex != tknBetween && lex != tknLike && lex != tknIn) {
            freeAll({left});
            error("LIKE, BETWEEN or IN expected", tokenStart);
            return nullptr;
        }
        negate = true;
        cop = lex;
    }
    dbExprNode* result = left;
    if (cop == tknBetween) {
        next();
        int lowPos = tokenStart;
        dbExprNode* low = addition();
        if (low == nullptr) {
            freeAll({left});
            return nullptr;
        }
        if (lex != tknAnd) {
            freeAll({left, low});
            error("AND expected");
            return nullptr;
        }
        next();
        int highPos = tokenStart;
        dbExprNode* high = addition();
        if (high == nullptr) {
            freeAll({left, low});
            return nullptr;
        }
        const char* realMsg = "operand of BETWEEN operator should be of integer, real or string type";
        if (left->type == valReal || low->type == valReal || high->type == valReal) {
            int bad = !isNumeric(left) ? leftPos : !isNumeric(low) ? lowPos : !isNumeric(high) ? highPos : -1;
            if (bad >= 0) {
                freeAll({left, low, high});
                error(realMsg, bad);
                return nullptr;
            }
            left = left->type == valInteger ? int2real(left) : left;
            low = low->type == valInteger ? int2real(low) : low;
            high = high->type == valInteger ? int2real(high) : high;
            result = dbExprNode::create(dbvmBetweenReal, left, low, high);
        } else if (left->type == valInteger && low->type == valInteger && high->type == valInteger) {
            result = dbExprNode::create(dbvmBetweenInt, left, low, high);
        } else if (left->type == valString && low->type == valString && high->type == valString) {
            result = dbExprNode::create(dbvmBetweenString, left, low, high);
        } else {
            freeAll({left, low, high});
            error("operands of BETWEEN operator should be of integer, real or string type", lowPos);
            return nullptr;
        }
    } else if (cop == tknLike) {
        next();
        int rightPos = tokenStart;
        dbExprNode* pattern = addition();
        if (pattern == nullptr) {
            freeAll({left});
            return nullptr;
        }
        if (left->type != valString || pattern->type != valString) {
            freeAll({left, pattern});
            error("operands of LIKE operator should be ofstring type", rightPos);
            return nullptr;
        }
        if (lex == tknEscape) {
            next();
            if (lex != tknSconst) {
                freeAll({left, pattern});
                error("String literal espected after ESCAPE", tokenStart);
                return nullptr;
            }
            char* chars = new char[svalue.size() + 1];
            memcpy(chars, svalue.c_str(), svalue.size() + 1);
            dbExprNode* escape = dbExprNode::string(chars, uint32_t(svalue.size() + 1));
            next();
            result = dbExprNode::create(dbvmLikeEscapeString, left, pattern, escape);
        } else {
            result = dbExprNode::create(dbvmLikeString, left, pattern);
        }
    } else if (cop == tknIn) {
        next();
        result = inPredicate(left, tokenStart);
        if (result == nullptr) {
            return nullptr;
        }
    } else if (cop == tknIs) {
        next();
        int pos = tokenStart;
        if (left->type != valReference) {
            freeAll({left});
            error("IS [NOT] NULL predicate can be applied only to references", pos);
            return nullptr;
        }
        if (lex == tknNull) {
            result = dbExprNode::create(dbvmIsNull, left);
        } else if (lex == tknNot) {
            next();
            if (lex != tknNull) {
                freeAll({left});
                error("NULL expected", tokenStart);
                return nullptr;
            }
            result = dbExprNode::create(dbvmNotBool, dbExprNode::create(dbvmIsNull, left));
        } else {
            freeAll({left});
            error("[NOT] NULL expected", pos);
            return nullptr;
        }
        next();
    }
    if (failed) {
        dbExprNode::free(result);
        return nullptr;
    }
    return negate ? dbExprNode::create(dbvmNotBool, result) : result;
}

// left IN right; `pos` is the offset behind IN.
dbExprNode* dbQueryCompiler::inPredicate(dbExprNode* left, int pos)
{
    dbExprNode* right = addition();
    if (right == nullptr) {
        freeAll({left});
        return nullptr;
    }
    if (right->type == valString) {
        if (left->type != valString) {
            freeAll({left, right});
            error("Left operand of IN expression hasn't string type");
            return nullptr;
        }
        return dbExprNode::create(dbvmInString, left, right);
    }
    if (right->type == valArray) {
        int elemType = right->cop == dbvmLoadVarArray ? int(dbField::tpReference)
                                                      : int(right->ref.field->components->type);
        bool ok = (left->type == valBoolean && elemType == dbField::tpBool)
                  || (left->type == valInteger && isIntegerField(elemType))
                  || (left->type == valReal && (elemType == dbField::tpReal4 || elemType == dbField::tpReal8))
                  || (left->type == valString && elemType == dbField::tpString)
                  || (left->type == valReference && elemType == dbField::tpReference);
        if (!ok) {
            freeAll({left, right});
            error("Type of selective expression of IN operator doesn't match type of the array");
            return nullptr;
        }
        return dbExprNode::create(dbvmInArrayBool + elemType, left, right);
    }
    if (right->type != valList) {
        freeAll({left, right});
        error("List of expressions or array expected", pos);
        return nullptr;
    }
    // (v = e1) OR (v = e2) OR ... in list order; the list is linked backwards.
    std::vector<dbExprNode*> items;
    for (dbExprNode* link = right; link != nullptr; link = link->operand[0]) {
        items.insert(items.begin(), link->operand[1]);
    }
    for (dbExprNode* link = right; link != nullptr;) {
        dbExprNode* prev = link->operand[0];
        link->operand[0] = link->operand[1] = nullptr;
        dbExprNode::free(link);
        link = prev;
    }
    dbExprNode* chain = nullptr;
    for (size_t i = 0; i < items.size(); i++) {
        dbExprNode* value = i == 0 ? left : left->copy();
        dbExprNode* item = items[i];
        int code = -1;
        if (value->type == valInteger && item->type == valInteger) {
            code = dbvmEqInt;
        } else if (isNumeric(value) && isNumeric(item)) {
            value = value->type == valInteger ? int2real(value) : value;
            item = item->type == valInteger ? int2real(item) : item;
            code = dbvmEqReal;
        } else if (value->type == item->type) {
            code = value->type == valString ? dbvmEqString
                 : value->type == valReference ? dbvmEqReference
                 : value->type == valBoolean ? dbvmEqBool : -1;
        }
        if (code < 0) {
            char msg[128];
            snprintf(msg, sizeof msg, "Expression %d in right part of IN operator have incompatible type", int(i + 1));
            dbExprNode::free(value);  // the left operand itself for the first element, else its copy
            dbExprNode::free(chain);
            for (size_t j = i; j < items.size(); j++) {
                dbExprNode::free(items[j]);
            }
            error(msg);
            return nullptr;
        }
        dbExprNode* test = dbExprNode::create(code, value, item);
        chain = chain == nullptr ? test : dbExprNode::create(dbvmOrBool, chain, test);
    }
    return chain;
}

dbExprNode* dbQueryCompiler::addition()
{
    return arithmetic(tknAdd, tknSub, &dbQueryCompiler::multiplication);
}

dbExprNode* dbQueryCompiler::multiplication()
{
    return arithmetic(tknMul, tknDiv, &dbQueryCompiler::power);
}

// A left-associative chain of two operators over operands that `operand`
// parses: "+" and "-" (with string concatenation), or "*" and "/".
dbExprNode* dbQueryCompiler::arithmetic(int first, int second, dbExprNode* (dbQueryCompiler::*operand)())
{
    int leftPos = tokenStart;
    dbExprNode* left = (this->*operand)();
    for (int chain = 1; left != nullptr && (lex == first || lex == second); chain++) {
        if (tooDeep(chain)) {
            freeAll({left});
            return nullptr;
        }
        int cop = lex;
        next();
        int rightPos = tokenStart;
        dbExprNode* right = (this->*operand)();
        if (right == nullptr) {
            freeAll({left});
            return nullptr;
        }
        // Opcodes of the operation on reals and on integers.
        int realCode = cop == tknAdd ? dbvmAddReal : cop == tknSub ? dbvmSubReal : cop == tknMul ? dbvmMulReal
                                                                                                   : dbvmDivReal;
        int intCode = cop == tknAdd ? dbvmAddInt : cop == tknSub ? dbvmSubInt : cop == tknMul ? dbvmMulInt
                                                                                               : dbvmDivInt;
        const char* msg = nullptr;
        int msgPos = rightPos;
        int code = -1;
        if (left->type == valReal || right->type == valReal) {
            if (!isNumeric(left)) {
                msg = "operands of arithmetic operators should be ofinteger or real type";
                msgPos = leftPos;
            } else if (!isNumeric(right)) {
                msg = "operands of arithmetic operator should be ofinteger or real type";
            } else {
                left = left->type == valInteger ? int2real(left) : left;
                right = right->type == valInteger ? int2real(right) : right;
                code = realCode;
            }
        } else if (left->type == valInteger && right->type == valInteger) {
            code = intCode;
        } else if (first == tknAdd && left->type == valString && right->type == valString) {
            if (cop == tknAdd) {
                code = dbvmStringConcat;
            } else {
                msg = "Operation - is not defined for strings";
            }
        } else {
            msg = "operands of arithmentic operator should be ofinteger or real type";
        }
        if (code < 0) {
            freeAll({left, right});
            error(msg, msgPos);
            return nullptr;
        }
        left = dbExprNode::create(code, left, right);
    }
    return left;
}

dbExprNode* dbQueryCompiler::power()
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    int leftPos = tokenStart;
    dbExprNode* left = term();
    if (left == nullptr || lex != tknPower) {
        return left;
    }
    next();
    int rightPos = tokenStart;
    dbExprNode* right = power();
    if (right == nullptr) {
        freeAll({left});
        return nullptr;
    }
    if (left->type == valReal || right->type == valReal) {
        if (!isNumeric(left)) {
            freeAll({left, right});
            error("operands of arithmetic operators should be ofinteger or real type", leftPos);
            return nullptr;
        }
        if (!isNumeric(right)) {
            freeAll({left, right});
            error("operands of arithmetic operator should be ofinteger or real type", rightPos);
            return nullptr;
        }
        left = left->type == valInteger ? int2real(left) : left;
        return dbExprNode::create(right->type == valInteger ? dbvmPowerRealInt : dbvmPowerReal, left, right);
    }
    if (left->type == valInteger && right->type == valInteger) {
        return dbExprNode::create(dbvmPowerInt, left, right);
    }
    freeAll({left, right});
    error("operands of arithmentic operator should be ofinteger or real type", rightPos);
    return nullptr;
}

dbExprNode* dbQueryCompiler::term()
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    if (lex == tknWhere) {
        next();
    }
    int pos = tokenStart;
    dbExprNode* e = nullptr;
    switch (lex) {
    case tknError:
        return nullptr;
    case tknEof:
    case tknStart:
    case tknOrder:
        return dbExprNode::create(dbvmVoid);
    case tknIconst:
        e = dbExprNode::integer(ivalue);
        next();
        return e;
    case tknFconst:
        e = dbExprNode::real(fvalue);
        next();
        return e;
    case tknSconst: {
        char* chars = new char[svalue.size() + 1];
        memcpy(chars, svalue.c_str(), svalue.size() + 1);
        e = dbExprNode::string(chars, uint32_t(svalue.size() + 1));
        next();
        return field(e, nullptr, nullptr);
    }
    case tknTrue:
    case tknFalse:
    case tknNull:
        e = dbExprNode::create(lex == tknTrue ? dbvmLoadTrue : lex == tknFalse ? dbvmLoadFalse : dbvmLoadNull);
        next();
        return e;
    case tknFirst:
    case tknLast:
    case tknCurrent:
        e = dbExprNode::create(lex == tknFirst ? dbvmFirst : lex == tknLast ? dbvmLast : dbvmCurrent);
        next();
        return field(e, table, nullptr);
    case tknVar: {
        if (varType == dbQueryElement::qVarArrayOfRefPtr) {
            error("Pointer to array of references can be used only in START FROM");
            return nullptr;
        }
        dbTableDescriptor* refTable = varRefTable;
        e = dbExprNode::parameter(dbvmLoadVarBool - 1 + varType, const_cast<void*>(varPtr), refTable);
        next();
        return field(e, refTable, nullptr);
    }
    case tknLpar: {
        next();
        e = disjunction();
        if (e == nullptr) {
            return nullptr;
        }
        if (lex == tknComma) {
            e = dbExprNode::create(dbvmList, nullptr, e);
            for (int chain = 1; lex == tknComma; chain++) {
                if (tooDeep(chain)) {  // the list, and the OR chain an IN makes of it, deepen per item
                    freeAll({e});
                    return nullptr;
                }
                next();
                dbExprNode* item = disjunction();
                if (item == nullptr) {
                    freeAll({e});
                    return nullptr;
                }
                e = dbExprNode::create(dbvmList, e, item);
            }
        }
        if (lex != tknRpar) {
            freeAll({e});
            error("')' expected");
            return nullptr;
        }
        next();
        return e;
    }
    case tknAdd:
        error("Using of unary plus operator has no sence");
        return nullptr;
    case tknSub: {
        next();
        int opPos = tokenStart;
        e = term();
        if (e == nullptr) {
            return nullptr;
        }
        if (e->type == valInteger) {
            if (e->cop == dbvmLoadIntConst) {
                e->ivalue = -e->ivalue;
                return e;
            }
            return dbExprNode::create(dbvmNegInt, e);
        }
        if (e->type == valReal) {
            if (e->cop == dbvmLoadRealConst) {
                e->fvalue = -e->fvalue;
                return e;
            }
            return dbExprNode::create(dbvmNegReal, e);
        }
        freeAll({e});
        error("Unary minus can be applied only to integer or real expressions", opPos);
        return nullptr;
    }
    case tknNot: {
        next();
        int opPos = tokenStart;
        e = comparison();
        if (e == nullptr) {
            return nullptr;
        }
        if (e->type == valInteger) {
            if (e->cop == dbvmLoadIntConst) {
                e->ivalue = ~e->ivalue;
                return e;
            }
            return dbExprNode::create(dbvmNotInt, e);
        }
        if (e->type == valBoolean) {
            return dbExprNode::create(dbvmNotBool, e);
        }
        freeAll({e});
        error("NOT operator can be applied only to integer or boolean expressions", opPos);
        return nullptr;
    }
    case tknLength:
    case tknLower:
    case tknUpper:
    case tknAbs:
    case tknInteger:
    case tknReal:
    case tknString: {
        int fn = lex;
        next();
        return function(fn, tokenStart);
    }
    case tknExists:
        return exists();
    case tknIdent: {
        for (Binding* b = bindings; b != nullptr; b = b->next) {
            if (b->name == name) {
                b->used = true;
                next();
                return dbExprNode::create(dbvmVariable, nullptr, nullptr, nullptr, b->level);
            }
        }
        dbFieldDescriptor* fd = table->findField(name);
        if (fd == nullptr) {
            error("Field not found", pos);
            return nullptr;
        }
        next();
        if (fd->type == dbField::tpStructure) {
            return field(nullptr, nullptr, fd);
        }
        return field(dbExprNode::field(dbvmLoadSelfBool + fd->type, fd), nullptr, fd);
    }
    default:
        error("operand expected");
        return nullptr;
    }
}

// A function applied to a primary; `pos` is the offset behind its name.
dbExprNode* dbQueryCompiler::function(int fn, int pos)
{
    dbExprNode* arg = term();
    if (arg == nullptr) {
        return nullptr;
    }
    int code = -1;
    const char* msg = nullptr;
    switch (fn) {
    case tknLength:
        code = arg->type == valArray ? dbvmGetArrayLength : arg->type == valString ? dbvmGetStringLength : -1;
        msg = "LENGTH function is defined only for arrays and strings";
        break;
    case tknLower:
        code = arg->type == valString ? dbvmStringToLower : -1;
        msg = "LOWER function can be applied only to string argument";
        break;
    case tknUpper:
        code = arg->type == valString ? dbvmStringToUpper : -1;
        msg = "UPPER function can be applied only to string argument";
        break;
    case tknAbs:
        code = arg->type == valInteger ? dbvmAbsInt : arg->type == valReal ? dbvmAbsReal : -1;
        msg = "ABS function can be applied only to integer or real expression";
        break;
    case tknInteger:
        code = arg->type == valReal ? dbvmRealToInt : -1;
        msg = "INTEGER function can be applied only to expression of real type";
        break;
    case tknReal:
        code = arg->type == valInteger ? dbvmIntToReal : -1;
        msg = "REAL function can be applied only to expression of integer type";
        break;
    case tknString:
        code = arg->type == valInteger ? dbvmIntToString : arg->type == valReal ? dbvmRealToString : -1;
        msg = "STRING function can be applied only to integer or real expression";
        break;
    }
    if (code < 0) {
        freeAll({arg});
        error(msg, pos);
        return nullptr;
    }
    return field(dbExprNode::create(code, arg), nullptr, nullptr);
}

dbExprNode* dbQueryCompiler::exists()
{
    next();
    if (lex != tknIdent) {
        error("Free variable name expected");
        return nullptr;
    }
    if (nFreeVars == maxNestedExists) {
        error("Too many nested EXISTS clauses\n");
        return nullptr;
    }
    Binding binding = {bindings, name, false, nFreeVars};
    next();
    if (lex != tknCol) {
        error("':' expected", tokenStart);
        return nullptr;
    }
    next();
    bindings = &binding;
    nFreeVars += 1;
    dbExprNode* body = term();
    nFreeVars -= 1;
    bindings = binding.next;
    if (body == nullptr) {
        return nullptr;
    }
    if (body->type != valBoolean) {
        freeAll({body});
        error("Expresion in EXISTS clause should be of boolean type");
        return nullptr;
    }
    if (binding.used) {
        return dbExprNode::create(dbvmExists, body, nullptr, nullptr, binding.level);
    }
    return body;
}

// The postfix part: indices and field selections following `expr`. `fd` is
// the field the node stands for (a structure has no node yet), `refTable`
// the table a following "." looks in.
dbExprNode* dbQueryCompiler::field(dbExprNode* expr, dbTableDescriptor* refTable, dbFieldDescriptor* fd)
{
    for (int chain = 1;; chain++) {
        if (tooDeep(chain)) {
            freeAll({expr});
            return nullptr;
        }
        if (lex == tknLbr) {
            if (expr == nullptr || (expr->type != valArray && expr->type != valString)) {
                freeAll({expr});
                error("Index can be applied only to arrays");
                return nullptr;
            }
            next();
            dbExprNode* index = disjunction();
            if (index == nullptr) {
                freeAll({expr});
                return nullptr;
            }
            if (lex != tknRbr) {
                freeAll({expr, index});
                error("']' expected");
                return nullptr;
            }
            if (index->type != valInteger && index->type != valFreeVar) {
                freeAll({expr, index});
                error("Index should have integer type");
                return nullptr;
            }
            if (expr->type == valString) {
                next();
                return dbExprNode::create(dbvmCharAt, expr, index);
            }
            if (fd != nullptr) {
                fd = fd->components;
                expr = dbExprNode::create(dbvmGetAt, expr, index, nullptr, int(fd->storedSize));
            } else {
                expr = dbExprNode::create(dbvmGetAt, expr, index, nullptr, sizeof(oid_t));
            }
            next();
        } else if (lex == tknDot) {
            next();
            int pos = tokenStart;
            if (lex != tknIdent) {
                freeAll({expr});
                error("identifier expected", pos);
                return nullptr;
            }
            if (fd != nullptr && fd->type == dbField::tpStructure) {
                dbFieldDescriptor* component = fd->components;
                dbFieldDescriptor* found = nullptr;
                do {
                    if (component->name == name) {
                        found = component;
                        break;
                    }
                } while ((component = component->nextSibling) != fd->components);
                if (found == nullptr) {
                    freeAll({expr});
                    error("Field not found");
                    return nullptr;
                }
                fd = found;
            } else {
                if (expr == nullptr || expr->type != valReference) {
                    freeAll({expr});
                    error("Left operand of '.' should be structure or reference", pos);
                    return nullptr;
                }
                dbTableDescriptor* target = refTable != nullptr ? refTable : fd != nullptr ? fd->refTable : nullptr;
                dbFieldDescriptor* found = target != nullptr ? target->findField(name) : nullptr;
                if (found == nullptr) {
                    freeAll({expr});
                    error("Field not found");
                    return nullptr;
                }
                fd = found;
                expr = dbExprNode::create(dbvmDeref, expr);
                refTable = nullptr;
            }
            next();
        } else {
            break;
        }
        if (fd == nullptr) {
            expr = dbExprNode::create(dbvmLoadReference, expr);  // reference at the start of the element
        } else if (fd->type != dbField::tpStructure) {
            expr = expr != nullptr ? dbExprNode::field(fd->type, fd, expr)
                                   : dbExprNode::field(dbvmLoadSelfBool + fd->type, fd);
        }
    }
    if (expr == nullptr) {
        error("'.' expected");
    }
    return expr;
}

bool dbQueryCompiler::startFrom()
{
    if (lex != tknStart) {
        return true;
    }
    next();
    if (lex != tknFrom) {
        error("FROM expected after START", tokenStart);
        return false;
    }
    next();
    if (lex == tknFirst) {
        query->startFrom = dbCompiledQuery::StartFromFirst;
    } else if (lex == tknLast) {
        query->startFrom = dbCompiledQuery::StartFromLast;
    } else if (lex == tknVar) {
        if (varType == dbQueryElement::qVarReference) {
            if (varRefTable != table) {
                error("Incompatiable type of reference variable");
                return false;
            }
            query->startFrom = dbCompiledQuery::StartFromRef;
        } else if (varType == dbQueryElement::qVarArrayOfRef || varType == dbQueryElement::qVarArrayOfRefPtr) {
            if (varRefTable != table) {
                error("Incompatiable type of array of reference variable");
                return false;
            }
            query->startFrom = varType == dbQueryElement::qVarArrayOfRef ? dbCompiledQuery::StartFromArray
                                                                         : dbCompiledQuery::StartFromArrayPtr;
        } else {
            error("Reference or array of reference variable expected");
            return false;
        }
        query->root = const_cast<void*>(varPtr);
    } else {
        error("FIRST, LAST or reference varaible expected", tokenStart);
        return false;
    }
    next();
    if (lex != tknFollow) {
        return true;
    }
    next();
    if (lex != tknBy) {
        error("BY expected after FOLLOW", tokenStart);
        return false;
    }
    do {
        next();
        dbFieldDescriptor* fd = fieldPath(true, "Field name expected");
        if (fd == nullptr) {
            return false;
        }
        bool ok = (fd->type == dbField::tpReference && fd->refTable == table)
                  || (fd->type == dbField::tpArray && fd->components->type == dbField::tpReference
                      && fd->components->refTable == table);
        if (!ok) {
            error("Follow field should be of compatibale reference or array of reference type");
            return false;
        }
        query->follow = new dbFollowLink{query->follow, fd};
    } while (lex == tknComma);
    return true;
}

// A field of the compiled table named by the current token, structures
// descended with "." to a component. Leaves the token behind it current.
dbFieldDescriptor* dbQueryCompiler::fieldPath(bool forFollow, const char* expected)
{
    if (lex != tknIdent) {
        error(expected, tokenStart);
        return nullptr;
    }
    int pos = tokenStart;
    dbFieldDescriptor* fd = table->findField(name);
    if (fd == nullptr) {
        error("Field not found", forFollow ? -1 : pos);
        return nullptr;
    }
    next();
    while (fd->type == dbField::tpStructure) {
        if (lex != tknDot) {
            error("'.' expected");
            return nullptr;
        }
        next();
        if (lex != tknIdent) {
            error(forFollow ? "Field name expected" : "field name expected", forFollow ? tokenStart : -1);
            return nullptr;
        }
        dbFieldDescriptor* component = fd->components;
        dbFieldDescriptor* found = nullptr;
        do {
            if (component->name == name) {
                found = component;
                break;
            }
        } while ((component = component->nextSibling) != fd->components);
        if (found == nullptr) {
            error("Field not found");
            return nullptr;
        }
        fd = found;
        next();
    }
    return fd;
}

bool dbQueryCompiler::orderBy()
{
    if (lex == tknEof) {
        return true;
    }
    if (lex != tknOrder) {
        error("ORDER BY expected");
        return false;
    }
    next();
    if (lex != tknBy) {
        error("BY expected after ORDER", tokenStart);
        return false;
    }
    dbOrderKey** tail = &query->order;
    int parentheses = 0;
    for (;;) {
        next();
        bool length = false;
        while (lex != tknIdent) {
            if (lex == tknLpar) {
                parentheses += 1;
            } else if (lex == tknRpar) {
                if (--parentheses < 0) {
                    error("Unbalanced parentheses");
                    return false;
                }
            } else if (lex == tknLength) {
                length = true;
            } else if (lex == tknEof || lex == tknError) {
                error("Sort key expected");
                return false;
            }
            next();
        }
        int pos = tokenStart;
        dbFieldDescriptor* fd = fieldPath(false, "field name expected");
        if (fd == nullptr) {
            return false;
        }
        if (length) {
            if (fd->type != dbField::tpArray) {
                error("Length in ORDER BY part can be applied only to arrays", pos);
                return false;
            }
        } else if (fd->type > dbField::tpReference) {
            error("Sort key should be of scalar or string type", pos);
            return false;
        }
        dbOrderKey* key = new dbOrderKey{nullptr, fd, true, length};
        *tail = key;
        tail = &key->next;
        auto closeParentheses = [&]() {
            while (lex == tknRpar) {
                if (--parentheses < 0) {
                    error("Unbalanced parentheses");
                    return false;
                }
                next();
            }
            return true;
        };
        if (!closeParentheses()) {
            return false;
        }
        if (lex == tknDesc || lex == tknAsc) {
            key->ascent = lex == tknAsc;
            next();
        }
        if (!closeParentheses()) {
            return false;
        }
        if (lex == tknEof) {
            if (parentheses != 0) {
                error("Unbalanced parentheses");
                return false;
            }
            return !failed;
        }
        if (lex != tknComma) {
            error("',' expected");
            return false;
        }
    }
}
