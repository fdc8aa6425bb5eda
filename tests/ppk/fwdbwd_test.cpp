#include "ppk/fwdbwd.h"

#include <gtest/gtest.h>

#include <limits>

namespace trv {
namespace {

using detail::_pick_better;

const Vec3 ORIGIN(4.2e6, 2.2e6, 4.0e6);

SolutionEpoch sol(SolutionStatus st, double east_m, double ratio = 2.0, double sigma = 0.01) {
  SolutionEpoch s = SolutionEpoch::make(GPSTime{2422, 18000.0}, ORIGIN + Vec3(east_m, 0, 0), st, 8, ratio,
                                        Vec3::Constant(sigma));
  s.spp_position = ORIGIN;  // both passes see the same code-only position unless a case moves it
  return s;
}

TEST(ForwardBackwardMerge, Rules) {
  struct Case {
    const char* name;
    SolutionEpoch fwd, bwd;
    SolutionStatus want_status;
    double want_east;  // m, of the merged position relative to ORIGIN
  };
  auto with_float = [](SolutionEpoch s, double east, double sigma) {
    s.float_position = ORIGIN + Vec3(east, 0, 0);
    s.float_std_enu = Vec3::Constant(sigma);
    return s;
  };
  auto with_spp = [](SolutionEpoch s, double east) {
    s.spp_position = ORIGIN + Vec3(east, 0, 0);
    return s;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      // Code arbiter: 0.6 m apart, the backward float is nearer the SPP reference.
      {"fixed vs float 0.6 m: arbiter, not status", sol(SolutionStatus::FIXED, 0.6), sol(SolutionStatus::FLOAT, 0.0),
       SolutionStatus::FLOAT, 0.0},
      {"single wins arbiter when SPPs agree", sol(SolutionStatus::FIXED, 2.0), sol(SolutionStatus::SINGLE, 0.0),
       SolutionStatus::SINGLE, 0.0},
      {"arbiter tie goes forward", sol(SolutionStatus::FLOAT, 0.3), sol(SolutionStatus::FIXED, -0.3),
       SolutionStatus::FLOAT, 0.3},
      {"none takes no part in the arbiter", sol(SolutionStatus::NONE, 5.0), sol(SolutionStatus::FLOAT, 0.0),
       SolutionStatus::FLOAT, 0.0},
      // Both fixed 0.2 m apart: float shadow of the pass with the clearly higher ratio.
      {"fixes 0.2 m apart become float", with_float(sol(SolutionStatus::FIXED, 0.0, 2.0), 0.05, 0.3),
       with_float(sol(SolutionStatus::FIXED, 0.2, 3.0), 0.25, 0.4), SolutionStatus::FLOAT, 0.25},
      {"fixes 0.1 m apart: smaller uncertainty", sol(SolutionStatus::FIXED, 0.0, 2.0, 0.02),
       sol(SolutionStatus::FIXED, 0.1, 2.0, 0.01), SolutionStatus::FIXED, 0.1},
      {"fixes equal uncertainty: forward", sol(SolutionStatus::FIXED, 0.0), sol(SolutionStatus::FIXED, 0.1),
       SolutionStatus::FIXED, 0.0},
      {"different statuses: better rank", sol(SolutionStatus::FLOAT, 0.0, 2.0, 0.1), sol(SolutionStatus::FIXED, 0.2),
       SolutionStatus::FIXED, 0.2},
      // A fix 0.2 m from a float pass that claims 2 cm: the float contradicts it.
      {"fix contradicted by a precise float: its float shadow",
       sol(SolutionStatus::FLOAT, 0.0, 2.0, 0.01), with_float(sol(SolutionStatus::FIXED, 0.2), 0.15, 0.05),
       SolutionStatus::FLOAT, 0.15},
      // The arbiter picks the fix, but the other pass is a fix 0.6 m away: never "fixed".
      {"arbiter's fixed winner over a fixed loser: float", with_float(sol(SolutionStatus::FIXED, 0.6), 0.55, 0.1),
       with_spp(with_spp(sol(SolutionStatus::FIXED, 0.0), 1.2), 1.2), SolutionStatus::FLOAT, 0.55},
      {"floats 1.02 vs 2.5: ratio wins over covariance", sol(SolutionStatus::FLOAT, 0.0, 1.02, 0.001),
       sol(SolutionStatus::FLOAT, 0.3, 2.5, 1.0), SolutionStatus::FLOAT, 0.3},
      {"floats within margin: smaller float variance",
       with_float(sol(SolutionStatus::FLOAT, 0.0, 2.0), 0.0, 0.5),
       with_float(sol(SolutionStatus::FLOAT, 0.3, 2.04), 0.3, 0.2), SolutionStatus::FLOAT, 0.3},
      {"infinite ratio beats finite", sol(SolutionStatus::FLOAT, 0.0, 5.0), sol(SolutionStatus::FLOAT, 0.2, inf),
       SolutionStatus::FLOAT, 0.2},
      {"both none: forward", sol(SolutionStatus::NONE, 0.0), sol(SolutionStatus::NONE, 0.0), SolutionStatus::NONE,
       0.0},
      {"both single: smaller std", sol(SolutionStatus::SINGLE, 0.0, 0, 3.0), sol(SolutionStatus::SINGLE, 0.4, 0, 2.0),
       SolutionStatus::SINGLE, 0.4},
      {"arbiter uses the mean of both SPP positions", with_spp(sol(SolutionStatus::FLOAT, 1.0, 2.0, 1.0), 2.0),
       with_spp(sol(SolutionStatus::FIXED, 0.0), 0.0), SolutionStatus::FLOAT, 1.0},
  };
  for (const Case& c : cases) {
    const SolutionEpoch m = _pick_better(c.fwd, c.bwd);
    EXPECT_EQ(m.status, c.want_status) << c.name;
    EXPECT_NEAR((m.position - ORIGIN).x(), c.want_east, 1e-9) << c.name;
  }
}

TEST(ForwardBackwardMerge, DisagreeingFixesCarryTheWinnersFloatShadow) {
  SolutionEpoch f = sol(SolutionStatus::FIXED, 0.0, 2.0);
  SolutionEpoch b = sol(SolutionStatus::FIXED, 0.2, 3.0);
  b.float_position = ORIGIN + Vec3(0.25, 0.01, 0.0);
  b.float_std_enu = Vec3(0.3, 0.4, 0.5);
  b.spp_position = ORIGIN + Vec3(1, 1, 1);
  b.nsats = 11;
  b.pdop = 1.7;
  const SolutionEpoch m = _pick_better(f, b);
  EXPECT_EQ(m.status, SolutionStatus::FLOAT);
  EXPECT_EQ(m.position, b.float_position);
  EXPECT_EQ(m.float_position, b.float_position);
  EXPECT_EQ(m.std_enu, b.float_std_enu);
  EXPECT_EQ(m.float_std_enu, b.float_std_enu);
  EXPECT_EQ(m.spp_position, b.spp_position);
  EXPECT_EQ(m.nsats, 11);
  EXPECT_EQ(m.ratio, 3.0);
  EXPECT_EQ(m.pdop, 1.7);
}

TEST(ForwardBackwardMerge, FixesOfADisputedRunAreNotTrusted) {
  // Forward fixed over epochs 0-5 and 7-9 (float at 6); backward float except at epochs 3
  // (fixed 0.3 m away: a contradiction) and 8 (fixed, agreeing).
  std::vector<SolutionEpoch> f, b;
  for (int i = 0; i < 10; ++i) {
    f.push_back(sol(i == 6 ? SolutionStatus::FLOAT : SolutionStatus::FIXED, 0.0));
    b.push_back(sol(SolutionStatus::FLOAT, 0.05, 2.0, 0.1));
    b.back().float_position = b.back().position;
    b.back().float_std_enu = Vec3::Constant(0.1);
    f.back().time = b.back().time = GPSTime{2422, 18000.0 + i};
  }
  b[3] = sol(SolutionStatus::FIXED, 0.3);
  b[3].time = f[3].time;
  b[8] = sol(SolutionStatus::FIXED, 0.01);
  b[8].time = f[8].time;
  const auto m = merge_passes(f, b);
  ASSERT_EQ(m.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // The first forward run is disputed at epoch 3, the second agrees wherever both fix.
    const bool want_fixed = i >= 7;
    EXPECT_EQ(m[static_cast<std::size_t>(i)].status == SolutionStatus::FIXED, want_fixed) << i;
  }
  // Without the disputing epoch every forward fix stands.
  b[3] = b[2];
  b[3].time = f[3].time;
  const auto m2 = merge_passes(f, b);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(m2[static_cast<std::size_t>(i)].status == SolutionStatus::FIXED, i != 6) << i;
}

TEST(ForwardBackwardMerge, PassStoppedEarlyIsPairedByTime) {
  std::vector<SolutionEpoch> f, b;
  for (int i = 0; i < 5; ++i) {
    f.push_back(sol(SolutionStatus::FLOAT, 0.0));
    f.back().time = GPSTime{2422, 18000.0 + i};
  }
  b = f;
  for (auto& s : b) s.status = SolutionStatus::FIXED;
  const auto full = merge_passes(f, b);
  ASSERT_EQ(full.size(), 5u);
  // A backward pass stopped after three epochs covers the end of the flight.
  b.erase(b.begin(), b.begin() + 2);
  const auto part = merge_passes(f, b);
  ASSERT_EQ(part.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(part[i].time, f[i + 2].time);
    EXPECT_EQ(part[i].status, SolutionStatus::FIXED);
  }
}

// The agreement figures a reader checks: the share of the both-fixed epochs that agree (not of
// all epochs), the median and largest separation over every epoch where both passes have a
// position, and which plotted separations compare a fixed with a float position.
TEST(PassAgreement, SharesOfFixedEpochsSeparationsAndFixedFloatMarks) {
  std::vector<SolutionEpoch> f, b;
  // fwd status, bwd status, separation (m)
  const struct {
    SolutionStatus fs, bs;
    double apart;
  } epochs[] = {{SolutionStatus::FIXED, SolutionStatus::FIXED, 0.001}, {SolutionStatus::FIXED, SolutionStatus::FIXED, 0.002},
                {SolutionStatus::FIXED, SolutionStatus::FIXED, 0.05},  {SolutionStatus::FIXED, SolutionStatus::FLOAT, 0.28},
                {SolutionStatus::FLOAT, SolutionStatus::FLOAT, 0.40},  {SolutionStatus::NONE, SolutionStatus::FIXED, 9.0}};
  for (std::size_t i = 0; i < std::size(epochs); ++i) {
    f.push_back(sol(epochs[i].fs, 0.0));
    b.push_back(sol(epochs[i].bs, epochs[i].apart));
    f.back().time = b.back().time = GPSTime{2422, 18000.0 + static_cast<double>(i)};
  }
  const PassAgreement pa = pass_agreement(f, b);
  EXPECT_EQ(pa.epochs, 6);
  EXPECT_EQ(pa.both_fixed, 3);
  EXPECT_EQ(pa.agreeing, 2);
  EXPECT_NEAR(pa.agreeing_of_fixed_pct(), 100.0 * 2 / 3, 1e-9);
  // The epoch with a "none" pass has no separation: five separations, median the third.
  EXPECT_EQ(pa.separation_m.size(), 5u);
  EXPECT_NEAR(pa.separation_median_m, 0.05, 1e-9);
  EXPECT_NEAR(pa.separation_max_m, 0.40, 1e-9);
  EXPECT_EQ(pa.both_fixed_at, (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace trv
