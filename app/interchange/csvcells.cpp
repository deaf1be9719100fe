/*
 * Turns the text of a CSV cell into a truth value or a calendar day. A date passes two stages:
 * partsOf checks the shape of the whole text and yields its three numbers as written, then dayOf
 * checks that they name a real day once an order is chosen. dateOrdersOf and readCsvDate share
 * both stages, so a date that dateOrdersOf finds readable in an order is also read by readCsvDate
 * in that order.
 */
#include "csvcells.h"

#include <cctype>
#include <string>

namespace {

std::string lowered(std::string_view text)
{
    std::string s(text);
    for (char& c : s) {
        // tolower is undefined for negative values, which a plain char of 0x80 or above may be;
        // hence the cast.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Reads 1 to `most` digits at `at` into `n`.
bool digits(std::string_view text, size_t& at, size_t least, size_t most, int& n)
{
    // On failure `at` stays behind the digits already read, so a caller that tries another form
    // must reset it.
    size_t start = at;
    n = 0;
    while (at < text.size() && at - start < most && std::isdigit(static_cast<unsigned char>(text[at]))) {
        n = n * 10 + (text[at++] - '0');
    }
    return at - start >= least;
}

bool expect(std::string_view text, size_t& at, char c)
{
    if (at < text.size() && text[at] == c) {
        at++;
        return true;
    }
    return false;
}

// A time of day from `at` to the end: H:MM[:SS[.fff]] [AM|PM].
bool timeOfDay(std::string_view text, size_t at)
{
    int hour, minute, second = 0, fraction;
    if (!digits(text, at, 1, 2, hour) || !expect(text, at, ':') || !digits(text, at, 2, 2, minute)) {
        return false;
    }
    // A colon or dot, once present, needs its digits: "9:05" passes, "9:05:" does not.
    if (expect(text, at, ':')
        && (!digits(text, at, 2, 2, second) || (expect(text, at, '.') && !digits(text, at, 1, 9, fraction)))) {
        return false;
    }
    bool twelveHour = false;
    std::string rest = lowered(text.substr(at));
    if (rest == " am" || rest == " pm" || rest == "am" || rest == "pm") {
        twelveHour = true;
    } else if (!rest.empty()) {
        return false;
    }
    // With AM or PM the hour runs from 1 to 12, so "12:30 PM" passes and "0:30 PM" fails.
    return minute <= 59 && second <= 60 && (twelveHour ? hour >= 1 && hour <= 12 : hour <= 23);
}

// A date's three numbers as written, and whether the year comes first.
struct DateParts {
    int first = 0, second = 0, third = 0;
    bool yearFirst = false;
};

std::optional<DateParts> partsOf(std::string_view text)
{
    DateParts p;
    size_t at = 0;
    char sep = 0;
    if (digits(text, at, 4, 4, p.first) && at < text.size() && (text[at] == '-' || text[at] == '/')) {
        p.yearFirst = true;
        sep = text[at++];
        if (!digits(text, at, 1, 2, p.second) || !expect(text, at, sep) || !digits(text, at, 1, 2, p.third)) {
            return std::nullopt;
        }
    } else {
        // The year-first attempt may have moved `at`: for "3/4/2024" it stands behind the 3.
        at = 0;
        if (!digits(text, at, 1, 2, p.first) || at >= text.size()) {
            return std::nullopt;
        }
        sep = text[at++];
        if ((sep != '/' && sep != '.' && sep != '-') || !digits(text, at, 1, 2, p.second) || !expect(text, at, sep)
            || !digits(text, at, 4, 4, p.third)) {
            return std::nullopt;
        }
    }
    // Whatever follows the date must be a complete time, so "2024-03-051" is refused instead of
    // being cut to the 5th.
    if (at < text.size() && ((text[at] != ' ' && text[at] != 'T') || !timeOfDay(text, at + 1))) {
        return std::nullopt;
    }
    return p;
}

std::optional<dbDateTime> dayOf(int year, int month, int day)
{
    static const int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes daysIn. February gains a day in leap years: 29 passes
    // for 2000 but not for 1900.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > daysIn[month - 1] + (month == 2 && leap)) {
        return std::nullopt;
    }
    dbDateTime date(year, month, day);
    return date.isValid() ? std::optional<dbDateTime>(date) : std::nullopt;
}

}  // namespace

std::optional<bool> readCsvFlag(std::string_view text)
{
    std::string s = lowered(text);
    if (s == "true" || s == "yes" || s == "1") {
        return true;
    }
    if (s == "false" || s == "no" || s == "0") {
        return false;
    }
    return std::nullopt;
}

DateOrders dateOrdersOf(std::string_view text)
{
    DateOrders orders;
    std::optional<DateParts> p = partsOf(text);
    if (!p) {
        return orders;
    }
    if (p->yearFirst) {
        orders.dayFirst = orders.monthFirst = dayOf(p->first, p->second, p->third).has_value();
        return orders;
    }
    // "3/4/2024" gives 3 April and 4 March, so the orders differ; "25/4/2024" reads day first
    // only; "5/5/2024" reads both ways as one day.
    std::optional<dbDateTime> dayFirst = dayOf(p->third, p->second, p->first);
    std::optional<dbDateTime> monthFirst = dayOf(p->third, p->first, p->second);
    orders.dayFirst = dayFirst.has_value();
    orders.monthFirst = monthFirst.has_value();
    orders.differ = dayFirst && monthFirst && p->first != p->second;
    return orders;
}

std::optional<dbDateTime> readCsvDate(std::string_view text, DateOrder order)
{
    std::optional<DateParts> p = partsOf(text);
    if (!p) {
        return std::nullopt;
    }
    if (p->yearFirst) {
        return dayOf(p->first, p->second, p->third);
    }
    // Equal numbers need no order, so "4/4/2024" passes here and is read by the day-first branch
    // below.
    if (order == DateOrder::unknown && p->first != p->second) {
        return std::nullopt;
    }
    return order == DateOrder::monthFirst ? dayOf(p->third, p->first, p->second) : dayOf(p->third, p->second, p->first);
}
