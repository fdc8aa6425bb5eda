// Forward + backward PPK on real multi-constellation pairs from the shared data folder, beside
// RTKLIB's rnx2rtkp (kinematic, combined forward/backward, continuous AR, ratio 1.5, mask 10
// degrees, same systems and frequencies, base at the same coordinates) on the same files.
// Benchmarks skip when the data or rnx2rtkp are missing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>

#include "core/coords.h"
#include "bench/ppk/child_cpu.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

// One rover/base/navigation set. base_pos goes both to PPKEngine and to the -r option of rnx2rtkp,
// so changing it here keeps the two solvers on the same base coordinates.
struct Pair {
  const char* folder;
  const char* rover;
  const char* base;
  const char* nav;
  Vec3 base_pos;
  const char* rtklib_systems;  // rnx2rtkp -sys list matching the engine's default systems
};

// Only the angles are converted to radians; the height passes through unchanged.
Vec3 llh_deg(double lat, double lon, double h) { return geodetic_to_ecef(lat * DEG2RAD, lon * DEG2RAD, h); }

// GPS, GLONASS, Galileo, BeiDou and QZSS on three frequencies: about 40 satellites per epoch.
const Pair kSeptentrio{"septentrio-1m-static", "rover.obs", "base.obs", "base.nav",
                       llh_deg(35.134707705, 136.977577939, 104.853), "G,R,E,C"};
// GPS, Galileo and QZSS over a 5.3 km baseline.
const Pair kCssr{"cssr-static-2021-078", "SEPT078M1.21O", "3034078M1.21O", "SEPT078M.21P",
                 Vec3(-3959400.631, 3385704.533, 3667523.111), "G,E"};

struct Loaded {
  fs::path dir;
  std::vector<EpochObs> rovers, bases;
  NavData nav;
  double base_interval = 1.0;
  double sats_per_epoch = 0.0;
};

// Gives nullopt when the rover or base file is absent, which the benchmarks turn into a skip.
std::optional<Loaded> load(const Pair& p) {
  Loaded l;
  l.dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk" / p.folder;
  if (!fs::exists(l.dir / p.rover) || !fs::exists(l.dir / p.base)) return std::nullopt;
  ObsReader rr(l.dir / p.rover), br(l.dir / p.base);
  l.rovers = rr.read_all();
  l.bases = br.read_all();
  // The interval is optional in the header; 1 s is assumed when it is absent.
  l.base_interval = br.header().interval.value_or(1.0);
  l.nav = read_nav_files({l.dir / p.nav});
  return l;
}

// The first call loads both pairs, whichever one is asked for, and later calls share them for the
// life of the process. The choice is made by address, not content: p must refer to kSeptentrio or
// kCssr itself, since a copy of kSeptentrio would get the other data set.
const Loaded* loaded(const Pair& p) {
  static std::optional<Loaded> sep = load(kSeptentrio), cssr = load(kCssr);
  const auto& l = &p == &kSeptentrio ? sep : cssr;
  return l ? &*l : nullptr;
}

void BM_RealForwardBackward(benchmark::State& state, const Pair* p) {
  const Loaded* l = loaded(*p);
  if (!l) {
    state.SkipWithError("shared data not present");
    return;
  }
  std::vector<SolutionEpoch> merged;
  for (auto _ : state) {
    // Built anew in each iteration, so no run starts from the filter state of the one before; the
    // construction is part of the timed work.
    PPKEngine eng(l->nav, p->base_pos);
    auto [fwd, bwd] = eng._run_forward_backward_sequential(l->rovers, l->bases, l->base_interval);
    merged = merge_passes(fwd, bwd);
    benchmark::DoNotOptimize(merged.data());
  }
  int fixed = 0;
  double sats = 0.0;
  for (const auto& s : merged) {
    fixed += s.status == SolutionStatus::FIXED;
    sats += s.nsats;
  }
  // The rates count rover epochs, while the two averages below divide by the merged solutions,
  // whose number may differ.
  const double n = static_cast<double>(l->rovers.size());
  state.counters["epochs"] = n;
  state.counters["epochs_per_s"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["fixed_pct"] = merged.empty() ? 0.0 : 100.0 * fixed / static_cast<double>(merged.size());
  state.counters["dd_sats_mean"] = merged.empty() ? 0.0 : sats / static_cast<double>(merged.size());
}
BENCHMARK_CAPTURE(BM_RealForwardBackward, septentrio, &kSeptentrio)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_RealForwardBackward, cssr, &kCssr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The tool is looked for before the data, so a machine without it skips without reading the
// observation files.
void BM_RealRnx2rtkpCombined(benchmark::State& state, const Pair* p) {
  if (std::system("command -v rnx2rtkp >/dev/null 2>&1") != 0) {
    state.SkipWithError("rnx2rtkp not installed");
    return;
  }
  const Loaded* l = loaded(*p);
  if (!l) {
    state.SkipWithError("shared data not present");
    return;
  }
  // Named after the pair's folder, so the two pairs do not overwrite each other's output.
  const fs::path out = fs::temp_directory_path() / fmt::format("trv_bench_rtklib_{}.pos", p->folder);
  const std::string cmd = fmt::format(
      "rnx2rtkp -p 2 -m 10 -v 1.5 -c -f 3 -sys {} -e -r {:.4f} {:.4f} {:.4f} -o '{}' '{}' '{}' '{}' >/dev/null 2>&1",
      p->rtklib_systems, p->base_pos.x(), p->base_pos.y(), p->base_pos.z(), out.string(),
      (l->dir / p->rover).string(), (l->dir / p->base).string(), (l->dir / p->nav).string());
  // The children's time accumulates over the whole process, including the probe above and earlier
  // benchmarks, so only the difference from this reading belongs to the runs below.
  const double cpu0 = trv::bench::children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("rnx2rtkp failed");
      return;
    }
  }
  // The difference is in seconds: 12 s over 1 iteration is reported as 12000 ms. std::system waits
  // for its child, so the finished runs are already counted.
  state.counters["child_cpu_ms_per_run"] = 1000.0 * (trv::bench::children_cpu_seconds() - cpu0) / static_cast<double>(state.iterations());
  state.counters["epochs"] = static_cast<double>(l->rovers.size());
}
BENCHMARK_CAPTURE(BM_RealRnx2rtkpCombined, septentrio, &kSeptentrio)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_RealRnx2rtkpCombined, cssr, &kCssr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
