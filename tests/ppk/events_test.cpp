/*
 * Checks solve_events, which places trigger events on a track of solution epochs, and
 * rmse_estimate, which condenses the resulting sigmas into one horizontal and one vertical figure.
 * The helpers build a synthetic track in a local east/north/up frame, convert it to ECEF for the
 * solver, and bring the geodetic answers back to that frame, so expected values can be written as
 * plain metres. Status, sigmas, gap, lever arm, geoid height and output order are each compared
 * with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/optional.hpp>
#include <sstream>

#include <cmath>

#include "core/constants.h"
#include "core/coords.h"
#include "core/geoid.h"
#include "ppk/events.h"

namespace trv {
namespace {

// A local frame near Ankara; track positions are written in metres east/north/up of it.
const double kLat0 = 39.9 * DEG2RAD;
const double kLon0 = 32.8 * DEG2RAD;
const double kH0 = 1000.0;
const int kWeek = 2310;
const double kTow0 = 345600.0;

// Rotates the local offset into ECEF before adding it to the origin, because the solver's track
// positions are ECEF and not ENU.
Vec3 ecef_at(const Vec3& enu) { return geodetic_to_ecef(kLat0, kLon0, kH0) + enu_to_ecef(enu, kLat0, kLon0); }

// Inverse of ecef_at for a solved event. EventSolution holds latitude and longitude in degrees,
// while the geodetic helpers take radians, hence the DEG2RAD factors.
Vec3 enu_of(const EventSolution& e) {
  const Vec3 p = geodetic_to_ecef(e.lat * DEG2RAD, e.lon * DEG2RAD, e.height_ell);
  return ecef_to_enu(p - geodetic_to_ecef(kLat0, kLon0, kH0), kLat0, kLon0);
}

// A NONE epoch gets a zero ECEF position whatever enu says. If the solver ever interpolated with
// such an epoch, the result would be thousands of kilometres off and the position checks would
// fail.
SolutionEpoch epoch(double t, const Vec3& enu, SolutionStatus status, const Vec3& std_enu) {
  return SolutionEpoch::make(GPSTime::from_week_tow(kWeek, kTow0 + t), status == SolutionStatus::NONE ? Vec3::Zero() : ecef_at(enu),
                             status, 8, 0.0, std_enu);
}

// offset_nev is ordered north, east, vertical, unlike the east, north, up vectors used elsewhere
// here.
TriggerEvent event(int seq, double t, std::array<double, 3> offset_nev = {0, 0, 0}) {
  TriggerEvent e;
  e.seq = seq;
  e.time = GPSTime::from_week_tow(kWeek, kTow0 + t);
  e.offset_nev_m = offset_nev;
  return e;
}

// 0 fixed, 1 float, 2 fixed, 3..6 "none" (a 5 s hole between usable epochs), 7 single, 8 fixed;
// moving 10 m/s east and 1 m/s up.
std::vector<SolutionEpoch> track() {
  using S = SolutionStatus;
  // East is 10 t and up is t at each usable epoch, so linear interpolation has a known answer.
  // East and north sigmas differ at epochs 1 and 8, which exposes swapped axes.
  return {
      epoch(0, {0, 0, 0}, S::FIXED, {0.01, 0.01, 0.02}),  epoch(1, {10, 0, 1}, S::FLOAT, {0.05, 0.07, 0.10}),
      epoch(2, {20, 0, 2}, S::FIXED, {0.01, 0.01, 0.02}), epoch(3, {}, S::NONE, {}),
      epoch(4, {}, S::NONE, {}),                          epoch(5, {}, S::NONE, {}),
      epoch(6, {}, S::NONE, {}),                          epoch(7, {70, 0, 7}, S::SINGLE, {1.0, 1.0, 2.0}),
      epoch(8, {80, 0, 8}, S::FIXED, {0.01, 0.02, 0.03}),
  };
}

TEST(SolveEvents, BracketsGapsAndStatus) {
  using S = SolutionStatus;
  struct Case {
    const char* name;
    double t;  // s after the first epoch
    S status;
    Vec3 enu;  // expected antenna position, m
    Vec3 sigma_enu;
    // Seconds between the two usable epochs that bracket the event, not the distance to the
    // nearest one. It is 0 on an epoch and outside the track.
    double gap;
  };
  // Between two usable epochs the worse status wins and sigmas are weighted linearly. At t = 1.25
  // the east sigma is 0.75 * 0.05 + 0.25 * 0.01 = 0.04. At t = 4.5 the bracket runs from epoch 2
  // to epoch 7, so the gap is 5 s, the status is NONE and the earlier epoch's position and sigmas
  // are kept. Beyond either end the nearest epoch is held, still with its own status at 4 s but
  // NONE at 5 s.
  const Case cases[] = {
      {"exactly on an epoch", 2.0, S::FIXED, {20, 0, 2}, {0.01, 0.01, 0.02}, 0.0},
      {"midway between fixed and float", 0.5, S::FLOAT, {5, 0, 0.5}, {0.03, 0.04, 0.06}, 1.0},
      {"quarter: linear sigmas", 1.25, S::FLOAT, {12.5, 0, 1.25}, {0.04, 0.055, 0.08}, 1.0},
      {"inside a 5 s hole of none epochs", 4.5, S::NONE, {20, 0, 2}, {0.01, 0.01, 0.02}, 5.0},
      {"between single and fixed", 7.5, S::SINGLE, {75, 0, 7.5}, {0.505, 0.51, 1.015}, 1.0},
      {"3 s after the last epoch", 11.0, S::FIXED, {80, 0, 8}, {0.01, 0.02, 0.03}, 0.0},
      {"4 s after the last epoch", 12.0, S::FIXED, {80, 0, 8}, {0.01, 0.02, 0.03}, 0.0},
      {"5 s after the last epoch", 13.0, S::NONE, {80, 0, 8}, {0.01, 0.02, 0.03}, 0.0},
      {"3 s before the first epoch", -3.0, S::FIXED, {0, 0, 0}, {0.01, 0.01, 0.02}, 0.0},
      {"5 s before the first epoch", -5.0, S::NONE, {0, 0, 0}, {0.01, 0.01, 0.02}, 0.0},
  };
  std::vector<TriggerEvent> events;
  for (std::size_t k = 0; k < std::size(cases); ++k) events.push_back(event(static_cast<int>(k) + 1, cases[k].t));
  const auto out = solve_events(track(), events);
  ASSERT_EQ(out.size(), events.size());
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const EventSolution& e = out[k];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.seq, static_cast<int>(k) + 1);
    EXPECT_DOUBLE_EQ(e.time_tow, kTow0 + c.t);
    EXPECT_EQ(e.status, c.status) << e.status_text();
    EXPECT_LT((enu_of(e) - c.enu).norm(), 1e-6) << enu_of(e).transpose();
    EXPECT_NEAR(e.sigma_e, c.sigma_enu[0], 1e-12);
    EXPECT_NEAR(e.sigma_n, c.sigma_enu[1], 1e-12);
    EXPECT_NEAR(e.sigma_v, c.sigma_enu[2], 1e-12);
    // Horizontal sigma is the root sum of squares of east and north: 0.03 and 0.04 give 0.05.
    EXPECT_NEAR(e.sigma_h, std::hypot(c.sigma_enu[0], c.sigma_enu[1]), 1e-12);
    EXPECT_NEAR(e.interpolation_gap, c.gap, 1e-9);
    // No geoid model was passed, so the orthometric height must stay empty instead of defaulting
    // to a number.
    EXPECT_FALSE(e.height_ortho.has_value());
  }
}

// Without a usable epoch there is nothing to hold or interpolate, so events are dropped rather
// than returned as NONE records.
TEST(SolveEvents, NoUsableTrackGivesNoRecords) {
  const std::vector<TriggerEvent> events = {event(1, 0.0), event(2, 1.0)};
  EXPECT_TRUE(solve_events({}, events).empty());
  const std::vector<SolutionEpoch> none = {epoch(0, {}, SolutionStatus::NONE, {}),
                                           epoch(1, {}, SolutionStatus::NONE, {})};
  EXPECT_TRUE(solve_events(none, events).empty());
  EXPECT_TRUE(solve_events(track(), {}).empty());
}

TEST(SolveEvents, OutputFollowsEventOrderAcrossWeeks) {
  // A track across a week boundary, events given out of time order.
  const GPSTime w0 = GPSTime::from_week_tow(kWeek, 604799.0);
  std::vector<SolutionEpoch> sols = {
      SolutionEpoch::make(w0, ecef_at({0, 0, 0}), SolutionStatus::FIXED),
      SolutionEpoch::make(w0.add_seconds(2.0), ecef_at({10, 0, 0}), SolutionStatus::FIXED),
  };
  // Both times are placeholders overwritten below; the sequence numbers are what identify the
  // records in the output.
  TriggerEvent late = event(2, 0.0), early = event(1, 0.0);
  late.time = w0.add_seconds(1.5);  // next week, tow 0.5
  early.time = w0.add_seconds(0.5);
  const auto out = solve_events(sols, {late, early});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 2);
  EXPECT_DOUBLE_EQ(out[0].time_tow, 0.5);
  EXPECT_NEAR(out[0].interpolation_gap, 2.0, 1e-9);
  // 1.5 s into a 2 s bracket is three quarters of the 10 m step, which works only if time
  // differences carry across the week change.
  EXPECT_LT((enu_of(out[0]) - Vec3(7.5, 0, 0)).norm(), 1e-6);
  EXPECT_EQ(out[1].seq, 1);
  EXPECT_LT((enu_of(out[1]) - Vec3(2.5, 0, 0)).norm(), 1e-6);
}

TEST(SolveEvents, LeverArmInTheLocalFrame) {
  struct Case {
    const char* name;
    std::array<double, 3> nev;  // m, vertical positive down
    Vec3 shift_enu;             // expected camera minus antenna, m
  };
  const Case cases[] = {
      {"0.15 m below", {0, 0, 0.15}, {0, 0, -0.15}},
      {"north", {1.0, 0, 0}, {0, 1.0, 0}},
      {"east", {0, 2.0, 0}, {2.0, 0, 0}},
      {"all three", {0.02206, -0.004, 0.16351}, {-0.004, 0.02206, -0.16351}},
  };
  // At an epoch (antenna at ENU (20, 0, 2)) and inside the hole (unsolved: earlier epoch + arm).
  for (double t : {2.0, 4.5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto with = solve_events(track(), {event(1, t, c.nev)});
      // The last argument switches the lever arm off, leaving the antenna position as the
      // reference to measure the shift from.
      const auto without = solve_events(track(), {event(1, t, c.nev)}, nullptr, 4.0, false);
      ASSERT_EQ(with.size(), 1u);
      EXPECT_LT((enu_of(without[0]) - Vec3(20, 0, 2)).norm(), 1e-6);
      // The local frame at the antenna differs from the test's origin frame by 20 m of arc:
      // a rotation of 3e-6 rad, far below the 1e-6 m asked of a 2 m arm.
      const Vec3 shift = ecef_to_enu(geodetic_to_ecef(with[0].lat * DEG2RAD, with[0].lon * DEG2RAD, with[0].height_ell) -
                                         geodetic_to_ecef(without[0].lat * DEG2RAD, without[0].lon * DEG2RAD,
                                                          without[0].height_ell),
                                     without[0].lat * DEG2RAD, without[0].lon * DEG2RAD);
      EXPECT_LT((shift - c.shift_enu).norm(), 1e-6) << shift.transpose();
    }
  }
  // A purely vertical arm leaves latitude and longitude alone and lowers the height by 0.15 m.
  const auto down = solve_events(track(), {event(1, 2.0, {0, 0, 0.15})});
  const auto ant = solve_events(track(), {event(1, 2.0)});
  // 1e-11 degrees of latitude is about a micrometre on the ground, matching the tolerance used for
  // positions.
  EXPECT_NEAR(down[0].lat, ant[0].lat, 1e-11);
  EXPECT_NEAR(down[0].lon, ant[0].lon, 1e-11);
  EXPECT_NEAR(down[0].height_ell, ant[0].height_ell - 0.15, 1e-6);
}

TEST(SolveEvents, OrthometricHeightWhereTheGeoidCovers) {
  // All four grid corners share one value, so the expected undulation is 36.5 m wherever the event
  // falls in the cell. The track lies inside this grid and outside the next one.
  const GeoidModel covering({39.0, 41.0}, {32.0, 34.0}, {36.5, 36.5, 36.5, 36.5});
  const GeoidModel elsewhere({36.0, 37.0}, {26.0, 27.0}, {30.0, 30.0, 30.0, 30.0});
  const std::vector<TriggerEvent> events = {event(1, 2.0, {0, 0, 0.15})};
  const auto in = solve_events(track(), events, &covering);
  ASSERT_TRUE(in[0].height_ortho.has_value());
  // The undulation is subtracted from the height after the lever arm is applied, since height_ell
  // already includes the 0.15 m drop.
  EXPECT_NEAR(*in[0].height_ortho, in[0].height_ell - 36.5, 1e-9);
  const auto out = solve_events(track(), events, &elsewhere);
  EXPECT_FALSE(out[0].height_ortho.has_value());
  EXPECT_NEAR(out[0].height_ell, in[0].height_ell, 1e-12);

  // Records are plain values that serialise whole.
  std::stringstream ss;
  {
    // The inner scope destroys the archive before the stream is read, so its output is complete by
    // then.
    cereal::BinaryOutputArchive ar(ss);
    EventSolution copy = in[0];
    ar(copy);
  }
  EventSolution back;
  {
    cereal::BinaryInputArchive ar(ss);
    ar(back);
  }
  // Exact comparison is right here because a binary archive stores the doubles bit for bit.
  EXPECT_EQ(back.height_ortho, in[0].height_ortho);
  EXPECT_EQ(back.status, in[0].status);
  EXPECT_EQ(back.lat, in[0].lat);
  EXPECT_EQ(back.sigma_n, in[0].sigma_n);
}

TEST(RmseEstimate, SkipsUnsolvedEvents) {
  // Empty input must give zeros, not the NaN of a division by zero events.
  EXPECT_EQ(rmse_estimate({}), (std::pair<double, double>{0.0, 0.0}));
  EventSolution a, b, c;
  a.status = SolutionStatus::NONE;
  a.sigma_h = 100.0;
  a.sigma_v = 100.0;
  EXPECT_EQ(rmse_estimate({a, a}), (std::pair<double, double>{0.0, 0.0}));
  b.status = SolutionStatus::FIXED;
  b.sigma_h = 0.03;
  b.sigma_v = 0.04;
  c.status = SolutionStatus::SINGLE;
  c.sigma_h = 0.04;
  c.sigma_v = 0.02;
  const auto [h, v] = rmse_estimate({a, b, c});
  // The mean is taken over the two solved events: sqrt(0.0025 / 2) is about 0.035 m. Counting the
  // NONE event would push it to nearly 58 m.
  EXPECT_NEAR(h, std::sqrt((0.03 * 0.03 + 0.04 * 0.04) / 2), 1e-15);
  EXPECT_NEAR(v, std::sqrt((0.04 * 0.04 + 0.02 * 0.02) / 2), 1e-15);
}

}  // namespace
}  // namespace trv
