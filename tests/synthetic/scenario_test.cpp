// Synthetic scenario generator: the fixed default flight, file layouts, determinism, the
// observation model, and the files read back by the RINEX readers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/constants.h"
#include "core/error.h"
#include "ppk/orbits.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace trv::synthetic {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag)
      : path_(fs::temp_directory_path() / fmt::format("trv_synth_{}_{}", tag, ::getpid())) {
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default flight, generated once for the tests that only read it.
struct Defaults {
  TempDir dir{"defaults"};
  Scenario sc;
  Defaults() { sc = generate(dir.path() / "flight"); }
};

const Defaults& defaults() {
  static const Defaults d;
  return d;
}

const char* const kFiles[] = {"BASE.obs", "ROVER.obs", "BRDC.nav", "FLIGHT_Timestamp.MRK"};

TEST(Scenario, DefaultFlight) {
  const Scenario& sc = defaults().sc;
  EXPECT_EQ(sc.truth.size(), 241u);
  EXPECT_EQ(sc.events.size(), 23u);
  EXPECT_DOUBLE_EQ(sc.events.front().tow, 18005.3);
  EXPECT_DOUBLE_EQ(sc.events.back().tow, 18225.3);
  EXPECT_EQ(sc.events.back().seq, 23);
  EXPECT_EQ(sc.duration, 240.0);
  std::vector<std::string> ids;
  for (const SatId& s : sc.visible) ids.push_back(s.to_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"G02", "G05", "G06", "G09", "G18", "G22"}));
  EXPECT_EQ(summary_line(sc), fmt::format("scenario in {}: 241 epochs, 23 events, sats: G02, G05, G06, G09, G18, G22",
                                          sc.folder.string()));
  for (const char* f : kFiles) EXPECT_TRUE(fs::exists(sc.folder / f)) << f;

  // The camera hangs 0.15 m below the antenna; the rover starts 50 m east, 200 m north and
  // 100 m above the base.
  const Geodetic bg = ecef_to_geodetic(sc.base_pos);
  EXPECT_NEAR(bg.lat_deg(), 39.45, 1e-12);
  EXPECT_NEAR(bg.height, 120.0, 1e-6);
  const Vec3 start = ecef_to_enu(sc.truth.at(18000.0) - sc.base_pos, bg.lat, bg.lon);
  EXPECT_NEAR(start.x(), 50.0, 1e-6);
  EXPECT_NEAR(start.y(), 200.0, 1e-6);
  EXPECT_NEAR(start.z(), 100.0, 1e-6);
  const SyntheticEvent& ev = sc.events.front();
  const Vec3 drop = ecef_to_enu(ev.pos - rover_position(ev.tow, sc.base_pos), bg.lat, bg.lon);
  EXPECT_NEAR(drop.z(), -0.15, 1e-9);
  EXPECT_NEAR(std::hypot(drop.x(), drop.y()), 0.0, 1e-9);
}

TEST(Scenario, ObservationFileLayout) {
  const Scenario& sc = defaults().sc;
  const std::string base = slurp(sc.folder / "BASE.obs");
  // The whole header, byte for byte.
  const std::string header =
      "     3.04           OBSERVATION DATA    G (GPS)             RINEX VERSION / TYPE\n"
      "Trevana-SYN         Velmora             20260722 000000 UTC PGM / RUN BY / DATE\n"
      "SYNBASE                                                     MARKER NAME\n"
      "SYN-001             SIMREC              1.0                 REC # / TYPE / VERS \n"
      "0                   SIMANT          NONE                    ANT # / TYPE\n"
      "  4359385.1060  2306227.6479  4031094.7639                  APPROX POSITION XYZ\n"
      "        0.0000        0.0000        0.0000                  ANTENNA: DELTA H/E/N\n"
      "G    4 C1C L1C C2W L2W                                      SYS / # / OBS TYPES\n"
      "     1.000                                                  INTERVAL\n"
      "  2026    06    07    05    00    0.0000000     GPS         TIME OF FIRST OBS\n"
      "SYNTHETIC BASE STATION                                      COMMENT\n"
      "                                                            END OF HEADER\n";
  ASSERT_EQ(base.substr(0, header.size()), header);
  EXPECT_EQ(base.find('\r'), std::string::npos);

  for (const char* name : {"BASE.obs", "ROVER.obs"}) {
    SCOPED_TRACE(name);
    const auto lines = lines_of(slurp(sc.folder / name));
    std::size_t epochs = 0, sat_lines = 0;
    bool in_header = true;
    for (const std::string& l : lines) {
      if (in_header) {
        in_header = l.find("END OF HEADER") == std::string::npos;
        continue;
      }
      if (l[0] == '>') {
        if (epochs == 0) EXPECT_EQ(l, "> 2026 06 07 05 00  0.0000000  0  6");
        ++epochs;
        continue;
      }
      ++sat_lines;
      // "G02  20775011.257 7 108984434.460 7 ...": four fields of 14 + LLI blank + strength 7.
      ASSERT_EQ(l.size(), 3u + 4u * 16u) << l;
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(l[3 + 16 * k + 14], ' ') << l;
        EXPECT_EQ(l[3 + 16 * k + 15], '7') << l;
      }
    }
    EXPECT_EQ(epochs, 241u);
    EXPECT_EQ(sat_lines, 241u * 6u);
  }
  const auto rover = lines_of(slurp(sc.folder / "ROVER.obs"));
  EXPECT_EQ(rover[2], "SYNROVER                                                    MARKER NAME");
  // The rover header has no comment line.
  EXPECT_EQ(slurp(sc.folder / "ROVER.obs").find("COMMENT"), std::string::npos);
}

TEST(Scenario, NavigationAndTriggerFileLayout) {
  const Scenario& sc = defaults().sc;
  const auto nav = lines_of(slurp(sc.folder / "BRDC.nav"));
  ASSERT_EQ(nav.size(), 4u + 6u * 8u);
  EXPECT_EQ(nav[0], "     3.04           N: GNSS NAV DATA    G: GPS              RINEX VERSION / TYPE");
  EXPECT_EQ(nav[2], "    18                                                      LEAP SECONDS");
  EXPECT_EQ(nav[4], "G02 2026 06 07 05 10 00-2.800000000000D-04 1.000000000000D-12 0.000000000000D+00");
  EXPECT_EQ(nav[5], "     1.000000000000D+01 0.000000000000D+00 0.000000000000D+00 1.570796326795D+00");
  EXPECT_EQ(nav[9], "     0.000000000000D+00 0.000000000000D+00 2.422000000000D+03 0.000000000000D+00");
  EXPECT_EQ(nav[10], "     2.000000000000D+00 0.000000000000D+00 0.000000000000D+00 1.000000000000D+01");
  EXPECT_EQ(nav[11], "     1.500000000000D+04 4.000000000000D+00 0.000000000000D+00 0.000000000000D+00");

  const auto mrk = lines_of(slurp(sc.folder / "FLIGHT_Timestamp.MRK"));
  ASSERT_EQ(mrk.size(), 23u);
  EXPECT_EQ(mrk[0],
            "1\t18005.300000\t[2422]\t0.00,N\t0.00,E\t150.00,V\t39.4519247209,Lat\t27.8805586607,Lon\t220.408,"
            "Ellh\t1.2,1.2,2.1\t50,Q");
  EXPECT_EQ(mrk[22].substr(0, 16), "23\t18225.300000\t");

  struct Case {
    const char* name;
    double v;
    const char* text;
  };
  for (const Case c : {Case{"zero", 0.0, " 0.000000000000D+00"}, Case{"negative", -2.8e-4, "-2.800000000000D-04"},
                       Case{"three-digit exponent", 1.5e-100, "1.500000000000D-100"}}) {
    EXPECT_EQ(detail::_fmt_nav(c.v), c.text) << c.name;
  }
}

TEST(Scenario, SameSeedSameBytes) {
  const Scenario& a = defaults().sc;
  TempDir dir("repeat");
  const Scenario b = generate(dir.path());
  for (const char* f : kFiles) EXPECT_EQ(slurp(a.folder / f), slurp(b.folder / f)) << f;

  ScenarioParams other;
  other.seed = 8;
  TempDir dir2("seed8");
  const Scenario c = generate(dir2.path(), other);
  EXPECT_NE(slurp(a.folder / "BASE.obs"), slurp(c.folder / "BASE.obs"));
  EXPECT_NE(slurp(a.folder / "ROVER.obs"), slurp(c.folder / "ROVER.obs"));
  EXPECT_EQ(slurp(a.folder / "BRDC.nav"), slurp(c.folder / "BRDC.nav"));
  EXPECT_EQ(slurp(a.folder / "FLIGHT_Timestamp.MRK"), slurp(c.folder / "FLIGHT_Timestamp.MRK"));
}

TEST(Scenario, TooFewSatellites) {
  TempDir dir("short");
  ScenarioParams p;
  p.duration = 1800.0;
  try {
    generate(dir.path(), p);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "only 5 satellites visible");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "BASE.obs"));
}

// Read back by the readers: the values written are the values the rest of the system sees.
TEST(Scenario, FilesReadBack) {
  const Scenario& sc = defaults().sc;
  const NavData nav = read_nav(sc.folder / "BRDC.nav");
  EXPECT_TRUE(nav.warnings.empty());
  ASSERT_EQ(nav.kepler.size(), 6u);
  // Positions from the file agree with the in-memory constellation (12-decimal mantissas).
  const GPSTime t0 = GPSTime::from_week_tow(WEEK, T0_TOW);
  for (const KeplerEphemeris& e : build_constellation()) {
    const auto it = nav.kepler.find(e.sat);
    if (it == nav.kepler.end()) continue;
    const SatState a = kepler_position(e, t0);
    const SatState b = kepler_position(it->second.front(), t0);
    EXPECT_LT((a.pos - b.pos).norm(), 1e-3) << e.sat.to_string();
    EXPECT_NEAR(a.clock, b.clock, 1e-15);
  }

  ObsReader rover(sc.folder / "ROVER.obs");
  std::size_t n = 0;
  for (const EpochObs& e : rover.epochs()) {
    ++n;
    ASSERT_EQ(e.nsats(), 6u);
    for (const CodedObs& o : e.obs) {
      EXPECT_EQ(o.lli, 0);
      EXPECT_EQ(o.snr, 7);
    }
  }
  EXPECT_EQ(n, 241u);
  EXPECT_EQ(rover.skipped_epochs(), 0);
}

// Noise sizes: code 0.3 m and phase 2 mm per band (no ionosphere, so bands differ by noise
// only).
TEST(Scenario, NoiseHasTheRequestedSize) {
  const Scenario& sc = defaults().sc;
  ObsReader base(sc.folder / "BASE.obs");
  const double l1 = CLIGHT / 1575.42e6, l2 = CLIGHT / 1227.60e6;
  std::vector<double> code_diff, phase_rate;
  std::map<SatId, double> last_phase_diff;
  for (const EpochObs& e : base.epochs()) {
    for (const SatObs& s : e.sats) {
      const auto c1 = e.get(s.sat, ObsCode("C1C")), c2 = e.get(s.sat, ObsCode("C2W"));
      const auto p1 = e.get(s.sat, ObsCode("L1C")), p2 = e.get(s.sat, ObsCode("L2W"));
      ASSERT_TRUE(c1 && c2 && p1 && p2);
      code_diff.push_back(c1->value - c2->value);
      const double d = p1->value * l1 - p2->value * l2;  // constant ambiguity term + noise
      if (last_phase_diff.count(s.sat)) phase_rate.push_back(d - last_phase_diff[s.sat]);
      last_phase_diff[s.sat] = d;
    }
  }
  auto rms = [](const std::vector<double>& v) {
    double m = 0.0, q = 0.0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) q += (x - m) * (x - m);
    return std::sqrt(q / static_cast<double>(v.size()));
  };
  EXPECT_NEAR(rms(code_diff), 0.3 * std::sqrt(2.0), 0.03);       // two independent code noises
  EXPECT_NEAR(rms(phase_rate), 0.002 * 2.0, 0.0004);              // four independent phase noises
}

// The generator's signal travel model and the positioning code's transmit state describe the
// same geometry: a noise-free pseudorange leads back to the same range.
TEST(Scenario, LightTimeMatchesTransmitState) {
  NavData nav;
  for (const KeplerEphemeris& e : build_constellation()) nav.kepler[e.sat] = {e};
  const Vec3 base = geodetic_to_ecef(BASE_LAT_DEG * DEG2RAD, BASE_LON_DEG * DEG2RAD, BASE_HEIGHT);
  const GPSTime t = GPSTime::from_week_tow(WEEK, T0_TOW + 60.0);
  for (const char* id : {"G02", "G05", "G18"}) {
    const SatId s = *SatId::parse(id);
    const auto [range, clock] = detail::_light_time(nav.kepler.at(s).front(), t, base);
    const auto st = transmit_state(nav, s, t, range - CLIGHT * clock);
    ASSERT_TRUE(st.has_value());
    EXPECT_NEAR((st->pos - base).norm(), range, 1e-3) << id;
  }
}

TEST(Scenario, MixedGalileoFlight) {
  TempDir dir("mixed");
  ScenarioParams p;
  p.duration = 20.0;
  p.interval = 0.2;
  p.galileo = true;
  p.visibility_elevation_deg = 5.0;
  const Scenario sc = generate(dir.path(), p);
  std::size_t g = 0, e = 0;
  for (const SatId& s : sc.visible) (s.sys == 'G' ? g : e)++;
  EXPECT_GE(g, 6u);
  EXPECT_GE(e, 6u);
  EXPECT_GE(g + e, 15u);
  EXPECT_EQ(sc.truth.size(), 101u);
  EXPECT_TRUE(sc.truth.count(18000.2));
  const auto base = lines_of(slurp(dir.path() / "BASE.obs"));
  EXPECT_EQ(base[0], "     3.04           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE");
  EXPECT_EQ(base[8], "E    4 C1C L1C C5Q L5Q                                      SYS / # / OBS TYPES");
  EXPECT_NE(std::find(base.begin(), base.end(), fmt::format("> 2026 06 07 05 00  0.2000000  0 {:2d}", g + e)),
            base.end());

  const NavData nav = read_nav(dir.path() / "BRDC.nav");
  EXPECT_TRUE(nav.warnings.empty());
  EXPECT_EQ(nav.kepler.size(), g + e);
  ObsReader reader(dir.path() / "ROVER.obs");
  const auto epochs = reader.read_all();
  ASSERT_EQ(epochs.size(), 101u);
  EXPECT_EQ(epochs[0].nsats(), g + e);
  const SatId first_gal = *std::find_if(sc.visible.begin(), sc.visible.end(), [](const SatId& s) { return s.sys == 'E'; });
  EXPECT_TRUE(epochs[0].get(first_gal, ObsCode("L5Q")).has_value());
}

// A 5 Hz rover over a 1 Hz base: the base keeps its own grid and says so in its header.
TEST(Scenario, SlowerBaseLogsItsOwnGrid) {
  TempDir dir("slowbase");
  ScenarioParams p;
  p.duration = 10.0;
  p.interval = 0.2;
  p.base_interval = 1.0;
  generate(dir.path(), p);
  ObsReader base(dir.path() / "BASE.obs");
  const auto b = base.read_all();
  ASSERT_EQ(b.size(), 11u);
  EXPECT_DOUBLE_EQ(b[1].time - b[0].time, 1.0);
  EXPECT_DOUBLE_EQ(*base.header().interval, 1.0);
  ObsReader rover(dir.path() / "ROVER.obs");
  EXPECT_EQ(rover.read_all().size(), 51u);
}

}  // namespace
}  // namespace trv::synthetic
