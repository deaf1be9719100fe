// A date and time: seconds since 1970-01-01 00:00:00 UTC in 32 bits, -1 for
// no date. Stored as a structure whose methods queries can call as fields
// (joinTime.year, expireTime.dayOfWeek).
#pragma once

#include "zelvo/class.h"

#include <ctime>

class dbDateTime {
  public:
    dbDateTime() = default;
    explicit dbDateTime(time_t t) : stamp(int32_t(t)) {}
    // From local parts (month 1-12); -1 when the time cannot be represented.
    dbDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

    // Today at 00:00:00 local time.
    static dbDateTime currentDate();

    time_t asTime_t() const { return stamp; }
    bool isValid() const { return stamp != -1; }

    // Parts of the local time. A stamp the local-time conversion cannot
    // handle gives 0 for every part.
    int year() const { return part(&tm::tm_year, 1900); }
    int month() const { return part(&tm::tm_mon, 1); }
    int day() const { return part(&tm::tm_mday, 0); }
    int dayOfYear() const { return part(&tm::tm_yday, 1); }
    int dayOfWeek() const { return part(&tm::tm_wday, 1); }  // 1 = Sunday
    int hour() const { return part(&tm::tm_hour, 0); }
    int minute() const { return part(&tm::tm_min, 0); }
    int second() const { return part(&tm::tm_sec, 0); }

    static dbFieldDescriptor* dbDescribeFields();

    int32_t stamp = -1;

  private:
    int part(int tm::*field, int base) const;
};
