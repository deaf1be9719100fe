#include "testkit/damagekit.h"

#include "zelvo/cursor.h"
#include "zelvo/database.h"
#include "storage/store.h"

#include <cstdio>
#include <cstdlib>

dbFieldDescriptor* DamageItem::dbDescribeFields()
{
    static const DamageItem i;
    return dbFieldList<DamageItem>(i)
        .field("name", &DamageItem::name, Indexed)
        .field("parent", &DamageItem::parent, 0, "children")
        .field("children", &DamageItem::children, 0, "parent")
        .field("number", &DamageItem::number, Hashed)
        .list();
}

dbTableDescriptor DamageItem::dbDescriptor("DamageItem", nullptr, sizeof(DamageItem), &DamageItem::dbDescribeFields);

namespace {

const size_t fileSize = 512 * 1024;

// The database the workload opens: small, so that a fuzzer copies little.
class DamageDatabase : public dbDatabase {
  public:
    DamageDatabase() : dbDatabase(dbAllAccess, fileSize, fileSize, 0, 1) {}
    int reports = 0;

  protected:
    // Damage reports are expected here: count them. A fatal error must never
    // come of damage: reportError ends the program after it (aborting in a
    // fuzzer's build, so that the fuzzer keeps the input).
    void handleError(int code, const char* msg, int arg) override
    {
        if (code == dbErrCorrupted) {
            reports += 1;
        }
        bool quiet = getenv("DAMAGE_QUIET") != nullptr && (code == dbErrCorrupted || code == dbErrOpen);
        if (!quiet) {
            dbDatabase::handleError(code, msg, arg);
        }
        if (dbIsFatalError(code)) {
            fprintf(stderr, "fatal error %d (%s) on a damaged file\n", code, msg);
        }
    }
};

DamageItem item(const char* name, oid_t parent, int32_t number)
{
    DamageItem i;
    i.name = name;
    i.parent = dbReference<DamageItem>(parent);
    i.number = number;
    return i;
}

}  // namespace

void seedDamageFile(const std::string& path)
{
    static const char* const names[] = {"alder",  "birch",  "cedar", "dogwood",  "elm",    "fir",
                                        "ginkgo", "hazel",  "ilex",  "juniper",  "kapok",  "larch",
                                        "maple",  "nutmeg", "oak",   "pine",     "quince", "rowan",
                                        "spruce", "teak",   "ulmus", "viburnum", "willow", "yew"};
    std::remove(path.c_str());
    DamageDatabase db;
    if (!db.open("damage", path.c_str())) {
        return;
    }
    DamageItem root = item("root", 0, 0);
    oid_t rootId = db.insertRecord(&DamageItem::dbDescriptor, &root);
    int32_t n = 1;
    for (const char* name : names) {
        DamageItem i = item(name, rootId, n % 7);
        db.insertRecord(&DamageItem::dbDescriptor, &i);
        n += 1;
    }
    db.commit();
    db.close();
}

DamageOutcome runDamageWorkload(const std::string& path, bool withChecker)
{
    DamageDatabase db;
    if (!db.open("damage", path.c_str())) {
        return damageRefused;
    }
    dbCursor<DamageItem> items;
    auto visitAll = [&items] {
        for (bool more = items.moveFirst(); more; more = items.moveNext()) {
            items.fetchCurrent();
        }
    };
    const char* const conditions[] = {
        "",                                      // every record, through the row chain
        "number > 2 and name like '%e%'",        // a scan
        "name = 'maple'",                        // the T-tree
        "name >= 'c' order by name desc",        // a T-tree range, reversed
        "order by name",                         // the whole T-tree in order
        "number = 3",                            // the hash table
        "parent.name = 'root'",                  // the inverse path
        "exists i: (children[i].number = 5)",    // arrays and references
        "length(children) > 0 order by number",  // a sort
    };
    // One transaction, as a web page that looks up and then stores: damage
    // met by any read must keep the insert from being committed.
    for (const char* condition : conditions) {
        dbQuery query(condition);
        items.select(query);
        visitAll();
    }
    // An insert below the root: an inverse array grows, both indices change.
    dbCursor<DamageItem> root;
    oid_t parent = root.select("name = 'root'") != 0 ? root.currentId() : 0;
    DamageItem added = item("zelkova", parent, 4);
    db.insertRecord(&DamageItem::dbDescriptor, &added);
    bool damaged = db.reports != 0;
    uint32_t rootBefore = dbStoreOf(db).header->currentRoot;
    db.commit();
    bool committed = dbStoreOf(db).header->currentRoot != rootBefore;
    bool checkerFound = false;
    if (withChecker) {
        std::string problems;
        checkerFound = !db.checkIntegrity(problems);
    }
    db.close();
    if (damaged && committed) {
        return damageCommitted;
    }
    return db.reports != 0 || checkerFound ? damageReported : damageUnseen;
}
