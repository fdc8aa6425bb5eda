/*
 * Checks GPS time arithmetic and the carrier frequency table against known values. Times are built
 * from a week and time of week or from a calendar date, then compared, shifted and converted back.
 * Leap seconds link the two scales: a UTC reading gains them on the way in, and conversion to UTC
 * takes them off.
 */
#include <gtest/gtest.h>

#include "core/constants.h"
#include "core/gps_time.h"

namespace trv {
namespace {

TEST(GpsTime, WeekNormalisation) {
  struct Case { const char* name; int week; double tow; int want_week; double want_tow; };
  // A normalised tow lies from 0 up to but not including 604800. So -1 becomes 604799 in the week
  // before, and 1209605 carries two weeks and leaves 5.
  const Case cases[] = {
      {"negative tow borrows a week", 2000, -1.0, 1999, 604799.0},
      {"end of week carries", 2000, 604800.0, 2001, 0.0},
      {"two weeks over", 10, 2 * 604800.0 + 5, 12, 5.0},
      {"in range unchanged", 2310, 345600.0, 2310, 345600.0},
  };
  for (const auto& c : cases) {
    const auto t = GPSTime::from_week_tow(c.week, c.tow);
    EXPECT_EQ(t.week, c.want_week) << c.name;
    EXPECT_DOUBLE_EQ(t.tow, c.want_tow) << c.name;
  }
}

TEST(GpsTime, TextForm) {
  EXPECT_EQ(GPSTime::from_week_tow(5, 1.5).to_string(), "GPST 5:1.500");
  EXPECT_EQ(GPSTime::from_week_tow(2310, 345600).to_string(), "GPST 2310:345600.000");
}

// A tow too large for any week count stays as given instead of overflowing the week.
TEST(GpsTime, HugeTowIsLeftUnnormalised) {
  const GPSTime t = GPSTime::from_week_tow(2000, 1.0e300);
  EXPECT_EQ(t.week, 2000);
  EXPECT_EQ(t.tow, 1.0e300);
}

TEST(GpsTime, LeapSecondBoundaries) {
  EXPECT_EQ(leap_seconds(make_calendar(1981, 6, 30, 23, 59, 59)), 0);
  EXPECT_EQ(leap_seconds(make_calendar(1981, 7, 1)), 1);
  EXPECT_EQ(leap_seconds(make_calendar(2016, 12, 31, 23, 59, 59)), 17);
  EXPECT_EQ(leap_seconds(make_calendar(2017, 1, 1)), 18);
  EXPECT_EQ(leap_seconds(make_calendar(2030, 1, 1)), 18);

  const auto a = GPSTime::from_datetime(make_calendar(2017, 1, 1), "utc");
  const auto b = GPSTime::from_datetime(make_calendar(2017, 1, 1), "gps");
  // The same clock reading taken as UTC is a later instant than as GPS, by the leap seconds in
  // force.
  EXPECT_DOUBLE_EQ(a - b, 18.0);
  const auto c = GPSTime::from_datetime(make_calendar(2016, 12, 31, 23, 59, 59), "utc");
  // With no scale named, the reading is taken as GPS.
  const auto d = GPSTime::from_datetime(make_calendar(2016, 12, 31, 23, 59, 59));
  EXPECT_DOUBLE_EQ(c - d, 17.0);
}

TEST(GpsTime, CalendarRoundTrip) {
  // 2021-03-19 12:00:00 GPS is week 2149, Friday 12:00 -> tow 5*86400 + 43200.
  const auto t = GPSTime::from_datetime(make_calendar(2021, 3, 19, 12, 0, 0.25));
  EXPECT_EQ(t.week, 2149);
  EXPECT_DOUBLE_EQ(t.tow, 475200.25);
  EXPECT_EQ(t.to_datetime(), make_calendar(2021, 3, 19, 12, 0, 0.25));
  // 18 leap seconds come off 12:00:00.25, which gives 11:59:42.25.
  EXPECT_EQ(t.to_utc_datetime(), make_calendar(2021, 3, 19, 11, 59, 42.25));
  EXPECT_EQ(GPSTime::from_datetime(make_calendar(1980, 1, 6)), (GPSTime{0, 0.0}));
  // The day before the epoch belongs to week -1, so weeks round down, not towards zero.
  EXPECT_EQ(GPSTime::from_datetime(make_calendar(1980, 1, 5)).week, -1);
  EXPECT_EQ(format_calendar(t.to_datetime()), "2021-03-19 12:00:00.250000");
}

TEST(GpsTime, OrderingAndDifference) {
  const auto a = GPSTime::from_week_tow(2000, 604799.5);
  const auto b = a.add_seconds(1.0);
  EXPECT_LT(a, b);
  EXPECT_EQ(b.week, 2001);
  EXPECT_DOUBLE_EQ(b - a, 1.0);
  EXPECT_EQ(b.add_seconds(-1.0), a);
}

TEST(Constants, CarrierFrequencies) {
  EXPECT_DOUBLE_EQ(carrier_frequency('G', '1'), 1575.42e6);
  EXPECT_DOUBLE_EQ(carrier_frequency('C', '1'), 1561.098e6);
  EXPECT_DOUBLE_EQ(carrier_frequency('C', '2'), 1561.098e6);
  // The last argument is the channel number: 1602 MHz - 7 * 0.5625 MHz = 1598.0625 MHz.
  EXPECT_DOUBLE_EQ(carrier_frequency('R', '1', -7), 1598.0625e6);
  EXPECT_DOUBLE_EQ(wavelength('R', '1', -7), CLIGHT / 1598.0625e6);
  // An unknown system or band yields 0, and wavelength then returns 0 too instead of dividing by
  // it.
  EXPECT_DOUBLE_EQ(carrier_frequency('J', '6'), 0.0);
  EXPECT_DOUBLE_EQ(carrier_frequency('R', '4'), 0.0);
  EXPECT_DOUBLE_EQ(wavelength('X', '1'), 0.0);
  EXPECT_NEAR(WGS84_F, 0.0033528106647474805, 1e-18);
}

}  // namespace
}  // namespace trv
