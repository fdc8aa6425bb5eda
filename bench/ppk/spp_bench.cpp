// Single point positioning per epoch on a 30-satellite, five-constellation epoch: the first
// epoch of the real static Septentrio rover (GPS, GLONASS, Galileo, BeiDou, QZSS), cut to its
// first 30 satellites with a pseudorange. Cold start (from the earth's centre) and warm start
// (from the previous solution, as the filter calls it).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

struct Input {
  NavData nav;
  EpochObs epoch;
  bool ok = false;
};

const Input& input() {
  static const Input in = [] {
    Input r;
    const fs::path dir = fs::path(TRV_SHARED_DATA_DIR) / "ppk/septentrio-1m-static";
    if (!fs::exists(dir)) return r;
    r.nav = read_nav(dir / "base.nav");
    ObsReader reader(dir / "rover.obs");
    for (const EpochObs& e : reader.epochs()) {
      r.epoch.time = e.time;
      for (const SatObs& s : e.sats) {
        if (r.epoch.nsats() >= 30) break;
        if (select_code(s.sat.sys, e.obs_of(s))) r.epoch.add_sat(s.sat, e.obs_of(s));
      }
      break;
    }
    r.ok = r.epoch.nsats() == 30;
    return r;
  }();
  return in;
}

void BM_SolveSpp30Cold(benchmark::State& state) {
  const Input& in = input();
  if (!in.ok) {
    state.SkipWithError("shared data folder absent");
    return;
  }
  SppSolution s;
  for (auto _ : state) {
    s = solve_spp(in.epoch, in.nav);
    benchmark::DoNotOptimize(s.position);
  }
  state.counters["nsats"] = s.nsats;
  state.counters["valid"] = s.valid;
}
BENCHMARK(BM_SolveSpp30Cold)->Unit(benchmark::kMicrosecond);

void BM_SolveSpp30Warm(benchmark::State& state) {
  const Input& in = input();
  if (!in.ok) {
    state.SkipWithError("shared data folder absent");
    return;
  }
  const Vec3 start = solve_spp(in.epoch, in.nav).position;
  SppSolution s;
  for (auto _ : state) {
    s = solve_spp(in.epoch, in.nav, start);
    benchmark::DoNotOptimize(s.position);
  }
  state.counters["nsats"] = s.nsats;
}
BENCHMARK(BM_SolveSpp30Warm)->Unit(benchmark::kMicrosecond);

}  // namespace
