/*
 * Converts between GPS week plus seconds of week and calendar instants, in both directions.
 * Calendar instants are whole microseconds, while seconds of week are a double, so the way back to
 * a calendar rounds to the nearest microsecond. UTC enters only through the leap second table,
 * whose offset is added on the way in and subtracted on the way out.
 */
#include "core/gps_time.h"

#include <array>
#include <cmath>
#include <fmt/format.h>

namespace trv {
namespace {

using namespace std::chrono;

constexpr sys_days kGpsEpoch = sys_days{year{1980} / January / 6};

struct LeapRow {
  sys_days from;
  int value;
};

// GPS - UTC, valid from 00:00:00 UTC of the date. Table ends in 2017: later instants get 18.
const std::array<LeapRow, 18> kLeapTable = {{
    {sys_days{year{1981} / July / 1}, 1},    {sys_days{year{1982} / July / 1}, 2},
    {sys_days{year{1983} / July / 1}, 3},    {sys_days{year{1985} / July / 1}, 4},
    {sys_days{year{1988} / January / 1}, 5}, {sys_days{year{1990} / January / 1}, 6},
    {sys_days{year{1991} / January / 1}, 7}, {sys_days{year{1992} / July / 1}, 8},
    {sys_days{year{1993} / July / 1}, 9},    {sys_days{year{1994} / July / 1}, 10},
    {sys_days{year{1996} / January / 1}, 11}, {sys_days{year{1997} / July / 1}, 12},
    {sys_days{year{1999} / January / 1}, 13}, {sys_days{year{2006} / January / 1}, 14},
    {sys_days{year{2009} / January / 1}, 15}, {sys_days{year{2012} / July / 1}, 16},
    {sys_days{year{2015} / July / 1}, 17},   {sys_days{year{2017} / January / 1}, 18},
}};

}  // namespace

// Hours, minutes and seconds are added as durations, so an excess carries over: a second of
// 59.9999999 rounds to 60000000 microseconds and gives the start of the next minute.
CalendarTime make_calendar(int y, int mo, int d, int h, int mi, double s) {
  const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / std::chrono::day{static_cast<unsigned>(d)}};
  const auto us = static_cast<long long>(std::llround(s * 1e6));
  return CalendarTime{date} + hours{h} + minutes{mi} + microseconds{us};
}

int leap_seconds(CalendarTime utc) {
  int value = 0;
  for (const auto& row : kLeapTable) {
    // Rows must stay in ascending date order, because the last match wins. The bound is inclusive:
    // 2016-12-31 23:59:59 gives 17, one second later gives 18.
    if (CalendarTime{row.from} <= utc) value = row.value;
  }
  return value;
}

GPSTime GPSTime::from_week_tow(int week, double tow) {
  // One week at a time, as the definition says; non-finite tows are left alone rather than
  // looping forever.
  if (!std::isfinite(tow)) return GPSTime{week, tow};
  // Beyond 1000 weeks the whole weeks come off in one division, which keeps the loops below short.
  if (std::fabs(tow) > 1e3 * 604800.0) {
    const double k = std::floor(tow / 604800.0);
    // A week count beyond any calendar is left unnormalised, like a non-finite tow: the
    // conversion to int would overflow.
    if (std::fabs(k + week) > 1e8) return GPSTime{week, tow};
    week += static_cast<int>(k);
    tow -= k * 604800.0;
  }
  while (tow < 0.0) {
    tow += 604800.0;
    --week;
  }
  // Has to follow the loop above: a tiny negative tow such as -1e-12 plus 604800 rounds to exactly
  // 604800.0, and this step turns it into 0 and restores the week.
  while (tow >= 604800.0) {
    tow -= 604800.0;
    ++week;
  }
  return GPSTime{week, tow};
}

GPSTime GPSTime::from_datetime(CalendarTime t, std::string_view scale) {
  if (scale == "utc") t += seconds{leap_seconds(t)};
  const auto since = t - CalendarTime{kGpsEpoch};
  // Flooring keeps the rest non-negative before the epoch too: one second before it gives day -1
  // and 86399 s, a total of -1, hence week -1 and tow 604799.
  const auto days = floor<std::chrono::days>(since);
  const auto rest = since - days;
  const auto whole = floor<seconds>(rest);
  const auto micro = duration_cast<microseconds>(rest - whole);
  const double total = static_cast<double>(days.count()) * 86400.0 + static_cast<double>(whole.count()) +
                       static_cast<double>(micro.count()) * 1e-6;
  const double week = std::floor(total / 604800.0);
  return GPSTime{static_cast<int>(week), total - week * 604800.0};
}

CalendarTime GPSTime::to_datetime() const {
  const auto us = static_cast<long long>(std::llround(tow * 1e6));
  return CalendarTime{kGpsEpoch} + std::chrono::weeks{week} + microseconds{us};
}

CalendarTime GPSTime::to_utc_datetime() const {
  const CalendarTime g = to_datetime();
  return g - seconds{leap_seconds(g)};
}

std::string GPSTime::to_string() const { return fmt::format("GPST {}:{:.3f}", week, tow); }

std::string format_calendar(CalendarTime t) {
  // Floored rather than truncated, so an instant before 1970 keeps its own date and a non-negative
  // time of day.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

}  // namespace trv
