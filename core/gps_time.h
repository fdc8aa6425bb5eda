// GPS-time instants (week + seconds of week), calendar conversions and leap seconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace trv {

// A calendar instant at microsecond resolution. The scale (GPS or UTC) is implied by the
// function that produced it; values carry no zone (they are always "UTC-zoned").
using CalendarTime = std::chrono::sys_time<std::chrono::microseconds>;

// Builds a calendar instant from its fields (month 1..12, day 1..31).
CalendarTime make_calendar(int year, int month, int day, int hour = 0, int minute = 0,
                           double second = 0.0);

// GPS - UTC (s) in force at the UTC instant; 0 before 1981-07-01, 18 from 2017-01-01 on.
int leap_seconds(CalendarTime utc);

struct GPSTime {
  int week = 0;      // GPS week since 1980-01-06, no 1024-week roll-over
  double tow = 0.0;  // seconds of week, GPS scale, in [0, 604800) when built by the factories

  // Normalises tow into [0, 604800) by whole weeks.
  static GPSTime from_week_tow(int week, double tow);
  // scale "utc" applies the leap seconds first; any other scale takes the instant as GPS time.
  static GPSTime from_datetime(CalendarTime t, std::string_view scale = "gps");

  CalendarTime to_datetime() const;       // GPS scale
  CalendarTime to_utc_datetime() const;   // UTC scale
  double total_seconds() const { return week * 604800.0 + tow; }
  GPSTime add_seconds(double s) const { return from_week_tow(week, tow + s); }
  std::string to_string() const;  // "GPST 2310:345600.000"

  friend double operator-(const GPSTime& a, const GPSTime& b) {
    return a.total_seconds() - b.total_seconds();
  }
  friend bool operator==(const GPSTime&, const GPSTime&) = default;
  friend std::partial_ordering operator<=>(const GPSTime& a, const GPSTime& b) {
    if (a.week != b.week) return a.week <=> b.week;
    return a.tow <=> b.tow;
  }
};

// Calendar text "YYYY-MM-DD HH:MM:SS.ffffff" of an instant (for logs and reports).
std::string format_calendar(CalendarTime t);

}  // namespace trv

template <>
struct std::hash<trv::GPSTime> {
  std::size_t operator()(const trv::GPSTime& t) const noexcept {
    return std::hash<int>()(t.week) * 1000003u ^ std::hash<double>()(t.tow);
  }
};
