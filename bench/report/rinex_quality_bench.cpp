// The RINEX quality check on a large observation file (about 200 MB: 30 satellites, GPS and
// Galileo, two frequencies with code, phase and SNR, at 10 Hz for about two hours) against a
// bare line count of the same file, the `wc -l` floor. Pseudoranges and phases follow the real
// broadcast orbits of the Septentrio pair's navigation file from a fixed station, so the single
// point solves converge and the multipath arcs run as on real data; 1 satellite-epoch in 400
// carries a loss-of-lock flag. The file is generated once into the temporary folder and reused.
//
// Counters: epochs, MB, peak resident memory of the process (MB, after the analysis) and the
// analysis figures that show the pass did its work (DOP samples, multipath samples).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "ppk/orbits.h"
#include "report/rinex_quality.h"
#include "rinex/nav.h"

namespace {

namespace fs = std::filesystem;
using namespace trv;

constexpr std::uint64_t kMinBytes = 200ull * 1024 * 1024;
constexpr double kRate = 10.0;  // Hz

const fs::path kNav = fs::path(TRV_SHARED_DATA_DIR) / "ppk/septentrio-1m-static/base.nav";

std::string pad(std::string s, std::size_t n) {
  s.resize(std::max(n, s.size()), ' ');
  return s;
}

fs::path bench_file() {
  const fs::path path = fs::temp_directory_path() / "trv_bench_rinex3_quality_30sats_dualfreq_10hz.rnx";
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) >= kMinBytes) return path;
  if (!fs::exists(kNav, ec)) return {};
  const NavData nav = read_nav(kNav);

  const Vec3 station(-3817680.7270, 3562839.5216, 3650159.2407);
  const GPSTime t0 = GPSTime::from_datetime(make_calendar(2024, 6, 24, 8, 20));
  // The satellites of the pool, highest first at the start; 15 GPS and 15 Galileo at most.
  std::vector<std::pair<double, SatId>> ranked;
  for (const auto& [sat, list] : nav.kepler) {
    if (sat.sys != 'G' && sat.sys != 'E') continue;
    const auto st = satellite_state(nav, sat, t0);
    if (!st) continue;
    ranked.emplace_back(elevation_azimuth(station, st->pos).elevation, sat);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SatId> sats;
  int ng = 0, ne = 0;
  for (const auto& [el, sat] : ranked) {
    int& n = sat.sys == 'G' ? ng : ne;
    if (n < 15) {
      sats.push_back(sat);
      ++n;
    }
  }

  const fs::path tmp = fs::path(path.string() + ".part");
  std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
  if (f == nullptr) return {};
  std::string h;
  h += pad("     3.04           OBSERVATION DATA    M", 60) + "RINEX VERSION / TYPE\n";
  h += pad("benchgen", 60) + "PGM / RUN BY / DATE\n";
  h += pad("BENCH", 60) + "MARKER NAME\n";
  h += pad(fmt::format("{:14.4f}{:14.4f}{:14.4f}", station.x(), station.y(), station.z()), 60) +
       "APPROX POSITION XYZ\n";
  h += pad("G    6 C1C L1C S1C C2W L2W S2W", 60) + "SYS / # / OBS TYPES\n";
  h += pad("E    6 C1C L1C S1C C5Q L5Q S5Q", 60) + "SYS / # / OBS TYPES\n";
  h += pad("     0.100", 60) + "INTERVAL\n";
  h += pad("  2024     6    24     8    20    0.0000000     GPS", 60) + "TIME OF FIRST OBS\n";
  h += pad("", 60) + "END OF HEADER\n";
  std::fwrite(h.data(), 1, h.size(), f);

  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x % 1000000) * 1e-6;  // [0, 1)
  };
  std::uint64_t written = h.size();
  fmt::memory_buffer buf;
  std::vector<double> range(sats.size());
  for (long k = 0; written + buf.size() < kMinBytes; ++k) {
    const double dt = static_cast<double>(k) / kRate;
    const GPSTime t = t0.add_seconds(dt);
    // Geometry once per second; linear in between is far below the code noise.
    if (k % static_cast<long>(kRate) == 0) {
      for (std::size_t s = 0; s < sats.size(); ++s) {
        const auto st = satellite_state(nav, sats[s], t);
        range[s] = st ? (st->pos - station).norm() - CLIGHT * st->clock : 0.0;
      }
    }
    // The whole file stays within the day it starts: 08:20 plus about two hours.
    const double of_day = 8 * 3600.0 + 20 * 60.0 + dt;
    const int hh = static_cast<int>(of_day / 3600.0);
    const int mm = static_cast<int>((of_day - hh * 3600.0) / 60.0);
    fmt::format_to(std::back_inserter(buf), "> 2024 06 24 {:02d} {:02d} {:10.7f}  0 {:2d}\n", hh, mm,
                   of_day - hh * 3600.0 - mm * 60.0, sats.size());
    for (std::size_t s = 0; s < sats.size(); ++s) {
      const char band2 = sats[s].sys == 'G' ? '2' : '5';
      const double lam1 = wavelength(sats[s].sys, '1'), lam2 = wavelength(sats[s].sys, band2);
      const double r = range[s] > 0 ? range[s] : 2.2e7;
      const double p1 = r + (rnd() - 0.5) * 0.8, p2 = r + (rnd() - 0.5) * 0.8;
      const double l1 = r / lam1 + 1000.0 + (rnd() - 0.5) * 0.02, l2 = r / lam2 - 700.0 + (rnd() - 0.5) * 0.02;
      const double snr = 38.0 + 10.0 * rnd();
      const char lli = rnd() < 0.0025 ? '1' : ' ';
      fmt::format_to(std::back_inserter(buf), "{}{:14.3f}  {:14.3f}{} {:14.3f}  {:14.3f}  {:14.3f}{} {:14.3f}  \n",
                     sats[s].to_string(), p1, l1, lli, snr, p2, l2, lli, snr - 3.0);
    }
    if (buf.size() > (1u << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      written += buf.size();
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  fs::rename(tmp, path, ec);
  return path;
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_AnalyzeRinex(benchmark::State& state) {
  const fs::path path = bench_file();
  if (path.empty()) {
    state.SkipWithError("no navigation file in the shared data folder, or cannot write the benchmark file");
    return;
  }
  const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
  RinexQuality q;
  for (auto _ : state) {
    q = analyze_rinex(path, {kNav});
    benchmark::DoNotOptimize(q.n_epochs);
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["epochs"] = q.n_epochs;
  state.counters["MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["dop_samples"] = q.dop_samples;
  state.counters["mp_samples"] = q.mp_samples;
  state.counters["pdop_mean"] = q.pdop_mean.value_or(0.0);
  state.counters["mp_rms_m"] = q.multipath_rms.value_or(0.0);
}
BENCHMARK(BM_AnalyzeRinex)->Unit(benchmark::kMillisecond)->Iterations(3);

// The report of the same analysis (charts are drawn from at most about 2500 epochs).
void BM_RinexReport(benchmark::State& state) {
  const fs::path path = bench_file();
  if (path.empty()) {
    state.SkipWithError("no benchmark file");
    return;
  }
  const RinexQuality q = analyze_rinex(path, {kNav});
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string html = render_rinex_report(q, "tr");
    size = html.size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["html_kB"] = static_cast<double>(size) / 1024.0;
}
BENCHMARK(BM_RinexReport)->Unit(benchmark::kMillisecond)->Iterations(3);

// A bare newline count with large reads, what `wc -l` does.
void BM_NewlineCount(benchmark::State& state) {
  const fs::path path = bench_file();
  if (path.empty()) {
    state.SkipWithError("no benchmark file");
    return;
  }
  const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    std::int64_t lines = 0;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      const char* p = buf.data();
      const char* e = p + n;
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)))) != nullptr) {
        ++lines;
        ++p;
      }
    }
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_NewlineCount)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
