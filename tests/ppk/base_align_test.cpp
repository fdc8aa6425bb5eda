#include "ppk/base_align.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trv {
namespace {

struct Sig {
  const char* code;
  double value;
  int lli = 0;
  int snr = 0;
};
struct Sat {
  const char* id;
  std::vector<Sig> sigs;
};

const GPSTime kT0{2300, 345600.0};

EpochObs epoch(double dt, const std::vector<Sat>& sats) {
  EpochObs e;
  e.time = kT0.add_seconds(dt);
  std::vector<CodedObs> values;
  for (const Sat& s : sats) {
    values.clear();
    for (const Sig& g : s.sigs) {
      values.push_back(CodedObs{g.value, ObsCode(g.code), static_cast<std::uint8_t>(g.lli), static_cast<std::uint8_t>(g.snr)});
    }
    e.add_sat(SatId::parse(s.id).value(), values);
  }
  return e;
}

SatId sat(const char* id) { return SatId::parse(id).value(); }

TEST(BaseLookup, TenHertzRoverAgainstThirtySecondBase) {
  // Base every 30 s from 0 to 300 s with a hole between 120 and 181 s (61 s).
  const std::vector<double> times = {0.0, 30.0, 60.0, 90.0, 120.0, 181.0, 211.0, 241.0, 271.0, 300.0};
  std::vector<EpochObs> base;
  for (double t : times) base.push_back(epoch(t, {{"G05", {{"C1C", 1000.0 + t, 0, 6}, {"L1C", 5000.0 + 2 * t, 0, 6}}}}));
  const auto lookup = detail::_base_lookup_fn(base, 30.0, 0.05);
  int none = 0;
  for (int k = -5; k <= 3005; ++k) {
    const double dt = k * 0.1;
    const EpochObs* b = lookup(kT0.add_seconds(dt)).epoch;
    const bool in_hole = dt > 120.05 && dt < 180.95;
    const bool outside = dt < -0.05 || dt > 300.05;
    if (in_hole || outside) {
      EXPECT_EQ(b, nullptr) << dt;
      ++none;
      continue;
    }
    ASSERT_NE(b, nullptr) << dt;
    // Always a real epoch, never a synthetic one: the nearer of the two around the rover time
    // (the earlier on a tie), with its own time and values.
    double nearest = times.front();
    for (double t : times)
      if (std::fabs(t - dt) < std::fabs(nearest - dt) - 1e-9) nearest = t;
    EXPECT_NEAR(b->time - kT0, nearest, 1e-9) << dt;
    EXPECT_NEAR(b->get(sat("G05"), ObsCode("C1C"))->value, 1000.0 + nearest, 1e-9) << dt;
  }
  EXPECT_EQ(none, 5 + 5 + 609);  // before, after, and 120.1 .. 180.9 s
}

TEST(BaseLookup, MatchRules) {
  // A real epoch is used unchanged, its flags included (half-cycle bit too): the engine applies
  // a slip flag when it moves onto or away from that epoch.
  const std::vector<EpochObs> base = {
      epoch(0, {{"G05", {{"L1C", 1000.0, 3, 6}}}}),
      epoch(1, {{"G05", {{"L1C", 1001.0, 0, 6}}}}),
      epoch(61, {{"G05", {{"L1C", 1061.0, 1, 6}}}}),
      epoch(121, {{"G05", {{"L1C", 1121.0, 0, 6}}}}),
  };
  struct Case {
    const char* name;
    double dt;
    std::optional<double> value;  // G05 L1C of the answer
    std::optional<int> lli;
  };
  const Case cases[] = {
      {"0.04 s after a real epoch", 0.04, 1000.0, 3},
      {"0.04 s before a real epoch", 0.96, 1001.0, 0},
      {"half-way takes the earlier", 0.5, 1000.0, 3},
      {"before the first epoch, beyond the tolerance", -0.06, std::nullopt, std::nullopt},
      {"after the last epoch, beyond the tolerance", 121.06, std::nullopt, std::nullopt},
      {"1 s base bridges 60 s: nearer is the earlier", 30.0, 1001.0, 0},
      {"1 s base bridges 60 s: nearer is the later", 32.0, 1061.0, 1},
  };
  const auto lookup = detail::_base_lookup_fn(base, 1.0, 0.05);
  EXPECT_DOUBLE_EQ(base_bridge_limit(1.0), 60.0);
  EXPECT_DOUBLE_EQ(base_bridge_limit(45.0), 90.0);
  for (const Case& c : cases) {
    const EpochObs* b = lookup(kT0.add_seconds(c.dt)).epoch;
    const auto v = b ? b->get(sat("G05"), ObsCode("L1C")) : std::nullopt;
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.name;
    if (v) {
      EXPECT_NEAR(v->value, *c.value, 1e-9) << c.name;
      EXPECT_EQ(v->lli, *c.lli) << c.name;
    }
  }
  // Just beyond the bridge limit: 60.5 s apart with a 1 s interval.
  const auto gap = detail::_base_lookup_fn({epoch(0, {{"G05", {{"L1C", 1.0}}}}), epoch(60.5, {{"G05", {{"L1C", 2.0}}}})},
                                           1.0, 0.05);
  EXPECT_EQ(gap(kT0.add_seconds(30)).epoch, nullptr);
  EXPECT_EQ(detail::_match_or_nearest_base(kT0, nullptr, nullptr, 0.05, 60.0).epoch, nullptr);
}

}  // namespace
}  // namespace trv
