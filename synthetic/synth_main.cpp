// trevana-synth: writes a synthetic survey flight into a folder and prints its summary.
//
//   trevana-synth [FOLDER] [--duration S] [--interval S] [--base-interval S] [--seed N] [--elevation DEG] [--galileo]
//
// Without options the scenario is the self-test's.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "synthetic/scenario.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes a synthetic flight (base, rover, navigation and trigger files)."};
  std::string folder = "synthetic_flight";
  trv::synthetic::ScenarioParams p;
  app.add_option("folder", folder, "destination folder");
  app.add_option("--duration", p.duration, "scenario length (s)");
  app.add_option("--interval", p.interval, "epoch spacing (s)");
  app.add_option("--base-interval", p.base_interval, "base epoch spacing (s); 0: the rover's");
  app.add_option("--seed", p.seed, "random seed");
  app.add_option("--elevation", p.visibility_elevation_deg, "visibility elevation (degrees)");
  app.add_option("--event-spacing", p.event_spacing, "trigger spacing (s)");
  app.add_flag("--galileo", p.galileo, "add a Galileo-like constellation (mixed files)");
  CLI11_PARSE(app, argc, argv);
  try {
    const auto sc = trv::synthetic::generate(folder, p);
    fmt::print("{}\n", trv::synthetic::summary_line(sc));
    return 0;
  } catch (const std::exception& ex) {
    fmt::print(stderr, "{}\n", ex.what());
    return 1;
  }
}
