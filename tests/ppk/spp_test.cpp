// Single point positioning: code choice, the solve's rules, synthetic flights with a known
// trajectory, and real rover files against their surveyed positions.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/coords.h"
#include "ppk/orbits.h"
#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so pass only well-formed ids such as "G02".
SatId sat(const char* id) { return *SatId::parse(id); }

// Keeps the codes in the order given, which the cases for unlisted codes depend on. Values start
// at 2.0e7 m and rise by 1 m per entry, so all are plausible pseudoranges and no two are equal.
std::vector<CodedObs> obs_list(std::initializer_list<const char*> codes) {
  std::vector<CodedObs> out;
  double v = 2.0e7;
  for (const char* c : codes) {
    CodedObs o;
    o.code = ObsCode(c);
    o.value = v;
    v += 1.0;
    out.push_back(o);
  }
  return out;
}

TEST(SelectCode, PreferenceAndFallback) {
  struct Case {
    const char* name;
    char sys;
    std::initializer_list<const char*> codes;
    std::optional<std::string> want;
  };
  // The codes are mostly listed with the preferred one late, so taking simply the first code would
  // fail. For example, C2W, C1W, C1C must give C1C. An empty want means that no pseudorange can be
  // chosen.
  const Case cases[] = {
      {"gps prefers C1C", 'G', {"C2W", "C1W", "C1C"}, "C1C"},
      {"gps C1W before C2W", 'G', {"L1C", "C2W", "C1W"}, "C1W"},
      {"gps only C2W", 'G', {"L2W", "C2W"}, "C2W"},
      {"gps version-2 codes", 'G', {"L1", "P2", "P1", "C1"}, "C1"},
      {"phase and strength only", 'G', {"L1C", "S1C"}, std::nullopt},
      {"glonass P code", 'R', {"C2C", "C1P"}, "C1P"},
      {"galileo E5a when no E1", 'E', {"C7Q", "C5Q"}, "C5Q"},
      {"beidou B1I", 'C', {"C7I", "C2I"}, "C2I"},
      {"qzss", 'J', {"C5X", "C2X"}, "C2X"},
      {"navic", 'I', {"C9A", "C5A"}, "C5A"},
      {"sbas", 'S', {"C5I", "C1C"}, "C1C"},
      {"unlisted code: first C or P in map order", 'G', {"L5Q", "C5Q", "C5X"}, "C5Q"},
      {"unlisted P code", 'R', {"L3Q", "P3"}, "P3"},
      {"unknown system", 'X', {"C1", "C1C"}, "C1C"},
  };
  for (const Case& c : cases) {
    const std::vector<CodedObs> obs = obs_list(c.codes);
    const auto got = select_code(c.sys, obs);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      // ASSERT leaves the test here, so the dereference below cannot touch an empty optional.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->to_string(), *c.want) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Synthetic flights

struct Flight {
  // Holds the truth positions and stays usable after the generated files are deleted.
  synthetic::Scenario scenario;
  NavData nav;
  std::vector<EpochObs> rover;
};

// The process id keeps test processes running at the same time out of each other's folders; the
// tag separates flights within one process.
fs::path temp_folder(const std::string& tag) {
  return fs::temp_directory_path() / fmt::format("trv_spp_{}_{}", tag, ::getpid());
}

// Writes a scenario to disk, reads it back through the real file readers and deletes the folder.
// Everything the tests need must be in the Flight before the removal, because nothing can be read
// from the folder afterwards.
Flight make_flight(const std::string& tag, const synthetic::ScenarioParams& params) {
  Flight f;
  const fs::path dir = temp_folder(tag);
  f.scenario = synthetic::generate(dir, params);
  f.nav = read_nav(dir / "BRDC.nav");
  ObsReader reader(dir / "ROVER.obs");
  f.rover = reader.read_all();
  fs::remove_all(dir);
  return f;
}

// Generated on the first call and shared by the later ones in this process. It is const, so a test
// that needs altered observations works on a copy made by edit().
const Flight& gps_flight() {
  static const Flight f = make_flight("gps", {});
  return f;
}

// The parameters are filled in on each call, but only the first call generates a flight from them;
// later calls return the same object.
const Flight& mixed_flight() {
  synthetic::ScenarioParams p;
  p.duration = 30.0;
  p.galileo = true;
  static const Flight f = make_flight("mixed", p);
  return f;
}

// The truth map is keyed by seconds of week rounded to the millisecond, so the epoch time gets the
// same rounding before the lookup: 18000.2000001 becomes 18000.2. An epoch without a truth entry
// makes at() throw, which fails the test.
Vec3 truth_at(const Flight& f, const GPSTime& t) {
  return f.scenario.truth.at(std::round(t.tow * 1000.0) / 1000.0);
}

TEST(SppSynthetic, EveryEpochSolvesToTheTruth) {
  const Flight& f = gps_flight();
  ASSERT_EQ(f.rover.size(), 241u);
  double worst = 0.0;
  for (const EpochObs& e : f.rover) {
    const SppSolution s = solve_spp(e, f.nav);
    ASSERT_TRUE(s.valid) << e.time.to_string();
    EXPECT_EQ(s.nsats, 6);
    EXPECT_EQ(s.used.size(), 6u);
    // 0.3 m code noise on six satellites: a few metres at most.
    worst = std::max(worst, (s.position - truth_at(f, e.time)).norm());
    // The receiver clock of -1.5e-7 s, as a range.
    ASSERT_EQ(s.clock.count('G'), 1u);
    // The expected value is -1.5e-7 s times the speed of light, about -44.97 m. The 3 m tolerance
    // leaves room for the code noise, which the clock estimate absorbs in part.
    EXPECT_NEAR(s.clock.at('G'), -1.5e-7 * CLIGHT, 3.0);
    EXPECT_LT(s.sigma, 1.5);
    EXPECT_GT(s.hdop, 0.5);
    // Position dilution combines the horizontal and vertical parts as a sum of squares, so the
    // three values must come from the same solution geometry.
    EXPECT_NEAR(s.pdop * s.pdop, s.hdop * s.hdop + s.vdop * s.vdop, 1e-9);
  }
  EXPECT_LT(worst, 3.0);
}

TEST(SppSynthetic, MixedConstellationsGetOneClockEach) {
  const Flight& f = mixed_flight();
  ASSERT_FALSE(f.rover.empty());
  for (const EpochObs& e : f.rover) {
    const SppSolution s = solve_spp(e, f.nav);
    ASSERT_TRUE(s.valid);
    // No satellite may be dropped: the solve has to use all those the epoch lists.
    EXPECT_EQ(s.nsats, static_cast<int>(e.nsats()));
    EXPECT_LT((s.position - truth_at(f, e.time)).norm(), 2.0);
    // One clock entry per constellation. Both are expected near the same -44.97 m, so a mix-up of
    // ranges between the systems would show as a shift in one of them.
    ASSERT_EQ(s.clock.size(), 2u);
    EXPECT_NEAR(s.clock.at('G'), -1.5e-7 * CLIGHT, 2.0);
    EXPECT_NEAR(s.clock.at('E'), -1.5e-7 * CLIGHT, 2.0);
    // Restricted to GPS: the Galileo satellites are left out.
    const SppSolution g = solve_spp(e, f.nav, std::nullopt, 10.0 * DEG2RAD, "G");
    ASSERT_TRUE(g.valid);
    EXPECT_EQ(g.clock.size(), 1u);
    for (const SatId& id : g.used) EXPECT_EQ(id.sys, 'G');
  }
}

// A copy of an epoch with one satellite's observations changed (or the satellite dropped).
EpochObs edit(const EpochObs& e, const char* id, const std::function<void(std::vector<CodedObs>&)>& change) {
  EpochObs out;
  out.time = e.time;
  for (const SatObs& s : e.sats) {
    // Copies the observations, so the change never reaches the shared flight the epoch came from.
    std::vector<CodedObs> obs(e.obs_of(s).begin(), e.obs_of(s).end());
    if (s.sat == sat(id)) change(obs);
    // A change that clears the list drops the satellite from the epoch altogether.
    if (!obs.empty()) out.add_sat(s.sat, obs);
  }
  return out;
}

// Overwrites each observation with this code. If the satellite does not carry the code, nothing
// changes and no error is raised.
void set_code(std::vector<CodedObs>& obs, const char* code, double value) {
  for (CodedObs& o : obs) {
    if (o.code == ObsCode(code)) o.value = value;
  }
}

// Kept observations stay in their original order, whatever the order of the codes. A code named
// twice would be kept twice.
void keep_only(std::vector<CodedObs>& obs, std::initializer_list<const char*> codes) {
  std::vector<CodedObs> kept;
  for (const CodedObs& o : obs) {
    for (const char* c : codes) {
      if (o.code == ObsCode(c)) kept.push_back(o);
    }
  }
  obs = kept;
}

bool uses(const SppSolution& s, const char* id) {
  return std::find(s.used.begin(), s.used.end(), sat(id)) != s.used.end();
}

// Each case alters one satellite of the first epoch and asks whether the solve still uses it. The
// second half removes satellites one by one, from five to three, to find where a single-system
// solve stops being possible.
TEST(SppRules, SatelliteAdmission) {
  const Flight& f = gps_flight();
  const EpochObs& e0 = f.rover.front();
  const Vec3 truth = truth_at(f, e0.time);
  struct Case {
    const char* name;
    EpochObs epoch;
    const char* sat;
    bool used;
  };
  // The six satellites are G02 G05 G06 G09 G18 G22; dropping one leaves exactly five.
  const EpochObs five = edit(e0, "G22", [](auto& o) { o.clear(); });
  // The pseudorange cases sit exactly on the limits: values of 1e6 m and 6e7 m are themselves
  // refused, so the accepted range excludes both ends.
  const Case cases[] = {
      {"pseudorange exactly 1e6 m", edit(e0, "G02", [](auto& o) { set_code(o, "C1C", 1.0e6); }), "G02", false},
      {"pseudorange exactly 6e7 m", edit(e0, "G02", [](auto& o) { set_code(o, "C1C", 6.0e7); }), "G02", false},
      {"only C2W", edit(e0, "G05", [](auto& o) { keep_only(o, {"C2W", "L2W"}); }), "G05", true},
      {"phase and strength only", edit(e0, "G06", [](auto& o) {
         // The satellite keeps two observations, so edit() leaves it in the epoch; it must be
         // refused by the solve for lack of a pseudorange.
         keep_only(o, {"L1C"});
         CodedObs s;
         s.code = ObsCode("S1C");
         s.value = 45.0;
         o.push_back(s);
       }), "G06", false},
  };
  for (const Case& c : cases) {
    const SppSolution s = solve_spp(c.epoch, f.nav);
    EXPECT_EQ(uses(s, c.sat), c.used) << c.name;
    // The position is judged only where a solution exists. A satellite that was refused must not
    // have pulled the result away from the truth.
    if (s.valid) EXPECT_LT((s.position - truth).norm(), 5.0) << c.name;
  }
  // One system: four satellites are enough (three position unknowns and one clock), three not.
  const SppSolution s5 = solve_spp(five, f.nav);
  EXPECT_TRUE(s5.valid);
  const EpochObs four = edit(five, "G18", [](auto& o) { o.clear(); });
  const SppSolution s4 = solve_spp(four, f.nav);
  EXPECT_TRUE(s4.valid);  // 4 satellites, 4 unknowns: solvable, sigma from one degree of freedom
  const EpochObs three = edit(four, "G09", [](auto& o) { o.clear(); });
  const SppSolution s3 = solve_spp(three, f.nav);
  // Three observations cannot determine four unknowns. The failed solve reports a zero position,
  // so callers have to test valid before they use it.
  EXPECT_FALSE(s3.valid);
  EXPECT_EQ(s3.position, Vec3::Zero());
  // Systems outside the requested set are ignored.
  EXPECT_FALSE(solve_spp(e0, f.nav, std::nullopt, 10.0 * DEG2RAD, "E").valid);
}

TEST(SppRules, TwoSystemsNeedFiveSatellites) {
  const Flight& f = mixed_flight();
  const EpochObs& e0 = f.rover.front();
  // Keep two GPS and two Galileo satellites: 3 position unknowns + 2 clocks > 4 observations.
  EpochObs four;
  four.time = e0.time;
  int g = 0, gal = 0;
  for (const SatObs& s : e0.sats) {
    // The reference picks the counter to test and raise, so each system stops at two satellites;
    // anything that is not GPS counts as the second system.
    int& n = s.sat.sys == 'G' ? g : gal;
    if (n < 2) {
      four.add_sat(s.sat, e0.obs_of(s));
      ++n;
    }
  }
  ASSERT_EQ(four.nsats(), 4u);
  const SppSolution s = solve_spp(four, f.nav);
  // Four satellites would do for one system, but the second clock raises the unknowns to 3 + 2 =
  // 5. A failed solve also reports zero satellites used.
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.position, Vec3::Zero());
  EXPECT_EQ(s.nsats, 0);
}

TEST(SppRules, ElevationMask) {
  synthetic::ScenarioParams p;
  p.duration = 5.0;
  // Lowers the generator's visibility limit well below the solver's mask, so that the epoch can
  // hold satellites the mask has to reject.
  p.visibility_elevation_deg = 2.0;
  const Flight f = make_flight("mask", p);
  const EpochObs& e0 = f.rover.front();
  const Vec3 truth = truth_at(f, e0.time);
  // Satellites between the visibility limit and the 10 degree mask.
  std::vector<SatId> low;
  for (const SatObs& s : e0.sats) {
    const auto it = f.nav.kepler.find(s.sat);
    ASSERT_NE(it, f.nav.kepler.end());
    // Elevations are worked out here from the truth position and the broadcast orbit,
    // independently of the solver's own masking.
    const SatState st = kepler_position(it->second.front(), e0.time);
    if (elevation_azimuth(truth, st.pos).elevation < 10.0 * DEG2RAD) low.push_back(s.sat);
  }
  // Without a low satellite the loop below would check nothing and the test would pass emptily.
  ASSERT_FALSE(low.empty()) << "the scenario should hold low satellites";
  const SppSolution masked = solve_spp(e0, f.nav);
  // A mask of zero lets in the low satellites as well, so the two solves differ only in the mask.
  const SppSolution open = solve_spp(e0, f.nav, std::nullopt, 0.0);
  ASSERT_TRUE(masked.valid);
  ASSERT_TRUE(open.valid);
  for (const SatId& id : low) {
    EXPECT_EQ(std::count(masked.used.begin(), masked.used.end(), id), 0) << id.to_string();
    EXPECT_EQ(std::count(open.used.begin(), open.used.end(), id), 1) << id.to_string();
  }
  EXPECT_EQ(open.nsats, static_cast<int>(e0.nsats()));
  // Starting from the truth gives the same solution as starting from the earth's centre.
  const SppSolution warm = solve_spp(e0, f.nav, truth);
  // The warm start uses the default mask, so it is compared with the masked solution. Agreement
  // within 1 mm shows that the iteration converges to one point whatever its start.
  EXPECT_LT((warm.position - masked.position).norm(), 1e-3);
}

// ---------------------------------------------------------------------------------------
// Real rover files

struct RealRover {
  const char* name;
  const char* obs;      // under the shared data folder
  // Also relative to the shared data folder.
  const char* nav;
  Vec3 truth;           // surveyed antenna position, ECEF (m)
};

Vec3 llh(double lat_deg, double lon_deg, double h) { return geodetic_to_ecef(lat_deg * DEG2RAD, lon_deg * DEG2RAD, h); }

TEST(SppRealData, RoversWithinTenMetresHorizontally) {
  const fs::path root(TRV_SHARED_DATA_DIR);
  // Only the root folder is tested for. Once it exists, the files listed below are expected to be
  // in it.
  if (!fs::exists(root)) GTEST_SKIP() << "shared data folder absent";
  const RealRover rovers[] = {
      // TRUTH.txt: xyz_ref of the SEPT monument.
      {"cssr static", "ppk/cssr-static-2021-078/SEPT078M1.21O", "ppk/cssr-static-2021-078/SEPT078M.21P",
       Vec3(-3962108.673, 3381309.574, 3668678.638)},
      // rover_position.txt: lat, lon (degrees), ellipsoidal height (m).
      {"septentrio static", "ppk/septentrio-1m-static/rover.obs", "ppk/septentrio-1m-static/base.nav",
       llh(35.134707705, 136.977577939, 104.853)},
  };
  for (const RealRover& r : rovers) {
    SCOPED_TRACE(r.name);
    const NavData nav = read_nav(root / r.nav);
    ObsReader reader(root / r.obs);
    const Geodetic g = ecef_to_geodetic(r.truth);
    std::size_t n = 0, valid = 0;
    double worst_h = 0.0;
    std::optional<Vec3> last;
    for (const EpochObs& e : reader.epochs()) {
      ++n;
      // Starts from the last valid position. Until one exists, last is empty and the solve starts
      // without a prior; a failed epoch skips the update, so its zero position never becomes a
      // start.
      const SppSolution s = solve_spp(e, nav, last);
      if (!s.valid) continue;
      ++valid;
      last = s.position;
      // The error is turned into east, north and up at the surveyed point, and only the horizontal
      // part is judged. A large height error would not fail this test.
      const Vec3 enu = ecef_to_enu(s.position - r.truth, g.lat, g.lon);
      worst_h = std::max(worst_h, std::hypot(enu.x(), enu.y()));
    }
    ASSERT_GT(n, 0u);
    // Integer division rounds the demand down: of 241 epochs, 22895 / 100 gives 228.
    EXPECT_GE(valid, n * 95 / 100);
    EXPECT_LT(worst_h, 10.0);
    std::cout << fmt::format("[   INFO   ] {}: {} of {} epochs valid, worst horizontal error {:.2f} m\n", r.name,
                             valid, n, worst_h);
  }
}

// Rovers without a surveyed position: solutions stay together (static) or move at drone
// speeds (moving), and nearly every epoch solves.
TEST(SppRealData, OtherRoversSolveConsistently) {
  const fs::path root(TRV_SHARED_DATA_DIR);
  if (!fs::exists(root)) GTEST_SKIP() << "shared data folder absent";
  struct Case {
    const char* name;
    const char* obs;
    const char* nav;
    double max_spread_m;  // largest horizontal distance from the median-ish first solution
  };
  // The moving rover's own path counts towards its spread, so its limit is ten times that of the
  // static ones.
  const Case cases[] = {
      {"gsi 0759 static", "ppk/gsi-0759-3040/07590920.05o", "ppk/gsi-0759-3040/07590920.05n", 15.0},
      {"gsi 3040 static", "ppk/gsi-0759-3040/30400920.05o", "ppk/gsi-0759-3040/30400920.05n", 15.0},
      {"u-blox moving", "ppk/ublox-l1-moving/yamatogawa_rover.obs", "ppk/ublox-l1-moving/brdc0060.10n", 150.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NavData nav = read_nav(root / c.nav);
    ObsReader reader(root / c.obs);
    std::size_t n = 0, valid = 0;
    std::vector<Vec3> pos;
    for (const EpochObs& e : reader.epochs()) {
      ++n;
      // No start position is passed, so each epoch is solved independently and a bad one cannot
      // influence the next.
      const SppSolution s = solve_spp(e, nav);
      if (!s.valid) continue;
      ++valid;
      pos.push_back(s.position);
    }
    ASSERT_GT(n, 0u);
    EXPECT_GE(valid, n * 9 / 10);
    // Guards the division by the number of positions below. The share check alone would not: with
    // a single epoch, 1 * 9 / 10 is 0, and no valid solution at all would pass it.
    ASSERT_FALSE(pos.empty());
    // The spread is the largest horizontal distance from the mean of all valid solutions, which
    // stands in for the surveyed position these rovers do not have. An offset common to all epochs
    // therefore goes unnoticed.
    Vec3 mean = Vec3::Zero();
    for (const Vec3& p : pos) mean += p;
    mean /= static_cast<double>(pos.size());
    const Geodetic g = ecef_to_geodetic(mean);
    double spread = 0.0;
    for (const Vec3& p : pos) {
      const Vec3 enu = ecef_to_enu(p - mean, g.lat, g.lon);
      spread = std::max(spread, std::hypot(enu.x(), enu.y()));
    }
    EXPECT_LT(spread, c.max_spread_m);
    std::cout << fmt::format("[   INFO   ] {}: {} of {} epochs valid, horizontal spread {:.2f} m\n", c.name, valid, n,
                             spread);
  }
}

}  // namespace
}  // namespace trv
