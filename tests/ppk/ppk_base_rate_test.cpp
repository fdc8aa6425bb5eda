// Fixes a surveyor can trust, on real pairs: a base thinned to the 5, 15 and 30 s intervals of
// permanent reference stations must fix where the full-rate base fixes and at the same
// positions; a single-frequency moving rover must never come out "fixed" where its two passes
// disagree. The cases skip when the shared data folder is absent.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <unistd.h>
#include <algorithm>

#include "core/coords.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "rinex/nav.h"
#include "mark/mrk.h"
#include "ppk/events.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Rover span used: whole files in optimised builds; in sanitizer builds, where the dense
// updates run some hundred times slower, one minute (two 30 s base intervals).
#ifdef NDEBUG
constexpr std::optional<double> WINDOW_S = std::nullopt;
#else
constexpr std::optional<double> WINDOW_S = 60.0;
#endif

struct Pair {
  const char* name;
  const char* folder;
  const char* rover;
  const char* base;
  const char* nav;
  Vec3 base_pos;
  std::optional<Vec3> rover_truth;  // static rovers
};

Vec3 llh_deg(double lat, double lon, double h) { return geodetic_to_ecef(lat * DEG2RAD, lon * DEG2RAD, h); }

const Pair kCssr{"cssr_static_2021_078", "cssr-static-2021-078", "SEPT078M1.21O", "3034078M1.21O", "SEPT078M.21P",
                 Vec3(-3959400.631, 3385704.533, 3667523.111), Vec3(-3962108.673, 3381309.574, 3668678.638)};
const Pair kSeptentrio{"septentrio_1m_static", "septentrio-1m-static", "rover.obs", "base.obs", "base.nav",
                       llh_deg(35.134707705, 136.977577939, 104.853), llh_deg(35.13469901, 136.97757549, 104.8626)};
const Pair kUblox{"ublox_l1_moving", "ublox-l1-moving", "yamatogawa_rover.obs", "yamatogawa_master.obs", "brdc0060.10n",
                  Vec3(-3749943.5172, 3683398.2394, 3600629.5295), std::nullopt};

struct Inputs {
  std::vector<EpochObs> rovers, bases;
  NavData nav;
};

std::optional<Inputs> load(const Pair& p, std::optional<double> window_s) {
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk" / p.folder;
  if (!fs::exists(dir / p.rover) || !fs::exists(dir / p.base)) return std::nullopt;
  Inputs in;
  ObsReader rr(dir / p.rover), br(dir / p.base);
  in.rovers = rr.read_all();
  if (window_s && !in.rovers.empty()) {
    const GPSTime end = in.rovers.front().time.add_seconds(*window_s);
    std::erase_if(in.rovers, [&](const EpochObs& e) { return e.time - end > 1e-6; });
  }
  in.bases = br.read_all();
  in.nav = read_nav_files({dir / p.nav});
  return in;
}

// Every `step` seconds of the base (seconds of week on a multiple of the step).
std::vector<EpochObs> thin(const std::vector<EpochObs>& bases, double step) {
  std::vector<EpochObs> out;
  for (const EpochObs& e : bases) {
    const double k = e.time.tow / step;
    if (std::fabs(k - std::nearbyint(k)) * step < 0.01) out.push_back(e);
  }
  return out;
}

struct Solved {
  std::vector<SolutionEpoch> merged, forward, backward;
};

Solved solve(const Pair& p, const Inputs& in, const std::vector<EpochObs>& bases, double interval) {
  PPKEngine eng(in.nav, p.base_pos);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(in.rovers, bases, interval);
  Solved s;
  s.merged = merge_passes(fwd, bwd);
  s.forward = std::move(fwd);
  s.backward = std::move(bwd);
  return s;
}

int count_fixed(const std::vector<SolutionEpoch>& v) {
  int n = 0;
  for (const auto& e : v) n += e.status == SolutionStatus::FIXED;
  return n;
}

struct RateCase {
  const Pair* pair;
  double step;             // base interval after thinning, s
  double max_share_drop;   // percentage points of fixed epochs it may lose against the 1 s base
};

class BaseRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(BaseRate, FixesAsWithTheFullRateBase) {
  const RateCase& c = GetParam();
  const auto in = load(*c.pair, WINDOW_S);
  if (!in) GTEST_SKIP() << "no data for " << c.pair->name;
  const Solved full = solve(*c.pair, *in, in->bases, 1.0);
  const std::vector<EpochObs> thinned = thin(in->bases, c.step);
  ASSERT_GE(thinned.size(), 2u);
  const Solved s = solve(*c.pair, *in, thinned, c.step);
  ASSERT_EQ(s.merged.size(), full.merged.size());

  // Compare over the rover epochs the thinned base brackets: outside them there is no base epoch.
  const double t0 = thinned.front().time.total_seconds() - 0.05, t1 = thinned.back().time.total_seconds() + 0.05;
  int n = 0, fixed = 0, fixed_full = 0;
  double worst_vs_full = 0.0, worst_vs_truth = 0.0;
  for (std::size_t i = 0; i < s.merged.size(); ++i) {
    const double t = s.merged[i].time.total_seconds();
    if (t < t0 || t > t1) continue;
    ++n;
    fixed_full += full.merged[i].status == SolutionStatus::FIXED;
    if (s.merged[i].status != SolutionStatus::FIXED) continue;
    ++fixed;
    worst_vs_full = std::max(worst_vs_full, (s.merged[i].position - full.merged[i].position).norm());
    if (c.pair->rover_truth) worst_vs_truth = std::max(worst_vs_truth, (s.merged[i].position - *c.pair->rover_truth).norm());
  }
  ASSERT_GT(n, 0);
  const double share = 100.0 * fixed / n, share_full = 100.0 * fixed_full / n;
  std::cout << c.pair->name << " base every " << c.step << " s: fixed " << share << " % (1 s base " << share_full
            << " %), worst fixed epoch " << 100.0 * worst_vs_full << " cm from the 1 s solution, "
            << 100.0 * worst_vs_truth << " cm from the truth\n";
  EXPECT_GE(share, share_full - c.max_share_drop);
  EXPECT_LT(worst_vs_full, 0.03);
  EXPECT_LT(worst_vs_truth, 0.05);
}

// Every pair and rate in optimised builds; in sanitizer builds, where the dense updates run
// some hundred times slower, the hardest rate on the smaller pair only.
#ifdef NDEBUG
const std::vector<RateCase> kRateCases = {
    RateCase{&kCssr, 5.0, 3.0},        RateCase{&kCssr, 15.0, 3.0},        RateCase{&kCssr, 30.0, 3.0},
    RateCase{&kSeptentrio, 5.0, 3.0}, RateCase{&kSeptentrio, 15.0, 3.0}, RateCase{&kSeptentrio, 30.0, 3.0}};
#else
const std::vector<RateCase> kRateCases = {RateCase{&kCssr, 30.0, 3.0}};
#endif

INSTANTIATE_TEST_SUITE_P(RealPairs, BaseRate, ::testing::ValuesIn(kRateCases),
                         [](const ::testing::TestParamInfo<RateCase>& i) {
                           return std::string(i.param.pair->name) + "_every_" +
                                  std::to_string(static_cast<int>(i.param.step)) + "_s";
                         });

TEST(PassAgreement, SingleFrequencyMovingRoverNeverFixedWherePassesDisagree) {
  // Single-frequency, 8-9 GPS satellites, moving: both passes pass ratio tests on wrong integer
  // sets here (RTKLIB's passes disagree by over a metre where both fix, too). Two fixes that
  // disagree never give a fixed epoch; nor does a fix further from a float pass than that
  // float's own uncertainty allows.
  const auto in = load(kUblox, std::nullopt);
  if (!in) GTEST_SKIP() << "no data for " << kUblox.name;
  const Solved s = solve(kUblox, *in, in->bases, 1.0);
  ASSERT_EQ(s.forward.size(), s.backward.size());
  ASSERT_EQ(s.merged.size(), s.forward.size());
  int contradicted = 0;
  for (std::size_t i = 0; i < s.merged.size(); ++i) {
    if (s.merged[i].status != SolutionStatus::FIXED) continue;
    const SolutionEpoch& f = s.forward[i];
    const SolutionEpoch& b = s.backward[i];
    const double apart = (f.position - b.position).norm();
    const bool both_fixed = f.status == SolutionStatus::FIXED && b.status == SolutionStatus::FIXED;
    const SolutionEpoch& other = f.status == SolutionStatus::FIXED ? b : f;
    if (both_fixed ? apart > detail::_FIX_AGREE_TOL
                   : other.status == SolutionStatus::FLOAT &&
                         apart > detail::_FIX_AGREE_TOL + other.float_std_enu.norm())
      ++contradicted;
  }
  std::cout << kUblox.name << ": merged fixed " << count_fixed(s.merged) << "/" << s.merged.size() << ", forward "
            << count_fixed(s.forward) << ", backward " << count_fixed(s.backward) << "\n";
  EXPECT_EQ(contradicted, 0);
}

TEST(Constellations, GalileoTakesPartWhereBothReceiversTrackIt) {
  // The rover logs E1C/E5aQ/E5bQ, the base E1X/E5aX/E5bX: different tracking attributes of the
  // same signals. Both receivers track 10 GPS and 9 Galileo satellites here.
  const auto in = load(kCssr, 10.0);
  if (!in) GTEST_SKIP() << "no data for " << kCssr.name;
  const Solved s = solve(kCssr, *in, in->bases, 1.0);
  ASSERT_FALSE(s.forward.empty());
  int most = 0;
  for (const auto& e : s.forward) {
    most = std::max(most, e.nsats);
    // The per-constellation counts add up to the total wherever the filter ran.
    if (e.status == SolutionStatus::FIXED || e.status == SolutionStatus::FLOAT) {
      int sum = 0;
      for (const auto n : e.sys_sats) sum += n;
      EXPECT_EQ(sum, e.nsats);
    }
  }
  EXPECT_GE(most, 19);
  // What the report and the track files show: both constellations, at RTKLIB's counts.
  const auto used = system_sats_stats(s.merged);
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0].sys, 'G');
  EXPECT_EQ(used[0].max, 10);
  EXPECT_EQ(used[1].sys, 'E');
  EXPECT_EQ(used[1].max, 9);
  EXPECT_EQ(system_sats_text(used).substr(0, 4), "G 10");
}


// Generated flights with known truth: the base logging at the rover's rate, every 1 s and every
// 30 s, and the hard profile (a car on a 5 km baseline with multipath, slips, residual
// atmosphere, rising and setting satellites, a base gap). Long runs in optimised builds only.
namespace synth {

struct SynthCase {
  const char* name;
  synthetic::ScenarioParams params;
  double max_fixed_error_m;  // largest distance of a merged fixed epoch from the truth
};

struct SynthOutcome {
  int fixed = 0, total = 0;
  double worst = 0.0;                 // m, merged fixed epochs against the truth
  std::vector<double> event_errors;   // m, positioned camera events against the truth
};

SynthOutcome run(const char* name, const synthetic::ScenarioParams& p) {
  const fs::path dir = fs::temp_directory_path() / (std::string("trv_base_rate_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const synthetic::Scenario sc = synthetic::generate(dir, p);
  ObsReader rr(dir / "ROVER.obs"), br(dir / "BASE.obs");
  const std::vector<EpochObs> rovers = rr.read_all(), bases = br.read_all();
  const NavData nav = read_nav_files({dir / "BRDC.nav"});
  PPKEngine eng(nav, sc.base_pos);
  const double interval = p.base_interval > 0 ? p.base_interval : p.interval;
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rovers, bases, interval);
  const std::vector<SolutionEpoch> merged = merge_passes(fwd, bwd);
  SynthOutcome o;
  for (const SolutionEpoch& e : merged) {
    ++o.total;
    if (e.status != SolutionStatus::FIXED) continue;
    ++o.fixed;
    const auto it = sc.truth.find(std::round(e.time.tow * 1000.0) / 1000.0);
    if (it != sc.truth.end()) o.worst = std::max(o.worst, (e.position - it->second).norm());
  }
  const std::vector<TriggerEvent> events = read_mrk(dir / "FLIGHT_Timestamp.MRK");
  const std::vector<EventSolution> solved = solve_events(merged, events);
  for (std::size_t i = 0; i < solved.size() && i < sc.events.size(); ++i) {
    if (solved[i].status != SolutionStatus::FIXED) continue;
    const Vec3 pos = geodetic_to_ecef(solved[i].lat * DEG2RAD, solved[i].lon * DEG2RAD, solved[i].height_ell);
    o.event_errors.push_back((pos - sc.events[i].pos).norm());
  }
  fs::remove_all(dir);
  return o;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

TEST(GeneratedFlights, CameraEventsAsCloseWithASlowBaseAsWithTheRoversRate) {
#ifdef NDEBUG
  const double duration = 600.0, interval = 0.2;
#else
  const double duration = 90.0, interval = 1.0;
#endif
  synthetic::ScenarioParams p;
  p.duration = duration;
  p.interval = interval;
  p.galileo = true;
  p.event_spacing = 2.0;
  double reference = 0.0;
  for (const double base_interval : {0.0, 1.0, 30.0}) {
    p.base_interval = base_interval;
    const SynthOutcome o = run("events", p);
    const double med = median(o.event_errors);
    std::cout << "base every " << (base_interval > 0 ? base_interval : interval) << " s: fixed " << o.fixed << "/"
              << o.total << ", worst fixed epoch " << 100.0 * o.worst << " cm, camera events median "
              << 100.0 * med << " cm over " << o.event_errors.size() << "\n";
    ASSERT_FALSE(o.event_errors.empty());
    if (base_interval == 0.0) reference = med;
    EXPECT_LT(med, reference + 0.01) << base_interval;
    EXPECT_LT(o.worst, 0.05) << base_interval;
  }
}

#ifdef NDEBUG
TEST(GeneratedFlights, HardProfilesFixAndNeverFarFromTheTruth) {
  struct Case {
    const char* name;
    synthetic::ScenarioParams params;
    double min_fixed_share;  // of all epochs; 0: no demand (the integers may stay unresolved)
  };
  auto hard = [](double base_interval, double gap_length, bool unflagged) {
    synthetic::ScenarioParams p = synthetic::hard_profile();
    p.base_interval = base_interval;
    if (gap_length > 0) {
      p.base_gap_start = 200.0;
      p.base_gap_length = gap_length;
    }
    if (unflagged) {
      p.slips_per_minute = 4.0;
      p.slips_unflagged = true;
    }
    return p;
  };
  synthetic::ScenarioParams far = synthetic::long_baseline_profile();
  synthetic::ScenarioParams far30 = far;
  far30.base_interval = 30.0;
  // Another sky: few satellites late in the flight, where a fixed run once broke into
  // flickering epochs.
  synthetic::ScenarioParams other_sky = hard(1.0, 0.0, false);
  other_sky.seed = 6;
  const Case cases[] = {{"hard profile, 1 s base", hard(1.0, 0.0, false), 0.98},
                        {"hard profile, 1 s base, another sky", other_sky, 0.98},
                        {"hard profile, 1 s base with a 15 s gap", hard(1.0, 15.0, false), 0.97},
                        {"hard profile, 30 s base", hard(30.0, 0.0, false), 0.97},
                        {"hard profile, 4 unflagged slips a minute", hard(1.0, 0.0, true), 0.97},
                        {"15 km, 2.5 cm atmosphere per satellite, 1 s base", far, 0.0},
                        {"15 km, 2.5 cm atmosphere per satellite, 30 s base", far30, 0.0}};
  for (const Case& c : cases) {
    const SynthOutcome o = run("hard", c.params);
    std::cout << c.name << ": fixed " << o.fixed << "/" << o.total << " (" << 100.0 * o.fixed / std::max(o.total, 1)
              << " %), worst fixed epoch " << 100.0 * o.worst << " cm\n";
    EXPECT_LT(o.worst, 0.10) << c.name;
    EXPECT_GE(o.fixed, c.min_fixed_share * o.total) << c.name;
  }
}
#endif

}  // namespace synth
}  // namespace
}  // namespace trv
