// The query compiler: a scanner over a query's elements and a
// recursive-descent parser with one token of look-ahead that builds a fully
// typed expression tree, order keys, a start point and follow links. The
// first error is reported through the database's reportError (dbErrQuery,
// with the column in the current line) and abandons the compilation.
//
// Thread rule: one compiler per thread context; a compilation runs in one
// thread while the select holds the query's mutex.
#pragma once

#include "zelvo/query.h"

#include <string>

class dbDatabase;

class dbQueryCompiler {
  public:
    // Token codes. DO NOT CHANGE: the keyword table maps to them.
    enum Token {
        tknIdent, tknLpar, tknRpar, tknLbr, tknRbr, tknDot, tknComma, tknPower,
        tknIconst, tknSconst, tknFconst, tknAdd, tknSub, tknMul, tknDiv, tknAnd,
        tknOr, tknNot, tknNull, tknNeg, tknEq, tknNe, tknGt, tknGe, tknLt, tknLe,
        tknBetween, tknEscape, tknExists, tknLike, tknIn, tknLength, tknLower,
        tknUpper, tknAbs, tknIs, tknInteger, tknReal, tknString, tknFirst,
        tknLast, tknCurrent, tknVar, tknCol, tknTrue, tknFalse, tknWhere,
        tknFollow, tknStart, tknFrom, tknOrder, tknBy, tknAsc, tknDesc, tknEof,
        tknError = -1,  // a scanning error was reported
    };

    dbQueryCompiler();

    // Compiles `query` for `table`; on success the query holds the compiled
    // state. Errors go to table's database (or `db` when given).
    bool compile(dbTableDescriptor* table, dbQuery& query, dbDatabase* db = nullptr);

  private:
    struct Binding {
        Binding* next;
        const char* name;
        bool used;
        int level;
    };

    dbTableDescriptor* table = nullptr;
    dbDatabase* db = nullptr;
    dbQuery* query = nullptr;
    bool failed = false;

    // Scanner state.
    const dbQueryElement* element = nullptr;
    int currPos = 0;     // offset of the next character in the current text element
    int tokenStart = 0;  // offset before the current token was scanned
    int lineBase = 0;    // minus the offset of the current line's first character
    int clamp = 0;       // offset behind the first WHERE of the current line
    int lex = tknEof;    // the look-ahead token
    db_int8 ivalue = 0;
    db_real8 fvalue = 0;
    std::string svalue;
    const char* name = nullptr;
    dbQueryElement::ElementType varType = dbQueryElement::qExpression;
    const void* varPtr = nullptr;
    dbTableDescriptor* varRefTable = nullptr;

    Binding* bindings = nullptr;
    int nFreeVars = 0;

    // Depth of the tree being built, bounded so that hostile texts can
    // neither exhaust the stack here nor in the walks over the tree later.
    static const int maxDepth = 400;
    int depth = 0;
    class Nesting;
    bool tooDeep(int extra = 0);

    int scan();
    int next() { return lex = scan(); }
    void error(const char* msg, int pos = -1);

    dbExprNode* disjunction();
    dbExprNode* conjunction();
    dbExprNode* comparison();
    dbExprNode* addition();
    dbExprNode* multiplication();
    dbExprNode* power();
    dbExprNode* logical(int op, int boolCode, int intCode, const char* msg, dbExprNode* (dbQueryCompiler::*operand)(),
                        dbExprNode* (dbQueryCompiler::*self)());
    dbExprNode* arithmetic(int first, int second, dbExprNode* (dbQueryCompiler::*operand)());
    dbExprNode* term();
    dbExprNode* function(int fn, int pos);
    dbExprNode* exists();
    dbExprNode* field(dbExprNode* expr, dbTableDescriptor* refTable, dbFieldDescriptor* fd);
    dbExprNode* inPredicate(dbExprNode* left, int pos);
    bool startFrom();
    bool orderBy();
    dbFieldDescriptor* fieldPath(bool forFollow, const char* expected);
};
