#include "clientAddress.h"

#include <algorithm>

namespace {

bool trusted(const std::string& address, const std::vector<std::string>& proxies)
{
    return std::find(proxies.begin(), proxies.end(), address) != proxies.end();
}

std::string trimmed(const std::string& s)
{
    size_t from = s.find_first_not_of(" \t");
    if (from == std::string::npos) {
        return std::string();
    }
    return s.substr(from, s.find_last_not_of(" \t") - from + 1);
}

}  // namespace

std::string clientAddress(const char* peer, const char* forwardedFor, const std::vector<std::string>& trustedProxies)
{
    std::string client = peer != nullptr ? peer : "";
    if (forwardedFor == nullptr || !trusted(client, trustedProxies)) {
        return client;
    }
    std::string list = forwardedFor;
    size_t end = list.size();
    for (;;) {
        size_t comma = end == 0 ? std::string::npos : list.rfind(',', end - 1);
        size_t start = comma == std::string::npos ? 0 : comma + 1;
        std::string hop = trimmed(list.substr(start, end - start));
        if (!hop.empty()) {
            client = hop;
            if (!trusted(hop, trustedProxies)) {
                return hop;
            }
        }
        if (comma == std::string::npos) {
            return client;  // every hop trusted: the farthest one
        }
        end = comma;
    }
}
