/*
 * Starts from the compiled-in defaults and overwrites them line by line, so the last valid line
 * for a name wins. Lines that cannot be used are reported with their number and change nothing.
 */
#include "settings.h"

#include <cstdio>
#include <fstream>
#include <map>

namespace {

// Dropping "\r" as well lets files with CRLF line ends be read.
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
        // Pairs are consumed from left to right, so `\\n` gives a backslash and an "n", not a line
        // break. A backslash before any other character, or at the end, stays.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
            out += s[i + 1] == 'n' ? '\n' : '\\';
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

InstallationSettings loadSettings(const std::string& fileName)
{
    InstallationSettings s;
    // The pointers lead into `s`, so an assignment through the map sets the field itself.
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
    // If the file cannot be opened, the first getline fails and the defaults are returned.
    std::ifstream in(fileName);
    std::string line;
    for (int number = 1; std::getline(in, line); number++) {
        std::string content = trimmed(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        // Only the first "=" separates, so a value may contain more. Without one the name stays
        // empty, matches nothing and is reported below.
        size_t eq = content.find('=');
        std::string name = eq == std::string::npos ? std::string() : trimmed(content.substr(0, eq));
        // Trimmed before unescaping, so a line break written at the end of a value is kept.
        std::string value = eq == std::string::npos ? std::string() : unescaped(trimmed(content.substr(eq + 1)));
        if (auto it = texts.find(name); it != texts.end()) {
            *it->second = value;
        } else if (name == "mailPort" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos
                   && value.size() <= 5 && std::stoi(value) <= 65535) {
            s.mailPort = std::stoi(value);
        } else {
            fprintf(stderr, "%s:%d: setting skipped: %s\n", fileName.c_str(), number, content.c_str());
        }
    }
    return s;
}
