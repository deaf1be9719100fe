#include "websiteLink.h"

namespace {

bool isSchemeCharacter(char c, bool first)
{
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether `url` starts with a scheme (RFC 3986: a letter, then letters,
// digits, "+", "-" or ".", then ":"). A host followed by a port number is
// not one: "a.test:8080" and "localhost:8001/x".
bool hasScheme(std::string_view url)
{
    size_t n = 0;
    while (n < url.size() && isSchemeCharacter(url[n], n == 0)) {
        n++;
    }
    if (n == 0 || n == url.size() || url[n] != ':') {
        return false;
    }
    size_t port = n + 1;
    while (port < url.size() && isDigit(url[port])) {
        port++;
    }
    bool hostAndPort = port > n + 1 && (port == url.size() || url[port] == '/' || url[port] == '?' || url[port] == '#');
    return !hostAndPort;
}

}  // namespace

std::string websiteUrl(std::string_view website)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    while (!website.empty() && blank(website.front())) {
        website.remove_prefix(1);
    }
    while (!website.empty() && blank(website.back())) {
        website.remove_suffix(1);
    }
    if (website.empty() || hasScheme(website)) {
        return std::string(website);
    }
    if (website.substr(0, 2) == "//") {  // a host without the scheme
        return "http:" + std::string(website);
    }
    return "http://" + std::string(website);
}
