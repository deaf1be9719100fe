// How many new companies the web may send in the last hour: at most
// `perClient` from one client address and `total` from all together (0: no
// limit), over a sliding hour of the clock given. The clock is a seam, so
// that tests move time instead of waiting.
//
// A client is an address as clientAddress() gives it. An IPv6 client counts
// by its /64 network: one subscriber is given a whole /64 and may send from
// any address in it.
//
// Thread rule: safe from any thread. A check and the record of the
// insertion it allowed are separate calls; the insertion pages make both
// while they hold the database's write lock, so no other insertion of the
// process comes between.
#pragma once

#include <cstdint>
#include <deque>
#include "zelvo/sync.h"

#include <string>
#include <unordered_map>

// Seconds on a clock that never goes back.
class WebClock {
  public:
    virtual ~WebClock() = default;
    virtual int64_t seconds() = 0;
    // The steady clock of the machine.
    static WebClock& steady();
};

class InsertionLimiter {
  public:
    static constexpr int64_t window = 3600;  // seconds

    InsertionLimiter(int perClient, int total, WebClock& clock);
    InsertionLimiter(const InsertionLimiter&) = delete;
    InsertionLimiter& operator=(const InsertionLimiter&) = delete;

    // Whether `client` may send one more now; when not, `retryAfter` is the
    // seconds until it may (at least 1).
    bool allows(const std::string& client, int64_t& retryAfter);
    // Counts an insertion (or a held submission) of `client` now.
    void record(const std::string& client);

  private:
    void forgetOld(int64_t now) REQUIRES(guard);

    const int perClient;
    const int total;
    WebClock& clock;
    dbPlainMutex guard;
    std::deque<std::pair<int64_t, std::string>> recent GUARDED_BY(guard);  // oldest first
    std::unordered_map<std::string, std::deque<int64_t>> recentByClient GUARDED_BY(guard);
};
