#include <gtest/gtest.h>

#include <cstdint>

#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/optional.hpp>

#include <filesystem>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "mark/mrk.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

const fs::path kData = fs::path(TRV_SOURCE_DIR) / "tests" / "mark" / "data";

// Collects the reader's log at debug level for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    auto log = logger("mark.mrk");
    saved_sinks_ = log->sinks();
    saved_level_ = log->level();
    log->sinks().assign(1, sink_);
    log->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto log = logger("mark.mrk");
    log->sinks() = saved_sinks_;
    log->set_level(saved_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
};

// 1	345603.123456	[2310]	   22.06,N	    -4,E	  163.51,V	38.42119860,Lat	27.14330010,Lon
//   112.345,Ellh	0.012345,0.014567,0.025000	50,Q
// 2	345605.623456	[2310]	... 0,34,Q        3	345608.123456	[2310]	... 1.3,1.6,3.4	16,Q
TEST(ReadMrk, TabsBlanksAndReorderedColumnsReadAlike) {
  const auto tabs = read_mrk(kData / "mrk_dji_tab_separated.MRK");
  ASSERT_EQ(tabs.size(), 3u);
  const TriggerEvent& e = tabs[0];
  EXPECT_EQ(e.seq, 1);
  EXPECT_EQ(e.time.week, 2310);
  EXPECT_DOUBLE_EQ(e.time.tow, 345603.123456);
  EXPECT_DOUBLE_EQ(e.offset_nev_m[0], 0.02206);
  EXPECT_DOUBLE_EQ(e.offset_nev_m[1], -0.004);
  EXPECT_DOUBLE_EQ(e.offset_nev_m[2], 0.16351);  // millimetres to metres, positive down
  EXPECT_DOUBLE_EQ(*e.lat, 38.4211986);
  EXPECT_DOUBLE_EQ(*e.lon, 27.1433001);
  EXPECT_DOUBLE_EQ(*e.height, 112.345);
  ASSERT_TRUE(e.std_nev.has_value());
  EXPECT_DOUBLE_EQ((*e.std_nev)[0], 0.012345);
  EXPECT_DOUBLE_EQ((*e.std_nev)[2], 0.025);
  EXPECT_EQ(e.rtk_flag, 50);
  EXPECT_EQ(tabs[1].rtk_flag, 34);  // "0,34,Q": the last number of the group
  EXPECT_EQ(tabs[2].rtk_flag, 16);
  EXPECT_DOUBLE_EQ((*tabs[2].std_nev)[1], 1.6);  // stored as written, no unit change

  for (const char* other : {"mrk_dji_blank_separated.MRK", "mrk_reordered_columns.MRK"}) {
    SCOPED_TRACE(other);
    const auto events = read_mrk(kData / other);
    ASSERT_EQ(events.size(), tabs.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const TriggerEvent& a = tabs[i];
      const TriggerEvent& b = events[i];
      EXPECT_EQ(a.seq, b.seq);
      EXPECT_EQ(a.time, b.time);
      EXPECT_EQ(a.offset_nev_m, b.offset_nev_m);
      EXPECT_EQ(a.lat, b.lat);
      EXPECT_EQ(a.lon, b.lon);
      EXPECT_EQ(a.height, b.height);
      EXPECT_EQ(a.std_nev, b.std_nev);
      EXPECT_EQ(a.rtk_flag, b.rtk_flag);
    }
  }
}

// 2	-259200.000000	[-522]	     0,N	     0,E	     0,V	0.00000000,Lat	...	0,Q
// An exposure whose time was never recorded: it must not turn into an event at some instant of
// the previous week, with or without a default week.
TEST(ReadMrk, MissingExposureTimeLineGivesNoEvent) {
  LogCapture capture;
  for (std::optional<int> default_week : {std::optional<int>{}, std::optional<int>{2310}}) {
    const auto events = read_mrk(kData / "mrk_missing_exposure_time.MRK", default_week);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].seq, 1);
    EXPECT_EQ(events[1].seq, 3);
  }
  EXPECT_NE(capture.text().find("mrk_missing_exposure_time.MRK: line 2:"), std::string::npos)
      << capture.text();
}

// CRLF file with comment lines (#, %, ;), blank lines, "1,2,N" (line 6), a line without a week
// (line 8), a line with one head number (line 10), a comma list on Lon (line 11) and a last line
// ending in a lone CR.
TEST(ReadMrk, CommentsBadLinesAndDefaultWeek) {
  LogCapture capture;
  const auto plain = read_mrk(kData / "mrk_comments_crlf_bad_lines.MRK");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].seq, 3);
  EXPECT_EQ(plain[0].rtk_flag, 50);
  EXPECT_EQ(plain[1].seq, 6);
  EXPECT_FALSE(plain[1].rtk_flag.has_value());
  EXPECT_FALSE(plain[1].lat.has_value());
  EXPECT_FALSE(plain[1].std_nev.has_value());
  const std::string log = capture.text();
  EXPECT_NE(log.find("mrk_comments_crlf_bad_lines.MRK: line 6:"), std::string::npos) << log;
  EXPECT_NE(log.find("mrk_comments_crlf_bad_lines.MRK: line 11:"), std::string::npos) << log;
  EXPECT_EQ(log.find("line 8:"), std::string::npos) << "lines without a week are skipped silently";

  const auto with_week = read_mrk(kData / "mrk_comments_crlf_bad_lines.MRK", 2300);
  ASSERT_EQ(with_week.size(), 3u);
  EXPECT_EQ(with_week[0].seq, 2);  // week 2300 sorts before the lines of week 2310
  EXPECT_EQ(with_week[0].time.week, 2300);
  EXPECT_DOUBLE_EQ(with_week[0].offset_nev_m[0], 0.0);
}

TEST(ReadMrk, SingleLines) {
  struct Expected {
    int seq;
    int week;
    double tow;
    std::array<double, 3> offset;  // m
    std::optional<int> rtk_flag;
    bool has_std;
  };
  struct Case {
    const char* name;
    const char* line;
    std::optional<int> default_week;
    std::optional<Expected> expected;  // absent: the line yields no event
  };
  const std::optional<int> none;
  const std::array<double, 3> zero{0, 0, 0};
  const Case cases[] = {
      {"week rolls forward", "7 604800.5 [2000] 50,Q", none, Expected{7, 2001, 0.5, zero, 50, false}},
      {"negative seconds roll back", "7 -1.0 [2000]", none, Expected{7, 1999, 604799.0, zero, none, false}},
      {"sequence written as 12.0", "12.0 100.0 [2000]", none, Expected{12, 2000, 100.0, zero, none, false}},
      {"blanks inside the bracket", "1 100.0 [ 2000 ]", none, Expected{1, 2000, 100.0, zero, none, false}},
      {"no week, no default", "1 100.0 22,N", none, std::nullopt},
      {"no week, default given", "1 100.0 22,N", 2100, Expected{1, 2100, 100.0, {0.022, 0, 0}, none, false}},
      {"own week beats default", "1 100.0 [2000]", 2100, Expected{1, 2000, 100.0, zero, none, false}},
      {"negative week with default", "2 -259200.000000 [-522] 0,N 0,E 0,V", 2100, std::nullopt},
      {"one head number", "1 [2000] 5,N", none, std::nullopt},
      {"comma list on N drops the line", "1 100.0 [2000] 1,2,N", none, std::nullopt},
      {"blanks around the tag comma", "1 100.0 [2000] 5 , N -3 ,E 7, v", none,
       Expected{1, 2000, 100.0, {0.005, -0.003, 0.007}, none, false}},
      {"Q group 0,50", "1 100.0 [2000] 0,50,Q", none, Expected{1, 2000, 100.0, zero, 50, false}},
      {"Q beyond int is absent, line kept", "1 100.0 [2000] 99999999999,Q", none,
       Expected{1, 2000, 100.0, zero, none, false}},
      {"later tag replaces earlier", "1 100.0 [2000] 1,N 2,N", none,
       Expected{1, 2000, 100.0, {0.002, 0, 0}, none, false}},
      {"std triple then Q", "1 100.0 [2000] 1.3,1.6,3.4  50,Q", none, Expected{1, 2000, 100.0, zero, 50, true}},
      {"std triple at line end", "1 100.0 [2000] 1.3,1.6,3.4", none, Expected{1, 2000, 100.0, zero, none, true}},
      {"std triple with blanks is none", "1 100.0 [2000] 1.3, 1.6, 3.4", none,
       Expected{1, 2000, 100.0, zero, none, false}},
      {"std triple of signed is none", "1 100.0 [2000] -1.3,-1.6,-3.4 x", none,
       Expected{1, 2000, 100.0, zero, none, false}},
      // "1e5" is not a number token, and a head with anything but numbers is no event line.
      {"exponent is no number", "1 1e5 [2000]", none, std::nullopt},
      {"extra head numbers are kept out", "1 100.0 7 [2000]", none, Expected{1, 2000, 100.0, zero, none, false}},
      {"words in the head", "x1 y100.0 [2000]", none, std::nullopt},
      {"text before the head", "photo 1 100.0 [2000]", none, std::nullopt},
      {"control byte in the line", "1 100.0 [2000] \x01 5,N", none, std::nullopt},
      {"week too long", "1 100.0 [99999999999]", none, std::nullopt},
      {"huge sequence", "99999999999 100.0 [2000]", none, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = read_mrk_text(c.line, c.default_week);
    if (!c.expected) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const TriggerEvent& e = events[0];
    const Expected& x = *c.expected;
    EXPECT_EQ(e.seq, x.seq);
    EXPECT_EQ(e.time.week, x.week);
    EXPECT_DOUBLE_EQ(e.time.tow, x.tow);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(e.offset_nev_m[k], x.offset[k], 1e-15) << k;
    EXPECT_EQ(e.rtk_flag, x.rtk_flag);
    EXPECT_EQ(e.std_nev.has_value(), x.has_std);
  }
}

TEST(ReadMrk, SortedStablyByTime) {
  const auto events = read_mrk_text(
      "1 300.0 [2000]\n"
      "2 100.0 [2001]\n"
      "3 200.0 [2000]\n"
      "4 300.0 [2000]\n"
      "5 604900.0 [1999]\n");  // = week 2000, 100.0 s
  std::vector<int> order;
  for (const auto& e : events) order.push_back(e.seq);
  EXPECT_EQ(order, (std::vector<int>{5, 3, 1, 4, 2}));
}

// What a reader tells about a file: an empty one, one of comments, and random bytes under a
// trigger file's name, which must give no invented events.
TEST(ReadMrk, StatsTellEmptyAndForeignFiles) {
  MrkReadStats st;
  EXPECT_TRUE(read_mrk_text("", std::nullopt, "e.MRK", &st).empty());
  EXPECT_EQ(st.bytes, 0u);
  EXPECT_EQ(st.lines, 0u);

  read_mrk_text("# only\n\n1 100.0 [2000] 5,N\nnot an event\n2 -259200.000000 [-522]\n", std::nullopt, "m.MRK", &st);
  EXPECT_EQ(st.lines, 3u);
  EXPECT_EQ(st.events, 1u);
  EXPECT_EQ(st.rejected, 1u) << "an exposure without a time is no damage";

  // Random bytes, seeded: 1 MB with every byte value, newlines included.
  std::string noise(1 << 20, '\0');
  std::uint32_t x = 12345;
  for (char& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  const auto events = read_mrk_text(noise, std::nullopt, "noise.MRK", &st);
  EXPECT_TRUE(events.empty()) << events.size() << " events from random bytes";
  EXPECT_EQ(st.events, 0u);
  EXPECT_GT(st.lines, 1000u);
  EXPECT_EQ(st.rejected, st.lines);

  // Random printable text with digits, blanks and brackets: the shapes an event line has.
  std::string text;
  const std::string alphabet = "0123456789 .,[]-NEVQabc\t";
  for (int i = 0; i < (1 << 20); ++i) {
    x = x * 1664525u + 1013904223u;
    text += (i % 61 == 60) ? '\n' : alphabet[(x >> 24) % alphabet.size()];
  }
  read_mrk_text(text, std::nullopt, "text.MRK", &st);
  EXPECT_LT(st.events * 100, st.lines) << st.events << " of " << st.lines;
}

TEST(ReadMrk, EmptyAndUnopenable) {
  EXPECT_TRUE(read_mrk_text("").empty());
  EXPECT_TRUE(read_mrk_text("# only\n% comments\n; here\n\n").empty());
  EXPECT_THROW(read_mrk(kData / "no_such_file.MRK"), Error);
  EXPECT_THROW(read_mrk(kData), Error);
}

// A pathological line must stay linear: every start inside a long comma chain meets the same
// failed tag tail.
TEST(ReadMrk, LongCommaChainStaysLinear) {
  std::string line = "1 100.0 [2000] ";
  for (int i = 0; i < 200000; ++i) line += "1,";
  line += " 5,N";
  const auto events = read_mrk_text(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_DOUBLE_EQ(events[0].offset_nev_m[0], 0.005);
}

// Trigger events travel to worker processes by value.
TEST(ReadMrk, EventsSerialiseByValue) {
  const auto events = read_mrk(kData / "mrk_dji_tab_separated.MRK");
  ASSERT_FALSE(events.empty());
  std::stringstream ss;
  {
    cereal::BinaryOutputArchive out(ss);
    out(const_cast<TriggerEvent&>(events[0]));
  }
  TriggerEvent back;
  {
    cereal::BinaryInputArchive in(ss);
    in(back);
  }
  EXPECT_EQ(back.seq, events[0].seq);
  EXPECT_EQ(back.time, events[0].time);
  EXPECT_EQ(back.offset_nev_m, events[0].offset_nev_m);
  EXPECT_EQ(back.lat, events[0].lat);
  EXPECT_EQ(back.std_nev, events[0].std_nev);
  EXPECT_EQ(back.rtk_flag, events[0].rtk_flag);
}

}  // namespace
}  // namespace trv
