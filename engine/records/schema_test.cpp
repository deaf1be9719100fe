// Matching declared tables against the stored schema at open, and converting
// stored records when a class changes.
#include "storage/lock.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starting layout that fill() writes. The other structs each change one thing about it, and
// Session binds them all to the stored name "Evo", so opening with another struct looks like a
// changed class.
struct V1 {
    int32_t a = 0;
    const char* s = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const V1 i;
        return dbFieldList<V1>(i).field("a", &V1::a).field("s", &V1::s).list();
    }
};

struct V2 {  // gains a member
    int32_t a = 0;
    const char* s = "";
    int32_t b = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const V2 i;
        return dbFieldList<V2>(i).field("a", &V2::a).field("s", &V2::s).field("b", &V2::b).list();
    }
};

struct Real {  // a becomes a real
    double a = 0;
    const char* s = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Real i;
        return dbFieldList<Real>(i).field("a", &Real::a).field("s", &Real::s).list();
    }
};

struct Narrow {  // and back to an integer
    int32_t a = 0;
    const char* s = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Narrow i;
        return dbFieldList<Narrow>(i).field("a", &Narrow::a).field("s", &Narrow::s).list();
    }
};

struct Dropped {  // loses s
    int32_t a = 0;
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Dropped i;
        return dbFieldList<Dropped>(i).field("a", &Dropped::a).list();
    }
};

// Declares the same members as V1, so the index on a is the only difference that matching can
// find.
struct Keyed {  // a gains a T-tree
    int32_t a = 0;
    const char* s = "";
    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Keyed i;
        return dbFieldList<Keyed>(i).field("a", &Keyed::a, Indexed).field("s", &Keyed::s).list();
    }
};

// Opens the database with one version of the class "Evo" bound to it.
class Session {
  public:
    // Returns a Session even when the open fails, so callers must test opened first. The table
    // descriptor is attached to the database before the open, because that is when declared and
    // stored classes are matched. A database passed in must outlive the session.
    template <class T>
    static std::unique_ptr<Session> open(const std::string& file, TestDatabase* db = nullptr)
    {
        auto s = std::make_unique<Session>();
        s->db = db != nullptr ? db : &s->ownDb;
        s->table = std::make_unique<dbTableDescriptor>("Evo", s->db, sizeof(T), &T::dbDescribeFields);
        s->opened = s->db->open("evo", file.c_str());
        return s;
    }
    // A refused open is not closed again. The body runs before the members are destroyed, so the
    // descriptor still exists during close().
    ~Session()
    {
        if (opened) {
            db->close();
        }
    }
    // T must be the class this session was opened with: the columns carry that struct's layout,
    // and another T would be filled by the wrong offsets.
    template <class T>
    T fetch(oid_t oid)
    {
        T obj;
        dbTableDescriptor::unpackRecord(table->firstColumn, reinterpret_cast<byte*>(&obj), db->getRecord(oid));
        return obj;
    }
    // The descriptor record kept in the file, as opposed to table, which describes the struct in
    // this program.
    dbTable* stored() { return reinterpret_cast<dbTable*>(db->getRecord(table->tableId)); }

    // Declared before table so that it is destroyed after it; the descriptor was built with a
    // pointer to this database.
    TestDatabase ownDb;
    TestDatabase* db;
    std::unique_ptr<dbTableDescriptor> table;
    bool opened = false;
};

class Schema : public testing::Test {
  protected:
    // Must stay ahead of file, whose initializer calls dir.path().
    TempDir dir;
    std::string file = dir.path("evo.zdb");
    // Filled in the order of the values in fill(). Tests use these oids after reopening with
    // another class, so conversion has to keep each record's oid.
    std::vector<oid_t> oids;

    // Three records a = -7, 0, 41 with strings.
    void fill()
    {
        // The session ends with this function, so the test's next open finds the file committed
        // and without a user.
        auto s = Session::open<V1>(file);
        ASSERT_TRUE(s->opened);
        const int32_t values[] = {-7, 0, 41};
        const char* texts[] = {"minus seven", "", "forty-one"};
        for (int i = 0; i < 3; i++) {
            V1 v;
            v.a = values[i];
            v.s = texts[i];
            oids.push_back(s->db->insertRecord(s->table.get(), &v));
        }
        s->db->commit();
    }
};

TEST_F(Schema, ReopeningWithTheSameClassesChangesNothing)
{
    fill();
    auto s = Session::open<V1>(file);
    ASSERT_TRUE(s->opened);
    const dbFileHeader* h = s->db->getHeader();
    uint32_t root = h->currentRoot;
    ASSERT_TRUE(s->db->beginTransaction(false));
    EXPECT_EQ(s->stored()->nRows, 3u);
    EXPECT_EQ(s->fetch<V1>(oids[2]).a, 41);
    s->db->commit();
    EXPECT_EQ(h->currentRoot, root) << "matching committed nothing";
}

TEST_F(Schema, AddedMemberConvertsEveryRecord)
{
    fill();
    auto s = Session::open<V2>(file);
    ASSERT_TRUE(s->opened);
    ASSERT_TRUE(s->db->beginTransaction(false));
    // 28 is a 12-byte record header plus 4 for a, 8 for the string's size and offset, and 4 for b.
    EXPECT_EQ(s->stored()->fixedSize, 28u);
    EXPECT_EQ(s->stored()->fields.size, 3u);
    V2 v = s->fetch<V2>(oids[0]);
    EXPECT_EQ(v.a, -7);
    EXPECT_STREQ(v.s, "minus seven");
    EXPECT_EQ(v.b, 0);
    EXPECT_STREQ(s->fetch<V2>(oids[1]).s, "");
    EXPECT_EQ(s->fetch<V2>(oids[2]).a, 41);
    s->db->commit();
    EXPECT_EQ(checkDatabase(*s->db), "");
}

TEST_F(Schema, NumbersConvertLikeTheLanguageDoes)
{
    fill();
    {
        // This scope closes the Real session before Narrow is opened; a changed class is converted
        // only for a first user, not for one that joins.
        auto s = Session::open<Real>(file);
        ASSERT_TRUE(s->opened);
        ASSERT_TRUE(s->db->beginTransaction(true));
        EXPECT_EQ(s->fetch<Real>(oids[0]).a, -7.0);
        EXPECT_EQ(s->fetch<Real>(oids[2]).a, 41.0);
        Real r = s->fetch<Real>(oids[0]);
        // A negative fraction tells truncation from rounding down: -2.7 must become -2, where a
        // floor would give -3.
        r.a = -2.7;
        s->db->updateRecord(oids[0], s->table.get(), &r);
        r = s->fetch<Real>(oids[2]);
        r.a = 1e12;  // beyond 32 bits: the low-order bytes of the 64-bit truncation
        s->db->updateRecord(oids[2], s->table.get(), &r);
        s->db->commit();
    }
    auto s = Session::open<Narrow>(file);
    ASSERT_TRUE(s->opened);
    ASSERT_TRUE(s->db->beginTransaction(false));
    EXPECT_EQ(s->fetch<Narrow>(oids[0]).a, -2) << "truncated toward zero";
    // 1e12 modulo 2^32 is 3567587328, which reads as -727379968 in a signed 32-bit integer.
    EXPECT_EQ(s->fetch<Narrow>(oids[2]).a, int32_t(int64_t(1e12)));
    EXPECT_STREQ(s->fetch<Narrow>(oids[0]).s, "minus seven");
    s->db->commit();
    EXPECT_EQ(checkDatabase(*s->db), "");
}

TEST_F(Schema, RemovingAMemberOfANonEmptyTableStopsTheProgram)
{
    fill();
    // The open runs in a forked child, so its exit with code 3 leaves the test process running.
    // The text is a pattern searched for in the child's stderr.
    EXPECT_EXIT(Session::open<Dropped>(file), testing::ExitedWithCode(3),
                "\"field can be removed only from empty table\", nFields==nMatches");
}

TEST_F(Schema, NewIndexIsBuiltByTheFirstUserAndRefusedToAJoiningOne)
{
    fill();
    Pipe toParent, toChild;
    pid_t child = forkChild([&] {
        auto s = Session::open<V1>(file);
        toParent.send(s->opened ? 1 : 0);
        uint32_t done;
        // Blocks with the session still open, so the parent's attempt is a joining one. Returning
        // afterwards destroys the session and closes the database.
        toChild.receive(done);
        return 0;
    });
    uint32_t opened = 0;
    ASSERT_TRUE(toParent.receive(opened));
    ASSERT_EQ(opened, 1u);
    {
        testing::internal::CaptureStderr();
        auto s = Session::open<Keyed>(file);
        EXPECT_FALSE(s->opened);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to alter indices with active applications\n");
    }
    toChild.send(1);
    // Waiting for the exit, not just sending the signal, makes the next open the first user, which
    // may build the index.
    EXPECT_EQ(waitChild(child), 0);

    auto s = Session::open<Keyed>(file);
    ASSERT_TRUE(s->opened);
    EXPECT_NE(s->table->indexedList, nullptr);
    EXPECT_NE(s->table->indexedList->tTree, 0u);
    ASSERT_TRUE(s->db->beginTransaction(false));
    // Reads the field entries 48 bytes into the descriptor record; entry 0 is a, the first field
    // declared. The stored tree must be the one the program's descriptor uses.
    EXPECT_EQ(reinterpret_cast<dbField*>(reinterpret_cast<byte*>(s->stored()) + 48)[0].tTree,
              s->table->indexedList->tTree);
    s->db->commit();
    EXPECT_EQ(checkDatabase(*s->db), "");
}

// The shared-memory segment of the database file, in /dev/shm.
std::string segmentOf(const std::string& file)
{
    // The segment is named after the file's device and inode numbers in hexadecimal, so the file
    // must exist when this is called.
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    char name[96];
    snprintf(name, sizeof name, "/dev/shm/zelvo-%lx-%lx", (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    return name;
}

// The refusal comes after the joining open took the write lock to read the
// schema. The refused process runs on, holding nothing: the other one writes
// at once and sees the counters as if the refused open had never been, and
// the segment goes with the last user.
TEST_F(Schema, ChangedClassIsRefusedToAJoiningProcessThatThenHoldsNothing)
{
    fill();
    Pipe toParent, toChild;
    pid_t child = forkChild([&] {
        auto s = Session::open<V1>(file);
        toParent.send(s->opened ? 1 : 0);
        uint32_t go;
        toChild.receive(go);
        V1 v;
        v.a = 5;
        // Needs the write lock, so it would block here if the refused open had kept it.
        bool stored = s->db->insertRecord(s->table.get(), &v) != 0;
        s->db->commit();
        const dbMonitor* m = s->db->getMonitor();
        toParent.send(stored ? 1 : 0);
        // Sent after the commit, so the child's own lock is no longer counted. The order must
        // match names in the parent.
        for (int32_t n : {int32_t(m->nUsers), int32_t(m->nReaders), int32_t(m->nWriters), int32_t(m->nWaitReaders),
                          int32_t(m->nWaitWriters), int32_t(m->waitForUpgrade)}) {
            toParent.send(uint32_t(n));
        }
        // Keeps the child attached as the last user while the parent checks that the segment
        // exists.
        toChild.receive(go);
        return 0;
    });
    uint32_t opened = 0;
    ASSERT_TRUE(toParent.receive(opened));
    ASSERT_EQ(opened, 1u);
    testing::internal::CaptureStderr();
    auto s = Session::open<V2>(file);
    EXPECT_FALSE(s->opened);
    EXPECT_FALSE(s->db->holdsLock());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Incompatible class definition in application\n");

    toChild.send(1);
    uint32_t stored = 0;
    if (!toParent.receive(stored)) {
        // Ends the blocked child, which would otherwise outlive the failed test.
        killChild(child);
        FAIL() << "the other process waits for a lock the refused open kept";
    }
    EXPECT_EQ(stored, 1u);
    const char* names[] = {"nUsers", "nReaders", "nWriters", "nWaitReaders", "nWaitWriters", "waitForUpgrade"};
    for (int i = 0; i < 6; i++) {
        // Starts at a value no check expects, so a failed receive cannot pass for a count of zero.
        uint32_t n = ~0u;
        EXPECT_TRUE(toParent.receive(n));
        // Only the child counts as a user, although the refused session object s is still alive
        // here.
        EXPECT_EQ(n, i == 0 ? 1u : 0u) << names[i];
    }
    std::string segment = segmentOf(file);
    // Shows that the computed name is right; with a wrong name the later check for absence would
    // pass without proving anything.
    EXPECT_EQ(access(segment.c_str(), F_OK), 0);
    toChild.send(1);
    EXPECT_EQ(waitChild(child), 0);
    EXPECT_NE(access(segment.c_str(), F_OK), 0) << "the last user left " << segment;
}

}  // namespace
