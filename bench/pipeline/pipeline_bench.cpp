// Whole-job timing: three 20-minute flights logged at 5 Hz against one 1 Hz base, solved in
// worker processes side by side and then one after the other in the calling process. The
// survey is generated once under the temporary folder and reused by later runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/coords.h"
#include "i18n/translator.h"
#include "pipeline/pipeline.h"
#include "synthetic/scenario.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

constexpr int kFlights = 3;

struct Survey {
  fs::path root;
  Vec3 base_pos;
};

const Survey& survey() {
  static const Survey s = [] {
    Survey out;
    out.base_pos = geodetic_to_ecef(synthetic::BASE_LAT_DEG * DEG2RAD, synthetic::BASE_LON_DEG * DEG2RAD,
                                    synthetic::BASE_HEIGHT);
    out.root = fs::temp_directory_path() / "trv_bench_survey_3x20min";
    synthetic::ScenarioParams p;
    p.duration = 1200.0;
    p.interval = 0.2;
    p.base_interval = 1.0;
    p.event_spacing = 2.0;
    for (int k = 0; k < kFlights; ++k) {
      const fs::path dir = out.root / fmt::format("flight_{}", k + 1);
      p.seed = 7 + 100 * static_cast<std::uint64_t>(k);
      if (!fs::exists(dir / "FLIGHT_Timestamp.MRK")) synthetic::generate(dir, p);
    }
    return out;
  }();
  return s;
}

MultiJob make_job(const std::string& out) {
  const Survey& s = survey();
  MultiJob j;
  for (int k = 0; k < kFlights; ++k) {
    const fs::path dir = s.root / fmt::format("flight_{}", k + 1);
    FlightSpec f;
    f.name = fmt::format("flight_{}", k + 1);
    f.rover_obs = dir / "ROVER.obs";
    f.base_obs = s.root / "flight_1" / "BASE.obs";
    f.mrk_files = {dir / "FLIGHT_Timestamp.MRK"};
    f.base_marker_ecef = s.base_pos;
    j.flights.push_back(std::move(f));
  }
  j.nav_files = {s.root / "flight_1" / "BRDC.nav"};
  j.output_dir = s.root / out;
  j.engine.systems = "G";
  j.ortho_preview = false;
  return j;
}

void run_job(benchmark::State& state, int max_processes) {
  (void)survey();
  set_pipeline_hooks({.raw_converter = {}, .max_processes = max_processes,
#ifdef TRV_TREVANA_EXE
                      .worker_executable = TRV_TREVANA_EXE
#else
                      .worker_executable = {}
#endif
  });
  Translator tr;
  std::size_t fixed = 0;
  for (auto _ : state) {
    const fs::path out = survey().root / "out";
    fs::remove_all(out);
    MultiJob job = make_job("out");
    const MultiResult r = run_pipeline(job, tr, {});
    fixed = r.counts.n[0];
    benchmark::DoNotOptimize(r.flights.size());
  }
  state.counters["fixed_epochs"] = static_cast<double>(fixed);
  set_pipeline_hooks({});
}

// One worker process per flight, as many at once as there are CPUs.
void BM_ThreeFlightsParallel(benchmark::State& state) { run_job(state, 0); }
// The same job with the flights solved one after the other in the calling process.
void BM_ThreeFlightsSequential(benchmark::State& state) { run_job(state, 1); }

BENCHMARK(BM_ThreeFlightsParallel)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ThreeFlightsSequential)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
