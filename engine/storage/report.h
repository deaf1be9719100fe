// The problem list the integrity checks fill: one line per problem, the
// first twenty kept (they tell the story; the rest repeat it).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

class Report {
  public:
    explicit Report(std::string& problems) : out(problems) {}
    void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (++count > 20) {
            return;  // the first problems tell the story
        }
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        out += line;
        out += '\n';
    }
    bool clean() const { return count == 0; }

  private:
    std::string& out;
    int count = 0;
};
