// Antenna calibrations in the double differences: the adapter feeds the engine the rover minus
// base range correction, and a known phase-centre offset moves the solved antenna reference
// point by that offset. Real-data cases skip when the shared data folder is absent.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>

#include "core/coords.h"
#include "ppk/antenna.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "rinex/antex.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// A calibration with only a phase-centre offset (north, east, up in m) on every frequency code.
AntennaCal offset_only(const std::string& type, double n, double e, double u) {
  AntennaCal cal;
  cal.key = normalize_antenna_key(type);
  for (const char* code : {"G01", "G02", "G05", "R01", "R02", "E01", "E05", "E06", "E07", "E08", "C01", "C02", "C06",
                           "C07", "J01", "J02", "J05", "J06"})
    cal.pco[code] = {n, e, u};
  return cal;
}

AntexTable table_of(std::initializer_list<AntennaCal> cals) {
  AntexTable t;
  for (const AntennaCal& c : cals) {
    t.type_mean[c.key] = true;
    t.antennas[c.key] = c;
  }
  return t;
}

TEST(AntennaCorrectionAdapter, RangeCorrectionOfTheTable) {
  EXPECT_FALSE(make_antenna_correction(AntexTable{}));  // no calibrations: the engine's empty seam
  const AntexTable t = table_of({offset_only("ROVERANT NONE", 0.0, 0.0, 0.10), offset_only("BASEANT", 0.0, 0.02, 0.0)});
  const AntennaCorrection f = make_antenna_correction(t);
  ASSERT_TRUE(f);
  const double el = 0.6, az = 1.1;
  EXPECT_NEAR(f("ROVERANT", 'G', '1', el, az), -0.10 * std::sin(el), 1e-12);
  EXPECT_NEAR(f("BASEANT         NONE", 'E', '5', el, az), -0.02 * std::cos(el) * std::sin(az), 1e-12);
  EXPECT_EQ(f("OTHER", 'G', '1', el, az), 0.0);
  EXPECT_EQ(f("", 'G', '1', el, az), 0.0);
}

struct Solved {
  std::vector<SolutionEpoch> merged;
};

Solved solve(const fs::path& dir, const Vec3& base_pos, const AntennaCorrection& ant, const std::string& rover_type,
          const std::string& base_type) {
  ObsReader rr(dir / "SEPT078M1.21O"), br(dir / "3034078M1.21O");
  const std::vector<EpochObs> rovers = rr.read_all();
  const std::vector<EpochObs> bases = br.read_all();
  const NavData nav = read_nav_files({dir / "SEPT078M.21P"});
  PPKEngine eng(nav, base_pos, EngineConfig{}, {}, ant, rover_type, base_type);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rovers, bases, br.header().interval.value_or(1.0));
  return {merge_passes(fwd, bwd)};
}

// Mean ENU shift (m) of `with` against `without` over the epochs fixed in both.
std::pair<Vec3, int> mean_shift(const Solved& without, const Solved& with, const Vec3& base_pos) {
  const Geodetic g = ecef_to_geodetic(base_pos);
  std::map<double, Vec3> ref;
  for (const auto& e : without.merged)
    if (e.status == SolutionStatus::FIXED) ref[e.time.tow] = e.position;
  Vec3 sum = Vec3::Zero();
  int n = 0;
  for (const auto& e : with.merged) {
    if (e.status != SolutionStatus::FIXED) continue;
    const auto it = ref.find(e.time.tow);
    if (it == ref.end()) continue;
    sum += ecef_to_enu(e.position - it->second, g.lat, g.lon);
    ++n;
  }
  return {n ? Vec3(sum / n) : Vec3(Vec3::Zero()), n};
}

// Rover JAVRINGANT_DM JVDM and base TRM159900.00 SCIS; neither shared ANTEX file calibrates
// these exact keys, so known offsets stand in: a phase centre 10 cm above the reference point
// shortens every measured range by 0.1 sin(el), and removing it puts the solved reference point
// 10 cm lower.
TEST(AntennaCorrectionEffect, KnownOffsetsMoveTheSolvedRover) {
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk" / "cssr-static-2021-078";
  if (!fs::exists(dir / "SEPT078M1.21O") || !fs::exists(dir / "3034078M1.21O")) GTEST_SKIP() << "no data in " << dir;
  const Vec3 base_pos(-3959400.631, 3385704.533, 3667523.111);
  const std::string rover_type = "JAVRINGANT_DM   JVDM", base_type = "TRM159900.00    SCIS";
  const Solved plain = solve(dir, base_pos, {}, rover_type, base_type);

  struct Case {
    const char* name;
    AntexTable table;
    Vec3 want_enu;  // expected shift of the solved rover, m
    double tol_m;
  };
  const Case cases[] = {
      // 60 fixed epochs of one static pair: the shift is geometric and leaves the integers alone,
      // so it comes through to well under a millimetre.
      {"rover 10 cm up", table_of({offset_only(rover_type, 0.0, 0.0, 0.10)}), Vec3(0.0, 0.0, -0.10), 0.002},
      // The same offset on the base antenna acts with the opposite sign (and the base's own
      // elevations differ from the rover's by a few arc-seconds over 5 km).
      {"base 10 cm up", table_of({offset_only(base_type, 0.0, 0.0, 0.10)}), Vec3(0.0, 0.0, 0.10), 0.002},
      // Equal offsets on both antennas cancel in the single difference.
      {"both 10 cm up", table_of({offset_only(rover_type, 0.0, 0.0, 0.10), offset_only(base_type, 0.0, 0.0, 0.10)}),
       Vec3(0.0, 0.0, 0.0), 0.002},
      // A horizontal offset moves the rover horizontally: 3 cm north, 2 cm east.
      {"rover north-east", table_of({offset_only(rover_type, 0.03, 0.02, 0.0)}), Vec3(-0.02, -0.03, 0.0), 0.003},
  };
  for (const Case& c : cases) {
    const Solved with = solve(dir, base_pos, make_antenna_correction(c.table), rover_type, base_type);
    const auto [shift, n] = mean_shift(plain, with, base_pos);
    std::cout << c.name << ": mean ENU shift over " << n << " fixed epochs (mm): " << 1000.0 * shift.transpose() << "\n";
    ASSERT_GT(n, 30) << c.name;
    EXPECT_LT((shift - c.want_enu).cwiseAbs().maxCoeff(), c.tol_m) << c.name << " shift " << shift.transpose();
  }
}

}  // namespace
}  // namespace trv
