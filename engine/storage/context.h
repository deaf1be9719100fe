// A thread's state for one database: which lock it holds, and what its
// transaction keeps until it ends (the cursors that selected in it).
#pragma once

#include "zelvo/database.h"

class dbDatabaseThreadContext {
  public:
    int32_t holdsRead = 0;      // the thread holds the read lock
    int32_t holdsWrite = 0;     // the thread holds the write lock (an upgraded reader has both)
    int32_t writeError = 0;     // errno of the growth that failed the last write transaction
    bool damaged = false;       // the transaction met damage: commit rolls it back
    bool damageNotice = false;  // damage was reported since clearDamageNotice
    dbL2List members;           // dbTransactionMember objects of the current transaction
};
