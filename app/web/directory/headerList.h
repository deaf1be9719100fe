// The comma-separated lists of request headers (Accept-Language,
// If-None-Match): each item with the blanks (spaces and tabs) around it cut.
#pragma once

#include <string_view>

inline std::string_view trimBlanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Calls `visit(item)` for each item of `header` in order, until it returns false.
template <class Visit>
void forEachListItem(std::string_view header, Visit&& visit)
{
    size_t i = 0;
    while (i < header.size()) {
        size_t end = header.find(',', i);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        std::string_view item = trimBlanks(header.substr(i, end - i));
        i = end + 1;
        if (!visit(item)) {
            return;
        }
    }
}
