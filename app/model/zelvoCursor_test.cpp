// The application's cursors keep their 0-based position while they move,
// seek and remove over selections that span several segments.
#include "testkit/testkit.h"
#include "zelvoCursor.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

struct Item {
    int32_t key = 0;

    static dbFieldDescriptor* dbDescribeFields()
    {
        static const Item i;
        return dbFieldList<Item>(i).field("key", &Item::key).list();
    }
    static dbTableDescriptor dbDescriptor;
};

dbTableDescriptor Item::dbDescriptor("Item", nullptr, sizeof(Item), &Item::dbDescribeFields);

TEST(ZelvoCursor, PositionsSpanSegments)
{
    TempDir dir;
    TestDatabase db(dbDatabase::dbAllAccess, 0, 4 << 20, 0, 1);
    ASSERT_TRUE(db.open("t", dir.path("t.zdb").c_str()));
    std::vector<oid_t> oids;
    for (int32_t i = 0; i < 2000; i++) {
        Item item;
        item.key = i;
        oids.push_back(db.insertRecord(&Item::dbDescriptor, &item));
    }
    db.commit();

    zelvoCursor<Item> cursor(dbCursorForUpdate);
    ASSERT_EQ(cursor.select("key > -1000"), 2000u);
    EXPECT_TRUE(cursor.seek(1500));
    EXPECT_EQ(cursor.getPosition(), 1500u);
    EXPECT_EQ(cursor.currentId(), oids[1500]);
    EXPECT_TRUE(cursor.seek(1023));
    EXPECT_TRUE(cursor.moveNext());
    EXPECT_EQ(cursor.currentId(), oids[1024]);
    EXPECT_TRUE(cursor.movePrev());
    EXPECT_EQ(cursor.currentId(), oids[1023]);
    // Removing the last oid of the full first segment makes the one before it current.
    cursor.removeCurrent();
    EXPECT_EQ(cursor.currentId(), oids[1022]);
    EXPECT_FALSE(cursor.seek(5000));
    db.commit();

    // A record removed meanwhile is not found again; a reading cursor may not write.
    zelvoCursor<Item> reader;
    EXPECT_EQ(reader.at(dbReference<Item>(oids[1023])), nullptr);
    EXPECT_NE(reader.at(dbReference<Item>(oids[1022])), nullptr);
    EXPECT_EQ(reader.recordCount(), 0u);
    EXPECT_TRUE(reader.moveFirst());
    EXPECT_EXIT(reader.removeCurrent(), testing::ExitedWithCode(3), "type == dbCursorForUpdate && currId != 0");
    db.commit();
    EXPECT_EQ(checkDatabase(db), "");
    db.close();
}

}  // namespace
