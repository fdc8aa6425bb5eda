// The KML coverage export of one long mapping flight: 3 000 photos in 30 strips of 100 (25 m
// along, 45 m across, 1.5 m jitter), all in one cluster (strips closer than twice the photo
// spacing join). Timed end to end (projection, areas, document text, file) on both paths, in
// process CPU time so a busy machine does not skew it; and the concave hull alone against the
// all-pairs reference on a few hundred points, where the reference is still usable.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "report/coverage.h"
#include "report/kml.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

constexpr double LAT0 = 39.9, LON0 = 32.8;

KmlFlight mapping_flight(int strips, int per_strip) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5);
  KmlFlight f{"flight_1", "#14b8a6", {}};
  int seq = 1;
  for (int s = 0; s < strips; ++s) {
    for (int k = 0; k < per_strip; ++k) {
      const int kk = s % 2 == 0 ? k : per_strip - 1 - k;
      EventSolution e;
      e.seq = seq;
      e.time_tow = 1000.0 + 2.0 * seq++;
      e.lat = LAT0 + (s * 45.0 + jitter(rng)) / 111132.0;
      e.lon = LON0 + (kk * 25.0 + jitter(rng)) / (111320.0 * std::cos(LAT0 * M_PI / 180.0));
      e.height_ell = 1200.0;
      e.status = SolutionStatus::FIXED;
      f.events.push_back(e);
    }
  }
  return f;
}

void export_flight(benchmark::State& state, bool footprints) {
  const std::vector<KmlFlight> flights{mapping_flight(30, static_cast<int>(state.range(0)) / 30)};
  std::optional<FootprintMap> fp;
  if (footprints) {
    auto& list = (*(fp = FootprintMap{}))["flight_1"];
    for (const auto& e : flights[0].events) list.push_back({e.lat, e.lon, 70.7});  // 100 m above ground, DJI L3
  }
  const fs::path dir = fs::temp_directory_path() / ("trv_kml_bench_" + std::to_string(::getpid()));
  Translator tr("en");
  for (auto _ : state) {
    const fs::path p = build_kml(flights, dir, "Bench", &tr, fp);
    benchmark::DoNotOptimize(p);
    state.PauseTiming();
    fs::remove(p);
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["photos"] = static_cast<double>(flights[0].events.size());
}

void BM_KmlExport_PositionPath(benchmark::State& state) { export_flight(state, false); }
void BM_KmlExport_FootprintPath(benchmark::State& state) { export_flight(state, true); }
BENCHMARK(BM_KmlExport_PositionPath)->Arg(3000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_KmlExport_FootprintPath)->Arg(3000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

std::vector<PlaneXY> strip_points(int n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5);
  const int strips = std::max(1, static_cast<int>(std::sqrt(n / 3.0)));
  std::vector<PlaneXY> pts;
  for (int i = 0; i < n; ++i) pts.push_back({(i / strips) * 25.0 + jitter(rng), (i % strips) * 60.0 + jitter(rng)});
  return pts;
}

void BM_ConcaveHull_Fast(benchmark::State& state) {
  const auto pts = strip_points(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detail::_concave_hull(pts, 60.0));
}
void BM_ConcaveHull_Plain(benchmark::State& state) {
  const auto pts = strip_points(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detail::_concave_hull_plain(pts, 60.0));
}
BENCHMARK(BM_ConcaveHull_Fast)->Arg(300)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConcaveHull_Plain)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
