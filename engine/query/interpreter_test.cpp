// The interpreter's rules, one condition at a time against a single record.
#include "testkit/testkit.h"
#include "zelvo/cursor.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Runs query conditions through the whole path from string to result. The fixture stores one Calc
// record, with a Probe nested in it, in a new database, and each condition is passed to a cursor's
// select. The field descriptors give the names a condition can use, so a field or method must be
// listed there before a test can mention it. A condition that holds selects the one record and a
// false one selects nothing, while arithmetic and range errors are expected to end the process.
struct Calc;

// A structure whose methods conditions call, one per result type.
struct Probe {
    int32_t n = 6;
    bool even() const { return n % 2 == 0; }
    int8_t tiny() const { return int8_t(-n); }
    int16_t small() const { return int16_t(n * 1000); }
    int32_t plain() const { return n; }
    // Widening before the shift keeps all the bits: 6 * 2^40 is 6597069766656, far beyond 32 bits.
    int64_t wide() const { return int64_t(n) << 40; }
    // 6 / 12 is exactly 0.5 in binary, so the test can compare with plain equality.
    float half() const { return float(n) / 12; }
    double third() const { return n / 3.0; }
    dbReference<Calc> nothing() const { return dbReference<Calc>(); }
    // A string method hands the caller a heap array.
    const char* label() const
    {
        std::string text = "n" + std::to_string(n);
        char* chars = new char[text.size() + 1];
        // The extra byte copies the terminator, so "n6" takes three bytes.
        memcpy(chars, text.c_str(), text.size() + 1);
        return chars;
    }

    static dbFieldDescriptor* dbDescribeFields();  // behind Calc, which `nothing` refers to
};

// The defaults here are the operands of the conditions below, so changing one changes the expected
// results.
struct Calc {
    int32_t zero = 0;
    int32_t seven = 7;
    double half = 0.5;
    const char* text = "xxabcxx";
    const char* pct = "ab%";
    dbArray<int32_t> arr;
    dbArray<int32_t> empty;
    dbArray<const char*> words;
    dbReference<Calc> none;
    Probe probe;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Calc i;
        return dbFieldList<Calc>(i)
            .field("zero", &Calc::zero)
            .field("seven", &Calc::seven)
            .field("half", &Calc::half)
            .field("text", &Calc::text)
            .field("pct", &Calc::pct)
            .field("arr", &Calc::arr)
            .field("empty", &Calc::empty)
            .field("words", &Calc::words)
            .field("none", &Calc::none)
            .field("probe", &Calc::probe)
            .list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor Calc::dbDescriptor("Calc", nullptr, sizeof(Calc), &Calc::dbDescribeFields);

dbFieldDescriptor* Probe::dbDescribeFields()
{
    static const Probe i;
    return dbFieldList<Probe>(i)
        .field("n", &Probe::n)
        .method("even", &Probe::even)
        .method("tiny", &Probe::tiny)
        .method("small", &Probe::small)
        .method("plain", &Probe::plain)
        .method("wide", &Probe::wide)
        .method("half", &Probe::half)
        .method("third", &Probe::third)
        .method("nothing", &Probe::nothing)
        .method("label", &Probe::label)
        .list();
}

class Interpreter : public testing::Test {
  protected:
    // Declared before the database so that it is destroyed after it, as members go in reverse
    // order.
    TempDir dir;
    TestDatabase db;

    void SetUp() override
    {
        // A failed assertion here makes googletest skip the test body, so no condition runs
        // without a database.
        ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
        Calc c;
        // Two elements make 0 and 1 the valid indexes and 2 the first one out of range.
        c.arr.append(3);
        c.arr.append(5);
        c.words.append("red");
        c.words.append("green");
        db.insertRecord(&Calc::dbDescriptor, &c);
        db.commit();
    }
    void TearDown() override
    {
        db.commit();
        db.close();
    }
    // True when exactly one record matches. The commit ends the cursor's transaction before the
    // next condition starts.
    bool holds(const char* condition)
    {
        dbCursor<Calc> cursor;
        uint32_t n = cursor.select(condition);
        db.commit();
        return n == 1;
    }
};

TEST_F(Interpreter, EvaluatesEachRule)
{
    // Integer arithmetic truncates toward zero, so -7 / 2 is -3 and 2 ^ -1 is 0, and it wraps at
    // 64 bits, so 2 ^ 64 is 0. On integers the logical words work bitwise: 7 and 3 is 3, 7 or 8 is
    // 15, not 0 is -1. A backslash in a pattern is an ordinary character unless an escape clause
    // names it. Inside exists, running past the end of an array ends the search instead of raising
    // an error, so the empty array gives false; the nested case needs i = j = 1, as 5 + 5 = 10.
    const char* trueConditions[] = {
        "7 / 2 = 3",
        "-7 / 2 = -3",
        "2 ^ 10 = 1024",
        "2 ^ 64 = 0",
        "2 ^ -1 = 0",
        "3 ^ -1 = 0",
        "1 ^ -5 = 1",
        "3 ^ 3 = 27",
        "2.0 ^ -1 = 0.5",
        "4.0 ^ 0.5 = 2",
        "abs(-3) = 3",
        "abs(-2.5) = 2.5",
        "string(1.5) = '1.500000'",
        "string(-3) = '-3'",
        "integer(-2.7) = -2",
        "real(seven) = 7.0",
        "'abc' in text",
        "'' in text",
        "not ('abcd' in 'abc')",
        "text like '%abc%'",
        "text like 'xx_bc%'",
        "not (text like 'abc')",
        "'' like '%'",
        "'a' like '_'",
        "not ('ab' like '_')",
        "pct like 'ab\\%' escape '\\'",
        "not ('abc' like 'ab\\%' escape '\\')",
        "'ab\\x' like 'ab\\%'",
        "'abc' || 'defgh' = 'abcdefgh'",
        "upper(text) = 'XXABCXX'",
        "lower('AbC') = 'abc'",
        "length(text) = 7",
        "length(arr) = 2",
        "text[2] = 97",
        "arr[1] = 5",
        "5 in arr",
        "not (4 in arr)",
        "'green' in words",
        "exists i: (arr[i] = 5)",
        "not (exists i: (empty[i] = 5))",
        "exists i: exists j: (arr[i] + arr[j] = 10)",
        "seven between 7 and 8",
        "not (seven between 8 and 9)",
        "'b' between 'a' and 'c'",
        "half between 0 and 1",
        "none is null",
        "current = current",
        "first = last",
        "true and not false",
        "(seven and 3) = 3",
        "(seven or 8) = 15",
        "(not 0) = -1",
        "zero = 0 or 1 / zero = 1",                     // short circuit: the division is never made
        "exists i: (zero = 1 and arr[i] = 3) or true",  // a body that never indexes ends
        // Method calls of each result type.
        "probe.even",
        "probe.tiny = -6",
        "probe.small = 6000",
        "probe.plain = seven - 1",
        "probe.wide = 6597069766656",
        "probe.half = 0.5",
        "probe.third = 2.0",
        "probe.nothing is null",
        "probe.label = 'n6'",
        "probe.label || probe.label = 'n6n6'",
    };
    for (const char* c : trueConditions) {
        EXPECT_TRUE(holds(c)) << c;
    }
}

TEST_F(Interpreter, ArithmeticAndRangeErrorsStopTheProgram)
{
    struct Case {
        const char* condition;
        const char* message;
    } cases[] = {
        {"seven / zero = 1", "Division by zero"},
        {"half / 0.0 = 1", "Division by zero"},
        {"zero ^ -1 = 0", "Raise zero to negative power"},
        {"(-8.0) ^ 0.5 > 0", "Power operator returns complex result"},
        {"0.0 ^ -1 = 1", "Raise zero to negative power"},
        {"arr[2] = 1", "Index 2 is out of range"},
        {"arr[-1] = 1", "Index -1 is out of range"},
    };
    for (const Case& c : cases) {
        // The condition runs in a child process, which must exit with code 3 and print the message
        // to stderr, so the parent's database stays open for the next case.
        EXPECT_EXIT(holds(c.condition), testing::ExitedWithCode(3), c.message) << c.condition;
    }
}

TEST_F(Interpreter, ReadingThroughANullReferenceDoesNotMatch)
{
    EXPECT_FALSE(holds("none.seven = 7"));
    // The null read makes just its own comparison fail; the right side of the or is still
    // evaluated and matches.
    EXPECT_TRUE(holds("none.seven = 7 or seven = 7"));
}

}  // namespace
