/*
 * Brings addresses to one spelling by parsing them to binary and printing them back, then compares
 * those spellings to walk a forwarded list from right to left. clientAddress starts from the peer
 * and moves one hop left while the current address is trusted. The configured proxies go through
 * canonicalAddress as well, so they may be written in another form. Nothing is kept between calls.
 */
#include "clientAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

std::string_view trimmed(std::string_view s)
{
    size_t from = s.find_first_not_of(" \t");
    if (from == std::string_view::npos) {
        return {};
    }
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

bool isDigits(std::string_view s)
{
    // Five digits hold the highest port, 65535; no digits at all fails, so a colon with nothing
    // after it makes the address invalid.
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// An entry of the list that is no address (a name, say) trusts nothing.
bool trusted(const std::string& address, const std::vector<std::string>& proxies)
{
    return !address.empty() && std::any_of(proxies.begin(), proxies.end(),
                       [&](const std::string& proxy) { return canonicalAddress(proxy) == address; });
}

}  // namespace

std::string canonicalAddress(std::string_view text)
{
    std::string_view s = trimmed(text);
    if (!s.empty() && s.front() == '[') {  // "[v6]" or "[v6]:port"
        size_t close = s.find(']');
        if (close == std::string_view::npos
            || (close + 1 != s.size() && (s[close + 1] != ':' || !isDigits(s.substr(close + 2))))) {
            return std::string();
        }
        // For "[2001:db8::1]:443" close is 12, so the eleven characters between the brackets
        // remain.
        s = s.substr(1, close - 1);
    } else if (size_t colon = s.find(':'); colon != std::string_view::npos && s.find(':', colon + 1) == s.npos) {
        if (!isDigits(s.substr(colon + 1))) {  // "v4:port"
            return std::string();
        }
        s = s.substr(0, colon);
    }
    std::string address(s);
    char text4[INET_ADDRSTRLEN];
    char text6[INET6_ADDRSTRLEN];
    struct in_addr a4 = {};
    struct in6_addr a6 = {};
    if (inet_pton(AF_INET, address.c_str(), &a4) == 1) {
        return inet_ntop(AF_INET, &a4, text4, sizeof text4);
    }
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
        return std::string();
    }
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
        memcpy(&a4, a6.s6_addr + 12, 4);
        return inet_ntop(AF_INET, &a4, text4, sizeof text4);
    }
    return inet_ntop(AF_INET6, &a6, text6, sizeof text6);
}

std::string clientAddress(const char* peer, const char* forwardedFor, const std::vector<std::string>& trustedProxies)
{
    // Without a peer the client is empty, which trusted() refuses, so the header is not read.
    std::string client = peer != nullptr ? peer : "";
    if (std::string canonical = canonicalAddress(client); !canonical.empty()) {
        client = canonical;
    }
    if (forwardedFor == nullptr || !trusted(client, trustedProxies)) {
        return client;
    }
    std::string_view list = forwardedFor;
    size_t end = list.size();
    for (;;) {
        // After a leading comma end is 0; end - 1 would then wrap round and find that same comma
        // again.
        size_t comma = end == 0 ? std::string_view::npos : list.rfind(',', end - 1);
        size_t start = comma == std::string_view::npos ? 0 : comma + 1;
        std::string_view hop = trimmed(list.substr(start, end - start));
        if (!hop.empty()) {
            std::string address = canonicalAddress(hop);
            if (address.empty()) {
                return client;  // not written by a trusted proxy
            }
            client = address;
            if (!trusted(address, trustedProxies)) {
                return address;
            }
        }
        if (comma == std::string_view::npos) {
            return client;  // every hop trusted: the farthest one
        }
        end = comma;
    }
}
