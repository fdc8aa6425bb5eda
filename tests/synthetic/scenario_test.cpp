// Synthetic scenario generator: the fixed default flight, file layouts, determinism, the
// observation model, the files read back by the RINEX readers, and the optional hard cases
// (base gap, vehicle, long baseline, atmosphere, multipath, slips, rising and setting).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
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

// Binary mode hands back the bytes as written, so the byte comparisons and the search for '\r' see
// the real file. A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// getline drops each '\n' and adds no empty entry after a final newline, so out.size() is the
// number of lines written and can be checked exactly.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Owns a scratch directory for the length of a scope. The name joins the tag and the process id,
// so parallel test processes stay apart, but two objects alive at once in one process need
// different tags, as "mp_ref" and "mp" have.
class TempDir {
 public:
  explicit TempDir(const std::string& tag)
      : path_(fs::temp_directory_path() / fmt::format("trv_synth_{}_{}", tag, ::getpid())) {
    // Clears leftovers of an earlier run that had the same process id. The directory is not
    // created here; generate() is given a path that does not exist yet.
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The default flight, generated once for the tests that only read it.
struct Defaults {
  // Declared before sc because the constructor body needs the path, and kept as a member so that
  // the files stay on disk as long as the scenario that points to them.
  TempDir dir{"defaults"};
  Scenario sc;
  Defaults() { sc = generate(dir.path() / "flight"); }
};

// The static is built on the first call, so any test can run alone or in any order. Its directory
// goes when the process exits normally. Callers share the files and must not change them.
const Defaults& defaults() {
  static const Defaults d;
  return d;
}

const char* const kFiles[] = {"BASE.obs", "ROVER.obs", "BRDC.nav", "FLIGHT_Timestamp.MRK"};

TEST(Scenario, DefaultFlight) {
  const Scenario& sc = defaults().sc;
  // 240 s at 1 s steps with both ends included: 240 + 1 = 241.
  EXPECT_EQ(sc.truth.size(), 241u);
  // Triggers run from 18005.3 to 18225.3 in 10 s steps: 220 / 10 + 1 = 23.
  EXPECT_EQ(sc.events.size(), 23u);
  EXPECT_DOUBLE_EQ(sc.events.front().tow, 18005.3);
  EXPECT_DOUBLE_EQ(sc.events.back().tow, 18225.3);
  EXPECT_EQ(sc.events.back().seq, 23);
  EXPECT_EQ(sc.duration, 240.0);
  // Comparing vectors checks the order of the satellites as well as the set.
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
  // truth is a map keyed by time of week as a double, so at() needs the exact key and throws on a
  // time between epochs.
  const Vec3 start = ecef_to_enu(sc.truth.at(18000.0) - sc.base_pos, bg.lat, bg.lon);
  EXPECT_NEAR(start.x(), 50.0, 1e-6);
  EXPECT_NEAR(start.y(), 200.0, 1e-6);
  EXPECT_NEAR(start.z(), 100.0, 1e-6);
  const SyntheticEvent& ev = sc.events.front();
  // Camera minus antenna at the same instant, turned into the base's east, north and up axes. The
  // trigger falls between two epochs, so the antenna position comes from rover_position() and not
  // from truth.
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
  // Fatal on purpose: with a wrong header the checks on the epoch lines below would only add
  // noise.
  ASSERT_EQ(base.substr(0, header.size()), header);
  // The header comparison covers just the start of the file; this search covers all of it.
  EXPECT_EQ(base.find('\r'), std::string::npos);

  for (const char* name : {"BASE.obs", "ROVER.obs"}) {
    SCOPED_TRACE(name);
    const auto lines = lines_of(slurp(sc.folder / name));
    std::size_t epochs = 0, sat_lines = 0;
    bool in_header = true;
    for (const std::string& l : lines) {
      if (in_header) {
        // The flag flips on the END OF HEADER line itself, and the continue below still skips that
        // line, so the epoch checks start with the line after it.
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
      // Three characters of satellite id come first, then 16 per field. For k = 1 the loss-of-lock
      // column is 3 + 16 + 14 = 33 and the strength column is 34.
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
  // The third field is the GPS week, 2422, the same week the trigger file prints in brackets.
  EXPECT_EQ(nav[9], "     0.000000000000D+00 0.000000000000D+00 2.422000000000D+03 0.000000000000D+00");
  EXPECT_EQ(nav[10], "     2.000000000000D+00 0.000000000000D+00 0.000000000000D+00 1.000000000000D+01");
  EXPECT_EQ(nav[11], "     1.500000000000D+04 4.000000000000D+00 0.000000000000D+00 0.000000000000D+00");

  const auto mrk = lines_of(slurp(sc.folder / "FLIGHT_Timestamp.MRK"));
  ASSERT_EQ(mrk.size(), 23u);
  EXPECT_EQ(mrk[0],
            "1\t18005.300000\t[2422]\t0.00,N\t0.00,E\t150.00,V\t39.4519247209,Lat\t27.8805586607,Lon\t220.408,"
            "Ellh\t1.2,1.2,2.1\t50,Q");
  // Sixteen characters take in the sequence number, a tab, the twelve characters of the time and
  // the closing tab, so the number of decimals is checked too.
  EXPECT_EQ(mrk[22].substr(0, 16), "23\t18225.300000\t");

  struct Case {
    const char* name;
    double v;
    const char* text;
  };
  // All three texts are 19 characters wide, which keeps the columns aligned. A positive number has
  // a blank in the sign column, and a three-digit exponent uses up that blank: "1.5…D-100" starts
  // with its digit.
  for (const Case c : {Case{"zero", 0.0, " 0.000000000000D+00"}, Case{"negative", -2.8e-4, "-2.800000000000D-04"},
                       Case{"three-digit exponent", 1.5e-100, "1.500000000000D-100"}}) {
    EXPECT_EQ(detail::_fmt_nav(c.v), c.text) << c.name;
  }
}

TEST(Scenario, SameSeedSameBytes) {
  const Scenario& a = defaults().sc;
  TempDir dir("repeat");
  // Same parameters, different folder: equal bytes also show that neither the path nor the time of
  // the run gets into the files.
  const Scenario b = generate(dir.path());
  for (const char* f : kFiles) EXPECT_EQ(slurp(a.folder / f), slurp(b.folder / f)) << f;

  ScenarioParams other;
  // The seed reaches the observations only. Orbits and trigger positions are computed without
  // random numbers, so those two files must stay identical.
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
  // The flight is made longer than the default 240 s, and at 1800 s the generator counts five
  // satellites where the default flight has six.
  p.duration = 1800.0;
  try {
    generate(dir.path(), p);
    // FAIL() returns from the test and throws nothing, so the handler below can't swallow it.
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "only 5 satellites visible");
  }
  // The satellite count must be checked before anything is written, so that a refused scenario
  // leaves no partial file behind.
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
    // The file holds just the six visible satellites, while the loop goes through the whole
    // constellation; the others have nothing to compare with.
    if (it == nav.kepler.end()) continue;
    const SatState a = kepler_position(e, t0);
    const SatState b = kepler_position(it->second.front(), t0);
    EXPECT_LT((a.pos - b.pos).norm(), 1e-3) << e.sat.to_string();
    // 1e-15 s of clock is about 0.3 micrometres of range, so this allows rounding in the file and
    // nothing more.
    EXPECT_NEAR(a.clock, b.clock, 1e-15);
  }

  ObsReader rover(sc.folder / "ROVER.obs");
  std::size_t n = 0;
  for (const EpochObs& e : rover.epochs()) {
    ++n;
    ASSERT_EQ(e.nsats(), 6u);
    for (const CodedObs& o : e.obs) {
      // The writer leaves the loss-of-lock column blank, and the reader must turn that blank into
      // 0.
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
      // The first epoch of a satellite has no predecessor and gives no sample, so six satellites
      // yield 6 * 240 = 1440 phase samples against 1446 code samples.
      if (last_phase_diff.count(s.sat)) phase_rate.push_back(d - last_phase_diff[s.sat]);
      last_phase_diff[s.sat] = d;
    }
  }
  // Scatter about the mean, not about zero: a constant offset between the bands does not count as
  // noise. rms_of() further down does count it.
  auto rms = [](const std::vector<double>& v) {
    double m = 0.0, q = 0.0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) q += (x - m) * (x - m);
    return std::sqrt(q / static_cast<double>(v.size()));
  };
  // 0.3 * 1.414 = 0.424 m expected, with a tolerance of 0.03 m.
  EXPECT_NEAR(rms(code_diff), 0.3 * std::sqrt(2.0), 0.03);       // two independent code noises
  // Two bands at two epochs make four noises of 2 mm: 2 mm * sqrt(4) = 4 mm expected, with a
  // tolerance of 0.4 mm.
  EXPECT_NEAR(rms(phase_rate), 0.002 * 2.0, 0.0004);              // four independent phase noises
}

// The generator's signal travel model and the positioning code's transmit state describe the
// same geometry: a noise-free pseudorange leads back to the same range.
TEST(Scenario, LightTimeMatchesTransmitState) {
  NavData nav;
  // The ephemerides go straight into NavData without passing through a file, so decimal rounding
  // plays no part in the comparison.
  for (const KeplerEphemeris& e : build_constellation()) nav.kepler[e.sat] = {e};
  const Vec3 base = geodetic_to_ecef(BASE_LAT_DEG * DEG2RAD, BASE_LON_DEG * DEG2RAD, BASE_HEIGHT);
  const GPSTime t = GPSTime::from_week_tow(WEEK, T0_TOW + 60.0);
  for (const char* id : {"G02", "G05", "G18"}) {
    const SatId s = *SatId::parse(id);
    const auto [range, clock] = detail::_light_time(nav.kepler.at(s).front(), t, base);
    // The pseudorange is the geometric range less the satellite clock in metres, with the receiver
    // clock at zero. transmit_state() has to work back from it to the transmit time and to the
    // position that _light_time() found.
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
  // The conditional yields a reference to g or e, so one expression increments the right counter.
  for (const SatId& s : sc.visible) (s.sys == 'G' ? g : e)++;
  EXPECT_GE(g, 6u);
  EXPECT_GE(e, 6u);
  EXPECT_GE(g + e, 15u);
  // 20 s at 0.2 s steps with both ends included: 100 + 1 = 101.
  EXPECT_EQ(sc.truth.size(), 101u);
  // An exact match on a double key: epoch times must come out as the double nearest to 18000.2,
  // free of the error that repeated adding of 0.2 would build up.
  EXPECT_TRUE(sc.truth.count(18000.2));
  const auto base = lines_of(slurp(dir.path() / "BASE.obs"));
  EXPECT_EQ(base[0], "     3.04           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE");
  EXPECT_EQ(base[8], "E    4 C1C L1C C5Q L5Q                                      SYS / # / OBS TYPES");
  // The epoch line must carry the count of both systems together, padded to two places.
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
  // Over the same 10 s the base writes 10 / 1 + 1 = 11 epochs and the rover 10 / 0.2 + 1 = 51.
  ASSERT_EQ(b.size(), 11u);
  EXPECT_DOUBLE_EQ(b[1].time - b[0].time, 1.0);
  EXPECT_DOUBLE_EQ(*base.header().interval, 1.0);
  ObsReader rover(dir.path() / "ROVER.obs");
  EXPECT_EQ(rover.read_all().size(), 51u);
}


// ---------------------------------------------------------------------------------------
// Optional effects. Each is off by default and draws from its own random stream, so a run
// with one effect differs from the default run by exactly that effect.

// The default files, byte for byte: the self-test and the accuracy tests depend on them, and
// no option left off may change them.
TEST(Scenario, DefaultFilesAreFrozen) {
  // 64-bit FNV-1a, with the usual wrap-around of unsigned arithmetic. The loop variable is
  // unsigned char so that bytes from 0x80 up are not sign-extended before the XOR. One changed
  // byte, or one extra random draw that shifts the noise, shows up as a different hash.
  const auto fnv1a = [](const std::string& text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return h;
  };
  const Scenario& sc = defaults().sc;
  EXPECT_EQ(fnv1a(slurp(sc.folder / "BASE.obs")), 0x56ebb4130c279f15ULL);
  EXPECT_EQ(fnv1a(slurp(sc.folder / "ROVER.obs")), 0x519239ecd8d66e51ULL);
  EXPECT_EQ(fnv1a(slurp(sc.folder / "BRDC.nav")), 0xefc513fcffa12f09ULL);
  EXPECT_EQ(fnv1a(slurp(sc.folder / "FLIGHT_Timestamp.MRK")), 0x630de2d68492d7d7ULL);
  EXPECT_TRUE(sc.slips.empty());
}

// A 15 s gap from 100 s: the base file is the default one without the epochs 100..114.
TEST(Scenario, BaseGapRemovesExactlyTheGapEpochs) {
  // Builds the expected base file by cutting lines from the default one. Equality then shows that
  // the epochs after the gap keep their noise: values for the gap must still be drawn, though they
  // are not written.
  TempDir dir("gap");
  ScenarioParams p;
  p.base_gap_start = 100.0;
  p.base_gap_length = 15.0;
  const Scenario sc = generate(dir.path(), p);
  const fs::path ref = defaults().sc.folder;
  for (const char* f : {"ROVER.obs", "BRDC.nav", "FLIGHT_Timestamp.MRK"}) EXPECT_EQ(slurp(dir.path() / f), slurp(ref / f)) << f;

  std::vector<std::string> expected;
  // Holds its value from one epoch line to the next, so the satellite lines share the fate of
  // their epoch. Header lines come before any '>' and are kept.
  bool dropping = false;
  for (const std::string& l : lines_of(slurp(ref / "BASE.obs"))) {
    if (l[0] == '>') {
      // Minutes sit in columns 16 and 17, seconds in the 11 columns after them. For 05:01:40 this
      // gives 1 * 60 + 40 = 100, the first epoch dropped.
      const double sec = std::stod(l.substr(16, 2)) * 60.0 + std::stod(l.substr(18, 11));  // 05:mm:ss.s
      dropping = sec >= 100.0 && sec < 115.0;
    }
    if (!dropping) expected.push_back(l);
  }
  EXPECT_EQ(lines_of(slurp(dir.path() / "BASE.obs")), expected);
  ObsReader base(dir.path() / "BASE.obs");
  const auto epochs = base.read_all();
  ASSERT_EQ(epochs.size(), 241u - 15u);
  EXPECT_DOUBLE_EQ(epochs[100].time.tow - epochs[99].time.tow, 16.0);  // 99 s, then 115 s
}

// Per-observation view of an observation file: (epoch index, satellite, code) -> value.
using ObsKey = std::tuple<std::size_t, SatId, std::string>;
// The epoch part of the key is a running index and not a time, so two maps can be compared only if
// both files have the same epoch grid.
std::map<ObsKey, ObsValue> obs_map(const fs::path& path) {
  std::map<ObsKey, ObsValue> out;
  ObsReader r(path);
  std::size_t i = 0;
  for (const EpochObs& e : r.epochs()) {
    for (const SatObs& s : e.sats) {
      for (const CodedObs& o : e.obs_of(s)) out[{i, s.sat, o.code.to_string()}] = o.obs();
    }
    ++i;
  }
  return out;
}

// The observation codes of a system's band (0, 1) and its wavelength (m).
struct Band {
  const char* code;
  const char* phase;
  double lambda;
};
// Only band 0 is the first band, and any system other than Galileo is treated as GPS. The second
// band differs by system: C5Q and L5Q for Galileo, C2W and L2W for GPS.
Band band_of(const SatId& sat, int band) {
  if (sat.sys == SYS_GAL) return band == 0 ? Band{"C1C", "L1C", wavelength('E', '1')} : Band{"C5Q", "L5Q", wavelength('E', '5')};
  return band == 0 ? Band{"C1C", "L1C", wavelength('G', '1')} : Band{"C2W", "L2W", wavelength('G', '2')};
}

// Differences effect run minus reference run, per satellite, band and epoch (metres; phase
// converted with its wavelength), with the effect run's phase loss-of-lock digit.
struct Diff {
  std::size_t epoch;
  SatId sat;
  int band;
  double code_m, phase_m, phase_cycles;
  int lli;
};

// Each satellite, band and epoch gives one Diff, made when the loop meets its code entry; the
// phase is then looked up by key. at() throws if the reference run lacks an observation, which
// fails the test.
std::vector<Diff> diffs(const fs::path& ref, const fs::path& run) {
  const auto a = obs_map(ref), b = obs_map(run);
  EXPECT_EQ(a.size(), b.size());
  std::vector<Diff> out;
  for (const auto& [key, vb] : b) {
    const auto& [epoch, sat, code] = key;
    for (int band = 0; band < 2; ++band) {
      const Band bd = band_of(sat, band);
      if (code != bd.code) continue;
      const ObsValue pa = a.at({epoch, sat, bd.phase}), pb = b.at({epoch, sat, bd.phase});
      const double dcyc = pb.value - pa.value;
      out.push_back(Diff{epoch, sat, band, vb.value - a.at(key).value, dcyc * bd.lambda, dcyc, pb.lli});
    }
  }
  return out;
}

// Root mean square about zero, so a constant bias counts in full. An empty vector gives NaN.
double rms_of(const std::vector<double>& v) {
  double q = 0.0;
  for (double x : v) q += x * x;
  return std::sqrt(q / static_cast<double>(v.size()));
}

// Printed values carry three decimals: a difference of two is good to 1 mm (code) or
// 0.001 cycle (phase).
constexpr double kPrint = 1.05e-3;

// Slips in a rover file against the same file without them (`d`): whole-cycle phase jumps
// from each slip on, code untouched, and the loss-of-lock digit exactly at the slips when
// they are flagged, nowhere otherwise.
void check_slips(const std::vector<Diff>& d, const Scenario& sc, bool flagged_slips) {
  // 24 expected in 240 s.
  EXPECT_GE(sc.slips.size(), 10u);
  EXPECT_LE(sc.slips.size(), 40u);
  // Indexed by exact time, satellite and band. Two slips with the same key would collapse into one
  // entry, and the final count would then fall short of sc.slips.size().
  std::map<std::tuple<double, SatId, int>, long long> at;
  for (const SyntheticSlip& s : sc.slips) {
    EXPECT_NE(s.cycles, 0);
    EXPECT_LE(std::abs(s.cycles), 10);
    EXPECT_GT(s.tow, T0_TOW);  // never at the first epoch
    at[{s.tow, s.sat, s.band}] = s.cycles;
  }
  std::size_t found = 0;
  for (const Diff& x : d) {
    // Valid for files with 1 s epochs that start at T0_TOW, where the epoch index equals the
    // elapsed seconds.
    const double tow = T0_TOW + static_cast<double>(x.epoch);
    long long total = 0;
    for (const SyntheticSlip& s : sc.slips) {
      // Slips add up. With +3 cycles at 50 s and -5 at 100 s, the expected offset is 0 before 50
      // s, 3 up to 99 s and -2 from 100 s on.
      if (s.sat == x.sat && s.band == x.band && s.tow <= tow) total += s.cycles;
    }
    // Exact equality is right here: unchanged values print as the same text and parse to the same
    // double.
    EXPECT_EQ(x.code_m, 0.0);
    EXPECT_NEAR(x.phase_cycles, static_cast<double>(total), kPrint);
    const bool slip_here = at.count({tow, x.sat, x.band}) > 0;
    EXPECT_EQ(x.lli, slip_here && flagged_slips ? 1 : 0)
        << x.sat.to_string() << " band " << x.band << " at " << tow;
    found += slip_here;
  }
  // Every slip reported must fall on an observation that was written, so none is listed for an
  // epoch or satellite missing from the file.
  EXPECT_EQ(found, sc.slips.size());
}

// Each case turns on one effect and compares the rover file with the default one. Noise, geometry
// and clocks are the same in both runs and cancel, so check() sees the effect alone, plus print
// rounding.
TEST(Scenario, RoverEffectsDifferFromTheDefaultByThemselvesOnly) {
  struct Case {
    const char* name;
    std::function<void(ScenarioParams&)> set;
    std::function<void(const std::vector<Diff>&, const Scenario&)> check;
  };
  // The delay grows with the square of the wavelength: (f1/f2)^2 is about 1.793 for Galileo and
  // 1.647 for GPS.
  const double gal_gamma = std::pow(wavelength('E', '5') / wavelength('E', '1'), 2.0);
  const double gps_gamma = std::pow(wavelength('G', '2') / wavelength('G', '1'), 2.0);
  const Case cases[] = {
      {"troposphere: same metres on code and phase, both bands, a few cm",
       [](ScenarioParams& p) { p.tropo_residual = 0.03; },
       [](const std::vector<Diff>& d, const Scenario&) {
         std::vector<double> t;
         for (const Diff& x : d) {
           // Code rounding allows 1.05 mm. Phase rounding of 0.001 cycle adds up to about 0.25 mm
           // at the longest wavelength in use, 0.244 m.
           EXPECT_NEAR(x.code_m, x.phase_m, kPrint + 0.25e-3);
           EXPECT_LE(std::abs(x.code_m), 2.0 * 0.03 + kPrint);
           t.push_back(x.code_m);
         }
         // The checks in the loop would also pass if every difference were zero; this one demands
         // that the effect is really there.
         EXPECT_GT(rms_of(t), 0.01);
       }},
      {"ionosphere: opposite signs on code and phase, band 2 scaled by (f1/f2)^2",
       [](ScenarioParams& p) { p.iono_residual = 0.03; },
       [&](const std::vector<Diff>& d, const Scenario&) {
         std::map<std::pair<std::size_t, SatId>, std::array<double, 2>> code;
         std::vector<double> i1;
         for (const Diff& x : d) {
           EXPECT_NEAR(x.code_m, -x.phase_m, kPrint + 0.25e-3);
           code[{x.epoch, x.sat}][static_cast<std::size_t>(x.band)] = x.code_m;
           if (x.band == 0) i1.push_back(x.code_m);
         }
         for (const auto& [k, c] : code) {
           const double gamma = k.second.sys == SYS_GAL ? gal_gamma : gps_gamma;
           // Both sides carry print rounding, and the band 1 share is multiplied by gamma. For GPS
           // the allowance is 1.05 mm * 2.647, about 2.8 mm.
           EXPECT_NEAR(c[1], gamma * c[0], kPrint * (1.0 + gamma));
         }
         EXPECT_GT(rms_of(i1), 0.01);
         EXPECT_LE(rms_of(i1), 0.06);
       }},
      {"cycle slips: flagged phase jumps by whole cycles from the slip on, code untouched",
       [](ScenarioParams& p) { p.slips_per_minute = 6.0; },
       [](const std::vector<Diff>& d, const Scenario& sc) { check_slips(d, sc, true); }},
      {"unflagged cycle slips: the same jumps, no loss-of-lock digit",
       [](ScenarioParams& p) {
         p.slips_per_minute = 6.0;
         p.slips_unflagged = true;
       },
       [](const std::vector<Diff>& d, const Scenario& sc) { check_slips(d, sc, false); }},
  };
  const Scenario& ref = defaults().sc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made and removed within each pass, so reusing the tag is fine.
    TempDir dir("effect");
    ScenarioParams p;
    c.set(p);
    const Scenario sc = generate(dir.path(), p);
    // These effects belong to the rover alone; the base file must not change by a single byte.
    EXPECT_EQ(slurp(dir.path() / "BASE.obs"), slurp(ref.folder / "BASE.obs"));
    const auto d = diffs(ref.folder / "ROVER.obs", dir.path() / "ROVER.obs");
    ASSERT_EQ(d.size(), 241u * 6u * 2u);
    c.check(d, sc);
  }
}

// Code multipath: about 1 m at 30 degrees, larger low, correlated over ~30 s; phase untouched.
TEST(Scenario, CodeMultipathIsSlowAndElevationDependent) {
  ScenarioParams p;
  p.duration = 600.0;
  p.interval = 2.0;
  p.galileo = true;
  p.visibility_elevation_deg = 5.0;
  TempDir ref_dir("mp_ref"), dir("mp");
  // The default flight can't serve as reference because duration, interval and systems differ
  // here. The two runs share p except for code_multipath.
  const Scenario ref = generate(ref_dir.path(), p);
  p.code_multipath = 1.0;
  const Scenario sc = generate(dir.path(), p);
  std::map<SatId, KeplerEphemeris> eph;
  for (const auto& list : {build_constellation(), build_galileo_constellation()}) {
    for (const KeplerEphemeris& e : list) eph[e.sat] = e;
  }
  // Normalised by the elevation scale, the error is a unit Gauss-Markov series.
  std::map<std::pair<SatId, int>, std::vector<double>> series;
  for (const Diff& x : diffs(ref_dir.path() / "ROVER.obs", dir.path() / "ROVER.obs")) {
    EXPECT_EQ(x.phase_cycles, 0.0);
    const double tow = T0_TOW + 2.0 * static_cast<double>(x.epoch);
    const GPSTime t = GPSTime::from_week_tow(WEEK, tow);
    const double el = elevation_azimuth(sc.truth.at(tow), kepler_position(eph.at(x.sat), t).pos).elevation;
    // The expected size is 0.5 / sin(elevation) metres: 1 m at 30 degrees. Elevation is clamped at
    // 10 degrees, so everything lower gets the same 2.9 m.
    series[{x.sat, x.band}].push_back(x.code_m / (0.5 / std::sin(std::max(el, 10.0 * DEG2RAD))));
  }
  // At least 15 satellites with two bands each, enough independent series to keep the statistics
  // below inside their tolerances.
  ASSERT_GE(series.size(), 30u);
  double q = 0.0, lag0 = 0.0, lag30 = 0.0;
  std::size_t n = 0;
  for (const auto& [key, v] : series) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      q += v[i] * v[i];
      ++n;
      // Fifteen epochs of 2 s are the 30 s lag. lag0 sums only samples that have a partner, so
      // that the ratio compares like with like.
      if (i + 15 < v.size()) {
        lag0 += v[i] * v[i];
        lag30 += v[i] * v[i + 15];
      }
    }
  }
  EXPECT_NEAR(std::sqrt(q / static_cast<double>(n)), 1.0, 0.15);
  // A Gauss-Markov series falls to exp(-1), about 0.37, after one correlation time.
  EXPECT_NEAR(lag30 / lag0, std::exp(-1.0), 0.15);  // one correlation time apart
}

// The vehicle drives at up to 10 m/s with stops, on the ground; the offset moves the whole
// trajectory; the truth, rover_position and the trigger events agree.
TEST(Scenario, TrajectoriesFollowTheirProfile) {
  struct Case {
    const char* name;
    bool vehicle;
    double offset_m;
    double height_lo, height_hi;  // above the base's ellipsoidal height (m)
    double speed_max;             // m/s
  };
  for (const Case c : {Case{"vehicle around the base", true, 0.0, 1.0, 3.0, 10.0},
                       Case{"vehicle 5 km away", true, 5000.0, 1.0, 3.0, 10.0},
                       Case{"flight 5 km away", false, 5000.0, 95.0, 105.0, 2.0 * PI * 50.0 / 120.0 + 0.5}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("traj");
    ScenarioParams p;
    p.duration = 200.0;
    p.moving_vehicle = c.vehicle;
    p.baseline_offset = c.offset_m;
    p.event_spacing = 3.0;
    const Scenario sc = generate(dir.path(), p);
    const Geodetic bg = ecef_to_geodetic(sc.base_pos);
    double vmax = 0.0;
    int standing = 0, stops = 0;  // still seconds before the first move; moving-to-still changes
    bool moved = false, was_moving = false;
    // Points into the map's own element. That stays valid because sc.truth is not modified during
    // the loop.
    const Vec3* prev = nullptr;
    for (const auto& [tow, pos] : sc.truth) {
      // Evaluating the trajectory with the same parameters must reproduce the stored truth.
      EXPECT_LT((rover_position(tow, sc.base_pos, p) - pos).norm(), 1e-9);
      const Geodetic g = ecef_to_geodetic(pos);
      // Heights are set in the origin's tangent plane: 5 mm off the ellipsoid 250 m away.
      EXPECT_GE(g.height - BASE_HEIGHT, c.height_lo - 0.01);
      EXPECT_LE(g.height - BASE_HEIGHT, c.height_hi + 0.01);
      const Vec3 enu = ecef_to_enu(pos - sc.base_pos, bg.lat, bg.lon);
      EXPECT_NEAR(std::hypot(enu.x(), enu.y()), c.offset_m, 300.0);
      if (prev) {
        const double v = (pos - *prev).norm();  // 1 s steps
        vmax = std::max(vmax, v);
        // A standing car can still show rounding differences between epochs, so still means below
        // a micrometre per second and not exactly zero.
        const bool moving = v >= 1e-6;
        standing += !moved && !moving;
        stops += was_moving && !moving;
        moved = moved || moving;
        was_moving = moving;
      }
      prev = &pos;
    }
    EXPECT_LE(vmax, c.speed_max + 0.01);  // the climb adds 0.5 mm/s to the car's 10 m/s
    // The limit must also nearly be reached, so a trajectory that is too slow fails. For the
    // flight it is 2.62 + 0.5 = 3.12 m/s.
    EXPECT_GE(vmax, c.speed_max - 0.6);
    if (c.vehicle) {
      EXPECT_EQ(standing, 20);  // the first 20 s
      EXPECT_GE(stops, 1);      // after the first lap (91 s)
    } else {
      EXPECT_EQ(standing + stops, 0);
    }
    // 64 events 3 s apart span 63 * 3 = 189 s of the 200 s, so the triggers begin after the start
    // and stop before the end.
    ASSERT_EQ(sc.events.size(), 64u);
    // A header without a position falls back to the Earth's centre, which is thousands of
    // kilometres off and fails the next check.
    const Vec3 rover_file = ObsReader(dir.path() / "ROVER.obs").header().approx_xyz.value_or(Vec3::Zero());
    EXPECT_LT((rover_file - sc.truth.begin()->second).norm(), 1e-3);
    for (const SyntheticEvent& e : sc.events) {
      const Vec3 antenna = rover_position(e.tow, sc.base_pos, p);
      // The distance alone would also accept a camera above the antenna; the height comparison
      // after it fixes the direction.
      EXPECT_NEAR((e.pos - antenna).norm(), CAMERA_DROP, 1e-6);
      EXPECT_LT(ecef_to_geodetic(e.pos).height, ecef_to_geodetic(antenna).height);
    }
  }
}

// Rising and setting from 04:45 with a 5 degree mask, with every other hard effect on: each
// receiver writes exactly the satellites above the mask at each epoch, G03 sets, E16 and G21
// rise, and the navigation file holds every satellite written.
TEST(Scenario, HardProfileSatellitesRiseAndSet) {
  ScenarioParams p = hard_profile();
  p.interval = 5.0;
  // With 0 the base follows the rover's interval, so both files have the 121 epochs expected
  // below: 600 s at 5 s steps.
  p.base_interval = 0.0;
  TempDir dir("hard");
  const Scenario sc = generate(dir.path(), p);
  std::vector<KeplerEphemeris> all = build_constellation();
  for (const KeplerEphemeris& e : build_galileo_constellation()) all.push_back(e);

  std::set<SatId> written;
  for (const char* name : {"BASE.obs", "ROVER.obs"}) {
    SCOPED_TRACE(name);
    const bool base = std::string(name) == "BASE.obs";
    ObsReader r(dir.path() / name);
    std::set<SatId> first, last;
    std::size_t n = 0;
    for (const EpochObs& e : r.epochs()) {
      // Each receiver has its own horizon. The rover's position is looked up by exact epoch time,
      // which works because truth is keyed by the same times.
      const Vec3 rx = base ? sc.base_pos : sc.truth.at(e.time.tow);
      std::set<SatId> here, above;
      for (const SatObs& s : e.sats) here.insert(s.sat);
      for (const KeplerEphemeris& k : all) {
        // The mask is applied again here, independently of the generator, to every satellite of
        // both constellations. Set equality then catches a satellite missing from the file as well
        // as one written below the mask.
        if (elevation_azimuth(rx, kepler_position(k, e.time).pos).elevation >= 5.0 * DEG2RAD) above.insert(k.sat);
      }
      EXPECT_EQ(here, above) << e.time.tow;
      // first keeps the opening epoch only, while last is overwritten until the end. Comparing the
      // two shows which satellites rose and which set.
      if (n++ == 0) first = here;
      last = here;
      written.insert(here.begin(), here.end());
    }
    EXPECT_EQ(n, 121u);
    EXPECT_TRUE(first.count(*SatId::parse("G03")) && !last.count(*SatId::parse("G03")));
    for (const char* id : {"E16", "G21"}) EXPECT_TRUE(!first.count(*SatId::parse(id)) && last.count(*SatId::parse(id))) << id;
  }
  const NavData nav = read_nav(dir.path() / "BRDC.nav");
  std::set<SatId> in_nav;
  for (const auto& [sat, list] : nav.kepler) in_nav.insert(sat);
  // Checked in both directions: no written satellite lacks an ephemeris, and no ephemeris is there
  // for a satellite that neither receiver logged.
  EXPECT_EQ(in_nav, written);
  EXPECT_EQ(std::set<SatId>(sc.visible.begin(), sc.visible.end()), written);
  EXPECT_FALSE(sc.slips.empty());
  // The scenario starts 900 s before T0_TOW, at 04:45, and the first trigger keeps its 5.3 s delay
  // from the start.
  EXPECT_NEAR(sc.events.front().tow, T0_TOW - 900.0 + 5.3, 1e-9);
}

TEST(Scenario, EffectSettingsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ScenarioParams&)> set;
  };
  // NaN has its own case because comparisons with it are false, so a plain "less than zero" test
  // would let it through.
  const Case cases[] = {
      {"negative gap", [](ScenarioParams& p) { p.base_gap_length = -1.0; }},
      {"negative multipath", [](ScenarioParams& p) { p.code_multipath = -0.1; }},
      {"zero correlation time", [](ScenarioParams& p) { p.multipath_correlation = 0.0; }},
      {"NaN slip rate", [](ScenarioParams& p) { p.slips_per_minute = std::nan(""); }},
      {"start two hours early", [](ScenarioParams& p) { p.start_offset = -7200.0; }},
  };
  for (const Case& c : cases) {
    TempDir dir("bad");
    ScenarioParams p;
    c.set(p);
    EXPECT_THROW(generate(dir.path(), p), Error) << c.name;
    // Settings must be refused before any output is written.
    EXPECT_FALSE(fs::exists(dir.path() / "BASE.obs")) << c.name;
  }
}

}  // namespace
}  // namespace trv::synthetic
