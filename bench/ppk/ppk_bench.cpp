// Forward + backward PPK processing speed on a generated 30-minute 5 Hz flight (9 001 rover
// epochs, GPS plus a Galileo-like constellation, satellites from 10 degrees), and the same
// files through RTKLIB's rnx2rtkp in combined forward/backward mode for comparison.
//
// The scenario is written once into the temporary folder and reused by later runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "bench/ppk/child_cpu.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

struct Flight {
  fs::path dir;
  Vec3 base_pos;
  std::vector<EpochObs> rovers, bases;
  NavData nav;
  double base_interval = 1.0;
};

const Flight& flight() {
  static const Flight f = [] {
    Flight fl;
    synthetic::ScenarioParams p;
    p.duration = 1800.0;
    p.interval = 0.2;
    p.galileo = true;
    p.visibility_elevation_deg = 10.0;
    fl.dir = fs::temp_directory_path() / "trv_bench_ppk_1800s_5hz_ge";
    if (!fs::exists(fl.dir / "ROVER.obs") || !fs::exists(fl.dir / "BASE.obs") || !fs::exists(fl.dir / "BRDC.nav")) {
      fs::remove_all(fl.dir);
      fl.base_pos = synthetic::generate(fl.dir, p).base_pos;
    } else {
      fl.base_pos = geodetic_to_ecef(synthetic::BASE_LAT_DEG * DEG2RAD, synthetic::BASE_LON_DEG * DEG2RAD,
                                     synthetic::BASE_HEIGHT);
    }
    ObsReader rr(fl.dir / "ROVER.obs"), br(fl.dir / "BASE.obs");
    fl.rovers = rr.read_all();
    fl.bases = br.read_all();
    fl.base_interval = br.header().interval.value_or(1.0);
    fl.nav = read_nav(fl.dir / "BRDC.nav");
    return fl;
  }();
  return f;
}

void report(benchmark::State& state, std::size_t epochs, const std::vector<SolutionEpoch>& merged) {
  int fixed = 0;
  for (const auto& s : merged) fixed += s.status == SolutionStatus::FIXED;
  state.counters["epochs"] = static_cast<double>(epochs);
  state.counters["epochs_per_s"] =
      benchmark::Counter(static_cast<double>(epochs), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fixed_pct"] = merged.empty() ? 0.0 : 100.0 * fixed / static_cast<double>(merged.size());
}

// Both passes and the merge on epochs already in memory.
void BM_ForwardBackward(benchmark::State& state) {
  const Flight& f = flight();
  std::vector<SolutionEpoch> merged;
  for (auto _ : state) {
    PPKEngine eng(f.nav, f.base_pos);
    auto [fwd, bwd] = eng._run_forward_backward_sequential(f.rovers, f.bases, f.base_interval);
    merged = merge_passes(fwd, bwd);
    benchmark::DoNotOptimize(merged.data());
  }
  report(state, f.rovers.size(), merged);
}
BENCHMARK(BM_ForwardBackward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same including reading the three files, as a command-line solve does.
void BM_ForwardBackwardWithReading(benchmark::State& state) {
  const Flight& f = flight();
  std::vector<SolutionEpoch> merged;
  std::size_t n = 0;
  for (auto _ : state) {
    ObsReader rr(f.dir / "ROVER.obs"), br(f.dir / "BASE.obs");
    const std::vector<EpochObs> rovers = rr.read_all();
    const std::vector<EpochObs> bases = br.read_all();
    const NavData nav = read_nav(f.dir / "BRDC.nav");
    PPKEngine eng(nav, f.base_pos);
    auto [fwd, bwd] = eng._run_forward_backward_sequential(rovers, bases, br.header().interval.value_or(1.0));
    merged = merge_passes(fwd, bwd);
    n = rovers.size();
  }
  report(state, n, merged);
}
BENCHMARK(BM_ForwardBackwardWithReading)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// RTKLIB rnx2rtkp: kinematic, combined forward/backward, ratio 1.5, mask 10 degrees, two
// frequencies, GPS + Galileo, base at its true position. Skipped when rnx2rtkp is missing.
void BM_Rnx2rtkpCombined(benchmark::State& state) {
  if (std::system("command -v rnx2rtkp >/dev/null 2>&1") != 0) {
    state.SkipWithError("rnx2rtkp not installed");
    return;
  }
  const Flight& f = flight();
  const fs::path out = f.dir / "rnx2rtkp.pos";
  const std::string cmd =
      fmt::format("rnx2rtkp -p 2 -m 10 -v 1.5 -c -f 2 -sys G,E -e -r {:.4f} {:.4f} {:.4f} -o '{}' '{}' '{}' '{}' "
                  ">/dev/null 2>&1",
                  f.base_pos.x(), f.base_pos.y(), f.base_pos.z(), out.string(), (f.dir / "ROVER.obs").string(),
                  (f.dir / "BASE.obs").string(), (f.dir / "BRDC.nav").string());
  const double cpu0 = trv::bench::children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("rnx2rtkp failed");
      return;
    }
  }
  state.counters["child_cpu_ms_per_run"] = 1000.0 * (trv::bench::children_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["epochs"] = static_cast<double>(f.rovers.size());
  state.counters["epochs_per_s"] =
      benchmark::Counter(static_cast<double>(f.rovers.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Rnx2rtkpCombined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
