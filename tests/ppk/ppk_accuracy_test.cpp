// End-to-end accuracy of the forward-backward PPK solution: the synthetic scenario (truth to
// the millimetre) and real static rover/base pairs with surveyed coordinates. The real-data
// cases skip when the shared data folder is absent.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/coords.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::vector<SolutionEpoch> merged, forward, backward;
};

// Rover epochs used from real files: all of them in optimised builds; in unoptimised
// (sanitizer) builds, where dense 100-state updates run some hundred times slower, the first
// 30 s, with the same thresholds.
#ifdef NDEBUG
constexpr std::optional<double> REAL_WINDOW_S = std::nullopt;
#else
constexpr std::optional<double> REAL_WINDOW_S = 29.0;
#endif

Outcome solve(const fs::path& rover, const fs::path& base, const std::vector<fs::path>& navs, const Vec3& base_pos,
              const EngineConfig& cfg = {}, std::optional<double> window_s = std::nullopt) {
  ObsReader rr(rover), br(base);
  std::vector<EpochObs> rovers = rr.read_all();
  if (window_s && !rovers.empty()) {
    const GPSTime end = rovers.front().time.add_seconds(*window_s);
    std::erase_if(rovers, [&](const EpochObs& e) { return e.time - end > 1e-6; });
  }
  const std::vector<EpochObs> bases = br.read_all();
  const NavData nav = read_nav_files(navs);
  PPKEngine eng(nav, base_pos, cfg);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rovers, bases, br.header().interval.value_or(1.0));
  Outcome o;
  o.merged = merge_passes(fwd, bwd);
  o.forward = std::move(fwd);
  o.backward = std::move(bwd);
  return o;
}

struct Score {
  double fix_rate = 0.0;  // fraction of epochs fixed
  double rms = 0.0;       // 3-D RMS of fixed epochs against the truth, m
  int fixed = 0, total = 0;
};

template <class TruthFn>
Score score(const std::vector<SolutionEpoch>& sols, TruthFn truth) {
  Score s;
  double sq = 0.0;
  for (const auto& e : sols) {
    ++s.total;
    if (e.status != SolutionStatus::FIXED) continue;
    ++s.fixed;
    sq += (e.position - truth(e)).squaredNorm();
  }
  s.fix_rate = s.total ? static_cast<double>(s.fixed) / s.total : 0.0;
  s.rms = s.fixed ? std::sqrt(sq / s.fixed) : 0.0;
  return s;
}

std::string describe(const char* name, const Score& s) {
  std::ostringstream o;
  o << name << ": fixed " << s.fixed << "/" << s.total << " (" << 100.0 * s.fix_rate << " %), RMS " << 1000.0 * s.rms
    << " mm";
  return o.str();
}

Vec3 llh_deg(double lat, double lon, double h) { return geodetic_to_ecef(lat * DEG2RAD, lon * DEG2RAD, h); }

TEST(PpkAccuracy, SyntheticScenarioFixesToMillimetres) {
  const fs::path dir = fs::temp_directory_path() / ("trv_ppk_synth_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const synthetic::Scenario sc = synthetic::generate(dir);
  const Outcome o = solve(dir / "ROVER.obs", dir / "BASE.obs", {dir / "BRDC.nav"}, sc.base_pos);
  auto truth = [&](const SolutionEpoch& e) {
    const auto it = sc.truth.find(std::round(e.time.tow * 1000.0) / 1000.0);
    return it == sc.truth.end() ? Vec3(Vec3::Constant(1e9)) : it->second;
  };
  const Score merged = score(o.merged, truth);
  const Score fwd = score(o.forward, truth);
  const Score bwd = score(o.backward, truth);
  RecordProperty("merged", describe("merged", merged));
  std::cout << describe("synthetic merged", merged) << "\n"
            << describe("synthetic forward", fwd) << "\n"
            << describe("synthetic backward", bwd) << "\n";
  EXPECT_EQ(o.merged.size(), sc.truth.size());
  EXPECT_GT(merged.fix_rate, 0.90);
  EXPECT_LT(merged.rms, 0.05);
  // 2 mm phase noise on six satellites gives about 6 mm 3-D scatter; anything systematic (a
  // frame rotation, a troposphere or clock model error) shows up as a mean offset.
  EXPECT_LT(merged.rms, 0.010);
  const Geodetic g = ecef_to_geodetic(sc.base_pos);
  Vec3 mean = Vec3::Zero();
  int n = 0;
  for (const auto& e : o.merged)
    if (e.status == SolutionStatus::FIXED) {
      mean += ecef_to_enu(e.position - truth(e), g.lat, g.lon);
      ++n;
    }
  mean /= std::max(n, 1);
  std::cout << "synthetic mean ENU error (mm): " << 1000.0 * mean.transpose() << "\n";
  EXPECT_LT(mean.cwiseAbs().maxCoeff(), 0.002);
  fs::remove_all(dir);
}

struct RealCase {
  const char* name;
  const char* folder;
  const char* rover;
  const char* base;
  std::vector<const char*> navs;
  Vec3 base_pos;
  Vec3 rover_truth;
  double min_fix_rate;
  double max_rms_m;
};

void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

class PpkRealData : public ::testing::TestWithParam<RealCase> {};

TEST_P(PpkRealData, FixesStaticPairAgainstTruth) {
  const RealCase& c = GetParam();
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk" / c.folder;
  if (!fs::exists(dir / c.rover) || !fs::exists(dir / c.base)) GTEST_SKIP() << "no data in " << dir;
  std::vector<fs::path> navs;
  for (const char* n : c.navs) navs.push_back(dir / n);
  const Outcome o = solve(dir / c.rover, dir / c.base, navs, c.base_pos, {}, REAL_WINDOW_S);
  auto truth = [&](const SolutionEpoch&) { return c.rover_truth; };
  const Score merged = score(o.merged, truth);
  std::cout << describe((std::string(c.name) + " merged").c_str(), merged) << "\n"
            << describe((std::string(c.name) + " forward").c_str(), score(o.forward, truth)) << "\n"
            << describe((std::string(c.name) + " backward").c_str(), score(o.backward, truth)) << "\n";
  EXPECT_GE(merged.fix_rate, c.min_fix_rate) << c.name;
  EXPECT_LT(merged.rms, c.max_rms_m) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PpkRealData,
    ::testing::Values(
        RealCase{"cssr_static_2021_078", "cssr-static-2021-078", "SEPT078M1.21O", "3034078M1.21O", {"SEPT078M.21P"},
                 Vec3(-3959400.631, 3385704.533, 3667523.111), Vec3(-3962108.673, 3381309.574, 3668678.638), 0.95,
                 0.03},
        RealCase{"septentrio_1m_static", "septentrio-1m-static", "rover.obs", "base.obs", {"base.nav"},
                 llh_deg(35.134707705, 136.977577939, 104.853), llh_deg(35.13469901, 136.97757549, 104.8626), 0.95,
                 0.03}),
    [](const ::testing::TestParamInfo<RealCase>& i) { return std::string(i.param.name); });

// A permanent-station pair logged every 30 s (the state age) by receivers that step their
// clocks: the rover's epochs are tagged a millisecond late from 00:09:30 on, the base's a
// millisecond early. Neither step may cost the fix: RTKLIB fixes every epoch of this pair.
// No truth comes with the files; the rover is static, so every fixed epoch must land within
// centimetres of the others.
TEST(PpkStationPair, ClockSteppingStationsAt30sStayFixed) {
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk" / "gsi-0759-3040";
  if (!fs::exists(dir / "07590920.05o") || !fs::exists(dir / "30400920.05o")) GTEST_SKIP() << "no data in " << dir;
  const Outcome o = solve(dir / "07590920.05o", dir / "30400920.05o", {dir / "07590920.05n"},
                          Vec3(-3978242.4348, 3382841.1715, 3649902.7667));
  Vec3 mean = Vec3::Zero();
  int fixed = 0;
  for (const auto& e : o.merged)
    if (e.status == SolutionStatus::FIXED) {
      mean += e.position;
      ++fixed;
    }
  ASSERT_GT(fixed, 0);
  mean /= fixed;
  auto centre = [&](const SolutionEpoch&) { return mean; };
  const Score merged = score(o.merged, centre), fwd = score(o.forward, centre), bwd = score(o.backward, centre);
  std::cout << describe("gsi 0759-3040 merged", merged) << "\n"
            << describe("gsi 0759-3040 forward", fwd) << "\n"
            << describe("gsi 0759-3040 backward", bwd) << "\n";
  EXPECT_EQ(merged.total, 120);
  EXPECT_EQ(merged.fixed, merged.total);
  // Each pass is float only while it first converges: 4 epochs at 30 s.
  EXPECT_GE(fwd.fixed, merged.total - 4);
  EXPECT_GE(bwd.fixed, merged.total - 4);
  for (const auto& e : o.merged)
    if (e.status == SolutionStatus::FIXED) EXPECT_LT((e.position - mean).norm(), 0.03) << e.time.tow;
}

}  // namespace
}  // namespace trv
