// The command line of the `trevana` executable.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/job.h"

namespace trv::app {

// Exit statuses of `--process`: complete only when every flight found was processed and every
// output written; a job that ran to its report but left something out says so with its own
// status, so that a script never takes a partial survey for a whole one.
inline constexpr int EXIT_COMPLETE = 0;
inline constexpr int EXIT_JOB_ERROR = 1;    // the job ended with an error (no report)
inline constexpr int EXIT_NO_FLIGHT = 2;    // no flight found (or a usage error)
inline constexpr int EXIT_INCOMPLETE = 3;   // report written; flights or outputs missing, listed there

struct CliOptions {
  bool selftest = false;
  std::optional<std::string> process;  // FOLDER
  std::optional<std::string> out;
  bool tg20 = false;                  // the same as --geoid tg20
  std::optional<std::string> crs;     // output system, "EPSG:32654"; none: the survey's UTM/TM3 zone
  std::optional<std::string> geoid;   // "egm96", "tg20" or a grid FILE
  std::string systems = "GREC";
  std::optional<std::string> antex;  // FILE
  bool kml = false;
  bool cull = false;  // screen photos for damage and blur (the job's quality_filter)
};

struct CliParse {
  std::optional<CliOptions> options;  // absent when the process should exit now
  int exit_code = 0;                  // 0 after --help or --version, 2 after a usage error
};

// Parses argv; --help prints the usage and --version the version to stdout, an error prints
// usage + error to stderr.
// `--systems` takes only the constellation letters G, R, E and C.
CliParse parse_command_line(int argc, const char* const* argv);

// One option of that command line as its parser holds it (the help and version options left out).
struct CliOptionInfo {
  std::string name;        // "--process"
  std::string value_name;  // "FOLDER"; empty for a switch
  std::string help;        // the help screen's text; may be empty
};

// The options of the parser above, in the order the help screen lists them.
std::vector<CliOptionInfo> command_line_options();

// The manual page of `trevana` (roff, man section 1) for `version`, made from the option
// table: every option of the parser appears, with its longer description where the manual has
// one, else its help text.
std::string manual_page(std::string_view version);

// The options the manual describes that the parser does not have, and those it has that the
// manual does not describe, so the two cannot drift apart unnoticed.
std::vector<std::string> manual_mismatches();

// The headless progress line "{p}% [{flight}] fixed={a} float={b} single={c}", shown while
// flights are solved. On a terminal the line is rewritten in place (carriage return, no line
// feed); anywhere else (a log file, a scheduler) one full line is written at most every
// `interval`, so the log stays readable. Never cancels.
class ConsoleProgress {
 public:
  ConsoleProgress(std::ostream& out, bool terminal, std::chrono::steady_clock::duration interval = std::chrono::seconds(5));
  bool operator()(double fraction, const ProgressInfo& info);

 private:
  std::ostream* out_;
  bool terminal_;
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
};

// The three modes and the pool worker. Each returns the process exit status.
int run_selftest(const CliOptions& opts);
int run_process(const CliOptions& opts);
int run_desktop(int argc, char** argv);

// A launch as a pool worker is recognised by its hidden first argument plus an environment
// marker set by the pool; such a launch never reaches option parsing or the desktop.
bool is_pool_worker_launch(int argc, const char* const* argv);
int run_pool_worker(int argc, char** argv);

// Binds standard output/error to the null device when they are missing (windowed builds).
void bind_missing_std_streams();

}  // namespace trv::app
