// Which client a request comes from, for the limits on the insertion form:
// the peer's address, unless the peer is one of the trusted reverse proxies;
// then the X-Forwarded-For list names the client: read from its right end,
// past the trusted proxies, the first address that is not one of them. From
// any other peer the header is ignored, so that it cannot be forged to pass
// for another client.
#pragma once

#include <string>
#include <vector>

std::string clientAddress(const char* peer, const char* forwardedFor, const std::vector<std::string>& trustedProxies);
