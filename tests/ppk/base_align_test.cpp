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

TEST(InterpolateBase, ValuesSlipsAndOrder) {
  // G05: C1C and L1C interpolate; G07 L1C has a slip at the later end, C1C is only at the
  // earlier end -> G07 drops out. E11 only in the earlier epoch. R03 only in the later one.
  const EpochObs a = epoch(0, {{"G05", {{"C1C", 100.0, 0, 7}, {"L1C", 1000.0, 2, 5}}},
                               {"G07", {{"C1C", 50.0}, {"L1C", 500.0}}},
                               {"E11", {{"C1C", 70.0}}}});
  const EpochObs b = epoch(30, {{"R03", {{"C1C", 1.0}}},
                                {"G07", {{"L1C", 530.0, 1, 0}}},
                                {"G05", {{"L1C", 1300.0, 0, 6}, {"C1C", 130.0, 0, 4}}}});
  const EpochObs m = detail::_interpolate_base(a, b, kT0.add_seconds(10));
  EXPECT_EQ(m.time, kT0.add_seconds(10));
  EXPECT_EQ(m.flag, 0);
  ASSERT_EQ(m.nsats(), 1u);
  EXPECT_EQ(m.sats[0].sat, sat("G05"));
  const auto o = m.obs_of(m.sats[0]);
  ASSERT_EQ(o.size(), 2u);
  // Codes in the earlier epoch's order; the half-cycle bit (2) is not a slip.
  EXPECT_EQ(o[0].code, ObsCode("C1C"));
  EXPECT_DOUBLE_EQ(o[0].value, 110.0);
  EXPECT_EQ(o[0].snr, 4);
  EXPECT_EQ(o[1].code, ObsCode("L1C"));
  EXPECT_DOUBLE_EQ(o[1].value, 1100.0);
  EXPECT_EQ(o[1].lli, 0);
  EXPECT_EQ(o[1].snr, 5);
  // Zero span: the earlier values.
  const EpochObs z = detail::_interpolate_base(a, a, kT0);
  EXPECT_DOUBLE_EQ(z.get(sat("G05"), ObsCode("L1C"))->value, 1000.0);
}

TEST(BaseLookup, TenHertzRoverAgainstThirtySecondBase) {
  // Base every 30 s from 0 to 300 s with a hole between 120 and 181 s (61 s).
  std::vector<EpochObs> base;
  for (double t : {0.0, 30.0, 60.0, 90.0, 120.0, 181.0, 211.0, 241.0, 271.0, 300.0}) {
    base.push_back(epoch(t, {{"G05", {{"C1C", 1000.0 + t, 0, 6}, {"L1C", 5000.0 + 2 * t, 0, 6}}}}));
  }
  const auto lookup = detail::_base_lookup_fn(base, 30.0, 0.05);
  int interpolated = 0;
  int matched = 0;
  int none = 0;
  for (int k = -5; k <= 3005; ++k) {
    const double dt = k * 0.1;
    const auto b = lookup(kT0.add_seconds(dt));
    const bool in_hole = dt > 120.05 && dt < 180.95;
    const bool outside = dt < -0.05 || dt > 300.05;
    if (in_hole || outside) {
      EXPECT_FALSE(b.has_value()) << dt;
      ++none;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << dt;
    if (std::fabs(b->time - kT0.add_seconds(dt)) < 1e-9) {
      ++interpolated;
      EXPECT_NEAR(b->get(sat("G05"), ObsCode("C1C"))->value, 1000.0 + dt, 1e-6) << dt;
      EXPECT_NEAR(b->get(sat("G05"), ObsCode("L1C"))->value, 5000.0 + 2 * dt, 1e-6) << dt;
    } else {
      ++matched;
    }
  }
  EXPECT_GT(interpolated, 2000);
  EXPECT_EQ(none, 5 + 5 + 609);  // before, after, and 120.1 .. 180.9 s
}

TEST(BaseLookup, MatchRules) {
  // A real epoch within the tolerance is used unchanged, flags included (half-cycle bit too).
  const std::vector<EpochObs> base = {
      epoch(0, {{"G05", {{"L1C", 1000.0, 3, 6}}}}),
      epoch(1, {{"G05", {{"L1C", 1001.0, 0, 6}}}}),
      epoch(61, {{"G05", {{"L1C", 1061.0, 0, 6}}}}),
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
      {"before the first epoch, beyond the tolerance", -0.06, std::nullopt, std::nullopt},
      {"after the last epoch, beyond the tolerance", 121.06, std::nullopt, std::nullopt},
      {"1 s base bridges 60 s", 31.0, 1031.0, 0},
      {"slip at the earlier end drops the signal", 0.5, std::nullopt, std::nullopt},
  };
  const auto lookup = detail::_base_lookup_fn(base, 1.0, 0.05);
  EXPECT_DOUBLE_EQ(base_bridge_limit(1.0), 60.0);
  EXPECT_DOUBLE_EQ(base_bridge_limit(45.0), 90.0);
  for (const Case& c : cases) {
    const auto b = lookup(kT0.add_seconds(c.dt));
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
  EXPECT_FALSE(gap(kT0.add_seconds(30)).has_value());
  EXPECT_FALSE(detail::_match_or_interpolate_base(kT0, nullptr, nullptr, 0.05, 60.0).has_value());
}

}  // namespace
}  // namespace trv
