// The query compiler: a scanner over a query's elements and a
// recursive-descent parser with one token of look-ahead that builds a fully
// typed expression tree, order keys, a start point and follow links. The
// first error is reported through the database's reportError (dbErrQuery,
// with the column in the current line) and abandons the compilation.
//
// Thread rule: a compiler serves one compilation at a time; select makes one
// for each compilation and runs it while it holds the query's mutex.
#pragma once

#include "zelvo/query.h"

#include <memory>
#include <string>

class dbDatabase;

class dbQueryCompiler {
  public:
    // Token codes. DO NOT CHANGE: the keyword table maps to them.
    enum Token {
        tknIdent,
        tknLpar,
        tknRpar,
        tknLbr,
        tknRbr,
        tknDot,
        tknComma,
        tknPower,
        tknIconst,
        tknSconst,
        tknFconst,
        tknAdd,
        tknSub,
        tknMul,
        tknDiv,
        tknAnd,
        tknOr,
        tknNot,
        tknNull,
        tknNeg,
        tknEq,
        tknNe,
        tknGt,
        tknGe,
        tknLt,
        tknLe,
        tknBetween,
        tknEscape,
        tknExists,
        tknLike,
        tknIn,
        tknLength,
        tknLower,
        tknUpper,
        tknAbs,
        tknIs,
        tknInteger,
        tknReal,
        tknString,
        tknFirst,
        tknLast,
        tknCurrent,
        tknVar,
        tknCol,
        tknTrue,
        tknFalse,
        tknWhere,
        tknFollow,
        tknStart,
        tknFrom,
        tknOrder,
        tknBy,
        tknAsc,
        tknDesc,
        tknEof,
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

    // The parse routines hand each node they build up to their caller in
    // one of these: a node belongs to exactly one holder until it becomes an
    // operand of its parent, and the tree to the query only when the whole
    // text compiled. Whatever is still held when a routine gives up goes
    // back to the pool on the way out.
    struct FreeNode {
        void operator()(dbExprNode* node) const { dbExprNode::free(node); }
    };
    using NodePtr = std::unique_ptr<dbExprNode, FreeNode>;

    // A node of opcode `cop` that takes over the given operands.
    static NodePtr make(int cop, NodePtr a = nullptr, NodePtr b = nullptr, NodePtr c = nullptr, int offs = 0);
    // An integer operand made real; a real one is returned as it is.
    static NodePtr toReal(NodePtr e);

    dbTableDescriptor* table = nullptr;
    dbDatabase* db = nullptr;
    dbQuery* query = nullptr;
    bool failed = false;

    // Scanner state.
    const dbQueryElement* element = nullptr;
    int currPos = 0;     // offset of the next character in the current text element
    int tokenStart = 0;  // offset before the current token was scanned, in the element where the scan began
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

    // The scanner: one routine per kind of token.
    int scan();
    int next() { return lex = scan(); }
    int scanParameter();
    char skipBlanks(const char* p, int& i);
    int scanOperator(const char* p, int i, char ch);
    int scanString(const char* p, int i);
    int scanNumber(const char* p, int i, char ch);
    int scanName(const char* p, int i);
    void error(const char* msg, int pos = -1);

    // The parser: one routine per rule, and per operator family of a rule.
    NodePtr disjunction();
    NodePtr conjunction();
    NodePtr comparison();
    NodePtr relation(NodePtr left, int op, int leftPos);
    NodePtr between(NodePtr left, int leftPos);
    NodePtr like(NodePtr left);
    NodePtr inPredicate(NodePtr left, int pos);
    NodePtr inList(NodePtr left, NodePtr list);
    NodePtr isNull(NodePtr left);
    NodePtr addition();
    NodePtr multiplication();
    NodePtr power();
    NodePtr logical(int op, int boolCode, int intCode, const char* msg, NodePtr (dbQueryCompiler::*operand)(),
                    NodePtr (dbQueryCompiler::*self)());
    NodePtr arithmetic(int first, int second, NodePtr (dbQueryCompiler::*operand)());
    NodePtr term();
    NodePtr literal();
    NodePtr stringLiteral();
    NodePtr record();
    NodePtr parameter();
    NodePtr parenthesised();
    NodePtr negation();
    NodePtr complement();
    NodePtr identifier();
    NodePtr function(int fn, int pos);
    NodePtr exists();
    NodePtr field(NodePtr expr, dbTableDescriptor* refTable, dbFieldDescriptor* fd);
    bool subscript(NodePtr& expr, dbFieldDescriptor*& fd);
    bool member(NodePtr& expr, dbTableDescriptor*& refTable, dbFieldDescriptor*& fd);
    bool startFrom();
    bool followBy();
    bool orderBy();
    dbFieldDescriptor* sortKey(int& parentheses, bool& length);
    bool closeParentheses(int& parentheses);
    dbFieldDescriptor* fieldPath(bool forFollow, const char* expected);
    bool followsToTable(const dbFieldDescriptor* fd) const;
};
