// trevana-synth: writes a synthetic survey flight into a folder and prints its summary.
//
//   trevana-synth [FOLDER] [--profile default|hard] [--duration S] [--interval S] [--base-interval S]
//                 [--seed N] [--start-offset S] [--elevation DEG] [--event-spacing S] [--galileo]
//                 [--base-gap-start S] [--base-gap-length S] [--vehicle] [--baseline M]
//                 [--baseline-azimuth DEG] [--tropo M] [--iono M] [--multipath M]
//                 [--multipath-correlation S] [--slips-per-minute N] [--rising-setting]
//
// Without options the scenario is the self-test's. `--profile hard` starts from the hard case
// (a car 5 km from the base, 5 Hz, atmosphere, multipath, slips, rising and setting satellites,
// Galileo); the other options then change it, the switches through their --no- forms.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/command_line.h"
#include "synthetic/scenario.h"

namespace {

// The profile named on the command line, looked up before parsing so that it supplies the
// starting values which the other options then override, in whatever order they come.
std::string profile_of(int argc, char** argv) {
  std::string name = "default";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--profile" && i + 1 < argc) name = argv[i + 1];
    if (a.starts_with("--profile=")) name = std::string(a.substr(10));
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a synthetic flight (base, rover, navigation and trigger files).", "trevana-synth"};
  std::string folder = "synthetic_flight";
  std::string profile = profile_of(argc, argv);
  trv::synthetic::ScenarioParams p = profile == "hard" ? trv::synthetic::hard_profile() : trv::synthetic::ScenarioParams{};
  app.add_option("folder", folder, "destination folder");
  app.add_option("--profile", profile, "starting values: default, or hard (car, 5 km baseline, 5 Hz, all effects)")
      ->check(CLI::IsMember({"default", "hard"}));
  app.add_option("--duration", p.duration, "scenario length (s)");
  app.add_option("--interval", p.interval, "epoch spacing (s)");
  app.add_option("--base-interval", p.base_interval, "base epoch spacing (s); 0: the rover's");
  app.add_option("--seed", p.seed, "random seed");
  app.add_option("--start-offset", p.start_offset, "start moved from 05:00:00 GPST by this much (s), within an hour");
  app.add_option("--elevation", p.visibility_elevation_deg, "visibility elevation (degrees)");
  app.add_option("--event-spacing", p.event_spacing, "trigger spacing (s)");
  app.add_flag("--galileo,!--no-galileo", p.galileo, "add a Galileo-like constellation (mixed files)");
  app.add_option("--base-gap-start", p.base_gap_start, "base data gap start, after the scenario start (s)");
  app.add_option("--base-gap-length", p.base_gap_length, "base data gap length (s); 0: none");
  app.add_flag("--vehicle,!--no-vehicle", p.moving_vehicle, "a car driving loops with stops instead of a flight");
  app.add_option("--baseline", p.baseline_offset, "rover trajectory moved this far from the base (m)");
  app.add_option("--baseline-azimuth", p.baseline_azimuth_deg, "direction of that move from north (degrees)");
  app.add_option("--tropo", p.tropo_residual, "residual differential troposphere on the rover, RMS (m)");
  app.add_option("--iono", p.iono_residual, "residual differential ionosphere on the rover, RMS on band 1 (m)");
  app.add_option("--multipath", p.code_multipath, "rover code multipath at 30 degrees elevation, 1 sigma (m)");
  app.add_option("--multipath-correlation", p.multipath_correlation, "multipath correlation time (s)");
  app.add_option("--slips-per-minute", p.slips_per_minute, "mean rover cycle slips per minute");
  app.add_flag("--rising-setting,!--no-rising-setting", p.rising_setting,
               "write every satellite above the elevation mask, epoch by epoch");
  trv::add_version_flag(app);
  if (const auto status = trv::parse_or_exit(app, argc, argv)) return *status;
  try {
    const auto sc = trv::synthetic::generate(folder, p);
    fmt::print("{}\n", trv::synthetic::summary_line(sc));
    return 0;
  } catch (const std::exception& ex) {
    fmt::print(stderr, "{}\n", ex.what());
    return 1;
  }
}
