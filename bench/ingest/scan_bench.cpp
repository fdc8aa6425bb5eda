// Scanning a large survey folder: 5 flights of 1000 (empty) photos each with their trigger
// files and rover files, beside a 200 MB base observation file whose header lacks the last
// epoch (so the scan has to find it in the file's tail) and a second large base whose header
// lacks both times. The inputs are generated once under /tmp (TRV_BENCH_DIR overrides).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/gps_time.h"
#include "core/log.h"
#include "ingest/flights.h"
#include "ingest/scan.h"

namespace {

namespace fs = std::filesystem;

// The generated inputs are kept between runs, so a change to these sizes takes effect only once
// the survey folder or its done marker is deleted.
constexpr int kFlights = 5;
constexpr int kPhotosPerFlight = 1000;
constexpr std::uintmax_t kBaseBytes = 200ull * 1000 * 1000;

// The survey subfolder keeps the cleanup in ensure_inputs, which deletes this whole path, away
// from anything else in the chosen directory.
fs::path bench_root() {
  const char* env = std::getenv("TRV_BENCH_DIR");
  return fs::path(env ? env : "/tmp/trv_bench_ingest") / "survey";
}

// RINEX header labels start in column 61, so content is padded to 60 characters. Padding doesn't
// truncate: longer content would push the label out of place.
std::string header_line(const std::string& content, const std::string& label) {
  return fmt::format("{:<60}{}\n", content, label);
}

// A version-3 observation file of 1 Hz epochs with 30 GPS/Galileo satellites, written until it
// reaches `bytes`. Returns the number of epochs.
long write_obs(const fs::path& path, std::uintmax_t bytes, bool first_in_header, const std::string& marker) {
  std::ofstream out(path, std::ios::binary);
  std::string h;
  h += header_line("     3.04           OBSERVATION DATA    M", "RINEX VERSION / TYPE");
  h += header_line(marker, "MARKER NAME");
  h += header_line("G    4 C1C L1C C2W L2W", "SYS / # / OBS TYPES");
  h += header_line("E    4 C1C L1C C5Q L5Q", "SYS / # / OBS TYPES");
  h += header_line("     1.000", "INTERVAL");
  // No last-epoch line is ever written, so that time can come only from the records.
  if (first_in_header) h += header_line("  2024     5     1     0     0    0.0000000     GPS", "TIME OF FIRST OBS");
  h += header_line("", "END OF HEADER");
  out << h;
  std::uintmax_t written = h.size();
  // The satellite block is built once and repeated for every epoch; only the epoch line changes.
  // Index 15 gives G15, index 16 gives E01.
  std::string sats;
  for (int i = 1; i <= 30; ++i) {
    sats += fmt::format("{}{:02d}  2{:07d}.123 7 1{:08d}.456 7  2{:07d}.789 6 1{:08d}.012 6\n", i <= 15 ? 'G' : 'E',
                        i <= 15 ? i : i - 15, i * 1000, i * 7000, i * 1100, i * 7100);
  }
  long n = 0;
  for (; written < bytes; ++n) {
    // Epoch n is n seconds after midnight on 1 May: n = 90061 gives day 2, 01:01:01. The month is
    // fixed, so a file must stay under 31 days. An epoch takes 2076 bytes, so the 200 MB base
    // holds about 96,300 and runs into day 2.
    const long s = n % 60, m = (n / 60) % 60, hr = (n / 3600) % 24, d = 1 + n / 86400;
    const std::string e = fmt::format("> 2024 05 {:02d} {:02d} {:02d} {:02d}.0000000  0 30\n", d, hr, m, s);
    out << e << sats;
    written += e.size() + sats.size();
  }
  return n;
}

void ensure_inputs() {
  static bool done = false;
  if (done) return;
  const fs::path root = bench_root();
  const fs::path base = root / "rinex" / "BASE.26O";
  std::error_code ec;
  // The marker file is written last, so a generation that was interrupted is wiped and started
  // again instead of being measured half complete.
  if (!fs::exists(root / "done", ec)) {
    fs::remove_all(root, ec);
    fs::create_directories(root / "rinex");
    write_obs(base, kBaseBytes, true, "BASE");
    write_obs(root / "rinex" / "REF2.26O", kBaseBytes / 4, false, "REF2");
    for (int f = 1; f <= kFlights; ++f) {
      const fs::path dir = root / fmt::format("F{}", f);
      fs::create_directories(dir);
      // Opening the temporary stream creates an empty file, which is closed at once.
      for (int p = 1; p <= kPhotosPerFlight; ++p) std::ofstream(dir / fmt::format("DJI_{:04d}.JPG", p));
      std::ofstream(dir / fmt::format("F{}_Timestamp.MRK", f)) << "1\t345600.000000\t[2312]\t0,N\t0,E\t0,V\n";
      // About 960 epochs, or 16 minutes, starting at the same second as both bases and so inside
      // their time spans.
      write_obs(dir / fmt::format("F{}.26O", f), 2'000'000, true, "DRONE");
    }
    std::ofstream(root / "done") << "ok\n";
  }
  done = true;
}

void BM_ScanAndGroupSurvey(benchmark::State& state) {
  ensure_inputs();
  trv::setup_logging_headless();
  std::size_t photos = 0, flights = 0, paired = 0;
  // Scanning, grouping and pairing are all timed. The counts are overwritten in each pass, so the
  // counters show the last pass and not a sum.
  for (auto _ : state) {
    const auto folder = trv::scan_folder(bench_root());
    auto groups = trv::group_flights({folder});
    photos = folder.photos.size();
    flights = groups.flights.size();
    paired = 0;
    for (auto& f : groups.flights) paired += trv::pair_flight_to_base(f, groups.bases).has_value();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["photos"] = static_cast<double>(photos);
  state.counters["flights"] = static_cast<double>(flights);
  state.counters["paired"] = static_cast<double>(paired);
}
BENCHMARK(BM_ScanAndGroupSurvey)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_InspectLargeBase(benchmark::State& state) {
  ensure_inputs();
  const fs::path base = bench_root() / "rinex" / (state.range(0) ? "REF2.26O" : "BASE.26O");
  for (auto _ : state) {
    const auto f = trv::inspect_rinex(base, trv::FileKind::RINEX_OBS);
    // A missing last epoch is reported as an error, so a quick failure can't pass for a fast tail
    // search.
    if (!f.time_last) state.SkipWithError("no last epoch");
    benchmark::DoNotOptimize(f);
  }
  state.SetLabel(state.range(0) ? "50 MB, no times in header" : "200 MB, no last time in header");
}
BENCHMARK(BM_InspectLargeBase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
