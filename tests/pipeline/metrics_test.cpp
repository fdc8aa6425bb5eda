// Flight metrics from positioned events: airborne time, baseline, height above the base and the
// forward/side overlap estimates.
#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"
#include "pipeline/metrics.h"

namespace trv {
namespace {

constexpr double kLat = 39.45, kLon = 27.88, kBaseH = 120.0;

Vec3 base() { return geodetic_to_ecef(kLat * DEG2RAD, kLon * DEG2RAD, kBaseH); }

// An event at east/north offsets (m) from the base, at an ellipsoidal height (m).
EventSolution event_at(double east, double north, double height, double tow,
                       SolutionStatus status = SolutionStatus::FIXED) {
  // The offset is laid out on the flat tangent plane at ellipsoidal height 0, and only latitude
  // and longitude are kept from the result; the height comes unchanged from the argument.
  const Vec3 p = geodetic_to_ecef(kLat * DEG2RAD, kLon * DEG2RAD, 0.0) +
                 enu_to_ecef(Vec3(east, north, 0.0), kLat * DEG2RAD, kLon * DEG2RAD);
  const Geodetic g = ecef_to_geodetic(p);
  EventSolution e;
  e.lat = g.lat_deg();
  e.lon = g.lon_deg();
  e.height_ell = height;
  e.time_tow = tow;
  e.status = status;
  return e;
}

// Events every 2 s at 10 m/s along north, 100 m above the base.
std::vector<EventSolution> straight_line(int n, double height = kBaseH + 100.0) {
  std::vector<EventSolution> ev;
  // Time and position advance together, so n events span 2(n - 1) seconds and 20(n - 1) metres.
  for (int i = 0; i < n; ++i) ev.push_back(event_at(0.0, 20.0 * i, height, 1000.0 + 2.0 * i));
  return ev;
}

TEST(FlightMetrics, OverlapCases) {
  // Ground width seen from 100 m with a 37 degree half angle. Expected overlap is 1 - spacing /
  // footprint: 20 m gives about 0.867, 80 m about 0.469.
  const double footprint = 2.0 * 100.0 * std::tan(37.0 * DEG2RAD);
  ASSERT_NEAR(footprint, 150.7, 0.05);

  std::vector<EventSolution> two_strips = straight_line(10);
  // The second strip is flown back south from north 180 m. Its first event at 1020 s follows the
  // first strip's last at 1018 s, so times keep rising in 2 s steps.
  for (int i = 0; i < 10; ++i) two_strips.push_back(event_at(80.0, 20.0 * (9 - i), kBaseH + 100.0, 1020.0 + 2.0 * i));
  std::vector<EventSolution> hovering;
  for (int i = 0; i < 5; ++i) hovering.push_back(event_at(0.01 * i, 0.0, kBaseH + 100.0, 1000.0 + i));
  std::vector<EventSolution> sparse;  // spacing wider than the footprint
  for (int i = 0; i < 4; ++i) sparse.push_back(event_at(0.0, 200.0 * i, kBaseH + 100.0, 1000.0 + 20.0 * i));

  struct Case {
    const char* name;
    std::vector<EventSolution> events;
    // An empty value means no estimate may be given, which is distinct from an estimate of 0.0:
    // 200 m spacing would give about -0.33 and is expected as 0.0.
    std::optional<double> fwd, side;
  };
  const Case cases[] = {
      {"straight line", straight_line(12), 1.0 - 20.0 / footprint, std::nullopt},
      {"two strips 80 m apart", two_strips, 1.0 - 20.0 / footprint, 1.0 - 80.0 / footprint},
      {"two solved events", straight_line(2), std::nullopt, std::nullopt},
      {"ground test at 0.8 m", straight_line(12, kBaseH + 0.8), std::nullopt, std::nullopt},
      {"hovering", hovering, std::nullopt, std::nullopt},
      {"spacing beyond the footprint", sparse, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    FlightResult r;
    r.events = c.events;
    compute_flight_metrics(r, base());
    // Presence is asserted first because the dereference below needs a value on both sides.
    ASSERT_EQ(r.fwd_overlap.has_value(), c.fwd.has_value()) << c.name;
    if (c.fwd) {
      EXPECT_NEAR(*r.fwd_overlap, *c.fwd, 1e-4) << c.name;
    }
    ASSERT_EQ(r.side_overlap.has_value(), c.side.has_value()) << c.name;
    if (c.side) {
      EXPECT_NEAR(*r.side_overlap, *c.side, 1e-4) << c.name;
    }
  }
}

TEST(FlightMetrics, TimeDistanceAndHeight) {
  FlightResult r;
  r.events = straight_line(12);
  // Counting this event would stretch the airborne time from 22 s to 122 s and pull the mean
  // height from 100 m down to about 83 m.
  r.events.insert(r.events.begin(), event_at(0, -500, 0, 900.0, SolutionStatus::NONE));  // ignored
  compute_flight_metrics(r, base());
  EXPECT_NEAR(r.airborne_min, 22.0 / 60.0, 1e-12);
  EXPECT_NEAR(r.mean_agl, 100.0, 1e-6);
  EXPECT_NEAR(r.fwd_overlap.value_or(-1), 0.867, 5e-4);
  // The baseline is expected to be the mean slant distance from the base, here computed on flat
  // ground.
  double dist = 0.0;
  for (int i = 0; i < 12; ++i) dist += std::hypot(20.0 * i, 100.0);
  EXPECT_NEAR(r.baseline_m, dist / 12.0, 0.02);
}

TEST(FlightMetrics, AllUnsolvedKeepsDefaults) {
  FlightResult r;
  r.events = straight_line(5);
  // Positions and times stay usable, so status alone must keep the metrics from being filled.
  for (auto& e : r.events) e.status = SolutionStatus::NONE;
  compute_flight_metrics(r, base());
  EXPECT_EQ(r.airborne_min, 0.0);
  EXPECT_EQ(r.baseline_m, 0.0);
  EXPECT_EQ(r.mean_agl, 0.0);
  EXPECT_FALSE(r.fwd_overlap);
  EXPECT_FALSE(r.side_overlap);
}

}  // namespace
}  // namespace trv
