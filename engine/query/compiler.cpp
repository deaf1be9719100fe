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
// so it may point at the blanks before it. That offset stays where the scan
// started when the scan goes on into the next element, so a fault behind the
// last token of a text points behind that token; only the current position
// starts again at 0 with the next element. Positions are reported as the
// column in the current line.
#define DB_SOURCE_UNIT "engine\\compiler"

#include "query/compiler.h"
#include "zelvo/database.h"
#include "schema/symtab.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const size_t maxLiteralLength = 4096;
const int maxNestedExists = 3;

bool enterKeywords()
{
    static const struct {
        const char* name;
        int token;
    } keywords[] = {
        {"abs", dbQueryCompiler::tknAbs},       {"and", dbQueryCompiler::tknAnd},
        {"asc", dbQueryCompiler::tknAsc},       {"between", dbQueryCompiler::tknBetween},
        {"by", dbQueryCompiler::tknBy},         {"current", dbQueryCompiler::tknCurrent},
        {"desc", dbQueryCompiler::tknDesc},     {"escape", dbQueryCompiler::tknEscape},
        {"exists", dbQueryCompiler::tknExists}, {"first", dbQueryCompiler::tknFirst},
        {"false", dbQueryCompiler::tknFalse},   {"follow", dbQueryCompiler::tknFollow},
        {"from", dbQueryCompiler::tknFrom},     {"in", dbQueryCompiler::tknIn},
        {"is", dbQueryCompiler::tknIs},         {"integer", dbQueryCompiler::tknInteger},
        {"last", dbQueryCompiler::tknLast},     {"length", dbQueryCompiler::tknLength},
        {"like", dbQueryCompiler::tknLike},     {"lower", dbQueryCompiler::tknLower},
        {"not", dbQueryCompiler::tknNot},       {"null", dbQueryCompiler::tknNull},
        {"or", dbQueryCompiler::tknOr},         {"order", dbQueryCompiler::tknOrder},
        {"real", dbQueryCompiler::tknReal},     {"start", dbQueryCompiler::tknStart},
        {"string", dbQueryCompiler::tknString}, {"true", dbQueryCompiler::tknTrue},
        {"upper", dbQueryCompiler::tknUpper},   {"where", dbQueryCompiler::tknWhere},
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

bool isNumeric(const dbExprNode& e)
{
    return e.type == valInteger || e.type == valReal;
}

// Constants and parameters (opcodes of parameters, TRUE..NULL and literals).
bool isConstant(const dbExprNode& e)
{
    return e.cop >= dbvmLoadVarBool && e.cop <= dbvmLoadStringConst;
}

// The component of structure `fd` called `name` (interned), or null.
dbFieldDescriptor* findComponent(dbFieldDescriptor* fd, const char* name)
{
    dbFieldDescriptor* component = fd->components;
    do {
        if (component->name == name) {
            return component;
        }
    } while ((component = component->nextSibling) != fd->components);
    return nullptr;
}

}  // namespace

dbQueryCompiler::dbQueryCompiler()
{
    static bool keywordsEntered = enterKeywords();
    (void)keywordsEntered;
}

dbQueryCompiler::NodePtr dbQueryCompiler::make(int cop, NodePtr a, NodePtr b, NodePtr c, int offs)
{
    return NodePtr(dbExprNode::create(cop, a.release(), b.release(), c.release(), offs));
}

// A literal changes in place, anything else is converted.
dbQueryCompiler::NodePtr dbQueryCompiler::toReal(NodePtr e)
{
    if (e->type != valInteger) {
        return e;
    }
    if (e->cop == dbvmLoadIntConst) {
        e->fvalue = db_real8(e->ivalue);
        e->cop = dbvmLoadRealConst;
        e->type = valReal;
        return e;
    }
    return make(dbvmIntToReal, std::move(e));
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
            return scanParameter();
        }
        const char* p = static_cast<const char*>(element->ptr);
        int i = currPos;
        char ch = skipBlanks(p, i);
        if (ch == '\0') {  // this text is done: go on with the next element
            element = element->next;
            currPos = 0;
            continue;
        }
        currPos = i;
        if (ch == '\'') {
            return scanString(p, i);
        }
        if (isdigit(static_cast<unsigned char>(ch))) {
            return scanNumber(p, i, ch);
        }
        if (isalpha(static_cast<unsigned char>(ch)) || ch == '$' || ch == '_') {
            return scanName(p, i);
        }
        return scanOperator(p, i, ch);
    }
}

// A parameter element is a token of its own; the text after it is scanned
// from its start.
int dbQueryCompiler::scanParameter()
{
    varType = element->type;
    varPtr = element->ptr;
    varRefTable = element->ref;
    element = element->next;
    currPos = 0;
    return tknVar;
}

// Skips blanks and comments ("--" up to the end of the line), following the
// start of the current line for error positions. Returns the first other
// character, or the NUL ending the text, with `i` behind it.
char dbQueryCompiler::skipBlanks(const char* p, int& i)
{
    for (;;) {
        char ch = p[i++];
        if (ch == '\n') {
            lineBase = -i;
            clamp = 0;
        } else if (ch == '-' && p[i] == '-') {
            while (p[i] != '\0' && p[i] != '\n') {
                i++;
            }
        } else if (!isspace(static_cast<unsigned char>(ch))) {
            return ch;
        }
    }
}

// Punctuation and operators, `ch` read and `i` behind it; any other
// character starts no token.
int dbQueryCompiler::scanOperator(const char* p, int i, char ch)
{
    auto twoCharacters = [&](int token) {
        currPos = i + 1;
        return token;
    };
    switch (ch) {
    case '(':
        return tknLpar;
    case ')':
        return tknRpar;
    case '[':
        return tknLbr;
    case ']':
        return tknRbr;
    case '.':
        return tknDot;
    case ',':
        return tknComma;
    case '^':
        return tknPower;
    case '+':
        return tknAdd;
    case '-':
        return tknSub;
    case '*':
        return tknMul;
    case '/':
        return tknDiv;
    case ':':
        return tknCol;
    case '=':
        return tknEq;
    case '<':
        if (p[i] == '=') {
            return twoCharacters(tknLe);
        }
        if (p[i] == '>') {
            return twoCharacters(tknNe);
        }
        return tknLt;
    case '>':
        if (p[i] == '=') {
            return twoCharacters(tknGe);
        }
        return tknGt;
    case '!':
        if (p[i] != '=') {
            error("Invalid token '!'");
            return tknError;
        }
        return twoCharacters(tknNe);
    case '|':  // "||" concatenates strings, as "+" does
        if (p[i] != '|') {
            error("Invalid token '|'");
            return tknError;
        }
        return twoCharacters(tknAdd);
    default:
        error("Invalid symbol");
        return tknError;
    }
}

// A character constant, `i` behind its opening quote.
int dbQueryCompiler::scanString(const char* p, int i)
{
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
}

// An integer or real constant, its first digit `ch` read and `i` behind it.
int dbQueryCompiler::scanNumber(const char* p, int i, char ch)
{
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
    if (digits <= 9) {  // cannot overflow 32 bits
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

// A keyword or an identifier, `i` behind its first character. The name is
// interned: identifiers compare with field names by pointer.
int dbQueryCompiler::scanName(const char* p, int i)
{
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
    NodePtr tree = disjunction();
    if (tree != nullptr && tree->type != valBoolean && tree->type != valVoid) {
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

dbQueryCompiler::NodePtr dbQueryCompiler::disjunction()
{
    return logical(tknOr, dbvmOrBool, dbvmOrInt, "Bad operands for OR operator", &dbQueryCompiler::conjunction,
                   &dbQueryCompiler::disjunction);
}

dbQueryCompiler::NodePtr dbQueryCompiler::conjunction()
{
    return logical(tknAnd, dbvmAndBool, dbvmAndInt, "Bad operands for AND operator", &dbQueryCompiler::comparison,
                   &dbQueryCompiler::conjunction);
}

// `operand` [op `self`]: right-associative; logical on booleans, bitwise on integers.
dbQueryCompiler::NodePtr dbQueryCompiler::logical(int op, int boolCode, int intCode, const char* msg,
                                                  NodePtr (dbQueryCompiler::*operand)(),
                                                  NodePtr (dbQueryCompiler::*self)())
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    NodePtr left = (this->*operand)();
    if (left == nullptr || lex != op) {
        return left;
    }
    next();
    int pos = tokenStart;
    NodePtr right = (this->*self)();
    if (right == nullptr) {
        return nullptr;
    }
    if (left->type == valBoolean && right->type == valBoolean) {
        return make(boolCode, std::move(left), std::move(right));
    }
    if (left->type == valInteger && right->type == valInteger) {
        return make(intCode, std::move(left), std::move(right));
    }
    error(msg, pos);
    return nullptr;
}

// An addition, alone or as the left side of a predicate.
dbQueryCompiler::NodePtr dbQueryCompiler::comparison()
{
    int leftPos = tokenStart;
    NodePtr left = addition();
    if (left == nullptr) {
        return nullptr;
    }
    int cop = lex;
    if (cop >= tknEq && cop <= tknLe) {
        next();
        return relation(std::move(left), cop - tknEq, leftPos);
    }
    bool negate = false;
    if (cop == tknNot) {
        next();
        if (lex != tknBetween && lex != tknLike && lex != tknIn) {
            error("LIKE, BETWEEN or IN expected", tokenStart);
            return nullptr;
        }
        negate = true;
        cop = lex;
    }
    NodePtr result;
    switch (cop) {
    case tknBetween:
        next();
        result = between(std::move(left), leftPos);
        break;
    case tknLike:
        next();
        result = like(std::move(left));
        break;
    case tknIn:
        next();
        result = inPredicate(std::move(left), tokenStart);
        break;
    case tknIs:
        next();
        result = isNull(std::move(left));
        break;
    default:
        result = std::move(left);
        break;
    }
    if (result == nullptr || failed) {  // a scanning fault behind the predicate fails it too
        return nullptr;
    }
    return negate ? make(dbvmNotBool, std::move(result)) : std::move(result);
}

// left relop right, the operator read: `op` is 0 "=", 1 "<>", 2 ">", 3 ">=",
// 4 "<", 5 "<=".
dbQueryCompiler::NodePtr dbQueryCompiler::relation(NodePtr left, int op, int leftPos)
{
    int rightPos = tokenStart;
    NodePtr right = addition();
    if (right == nullptr) {
        return nullptr;
    }
    int code = -1;
    const char* msg = nullptr;
    int msgPos = rightPos;
    if (left->type == valReal || right->type == valReal) {
        if (!isNumeric(*left)) {
            msg = "operands of relation operator should be ofintger, real or string type";
            msgPos = leftPos;
        } else if (!isNumeric(*right)) {
            msg = "operands of relation operator should be ofintger, real or string type";
        } else {
            left = toReal(std::move(left));
            right = toReal(std::move(right));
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
        error(msg, msgPos);
        return nullptr;
    }
    if (isConstant(*left)) {  // constants go to the right, where index searches look for them
        std::swap(left, right);
        code = dbExprNode::mirror(code);
    }
    return make(code, std::move(left), std::move(right));
}

// left BETWEEN low AND high, BETWEEN read.
dbQueryCompiler::NodePtr dbQueryCompiler::between(NodePtr left, int leftPos)
{
    int lowPos = tokenStart;
    NodePtr low = addition();
    if (low == nullptr) {
        return nullptr;
    }
    if (lex != tknAnd) {
        error("AND expected");
        return nullptr;
    }
    next();
    int highPos = tokenStart;
    NodePtr high = addition();
    if (high == nullptr) {
        return nullptr;
    }
    if (left->type == valReal || low->type == valReal || high->type == valReal) {
        int bad = !isNumeric(*left) ? leftPos : !isNumeric(*low) ? lowPos : !isNumeric(*high) ? highPos : -1;
        if (bad >= 0) {
            error("operand of BETWEEN operator should be of integer, real or string type", bad);
            return nullptr;
        }
        left = toReal(std::move(left));
        low = toReal(std::move(low));
        high = toReal(std::move(high));
        return make(dbvmBetweenReal, std::move(left), std::move(low), std::move(high));
    }
    if (left->type == valInteger && low->type == valInteger && high->type == valInteger) {
        return make(dbvmBetweenInt, std::move(left), std::move(low), std::move(high));
    }
    if (left->type == valString && low->type == valString && high->type == valString) {
        return make(dbvmBetweenString, std::move(left), std::move(low), std::move(high));
    }
    error("operands of BETWEEN operator should be of integer, real or string type", lowPos);
    return nullptr;
}

// left LIKE pattern [ESCAPE string], LIKE read.
dbQueryCompiler::NodePtr dbQueryCompiler::like(NodePtr left)
{
    int rightPos = tokenStart;
    NodePtr pattern = addition();
    if (pattern == nullptr) {
        return nullptr;
    }
    if (left->type != valString || pattern->type != valString) {
        error("operands of LIKE operator should be ofstring type", rightPos);
        return nullptr;
    }
    if (lex != tknEscape) {
        return make(dbvmLikeString, std::move(left), std::move(pattern));
    }
    next();
    if (lex != tknSconst) {
        error("String literal espected after ESCAPE", tokenStart);
        return nullptr;
    }
    NodePtr escape = stringLiteral();
    next();
    return make(dbvmLikeEscapeString, std::move(left), std::move(pattern), std::move(escape));
}

// left IN right, IN read; `pos` is the offset behind IN.
dbQueryCompiler::NodePtr dbQueryCompiler::inPredicate(NodePtr left, int pos)
{
    NodePtr right = addition();
    if (right == nullptr) {
        return nullptr;
    }
    if (right->type == valString) {
        if (left->type != valString) {
            error("Left operand of IN expression hasn't string type");
            return nullptr;
        }
        return make(dbvmInString, std::move(left), std::move(right));
    }
    if (right->type == valArray) {
        int elemType =
            right->cop == dbvmLoadVarArray ? int(dbField::tpReference) : int(right->ref.field->components->type);
        bool ok = (left->type == valBoolean && elemType == dbField::tpBool)
            || (left->type == valInteger && isIntegerField(elemType))
            || (left->type == valReal && (elemType == dbField::tpReal4 || elemType == dbField::tpReal8))
            || (left->type == valString && elemType == dbField::tpString)
            || (left->type == valReference && elemType == dbField::tpReference);
        if (!ok) {
            error("Type of selective expression of IN operator doesn't match type of the array");
            return nullptr;
        }
        return make(dbvmInArrayBool + elemType, std::move(left), std::move(right));
    }
    if (right->type != valList) {
        error("List of expressions or array expected", pos);
        return nullptr;
    }
    return inList(std::move(left), std::move(right));
}

// left IN (e1, e2, ...) becomes (left = e1) OR (left = e2) OR ... in list
// order, each test after the first on a copy of left.
dbQueryCompiler::NodePtr dbQueryCompiler::inList(NodePtr left, NodePtr list)
{
    // The list is linked backwards: take the items out, give the links back.
    std::vector<NodePtr> items;
    for (NodePtr link = std::move(list); link != nullptr;) {
        dbExprNode* item = link->operand[1];
        NodePtr prev(link->operand[0]);
        link->operand[0] = link->operand[1] = nullptr;
        items.emplace_back(item);
        link = std::move(prev);
    }
    std::reverse(items.begin(), items.end());
    // The copies are made from the node the first test took over, as it was
    // left by that test (a literal made real stays real).
    const dbExprNode* original = left.get();
    NodePtr chain;
    for (size_t i = 0; i < items.size(); i++) {
        NodePtr value = i == 0 ? std::move(left) : NodePtr(original->copy());
        NodePtr item = std::move(items[i]);
        int code = -1;
        if (value->type == valInteger && item->type == valInteger) {
            code = dbvmEqInt;
        } else if (isNumeric(*value) && isNumeric(*item)) {
            value = toReal(std::move(value));
            item = toReal(std::move(item));
            code = dbvmEqReal;
        } else if (value->type == item->type) {
            code = value->type == valString   ? dbvmEqString
                : value->type == valReference ? dbvmEqReference
                : value->type == valBoolean   ? dbvmEqBool
                                              : -1;
        }
        if (code < 0) {
            char msg[128];
            snprintf(msg, sizeof msg, "Expression %d in right part of IN operator have incompatible type", int(i + 1));
            error(msg);
            return nullptr;
        }
        NodePtr test = make(code, std::move(value), std::move(item));
        chain = chain == nullptr ? std::move(test) : make(dbvmOrBool, std::move(chain), std::move(test));
    }
    return chain;
}

// left IS [NOT] NULL, IS read.
dbQueryCompiler::NodePtr dbQueryCompiler::isNull(NodePtr left)
{
    int pos = tokenStart;
    if (left->type != valReference) {
        error("IS [NOT] NULL predicate can be applied only to references", pos);
        return nullptr;
    }
    NodePtr result;
    if (lex == tknNull) {
        result = make(dbvmIsNull, std::move(left));
    } else if (lex == tknNot) {
        next();
        if (lex != tknNull) {
            error("NULL expected", tokenStart);
            return nullptr;
        }
        result = make(dbvmNotBool, make(dbvmIsNull, std::move(left)));
    } else {
        error("[NOT] NULL expected", pos);
        return nullptr;
    }
    next();
    return result;
}

dbQueryCompiler::NodePtr dbQueryCompiler::addition()
{
    return arithmetic(tknAdd, tknSub, &dbQueryCompiler::multiplication);
}

dbQueryCompiler::NodePtr dbQueryCompiler::multiplication()
{
    return arithmetic(tknMul, tknDiv, &dbQueryCompiler::power);
}

// A left-associative chain of two operators over operands that `operand`
// parses: "+" and "-" (with string concatenation), or "*" and "/".
dbQueryCompiler::NodePtr dbQueryCompiler::arithmetic(int first, int second, NodePtr (dbQueryCompiler::*operand)())
{
    int leftPos = tokenStart;
    NodePtr left = (this->*operand)();
    for (int chain = 1; left != nullptr && (lex == first || lex == second); chain++) {
        if (tooDeep(chain)) {
            return nullptr;
        }
        int cop = lex;
        next();
        int rightPos = tokenStart;
        NodePtr right = (this->*operand)();
        if (right == nullptr) {
            return nullptr;
        }
        // Opcodes of the operation on reals and on integers.
        int realCode = cop == tknAdd ? dbvmAddReal
            : cop == tknSub          ? dbvmSubReal
            : cop == tknMul          ? dbvmMulReal
                                     : dbvmDivReal;
        int intCode = cop == tknAdd ? dbvmAddInt : cop == tknSub ? dbvmSubInt : cop == tknMul ? dbvmMulInt : dbvmDivInt;
        const char* msg = nullptr;
        int msgPos = rightPos;
        int code = -1;
        if (left->type == valReal || right->type == valReal) {
            if (!isNumeric(*left)) {
                msg = "operands of arithmetic operators should be ofinteger or real type";
                msgPos = leftPos;
            } else if (!isNumeric(*right)) {
                msg = "operands of arithmetic operator should be ofinteger or real type";
            } else {
                left = toReal(std::move(left));
                right = toReal(std::move(right));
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
            error(msg, msgPos);
            return nullptr;
        }
        left = make(code, std::move(left), std::move(right));
    }
    return left;
}

dbQueryCompiler::NodePtr dbQueryCompiler::power()
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    int leftPos = tokenStart;
    NodePtr left = term();
    if (left == nullptr || lex != tknPower) {
        return left;
    }
    next();
    int rightPos = tokenStart;
    NodePtr right = power();
    if (right == nullptr) {
        return nullptr;
    }
    if (left->type == valReal || right->type == valReal) {
        if (!isNumeric(*left)) {
            error("operands of arithmetic operators should be ofinteger or real type", leftPos);
            return nullptr;
        }
        if (!isNumeric(*right)) {
            error("operands of arithmetic operator should be ofinteger or real type", rightPos);
            return nullptr;
        }
        // An integer exponent stays integer: powers by squaring are exact.
        left = toReal(std::move(left));
        int code = right->type == valInteger ? dbvmPowerRealInt : dbvmPowerReal;
        return make(code, std::move(left), std::move(right));
    }
    if (left->type == valInteger && right->type == valInteger) {
        return make(dbvmPowerInt, std::move(left), std::move(right));
    }
    error("operands of arithmentic operator should be ofinteger or real type", rightPos);
    return nullptr;
}

// A primary: dispatches on its first token.
dbQueryCompiler::NodePtr dbQueryCompiler::term()
{
    Nesting level(*this);
    if (tooDeep()) {
        return nullptr;
    }
    if (lex == tknWhere) {
        next();
    }
    switch (lex) {
    case tknError:
        return nullptr;
    case tknEof:
    case tknStart:
    case tknOrder:
        return make(dbvmVoid);
    case tknIconst:
    case tknFconst:
    case tknSconst:
    case tknTrue:
    case tknFalse:
    case tknNull:
        return literal();
    case tknFirst:
    case tknLast:
    case tknCurrent:
        return record();
    case tknVar:
        return parameter();
    case tknLpar:
        return parenthesised();
    case tknAdd:
        error("Using of unary plus operator has no sence");
        return nullptr;
    case tknSub:
        return negation();
    case tknNot:
        return complement();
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
    case tknIdent:
        return identifier();
    default:
        error("operand expected");
        return nullptr;
    }
}

// A number, a string (which may be indexed), TRUE, FALSE or NULL.
dbQueryCompiler::NodePtr dbQueryCompiler::literal()
{
    NodePtr e;
    switch (lex) {
    case tknIconst:
        e.reset(dbExprNode::integer(ivalue));
        break;
    case tknFconst:
        e.reset(dbExprNode::real(fvalue));
        break;
    case tknSconst:
        e = stringLiteral();
        next();
        return field(std::move(e), nullptr, nullptr);
    case tknTrue:
        e = make(dbvmLoadTrue);
        break;
    case tknFalse:
        e = make(dbvmLoadFalse);
        break;
    default:
        e = make(dbvmLoadNull);
        break;
    }
    next();
    return e;
}

// The node of the character constant just scanned.
dbQueryCompiler::NodePtr dbQueryCompiler::stringLiteral()
{
    char* chars = new char[svalue.size() + 1];
    memcpy(chars, svalue.c_str(), svalue.size() + 1);
    return NodePtr(dbExprNode::string(chars, uint32_t(svalue.size() + 1)));
}

// FIRST, LAST or CURRENT: a record of the compiled table.
dbQueryCompiler::NodePtr dbQueryCompiler::record()
{
    NodePtr e = make(lex == tknFirst ? dbvmFirst : lex == tknLast ? dbvmLast : dbvmCurrent);
    next();
    return field(std::move(e), table, nullptr);
}

// A program variable, read by address at every evaluation.
dbQueryCompiler::NodePtr dbQueryCompiler::parameter()
{
    if (varType == dbQueryElement::qVarArrayOfRefPtr) {
        error("Pointer to array of references can be used only in START FROM");
        return nullptr;
    }
    dbTableDescriptor* refTable = varRefTable;
    NodePtr e(dbExprNode::parameter(dbvmLoadVarBool - 1 + varType, const_cast<void*>(varPtr), refTable));
    next();
    return field(std::move(e), refTable, nullptr);
}

// "(" disjunction {"," disjunction} ")": one expression in parentheses, or
// the list of an IN.
dbQueryCompiler::NodePtr dbQueryCompiler::parenthesised()
{
    next();
    NodePtr e = disjunction();
    if (e == nullptr) {
        return nullptr;
    }
    if (lex == tknComma) {
        e = make(dbvmList, nullptr, std::move(e));
        for (int chain = 1; lex == tknComma; chain++) {
            if (tooDeep(chain)) {  // the list, and the OR chain an IN makes of it, deepen per item
                return nullptr;
            }
            next();
            NodePtr item = disjunction();
            if (item == nullptr) {
                return nullptr;
            }
            e = make(dbvmList, std::move(e), std::move(item));
        }
    }
    if (lex != tknRpar) {
        error("')' expected");
        return nullptr;
    }
    next();
    return e;
}

// "-" primary; a literal changes its sign in place.
dbQueryCompiler::NodePtr dbQueryCompiler::negation()
{
    next();
    int opPos = tokenStart;
    NodePtr e = term();
    if (e == nullptr) {
        return nullptr;
    }
    if (e->type == valInteger) {
        if (e->cop == dbvmLoadIntConst) {
            e->ivalue = -e->ivalue;
            return e;
        }
        return make(dbvmNegInt, std::move(e));
    }
    if (e->type == valReal) {
        if (e->cop == dbvmLoadRealConst) {
            e->fvalue = -e->fvalue;
            return e;
        }
        return make(dbvmNegReal, std::move(e));
    }
    error("Unary minus can be applied only to integer or real expressions", opPos);
    return nullptr;
}

// NOT comparison: logical on booleans, bitwise on integers (a literal
// changes in place).
dbQueryCompiler::NodePtr dbQueryCompiler::complement()
{
    next();
    int opPos = tokenStart;
    NodePtr e = comparison();
    if (e == nullptr) {
        return nullptr;
    }
    if (e->type == valInteger) {
        if (e->cop == dbvmLoadIntConst) {
            e->ivalue = ~e->ivalue;
            return e;
        }
        return make(dbvmNotInt, std::move(e));
    }
    if (e->type == valBoolean) {
        return make(dbvmNotBool, std::move(e));
    }
    error("NOT operator can be applied only to integer or boolean expressions", opPos);
    return nullptr;
}

// A free variable of an enclosing EXISTS, or a field of the current record.
dbQueryCompiler::NodePtr dbQueryCompiler::identifier()
{
    int pos = tokenStart;
    for (Binding* b = bindings; b != nullptr; b = b->next) {
        if (b->name == name) {
            b->used = true;
            next();
            return make(dbvmVariable, nullptr, nullptr, nullptr, b->level);
        }
    }
    dbFieldDescriptor* fd = table->findField(name);
    if (fd == nullptr) {
        error("Field not found", pos);
        return nullptr;
    }
    next();
    if (fd->type == dbField::tpStructure) {
        return field(nullptr, nullptr, fd);  // no node until a component is selected
    }
    return field(NodePtr(dbExprNode::field(dbvmLoadSelfBool + fd->type, fd)), nullptr, fd);
}

// A function applied to a primary; `pos` is the offset behind its name.
dbQueryCompiler::NodePtr dbQueryCompiler::function(int fn, int pos)
{
    NodePtr arg = term();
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
        error(msg, pos);
        return nullptr;
    }
    return field(make(code, std::move(arg)), nullptr, nullptr);
}

dbQueryCompiler::NodePtr dbQueryCompiler::exists()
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
    NodePtr body = term();
    nFreeVars -= 1;
    bindings = binding.next;
    if (body == nullptr) {
        return nullptr;
    }
    if (body->type != valBoolean) {
        error("Expresion in EXISTS clause should be of boolean type");
        return nullptr;
    }
    if (binding.used) {
        return make(dbvmExists, std::move(body), nullptr, nullptr, binding.level);
    }
    return body;  // the variable is not used: nothing to iterate
}

// The postfix part: indices and field selections following `expr`. `fd` is
// the field the node stands for (a structure has no node yet), `refTable`
// the table a following "." looks in.
dbQueryCompiler::NodePtr dbQueryCompiler::field(NodePtr expr, dbTableDescriptor* refTable, dbFieldDescriptor* fd)
{
    for (int chain = 1;; chain++) {
        if (tooDeep(chain)) {
            return nullptr;
        }
        if (lex == tknLbr) {
            if (!subscript(expr, fd)) {
                return nullptr;
            }
            if (expr->cop == dbvmCharAt) {
                return expr;  // a character ends the path
            }
        } else if (lex == tknDot) {
            if (!member(expr, refTable, fd)) {
                return nullptr;
            }
        } else {
            break;
        }
        // Load the value the step arrived at.
        if (fd == nullptr) {
            expr = make(dbvmLoadReference, std::move(expr));  // reference at the start of the element
        } else if (fd->type != dbField::tpStructure) {
            expr = expr != nullptr ? NodePtr(dbExprNode::field(fd->type, fd, expr.release()))
                                   : NodePtr(dbExprNode::field(dbvmLoadSelfBool + fd->type, fd));
        }
    }
    if (expr == nullptr) {
        error("'.' expected");
    }
    return expr;
}

// "[" index "]" after `expr`: the address of an array element (`fd` moves
// on to the element's descriptor), or a character of a string.
bool dbQueryCompiler::subscript(NodePtr& expr, dbFieldDescriptor*& fd)
{
    if (expr == nullptr || (expr->type != valArray && expr->type != valString)) {
        error("Index can be applied only to arrays");
        return false;
    }
    next();
    NodePtr index = disjunction();
    if (index == nullptr) {
        return false;
    }
    if (lex != tknRbr) {
        error("']' expected");
        return false;
    }
    if (index->type != valInteger && index->type != valFreeVar) {
        error("Index should have integer type");
        return false;
    }
    if (expr->type == valString) {
        next();
        expr = make(dbvmCharAt, std::move(expr), std::move(index));
        return true;
    }
    if (fd != nullptr) {
        fd = fd->components;
        expr = make(dbvmGetAt, std::move(expr), std::move(index), nullptr, int(fd->storedSize));
    } else {  // an array of references passed as a parameter
        expr = make(dbvmGetAt, std::move(expr), std::move(index), nullptr, sizeof(oid_t));
    }
    next();
    return true;
}

// "." name after `expr`: a component of the structure `fd`, or a field of the
// record the reference `expr` leads to (looked up in `refTable`, else in the
// table `fd` refers to).
bool dbQueryCompiler::member(NodePtr& expr, dbTableDescriptor*& refTable, dbFieldDescriptor*& fd)
{
    next();
    int pos = tokenStart;
    if (lex != tknIdent) {
        error("identifier expected", pos);
        return false;
    }
    if (fd != nullptr && fd->type == dbField::tpStructure) {
        dbFieldDescriptor* found = findComponent(fd, name);
        if (found == nullptr) {
            error("Field not found");
            return false;
        }
        fd = found;
    } else {
        if (expr == nullptr || expr->type != valReference) {
            error("Left operand of '.' should be structure or reference", pos);
            return false;
        }
        dbTableDescriptor* target = refTable != nullptr ? refTable : fd != nullptr ? fd->refTable : nullptr;
        dbFieldDescriptor* found = target != nullptr ? target->findField(name) : nullptr;
        if (found == nullptr) {
            error("Field not found");
            return false;
        }
        fd = found;
        expr = make(dbvmDeref, std::move(expr));
        refTable = nullptr;
    }
    next();
    return true;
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
    return lex != tknFollow || followBy();
}

// FOLLOW BY field {"," field}, FOLLOW current.
bool dbQueryCompiler::followBy()
{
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
        query->follow = new dbFollowLink{query->follow, fd};
    } while (lex == tknComma);
    return true;
}

// A field of the compiled table named by the current token, structures
// descended with "." to a component. A follow field must be a reference to
// the compiled table or an array of them; that is checked while its last name
// is still the current token, so the error points at the name and not at
// whatever follows it. Leaves the token behind the path current.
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
    while (fd->type == dbField::tpStructure) {
        next();
        if (lex != tknDot) {
            error("'.' expected");
            return nullptr;
        }
        next();
        if (lex != tknIdent) {
            error(forFollow ? "Field name expected" : "field name expected", forFollow ? tokenStart : -1);
            return nullptr;
        }
        fd = findComponent(fd, name);
        if (fd == nullptr) {
            error("Field not found");
            return nullptr;
        }
    }
    if (forFollow && !followsToTable(fd)) {
        error("Follow field should be of compatibale reference or array of reference type");
        return nullptr;
    }
    next();
    return fd;
}

// A reference to the compiled table, or an array of such references.
bool dbQueryCompiler::followsToTable(const dbFieldDescriptor* fd) const
{
    return (fd->type == dbField::tpReference && fd->refTable == table)
        || (fd->type == dbField::tpArray && fd->components->type == dbField::tpReference
            && fd->components->refTable == table);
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
    // The keys are linked to the query as they come: a failure further on
    // leaves them to the query's destroy.
    dbOrderKey** tail = &query->order;
    int parentheses = 0;
    for (;;) {
        next();
        bool length = false;
        dbFieldDescriptor* fd = sortKey(parentheses, length);
        if (fd == nullptr) {
            return false;
        }
        dbOrderKey* key = new dbOrderKey{nullptr, fd, true, length};
        *tail = key;
        tail = &key->next;
        if (!closeParentheses(parentheses)) {
            return false;
        }
        if (lex == tknDesc || lex == tknAsc) {
            key->ascent = lex == tknAsc;
            next();
        }
        if (!closeParentheses(parentheses)) {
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

// The field of one sort key, behind any opening parentheses (counted in
// `parentheses`) and LENGTH (which sets `length`).
dbFieldDescriptor* dbQueryCompiler::sortKey(int& parentheses, bool& length)
{
    while (lex != tknIdent) {
        if (lex == tknLpar) {
            parentheses += 1;
        } else if (lex == tknRpar) {
            if (--parentheses < 0) {
                error("Unbalanced parentheses");
                return nullptr;
            }
        } else if (lex == tknLength) {
            length = true;
        } else if (lex == tknEof || lex == tknError) {
            error("Sort key expected");
            return nullptr;
        }
        next();
    }
    int pos = tokenStart;
    dbFieldDescriptor* fd = fieldPath(false, "field name expected");
    if (fd == nullptr) {
        return nullptr;
    }
    if (length) {
        if (fd->type != dbField::tpArray) {
            error("Length in ORDER BY part can be applied only to arrays", pos);
            return nullptr;
        }
    } else if (fd->type > dbField::tpReference) {
        error("Sort key should be of scalar or string type", pos);
        return nullptr;
    }
    return fd;
}

// Closing parentheses behind a sort key.
bool dbQueryCompiler::closeParentheses(int& parentheses)
{
    while (lex == tknRpar) {
        if (--parentheses < 0) {
            error("Unbalanced parentheses");
            return false;
        }
        next();
    }
    return true;
}
