// Navigation reader: record layouts of versions 2, 3 and 4, damaged records, week roll-over,
// selection rules, pooling, and every navigation file of the shared real-data folders.
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <fmt/format.h>
#include <zlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/constants.h"
#include "core/error.h"
#include "rinex/nav.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// The path is built from the source-directory macro given at compile time, so the tests don't look
// for their data relative to the directory they are started in.
fs::path fixture(const char* name) { return fs::path(TRV_SOURCE_DIR) / "tests" / "rinex" / "data" / name; }

// The parse result is dereferenced without a check, so only ids known to parse may be passed, such
// as "G02" or "R05".
SatId sat(const char* id) { return *SatId::parse(id); }

// Seconds are added after the calendar conversion, which sees a whole minute. No leap seconds are
// applied here: a caller that expects a UTC epoch moved onto GPS time writes the shift into s, as
// in 00:15 with s = 18.0 for a GLONASS record of 2022.
GPSTime gps(int y, int mo, int d, int h, int mi, double s) {
  return GPSTime::from_datetime(make_calendar(y, mo, d, h, mi, 0)).add_seconds(s);
}

// Returns the whole decompressed content, or an empty string if the file can't be opened. The two
// cases look the same to a caller, so tests that use it need a lower bound on what was read.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  if (f == nullptr) return {};
  std::string out;
  char buf[65536];
  // Signed on purpose: gzread returns 0 at the end and -1 on an error. Both end the loop, and
  // after an error the text gathered so far is still returned.
  int n = 0;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::string read_text(const fs::path& p) {
  if (p.extension() == ".gz") return gunzip(p);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compressed files are unpacked in memory and go through the stream overload, with the bare file
// name passed along; other files go straight to the path overload. A compressed file that can't be
// opened becomes empty text, which reads as no satellites and no warnings, so only the satellite
// count and system checks of the caller reveal it.
NavData read_any(const fs::path& p) {
  if (p.extension() != ".gz") return read_nav(p);
  std::istringstream in(gunzip(p));
  return read_nav(in, p.filename().string());
}

// Merges the keys of both record maps into one sorted set of names, so expected sets can be
// written in any order. Only keys are looked at: a satellite with an empty record list would still
// appear.
std::set<std::string> sat_ids(const NavData& nav) {
  std::set<std::string> out;
  for (const auto& [s, l] : nav.kepler) out.insert(s.to_string());
  for (const auto& [s, l] : nav.glonass) out.insert(s.to_string());
  return out;
}

// ---------------------------------------------------------------------------------------
// Fixtures

// > STO G02 LNAV / > EPH G02 LNAV / > EOP G02 LNAV / > ION G02 LNAV / > EPH G02 CNAV /
// > EPH R05 FDMA / > EPH E11 INAV / > EPH C03 D2 / > EPH S22 SBAS
TEST(NavReader, Version4KeepsOnlyLegacyEphemerisRecords) {
  const NavData nav = read_nav(fixture("rinex4_nav_eph_sto_eop_ion.rnx"));
  EXPECT_TRUE(nav.warnings.empty());
  EXPECT_EQ(sat_ids(nav), (std::set<std::string>{"C03", "E11", "G02", "R05", "S22"}));
  EXPECT_EQ(nav.satellite_count(), 5u);

  // The CNAV record of G02 (t_op 542700 where LNAV has toe) is passed over.
  ASSERT_EQ(nav.kepler.at(sat("G02")).size(), 1u);
  const KeplerEphemeris& g = nav.kepler.at(sat("G02")).front();
  // Whole-number values are compared exactly, while decimal fractions such as af0 below use the
  // comparison that tolerates a few units in the last place.
  EXPECT_EQ(g.toe, 7200.0);
  EXPECT_EQ(g.week, 2191);
  EXPECT_EQ(g.toc, GPSTime::from_week_tow(2191, 7200.0));
  EXPECT_DOUBLE_EQ(g.af0, 1.0e-4);
  EXPECT_DOUBLE_EQ(g.tgd, -5.1e-9);

  // BeiDou: BDT week 835 + 1356, times moved by 14 s onto GPS time.
  const KeplerEphemeris& c = nav.kepler.at(sat("C03")).front();
  EXPECT_EQ(c.toc, GPSTime::from_week_tow(2191, 7200.0));
  // The record's 7186 s of BeiDou time plus 14 s give 7200 s of GPS time, so toe and toe_gps
  // differ by design. The assertion must come before the dereference in the next check.
  ASSERT_TRUE(c.toe_gps.has_value());
  EXPECT_EQ(*c.toe_gps, GPSTime::from_week_tow(2191, 7200.0));
  EXPECT_EQ(c.toe, 7186.0);  // the record's own seconds of week are kept

  // GLONASS: UTC epoch + 18 s; kilometres to metres; health and channel by position.
  const GlonassEphemeris& r = nav.glonass.at(sat("R05")).front();
  EXPECT_EQ(r.toc, gps(2022, 1, 2, 0, 15, 18.0));
  EXPECT_DOUBLE_EQ(r.clock_bias, -2.5e-5);
  // The file holds 14000 km; the factor 1000 applies to position, velocity and acceleration alike,
  // and each of the three is checked on at least one axis.
  EXPECT_DOUBLE_EQ(r.pos.x(), 1.4e7);
  EXPECT_DOUBLE_EQ(r.pos.y(), -2.04e7);
  EXPECT_DOUBLE_EQ(r.pos.z(), 5.5e6);
  EXPECT_DOUBLE_EQ(r.vel.z(), 3460.0);
  EXPECT_DOUBLE_EQ(r.acc.x(), -9.3e-7);
  EXPECT_EQ(r.fcn, 1);
  EXPECT_TRUE(r.healthy());

  // SBAS: GPS epoch, no channel.
  const GlonassEphemeris& s = nav.glonass.at(sat("S22")).front();
  EXPECT_EQ(s.toc, gps(2022, 1, 2, 0, 1, 4.0));
  EXPECT_EQ(s.fcn, 0);
  EXPECT_DOUBLE_EQ(s.pos.y(), 3.7e7);

  // The channel map has an entry for SBAS satellites as well, because they share the record map
  // with GLONASS. Their 0 means that there is no channel, so it must not be read as GLONASS
  // channel 0.
  EXPECT_EQ(nav.glonass_fcn_map(), (std::map<SatId, int>{{sat("R05"), 1}, {sat("S22"), 0}}));
  // The range has to span both record maps: the earliest time, 00:01:04, comes from the SBAS
  // record, and the latest, 7200 s into the week or 02:00:00, from the Kepler records.
  const auto [lo, hi] = nav.time_range();
  ASSERT_TRUE(lo && hi);
  EXPECT_EQ(*lo, gps(2022, 1, 2, 0, 1, 4.0));
  EXPECT_EQ(*hi, GPSTime::from_week_tow(2191, 7200.0));
}

// " 1 10  1  2  0 15  0.0-1.2D-04 ..." in a "G: GLONASS NAV DATA" file
TEST(NavReader, Version2GlonassNumberHeadsGetLetterR) {
  const NavData nav = read_nav(fixture("rinex2_nav_glonass_number_heads.10g"));
  EXPECT_TRUE(nav.warnings.empty());
  EXPECT_EQ(sat_ids(nav), (std::set<std::string>{"R01", "R12"}));
  const GlonassEphemeris& r1 = nav.glonass.at(sat("R01")).front();
  EXPECT_EQ(r1.toc, gps(2010, 1, 2, 0, 15, 15.0));  // 15 leap seconds in 2010
  EXPECT_DOUBLE_EQ(r1.gamma_n, 1.8e-12);
  EXPECT_DOUBLE_EQ(r1.pos.x(), -2.38e7);
  EXPECT_EQ(r1.fcn, 1);
  EXPECT_EQ(nav.glonass_fcn_map(), (std::map<SatId, int>{{sat("R01"), 1}, {sat("R12"), -5}}));

  // R12 has only an unhealthy record: GLONASS selection never falls back to it.
  EXPECT_FALSE(nav.glonass.at(sat("R12")).front().healthy());
  EXPECT_EQ(nav.select_glonass(sat("R12"), gps(2010, 1, 2, 0, 45, 15.0)), nullptr);
  // No age limit is passed, so the default applies. The R01 record at 00:15:15 is 885 s away from
  // the requested 00:30:00 and must still be found.
  EXPECT_NE(nav.select_glonass(sat("R01"), gps(2010, 1, 2, 0, 30, 0.0)), nullptr);
}

// "     2.000000000000D-10                    2.191000000000D+03"  (spare fields blank)
// "    9.600000000000D-01 2.3...D+02 7.0...D-01-8.0...D-09"        (shifted one column)
// sqrt_a 12.0 / four continuation lines / week 1.0D+30 / 2022 02 30 / stray text
TEST(NavReader, BlankFieldsKeepPlacesAndDamagedRecordsAreDropped) {
  const NavData nav = read_nav(fixture("rinex3_nav_blank_and_damaged_fields.rnx"));
  EXPECT_EQ(sat_ids(nav), (std::set<std::string>{"G07", "G08", "G13"}));

  const KeplerEphemeris& g7 = nav.kepler.at(sat("G07")).front();
  // The spare field before the week is blank. Splitting the line at blanks would make 2191 the
  // second value instead of the third, so idot and week together show that places are taken from
  // columns.
  EXPECT_EQ(g7.week, 2191);
  EXPECT_DOUBLE_EQ(g7.idot, 2.0e-10);
  EXPECT_EQ(g7.sv_health, 0.0);
  EXPECT_DOUBLE_EQ(g7.tgd, -5.1e-9);

  // The shifted line is read by the tolerant scanner: all four values in place.
  const KeplerEphemeris& g8 = nav.kepler.at(sat("G08")).front();
  EXPECT_DOUBLE_EQ(g8.i0, 0.96);
  EXPECT_DOUBLE_EQ(g8.crc, 230.0);
  EXPECT_DOUBLE_EQ(g8.omega, 0.7);
  // This value touches the one before it (7.0...D-01-8.0...D-09), so blanks alone can't separate
  // them: the minus sign after the exponent digits starts a new number.
  EXPECT_DOUBLE_EQ(g8.omega_dot, -8.0e-9);
  EXPECT_EQ(g8.week, 2191);

  // Only the record whose week cannot be represented is reported, with its line.
  ASSERT_EQ(nav.warnings.size(), 1u);
  // The text is compared whole: file name without its folder, line number, then the reason. Any
  // change to the wording or to the line counting shows up here.
  EXPECT_EQ(nav.warnings[0], "rinex3_nav_blank_and_damaged_fields.rnx:30: week value 1e+30 out of range");

  EXPECT_EQ(nav.iono_alpha.size(), 4u);
  EXPECT_EQ(nav.iono_beta.size(), 4u);
  EXPECT_DOUBLE_EQ(nav.iono_beta[0], 0.9011e5);
}

// Week 1023 written in records whose toc lies in weeks 2047 and 2070.
TEST(NavReader, WeekRollOverRepair) {
  const NavData nav = read_nav(fixture("rinex2_nav_week_rollover.19n"));
  ASSERT_TRUE(nav.warnings.empty());
  const KeplerEphemeris& a = nav.kepler.at(sat("G03")).front();
  // The week field stays as the file wrote it, and only toe_gps is repaired: 1023 + 1024 = 2047,
  // the week of toc. Code that needs the true week must not take it from this field.
  EXPECT_EQ(a.week, 1023);
  EXPECT_EQ(a.toc, GPSTime::from_week_tow(2047, 266400.0));
  EXPECT_EQ(*a.toe_gps, GPSTime::from_week_tow(2047, 266400.0));
  // Repaired to 2047, which lies more than half a week from a toc in 2070: the toc week wins.
  const KeplerEphemeris& b = nav.kepler.at(sat("G04")).front();
  // One roll-over gives week 2047, still 23 weeks short of toc, so adding 1024 alone can't settle
  // this record and the week is taken from toc.
  EXPECT_EQ(b.toc, GPSTime::from_week_tow(2070, 266400.0));
  EXPECT_EQ(*b.toe_gps, GPSTime::from_week_tow(2070, 266400.0));
}

// Each case is read from memory and names the satellites that must survive. No case may produce a
// warning, so the inputs that yield no satellite have to be passed over silently.
TEST(NavReader, TextEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> sats;
  };
  const std::string v3_header =
      "     3.04           N: GNSS NAV DATA    M: MIXED            RINEX VERSION / TYPE\n"
      "                                                            END OF HEADER\n";
  // The body starts after the satellite id, so each case puts its own id in front. Its values
  // agree with each other: 2022-01-02 02:00:00 is 7200 s into week 2191, as the toe and week
  // fields say. The head and five continuation lines are enough for the record to be accepted.
  const std::string gps_body =
      " 2022 01 02 02 00 00 1.000000000000D-04 2.000000000000D-12 0.000000000000D+00\n"
      "     1.000000000000D+01 1.250000000000D+01 4.500000000000D-09 1.200000000000D+00\n"
      "     1.500000000000D-06 1.000000000000D-02 6.200000000000D-06 5.153611355157D+03\n"
      "     7.200000000000D+03 1.100000000000D-07 1.050000000000D+00-6.000000000000D-08\n"
      "     9.600000000000D-01 2.300000000000D+02 7.000000000000D-01-8.000000000000D-09\n"
      "     2.000000000000D-10 1.000000000000D+00 2.191000000000D+03 0.000000000000D+00\n";
  // The last two cases differ in how a frame line governs what follows: after "> XYZ" the record
  // is skipped although it is well formed, while a lone ">" doesn't stop the next record from
  // being read. The G07 case has no header at all and starts with data.
  const std::vector<Case> cases = {
      {"crlf line ends", v3_header + "G05" + gps_body, {"G05"}},
      {"tabs in continuation", v3_header + "G06" + [&] {
         std::string b = gps_body;
         // Replaces four of the five leading blanks with one tab, so the line becomes three
         // characters shorter and its values no longer sit in their fixed columns. The edit is
         // made on a copy because the other cases share the body.
         b.replace(b.find("\n     1.5") + 1, 4, "\t");
         return b;
       }(), {"G06"}},
      {"header only", v3_header, {}},
      {"empty input", "", {}},
      {"no end of header, data at once", "G07" + gps_body.substr(0), {"G07"}},
      {"head without continuation", v3_header + "G08 2022 01 02 02 00 00 1.0D-04\n", {}},
      {"lower-case d exponents", v3_header + "G09" + [&] {
         std::string b = gps_body;
         // The letter D occurs in the body only as an exponent mark, so replacing each one changes
         // nothing else.
         for (char& c : b) c = c == 'D' ? 'd' : c;
         return b;
       }(), {"G09"}},
      {"unknown frame type without eph", v3_header + "> XYZ G01\n" + "G10" + gps_body, {}},
      {"bare frame marker", v3_header + ">\n" + "G11" + gps_body, {"G11"}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The case is recognised by its name. If it is renamed in the table, this string must change
    // too, or the text keeps its plain line ends and the case passes without testing them.
    if (std::string(c.name) == "crlf line ends") {
      std::string crlf;
      for (char ch : text) {
        if (ch == '\n') crlf += '\r';
        crlf += ch;
      }
      text = crlf;
    }
    std::istringstream in(text);
    const NavData nav = read_nav(in, c.name);
    EXPECT_EQ(sat_ids(nav), c.sats) << c.name;
    EXPECT_TRUE(nav.warnings.empty()) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// Selection

KeplerEphemeris kep(const char* id, double toe_tow, double health, double af0 = 0.0) {
  KeplerEphemeris e;
  e.sat = sat(id);
  e.toc = GPSTime::from_week_tow(2300, toe_tow);
  e.toe = toe_tow;
  // Both reference times are equal by default; a test that needs to tell them apart changes one of
  // them afterwards, as the G04 record does.
  e.toe_gps = e.toc;
  e.week = 2300;
  e.sqrt_a = 5153.6;
  e.sv_health = health;
  // Serves as a tag in the selection tests: each record gets its own small whole number, so the
  // selected one can be recognised by exact comparison.
  e.af0 = af0;
  return e;
}

// Builds a record with only the fields that selection and its checks use; position and channel are
// left as constructed. The clock bias is the tag that identifies the record.
GlonassEphemeris glo(const char* id, double toc_tow, double health, double bias = 0.0) {
  GlonassEphemeris g;
  g.sat = sat(id);
  g.toc = GPSTime::from_week_tow(2300, toc_tow);
  g.health = health;
  g.clock_bias = bias;
  return g;
}

TEST(NavSelection, KeplerRules) {
  NavData nav;
  // Tags 1 and 2 are healthy, tag 3 is not. At 21000 s the unhealthy record is only 600 s away,
  // yet the healthy one at 14400, 6600 s away, must win.
  nav.kepler[sat("G01")] = {kep("G01", 7200, 0, 1), kep("G01", 14400, 0, 2), kep("G01", 21600, 1, 3)};
  nav.kepler[sat("G02")] = {kep("G02", 7200, 1, 4), kep("G02", 14400, 1, 5)};
  // Two healthy records at the same distance: the later in the list wins.
  nav.kepler[sat("G03")] = {kep("G03", 7200, 0, 6), kep("G03", 14400, 0, 7)};
  // toe_gps decides, not toc.
  KeplerEphemeris shifted = kep("G04", 7200, 0, 8);
  shifted.toc = GPSTime::from_week_tow(2300, 0.0);
  nav.kepler[sat("G04")] = {shifted};

  struct Case {
    const char* name;
    const char* sat;
    double tow;
    double max_age;
    std::optional<double> af0;  // identifies the record; none = nothing selected
  };
  // The limit is inclusive: at 21900 s the record at 14400 is exactly 7500 s old and is taken;
  // half a second later it is too old and the unhealthy one at 21600 steps in. The fallback obeys
  // the same limit, so G02 at 30000 s, 15600 s after its last record, gives nothing. For G04
  // toe_gps is 7400 s away but toc 14600 s, so judging by toc would find nothing.
  const Case cases[] = {
      {"nearest healthy", "G01", 13000, 7500, 2},
      {"unhealthy nearer is skipped", "G01", 21000, 7500, 2},
      {"healthy at exactly max age", "G01", 14400 + 7500, 7500, 2},
      {"healthy ones too old: unhealthy fallback", "G01", 14400 + 7500.5, 7500, 3},
      {"only unhealthy ones: fallback", "G02", 13000, 7500, 5},
      {"unhealthy beyond max age", "G02", 30000, 7500, std::nullopt},
      {"tie goes to the later", "G03", 10800, 7500, 7},
      {"reference is toe_gps", "G04", 7200 + 7400, 7500, 8},
      {"unknown satellite", "G30", 7200, 7500, std::nullopt},
  };
  for (const Case& c : cases) {
    const KeplerEphemeris* e = nav.select_kepler(sat(c.sat), GPSTime::from_week_tow(2300, c.tow), c.max_age);
    if (!c.af0) {
      EXPECT_EQ(e, nullptr) << c.name;
    } else {
      // A null result ends the whole test here, not just this case, because the assertion returns
      // from the function. It has to precede the dereference.
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->af0, *c.af0) << c.name;
    }
  }
}

TEST(NavSelection, GlonassAndSbasRules) {
  NavData nav;
  nav.glonass[sat("R01")] = {glo("R01", 900, 0, 1), glo("R01", 2700, 0, 2), glo("R01", 4500, 1, 3)};
  nav.glonass[sat("S22")] = {glo("S22", 1000, 0, 4)};
  struct Case {
    const char* name;
    const char* sat;
    double tow;
    double max_age;
    std::optional<double> bias;
  };
  // At 4400 s the unhealthy record is 100 s away, but the healthy one at 2700, 1700 s away, is
  // chosen. At 4600.5 s that one is 1900.5 s old and the result is null, although the unhealthy
  // record is near: there is no fallback as for Kepler records. For S22 the limit of 30 s is
  // lifted to 600 s, so an age of 590 s passes and 600.5 s doesn't.
  const Case cases[] = {
      {"nearest", "R01", 1900, 1900, 2},
      {"tie goes to the later", "R01", 1800, 1900, 2},
      {"unhealthy never chosen", "R01", 4400, 1900, 2},
      {"beyond max age", "R01", 2700 + 1900.5, 1900, std::nullopt},
      {"sbas age raised to 600 s", "S22", 1590, 30, 4},
      {"sbas beyond 600 s", "S22", 1600.5, 30, std::nullopt},
  };
  for (const Case& c : cases) {
    const GlonassEphemeris* g = nav.select_glonass(sat(c.sat), GPSTime::from_week_tow(2300, c.tow), c.max_age);
    if (!c.bias) {
      EXPECT_EQ(g, nullptr) << c.name;
    } else {
      ASSERT_NE(g, nullptr) << c.name;
      EXPECT_EQ(g->clock_bias, *c.bias) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Pooling

TEST(NavPool, SameFileTwiceAndUnreadableFile) {
  const fs::path f = fixture("rinex4_nav_eph_sto_eop_ion.rnx");
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  const NavData pool = read_nav_files({f, fs::path("/nonexistent/nowhere.rnx"), f},
                                      [&](std::size_t i, std::size_t n) { calls.emplace_back(i, n); });
  // Progress is reported once per file with a zero-based index and the total, in list order, and
  // the unreadable file counts too.
  EXPECT_EQ(calls, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}}));
  ASSERT_EQ(pool.warnings.size(), 1u);
  // A position of 0 from rfind with start 0 means that the text begins with this prefix. Only the
  // prefix is checked, since the rest describes the failure.
  EXPECT_EQ(pool.warnings[0].rfind("nowhere.rnx: ", 0), 0u) << pool.warnings[0];
  EXPECT_EQ(pool.warnings[0].find("/nonexistent"), std::string::npos) << pool.warnings[0];
  // Duplicates are kept, and selection still returns an equal record.
  ASSERT_EQ(pool.kepler.at(sat("G02")).size(), 2u);
  const GPSTime t = GPSTime::from_week_tow(2191, 7000.0);
  const KeplerEphemeris* e = pool.select_kepler(sat("G02"), t);
  ASSERT_NE(e, nullptr);
  // Compares contents, not addresses: the two copies are equally near, 200 s from t, and the test
  // doesn't depend on which one is returned.
  EXPECT_EQ(*e, pool.kepler.at(sat("G02")).front());
  EXPECT_EQ(e->toe, 7200.0);
  EXPECT_EQ(pool.glonass.at(sat("R05")).size(), 2u);
  // Reading a single missing file throws, whereas the pooling call above turns the same failure
  // into a warning and goes on with the next file.
  EXPECT_THROW(read_nav(fs::path("/nonexistent/nowhere.rnx")), Error);
}

TEST(NavPool, MergeAdoptsIonoOnlyWhenMissingAndSorts) {
  NavData a;
  // The pool starts with the later record and then receives the earlier one, so simply appending
  // would leave them in the wrong order.
  a.kepler[sat("G01")] = {kep("G01", 14400, 0, 2)};
  a.warnings = {"a"};
  NavData b;
  b.kepler[sat("G01")] = {kep("G01", 7200, 0, 1)};
  b.iono_alpha = {1, 2, 3, 4};
  b.iono_beta = {5, 6, 7, 8};
  b.warnings = {"b"};
  a.merge(b);
  ASSERT_EQ(a.kepler.at(sat("G01")).size(), 2u);
  EXPECT_EQ(a.kepler.at(sat("G01"))[0].af0, 1.0);  // sorted by toc
  EXPECT_EQ(a.iono_alpha, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(a.warnings, (std::vector<std::string>{"a", "b"}));
  NavData c;
  c.iono_alpha = {9, 9, 9, 9};
  // The pool already has coefficients by now, so those of c must be ignored: the first set to
  // arrive stays.
  a.merge(c);
  EXPECT_EQ(a.iono_alpha, (std::vector<double>{1, 2, 3, 4}));
  // Source and target are the same lists here, so an append that walks the source while the target
  // grows would be walking its own additions. Two records must become exactly four.
  a.merge(a);  // into itself: every list doubles
  EXPECT_EQ(a.kepler.at(sat("G01")).size(), 4u);
  EXPECT_EQ(NavData{}.time_range().first, std::nullopt);
}

// Worker processes receive the pool through a binary archive.
TEST(NavPool, SerialisationRoundTrip) {
  NavData nav = read_nav(fixture("rinex4_nav_eph_sto_eop_ion.rnx"));
  // The second file adds a warning and ionosphere coefficients, so that none of the containers
  // compared below is empty and a field left out of the archive can't go unnoticed.
  nav.merge(read_nav(fixture("rinex3_nav_blank_and_damaged_fields.rnx")));
  nav.kepler.at(sat("G07")).front().toe_gps.reset();  // an absent toe_gps must stay absent
  std::stringstream buf;
  {
    // The inner block destroys the output archive before the buffer is read back, since cereal
    // promises complete output only once the archive is gone.
    cereal::BinaryOutputArchive out(buf);
    out(nav);
  }
  NavData back;
  {
    cereal::BinaryInputArchive in(buf);
    in(back);
  }
  EXPECT_EQ(back.kepler, nav.kepler);
  EXPECT_EQ(back.glonass, nav.glonass);
  EXPECT_EQ(back.iono_alpha, nav.iono_alpha);
  EXPECT_EQ(back.iono_beta, nav.iono_beta);
  EXPECT_EQ(back.warnings, nav.warnings);
  // Checked directly as well, so the result doesn't rest on how two records are compared for
  // equality.
  EXPECT_FALSE(back.kepler.at(sat("G07")).front().toe_gps.has_value());
}

// ---------------------------------------------------------------------------------------
// Real data

// Radius of a satellite at its own reference time: a wrong field position shows up here.
bool plausible_radius(double r) { return r > 2.0e7 && r < 4.5e7; }

struct RealCase {
  const char* rel;             // under the shared data folder
  const char* systems;         // systems expected in the pool
  std::size_t min_sats;        // at least this many satellites
};

TEST(NavRealData, EveryNavigationFileReads) {
  const fs::path root(TRV_SHARED_DATA_DIR);
  if (!fs::exists(root)) GTEST_SKIP() << "shared data folder absent";
  // The system letters may stand in any order, as they are sorted before the comparison. The
  // satellite count is a lower bound, but the set of systems must match exactly.
  const RealCase cases[] = {
      {"ppk/cssr-static-2021-078/SEPT078M.21P", "GEJ", 28},
      {"ppk/gsi-0759-3040/07590920.05n", "G", 28},
      {"ppk/gsi-0759-3040/30400920.05n", "G", 28},
      {"ppk/septentrio-1m-static/base.nav", "GRECJ", 70},
      {"ppk/ublox-l1-moving/brdc0060.10n", "G", 32},
      {"rinex/glonass-qzss-nav/brdc0910.09g", "R", 19},
      {"rinex/glonass-qzss-nav/brdc1820.10n", "G", 32},
      {"rinex/glonass-qzss-nav/brdc3050.12g", "R", 24},
      {"rinex/glonass-qzss-nav/brdc3050.12q", "J", 1},
      {"rinex/navsolutions/NAV/V2/amel0010.21g", "R", 6},
      {"rinex/navsolutions/NAV/V2/dlf10010.21g", "R", 7},
      {"rinex/navsolutions/NAV/V2/cbw10010.21n.gz", "G", 32},
      {"rinex/navsolutions/NAV/V2/ijmu3650.21n.gz", "G", 31},
      {"rinex/navsolutions/NAV/V3/AMEL00NLD_R_20210010000_01D_MN.rnx", "REC", 6},
      {"rinex/navsolutions/NAV/V3/BRDC00GOP_R_20210010000_01D_MN.rnx.gz", "RECS", 4},
      {"rinex/navsolutions/NAV/V3/CBW100NLD_R_20210010000_01D_MN.rnx", "GEC", 6},
      {"rinex/navsolutions/NAV/V3/ESBC00DNK_R_20201770000_01D_MN.rnx.gz", "GRECJS", 115},
      {"rinex/navsolutions/NAV/V3/HERT00GBR_R_20240920000_01D_GN.rnx.gz", "G", 32},
      {"rinex/navsolutions/NAV/V3/NYA100NOR_S_20241240000_01D_CN.rnx.gz", "C", 18},
      {"rinex/navsolutions/NAV/V3/NYA100NOR_S_20241240000_01D_EN.rnx.gz", "E", 23},
      {"rinex/navsolutions/NAV/V3/NYA100NOR_S_20241240000_01D_GN.rnx.gz", "G", 31},
      {"rinex/navsolutions/NAV/V4/BRD400DLR_S_20230710000_01D_MN.rnx.gz", "GRECJIS", 152},
      {"rinex/navsolutions/NAV/V4/KMS300DNK_R_20221591000_01H_MN.rnx.gz", "GRECJS", 81},
      {"rinex/gnsstk/mixed.06n", "GR", 4},
      {"rinex/gnsstk/test_input_rinex3_nav_gal.20n", "GE", 17},
      {"rinex/gnsstk/test_input_rinex3_76193040.14n", "G", 9},
      {"rinex/gnsstk/test_input_rinex_nav_ephemerisData.031", "G", 3},
      {"rinex/gnsstk/qzsssampl_U_20141330729_01D_RN.rnx", "J", 1},
      {"rinex/gnsstk/test_input_rinex2_nav_RinexNavExample.99n", "G", 2},
      {"rinex/gnsstk/test_input_rinex3_nav_RinexNavExample.15n", "G", 9},
  };
  for (const RealCase& c : cases) {
    const fs::path p = root / c.rel;
    // Adds the file path to each failure in this pass, because the checks below don't name the
    // file themselves.
    SCOPED_TRACE(c.rel);
    const NavData nav = read_any(p);
    EXPECT_TRUE(nav.warnings.empty()) << (nav.warnings.empty() ? "" : nav.warnings[0]);
    EXPECT_GE(nav.satellite_count(), c.min_sats);
    std::set<char> systems;
    std::size_t implausible = 0;
    for (const auto& [s, list] : nav.kepler) {
      systems.insert(s.sys);
      for (const KeplerEphemeris& e : list) {
        // Semi-major axes of every navigation constellation lie between 2e7 and 4.5e7 m.
        if (!plausible_radius(e.sqrt_a * e.sqrt_a)) ++implausible;
      }
    }
    for (const auto& [s, list] : nav.glonass) {
      systems.insert(s.sys);
      for (const GlonassEphemeris& g : list) {
        // The limits are in metres, so a position left in kilometres, about 2.5e4, fails.
        // Geostationary SBAS satellites at about 4.2e7 m still lie inside.
        if (!plausible_radius(g.pos.norm())) ++implausible;
      }
    }
    EXPECT_EQ(implausible, 0u);
    // The set yields its letters in ascending order, so the expected string is sorted the same
    // way: "GRECJ" becomes "CEGJR". A missing system and an unexpected one both fail.
    EXPECT_EQ(std::string(systems.begin(), systems.end()),
              [&] {
                std::string s = c.systems;
                std::sort(s.begin(), s.end());
                return s;
              }());
  }
}

// Every legacy "> EPH" record of the full-day version-4 file is read and every other record
// passed over: counts per system equal the frame lines of the file itself.
TEST(NavRealData, Version4FullDayCountsMatchFrames) {
  const fs::path p = fs::path(TRV_SHARED_DATA_DIR) / "rinex/navsolutions/NAV/V4/BRD400DLR_S_20230710000_01D_MN.rnx.gz";
  if (!fs::exists(p)) GTEST_SKIP() << "shared data folder absent";
  const std::string text = gunzip(p);
  // "> EPH G01 LNAV": system letter at column 6, message type after column 10.
  std::map<char, std::size_t> frames;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The length check makes both index 6 and the cut at index 10 valid.
    if (line.rfind("> EPH ", 0) != 0 || line.size() < 11) continue;
    std::string type = line.substr(10);
    // If only blanks are left, the search returns npos and the type becomes empty; such a line is
    // still counted as a legacy record. The next step cuts a trailing blank or carriage return, so
    // that the exact comparisons work with both kinds of line end.
    type.erase(0, type.find_first_not_of(' '));
    type = type.substr(0, type.find_first_of(" \r"));
    if (type == "CNAV" || type == "CNV1" || type == "CNV2" || type == "CNV3") continue;
    ++frames[line[6]];
  }
  std::istringstream in(text);
  const NavData nav = read_nav(in, p.filename().string());
  std::map<char, std::size_t> records;
  for (const auto& [s, list] : nav.kepler) records[s.sys] += list.size();
  for (const auto& [s, list] : nav.glonass) records[s.sys] += list.size();
  // Comparing whole maps also catches a system that occurs on one side only. Equality requires
  // that no legacy record of this file is dropped as damaged.
  EXPECT_EQ(records, frames);
  std::size_t total = 0;
  for (const auto& [c, n] : records) total += n;
  // If the file couldn't be unpacked, both maps would be empty and equal; this bound makes that
  // case fail.
  EXPECT_GT(total, 18000u);
}

// The deliberately broken files of the format test suite: read without throwing.
TEST(NavRealData, BrokenSuiteFilesDoNotThrow) {
  const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "rinex/gnsstk";
  if (!fs::exists(dir)) GTEST_SKIP() << "shared data folder absent";
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Files are picked by name alone: those containing "_nav_" or ".14n".
    if (name.find("_nav_") == std::string::npos && name.find(".14n") == std::string::npos) continue;
    // Only the absence of an exception is required; warnings and dropped records are accepted. A
    // file that throws is reported by name and the loop goes on.
    EXPECT_NO_THROW(read_nav(entry.path())) << name;
    ++n;
  }
  // Guards against a folder or name filter that matches too little, in which case the loop would
  // pass without testing much.
  EXPECT_GE(n, 20u);
}

}  // namespace
// R02 at 2.38e240 km, R03 all-zero position (no orbit broadcast), R04 clock -5 s: only the
// sound R01 is kept; the two garbled records are reported with their lines after the header.
TEST(NavReader, GarbledStateVectorsAreDropped) {
  const NavData nav = read_nav(fixture("rinex2_nav_glonass_garbled_state.10g"));
  EXPECT_EQ(sat_ids(nav), (std::set<std::string>{"R01"}));
  ASSERT_EQ(nav.warnings.size(), 2u);
  EXPECT_EQ(nav.warnings[0], "rinex2_nav_glonass_garbled_state.10g:5: state vector out of range");
  EXPECT_EQ(nav.warnings[1], "rinex2_nav_glonass_garbled_state.10g:13: state vector out of range");
}

}  // namespace trv
