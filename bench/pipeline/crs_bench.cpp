// What an output system and a geoid add to a job: a one-hour 10 Hz track (36,000 epochs)
// written in the system with EGM96 heights, and 3,000 cameras given their orthometric heights
// and written to the cameras CSV with the system's columns. Each PROJ operation is prepared once
// per job; preparing them is timed on its own.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "crs/crs.h"
#include "pipeline/exports.h"

using namespace trv;

namespace {

constexpr int kEpochs = 36000;
constexpr int kCameras = 3000;

// A survey in Japan (UTM 54N): lawnmower lines 600 m long, 120 m above the ellipsoid.
SolutionArrays track() {
  SolutionArrays a;
  const double lat0 = 35.68 * DEG2RAD, lon0 = 139.77 * DEG2RAD;
  const Vec3 origin = geodetic_to_ecef(lat0, lon0, 120.0);
  for (int i = 0; i < kEpochs; ++i) {
    const double t = 2300.0 * 604800.0 + 345600.0 + 0.1 * i;
    const double e = std::fmod(0.5 * i, 600.0), n = 30.0 * std::floor(0.5 * i / 600.0);
    a.t.push_back(t);
    a.ecef.push_back(origin + enu_to_ecef(Vec3(e, n, 0.0), lat0, lon0));
    a.status.push_back(SolutionStatus::FIXED);
    a.std_enu.push_back(Vec3(0.01, 0.01, 0.02));
    a.nsats.push_back(18);
    a.sys_sats.push_back({});
  }
  return a;
}

std::vector<EventSolution> cameras() {
  std::vector<EventSolution> out;
  for (int i = 0; i < kCameras; ++i) {
    EventSolution e;
    e.seq = i + 1;
    e.time_tow = 345600.0 + 1.2 * i;
    e.lat = 35.68 + 1e-5 * (i % 60);
    e.lon = 139.77 + 1e-5 * (i / 60);
    e.height_ell = 160.0;
    e.status = SolutionStatus::FIXED;
    out.push_back(e);
  }
  return out;
}

void BM_PrepareSystemAndGeoid(benchmark::State& state) {
  for (auto _ : state) {
    CrsTransform crs("EPSG:32654");
    GeoidHeights geoid = GeoidHeights::egm96();
    benchmark::DoNotOptimize(crs.forward(35.68, 139.77));
    benchmark::DoNotOptimize(geoid.undulation(35.68, 139.77));
  }
}
BENCHMARK(BM_PrepareSystemAndGeoid)->Unit(benchmark::kMillisecond);

void BM_Track36000EpochsInSystemWithEgm96(benchmark::State& state) {
  const SolutionArrays a = track();
  const CrsTransform crs("EPSG:32654");
  const GeoidHeights geoid = GeoidHeights::egm96();
  for (auto _ : state) {
    auto [text, lines] = projected_track_text(a, crs, &geoid);
    benchmark::DoNotOptimize(text.data());
    if (lines != kEpochs) state.SkipWithError("epochs lost");
  }
  state.SetItemsProcessed(state.iterations() * kEpochs);
}
BENCHMARK(BM_Track36000EpochsInSystemWithEgm96)->Unit(benchmark::kMillisecond);

void BM_3000CamerasHeightsAndCsv(benchmark::State& state) {
  std::vector<EventSolution> events = cameras();
  const std::vector<std::string> names(events.size(), "DJI_0001.JPG");
  const CrsTransform crs("EPSG:32654");
  const GeoidHeights geoid = GeoidHeights::egm96();
  for (auto _ : state) {
    for (auto& e : events) e.height_ortho = geoid.orthometric(e.lat, e.lon, e.height_ell);
    const std::string text = cameras_csv(events, names, 2300.0 * 604800.0 + 345600.0, &crs);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * kCameras);
}
BENCHMARK(BM_3000CamerasHeightsAndCsv)->Unit(benchmark::kMillisecond);

}  // namespace
