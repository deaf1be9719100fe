// The query compiler: texts compile to typed trees, or fail with their
// message at the column where the fault lies.
#include "query/compiler.h"
#include "zelvo/database.h"
#include "zelvo/datetime.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

// The table type the test texts are compiled against. It has a field for each kind of operand the
// cases need: integer, real, string, boolean, reference, arrays and a structure. A query finds a
// field by the name registered in dbDescribeFields, so an unregistered name such as y gives "Field
// not found".
struct Rec {
    int32_t x = 0;
    double r = 0;
    const char* name = "";
    // A boolean field is a complete condition by itself, which is why "flag" compiles while a bare
    // "x" is refused.
    bool flag = false;
    // Refers to Rec itself, so paths can be chained to any length, as in ref.ref.x, and "follow by
    // ref" leads back to the same table.
    dbReference<Rec> ref;
    dbArray<int32_t> arr;
    dbArray<dbReference<Rec>> refs;
    // Real elements, so that "x in reals" can show an integer being refused against an array of
    // another type.
    dbArray<double> reals;
    // A structure rather than a scalar: a query has to name a component, as in when.year or
    // when.stamp, and "when = 1" fails with "'.' expected".
    dbDateTime when;

    static dbFieldDescriptor* dbDescribeFields()
    {
        // Function-local, so it is constructed on the first call even if that call comes while the
        // static descriptor below is still being initialised.
        static const Rec i;
        return dbFieldList<Rec>(i)
            .field("x", &Rec::x)
            .field("r", &Rec::r)
            .field("name", &Rec::name)
            .field("flag", &Rec::flag)
            .field("ref", &Rec::ref)
            .field("arr", &Rec::arr)
            .field("refs", &Rec::refs)
            .field("reals", &Rec::reals)
            .field("when", &Rec::when)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};

// The descriptor has no database of its own, so each compilation must pass one explicitly or there
// would be nowhere to report an error.
dbTableDescriptor Rec::dbDescriptor("Rec", reinterpret_cast<dbDatabase*>(0), sizeof(Rec), &Rec::dbDescribeFields);

// Stands in for a real database and keeps the last reported error, so that compile() can turn it
// into text. The handler returns normally, which leaves it to the compiler to unwind and give up
// its nodes.
class ErrorCatcher : public dbDatabase {
  public:
    std::string message;
    // Stays -1 until an error arrives. Columns count from 0, so a fault at the very start of a
    // line can be told from no report at all.
    int position = -1;
    void handleError(int code, const char* msg, int arg) override
    {
        // On another code this returns at once and leaves message and position unset. ASSERT_EQ
        // can be used here because the function returns void.
        ASSERT_EQ(code, dbErrQuery);
        message = msg;
        position = arg;
    }
};

// Writes a tree in prefix form, calling itself for the operands, so that type choices and nesting
// can be compared as one string: "x > 10 and flag" becomes (and (>i x 10) flag).
std::string render(const dbExprNode* n)
{
    // An absent operand prints as a bare null. The NULL literal is a node of its own and prints in
    // parentheses, as (null), so the two stay distinct in an expected string.
    if (n == nullptr) {
        return "null";
    }
    // The suffixes carry the operand type the compiler settled on, for example =i, =r, =s, =b and
    // =ref for equality. Without them a wrongly typed comparison would look the same as a right
    // one. An opcode missing here still prints, as "op" and its number.
    static const std::map<int, const char*> names = {
        {dbvmOrBool, "or"},
        {dbvmAndBool, "and"},
        {dbvmNotBool, "not"},
        {dbvmIsNull, "isnull"},
        {dbvmAndInt, "&"},
        {dbvmOrInt, "|"},
        {dbvmNotInt, "~"},
        {dbvmEqInt, "=i"},
        {dbvmNeInt, "<>i"},
        {dbvmGtInt, ">i"},
        {dbvmGeInt, ">=i"},
        {dbvmLtInt, "<i"},
        {dbvmLeInt, "<=i"},
        {dbvmEqReal, "=r"},
        {dbvmGtReal, ">r"},
        {dbvmLtReal, "<r"},
        {dbvmEqString, "=s"},
        {dbvmGtString, ">s"},
        {dbvmEqBool, "=b"},
        {dbvmEqReference, "=ref"},
        {dbvmBetweenInt, "between-i"},
        {dbvmBetweenReal, "between-r"},
        {dbvmLikeString, "like"},
        {dbvmLikeEscapeString, "like-escape"},
        {dbvmInString, "in-string"},
        {dbvmInArrayInt4, "in-int4"},
        {dbvmInArrayReference, "in-ref"},
        {dbvmAddInt, "+i"},
        {dbvmSubInt, "-i"},
        {dbvmMulInt, "*i"},
        {dbvmNegInt, "neg-i"},
        {dbvmPowerInt, "^i"},
        {dbvmAddReal, "+r"},
        {dbvmMulReal, "*r"},
        {dbvmNegReal, "neg-r"},
        {dbvmPowerRealInt, "^ri"},
        {dbvmIntToReal, "real"},
        {dbvmRealToInt, "integer"},
        {dbvmIntToString, "string"},
        {dbvmStringConcat, "||"},
        {dbvmStringToUpper, "upper"},
        {dbvmGetArrayLength, "length-a"},
        {dbvmGetStringLength, "length-s"},
        {dbvmAbsInt, "abs-i"},
        {dbvmGetAt, "at"},
        {dbvmCharAt, "char-at"},
        {dbvmDeref, "deref"},
        {dbvmExists, "exists"},
        {dbvmVariable, "var"},
        {dbvmLoadTrue, "true"},
        {dbvmLoadNull, "null"},
        {dbvmCurrent, "current"},
        {dbvmVoid, "void"},
        {dbvmLoadVarStringPtr, "param-string*"},
        {dbvmLoadVarInt4, "param-int4"},
    };
    char buf[64];
    switch (n->cop) {
    case dbvmLoadIntConst:
        return std::to_string(n->ivalue);
    case dbvmLoadRealConst:
        // %g drops trailing zeros, so the real 1.0 prints as 1, just like an integer literal. In
        // (=r 1 1.5) it is the r of the operator that shows the comparison is real.
        snprintf(buf, sizeof buf, "%g", n->fvalue);
        return buf;
    case dbvmLoadStringConst:
        // The text is printed as stored, without doubling quotes again: the source 'O''Hara' comes
        // out as 'O'Hara'.
        return "'" + std::string(n->svalue.chars) + "'";
    default:
        break;
    }
    // Depends on the numeric order of the opcodes: codes up to this bound load a field or method
    // from a base expression, which follows the @. So ref.name gives name@(deref ref). This test
    // must come before the next one, whose higher bound would take in these codes too and lose the
    // base.
    if (n->cop <= dbvmInvokeMethodReference) {
        return n->ref.field->qualifiedName + "@" + render(n->ref.base);
    }
    // What remains below this bound is read from the current record, so there is no base to print.
    // The qualified name includes the structure, as in when.year.
    if (n->cop <= dbvmInvokeSelfMethodReference) {
        return n->ref.field->qualifiedName;
    }
    auto it = names.find(n->cop);
    std::string s = "(" + (it != names.end() ? std::string(it->second) : "op" + std::to_string(n->cop));
    // The number ties a variable to its quantifier. In "exists i: exists j: ..." i is 0 and j is
    // 1, so (var1) belongs to exists1; without the number, mixed-up variables would render alike.
    if (n->cop == dbvmExists || n->cop == dbvmVariable) {
        s += std::to_string(n->offs);
    }
    // The opcode decides how many operands are read, so (current) prints none and between-i prints
    // three.
    for (int i = 0; i < dbExprNode::operandCount(n->cop); i++) {
        s += " " + render(n->operand[i]);
    }
    return s + ")";
}

// Compiles `text` for Rec: the rendered tree, or "error: message @ position".
std::string compile(dbQuery& q)
{
    // A new catcher and compiler for each text, so no message or scanner state can carry over from
    // one case to the next.
    ErrorCatcher db;
    dbQueryCompiler compiler;
    // Taken before anything is compiled and compared after the query is destroyed, which covers
    // successful and failed compilations alike.
    size_t before = dbExprNode::nodesInUse();
    std::string result;
    if (compiler.compile(&Rec::dbDescriptor, q, &db)) {
        // The tree has to be rendered here, before q.destroy() below gives its nodes back.
        result = render(q.tree);
        // Keys appear in the order they were written, and ascending order is left unmarked: "order
        // by x desc, name" gives " order x desc order name".
        for (dbOrderKey* k = q.order; k != nullptr; k = k->next) {
            result += std::string(" order ") + (k->length ? "length " : "") + k->field->qualifiedName
                + (k->ascent ? "" : " desc");
        }
        // The list holds the links in reverse of the text, so "follow by ref, refs" prints refs
        // first. The expected strings rely on this.
        for (dbFollowLink* f = q.follow; f != nullptr; f = f->next) {
            result += " follow " + f->field->qualifiedName;
        }
        // Printed as the enum's number: "start from first" gives 1 and a reference parameter gives
        // 3. A query without a start clause adds nothing.
        if (q.startFrom != dbCompiledQuery::StartFromAny) {
            result += " start " + std::to_string(int(q.startFrom));
        }
    } else {
        // A failed compilation must not leave the query marked as compiled. EXPECT is used because
        // ASSERT needs a function returning void.
        EXPECT_FALSE(q.compiled());
        result = "error: " + db.message + " @ " + std::to_string(db.position);
    }
    // Must precede the count below, since after a success the query still owns its tree and those
    // nodes would be taken for a leak.
    q.destroy();
    EXPECT_EQ(dbExprNode::nodesInUse(), before) << "nodes leaked compiling " << result;
    return result;
}

std::string compile(const char* text)
{
    // A text passed this way forms a query without parameters, so the reported columns depend on
    // the text alone.
    dbQuery q(text);
    return compile(q);
}

// The expected trees also pin down rewriting. A constant on the left moves to the right and the
// operator is mirrored, so "5 < x" becomes (>i x 5). A minus before a literal is folded into it,
// giving -5, while "7 ^ 2" stays an operation. Integers are wrapped in (real ...) where the other
// side is real.
TEST(Compiler, CompilesEachGrammarRule)
{
    // The expected string is a tree or an error, since some texts here are meant to fail. An IN
    // list unfolds into equality tests joined from the left, so three values give two nested ors.
    // A quantifier whose variable is never used vanishes: "exists i: (x = 1)" is just (=i x 1).
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "(void)"},
        {"order by name", "(void) order name"},
        {"where name = 'x'", "(=s name 'x')"},
        {"5 < x", "(>i x 5)"},
        {"'abc' = name", "(=s name 'abc')"},
        {"-5 = x", "(=i x -5)"},
        {"x > 10 and flag", "(and (>i x 10) flag)"},
        {"x > 1 or x < 0 and flag", "(or (>i x 1) (and (<i x 0) flag))"},
        {"x in (1, 2, 3)", "(or (or (=i x 1) (=i x 2)) (=i x 3))"},
        // The first test made the literal real in place; the later ones copy it as it is now.
        {"1 in (1.5, 2)", "(or (=r 1 1.5) (=r 1 2))"},
        {"x in arr", "(in-int4 x arr)"},
        {"ref in refs", "(in-ref ref refs)"},
        {"'ab' in name", "(in-string 'ab' name)"},
        {"x between 1 and 5", "(between-i x 1 5)"},
        {"x not between 1 and r", "(not (between-r (real x) 1 r))"},
        {"not name like 'A%'", "(not (like name 'A%'))"},
        {"name not like 'A%'", "(not (like name 'A%'))"},
        {"name like 'A\\%' escape '\\'", "(like-escape name 'A\\%' '\\')"},
        {"ref is null", "(isnull ref)"},
        {"ref is not null", "(not (isnull ref))"},
        {"x + 1.5 > r", "(>r (+r (real x) 1.5) r)"},
        {"x * 2 - 1 = 7 ^ 2", "(=i (-i (*i x 2) 1) (^i 7 2))"},
        {"r ^ 2 > 1", "(>r (^ri r 2) 1)"},
        {"-x = ~5", "error: Invalid symbol @ 5"},
        {"not x = 0", "(not (=i x 0))"},
        {"x & 1", "error: Invalid symbol @ 2"},
        {"(x = 1) = flag", "(=b (=i x 1) flag)"},
        {"name || 'a' = 'ba'", "(=s (|| name 'a') 'ba')"},
        {"upper(name) = 'A' and length(arr) > 0 and length(name) = abs(x)",
         "(and (=s (upper name) 'A') (and (>i (length-a arr) 0) (=i (length-s name) (abs-i x))))"},
        {"integer(r) = 1 and string(x) = '1'", "(and (=i (integer r) 1) (=s (string x) '1'))"},
        {"when.year = 2001", "(=i when.year 2001)"},
        {"ref.name = 'a'", "(=s name@(deref ref) 'a')"},
        {"ref.ref.x = 1", "(=i x@(deref ref@(deref ref)) 1)"},
        {"refs[1].x = 2", "(=i x@(deref refs[]@(at refs 1)) 2)"},
        {"arr[x] = 1", "(=i arr[]@(at arr x) 1)"},
        {"name[0] = 65", "(=i (char-at name 0) 65)"},
        {"exists i: (x = 1)", "(=i x 1)"},
        {"exists i: (arr[i] = 1)", "(exists0 (=i arr[]@(at arr (var0)) 1))"},
        {"exists i: exists j: (arr[i] = arr[j])",
         "(exists0 (exists1 (=i arr[]@(at arr (var0)) arr[]@(at arr (var1)))))"},
        {"ref = current", "(=ref ref (current))"},
        {"x = 1 -- a comment", "(=i x 1)"},
        {"name = 'O''Hara'", "(=s name 'O'Hara')"},
        {"x = 1 order by x desc, name", "(=i x 1) order x desc order name"},
        {"order by length(arr), name", "(void) order length arr order name"},
        {"order by (when.stamp) asc", "(void) order when.stamp"},
        {"start from first follow by ref, refs order by x", "(void) order x follow refs follow ref start 1"},
        {"flag = true", "(=b flag (true))"},
        {"ref = null", "(=ref ref (null))"},
    };
    for (const Case& c : cases) {
        // The text is added to the failure message because the loop goes on after a mismatch and
        // the line number is the same for all cases.
        EXPECT_EQ(compile(c.text), c.expected) << c.text;
    }
}

// Columns count from 0 within the current line. In the case whose second line is "  flag = 'a'",
// the 8 is the offset just behind the = on that line, not an offset in the whole text. Faults in
// operands are often placed behind the operator: "x > 10 and x" reports 10, the end of "and".
TEST(Compiler, ReportsEachFaultWithItsColumn)
{
    // Messages are compared whole, including the newline that some of them end with, so a change
    // of wording in the compiler has to be made here too. "ORDER BY name" in capitals is read as a
    // field name, not as the keywords, and therefore fails at 0.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"x", "error: Conditional expression should have boolean type\n @ 0"},
        {"x > 10 and x", "error: Bad operands for AND operator @ 10"},
        {"flag or x", "error: Bad operands for OR operator @ 7"},
        {"x in (1, 'a') and flag", "error: Expression 2 in right part of IN operator have incompatible type @ 16"},
        {"x in reals and flag",
         "error: Type of selective expression of IN operator doesn't match type of the array @ 13"},
        {"x in 5", "error: List of expressions or array expected @ 4"},
        {"x in name or flag", "error: Left operand of IN expression hasn't string type @ 11"},
        {"x not is null", "error: LIKE, BETWEEN or IN expected @ 5"},
        {"x is null", "error: IS [NOT] NULL predicate can be applied only to references @ 4"},
        {"ref is not 1", "error: NULL expected @ 10"},
        {"ref is 1", "error: [NOT] NULL expected @ 6"},
        {"exists i: exists j: exists k: exists l: (arr[i] = 1)", "error: Too many nested EXISTS clauses\n @ 37"},
        {"exists 1: flag", "error: Free variable name expected @ 7"},
        {"exists i flag", "error: ':' expected @ 8"},
        {"exists i: x", "error: Expresion in EXISTS clause should be of boolean type @ 0"},
        {"flag > flag", "error: Boolean variables can be checked only for equality @ 6"},
        {"ref < ref", "error: References can be checked only for equality @ 5"},
        {"name > r", "error: operands of relation operator should be ofintger, real or string type @ 0"},
        {"name = x", "error: operands of relation operator should be ofinteger, real or string type @ 6"},
        {"x between 1 'a'", "error: AND expected @ 14"},
        {"name like 1", "error: operands of LIKE operator should be ofstring type @ 9"},
        {"name like 'a' escape 1", "error: String literal espected after ESCAPE @ 20"},
        {"name - 'a' = 'b'", "error: Operation - is not defined for strings @ 6"},
        {"flag + 1 = 2", "error: operands of arithmentic operator should be ofinteger or real type @ 6"},
        {"name * 1.5 = 2", "error: operands of arithmetic operators should be ofinteger or real type @ 0"},
        {"+x = 1", "error: Using of unary plus operator has no sence @ 0"},
        {"-name = 'a'", "error: Unary minus can be applied only to integer or real expressions @ 1"},
        {"not name", "error: NOT operator can be applied only to integer or boolean expressions @ 3"},
        {"length(x) = 1", "error: LENGTH function is defined only for arrays and strings @ 6"},
        {"upper(x) = 'a'", "error: UPPER function can be applied only to string argument @ 5"},
        {"integer(x) = 1", "error: INTEGER function can be applied only to expression of real type @ 7"},
        {"y = 1", "error: Field not found @ 0"},
        {"x = 1 and\n  flag = 'a'",
         "error: operands of relation operator should be ofinteger, real or string type @ 8"},
        {"x[1] = 1", "error: Index can be applied only to arrays @ 1"},
        {"arr[1 x] = 1", "error: ']' expected @ 6"},
        {"arr['a'] = 1", "error: Index should have integer type @ 7"},
        {"x.y = 1", "error: Left operand of '.' should be structure or reference @ 2"},
        {"ref.y = 1", "error: Field not found @ 4"},
        {"when = 1", "error: '.' expected @ 5"},
        {"when.y = 1", "error: Field not found @ 5"},
        {"(x = 1 flag", "error: ')' expected @ 10"},
        {"x = )", "error: operand expected @ 4"},
        {"name = 'x' xyz", "error: ORDER BY expected @ 13"},
        {"ORDER BY name", "error: Field not found @ 0"},
        {"order name", "error: BY expected after ORDER @ 5"},
        {"order by", "error: Sort key expected @ 0"},
        {"order by arr", "error: Sort key should be of scalar or string type @ 8"},
        {"order by length(x)", "error: Length in ORDER BY part can be applied only to arrays @ 16"},
        {"order by x)", "error: Unbalanced parentheses @ 10"},
        {"order by (x", "error: Unbalanced parentheses @ 0"},
        {"order by x y", "error: ',' expected @ 11"},
        {"start x", "error: FROM expected after START @ 5"},
        {"start from x", "error: FIRST, LAST or reference varaible expected @ 10"},
        {"start from first follow ref", "error: BY expected after FOLLOW @ 23"},
        {"start from first follow by x order by x",
         "error: Follow field should be of compatibale reference or array of reference type @ 27"},
        {"start from first follow by x",
         "error: Follow field should be of compatibale reference or array of reference type @ 27"},
        {"start from first follow by ref, name, x",
         "error: Follow field should be of compatibale reference or array of reference type @ 35"},
        {"start from first follow by arr,ref",
         "error: Follow field should be of compatibale reference or array of reference type @ 29"},
        {"start from first follow by when.stamp",
         "error: Follow field should be of compatibale reference or array of reference type @ 36"},
        {"x ! = 1", "error: Invalid token '!' @ 2"},
        {"x | 1", "error: Invalid token '|' @ 2"},
        {"name = 'abc", "error: Unterminated character constant @ 11"},
        {"x = 12345678901234567890123", "error: Bad integer constant @ 26"},
        {"x = 1 # 2", "error: Invalid symbol @ 6"},
        // A fault behind the last token of the text keeps its offset; only
        // faults at the current position start again at 0 with the scan that
        // found the end of the text.
        {"x = 1 or", "error: Bad operands for OR operator @ 8"},
        {"x = 1\n or", "error: Bad operands for OR operator @ 3"},
        {"not", "error: NOT operator can be applied only to integer or boolean expressions @ 3"},
        {"x = ", "error: operands of relation operator should be ofinteger, real or string type @ 3"},
        {"x > --5", "error: operands of relation operator should be ofinteger, real or string type @ 3"},
        {"name like 'a' escape", "error: String literal espected after ESCAPE @ 20"},
        {"ref is", "error: [NOT] NULL expected @ 6"},
        {"ref is not", "error: NULL expected @ 10"},
        {"x = 1 + ", "error: operands of arithmentic operator should be ofinteger or real type @ 7"},
        {"-", "error: Unary minus can be applied only to integer or real expressions @ 1"},
        {"length", "error: LENGTH function is defined only for arrays and strings @ 6"},
        {"exists i", "error: ':' expected @ 8"},
        {"start", "error: FROM expected after START @ 5"},
        {"start from", "error: FIRST, LAST or reference varaible expected @ 10"},
        {"start from first follow", "error: BY expected after FOLLOW @ 23"},
        {"start from first follow by", "error: Field name expected @ 26"},
        {"order", "error: BY expected after ORDER @ 5"},
        {"(x = 1", "error: ')' expected @ 0"},
        {"x between 1", "error: AND expected @ 0"},
        {"exists", "error: Free variable name expected @ 0"},
        {"arr[1", "error: ']' expected @ 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compile(c.text), c.expected) << c.text;
    }
}

// A fault deep inside a tree, or behind a complete one, gives every node built
// so far back exactly once: compile() counts the nodes, and the sanitizer
// build catches a node freed twice or a literal's characters lost.
TEST(Compiler, FaultsInsideATreeGiveItsNodesBack)
{
    // The faults are spread over the stages of a parse. An IN list is read completely before its
    // members are checked, so the error for 'a' in "x in ('a', 1) and flag" is placed at the "and"
    // behind the list. "ref is null !" fails in the look-ahead when the tree is already whole, and
    // the last case fails in the order clause after a finished condition.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"x in ('a', 1) and flag", "error: Expression 1 in right part of IN operator have incompatible type @ 16"},
        {"flag and (x in (1, 2.5, name))",
         "error: Expression 3 in right part of IN operator have incompatible type @ 29"},
        {"x in (1, 2, ) or flag", "error: operand expected @ 12"},
        {"(x = 1, y = 2) and flag", "error: Field not found @ 7"},
        {"(flag or (x + (1 - 'a')) = 1)",
         "error: operands of arithmentic operator should be ofinteger or real type @ 18"},
        {"string(x) || string(r) || 'a' || flag = 'b'",
         "error: operands of arithmentic operator should be ofinteger or real type @ 32"},
        {"upper(name || 1) = 'A'", "error: operands of arithmentic operator should be ofinteger or real type @ 13"},
        {"arr[x + 1][2] = 1", "error: Index can be applied only to arrays @ 10"},
        {"arr[name] = 1", "error: Index should have integer type @ 8"},
        {"refs[1].y = 1", "error: Field not found @ 8"},
        {"exists i: exists j: (arr[i] = arr[j] and name)", "error: Bad operands for AND operator @ 40"},
        {"not (x = 1 and not (r > 2 or name like 1))", "error: operands of LIKE operator should be ofstring type @ 38"},
        {"r between 1 and 'a'", "error: operand of BETWEEN operator should be of integer, real or string type @ 15"},
        {"ref is null !", "error: Invalid token '!' @ 12"},
        {"name like 'a%' escape 'b' #", "error: Invalid symbol @ 26"},
        {"x = 1 and ref.x = 1 order by y", "error: Field not found @ 28"},
    };
    for (const Case& c : cases) {
        // The node count is checked inside compile(), so a leak is reported there even when the
        // message and column match.
        EXPECT_EQ(compile(c.text), c.expected) << c.text;
    }
}

TEST(Compiler, LiteralLimits)
{
    std::string longest(4096, 'a');
    // 4096 characters are still accepted. Just the first nine characters are compared, enough to
    // see that a string comparison was built instead of an error.
    EXPECT_EQ(compile(("name = '" + longest + "'").c_str()).substr(0, 9), "(=s name ");
    std::string tooLong = "name = '" + longest + "a'";
    // The opening "name = '" takes 8 characters, so 8 + 4096 = 4104 is the offset of the first
    // character over the limit.
    EXPECT_EQ(compile(tooLong.c_str()), "error: String constant too long @ 4104");
    EXPECT_EQ(compile("x = 123456789"), "(=i x 123456789)");
    // The largest signed 64-bit value must pass through the scanner unchanged.
    EXPECT_EQ(compile("x = 9223372036854775807"), "(=i x 9223372036854775807)");
    // A number may end in its decimal point, and the exponent below may be a capital E with a
    // sign.
    EXPECT_EQ(compile("r = 1."), "(=r r 1)");
    EXPECT_EQ(compile("r = 7E-2"), "(=r r 0.07)");
    // A number cannot begin with its point: the dot at offset 4 is taken as a token of its own,
    // which is no operand.
    EXPECT_EQ(compile("x = .5"), "error: operand expected @ 4");
}

TEST(Compiler, DeeplyNestedTextsAreRefused)
{
    // Each shape is an opening part, a core and a closing part. The space in "- " matters: two
    // adjacent minus signs would start a comment, and the text would never nest.
    const char* shapes[][3] = {{"(", "x = 1", ")"}, {"- ", "x = 1", ""}, {"not ", "flag", ""}};
    for (auto& shape : shapes) {
        std::string text;
        // Far beyond the compiler's maxDepth of 400, so without that bound the recursion would be
        // 100000 levels deep.
        for (int i = 0; i < 100000; i++) {
            text += shape[0];
        }
        text += shape[1];
        // An empty closing part ends the loop at once, for the prefix operators that need nothing
        // behind the core.
        for (int i = 0; i < 100000 && *shape[2]; i++) {
            text += shape[2];
        }
        // 38 is the length of the expected text, so the column and anything else behind it are
        // left out of the comparison.
        EXPECT_EQ(compile(text.c_str()).substr(0, 38), "error: Expression is too deeply nested") << shape[0];
    }
    // No parentheses here, yet each "+ 1" puts another level on the tree. The limit therefore has
    // to cover long chains as well as nested text, or later walks over the tree would recurse too
    // deeply.
    std::string chain = "x = 0";
    for (int i = 0; i < 100000; i++) {
        chain += " + 1";
    }
    EXPECT_EQ(compile(chain.c_str()).substr(0, 38), "error: Expression is too deeply nested");
    // The same through an IN list, where each further value adds an or above the previous ones.
    std::string list = "x in (0";
    for (int i = 0; i < 100000; i++) {
        list += ", 1";
    }
    EXPECT_EQ(compile((list + ")").c_str()).substr(0, 38), "error: Expression is too deeply nested");
    // Ordinary nesting stays allowed, and parentheses leave no nodes of their own in the tree.
    EXPECT_EQ(compile("((((x = 1))))"), "(=i x 1)");
}

TEST(Compiler, ParametersAreBoundByAddress)
{
    const char* value = "first";
    dbQuery q;
    // The address of the pointer is added, not the characters, so the tree holds a load through
    // that variable instead of the literal 'first'.
    q.append("name=").add(&value);
    EXPECT_EQ(compile(q), "(=s name (param-string*))");
    int32_t limit = 5;
    dbQuery p;
    // The parameter comes before any text here, so the scan has to start on an element that is not
    // text.
    p.add(limit).append(" < x");
    EXPECT_EQ(compile(p), "(>i x (param-int4))") << "parameters are constants: mirrored to the right";
    dbQuery start;
    dbReference<Rec> from(9000);
    // A reference parameter can serve as the start point. There is no condition, so the tree is
    // just (void).
    start.append("start from ").add(from);
    EXPECT_EQ(compile(start), "(void) start 3");
    dbQuery mismatch;
    // The parameter's type is known from its query element, so an integer against a string field
    // is refused at compile time, whatever value limit holds.
    mismatch.append("name = ").add(limit);
    EXPECT_EQ(compile(mismatch), "error: operands of relation operator should be ofinteger, real or string type @ 6")
        << "the position behind the operator, in the text before the parameter";
}

TEST(Compiler, QueryElementsAreRecycled)
{
    dbQuery q("x = 1");
    q.append(" and flag");
    // Both addresses are kept because after the reset the query no longer leads to its elements.
    const dbQueryElement* first = q.elements();
    const dbQueryElement* second = first->next;
    q.reset();
    EXPECT_EQ(q.elements(), nullptr);
    EXPECT_FALSE(q.compiled());
    // The reset puts the whole chain at the front of the shared free list with its order kept.
    // Elements left there by earlier tests do not disturb the check, as the head is what counts.
    EXPECT_EQ(dbQueryElementAllocator::head(), first);
    // Reading through first is possible because a released element stays allocated on the free
    // list.
    EXPECT_EQ(first->next, second);
    // One text needs one element, so the assignment takes the head of the list, which is the
    // element the query used first.
    q = "flag";
    EXPECT_EQ(q.elements(), first) << "taken from the free list again";
}

}  // namespace
