// A bank for the tests of transactions and of the lock: any reader can
// tell a torn or lost commit from its balances and its commit counter.
#pragma once

#include "testkit/testkit.h"

#include <gtest/gtest.h>
#include <random>

const int nAccounts = 8;
const uint32_t initialBalance = 1000;

// One record of nAccounts balances followed by a commit counter; transfers
// keep the sum of the balances constant.
struct Bank {
    oid_t oid = 0;

    static Bank create(TestDatabase& db)
    {
        Bank bank;
        EXPECT_TRUE(db.beginTransaction(true));
        bank.oid = db.createRecord(sizeof(dbRecord) + 4 * (nAccounts + 1));
        uint32_t* w = db.writableWords(bank.oid);
        for (int i = 0; i < nAccounts; i++) {
            w[i] = initialBalance;
        }
        db.commit();
        return bank;
    }
    // Inside a transaction.
    bool consistent(TestDatabase& db) const
    {
        uint32_t sum = 0;
        for (int i = 0; i < nAccounts; i++) {
            sum += db.words(oid)[i];
        }
        return sum == nAccounts * initialBalance;
    }
    uint32_t commits(TestDatabase& db) const { return db.words(oid)[nAccounts]; }
    // Inside a write transaction: moves one unit and counts the commit to come.
    void transfer(TestDatabase& db, std::mt19937& rng) const
    {
        uint32_t* w = db.writableWords(oid);
        int from = int(rng() % nAccounts), to = int(rng() % nAccounts);
        if (w[from] > 0) {
            w[from] -= 1;
            w[to] += 1;
        }
        w[nAccounts] += 1;
    }
};
