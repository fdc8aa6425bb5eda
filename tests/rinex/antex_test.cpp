// ANTEX calibrations: key normalisation, block rules, PCV interpolation, range corrections,
// the shipped-table loader and its supplement, real IGS and individual calibration files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <zlib.h>

#include "core/error.h"
#include "core/log.h"
#include "rinex/antex.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

constexpr double DEG = 3.14159265358979323846 / 180.0;

fs::path fixture() { return fs::path(TRV_SOURCE_DIR) / "tests/rinex/data/antex14_block_order_key_forms_truncated.atx"; }
fs::path shared_antex(const char* name) { return fs::path(TRV_SHARED_DATA_DIR) / "antex" / name; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(AntexKey, FieldFormsGiveOneKey) {
  struct Case {
    const char* name;
    const char* raw;
    const char* key;
  };
  const Case cases[] = {
      {"20 chars, radome NONE", "JAVRINGANT_DM   NONE", "JAVRINGANT_DM   NONE"},
      {"short, one blank and NONE", "LEIAR25 NONE", "LEIAR25         NONE"},
      {"long model, one blank and NONE (18 chars)", "JAVRINGANT_DM NONE", "JAVRINGANT_DM   NONE"},
      {"long model, one blank and radome (17 chars)", "TRM159900.00 SCIS", "TRM159900.00    SCIS"},
      {"16-character model glued to its radome", "ABCDEFGHIJKLMNOPRDME", "ABCDEFGHIJKLMNOPRDME"},
      {"short without radome", "javringant_dm", "JAVRINGANT_DM   NONE"},
      {"20 chars, blank radome", "TRM159900.00        ", "TRM159900.00    NONE"},
      {"20 chars, four-letter radome", "TRM159900.00    SCIS", "TRM159900.00    SCIS"},
      {"short, four-letter radome", "TRM159900.00 scis\r\n", "TRM159900.00    SCIS"},
      {"short, last word with digits is model", "LEIAX1203 GNSS2", "LEIAX1203 GNSS2 NONE"},
      {"short, last word too long is model", "ANT MODELX", "ANT MODELX      NONE"},
      {"several model words", "AB CD EF GH", "AB CD EF        GH  "},
      {"long field cut to 20", "TRM59800.00     SCIS  extra", "TRM59800.00     SCIS"},
      {"blank", "   ", "                NONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_antenna_key(c.raw), c.key) << c.name;
}

TEST(AntexNumbers, FormOfTheFormat) {
  EXPECT_EQ(detail::_antex_numbers("  -1.5  +2 3.0e2 4E-1 G01 .5 1.0D3"),
            (std::vector<double>{-1.5, 2.0, 300.0, 0.4, 1.0, 5.0, 1.0, 3.0}));
}

TEST(AntexParse, BlockRulesOfTheFixture) {
  const AntexTable t = parse_antex(fixture());
  // TESTANT_A (individual, mean, second mean), TESTANT_B, TESTANT_C, TESTANT_D; the satellite block is not kept.
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.lookup("BLOCK IIF"), nullptr);

  // An individual calibration followed by the type mean of the same model leaves the type mean;
  // the later second type mean (up 999 mm) does not replace it.
  const AntennaCal* a = t.lookup("TESTANT_A");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(t.type_mean.at(a->key));
  ASSERT_TRUE(a->pco.count("G01"));
  EXPECT_DOUBLE_EQ(a->pco.at("G01")[0], 0.001);
  EXPECT_DOUBLE_EQ(a->pco.at("G01")[1], 0.002);
  EXPECT_DOUBLE_EQ(a->pco.at("G01")[2], 0.100);
  EXPECT_DOUBLE_EQ(a->pco.at("G02")[2], 0.120);
  // The NOAZI row is kept; the azimuth row after it (values above 500 mm) is not.
  ASSERT_EQ(a->pcv_noazi.at("G01").size(), 19u);
  EXPECT_DOUBLE_EQ(a->pcv_noazi.at("G01")[18], 0.019);

  // A type mean followed by an individual calibration keeps the type mean; radome kept.
  const AntennaCal* b = t.lookup("TESTANT_B ABCD");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->key, "TESTANT_B       ABCD");
  EXPECT_DOUBLE_EQ(b->pco.at("G01")[2], 0.070);
  EXPECT_EQ(t.lookup("TESTANT_B"), nullptr);  // radome NONE is another antenna

  // Grid from the file, lower-case noazi, exponent numbers.
  const AntennaCal* c = t.lookup("TESTANT_C       NONE");
  ASSERT_NE(c, nullptr);
  EXPECT_DOUBLE_EQ(c->zen2, 80.0);
  EXPECT_DOUBLE_EQ(c->dzen, 10.0);
  EXPECT_DOUBLE_EQ(c->pco.at("E01")[0], 0.010);
  EXPECT_DOUBLE_EQ(c->pco.at("E01")[1], -0.020);
  EXPECT_DOUBLE_EQ(c->pco.at("E01")[2], 0.300);
  EXPECT_EQ(c->pcv_noazi.at("E01").size(), 9u);

  // The last block has no END OF ANTENNA and is still kept.
  const AntennaCal* d = t.lookup("TESTANT_D");
  ASSERT_NE(d, nullptr);
  EXPECT_DOUBLE_EQ(d->pco.at("G01")[2], 0.030);

  EXPECT_EQ(t.lookup(""), nullptr);
  EXPECT_EQ(t.lookup("  \t "), nullptr);
}

TEST(AntexParse, BlockWithoutEndIsClosedByTheNextStart) {
  const std::string text =
      "                                                            START OF ANTENNA\n"
      "FIRSTANT        NONE                                        TYPE / SERIAL NO\n"
      "   G01                                                      START OF FREQUENCY\n"
      "      0.00      0.00     11.00                              NORTH / EAST / UP\n"
      "                                                            START OF ANTENNA\n"
      "SECONDANT       NONE                                        TYPE / SERIAL NO\n"
      "   G01                                                      START OF FREQUENCY\n"
      "      0.00      0.00     22.00                              NORTH / EAST / UP\n"
      "                                                            END OF ANTENNA\n";
  const AntexTable t = parse_antex_bytes(text);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_DOUBLE_EQ(t.lookup("FIRSTANT")->pco.at("G01")[2], 0.011);
  EXPECT_DOUBLE_EQ(t.lookup("SECONDANT")->pco.at("G01")[2], 0.022);
}

TEST(AntexParse, GzipAndPlainGiveTheSameTable) {
  const std::string text = slurp(fixture());
  const AntexTable plain = parse_antex_bytes(text);
  const AntexTable packed = parse_antex_bytes(gzip(text));
  EXPECT_EQ(packed.size(), plain.size());
  EXPECT_EQ(packed.antennas.at("TESTANT_A       NONE").pcv_noazi, plain.antennas.at("TESTANT_A       NONE").pcv_noazi);
  // Two concatenated gzip members read as one file.
  const std::size_t half = text.find("START OF ANTENNA", text.size() / 2);
  const std::size_t cut = text.rfind('\n', half) + 1;
  const AntexTable two = parse_antex_bytes(gzip(text.substr(0, cut)) + gzip(text.substr(cut)));
  EXPECT_EQ(two.size(), plain.size());
}

// Lines ending in a lone CR read like LF or CR LF ones; read as one long line they gave an
// empty table, and every antenna correction silently became zero.
TEST(AntexParse, LoneCarriageReturnLineEnds) {
  const std::string lf = slurp(fixture());
  std::string crlf, cr;
  for (const char c : lf) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    cr += c == '\n' ? '\r' : c;
  }
  const AntexTable plain = parse_antex_bytes(lf);
  ASSERT_GT(plain.size(), 0u);
  for (const auto& [name, text] : {std::pair{"CR LF", crlf}, std::pair{"CR", cr}}) {
    const AntexTable t = parse_antex_bytes(text);
    ASSERT_EQ(t.size(), plain.size()) << name;
    for (const auto& [key, cal] : plain.antennas) {
      ASSERT_TRUE(t.antennas.count(key)) << name << " " << key;
      EXPECT_EQ(t.antennas.at(key).pco, cal.pco) << name << " " << key;
      EXPECT_EQ(t.antennas.at(key).pcv_noazi, cal.pcv_noazi) << name << " " << key;
    }
  }
}

// A calibration file that yields no antenna says so instead of leaving every correction zero.
TEST(AntexParse, NoAntennaAtAllIsWarned) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  logger("rinex.antex")->sinks().push_back(sink);
  EXPECT_EQ(parse_antex_bytes("hello\nworld\n", "other.atx").size(), 0u);
  EXPECT_GT(parse_antex_bytes(slurp(fixture()), "good.atx").size(), 0u);
  logger("rinex.antex")->sinks().pop_back();
  EXPECT_EQ(log.str(), "other.atx: no antenna calibration found\n");
}

TEST(AntexParse, UnusableFilesAreErrors) {
  EXPECT_THROW(parse_antex(fs::path(TRV_SOURCE_DIR) / "tests/rinex/data/no_such_file.atx"), Error);
  EXPECT_THROW(parse_antex_bytes(std::string("\x1f\x8b\x08\x00garbagegarbage", 18)), Error);
  // Not ANTEX at all: an empty table, no error.
  EXPECT_EQ(parse_antex_bytes("hello\nworld\n").size(), 0u);
}

TEST(AntexPcv, GridEndsAndInterpolation) {
  const AntexTable t = parse_antex(fixture());
  const AntennaCal& a = *t.lookup("TESTANT_A");
  const AntennaCal& c = *t.lookup("TESTANT_C");
  struct Case {
    const char* name;
    const AntennaCal* cal;
    const char* freq;
    double el_deg;
    double want_m;
  };
  const Case cases[] = {
      {"90 deg is the first grid value", &a, "G01", 90.0, 0.001},
      {"0 deg on a grid to 90 is the last value", &a, "G01", 0.0, 0.019},
      {"below the horizon clamps to the last", &a, "G01", -10.0, 0.019},
      {"half way between nodes", &a, "G01", 87.5, 0.0015},
      {"coarse grid, zenith 35", &c, "E01", 55.0, 0.035},
      {"grid to 80 clamps lower elevations", &c, "E01", 2.0, 0.080},
      {"no row for the frequency", &a, "G05", 45.0, 0.0},
  };
  for (const Case& k : cases) EXPECT_NEAR(k.cal->pcv(k.freq, k.el_deg), k.want_m, 1e-12) << k.name;
  AntennaCal zero_step = a;
  zero_step.dzen = 0.0;
  EXPECT_EQ(zero_step.pcv("G01", 45.0), 0.0);
  EXPECT_EQ(a.pcv("G01", std::nan("")), 0.0);
}

TEST(AntexRange, OffsetProjectionAndMissingBands) {
  const AntexTable t = parse_antex(fixture());
  const double el = 30.0 * DEG, az = 60.0 * DEG;
  const double east = std::cos(el) * std::sin(az), north = std::cos(el) * std::cos(az), up = std::sin(el);
  // TESTANT_A G01: N 1 mm, E 2 mm, U 100 mm; PCV at zenith 60 = row[12] = 13 mm.
  const double want = 0.013 - (0.001 * north + 0.002 * east + 0.100 * up);
  EXPECT_NEAR(t.range_correction("TESTANT_A NONE", 'G', '1', el, az), want, 1e-12);
  // Straight up, only the up offset and the zenith PCV.
  EXPECT_NEAR(t.range_correction("TESTANT_A", 'G', '2', 90.0 * DEG, 0.0), -0.120, 1e-12);
  // Calibrated on G01 and G02 only: band 5 gives 0; so do unknown codes and antennas.
  EXPECT_EQ(t.range_correction("TESTANT_A", 'G', '5', el, az), 0.0);
  EXPECT_EQ(t.range_correction("TESTANT_A", 'X', '1', el, az), 0.0);
  EXPECT_EQ(t.range_correction("NOT_IN_TABLE", 'G', '1', el, az), 0.0);
  EXPECT_EQ(t.range_correction("", 'G', '1', el, az), 0.0);
}

TEST(AntexTableSerialisation, RoundTrip) {
  const AntexTable t = parse_antex(fixture());
  std::stringstream ss;
  {
    cereal::BinaryOutputArchive out(ss);
    out(t);
  }
  AntexTable back;
  {
    cereal::BinaryInputArchive in(ss);
    in(back);
  }
  ASSERT_EQ(back.size(), t.size());
  EXPECT_EQ(back.type_mean, t.type_mean);
  for (const auto& [key, cal] : t.antennas) {
    const AntennaCal& b = back.antennas.at(key);
    EXPECT_EQ(b.key, cal.key);
    EXPECT_EQ(b.pco, cal.pco);
    EXPECT_EQ(b.pcv_noazi, cal.pcv_noazi);
    EXPECT_EQ(b.zen2, cal.zen2);
  }
}

class AntexBundled : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trv_antex_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const char* name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(AntexBundled, MissingAndUnusableGiveNone) {
  EXPECT_FALSE(detail::_load_bundled_from(dir_ / "igs20.atx.gz").has_value());
  write("igs20.atx.gz", std::string("\x1f\x8b\x08\x00not gzip at all", 19));
  EXPECT_FALSE(detail::_load_bundled_from(dir_ / "igs20.atx.gz").has_value());
}

TEST_F(AntexBundled, SupplementReplacesWhateverItsTypeMeanState) {
  write("igs20.atx.gz", gzip(slurp(fixture())));
  auto base = detail::_load_bundled_from(dir_ / "igs20.atx.gz");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->size(), 4u);

  // An individual calibration of TESTANT_A (a type mean in the shipped table) and a new antenna.
  const std::string sup =
      "                                                            START OF ANTENNA\n"
      "TESTANT_A       NONE SUPPLIED                               TYPE / SERIAL NO\n"
      "   G01                                                      START OF FREQUENCY\n"
      "      0.00      0.00     77.00                              NORTH / EAST / UP\n"
      "                                                            END OF ANTENNA\n"
      "                                                            START OF ANTENNA\n"
      "NEWANT          NONE                                        TYPE / SERIAL NO\n"
      "                                                            END OF ANTENNA\n";
  write("antex_supplement.atx", sup);
  auto merged = detail::_load_bundled_from(dir_ / "igs20.atx.gz");
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->size(), 5u);
  EXPECT_DOUBLE_EQ(merged->lookup("TESTANT_A")->pco.at("G01")[2], 0.077);
  EXPECT_FALSE(merged->type_mean.at("TESTANT_A       NONE"));
  EXPECT_NE(merged->lookup("NEWANT"), nullptr);

  // An unreadable supplement leaves the shipped table alone.
  write("antex_supplement.atx", std::string("\x1f\x8b\x08\x00broken", 10));
  auto alone = detail::_load_bundled_from(dir_ / "igs20.atx.gz");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->size(), 4u);
  EXPECT_DOUBLE_EQ(alone->lookup("TESTANT_A")->pco.at("G01")[2], 0.100);
}

TEST(AntexBundledProcess, LoadedOnceAndSameTable) {
  // Whatever the data folder holds here, repeated calls agree; once loaded the pointer is stable.
  const AntexTable* first = load_bundled_antex();
  const AntexTable* second = load_bundled_antex();
  if (first) EXPECT_EQ(first, second);
}

// Real files: the IGS 1.3 file, a gzip excerpt of a later IGS file and two individual 1.4
// calibrations.
TEST(AntexRealFiles, IgsAndIndividualCalibrations) {
  if (!fs::exists(shared_antex("igs05.atx"))) GTEST_SKIP() << "shared ANTEX data not present";

  const AntexTable igs05 = parse_antex(shared_antex("igs05.atx"));
  // 323 blocks, most of them satellite antennas; only receiver antennas are kept.
  EXPECT_GT(igs05.size(), 100u);
  EXPECT_LT(igs05.size(), 323u);
  for (const auto& [key, cal] : igs05.antennas) {
    EXPECT_EQ(key.size(), 20u);
    EXPECT_EQ(key.rfind("BLOCK", 0), std::string::npos) << key;
  }
  // JAVRINGANT_DM   NONE from the 1.3 file:
  //  G01 NORTH / EAST / UP and a 19-value NOAZI row (0..90 by 5).
  const AntennaCal* jav = igs05.lookup("JAVRINGANT_DM NONE");
  ASSERT_NE(jav, nullptr);
  ASSERT_TRUE(jav->pco.count("G01"));
  ASSERT_TRUE(jav->pco.count("G02"));
  EXPECT_GT(jav->pco.at("G01")[2], 0.05);
  EXPECT_LT(jav->pco.at("G01")[2], 0.15);
  EXPECT_EQ(jav->pcv_noazi.at("G01").size(), 19u);
  EXPECT_EQ(jav->pcv("G01", 90.0), jav->pcv_noazi.at("G01").front());
  // Corrections stay within a few decimetres for any direction and band.
  for (double el = 0.0; el <= 90.0; el += 15.0) {
    for (char band : {'1', '2'}) EXPECT_LT(std::abs(igs05.range_correction("JAVRINGANT_DM", 'G', band, el * DEG, 1.0)), 0.3);
  }

  if (fs::exists(shared_antex("igs14_small.atx.gz"))) {
    const AntexTable igs14 = parse_antex(shared_antex("igs14_small.atx.gz"));
    EXPECT_GT(igs14.size(), 0u);
    EXPECT_NE(igs14.lookup("EML_REACH_RS2 NONE"), nullptr);
    EXPECT_EQ(igs14.lookup("BLOCK IIA"), nullptr);
  }
  for (const char* name : {"ROULAR25.24__LEIT_2020_09_24.atx", "TROSAR25.R4__LEIT_2020_09_23.atx"}) {
    if (!fs::exists(shared_antex(name))) continue;
    const AntexTable ind = parse_antex(shared_antex(name));
    ASSERT_EQ(ind.size(), 1u) << name;
    const AntennaCal& cal = ind.antennas.begin()->second;
    EXPECT_FALSE(ind.type_mean.begin()->second) << name;  // serial-numbered
    // ANTEX 1.4 multi-GNSS excerpts (GPS/GLONASS L1, QZSS, BeiDou, SBAS): offsets near
    // 15-16 cm up and a 19-value row per frequency.
    EXPECT_GE(cal.pco.size(), 2u) << name;
    for (const auto& [freq, neu] : cal.pco) {
      EXPECT_GT(neu[2], 0.14) << name << " " << freq;
      EXPECT_LT(neu[2], 0.17) << name << " " << freq;
      ASSERT_TRUE(cal.pcv_noazi.count(freq)) << name << " " << freq;
      EXPECT_EQ(cal.pcv_noazi.at(freq).size(), 19u) << name << " " << freq;
    }
  }
}

}  // namespace
}  // namespace trv
