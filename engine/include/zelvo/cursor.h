// Cursors: the only way records reach the application. A cursor holds a
// selection (the oids a select found, in result order), a current record
// within it, and an application object into which the current record is
// unpacked. It lives inside one thread's transaction: when the transaction
// ends, the cursor is reset and must select again.
//
// Ownership: a cursor owns its selection segments and duplicate bitmap;
// never its record buffer, table descriptor or database.
// Thread rule: a cursor belongs to the thread that selects with it.
#pragma once

#include "zelvo/class.h"
#include "zelvo/database.h"
#include "zelvo/query.h"

#include <vector>

class dbDatabase;

enum dbCursorType {
    dbCursorForReading = 0,
    dbCursorForUpdate = 1,
};

// A fixed block of a selection.
struct dbSelectionSegment {
    static const size_t capacity = 1024;
    dbSelectionSegment* prev;
    dbSelectionSegment* next;
    uint32_t count;
    oid_t rows[capacity];
};

// The oids of a selection: a list of segments and a current position.
class dbOidSelection {
  public:
    dbSelectionSegment* head = nullptr;
    dbSelectionSegment* tail = nullptr;
    dbSelectionSegment* currSegment = nullptr;
    uint32_t size = 0;
    uint32_t posInSegment = 0;

    dbOidSelection() = default;
    ~dbOidSelection()
    {
        clear();
        delete spare;
    }
    dbOidSelection(const dbOidSelection&) = delete;
    dbOidSelection& operator=(const dbOidSelection&) = delete;

    void add(oid_t oid);
    // Appends the non-null oids of an array.
    void addNonNull(const oid_t* oids, size_t n);
    void clear();
    // Moves the segments of `other` behind this selection's (no oid is copied).
    void join(dbOidSelection& other);
    void reverse();
    // Unlinks and frees an emptied segment.
    void remove(dbSelectionSegment* seg);

  private:
    // One segment kept by clear for the next selection: a cursor selecting
    // again and again (a lookup per request) allocates nothing.
    dbSelectionSegment* spare = nullptr;
    void release(dbSelectionSegment* seg);
};

class dbAnyCursor : public dbTransactionMember {
  public:
    dbAnyCursor(dbTableDescriptor* table, dbCursorType type, byte* record);
    virtual ~dbAnyCursor();
    dbAnyCursor(const dbAnyCursor&) = delete;
    dbAnyCursor& operator=(const dbAnyCursor&) = delete;

    // Selects the records the query names and makes the first current,
    // fetching it into the record buffer. Returns the number selected.
    uint32_t select(dbQuery& query, dbCursorType type);
    uint32_t select(dbQuery& query) { return select(query, defaultType); }
    uint32_t select(const char* condition);
    // Makes the referenced record the only current one (the selection stays empty).
    void selectRecord(oid_t oid);

    bool moveFirst();
    bool moveLast();
    bool moveNext();
    bool movePrev();
    bool atFirst() const;
    bool atLast() const;
    void fetchCurrent();
    // REQUIRES: a cursor for update with a current record.
    void updateCurrent();
    void removeCurrent();
    void resetCursor();
    void transactionEnded() override { resetCursor(); }
    uint32_t recordCount() const { return selection.size; }
    oid_t currentId() const { return currId; }
    dbDatabase* getDatabase() const { return db; }
    dbTableDescriptor* getTable() const { return table; }

    // Used by select and the index searches: false once no more may be added.
    bool addToSelection(oid_t oid);
    // The same for the non-null oids of an array, appended a segment at a
    // time when no duplicate check and no limit stand in the way.
    bool addAllToSelection(const oid_t* oids, size_t n);
    void enableDuplicateElimination();
    void mark(oid_t oid);
    bool isMarked(oid_t oid) const;

  protected:
    friend class dbDatabase;

    dbDatabase* db = nullptr;
    dbTableDescriptor* table;
    dbCursorType type;
    dbCursorType defaultType;
    dbOidSelection selection;
    bool allRecordsMode = false;
    oid_t firstRowId = 0;
    oid_t lastRowId = 0;
    oid_t currId = 0;
    byte* recordBuffer;
    uint32_t selectionLimit = 2000000000;
    std::vector<uint32_t> markBitmap;  // empty until duplicates are first eliminated
    bool dedupActive = false;
    bool prefetchOnSelect = true;
};

// A cursor over T's table that owns the T object its records are read into.
template <class T>
class dbCursor : public dbAnyCursor {
  public:
    explicit dbCursor(dbCursorType cursorType = dbCursorForReading)
        : dbAnyCursor(&T::dbDescriptor, cursorType, reinterpret_cast<byte*>(&record))
    {}
    T* get() { return currId != 0 ? &record : nullptr; }
    T* operator->() { return &record; }
    T* first() { return moveFirst() ? fetched() : nullptr; }
    T* last() { return moveLast() ? fetched() : nullptr; }
    T* next() { return moveNext() ? fetched() : nullptr; }
    T* prev() { return movePrev() ? fetched() : nullptr; }
    T* at(dbReference<T> ref)
    {
        selectRecord(ref.getOid());
        return &record;
    }

  protected:
    T record;
    T* fetched()
    {
        fetchCurrent();
        return &record;
    }
};
