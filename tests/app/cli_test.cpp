#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "app/cli.h"

namespace trv::app {
namespace {

CliParse parse(std::vector<const char*> args) {
  args.insert(args.begin(), "trevana");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, DefaultsAndValues) {
  const auto none = parse({});
  ASSERT_TRUE(none.options);
  EXPECT_FALSE(none.options->selftest);
  EXPECT_FALSE(none.options->process);
  EXPECT_EQ(none.options->systems, "GREC");
  EXPECT_FALSE(none.options->tg20);
  EXPECT_FALSE(none.options->kml);
  EXPECT_FALSE(none.options->cull);

  const auto all = parse({"--process", "/data/survey", "--out", "/tmp/o", "--tg20", "--systems", "GE",
                          "--antex", "a.atx", "--kml", "--cull", "--selftest"});
  ASSERT_TRUE(all.options);
  EXPECT_TRUE(all.options->selftest);
  EXPECT_EQ(*all.options->process, "/data/survey");
  EXPECT_EQ(*all.options->out, "/tmp/o");
  EXPECT_EQ(all.options->systems, "GE");
  EXPECT_EQ(*all.options->antex, "a.atx");
  EXPECT_TRUE(all.options->tg20);
  EXPECT_TRUE(all.options->kml);
  EXPECT_TRUE(all.options->cull);
}

TEST(CommandLine, UsageErrorsExitTwo) {
  testing::internal::CaptureStderr();
  const auto unknown = parse({"--bogus"});
  const auto missing = parse({"--process"});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(unknown.options);
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_FALSE(missing.options);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(err.find("Usage: trevana"), std::string::npos);
}

// Letters outside G R E C made every epoch "none" and still ended in success.
TEST(CommandLine, SystemsTakeOnlyKnownConstellationLetters) {
  struct Case {
    const char* value;
    int exit_code;
    const char* named;  // in the error text; empty when accepted
  };
  const Case cases[] = {
      {"GREC", 0, ""}, {"G", 0, ""},       {"CE", 0, ""},
      {"XYZ", 2, "X, Y, Z"}, {"GRX", 2, "letter(s) X "}, {"grec", 2, "g, r, e, c"},
      {"", 2, "no constellation letter"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const auto parsed = parse({"--process", "/data/survey", "--systems", c.value});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(parsed.exit_code, c.exit_code) << c.value;
    if (c.exit_code == 0) {
      ASSERT_TRUE(parsed.options) << c.value;
      EXPECT_EQ(parsed.options->systems, c.value);
    } else {
      EXPECT_FALSE(parsed.options) << c.value;
      EXPECT_NE(err.find(c.named), std::string::npos) << c.value << ": " << err;
    }
  }
}

ProgressInfo solving(const char* flight, int fixed) {
  ProgressInfo info{.stage = "ppk", .counts = StatusCounts{{fixed, 2, 1, 0}}};
  if (flight) info.flight = flight;
  return info;
}

// On a terminal the progress line is rewritten in place; in a log file or under a scheduler a
// carriage-return rewrite makes one endless line, so full lines come at most every interval.
TEST(ConsoleProgressLine, RewritesOnATerminalAndWritesLinesElsewhere) {
  std::ostringstream term;
  ConsoleProgress on_terminal(term, true);
  EXPECT_TRUE(on_terminal(0.5, solving("flight_1", 10)));
  EXPECT_TRUE(on_terminal(0.6, solving("flight_1", 12)));
  EXPECT_TRUE(on_terminal(0.6, ProgressInfo{.stage = "tag", .done = 1, .total = 5}));  // no counts: nothing
  EXPECT_EQ(term.str(), "\r 50.0% [flight_1] fixed=10 float=2 single=1     "
                        "\r 60.0% [flight_1] fixed=12 float=2 single=1     ");

  std::ostringstream file;
  ConsoleProgress in_log(file, false, std::chrono::hours(1));
  for (int i = 0; i < 20; ++i) in_log(0.03 + 0.01 * i, solving("flight_2", i + 1));
  EXPECT_EQ(file.str(), "  3.0% [flight_2] fixed=1 float=2 single=1\n");

  std::ostringstream every;
  ConsoleProgress no_gap(every, false, std::chrono::seconds(0));
  no_gap(0.1, solving("A", 1));
  no_gap(0.2, solving(nullptr, 2));
  EXPECT_EQ(every.str(), " 10.0% [A] fixed=1 float=2 single=1\n 20.0% [] fixed=2 float=2 single=1\n");
}

TEST(CommandLine, HelpExitsZeroWithHelpTexts) {
  testing::internal::CaptureStdout();
  const auto help = parse({"--help"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(out.find("apply TG20 orthometric reduction"), std::string::npos);
  EXPECT_NE(out.find("ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)"), std::string::npos);
  EXPECT_NE(out.find("KML kapsama alanı üret (yavaş; varsayılan kapalı)"), std::string::npos);
  EXPECT_NE(out.find("--cull"), std::string::npos);
  EXPECT_NE(out.find("screen photos for damage and blur"), std::string::npos);
}

// --version answers and ends the process before any mode runs, even beside a mode option.
TEST(CommandLine, VersionExitsZeroBeforeAnyMode) {
  for (const std::vector<const char*>& args : {std::vector<const char*>{"--version"},
                                               std::vector<const char*>{"--process", "survey", "--version"}}) {
    testing::internal::CaptureStdout();
    const auto version = parse(args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(version.options);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(out, "trevana 1.2\n");
  }
}

TEST(CommandLine, PoolWorkerNeedsArgumentAndMarker) {
  const char* argv[] = {"trevana", "--trv-pool-worker"};
  ::unsetenv("TRV_POOL_WORKER");
  EXPECT_FALSE(is_pool_worker_launch(2, argv));
  ::setenv("TRV_POOL_WORKER", "1", 1);
  EXPECT_TRUE(is_pool_worker_launch(2, argv));
  const char* plain[] = {"trevana", "--selftest"};
  EXPECT_FALSE(is_pool_worker_launch(2, plain));
  ::unsetenv("TRV_POOL_WORKER");
}

// The manual page is made from the parser's option table; an option added to the parser without
// a manual text (or a manual text left behind for a removed option) is a drift caught here.
TEST(ManualPage, DescribesEveryOptionOfTheParser) {
  EXPECT_THAT(manual_mismatches(), testing::IsEmpty());

  const std::string page = manual_page("9.9");
  EXPECT_EQ(page.rfind(".TH TREVANA 1 \"\" \"Trevana 9.9\"", 0), 0u) << page.substr(0, 80);
  const auto options = command_line_options();
  ASSERT_GE(options.size(), 8u);
  for (const auto& o : options) {
    // Option dashes are minus signs in roff; a value name follows in italics.
    std::string entry = "\\fB";
    for (const char c : o.name) entry += c == '-' ? std::string("\\-") : std::string(1, c);
    entry += "\\fR";
    if (!o.value_name.empty()) entry += " \\fI" + o.value_name + "\\fR";
    EXPECT_NE(page.find(".TP\n" + entry + "\n"), std::string::npos) << o.name;
  }
  // No text line may start with a control character, or roff would take it as a request.
  std::size_t start = 0;
  while (start < page.size()) {
    const std::size_t end = page.find('\n', start);
    const std::string line = page.substr(start, end - start);
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
      EXPECT_TRUE(line.size() >= 3 && std::isupper(static_cast<unsigned char>(line[1]))) << line;
    }
    start = end == std::string::npos ? page.size() : end + 1;
  }
}

}  // namespace
}  // namespace trv::app
