/*
 * Turns the argument vector into a CliOptions value, or into an exit status when the process
 * should stop there. parse_command_line and command_line_options each build a fresh parser through
 * add_options, so the manual page is made from the same table a launch is parsed with.
 * Constellation letters are checked inside the parser, before a mode starts. The test for a pool
 * worker uses no parser, as it has to come first. ConsoleProgress is called repeatedly during a
 * run and remembers when it last wrote a line.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <fmt/format.h>
#include <iostream>

#include "core/command_line.h"
#include "core/platform.h"

namespace trv::app {

namespace {

// The one option table: the parser, the help screen and the manual page are all made from it.
void add_options(CLI::App& cli, CliOptions& o) {
  add_version_flag(cli);
  cli.add_flag("--selftest", o.selftest);
  cli.add_option("--process", o.process)->type_name("FOLDER");
  cli.add_option("--out", o.out)->type_name("OUT");
  cli.add_flag("--tg20", o.tg20, "apply TG20 orthometric reduction");
  // Letters the engine does not know would leave every epoch unsolved and still end in success.
  cli.add_option("--systems", o.systems)->type_name("SYSTEMS")->check(CLI::Validator(
      [](const std::string& value) -> std::string {
        // Without this test an empty value would pass, since the loop below would find no unknown
        // letter in it.
        if (value.empty()) return "no constellation letter given (use G, R, E, C)";
        std::string unknown;
        for (const char c : value) {
          // strchr also finds the terminating null, so a null character in the value has to be
          // ruled out separately.
          if (std::strchr("GREC", c) != nullptr && c != '\0') continue;
          // Each unknown letter is named once: "GXXY" is reported as "X, Y".
          if (unknown.find(c) != std::string::npos) continue;
          unknown += c;
        }
        if (unknown.empty()) return {};
        std::string listed;
        for (const char c : unknown) listed += (listed.empty() ? "" : ", ") + std::string(1, c);
        return "unknown constellation letter(s) " + listed + " (use G, R, E, C)";
      },
      "", "constellations"));
  cli.add_option("--antex", o.antex, "ANTEX (.atx) file for antenna PCO/PCV correction (optional, any brand)")
      ->type_name("FILE");
  cli.add_flag("--kml", o.kml, "KML kapsama alanı üret (yavaş; varsayılan kapalı)");
  cli.add_flag("--cull", o.cull, "screen photos for damage and blur");
}

}  // namespace

CliParse parse_command_line(int argc, const char* const* argv) {
  // The parser writes into o through references bound in add_options, so o is declared first and
  // outlives cli.
  CliOptions o;
  CLI::App cli{"", "trevana"};
  add_options(cli, o);
  if (const auto status = parse_or_exit(cli, argc, argv)) return {std::nullopt, *status};
  return {o, 0};
}

std::vector<CliOptionInfo> command_line_options() {
  CliOptions o;
  CLI::App cli{"", "trevana"};
  add_options(cli, o);
  std::vector<CliOptionInfo> out;
  for (const CLI::Option* opt : cli.get_options()) {
    if (opt == cli.get_help_ptr() || opt == cli.get_version_ptr()) continue;
    out.push_back({opt->get_name(), opt->get_type_name(), opt->get_description()});
  }
  return out;
}

bool is_pool_worker_launch(int argc, const char* const* argv) {
  if (argc < 2 || std::strcmp(argv[1], "--trv-pool-worker") != 0) return false;
  const char* marker = std::getenv("TRV_POOL_WORKER");
  return marker != nullptr && std::strcmp(marker, "1") == 0;
}

void bind_missing_std_streams() { platform::bind_missing_std_streams(); }

ConsoleProgress::ConsoleProgress(std::ostream& out, bool terminal, std::chrono::steady_clock::duration interval)
    : out_(&out), terminal_(terminal), interval_(interval) {}

bool ConsoleProgress::operator()(double fraction, const ProgressInfo& info) {
  if (!info.counts || info.counts->total() == 0) return true;
  const auto& c = *info.counts;
  const std::string text = fmt::format("{:5.1f}% [{}] fixed={} float={} single={}", fraction * 100.0,
                                       info.flight.value_or(""), c[SolutionStatus::FIXED], c[SolutionStatus::FLOAT],
                                       c[SolutionStatus::SINGLE]);
  // The trailing spaces wipe what a slightly longer previous text left on the line.
  if (terminal_) {
    *out_ << '\r' << text << "     " << std::flush;
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  // last_line_ is empty at first, so the first call prints at once; with an interval of 5 s, calls
  // at 0, 3 and 6 s print at 0 and 6.
  if (last_line_ && now - *last_line_ < interval_) return true;
  last_line_ = now;
  *out_ << text << '\n' << std::flush;
  return true;
}

}  // namespace trv::app
