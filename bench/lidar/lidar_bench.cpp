// Correction of a 30-minute 200 Hz RPOS trajectory (360 000 records) against a 5 Hz PPK track
// (9 000 epochs): coarse lever pass, final drift fit with 1 800 knots, all records rewritten;
// once into a new copy and once in place.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lidar/lidar.h"

namespace {

struct Input {
  std::vector<trv::RposRecord> records;
  std::vector<double> t;
  std::vector<trv::Vec3> ecef;
  std::vector<std::uint8_t> ok;
};

// Lawn-mower flight: 200 m legs at 8 m/s joined by half turns, a slow drift, a 0.3 m lever.
trv::Vec3 enu_at(double tau, trv::Vec3* fwd) {
  const double leg = 25.0, turn = 10.0, period = leg + turn;
  const int k = static_cast<int>(std::floor(tau / period));
  const double u = tau - k * period;
  const double dir = (k % 2 == 0) ? 1.0 : -1.0;
  const double north0 = 40.0 * k;
  if (u < leg) {
    *fwd = trv::Vec3(dir, 0.0, 0.0);
    return {dir * (u * 8.0 - 100.0), north0, 80.0};
  }
  const double a = std::numbers::pi * (u - leg) / turn;
  *fwd = trv::Vec3(dir * std::cos(a), std::sin(a), 0.0);
  return {dir * (100.0 + 20.0 * std::sin(a)), north0 + 20.0 - 20.0 * std::cos(a), 80.0};
}

const Input& input() {
  static const Input in = [] {
    Input in;
    const double lat0 = 39.45, lon0 = 27.88;
    const double rl = lat0 * std::numbers::pi / 180.0, rn = lon0 * std::numbers::pi / 180.0;
    const trv::Vec3 base = trv::detail::_geodetic_to_ecef(lat0, lon0, 120.0);
    in.records.reserve(360000);
    for (int i = 0; i < 360000; ++i) {
      const double tau = i / 200.0;
      trv::Vec3 fwd;
      const trv::Vec3 enu = enu_at(tau, &fwd) - trv::Vec3(0.3 + 1e-4 * tau, -0.2, 5.0);
      const trv::Vec3 g = trv::detail::_ecef_to_geodetic(base + trv::enu_to_ecef(enu, rl, rn));
      trv::RposRecord r;
      r.week = 2331;
      r.sow = 18000.0 + tau;
      r.lat = g.x();
      r.lon = g.y();
      r.height = g.z() - 200.0;
      r.qw = 1.0;
      in.records.push_back(r);
    }
    for (int i = 0; i < 9000; ++i) {
      const double tau = i / 5.0;
      trv::Vec3 fwd;
      trv::Vec3 enu = enu_at(tau, &fwd);
      enu += 0.3 * fwd;
      in.t.push_back(2331 * 604800.0 + 18000.0 + tau);
      in.ecef.push_back(base + trv::enu_to_ecef(enu, rl, rn));
      in.ok.push_back(1);
    }
    return in;
  }();
  return in;
}

void BM_CorrectTrajectory30min200Hz(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    auto res = trv::correct_trajectory(in.records, in.t, in.ecef, in.ok);
    benchmark::DoNotOptimize(res.records.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.records.size()));
}
BENCHMARK(BM_CorrectTrajectory30min200Hz)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same correction on the caller's records (no 86 MB result copy), as the geotagging step runs it.
void BM_CorrectTrajectoryInPlace30min200Hz(benchmark::State& state) {
  const Input& in = input();
  std::vector<trv::RposRecord> work;
  for (auto _ : state) {
    state.PauseTiming();
    work.assign(in.records.begin(), in.records.end());
    state.ResumeTiming();
    const trv::CorrectionStats st = trv::correct_trajectory_in_place(work, in.t, in.ecef, in.ok);
    benchmark::DoNotOptimize(st.origin_h_ell);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(in.records.size()));
}
BENCHMARK(BM_CorrectTrajectoryInPlace30min200Hz)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
