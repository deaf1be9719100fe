// Converts between local calendar time and a 32-bit count of seconds, reads single calendar parts
// back through one shared helper, and describes the stamp and those parts to the database as a
// field and methods.
#define DB_SOURCE_UNIT "engine\\datetime"

#include "zelvo/datetime.h"

#include <climits>

dbDateTime::dbDateTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    // Years above 1900 are full years, smaller ones already offsets from 1900: 2024 gives 124, 95
    // stays 95.
    t.tm_year = year > 1900 ? year - 1900 : year;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    time_t v = mktime(&t);
    // A time outside 32 bits becomes -1, the value mktime itself returns on failure.
    stamp = v < INT32_MIN || v > INT32_MAX ? -1 : int32_t(v);
}

dbDateTime dbDateTime::currentDate()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // Midnight may fall on the other side of a clock change from now, so mktime must work out
    // daylight saving afresh.
    t.tm_isdst = -1;
    return dbDateTime(mktime(&t));
}

int dbDateTime::part(int tm::*field, int base) const
{
    struct tm t;
    time_t v = stamp;
    return localtime_r(&v, &t) != nullptr ? t.*field + base : 0;
}

dbFieldDescriptor* dbDateTime::dbDescribeFields()
{
    static const dbDateTime instance;
    return dbFieldList<dbDateTime>(instance)
        .field("stamp", &dbDateTime::stamp, Hashed | Indexed)
        .method("year", &dbDateTime::year)
        .method("month", &dbDateTime::month)
        .method("day", &dbDateTime::day)
        .method("dayOfYear", &dbDateTime::dayOfYear)
        .method("dayOfWeek", &dbDateTime::dayOfWeek)
        .method("hour", &dbDateTime::hour)
        .method("minute", &dbDateTime::minute)
        .method("second", &dbDateTime::second)
        .list();
}
