// The application's cursors: the engine cursor plus the 0-based position of
// the current record, so that a window can return to the n-th record after a
// commit has reset every cursor, and typed moves that fetch and return the
// record object.
#pragma once

#include "zelvo/cursor.h"
#include "zelvo/database.h"

class zelvoAnyCursor : public dbAnyCursor {
  public:
    zelvoAnyCursor(dbTableDescriptor* desc, dbCursorType cursorType, byte* record)
        : dbAnyCursor(desc, cursorType, record)
    {
        db = table->database;  // none while the database is not open: the first select binds it
    }

    uint32_t select(const char* condition)
    {
        position = 0;
        return dbAnyCursor::select(condition);
    }
    uint32_t select(dbQuery& query)
    {
        position = 0;
        return dbAnyCursor::select(query);
    }
    bool moveFirst()
    {
        position = 0;
        return dbAnyCursor::moveFirst();
    }
    bool moveLast()
    {
        position = recordCount() - 1;
        return dbAnyCursor::moveLast();
    }
    bool moveNext()
    {
        bool moved = dbAnyCursor::moveNext();
        position += moved;
        return moved;
    }
    bool movePrev()
    {
        bool moved = dbAnyCursor::movePrev();
        position -= moved;
        return moved;
    }
    // Makes the n-th (0-based) record of the selection current, without fetching.
    bool seek(uint32_t n);
    uint32_t getPosition() const { return position; }
    void setType(dbCursorType t) { type = defaultType = t; }
    dbCursorType getType() const { return type; }

  protected:
    uint32_t position = 0;
};

template <class T>
class zelvoCursor : public zelvoAnyCursor {
  public:
    explicit zelvoCursor(dbCursorType cursorType = dbCursorForReading)
        : zelvoAnyCursor(&T::dbDescriptor, cursorType, reinterpret_cast<byte*>(&record))
    {}

    T* first() { return moveFirst() ? fetched() : nullptr; }
    T* last() { return moveLast() ? fetched() : nullptr; }
    T* next() { return moveNext() ? fetched() : nullptr; }
    T* prev() { return movePrev() ? fetched() : nullptr; }
    T* seekRecord(uint32_t n) { return seek(n) ? fetched() : nullptr; }
    // The referenced record, fetched afresh, or none when it was removed (or
    // the transaction could not start).
    T* at(dbReference<T> ref)
    {
        if (db == nullptr) {
            db = table->database;
        }
        // The check must see the state of this transaction, not an older one.
        if (db == nullptr || !db->beginTransaction(type == dbCursorForUpdate)
            || (db->indexEntry(ref.getOid()) & (dbFreeHandleMarker | dbInternalObjectMarker))) {
            return nullptr;
        }
        selectRecord(ref.getOid());
        return currId != 0 ? &record : nullptr;
    }
    // REQUIRES: a current record.
    T* get()
    {
        if (currId == 0) {
            dbAssertionFailed("currId != 0", "engine\\zelvoCursor", __LINE__);
        }
        return &record;
    }
    T* getIfCurrent() { return currId != 0 ? &record : nullptr; }
    dbReference<T> reference() const { return dbReference<T>(currId); }

  private:
    T record;
    T* fetched()
    {
        fetchCurrent();
        return &record;
    }
};
