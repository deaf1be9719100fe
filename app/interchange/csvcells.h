// Truth values and dates in the forms spreadsheets write back.
//
// Truth values: true/false, yes/no in any letter case, 1/0.
//
// Dates: a day, optionally followed by a time of day (a blank or "T", then
// H:MM, H:MM:SS or H:MM:SS.fff, optionally AM or PM), which is read and then
// left out: a stored date is the local midnight of its day.
//   YYYY-MM-DD and YYYY/MM/DD     year first, always read so
//   D/M/YYYY or M/D/YYYY          with "/", "." or "-" between, one or two
//                                 digits for the day and the month: the
//                                 order is the file's (DateOrder)
#pragma once

#include "zelvo/datetime.h"

#include <optional>
#include <string_view>

std::optional<bool> readCsvFlag(std::string_view text);

enum class DateOrder {
    unknown,     // not known: a day-first or month-first date is read only if both orders give the same day
    dayFirst,    // D/M/YYYY
    monthFirst,  // M/D/YYYY
};

// What a date cell allows of the orders.
struct DateOrders {
    bool dayFirst = false;    // it reads as a day when taken as D/M/YYYY
    bool monthFirst = false;  // it reads as a day when taken as M/D/YYYY
    bool differ = false;      // both read, as different days
};
// The orders `text` can be read in; both for a year-first date, neither for
// a text that is no date in any order.
DateOrders dateOrdersOf(std::string_view text);

// The local midnight of the day `text` names in `order`; none when it is no
// such day, or one a stored date cannot hold.
std::optional<dbDateTime> readCsvDate(std::string_view text, DateOrder order);
