// zelvo-check as a program: a small directory seeded by firmbook-seed, damaged
// one way per case, checked by the real tool. Each case names the line the
// tool must print and its exit status; none may crash, hang or change the file.
#include "testkit/testkit.h"
#include "zelvo/metatable.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, so a comparison with the expected bytes
// fails instead of throwing.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that is closed at the end of the statement, so the bytes are in the
// file before the tool starts. Truncation matters because the damage cases reuse one path: a
// shorter image must not keep the tail of the one before.
void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

struct Outcome {
    // The exit status, 128 plus the signal number after a crash (139 for signal 11), or -1 when
    // the command could not be started.
    int status;
    std::string output;  // stdout and stderr
};

// Runs a command line under a time limit, so that a hang fails the case.
Outcome run(const std::string& command)
{
    Outcome r{-1, ""};
    // timeout ends with 124 when the limit runs out, a status that no case expects. Both output
    // streams go into one pipe, so a test finds a message wherever the tool printed it.
    FILE* p = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    // Reads to the end of the pipe before pclose waits, since a child blocked on a full pipe would
    // not end.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
        r.output.append(buf, n);
    }
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Outcome check(const std::string& file)
{
    // The quotes let the path hold spaces, but it must not hold a single quote itself.
    return run(std::string(ZELVO_CHECK_PATH) + " '" + file + "'");
}

// The bytes of a clean database file, read through its format: the header,
// the committed index and the records and objects it names.
class Image {
  public:
    // Image{seeded_} copies the seed into this member, so damage stays in the copy. The accessors
    // return references into it, which a resize or clear may leave dangling.
    std::string bytes;

    dbFileHeader& header() { return at<dbFileHeader>(0); }
    // The root that currentRoot names is the committed one; the tests reach the working root as 1
    // - currentRoot.
    dbRootRecord& committed() { return header().root[header().currentRoot]; }
    // The index is an array of 4-byte entries, so oid 100 has its entry 400 bytes behind
    // indexOffset.
    offs_t& entry(oid_t oid) { return at<offs_t>(committed().indexOffset + 4 * oid); }
    template <class T>
    T& object(oid_t oid)
    {
        // The marker bit is masked off so that internal objects such as T-tree nodes are found as
        // well as records. Nothing is checked against the file's bounds, so lookups belong before
        // the damage that would mislead them.
        return at<T>(entry(oid) & ~dbInternalObjectMarker);
    }
    dbTable& table(const char* name)
    {
        // The metatable's own row chain links the table descriptors, and a name's offset counts
        // from the start of its descriptor.
        for (oid_t t = object<dbTable>(dbMetatableId).firstRecord; t != 0; t = object<dbRecord>(t).next) {
            dbTable& desc = object<dbTable>(t);
            if (strcmp(reinterpret_cast<char*>(&desc) + desc.name.offs, name) == 0) {
                return desc;
            }
        }
        // ADD_FAILURE marks the test failed but does not leave the function, so a valid descriptor
        // is still needed to form the reference returned.
        ADD_FAILURE() << "no table " << name;
        return object<dbTable>(dbMetatableId);
    }
    oid_t tableId(const char* name) { return tableOid(table(name)); }
    dbField& field(const char* tableName, const char* fieldName)
    {
        dbTable& desc = table(tableName);
        dbField* fields = reinterpret_cast<dbField*>(reinterpret_cast<byte*>(&desc) + desc.fields.offs);
        for (uint32_t i = 0; i < desc.fields.size; i++) {
            // Unlike a table's name, a field's name has its offset counted from the field's own
            // entry, not from the descriptor.
            if (strcmp(reinterpret_cast<char*>(&fields[i]) + fields[i].name.offs, fieldName) == 0) {
                return fields[i];
            }
        }
        ADD_FAILURE() << "no field " << fieldName;
        // Gives the caller a valid reference after the failure is recorded, as table does.
        return fields[0];
    }
    // The first record of a table and one of its fields.
    oid_t first(const char* tableName) { return table(tableName).firstRecord; }
    template <class T>
    T& firstField(const char* tableName, const char* fieldName)
    {
        // The field's offset counts from the start of the record, header included. T has to match
        // how the field is stored: dbVarying for strings and arrays, oid_t for references.
        return *reinterpret_cast<T*>(&object<byte>(first(tableName)) + field(tableName, fieldName).offset);
    }

  private:
    template <class T>
    T& at(size_t pos)
    {
        return *reinterpret_cast<T*>(&bytes[pos]);
    }
    oid_t tableOid(const dbTable& desc)
    {
        // The descriptor is compared by address with what each used index entry leads to, which
        // gives its oid without relying on its contents. Oid 0 ends the chains, so the search
        // starts at 1 and 0 can stand for not found.
        for (oid_t oid = 1; oid < committed().indexUsed; oid++) {
            if (&object<dbTable>(oid) == &desc && !(entry(oid) & (dbFreeHandleMarker | dbInternalObjectMarker))) {
                return oid;
            }
        }
        return 0;
    }
};

// One seeded directory for every case: each copies it and damages the copy.
class ZelvoCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        seedDir = new TempDir;
        // cd and && need a shell, and timeout can run only a program, hence the inner sh -c. The
        // seed program writes its file into the current folder, so the command changes to the seed
        // folder first.
        Outcome seeded = run("sh -c 'cd \"" + seedDir->str() + "\" && " + FIRMBOOK_SEED_PATH + " 40'");
        // A failed assertion returns at once and leaves seeded_ empty, with the seeder's output as
        // the explanation.
        ASSERT_EQ(seeded.status, 0) << seeded.output;
        seeded_ = readFile(seedDir->path("firmbook.zdb"));
    }
    static void TearDownTestSuite()
    {
        delete seedDir;
        seedDir = nullptr;
    }
    static TempDir* seedDir;
    static std::string seeded_;
    // The test framework builds a new fixture object for each test, so each test has its own
    // folder while the seed is shared.
    TempDir dir;
};
TempDir* ZelvoCheck::seedDir = nullptr;
std::string ZelvoCheck::seeded_;

TEST_F(ZelvoCheck, SoundFileAndFilesItCannotRead)
{
    std::string file = dir.path("firmbook.zdb");
    writeFile(file, seeded_);
    Outcome sound = check(file);
    EXPECT_EQ(sound.status, 0) << sound.output;
    // The whole output is compared, so a single extra problem line fails the test. The root's
    // number is taken from the image because either of the two may be the committed one.
    EXPECT_EQ(sound.output,
              "size 4194304, committed root " + std::to_string(Image{seeded_}.header().currentRoot)
                  + ", clean\nsound\n");

    Outcome missing = check(dir.path("none.zdb"));
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_NE(missing.output.find("cannot open"), std::string::npos) << missing.output;
    // A folder can be opened for reading, so this covers the case where the open succeeds but the
    // path is no regular file.
    Outcome folder = check(dir.str());
    EXPECT_EQ(folder.status, 2) << folder.output;
    // Without a FILE argument the tool prints its usage and returns 1, which sets a wrong call
    // apart from an unreadable file.
    Outcome usage = run(ZELVO_CHECK_PATH);
    EXPECT_EQ(usage.status, 1) << usage.output;
}

TEST_F(ZelvoCheck, DirtyFileIsCheckedAsRecoveredWithoutBeingChanged)
{
    // Damages the working root alone. The committed root stays whole, and since recovery starts
    // from that one, the file must still be found sound.
    Image image{seeded_};
    image.header().dirty = 1;
    // What a crash leaves in the working root: an entry changed, more oids used.
    dbRootRecord& working = image.header().root[1 - image.header().currentRoot];
    *reinterpret_cast<offs_t*>(&image.bytes[working.indexOffset + 4 * image.first("Company")]) = 4000000;
    working.indexUsed += 5;
    std::string file = dir.path("firmbook.zdb");
    writeFile(file, image.bytes);
    Outcome r = check(file);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("left dirty (checked as recovery would leave it)"), std::string::npos) << r.output;
    // Compared with == inside EXPECT_TRUE so that a failure does not print megabytes of file
    // contents.
    EXPECT_TRUE(readFile(file) == image.bytes) << "the check changed the file";
}

TEST_F(ZelvoCheck, FileWithItsCommitLogBesideIsCheckedAsRecoveredWhateverItsFlagSays)
{
    // A power cut in a session's first write transaction: the last close's
    // clean flag and size, the file grown since, the working root's pages
    // lost, and the log beside it (created, its header not yet on the disk).
    Image image{seeded_};
    // The case depends on the flag being clean: with a dirty seed it would no longer show that the
    // log alone changes the outcome.
    ASSERT_EQ(image.header().dirty, 0u);
    dbRootRecord& working = image.header().root[1 - image.header().currentRoot];
    // A count far above the index capacity of 65536 stands for a lost page; it would be reported
    // if the working root were taken as it is.
    working.indexUsed = 0xfffffff0;
    // Grows the file from 4194304 to 8388608 bytes while its header keeps the old size. The resize
    // may move the bytes, so working must not be used after it.
    image.bytes.resize(image.bytes.size() * 2);
    std::string file = dir.path("firmbook.zdb");
    writeFile(file, image.bytes);
    // An empty log is enough, since it is its presence beside the file that counts.
    writeFile(file + "-log", "");
    Outcome r = check(file);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("left dirty (checked as recovery would leave it)"), std::string::npos) << r.output;
    EXPECT_TRUE(readFile(file) == image.bytes) << "the check changed the file";

    std::remove((file + "-log").c_str());
    // The counterpart to the check above: with the clean flag alone, the size in the header has to
    // match the file, and it does not.
    EXPECT_EQ(check(file).status, 1) << "without the log the same file is damaged";
}

TEST_F(ZelvoCheck, EachKindOfDamageIsReportedWithItsLine)
{
    struct Case {
        // Names the case in the failure messages, as all cases run in one test.
        const char* what;
        // Changes the copy in place, and may also shorten or empty it.
        std::function<void(Image&)> damage;
        std::function<std::string(Image&)> line;  // the line expected, computed from the sound image
    } cases[] = {
        {"initialized word zeroed", [](Image& i) { i.header().initialized = 0; },
         [](Image&) { return "header is not initialised"; }},
        {"first page zeroed", [](Image& i) { memset(&i.bytes[0], 0, dbPageSize); },
         [](Image&) { return "header is not initialised"; }},
        {"empty file", [](Image& i) { i.bytes.clear(); },
         [](Image&) { return "file of 0 bytes is shorter than its header"; }},
        {"truncated", [](Image& i) { i.bytes.resize(1 << 20); },
         [](Image&) { return "file size in header differs from actual file size"; }},
        {"size in the header larger than the file", [](Image& i) { i.header().size *= 2; },
         [](Image&) { return "file size in header differs from actual file size"; }},
        {"index offset beyond the file", [](Image& i) { i.committed().indexOffset = 0x7ffff000; },
         [](Image& i) {
             // 0x7ffff000 is 2147479552, far behind the end of a file of 4194304 bytes. The root's
             // number is computed because either root may be the committed one.
             return "root " + std::to_string(i.header().currentRoot)
                 + ": index array at 2147479552 (65536 entries) lies outside the file of 4194304 bytes";
         }},
        {"used count above the capacity", [](Image& i) { i.committed().indexUsed = 70000; },
         [](Image& i) {
             // 70000 is above the capacity of 65536 but small enough that the index array it
             // implies would still fit in the file, so the capacity has to be compared.
             return "root " + std::to_string(i.header().currentRoot)
                 + ": used count 70000 is out of range (capacity 65536, shadow capacity 65536)";
         }},
        {"record size larger than the file", [](Image& i) { i.object<dbRecord>(i.first("Company")).size = 0xffffffff; },
         [](Image& i) {
             // 0xffffffff is 4294967295. Added to the position in 32 bits it would wrap round to
             // one byte before the record, so the case also catches an extent check that does not
             // allow for overflow.
             oid_t r = i.first("Company");
             return "record " + std::to_string(r) + " at " + std::to_string(i.entry(r))
                 + " (4294967295 bytes) lies outside the file of 4194304 bytes";
         }},
        {"record size of zero", [](Image& i) { i.object<dbRecord>(i.first("Company")).size = 0; },
         [](Image& i) {
             // The opposite end of the range: a record holds at least its header, so a size of 0
             // must be refused before the size is used.
             oid_t r = i.first("Company");
             return "record " + std::to_string(r) + " at " + std::to_string(i.entry(r))
                 + " has the size 0, less than its header";
         }},
        {"string outside its record",
         [](Image& i) { i.firstField<dbVarying>("Company", "companyName").offs = 0x7ffffff0; },
         [](Image& i) {
             return "Company " + std::to_string(i.first("Company"))
                 + ": string companyName lies outside the record's variable part";
         }},
        {"string pointing into the record header",
         [](Image& i) { i.firstField<dbVarying>("Company", "companyName").offs = 4; },
         [](Image& i) {
             // Offset 4 lies inside the record but before its variable part, so a check of the
             // upper bound alone would let it pass.
             return "Company " + std::to_string(i.first("Company"))
                 + ": string companyName lies outside the record's variable part";
         }},
        {"array outside its record", [](Image& i) { i.firstField<dbVarying>("Nature", "companies").size = 0x10000000; },
         [](Image& i) {
             // An array's size counts elements, so 0x10000000 of them at 4 bytes each take
             // 1073741824 bytes. The offset is left as it was, and the end alone is out of range.
             return "Nature " + std::to_string(i.first("Nature"))
                 + ": array companies lies outside the record's variable part";
         }},
        {"T-tree root out of range",
         [](Image& i) { i.object<oid_t>(i.field("Company", "visitNo").tTree) = 0x00ffffff; },
         [](Image&) { return "Company: T-tree link 16777215 names no T-tree node"; }},
        {"T-tree left link out of range",
         [](Image& i) {
             // The field's tTree is not the root node itself but the oid of an object whose first
             // word holds the root's oid, hence the two lookups.
             oid_t root = i.object<oid_t>(i.field("Company", "visitNo").tTree);
             i.object<oid_t>(root) = 0x7fffffff;  // a node begins with its left link
         },
         [](Image&) { return "Company: T-tree link 2147483647 names no T-tree node"; }},
        {"T-tree node linking to itself",
         [](Image& i) {
             oid_t root = i.object<oid_t>(i.field("Company", "visitNo").tTree);
             // The link names a real node, so a range check passes and the cycle shows only when a
             // node is met for the second time.
             i.object<oid_t>(root) = root;
         },
         [](Image& i) {
             return "Company: T-tree node " + std::to_string(i.object<oid_t>(i.field("Company", "visitNo").tTree))
                 + " is reached twice (the tree has a cycle)";
         }},
        {"row chain with a cycle",
         [](Image& i) {
             oid_t r = i.first("Company");
             // The row links to itself, which a walk without a bound would follow for ever; the
             // time limit in run turns such a hang into a failure.
             i.object<dbRecord>(r).next = r;
         },
         [](Image& i) { return "Company: row chain returns to " + std::to_string(i.first("Company")) + " (a cycle)"; }},
        {"reference out of range", [](Image& i) { i.firstField<oid_t>("Company", "nature") = 0x7ffffff0; },
         [](Image& i) {
             // 0x7ffffff0 is 2147483632, an oid far beyond the index capacity of 65536.
             return "Company " + std::to_string(i.first("Company"))
                 + ": nature refers to 2147483632, which is no Nature";
         }},
        {"metatable column count 5 changed to 4", [](Image& i) { i.object<dbTable>(dbMetatableId).nColumns = 4; },
         [](Image&) { return "Metatable: 4 columns recorded, but 5 fields are at the top level"; }},
        {"table column count changed", [](Image& i) { i.table("Company").nColumns += 1; },
         [](Image& i) {
             // n is read before the damage, so the tool is expected to report n + 1 recorded and n
             // found.
             uint32_t n = i.table("Company").nColumns;
             return "table #" + std::to_string(i.tableId("Company")) + ": " + std::to_string(n + 1)
                 + " columns recorded, but " + std::to_string(n) + " fields are at the top level";
         }},
        {"field offset outside the fixed part", [](Image& i) { i.field("Company", "visitNo").offset = 200; },
         [](Image& i) {
             // Offset 200 with size 4 ends at 204, beyond the 97 bytes. As 200 is a multiple of 4,
             // the alignment is still right and the extent is what is wrong.
             return "table #" + std::to_string(i.tableId("Company"))
                 + ": field visitNo (offset 200, size 4) lies outside the fixed part of 97 bytes";
         }},
        {"field size wrong for its type", [](Image& i) { i.field("Company", "companyName").size = 4000; },
         [](Image& i) {
             return "table #" + std::to_string(i.tableId("Company"))
                 + ": field companyName of type 7 has the size 4000";
         }},
        {"field count made huge", [](Image& i) { i.table("Company").fields.size = 0x10000000; },
         [](Image& i) {
             // 0x10000000 is 268435456 entries, so the list would end far outside the record. The
             // count has to be checked before the entries are walked.
             oid_t t = i.tableId("Company");
             return "table #" + std::to_string(t) + ": descriptor record " + std::to_string(t)
                 + ": its 268435456 field entries lie outside the record";
         }},
        {"table name outside its record", [](Image& i) { i.table("Company").name.offs = 0x7fff0000; },
         [](Image& i) {
             oid_t t = i.tableId("Company");
             return "table #" + std::to_string(t) + ": descriptor record " + std::to_string(t)
                 + ": its name lies outside the record";
         }},
        {"field name inside the field entries", [](Image& i) { i.field("Company", "fax").name.offs = 0; },
         [](Image&) { return "field entry 9: its names lie outside the record"; }},
        {"string with a NUL inside its stored size (its text reads shorter)",
         [](Image& i) {
             // Puts the NUL at the third byte and leaves the stored size and the closing NUL
             // alone, so a check of the last byte alone would miss it.
             dbVarying v = i.firstField<dbVarying>("Company", "companyName");
             (&i.object<char>(i.first("Company")))[v.offs + 2] = '\0';
         },
         [](Image& i) {
             return "Company " + std::to_string(i.first("Company")) + ": string companyName of "
                 + std::to_string(i.firstField<dbVarying>("Company", "companyName").size)
                 + " bytes holds a NUL at byte 2 (its text reads shorter)";
         }},
        {"boolean byte neither 0 nor 1", [](Image& i) { i.firstField<byte>("Company", "validEmail") = 65; },
         [](Image& i) {
             return "Company " + std::to_string(i.first("Company")) + ": boolean validEmail holds 65, not 0 or 1";
         }},
        {"table name with a NUL inside",
         [](Image& i) {
             dbTable& t = i.table("Company");
             // The stored name takes 8 bytes, seven letters and a NUL. Index 3 is the p, so the
             // text would read as Com.
             reinterpret_cast<char*>(&t)[t.name.offs + 3] = '\0';
         },
         [](Image& i) {
             // Looks the table up by name, which works because line runs on the sound image; after
             // this damage the name would no longer match.
             oid_t t = i.tableId("Company");
             return "table #" + std::to_string(t) + ": descriptor record " + std::to_string(t)
                 + ": its name of 8 bytes holds a NUL inside";
         }},
        {"non-zero byte in the header page behind the header", [](Image& i) { i.bytes[100] = 7; },
         [](Image&) { return "header page holds 7 at byte 100, where the format keeps zeros"; }},
        {"unknown field type", [](Image& i) { i.field("Company", "validEmail").type = 12; },
         [](Image& i) {
             return "table #" + std::to_string(i.tableId("Company")) + ": field validEmail has the unknown type 12";
         }},
        {"string's stored size one short of its text",
         [](Image& i) { i.firstField<dbVarying>("Company", "companyName").size -= 1; },
         [](Image& i) {
             // The stored size includes the closing NUL: a text of 10 letters has size 11, and
             // with 10 the last byte counted is a letter.
             return "Company " + std::to_string(i.first("Company")) + ": string companyName of "
                 + std::to_string(i.firstField<dbVarying>("Company", "companyName").size - 1)
                 + " bytes does not end with a NUL (its stored size disagrees with its text)";
         }},
        {"string's stored size 0", [](Image& i) { i.firstField<dbVarying>("Company", "companyName").size = 0; },
         [](Image& i) {
             // A string of size 0 has no last byte, so a check reading offs + size - 1 without
             // testing for 0 would look at the byte before the string.
             return "Company " + std::to_string(i.first("Company"))
                 + ": string companyName of 0 bytes does not end with a NUL (its stored size disagrees with its text)";
         }},
        {"array at an odd offset",
         [](Image& i) {
             dbVarying& a = i.firstField<dbVarying>("Nature", "companies");
             a.size = 1;
             // One element right behind the fixed part, moved on by one byte: the extent stays
             // small, so what is left to report is the alignment.
             a.offs = i.table("Nature").fixedSize + 1;
         },
         [](Image& i) {
             return "Nature " + std::to_string(i.first("Nature")) + ": array companies at offset "
                 + std::to_string(i.table("Nature").fixedSize + 1) + " is not aligned to its elements' 4 bytes";
         }},
        {"reference to a record of another table",
         [](Image& i) { i.firstField<oid_t>("Company", "nature") = i.first("Location"); },
         [](Image& i) {
             // The oid names a real record, so a check that the target exists is not enough: its
             // table must be compared too.
             return "Company " + std::to_string(i.first("Company")) + ": nature refers to "
                 + std::to_string(i.first("Location")) + ", which is no Nature";
         }},
        {"reference to a table the file does not hold",
         [](Image& i) {
             dbField& f = i.field("Company", "nature");
             // Nature becomes Mature. The length and the closing NUL stay as they were, so the
             // name is well formed but no table has it.
             reinterpret_cast<char*>(&f)[f.tableName.offs] = 'M';
         },
         [](Image&) { return "Company: field nature refers to table Mature, which the file does not hold"; }},
        {"inverse named by a field that is no reference", [](Image& i) { i.field("Company", "nature").type = 3; },
         [](Image&) { return "Company: field nature names the inverse companies but is no reference"; }},
        {"field at an offset its type's alignment rules out", [](Image& i) { i.field("Company", "visitNo").offset += 1; },
         [](Image& i) {
             // The offset is read from the sound image, and the 1 that the damage adds is added
             // here too.
             return "table #" + std::to_string(i.tableId("Company")) + ": field visitNo of type 3 at offset "
                 + std::to_string(i.field("Company", "visitNo").offset + 1) + " is not aligned to 4 bytes";
         }},
        {"dirty flag neither 0 nor 1", [](Image& i) { i.header().dirty = 5; },
         [](Image&) { return "header's dirty flag holds 5, not 0 or 1"; }},
        {"unused bitmap oid with a next, as a page placed at 2 GB reads",
         [](Image& i) {
             // The entry goes into both roots, so it is there whichever one is committed. Oid 8000
             // has its entry 32000 bytes into each index array.
             for (const dbRootRecord& r : i.header().root) {
                 *reinterpret_cast<offs_t*>(&i.bytes[r.indexOffset + 4 * 8000]) = 0x80001001;
             }
         },
         [](Image& i) {
             return "root " + std::to_string(i.header().currentRoot) + ": unused bitmap oid 8000 has the entry 0x80001001";
         }},
    };
    for (const Case& c : cases) {
        Image image{seeded_};
        // The expected line has to come first: several kinds of damage, such as a zeroed first
        // page or an emptied file, break the lookups it uses.
        std::string expected = c.line(image);
        c.damage(image);
        std::string file = dir.path("firmbook.zdb");
        writeFile(file, image.bytes);
        Outcome r = check(file);
        EXPECT_EQ(r.status, 1) << c.what << ":\n" << r.output;
        // The added line end makes expected match up to the end of a line, while text before it
        // and further problem lines are allowed, since one kind of damage can break several rules.
        EXPECT_NE(r.output.find(expected + "\n"), std::string::npos)
            << c.what << ": expected \"" << expected << "\" in\n"
            << r.output;
        EXPECT_NE(r.output.find("NOT SOUND\n"), std::string::npos) << c.what;
        // Damage must not lead the tool to repair or rewrite the file, so the bytes are compared
        // after each case.
        EXPECT_TRUE(readFile(file) == image.bytes) << c.what << ": the check changed the file";
    }
}

}  // namespace
