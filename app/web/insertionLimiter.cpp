/*
 * Counts insertions over a sliding hour, in one time-ordered queue for all clients and one queue
 * of times per quota key. Checking and recording both drop expired entries first, under one lock,
 * which keeps the two in step. A check counts nothing itself, so the caller must record the
 * insertion afterwards.
 */
#include "insertionLimiter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>

namespace {

// What the quota of `client` is counted under: its /64 network for an IPv6
// address, else the text itself.
std::string quotaKey(const std::string& client)
{
    struct in6_addr a = {};
    if (inet_pton(AF_INET6, client.c_str(), &a) != 1) {
        return client;
    }
    memset(a.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &a, text, sizeof text)) + "/64";
}

class SteadyClock : public WebClock {
  public:
    int64_t seconds() override
    {
        using namespace std::chrono;
        return duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch()).count();
    }
};

}  // namespace

WebClock& WebClock::steady()
{
    static SteadyClock clock;
    return clock;
}

InsertionLimiter::InsertionLimiter(int perClientLimit, int totalLimit, WebClock& c)
    : perClient(perClientLimit),
      total(totalLimit),
      clock(c)
{}

void InsertionLimiter::forgetOld(int64_t now)
{
    // An entry made at 0 expires at exactly 3600. record() appends to both queues under one lock,
    // so the front of the client's queue is this same insertion.
    while (!recent.empty() && recent.front().first <= now - window) {
        auto it = recentByClient.find(recent.front().second);
        it->second.pop_front();
        if (it->second.empty()) {
            recentByClient.erase(it);
        }
        recent.pop_front();
    }
}

bool InsertionLimiter::allows(const std::string& client, int64_t& retryAfter)
{
    dbPlainLock lock(guard);
    int64_t now = clock.seconds();
    forgetOld(now);
    int64_t freeAt = now;
    if (total > 0 && recent.size() >= size_t(total)) {
        // More than `total` entries may be held, so the one that matters is `total` places from
        // the end: with total 2 and times 10, 20, 30 it is 20, freeing a place at 3620.
        freeAt = recent[recent.size() - size_t(total)].first + window;
    }
    auto it = recentByClient.find(quotaKey(client));
    if (perClient > 0 && it != recentByClient.end() && it->second.size() >= size_t(perClient)) {
        freeAt = std::max(freeAt, it->second[it->second.size() - size_t(perClient)] + window);
    }
    retryAfter = std::max<int64_t>(1, freeAt - now);
    // Entries that survive forgetOld() expire after now, so equality means neither limit was
    // reached.
    return freeAt == now;
}

void InsertionLimiter::record(const std::string& client)
{
    if (perClient <= 0 && total <= 0) {
        return;  // nothing to count for
    }
    dbPlainLock lock(guard);
    int64_t now = clock.seconds();
    forgetOld(now);
    std::string key = quotaKey(client);
    recent.emplace_back(now, key);
    recentByClient[key].push_back(now);
}
