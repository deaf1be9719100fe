/*
 * Reads a settings file over the compiled-in defaults and copies out the part the web pages take.
 * Each line is trimmed, split into name and value, and the value is stored through a table of
 * member pointers or by a reader for its kind. A value that its reader refuses leaves the member
 * as it was, and the line is reported with its number.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <netinet/in.h>

namespace {

// The carriage return counts as a blank, so files with Windows line ends read the same.
std::string trimmed(const std::string& s)
{
    size_t from = s.find_first_not_of(" \t\r");
    if (from == std::string::npos) {
        return std::string();
    }
    size_t to = s.find_last_not_of(" \t\r");
    return s.substr(from, to - from + 1);
}

std::string unescaped(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Both characters of a pair are consumed at once, so an escaped backslash followed by "n"
        // stays a backslash and an "n". Any other backslash, also one at the very end, is kept as
        // it stands.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
            out += s[i + 1] == 'n' ? '\n' : '\\';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A whole number of 0 to 2^31 - 1, as a setting gives it.
bool readCount(const std::string& value, int& count)
{
    // The length and digit tests come before the conversion: ten digits always fit a long long, so
    // std::stoll cannot throw. "2147483648" passes both and is then refused by the range test.
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos
        || std::stoll(value) > INT32_MAX) {
        return false;
    }
    count = int(std::stoll(value));
    return true;
}

bool readInsertions(const std::string& value, WebSettings::Insertions& mode)
{
    static const std::map<std::string, WebSettings::Insertions> modes = {
        {"open", WebSettings::Insertions::open},
        {"held", WebSettings::Insertions::held},
        {"closed", WebSettings::Insertions::closed},
    };
    // Letter case aside: "Closed" closes the form as "closed" does.
    std::string word = value;
    for (char& c : word) {
        // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
        // undefined.
        c = char(tolower((unsigned char)c));
    }
    auto it = modes.find(word);
    if (it == modes.end()) {
        return false;
    }
    mode = it->second;
    return true;
}

bool isAddress(const std::string& text)
{
    // Only a buffer for inet_pton, large enough for either address family; the parsed address is
    // not used.
    struct in6_addr a = {};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 || inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

std::vector<std::string> addressList(const std::string& value)
{
    std::vector<std::string> list;
    size_t at = 0;
    while ((at = value.find_first_not_of(", \t", at)) != std::string::npos) {
        size_t end = value.find_first_of(", \t", at);
        list.push_back(value.substr(at, end - at));
        at = end;
    }
    return list;
}

}  // namespace

WebSettings webSettingsOf(const InstallationSettings& s)
{
    // Copied member by member: a setting added to both structs needs a line here, or the web pages
    // keep its default.
    WebSettings web;
    web.logoLinkUrl = s.logoLinkUrl;
    web.contactEmail = s.contactEmail;
    web.telephoneExample = s.telephoneExample;
    web.faxExample = s.faxExample;
    web.webInsertions = s.webInsertions;
    web.insertionsPerClientPerHour = s.insertionsPerClientPerHour;
    web.insertionsPerHour = s.insertionsPerHour;
    web.maxDatabaseMegabytes = s.maxDatabaseMegabytes;
    web.maxRequestBytes = s.maxRequestBytes;
    web.trustedProxies = s.trustedProxies;
    return web;
}

InstallationSettings loadSettings(const std::string& fileName)
{
    InstallationSettings s;
    // These pointers lead into `s`, so storing through the table changes the result directly.
    std::map<std::string, std::string*> texts = {
        {"mailSender", &s.mailSender},
        {"mailHost", &s.mailHost},
        {"letter", &s.letter},
        {"makerName", &s.makerName},
        {"makerYear", &s.makerYear},
        {"makerLogo", &s.makerLogo},
        {"makerEmail", &s.makerEmail},
        {"makerWebsite", &s.makerWebsite},
        {"makerWebName", &s.makerWebName},
        {"makerTelephone", &s.makerTelephone},
        {"logoLinkUrl", &s.logoLinkUrl},
        {"contactEmail", &s.contactEmail},
        {"telephoneExample", &s.telephoneExample},
        {"faxExample", &s.faxExample},
    };
    std::map<std::string, int*> counts = {
        {"insertionsPerClientPerHour", &s.insertionsPerClientPerHour},
        {"insertionsPerHour", &s.insertionsPerHour},
        {"maxDatabaseMegabytes", &s.maxDatabaseMegabytes},
        {"maxRequestBytes", &s.maxRequestBytes},
    };
    std::ifstream in(fileName);
    std::string line;
    // Empty and comment lines are counted too, so a reported number is the line's place in the
    // file.
    for (int number = 1; std::getline(in, line); number++) {
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        // Split at the first '=', so a value may hold more of them, as "?page=query" does. Without
        // one the name stays empty, matches no branch and the line is reported.
        size_t eq = content.find('=');
        std::string name = eq == std::string::npos ? std::string() : trimmed(content.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : unescaped(trimmed(content.substr(eq + 1)));
        bool taken = true;
        if (auto it = texts.find(name); it != texts.end()) {
            *it->second = value;
        } else if (auto count = counts.find(name); count != counts.end()) {
            taken = readCount(value, *count->second);
        } else if (name == "webInsertions") {
            taken = readInsertions(value, s.webInsertions);
        } else if (name == "trustedProxies") {
            // A repeated line replaces the earlier list rather than adding to it.
            s.trustedProxies = addressList(value);
            for (const std::string& proxy : s.trustedProxies) {
                if (!isAddress(proxy)) {  // a name or a network: it matches no peer
                    fprintf(stderr, "%s:%d: not an address, no proxy trusted by it: %s\n", fileName.c_str(), number,
                            proxy.c_str());
                }
            }
        } else if (name == "mailPort" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                   && value.size() <= 5 && std::stoi(value) <= 65535) {
            // Five digits at most reach std::stoi, so it cannot overflow; 99999 fails the range
            // test, falls to the last branch and is reported.
            s.mailPort = std::stoi(value);
        } else {
            taken = false;
        }
        if (!taken) {
            fprintf(stderr, "%s:%d: setting skipped: %s\n", fileName.c_str(), number, content.c_str());
        }
    }
    return s;
}
