// Navigation reading speed on the full-day RINEX 4.00 multi-GNSS broadcast file (about 20 000
// ephemeris records of seven systems with STO/EOP/ION records between them), decompressed once
// into the temporary folder; and satellite selection plus orbit evaluation from that pool,
// where the per-satellite lists are longest (Galileo ~225, SBAS ~1000 records a day).
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ppk/orbits.h"
#include "rinex/nav.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

const fs::path kSource = fs::path(TRV_SHARED_DATA_DIR) / "rinex/navsolutions/NAV/V4/BRD400DLR_S_20230710000_01D_MN.rnx.gz";

// The decompressed file, or an empty path when the shared data is absent.
fs::path full_day_file() {
  static const fs::path path = [] {
    if (!fs::exists(kSource)) return fs::path();
    const fs::path out = fs::temp_directory_path() / "trv_bench_BRD400DLR_S_20230710000_01D_MN.rnx";
    if (fs::exists(out)) return out;
    gzFile in = gzopen(kSource.string().c_str(), "rb");
    std::ofstream dst(out, std::ios::binary);
    char buf[1 << 16];
    int n = 0;
    while ((n = gzread(in, buf, sizeof buf)) > 0) dst.write(buf, n);
    gzclose(in);
    return out;
  }();
  return path;
}

std::size_t record_count(const NavData& nav) {
  std::size_t n = 0;
  for (const auto& [s, l] : nav.kepler) n += l.size();
  for (const auto& [s, l] : nav.glonass) n += l.size();
  return n;
}

void BM_ReadFullDayV4(benchmark::State& state) {
  const fs::path file = full_day_file();
  if (file.empty()) {
    state.SkipWithError("shared data folder absent");
    return;
  }
  std::size_t records = 0;
  for (auto _ : state) {
    const NavData nav = read_nav(file);
    records = record_count(nav);
    benchmark::DoNotOptimize(records);
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_ReadFullDayV4)->Unit(benchmark::kMillisecond);

// One epoch's worth of transmit states: every satellite of the pool at 12:00.
void BM_TransmitStatesAllSatellites(benchmark::State& state) {
  const fs::path file = full_day_file();
  if (file.empty()) {
    state.SkipWithError("shared data folder absent");
    return;
  }
  const NavData nav = read_nav(file);
  std::vector<SatId> sats;
  for (const auto& [s, l] : nav.kepler) sats.push_back(s);
  for (const auto& [s, l] : nav.glonass) sats.push_back(s);
  const GPSTime t = GPSTime::from_week_tow(2253, 43200.0);
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const SatId& s : sats) found += transmit_state(nav, s, t, 2.2e7).has_value();
    benchmark::DoNotOptimize(found);
  }
  state.counters["satellites"] = static_cast<double>(sats.size());
  state.counters["with_state"] = static_cast<double>(found);
}
BENCHMARK(BM_TransmitStatesAllSatellites)->Unit(benchmark::kMicrosecond);

}  // namespace
