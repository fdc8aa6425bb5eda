/*
 * Checks the observation reader from whole RINEX files down to single text fields. The upper tests
 * build an ObsReader from a fixture file or from text in memory, drain it with read_all or epochs,
 * and compare the result with expected epochs; the lower ones call the epoch-line matchers and the
 * field parser directly. The skipped count belongs to the latest pass, so it is read after the
 * epochs have been drained. Damaged input should cost the affected epoch or value and leave the
 * rest readable, while a header without observation types throws from the constructor.
 */
#include "rinex/obs_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const char* name) { return fs::path(TRV_SOURCE_DIR) / "tests/rinex/data" / name; }

// Builds the whole minute first and adds the seconds afterwards, so fractions such as 30.5 go
// through add_seconds. The tests compare the result with == against the reader's times, without a
// tolerance.
GPSTime at(int y, int mo, int d, int h, int mi, double s) {
  return GPSTime::from_datetime(make_calendar(y, mo, d, h, mi, 0.0)).add_seconds(s);
}

// The id must be parseable: the result is unwrapped without a check.
SatId sat(const char* id) { return SatId::parse(id).value(); }
ObsCode code(const char* c) { return ObsCode(c); }

// Binary mode keeps CR and LF bytes as they are in the file, which the line-end tests depend on. A
// file that cannot be opened gives an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ObsReader, Version3DefectsAreSkippedAndCounted) {
  // > 2024 06 24 10 00  0.0000000  0  3       full epoch, G07 L2W written as 0.000
  // > 2024 06 24 10 00  1.0000000  0  3       only G05 before the next ">" line
  // > 2024 06 24 10 00  2.0000000  0  4       G05 twice (later wins), R01 without R types
  // > 2024 13 24 10 00  3.0000000  0  1       month 13: skipped
  // > 2024 06 24 10 00  3.5000000  4  2       event with two records (one looks like an epoch)
  // > 2024 06 24 10 00  4.0000000  0  1       only zero values: skipped
  // > 2024 06 24 10 00  5.0000000  1  3       tab after the id, cut by end of file
  ObsReader r(fixture("rinex3_obs_mixed_defects.rnx"));
  EXPECT_EQ(r.header().marker_name, "ROVER");
  const auto all = r.read_all();
  // Seven epoch lines give four epochs, one event and two skips. The skips are month 13 and the
  // epoch with only zero values; the event and the epochs with too few satellites do not count.
  EXPECT_EQ(r.skipped_epochs(), 2);
  ASSERT_EQ(all.size(), 4u);

  const EpochObs& e0 = all[0];
  EXPECT_EQ(e0.time, at(2024, 6, 24, 10, 0, 0.0));
  ASSERT_EQ(e0.nsats(), 3u);
  // The expected order is G05, G07, E11, so the satellites are not sorted by the text of their
  // ids.
  EXPECT_EQ(e0.sats[0].sat, sat("G05"));
  EXPECT_EQ(e0.sats[1].sat, sat("G07"));
  EXPECT_EQ(e0.sats[2].sat, sat("E11"));
  const auto g05 = e0.obs_of(e0.sats[0]);
  ASSERT_EQ(g05.size(), 4u);
  EXPECT_EQ(g05[0].code, code("C1C"));
  EXPECT_EQ(g05[1].code, code("L1C"));
  EXPECT_EQ(g05[3].code, code("L2W"));
  // The members are value, loss-of-lock digit and signal-strength digit, so this phase has LLI 1
  // and SNR 7.
  EXPECT_EQ(g05[1].obs(), (ObsValue{110000000.456, 1, 7}));
  EXPECT_EQ(g05[0].obs(), (ObsValue{21000000.123, 0, 7}));
  // 0.000 is "no observation", not zero.
  EXPECT_FALSE(e0.get(sat("G07"), code("L2W")).has_value());
  EXPECT_EQ(e0.get(sat("G07"), code("L1C"))->snr, 6);
  EXPECT_EQ(e0.obs_of(sat("E11")).size(), 2u);

  EXPECT_EQ(all[1].time, at(2024, 6, 24, 10, 0, 1.0));
  // Three satellites were announced, but the next epoch line ends the record early. What was read
  // is kept, and the epoch is not counted as skipped.
  EXPECT_EQ(all[1].nsats(), 1u);

  const EpochObs& e2 = all[2];
  // Four were announced: the two G05 lines merge into one entry and R01 is dropped because the
  // header lists no types for its system, which leaves two.
  ASSERT_EQ(e2.nsats(), 2u);
  EXPECT_EQ(e2.sats[0].sat, sat("G05"));
  EXPECT_EQ(e2.sats[1].sat, sat("G07"));
  EXPECT_DOUBLE_EQ(e2.get(sat("G05"), code("C1C"))->value, 21000002.5);
  EXPECT_FALSE(e2.has(sat("R01")));

  const EpochObs& e3 = all[3];
  // The epochs at 3.0 and 4.0 s and the event at 3.5 s hand out nothing, so the fourth result is
  // the one at 5 s.
  EXPECT_EQ(e3.time, at(2024, 6, 24, 10, 0, 5.0));
  EXPECT_EQ(e3.flag, 1);
  ASSERT_EQ(e3.nsats(), 2u);
  EXPECT_DOUBLE_EQ(e3.get(sat("G05"), code("C1C"))->value, 123456.5);
  EXPECT_DOUBLE_EQ(e3.get(sat("G05"), code("L1C"))->value, 110000025.0);
}

TEST(ObsReader, Version2ContinuationLinesAndEvents) {
  //  05  4  2  0  0  0.0000000  0 14G01G02G03G04G05G06G07G08G09G10G11G12
  //                                 G13G14
  // 7 types: two data lines per satellite. Then 30 February (skipped), an event record and
  // an epoch whose G06 has only blanks.
  ObsReader r(fixture("rinex2_obs_14sats_7types.06o"));
  EXPECT_EQ(r.header().system, "G");
  const auto all = r.read_all();
  // Only 30 February counts here; the event record that follows is passed over without adding to
  // the total.
  EXPECT_EQ(r.skipped_epochs(), 1);
  ASSERT_EQ(all.size(), 2u);
  const EpochObs& e0 = all[0];
  EXPECT_EQ(e0.time, at(2005, 4, 2, 0, 0, 0.0));
  ASSERT_EQ(e0.nsats(), 14u);
  // The epoch line has room for twelve satellites, so G14 at index 13 shows that the continuation
  // line was read and appended in order.
  EXPECT_EQ(e0.sats[13].sat, sat("G14"));
  for (const SatObs& s : e0.sats) {
    const auto o = e0.obs_of(s);
    // G03 has no P1 value, so it carries six of the seven types.
    ASSERT_EQ(o.size(), s.sat.prn == 3 ? 6u : 7u) << s.sat.to_string();
    // S2 is the seventh type and stands on the second data line. Together with the first value,
    // which encodes the satellite number (20000005 for G05), it would expose a reader that slipped
    // by a line.
    EXPECT_EQ(o.back().code, code("S2"));
    EXPECT_DOUBLE_EQ(o.back().value, 40.0);
    EXPECT_DOUBLE_EQ(o.front().value, 20000000.0 + s.sat.prn);
  }
  EXPECT_FALSE(e0.get(sat("G03"), code("P1")).has_value());
  const EpochObs& e1 = all[1];
  EXPECT_EQ(e1.time, at(2005, 4, 2, 0, 1, 0.0));
  ASSERT_EQ(e1.nsats(), 1u);
  // Comparing the optional itself means that a missing value fails the check without being
  // dereferenced.
  EXPECT_EQ(e1.get(sat("G05"), code("L1")), (ObsValue{105000000.0, 1, 6}));
}

TEST(ObsReader, Version2ShiftedEpochLineInventsNoSatellites) {
  // 05  4  2  0  0  0.0000000  0  3G 1G 5G30      <- one column left: fields " 1G", " 5G", "30"
  //   20000001.000   100000001.000                <- not a continuation line (data before col 33)
  //  05  4  2  0  0 30.0000000  0  3G 1G 5G30     <- sound epoch
  // Regression: the cut field "30" and the digits of the data lines were read as satellites.
  ObsReader r(fixture("rinex2_obs_shifted_epoch_line.06o"));
  const auto all = r.read_all();
  // One skip shows that the shifted line was still recognized as an epoch line; a line that is no
  // epoch line at all would not be counted.
  EXPECT_EQ(r.skipped_epochs(), 1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].time, at(2005, 4, 2, 0, 0, 30.0));
  ASSERT_EQ(all[0].nsats(), 3u);
  // The value ends in the satellite number, so it also proves that the data lines were matched to
  // the right satellites after the damaged epoch.
  EXPECT_DOUBLE_EQ(all[0].get(sat("G30"), code("L1"))->value, 100000030.0);
}

TEST(ObsReader, WindowAndDecimation) {
  std::string text = read_text(fixture("rinex3_obs_crlf_line_ends.rnx"));
  // 1 Hz for 20 s, built from the header of the CRLF fixture (line ends mixed on purpose).
  text = text.substr(0, text.find("> "));
  // The seconds are padded to two characters to keep the fixed columns. These lines end in a bare
  // LF, whereas the header keeps its CRLF.
  for (int s = 0; s < 20; ++s) {
    text += fmt::format("> 2024 06 24 10 00 {:2d}.0000000  0  1\nG05  21000000.000   110000000.000  \n", s);
  }
  struct Case {
    const char* name;
    std::optional<GPSTime> start, end;
    std::optional<double> decimate;
    std::vector<double> seconds;
  };
  const GPSTime t0 = at(2024, 6, 24, 10, 0, 0.0);
  // Both window ends are inclusive with a small tolerance: a start of 3.00005 s still admits epoch
  // 3 and an end of 5.99995 s still admits epoch 6, each being 0.05 ms away. Window and decimation
  // combine, so 4 to 12 s at 4 s gives 4, 8 and 12.
  const Case cases[] = {
      {"all", {}, {}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"decimate 5", {}, {}, 5.0, {0, 5, 10, 15}},
      {"decimate 0 keeps all", t0.add_seconds(17), {}, 0.0, {17, 18, 19}},
      {"window within 0.1 ms", t0.add_seconds(3.00005), t0.add_seconds(5.99995), {}, {3, 4, 5, 6}},
      {"window and decimation", t0.add_seconds(4), t0.add_seconds(12), 4.0, {4, 8, 12}},
  };
  // One reader serves every case, so each call to epochs must begin again at the first epoch,
  // whatever window the previous pass had.
  ObsReader r = ObsReader::from_memory(text, "mem.rnx");
  for (const Case& c : cases) {
    std::vector<double> got;
    for (const EpochObs& e : r.epochs(c.start, c.end, c.decimate)) got.push_back(e.time - t0);
    EXPECT_EQ(got, c.seconds) << c.name;
  }
}

TEST(ObsReader, LineEndsAndMissingEndOfHeader) {
  struct Case {
    const char* file;
    std::size_t epochs;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"rinex3_obs_crlf_line_ends.rnx", 3, {}},
      {"rinex3_obs_missing_end_of_header.rnx", 1, {"END OF HEADER missing"}},
  };
  for (const Case& c : cases) {
    ObsReader r(fixture(c.file));
    EXPECT_EQ(r.read_all().size(), c.epochs) << c.file;
    // A missing end-of-header line must cause this one warning without losing the epoch that
    // follows the header.
    EXPECT_EQ(r.header().warnings, c.warnings) << c.file;
    EXPECT_EQ(r.skipped_epochs(), 0) << c.file;
  }
  // The same text with a lone CR after every line.
  std::string cr = read_text(fixture("rinex3_obs_crlf_line_ends.rnx"));
  // Dropping the LF of each CRLF pair leaves the CR as the sole separator. A fixture line ending
  // in a bare LF would be joined to the next one here.
  std::erase(cr, '\n');
  ObsReader r = ObsReader::from_memory(cr);
  EXPECT_EQ(r.read_all().size(), 3u);
}

// An event announcing far more records than it has (a garbled count) ends at the next epoch
// line instead of swallowing the rest of the file, and counts as one damaged record.
TEST(ObsReader, EventWithGarbledCountStopsAtTheNextEpoch) {
  // Both headers declare two types, so a satellite fits on one data line. The layout is by column,
  // with labels starting at column 61, so the blanks inside the strings matter.
  const std::string v3_header =
      "     3.04           OBSERVATION DATA    G                   RINEX VERSION / TYPE\n"
      "G    2 C1C L1C                                              SYS / # / OBS TYPES\n"
      "                                                            END OF HEADER\n";
  const std::string v2_header =
      "     2.11           OBSERVATION DATA    G                   RINEX VERSION / TYPE\n"
      "     2    C1    L1                                          # / TYPES OF OBSERV\n"
      "                                                            END OF HEADER\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t epochs;
    int skipped;
  };
  // An event adds to the skipped count when its records run short, not merely by being there. In
  // the first case the event claims 99 records but has one, so the epochs at 0, 1 and 2 s survive
  // with one skip. In the second the count of 2 covers both comment lines, so the 9 s line is no
  // epoch and nothing is skipped.
  const Case cases[] = {
      {"v3: count 99 with one record",
       v3_header +
           "> 2024 06 24 10 00  0.0000000  0  1\n"
           "G05  21000000.000   110000000.000  \n"
           "> 2024 06 24 10 00  0.5000000  4 99\n"
           "A COMMENT                                                   COMMENT\n"
           "> 2024 06 24 10 00  1.0000000  0  1\n"
           "G05  21000001.000   110000005.000  \n"
           "> 2024 06 24 10 00  2.0000000  0  1\n"
           "G05  21000002.000   110000010.000  \n",
       3, 1},
      {"v3: a comment that looks like an epoch line stays part of the event",
       v3_header +
           "> 2024 06 24 10 00  0.5000000  4  2\n"
           "A COMMENT                                                   COMMENT\n"
           "> 2024 06 24 10 00  9.0000000  0  1                         COMMENT\n"
           "> 2024 06 24 10 00  1.0000000  0  1\n"
           "G05  21000001.000   110000005.000  \n",
       1, 0},
      {"v3: event cut by the end of the file",
       v3_header +
           "> 2024 06 24 10 00  1.0000000  0  1\n"
           "G05  21000001.000   110000005.000  \n"
           "> 2024 06 24 10 00  1.5000000  4  3\n"
           "A COMMENT                                                   COMMENT\n",
       1, 1},
      {"v2: count 99 with one record",
       v2_header +
           " 24  6 24 10  0  0.5000000  4 99\n"
           "A COMMENT                                                   COMMENT\n"
           " 24  6 24 10  0  1.0000000  0  1G05\n"
           "  21000001.000   110000005.000\n"
           " 24  6 24 10  0  2.0000000  0  1G05\n"
           "  21000002.000   110000010.000\n",
       2, 1},
  };
  for (const Case& c : cases) {
    ObsReader r = ObsReader::from_memory(c.text, "event.rnx");
    EXPECT_EQ(r.read_all().size(), c.epochs) << c.name;
    EXPECT_EQ(r.skipped_epochs(), c.skipped) << c.name;
  }
}

TEST(ObsReader, HeaderWithoutObservationTypesIsAnError) {
  try {
    ObsReader r(fixture("rinex3_obs_no_obs_types.rnx"));
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message is compared in full: it starts with the bare file name, without the directory.
    EXPECT_STREQ(e.what(), "rinex3_obs_no_obs_types.rnx: no observation types found in header");
  }
  EXPECT_THROW(ObsReader(fixture("does_not_exist.rnx")), Error);
}

TEST(ObsReader, PassesRestartAndResetSkippedCount) {
  ObsReader r(fixture("rinex3_obs_mixed_defects.rnx"));
  auto range = r.epochs();
  // Pulls one epoch and then abandons the range, so the read_all below has to start from the
  // beginning rather than continue at the second epoch.
  ASSERT_NE(range.next(), nullptr);
  const auto all = r.read_all();
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(r.skipped_epochs(), 2);
  EXPECT_EQ(r.read_all(), all);
  // Still two and not four: the count starts from zero on each pass.
  EXPECT_EQ(r.skipped_epochs(), 2);
  r.close();
  // Reading after close gives no epochs instead of throwing.
  EXPECT_TRUE(r.read_all().empty());
}

TEST(EpochLines, Patterns) {
  struct Case {
    const char* name;
    const char* line;
    bool v3;
    bool match;
    std::optional<GPSTime> time;
    int flag;
    long long count;
  };
  // A line can match and still have no time: 30 February fits the layout, so its flag and count
  // are returned with an empty time. Wrong digit counts, such as seconds of 130, are no match at
  // all. Two-digit years expand to either century: 95 is 1995, 05 is 2005.
  const Case cases[] = {
      {"v3", "> 2024 06 24 10 00 30.5000000  0 32       0.000000000000", true, true, at(2024, 6, 24, 10, 0, 30.5), 0, 32},
      {"v3 compact", ">2024 6 24 10 0 0 1 5", true, true, at(2024, 6, 24, 10, 0, 0.0), 1, 5},
      {"v3 not at start", "xx > 2024 06 24 10 00 30.0000000  0 32", true, true, at(2024, 6, 24, 10, 0, 30.0), 0, 32},
      {"v3 impossible date", "> 2024 02 30 10 00 30.0000000  0 32", true, true, std::nullopt, 0, 32},
      {"v3 two-digit year", "> 24 06 24 10 00 30.0000000  0 32", true, false, {}, 0, 0},
      {"v3 three-digit seconds", "> 2024 06 24 10 00 130.0000000  0 32", true, false, {}, 0, 0},
      {"v2", " 05  4  2  0  0  0.0000000  0 14G01G02", false, true, at(2005, 4, 2, 0, 0, 0.0), 0, 14},
      {"v2 fractional", " 21 12 31 23 59 59.9990000  1  8G01", false, true, at(2021, 12, 31, 23, 59, 59.999), 1, 8},
      {"v2 1990s", " 95  1  1  0  0  0.0000000  0  3", false, true, at(1995, 1, 1, 0, 0, 0.0), 0, 3},
      {"v2 data line", "  23619095.450  -5785.250 6", false, false, {}, 0, 0},
      {"v2 four-digit year", " 2005  4  2  0  0  0.0000000  0 14", false, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    const auto m = c.v3 ? match_v3_epoch_line(c.line) : match_v2_epoch_line(c.line);
    ASSERT_EQ(m.has_value(), c.match) << c.name;
    // For lines that should not match, the remaining columns of the table are placeholders.
    if (!m) continue;
    EXPECT_EQ(m->time, c.time) << c.name;
    EXPECT_EQ(m->flag, c.flag) << c.name;
    EXPECT_EQ(m->count, c.count) << c.name;
  }
}

// A field takes 16 columns. In the first, the LLI column is blank and reads as 0, and the last
// column gives SNR 7. In the tab case below, the tab and two blanks make six columns, so the
// 14-column value ends at 123456.5 and the last two zeros fall into the LLI and SNR columns.
TEST(ObsFields, ValuesDigitsAndMissing) {
  //  value 14 chars | LLI | SNR
  const std::string line = "  21000000.123 7       -5.250   " "         0.000 5" "  1.5e3       " "    abc         " "   12";
  // Seven fields are requested although the text ends within the sixth; the result still has seven
  // entries, the last one empty.
  const auto f = detail::_parse_obs_fields(line, 0, 7);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], (ObsValue{21000000.123, 0, 7}));
  EXPECT_EQ(f[1], (ObsValue{-5.25, 0, 0}));
  EXPECT_FALSE(f[2].has_value());  // zero is missing
  EXPECT_EQ(f[3], (ObsValue{1500.0, 0, 0}));
  EXPECT_FALSE(f[4].has_value());  // unreadable
  EXPECT_EQ(f[5], (ObsValue{12.0, 0, 0}));  // cut line
  EXPECT_FALSE(f[6].has_value());  // beyond the line
  // Non-finite text is not an observation.
  EXPECT_FALSE(detail::_parse_obs_fields("           nan", 0, 1)[0].has_value());
  // General conversions such as std::stod accept both words as numbers, so they have to be
  // rejected explicitly.
  EXPECT_FALSE(detail::_parse_obs_fields("      infinity", 0, 1)[0].has_value());
  // Tabs count as four blanks.
  EXPECT_EQ(detail::_parse_obs_fields("\t  123456.500", 0, 1)[0], (ObsValue{123456.5, 0, 0}));
}

TEST(ObsFields, FastPathMatchesGeneralConversion) {
  // The fixed-point fast path must give exactly the double a general conversion gives.
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift generator with a fixed seed: the values look random but are the same on each run,
    // so a failure can be repeated.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The range is 0.000 to 999999999.999 with the sign taken from the lowest bit. The longest
    // text, a minus and 13 characters, just fills the 14-column value field.
    const double v = static_cast<double>(x % 1000000000000ULL) / 1000.0 * ((x & 1) ? -1.0 : 1.0);
    const std::string text = fmt::format("{:14.3f}", v);
    const auto f = detail::_parse_obs_fields(text, 0, 1);
    // The reference is converted from the text, not taken from v, because the arithmetic that
    // produced v may land on a neighbouring double.
    const double expect = std::stod(text);
    // Zero, with either sign, is read as a missing observation, so there would be no value to
    // compare.
    if (expect == 0.0) continue;
    ASSERT_TRUE(f[0].has_value()) << text;
    ASSERT_EQ(f[0]->value, expect) << text;
  }
}

}  // namespace
}  // namespace trv
