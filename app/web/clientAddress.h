// Which client a request comes from, for the limits on the insertion form:
// the peer's address, unless the peer is one of the trusted reverse proxies;
// then the X-Forwarded-For list names the client: read from its right end,
// past the trusted proxies, the first address that is not one of them. From
// any other peer the header is ignored, so that it cannot be forged to pass
// for another client.
//
// Addresses are compared in one spelling (canonicalAddress), so that a
// client cannot pass for another by writing its address in another way. An
// entry that is no address ends the reading: whatever lies to its left was
// not written by a trusted proxy, so the hop to its right (the last trusted
// one, or the peer) is the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One spelling of an IPv4 or IPv6 address: dotted IPv4, IPv6 in its short
// form with lower-case digits, an IPv4-mapped IPv6 address as IPv4; the
// brackets and port of "[2001:db8::1]:443" or the port of "192.0.2.1:80"
// dropped, blanks at the ends too. Empty when `text` is no address.
std::string canonicalAddress(std::string_view text);

std::string clientAddress(const char* peer, const char* forwardedFor, const std::vector<std::string>& trustedProxies);
