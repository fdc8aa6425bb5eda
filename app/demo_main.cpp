// trevana-demo FOLDER: leaves a small demo survey on disk — two flights, each with its rover
// observations, trigger file and photos, one base station and one navigation file — made with
// the synthetic scenario generator. The photos are views of a synthetic farmland from the true
// camera positions, with capture times and the gimbal attitude in their XMP, so the report's
// mosaic preview shows real-looking ground.
#include <CLI/CLI.hpp>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <string>
#include <vector>

#include "core/command_line.h"
#include "synthetic/photo_scene.h"
#include "synthetic/scenario.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

// The farmland drawn once at 0.4 m over the area the demo flights see (the circles lie 200 m
// north of the base), then looked up: rendering the photos stays quick in a debug build.
class GroundRaster {
 public:
  GroundRaster() : px_(static_cast<std::size_t>(kSide) * kSide) {
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c) px_[static_cast<std::size_t>(r) * kSide + c] = synthetic::farmland(kE0 + c * kStep, kN0 + r * kStep, 6);
  }
  synthetic::Rgb at(double e, double n) const {
    const int c = static_cast<int>(std::floor((e - kE0) / kStep)), r = static_cast<int>(std::floor((n - kN0) / kStep));
    if (c < 0 || r < 0 || c >= kSide || r >= kSide) return synthetic::farmland(e, n, 6);
    return px_[static_cast<std::size_t>(r) * kSide + c];
  }

 private:
  static constexpr double kE0 = -130.0, kN0 = 70.0, kStep = 0.4;
  static constexpr int kSide = 650;  // 260 m
  std::vector<synthetic::Rgb> px_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder = "demo_survey";
  CLI::App cli{"Writes a small demo survey: two flights with photos, one base station, one navigation file",
               "trevana-demo"};
  cli.add_option("folder", folder, "folder to create (must not exist or be empty)")->capture_default_str();
  add_version_flag(cli);
  if (const auto status = parse_or_exit(cli, argc, argv)) return *status;
  const fs::path root = folder;
  if (fs::exists(root) && !fs::is_empty(root)) {
    std::cerr << "trevana-demo: " << root.string() << " exists and is not empty\n";
    return 2;
  }
  const fs::path scratch = root / ".scratch";
  fs::create_directories(root / "base");
  fs::create_directories(root / "nav");
  int photos = 0;
  const GroundRaster ground;
  for (int k = 1; k <= 2; ++k) {
    synthetic::ScenarioParams params;
    params.seed = 7 + 100 * static_cast<std::uint64_t>(k - 1);
    const auto scenario = synthetic::generate(scratch / std::to_string(k), params);
    const fs::path flight = root / fmt::format("flight_{}", k);
    fs::create_directories(flight);
    fs::rename(scenario.folder / "ROVER.obs", flight / fmt::format("ROVER{}.obs", k));
    fs::rename(scenario.folder / "FLIGHT_Timestamp.MRK", flight / fmt::format("FLIGHT{}_Timestamp.MRK", k));
    if (k == 1) {
      fs::rename(scenario.folder / "BASE.obs", root / "base" / "BASE.obs");
      fs::rename(scenario.folder / "BRDC.nav", root / "nav" / "BRDC.nav");
    }
    photos += static_cast<int>(synthetic::write_event_photos(
                                   scenario, flight, [](int seq) { return fmt::format("DJI_{:04d}.JPG", seq); },
                                   [&](double e, double n) { return ground.at(e, n); }, 400, 300)
                                   .size());
  }
  fs::remove_all(scratch);
  std::cout << fmt::format("demo survey in {}: 2 flights, 1 base, {} photos", root.string(), photos) << "\n";
  return 0;
}
