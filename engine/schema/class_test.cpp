// Field and table descriptors: layout, attributes, and the record format.
#include "schema/changedkeys.h"
#include "zelvo/class.h"
#include "zelvo/datetime.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

struct OneInt {
    int32_t x = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const OneInt i;
        return dbFieldList<OneInt>(i).field("x", &OneInt::x).list();
    }
};

struct TwoStrings {
    const char* a = "";
    const char* b = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const TwoStrings i;
        return dbFieldList<TwoStrings>(i).field("a", &TwoStrings::a).field("b", &TwoStrings::b).list();
    }
};

struct StringAndRefs {
    const char* s = "";
    dbArray<dbReference<StringAndRefs>> refs;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const StringAndRefs i;
        return dbFieldList<StringAndRefs>(i).field("s", &StringAndRefs::s).field("refs", &StringAndRefs::refs).list();
    }
    static dbTableDescriptor dbDescriptor;
};

// The date lies at object offset 0 and record offset 12, right behind the header, so both layouts
// agree and its methods take the fast variant.
struct DateFirst {
    dbDateTime when;
    const char* note = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const DateFirst i;
        return dbFieldList<DateFirst>(i).field("when", &DateFirst::when).field("note", &DateFirst::note).list();
    }
};

struct NoteFirst {  // stored in another order than the members: the date moves
    dbDateTime when;
    const char* note = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const NoteFirst i;
        return dbFieldList<NoteFirst>(i).field("note", &NoteFirst::note).field("when", &NoteFirst::when).list();
    }
};

// An array of structures that hold strings: element-relative offsets.
struct Item {
    // In a record an element takes 12 bytes, the 8-byte string slot and the count. With 8-byte
    // pointers the object takes 16, so elements are rebuilt when unpacked.
    const char* label = "";
    int32_t count = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Item i;
        return dbFieldList<Item>(i).field("label", &Item::label).field("count", &Item::count).list();
    }
};

// The slots of customer and items end at byte 28, so total is moved to 32 for its alignment and
// the fixed part is 40 bytes.
struct Order {
    const char* customer = "";
    dbArray<Item> items;
    double total = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Order i;
        return dbFieldList<Order>(i)
            .field("customer", &Order::customer)
            .field("items", &Order::items)
            .field("total", &Order::total)
            .list();
    }
};

// The type that optimize() is expected to put in place of the unpacking trampoline; the tests look
// for it with dynamic_cast.
typedef dbMethodFastTrampoline<dbDateTime, int> FastDateMethod;

// Without a template the descriptor joins the chain of declared tables, so callers hold it in a
// unique_ptr: its destructor takes it off again.
template <class T>
dbTableDescriptor* describe(const char* name)
{
    return new dbTableDescriptor(name, nullptr, sizeof(T), &T::dbDescribeFields, nullptr, false);
}

TEST(Layout, OneIntegerMakesA16ByteRecord)
{
    std::unique_ptr<dbTableDescriptor> t(describe<OneInt>("OneInt"));
    // 12 bytes of header and 4 of integer.
    EXPECT_EQ(t->fixedSize, 16u);
    EXPECT_EQ(t->firstColumn->storedOffset, 12u);
    EXPECT_EQ(t->nColumns, 1u);
    EXPECT_EQ(t->nFields, 1u);
}

TEST(Layout, StringsTakeEightBytesAndVariableSpace)
{
    std::unique_ptr<dbTableDescriptor> t(describe<TwoStrings>("TwoStrings"));
    // 12 + 2 * 8. The texts follow the slots with their NULs counted, so "ab" fills 28 to 30 and
    // the empty string still takes byte 31.
    EXPECT_EQ(t->fixedSize, 28u);
    TwoStrings obj;
    obj.a = "ab";
    obj.b = "";
    size_t size = dbTableDescriptor::recordSize(t->firstColumn, reinterpret_cast<byte*>(&obj), t->fixedSize);
    EXPECT_EQ(size, 28u + 3 + 1);
    std::vector<byte> rec(size);
    EXPECT_EQ(dbTableDescriptor::packRecord(t->firstColumn, rec.data(), reinterpret_cast<byte*>(&obj), t->fixedSize),
              size);
    const dbVarying* slots = reinterpret_cast<const dbVarying*>(rec.data() + 12);
    EXPECT_EQ(slots[0].offs, 28u);
    EXPECT_EQ(slots[0].size, 3u);
    EXPECT_EQ(slots[1].offs, 31u);
    EXPECT_EQ(slots[1].size, 1u);
    TwoStrings back;
    // Leaves back pointing into rec, so rec must outlive it.
    dbTableDescriptor::unpackRecord(t->firstColumn, reinterpret_cast<byte*>(&back), rec.data());
    EXPECT_STREQ(back.a, "ab");
    EXPECT_STREQ(back.b, "");
    EXPECT_EQ(back.a, reinterpret_cast<const char*>(rec.data() + 28)) << "strings point into the record";
}

TEST(Layout, ArrayOfReferencesIsAlignedBehindAString)
{
    std::unique_ptr<dbTableDescriptor> t(describe<StringAndRefs>("StringAndRefs"));
    EXPECT_EQ(t->fixedSize, 28u);
    EXPECT_EQ(t->nFields, 3u) << "the array's element is a field too";
    // The list runs depth first: s, refs, then its element. The element of a string is not a field
    // of the table and does not appear.
    EXPECT_EQ(t->allFields->nextInTable->nextInTable->qualifiedName, "refs[]");
    StringAndRefs obj;
    obj.s = "hello";
    obj.refs.append(dbReference<StringAndRefs>(9001));
    obj.refs.append(dbReference<StringAndRefs>(9002));
    obj.refs.append(dbReference<StringAndRefs>(9003));
    const byte* o = reinterpret_cast<byte*>(&obj);
    size_t size = dbTableDescriptor::recordSize(t->firstColumn, o, t->fixedSize);
    // 28 fixed bytes and "hello" with its NUL end at 34. The oids need a multiple of 4, so they
    // start at 36, and three of them end at 48.
    EXPECT_EQ(size, 48u);
    // Aligned because the oids and slots are read from it through casts.
    alignas(16) byte rec[64] = {};
    dbTableDescriptor::packRecord(t->firstColumn, rec, o, t->fixedSize);
    const dbVarying* slots = reinterpret_cast<const dbVarying*>(rec + 12);
    EXPECT_EQ(slots[0].offs, 28u);
    EXPECT_EQ(slots[1].offs, 36u);
    EXPECT_EQ(slots[1].size, 3u);
    EXPECT_EQ(reinterpret_cast<const oid_t*>(rec + 36)[2], 9003u);

    StringAndRefs back;
    dbTableDescriptor::unpackRecord(t->firstColumn, reinterpret_cast<byte*>(&back), rec);
    ASSERT_EQ(back.refs.length(), 3u);
    EXPECT_EQ(back.refs[0].getOid(), 9001u);
    // Equal addresses prove that nothing was copied. A reference takes 4 bytes in both forms, so
    // the element keeps SameLayout.
    EXPECT_EQ(static_cast<void*>(back.refs.elements()), static_cast<void*>(rec + 36))
        << "same-layout arrays point into the record";
}

TEST(Layout, ArraysOfStructuresWithStringsRoundTrip)
{
    std::unique_ptr<dbTableDescriptor> t(describe<Order>("Order"));
    Order obj;
    obj.customer = "Acme";
    obj.total = 12.5;
    obj.items.resize(3);
    // The empty label checks an element whose text is a lone NUL.
    const char* labels[] = {"bolts", "", "a longer label"};
    for (int i = 0; i < 3; i++) {
        obj.items[i].label = labels[i];
        obj.items[i].count = i * 10;
    }
    const byte* o = reinterpret_cast<byte*>(&obj);
    size_t size = dbTableDescriptor::recordSize(t->firstColumn, o, t->fixedSize);
    // The slack lies behind the record; packRecord must still end exactly at the size that
    // recordSize foretold.
    std::vector<byte> rec(size + 16);
    size_t end = dbTableDescriptor::packRecord(t->firstColumn, rec.data(), o, t->fixedSize);
    EXPECT_EQ(end, size);
    for (int round = 0; round < 2; round++) {  // a second unpack frees the first one's elements
        Order back;
        dbTableDescriptor::unpackRecord(t->firstColumn, reinterpret_cast<byte*>(&back), rec.data());
        EXPECT_STREQ(back.customer, "Acme");
        EXPECT_EQ(back.total, 12.5);
        ASSERT_EQ(back.items.length(), 3u);
        for (int i = 0; i < 3; i++) {
            EXPECT_STREQ(back.items[i].label, labels[i]);
            EXPECT_EQ(back.items[i].count, i * 10);
        }
        // Unpacks over an object that already owns elements; its destructor then releases the new
        // ones, so both ways of giving elements up are taken.
        dbTableDescriptor::unpackRecord(t->firstColumn, reinterpret_cast<byte*>(&back), rec.data());
    }
}

struct Flagged {
    bool flag = false;
    int32_t n = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Flagged i;
        return dbFieldList<Flagged>(i).field("flag", &Flagged::flag).field("n", &Flagged::n).list();
    }
};

TEST(Layout, ABooleanByteOtherThanZeroOrOneUnpacksAsTrue)
{
    std::unique_ptr<dbTableDescriptor> t(describe<Flagged>("Flagged"));
    Flagged obj;
    obj.n = 7;
    std::vector<byte> rec(t->fixedSize);
    dbTableDescriptor::packRecord(t->firstColumn, rec.data(), reinterpret_cast<byte*>(&obj), t->fixedSize);
    // flag is at byte 12, alone before the padding that puts n at 16.
    EXPECT_EQ(rec[t->firstColumn->storedOffset], 0);
    rec[t->firstColumn->storedOffset] = 65;  // damage
    Flagged back;
    dbTableDescriptor::unpackRecord(t->firstColumn, reinterpret_cast<byte*>(&back), rec.data());
    byte stored;
    // Copied out as a byte, because reading a bool that holds 65 would be undefined and might
    // still look true.
    memcpy(&stored, &back.flag, 1);
    EXPECT_EQ(stored, 1) << "the member holds a valid bool";
    EXPECT_EQ(back.n, 7);
}

TEST(Layout, DateTimeIsAFourByteStructureWhoseMethodsShareItsOffset)
{
    std::unique_ptr<dbTableDescriptor> t(describe<NoteFirst>("NoteFirst"));
    dbFieldDescriptor* when = t->firstColumn->nextSibling;
    EXPECT_EQ(when->type, unsigned(dbField::tpStructure));
    EXPECT_EQ(when->storedSize, 4u);
    EXPECT_EQ(when->alignment, 4u);
    // The note's slot fills 12 to 19, so the date follows at 20, while the object has it at 0 and
    // 12 would be needed to match.
    EXPECT_EQ(when->storedOffset, 20u);
    dbFieldDescriptor* stamp = when->components;
    // Methods follow the fields in the ring, so stamp's neighbour is the first method.
    dbFieldDescriptor* year = stamp->nextSibling;
    EXPECT_EQ(year->type, unsigned(dbField::tpMethodInt4));
    EXPECT_EQ(year->storedOffset, stamp->storedOffset);
    EXPECT_EQ(year->qualifiedName, "when.year");
    EXPECT_EQ(stamp->indexKinds, 0u) << "the enclosing field has no index, so neither has stamp";
    EXPECT_EQ(dynamic_cast<FastDateMethod*>(year->method.get()), nullptr)
        << "the date does not lie where the object has it: the unpacking variant";

    std::unique_ptr<dbTableDescriptor> fast(describe<DateFirst>("DateFirst"));
    dbFieldDescriptor* fastYear = fast->firstColumn->components->nextSibling;
    EXPECT_NE(dynamic_cast<FastDateMethod*>(fastYear->method.get()), nullptr);

    // Both variants compute the same value from a stored record.
    alignas(16) byte rec[32] = {};
    dbDateTime d(2001, 3, 15);
    // One buffer serves both descriptors: 12 is where DateFirst keeps the stamp, 20 where
    // NoteFirst does.
    memcpy(rec + 12, &d.stamp, 4);
    memcpy(rec + 20, &d.stamp, 4);
    int slowYear = 0, fastYearValue = 0, dow = 0, doy = 0;
    year->method->invoke(rec, &slowYear);
    fastYear->method->invoke(rec, &fastYearValue);
    // Reached by position in the ring: three steps from year is the day of the year, four the day
    // of the week. Reordering the methods of dbDateTime breaks these lines.
    year->nextSibling->nextSibling->nextSibling->nextSibling->method->invoke(rec, &dow);
    year->nextSibling->nextSibling->nextSibling->method->invoke(rec, &doy);
    EXPECT_EQ(slowYear, 2001);
    EXPECT_EQ(fastYearValue, 2001);
    // Days count from Sunday as 1.
    EXPECT_EQ(dow, 5) << "2001-03-15 was a Thursday";
    // 31 + 28 + 15.
    EXPECT_EQ(doy, 74);
}

TEST(Layout, DateTimeWithoutADateDoesNotFail)
{
    dbDateTime none;
    EXPECT_FALSE(none.isValid());
    // Whatever the parts are, asking for them must work.
    int parts[] = {none.year(),      none.month(), none.day(),    none.dayOfYear(),
                   none.dayOfWeek(), none.hour(),  none.minute(), none.second()};
    EXPECT_GE(parts[1], 0);
    EXPECT_EQ(dbDateTime(1900, 1, 1).isValid(), false) << "before 1901 cannot be represented in 32 bits";
}

// The ring starts with a method, leaving it no earlier field whose offset it could take.
struct MethodFirst {
    int32_t x = 0;
    int32_t get() const { return x; }
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const MethodFirst i;
        return dbFieldList<MethodFirst>(i).method("get", &MethodFirst::get).field("x", &MethodFirst::x).list();
    }
};

// An array field carries ComponentOfArray itself, so asking for an index on it trips the assertion
// in computeLayout.
struct IndexedArray {
    dbArray<int32_t> values;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const IndexedArray i;
        return dbFieldList<IndexedArray>(i).field("values", &IndexedArray::values, Indexed).list();
    }
};

// b is left out on purpose: the described part ends at 4 and the class at 8.
struct HalfDescribed {
    int32_t a = 0;
    int32_t b = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const HalfDescribed i;
        return dbFieldList<HalfDescribed>(i).field("a", &HalfDescribed::a).list();
    }
};

TEST(Layout, FaultyDescriptionsStopTheProgram)
{
    // Both constructors run in a child process, which must exit with code 3. The dot in
    // engine.class stands for the backslash of DB_SOURCE_UNIT, which would need escaping in the
    // pattern.
    EXPECT_EXIT(describe<MethodFirst>("MethodFirst"), testing::ExitedWithCode(3),
                "Assertion failed: \\(\\(void\\)\"Not empty record\", field != first\\), file engine.class");
    EXPECT_EXIT(describe<IndexedArray>("IndexedArray"), testing::ExitedWithCode(3),
                "Assertion failed: !\\(fd->attr & dbFieldDescriptor::ComponentOfArray\\)");
}

TEST(Layout, UndescribedMembersOnlyWarn)
{
    // Started before the table is built, as the warning comes from the constructor.
    testing::internal::CaptureStderr();
    std::unique_ptr<dbTableDescriptor> t(describe<HalfDescribed>("HalfDescribed"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: may be not all fields of the class 'HalfDescribed' were described\n");
    // The table stays usable with a alone: 12 + 4.
    EXPECT_EQ(t->fixedSize, 16u);
}

// Ten plain fields, to give a table more fields than one word of the
// changed-key set holds.
struct Ten {
    int32_t f0 = 0, f1 = 0, f2 = 0, f3 = 0, f4 = 0, f5 = 0, f6 = 0, f7 = 0, f8 = 0, f9 = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Ten i;
        return dbFieldList<Ten>(i)
            .field("f0", &Ten::f0)
            .field("f1", &Ten::f1)
            .field("f2", &Ten::f2)
            .field("f3", &Ten::f3)
            .field("f4", &Ten::f4)
            .field("f5", &Ten::f5)
            .field("f6", &Ten::f6)
            .field("f7", &Ten::f7)
            .field("f8", &Ten::f8)
            .field("f9", &Ten::f9)
            .list();
    }
};

struct Span {
    int32_t from = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Span i;
        // The Indexed here counts only together with the Indexed on the field that holds the Span.
        return dbFieldList<Span>(i).field("from", &Span::from, Indexed).list();
    }
};

// Numbers run depth first: key, name, other, span and span.from take 0 to 4, each Ten takes 11
// (itself and its fields), and late gets 5 + 7 * 11 = 82. That is bit 18 of the first word in
// `more`.
struct Keyed {
    int32_t key = 0;
    const char* name = "";
    int32_t other = 0;
    Span span;  // its field is a T-tree key
    Ten t0, t1, t2, t3, t4, t5, t6;
    double late = 0;  // a T-tree key behind the first 64 fields
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Keyed i;
        return dbFieldList<Keyed>(i)
            .field("key", &Keyed::key, Indexed)
            .field("name", &Keyed::name, Hashed)
            .field("other", &Keyed::other)
            .field("span", &Keyed::span, Indexed)
            .field("t0", &Keyed::t0)
            .field("t1", &Keyed::t1)
            .field("t2", &Keyed::t2)
            .field("t3", &Keyed::t3)
            .field("t4", &Keyed::t4)
            .field("t5", &Keyed::t5)
            .field("t6", &Keyed::t6)
            .field("late", &Keyed::late, Indexed)
            .list();
    }
};

TEST(ChangedKeys, AreCollectedPerUpdateAndLeaveTheDescriptorsAlone)
{
    std::unique_ptr<dbTableDescriptor> t(describe<Keyed>("Keyed"));
    // Otherwise late could fall into the first word and the words behind it would go untested.
    ASSERT_GT(t->nFields, 64u);
    std::vector<uint32_t> attrs;
    // A snapshot, to show below that collect stores nothing in the descriptors, which other
    // updates share.
    for (dbFieldDescriptor* fd = t->allFields; fd != nullptr; fd = fd->nextInTable) {
        attrs.push_back(fd->attr);
    }
    Keyed stored;
    stored.key = 5;
    stored.name = "x";
    std::vector<byte> rec(
        dbTableDescriptor::recordSize(t->firstColumn, reinterpret_cast<byte*>(&stored), t->fixedSize));
    dbTableDescriptor::packRecord(t->firstColumn, rec.data(), reinterpret_cast<byte*>(&stored), t->fixedSize);

    struct Case {
        const char* change;
        std::function<void(Keyed&)> apply;
        const char* changed;  // the qualified names of the changed keys
    } cases[] = {
        {"none", [](Keyed&) {}, ""},
        {"plain fields",
         [](Keyed& k) {
             // Neither field has an index, nor does t3 lend one, so these changes must not be
             // reported.
             k.other = 7;
             k.t3.f4 = 1;
         },
         ""},
        {"the hashed string", [](Keyed& k) { k.name = "y"; }, "name "},
        {"the T-tree integer", [](Keyed& k) { k.key = 6; }, "key "},
        {"a key inside a structure", [](Keyed& k) { k.span.from = 2; }, "span.from "},
        {"a key behind 64 fields", [](Keyed& k) { k.late = 0.5; }, "late "},
        {"all keys",
         [](Keyed& k) {
             k.key = 6;
             k.name = "y";
             k.span.from = 2;
             k.late = 0.5;
         },
         "key name span.from late "},
    };
    for (const Case& c : cases) {
        // A member-wise copy: name still points to the same text unless the case replaces it.
        Keyed obj = stored;
        c.apply(obj);
        // A fresh set for each case, as nothing here clears one.
        dbChangedKeys keys(t->nFields);
        keys.collect(t->firstColumn, rec.data(), reinterpret_cast<byte*>(&obj));
        std::string names;
        // Walks the list in field order, which fixes the order of names in the expected text; each
        // name ends in a space.
        for (dbFieldDescriptor* fd = t->allFields; fd != nullptr; fd = fd->nextInTable) {
            if (keys.contains(fd)) {
                names += fd->qualifiedName + " ";
            }
        }
        EXPECT_EQ(names, c.changed) << c.change;
    }
    std::vector<uint32_t> after;
    for (dbFieldDescriptor* fd = t->allFields; fd != nullptr; fd = fd->nextInTable) {
        after.push_back(fd->attr);
    }
    EXPECT_EQ(after, attrs);
}

}  // namespace

// Defined outside the unnamed namespace, which C++ allows in the scope that encloses it. It is
// built during static initialization and, under another name, stands beside the descriptor that
// the StringAndRefs test makes for itself.
dbTableDescriptor StringAndRefs::dbDescriptor("StringAndRefsTable", nullptr, sizeof(StringAndRefs),
                                              &StringAndRefs::dbDescribeFields);
