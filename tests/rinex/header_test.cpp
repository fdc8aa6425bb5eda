/*
 * Checks the RINEX header reader, from its small helpers up to whole headers. The helper tests run
 * tables of cases, and the streamed name or input tells which row failed. The ParseHeader tests
 * build header text, feed it to parse_header through a std::istream or a LineReader, and compare
 * fields, warnings and line count. Some also check where the source stands afterwards, since the
 * next read has to begin at the right line.
 */
#include "rinex/header.h"

#include <gtest/gtest.h>

#include <sstream>

#include "rinex/line_reader.h"

namespace trv {
namespace {

// Pads `text` to 60 columns and appends the label, the way a well-behaved writer does.
std::string hl(std::string_view text, std::string_view label) {
  std::string s(text);
  // Grow only: a plain resize would cut text longer than 60 columns. Such text keeps its length
  // and pushes the label right.
  if (s.size() < 60) s.resize(60, ' ');
  return s + std::string(label) + "\n";
}

// The label comes back in its standard spelling, upper case with single blanks, and the content
// keeps its padding: 41 characters plus 19 blanks in the first case. Where two labels fit, the one
// further right or the longer one must win. A line without a label comes back whole, minus its
// line end, with an empty label.
TEST(IdentifyLabel, FindsDriftedLabelsAndKeepsContentBeforeThem) {
  struct Case {
    const char* name;
    std::string line;
    std::string content;
    std::string label;
  };
  const Case cases[] = {
      {"standard", hl("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE"),
       std::string("     3.04           OBSERVATION DATA    M") + std::string(19, ' '), "RINEX VERSION / TYPE"},
      {"shifted left", "MYBASE                                              MARKER NAME\n",
       "MYBASE                                              ", "MARKER NAME"},
      {"shifted right, lower case, extra blanks", "  4789028.4701  176610.0133 4195017.0310       approx   position  xyz",
       "  4789028.4701  176610.0133 4195017.0310       ", "APPROX POSITION XYZ"},
      {"extra characters after the label", hl("  1.5", "INTERVAL") + "xx", std::string("  1.5") + std::string(55, ' '),
       "INTERVAL"},
      // A comment quoting another label ends with COMMENT further right.
      {"comment naming another label", hl("see END OF HEADER below", "COMMENT"),
       std::string("see END OF HEADER below") + std::string(37, ' '), "COMMENT"},
      {"phase shifts over phase shift", hl("G L1C", "SYS / PHASE SHIFTS"), std::string("G L1C") + std::string(55, ' '),
       "SYS / PHASE SHIFTS"},
      {"no label", "  some text\r\n", "  some text", ""},
      {"short line with label", "END OF HEADER", "", "END OF HEADER"},
  };
  for (const Case& c : cases) {
    const auto [content, label] = identify_label(c.line);
    EXPECT_EQ(label, c.label) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
  }
}

// Numbers are taken wherever they occur, even without blanks between them: the sign in 12.5-3
// starts a second number, and the digit inside C1C yields 1.0. An exponent counts only when digits
// follow, so 2e+ gives 2.0. Values too large become infinity and are not dropped.
TEST(Floats, TolerantNumberScanner) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<double> expect;
  };
  const Case cases[] = {
      {"plain", "  4789028.4701  176610.0133 -4195017.0310", {4789028.4701, 176610.0133, -4195017.0310}},
      {"fortran D exponent", " .1118D-07 -.7451d-08 +1.5E+2", {0.1118e-7, -0.7451e-8, 150.0}},
      {"glued and trailing point", "12.5-3 7. x.5", {12.5, -3.0, 7.0, 0.5}},
      {"exponent without digits is not taken", "1E 2e+", {1.0, 2.0}},
      {"words around", "G    8 C1C L1C", {8.0, 1.0, 1.0}},
      {"overflow and underflow", "1e400 -1e400 1e-400", {HUGE_VAL, -HUGE_VAL, 0.0}},
      {"nothing", "abc - . +", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_floats(c.text), c.expect) << c.name;
  }
}

// Two-digit years turn over at 80: 79 means 2079 and 80 means 1980. Six numbers are needed.
// Impossible dates, hour 24 and seconds too large for an epoch give nullopt instead of rolling
// over into another time.
TEST(HeaderTime, YearsDatesAndSeconds) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<GPSTime> expect;
  };
  const GPSTime t2024 = GPSTime::from_datetime(make_calendar(2024, 6, 24, 10, 0, 0.0)).add_seconds(30.5);
  const Case cases[] = {
      {"four-digit year", "  2024     6    24    10     0   30.5000000     GPS", t2024},
      {"79 is 2079", "    79     1     1     0     0    0.0000000", GPSTime::from_datetime(make_calendar(2079, 1, 1))},
      {"80 is 1980", "    80     1     6     0     0    0.0000000", GPSTime{0, 0.0}},
      {"31 February", "  2024     2    31     0     0    0.0", std::nullopt},
      {"29 February leap year", "  2024     2    29     0     0    0.0", GPSTime::from_datetime(make_calendar(2024, 2, 29))},
      {"hour 24", "  2024     2     1    24     0    0.0", std::nullopt},
      {"five numbers", "  2024     2     1    24     0", std::nullopt},
      {"seconds beyond any epoch", "  2024     2     1    10     0  1.0e300", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::_parse_header_time(c.text), c.expect) << c.name;
  }
}

// The default system fills in for a missing letter, so a tab and 7 with R give R07. Lower case is
// raised, and a blank after the letter reads as a leading zero. Number zero, a sign, trailing
// characters, an unknown letter or a missing number are refused.
TEST(NormalizeSat, Forms) {
  struct Case {
    const char* raw;
    char def;
    std::optional<std::string> expect;
  };
  const Case cases[] = {
      {"G05", 'G', "G05"}, {"G 5", 'G', "G05"}, {" 5", 'G', "G05"}, {"g05", 'G', "G05"},  {"\t7", 'R', "R07"},
      {"S120", 'G', "S120"}, {"X01", 'G', std::nullopt}, {"G00", 'G', std::nullopt}, {"", 'G', std::nullopt},
      {"G-1", 'G', std::nullopt}, {"G1A", 'G', std::nullopt}, {"E", 'G', std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_sat(c.raw, c.def), c.expect) << c.raw;
    // SatId::parse has to accept and refuse the same inputs as normalize_sat and print the same
    // name, so a rule changed in one must change in both.
    const auto id = SatId::parse(c.raw, c.def);
    EXPECT_EQ(id.has_value(), c.expect.has_value()) << c.raw;
    if (id) {
      EXPECT_EQ(id->to_string(), *c.expect);
    }
  }
}

// A header of 20 lines, then one epoch line that shows where parsing stops. The G list declares 14
// types, 13 on its first line and L5Q on the continuation. The GLONASS line declares 24 slots but
// carries eight.
const char* kV3Header =
    "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
    "sbf2rin-13.4.5      Trimble             20240624 101010 UTC PGM / RUN BY / DATE\n"
    "BASE1                                                       MARKER NAME\n"
    "10001M001                                                   MARKER NUMBER\n"
    "3001320             SEPT POLARX5        5.3.2               REC # / TYPE / VERS\n"
    "1234                TRM59800.00     NONE                    ANT # / TYPE\n"
    "  4789028.4701   176610.0133  4195017.0310                  APPROX POSITION XYZ\n"
    "        1.5000        0.0000        0.0000                  ANTENNA: DELTA H/E/N\n"
    "G   14 C1C L1C D1C S1C C2W L2W D2W S2W C2L L2L D2L S2L C5Q  SYS / # / OBS TYPES\n"
    "       L5Q                                                  SYS / # / OBS TYPES\n"
    "E    4 C1C L1C D1C S1C                                      SYS / # / OBS TYPES\n"
    "R    4 C1C L1C D1C S1C                                      SYS / # / OBS TYPES\n"
    "     1.000                                                  INTERVAL\n"
    "  2024     6    24    10     0    0.0000000     GPS         TIME OF FIRST OBS\n"
    " 24 R01  1 R02 -4 R03  5 R04  6 R05  1 R06 -4 R07  5 R08  6 GLONASS SLOT / FRQ #\n"
    "    18                                                      LEAP SECONDS\n"
    "GPSA   0.1118D-07 -0.7451D-08 -0.5960D-07  0.1192D-06       IONOSPHERIC CORR\n"
    "GPSB   0.1167D+06 -0.2294D+06 -0.1311D+06  0.1049D+07       IONOSPHERIC CORR\n"
    "TUSAGA reference station                                    COMMENT\n"
    "                                                            END OF HEADER\n"
    "> 2024 06 24 10 00  0.0000000  0  1\n";

TEST(ParseHeader, Version3FieldsFromStreamAndReader) {
  // The same text through both line sources.
  std::istringstream in(kV3Header);
  LineReader lr = LineReader::from_memory(kV3Header);
  for (int pass = 0; pass < 2; ++pass) {
    // Parsing moves the source forward, so each source serves just one pass.
    const RinexHeader h = pass == 0 ? parse_header(in) : parse_header(lr);
    EXPECT_DOUBLE_EQ(h.version, 3.04);
    EXPECT_EQ(h.file_type, "O");
    EXPECT_EQ(h.system, "M");
    EXPECT_EQ(h.program, "sbf2rin-13.4.5");
    EXPECT_EQ(h.marker_name, "BASE1");
    EXPECT_EQ(h.marker_number, "10001M001");
    EXPECT_EQ(h.receiver_number, "3001320");
    EXPECT_EQ(h.receiver_type, "SEPT POLARX5");
    EXPECT_EQ(h.receiver_version, "5.3.2");
    EXPECT_EQ(h.antenna_number, "1234");
    EXPECT_EQ(h.antenna_type, "TRM59800.00     NONE");
    ASSERT_TRUE(h.approx_xyz.has_value());
    EXPECT_DOUBLE_EQ(h.approx_xyz->x(), 4789028.4701);
    EXPECT_DOUBLE_EQ(h.antenna_delta_hen.x(), 1.5);
    ASSERT_EQ(h.obs_types.at("G").size(), 14u);
    EXPECT_EQ(h.obs_types.at("G").back(), "L5Q");
    EXPECT_EQ(h.obs_types.at("E"), (std::vector<std::string>{"C1C", "L1C", "D1C", "S1C"}));
    EXPECT_EQ(h.interval, 1.0);
    EXPECT_EQ(h.time_first, GPSTime::from_datetime(make_calendar(2024, 6, 24, 10, 0, 0.0)));
    EXPECT_EQ(h.time_system, "GPS");
    // Only the slots listed are stored; the declared 24 neither adds entries nor causes a warning.
    EXPECT_EQ(h.glonass_fcn.size(), 8u);
    EXPECT_EQ(h.glonass_fcn.at("R02"), -4);
    EXPECT_EQ(h.leap_seconds, 18);
    EXPECT_EQ(h.iono_alpha.size(), 4u);
    EXPECT_DOUBLE_EQ(h.iono_beta[3], 0.1049e7);
    EXPECT_EQ(h.comments, std::vector<std::string>{"TUSAGA reference station"});
    EXPECT_TRUE(h.warnings.empty());
    EXPECT_EQ(h.header_lines, 20);
  }
  // The line after END OF HEADER must still be unread in both sources, not swallowed by
  // read-ahead.
  std::string next;
  std::getline(in, next);
  EXPECT_EQ(next, "> 2024 06 24 10 00  0.0000000  0  1");
  EXPECT_EQ(lr.next().value(), "> 2024 06 24 10 00  0.0000000  0  1");
}

TEST(ParseHeader, MissingEndOfHeaderLeavesEpochLineUnread) {
  // A version-3 header cut before "END OF HEADER"; the first epoch line stays for the reader.
  const std::string text =
      hl("     3.04           OBSERVATION DATA    G", "RINEX VERSION / TYPE") +
      hl("G    2 C1C L1C", "SYS / # / OBS TYPES") + "> 2024 06 24 10 00  0.0000000  0  1\n";
  LineReader lr = LineReader::from_memory(text);
  const RinexHeader h = parse_header(lr);
  EXPECT_EQ(h.warnings, std::vector<std::string>{"END OF HEADER missing"});
  // The epoch line ends the header but is not counted in it: the version line and the type line
  // make up the 2.
  EXPECT_EQ(h.header_lines, 2);
  EXPECT_EQ(h.system, "G");
  EXPECT_EQ(lr.next().value(), "> 2024 06 24 10 00  0.0000000  0  1");
}

TEST(ParseHeader, Version2ListsAndContinuations) {
  const std::string text =
      hl("     2.11           OBSERVATION DATA", "RINEX VERSION / TYPE") +
      hl("     7    C1    P1    L1    L2    P2    S1", "# / TYPES OF OBSERV") +
      hl("          S2", "# / TYPES OF OBSERV") +
      hl("     0.0000        0.0000        0.0000", "APPROX POSITION XYZ") +
      "this line has no label at all\n" +
      hl("", "END OF HEADER") + " 05  4  2  0  0  0.0000000  0  2G01G02\n";
  std::istringstream in(text);
  const RinexHeader h = parse_header(in);
  EXPECT_DOUBLE_EQ(h.version, 2.11);
  EXPECT_EQ(h.system, "M");  // no system character in the version line
  // The version 2 list carries no system letter, so its types are stored under "*". Six come from
  // the first line and S2 from the continuation, which makes the declared 7.
  EXPECT_EQ(h.obs_types.at("*"), (std::vector<std::string>{"C1", "P1", "L1", "L2", "P2", "S1", "S2"}));
  // An all-zero position leaves the field empty instead of storing the centre of the earth.
  EXPECT_FALSE(h.approx_xyz.has_value());
  EXPECT_EQ(h.warnings, std::vector<std::string>{"unrecognised header line 5: 'this line has no label at all'"});
  EXPECT_EQ(h.header_lines, 6);
}

TEST(ParseHeader, TypeListContinuationWithoutLabel) {
  // Some writers drop the label on continuation lines; the declared count still binds them.
  const std::string text =
      hl("     3.02           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
      hl("G   16 C1C L1C D1C S1C C2W L2W D2W S2W C2L L2L D2L S2L C5Q", "SYS / # / OBS TYPES") +
      "       L5Q D5Q S5Q\n" + hl("", "END OF HEADER");
  std::istringstream in(text);
  const RinexHeader h = parse_header(in);
  // The labelled line holds 13 types and leaves 3 of the 16 open, so the next line is taken as a
  // continuation and raises no warning.
  EXPECT_EQ(h.obs_types.at("G").size(), 16u);
  EXPECT_TRUE(h.warnings.empty());
}

TEST(ParseHeader, BadValuesBecomeWarnings) {
  const std::string text = hl("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE") +
                           hl("  1e999", "LEAP SECONDS") + "it's \"quoted\"\t\x01\n" + hl("", "END OF HEADER");
  std::istringstream in(text);
  const RinexHeader h = parse_header(in);
  // 1e999 scans as infinity, which has no integer value, so the field stays empty and parsing goes
  // on with the next line.
  EXPECT_FALSE(h.leap_seconds.has_value());
  ASSERT_EQ(h.warnings.size(), 2u);
  EXPECT_EQ(h.warnings[0], "header line 2: cannot convert float infinity to integer");
  // The text is quoted in the style of Python's repr: with both kinds of quote present, the outer
  // ones are single, the inner single quote is escaped and the double ones stay. The tab and the
  // control byte appear as escapes.
  EXPECT_EQ(h.warnings[1], "unrecognised header line 3: 'it\\'s \"quoted\"\\t\\x01'");
}

TEST(ParseHeader, StopsAfter2000LinesWithoutWarning) {
  std::string text = hl("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE");
  for (int i = 0; i < 2500; ++i) text += hl("x", "COMMENT");
  LineReader lr = LineReader::from_memory(text);
  const RinexHeader h = parse_header(lr);
  EXPECT_EQ(h.header_lines, 2000);
  EXPECT_TRUE(h.warnings.empty());
  EXPECT_EQ(lr.tell(), 81u + 1999u * 68u);  // the stream stands after line 2000
}

// Valid UTF-8 passes unchanged, and undecodable bytes become U+FFFD, written EF BF BD. The cut-off
// sequence E2 82 gives one replacement for both bytes, and the b after it survives.
TEST(SanitizeUtf8, ReplacesUndecodableBytes) {
  EXPECT_EQ(detail::sanitize_utf8("abc"), "abc");
  EXPECT_EQ(detail::sanitize_utf8("\xC3\x87ORUM"), "\xC3\x87ORUM");
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(detail::sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(detail::sanitize_utf8("a\xE2\x82" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(detail::sanitize_utf8("\xE2\x82"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace trv
