// Diagnostics of a half-hour flight at 5 Hz with GPS and Galileo (9 000 epochs) against the
// flight's own solve on the same data. Two variants: satellites kept from 0 degrees up (about
// 16 per epoch), and a dense one that also keeps satellites down to -35 degrees (about 30 per
// epoch, below-horizon ones included: physically too many, but it loads the per-satellite
// bookkeeping the way a four-constellation receiver does; the solve drops them by its mask). The solve runs once (it is the expensive part by far); the diagnostics are timed
// by the benchmark loop. Both are measured in thread CPU time, so a busy machine does not skew
// the ratio; the counters give the solve time and the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <filesystem>
#include <map>

#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "report/diagnostics.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

// CPU seconds of the calling thread.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Flight {
  std::vector<EpochObs> rovers;
  std::vector<SolutionEpoch> solutions;
  NavData nav;
  Vec3 base = Vec3::Zero();
  double read_s = 0.0;   // reading both observation files
  double solve_s = 0.0;  // forward and backward pass and the merge
  double mean_sats = 0.0;
};

Flight make_flight(double visibility_deg) {
  {
    Flight out;
    const fs::path dir = fs::temp_directory_path() / ("trv_bench_report_" + std::to_string(::getpid()));
    synthetic::ScenarioParams p;
    p.interval = 0.2;
    p.duration = 1800.0;
    p.galileo = true;
    p.visibility_elevation_deg = visibility_deg;
    const synthetic::Scenario sc = synthetic::generate(dir, p);
    out.base = sc.base_pos;
    const double t0 = cpu_now();
    ObsReader rr(dir / "ROVER.obs"), br(dir / "BASE.obs");
    out.rovers = rr.read_all();
    const std::vector<EpochObs> bases = br.read_all();
    out.nav = read_nav_files({dir / "BRDC.nav"});
    const double t1 = cpu_now();
    PPKEngine engine(out.nav, out.base);
    auto [fwd, bwd] = engine._run_forward_backward_sequential(out.rovers, bases, br.header().interval.value_or(1.0));
    out.solutions = merge_passes(fwd, bwd);
    const double t2 = cpu_now();
    out.read_s = t1 - t0;
    out.solve_s = t2 - t1;
    double n = 0;
    for (const auto& e : out.rovers) n += static_cast<double>(e.nsats());
    out.mean_sats = out.rovers.empty() ? 0.0 : n / static_cast<double>(out.rovers.size());
    fs::remove_all(dir);
    return out;
  }
}

const Flight& flight(int visibility_deg) {
  static std::map<int, Flight> cache;
  auto it = cache.find(visibility_deg);
  if (it == cache.end()) it = cache.emplace(visibility_deg, make_flight(visibility_deg)).first;
  return it->second;
}

void BM_CollectDiagnostics(benchmark::State& state) {
  const Flight& f = flight(static_cast<int>(state.range(0)));
  double seconds = 0.0;
  for (auto _ : state) {
    const double t0 = cpu_now();
    Diagnostics d = collect_diagnostics(f.rovers, f.solutions, f.nav, f.base, "GREC");
    seconds += cpu_now() - t0;
    benchmark::DoNotOptimize(d);
  }
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["epochs"] = static_cast<double>(f.solutions.size());
  state.counters["mean_sats"] = f.mean_sats;
  state.counters["solve_s"] = f.solve_s;
  state.counters["read_s"] = f.read_s;
  state.counters["diag_over_solve"] = f.solve_s > 0 ? per_run / f.solve_s : 0.0;
}
BENCHMARK(BM_CollectDiagnostics)->Arg(0)->Arg(-35)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
