// Streaming speed of the observation reader on a large generated RINEX 3 file (about 230 MB:
// 30 satellites with 4 observables each at 10 Hz), against a bare line count of the same file.
// The file is generated once into the temporary folder and reused.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rinex/line_reader.h"
#include "rinex/obs_reader.h"

namespace {

namespace fs = std::filesystem;

// A file already in the temporary folder that is smaller than this is generated again. The
// generated size has to stay above it, or the reuse test in bench_file would never pass: 110000
// epochs of 2076 bytes each come to about 228 MB, against a limit of about 210 MB.
constexpr std::uint64_t kMinBytes = 200ull * 1024 * 1024;
// At 0.1 s a step this covers 10999.9 s, ending at 03:03:19.9, so the date written as fixed text
// in the epoch lines stays right. Going past 864000 epochs would cross midnight.
constexpr int kEpochs = 110000;

std::string pad(std::string s, std::size_t n) {
  // Taking the larger size keeps a string longer than n whole, where a plain resize would cut it.
  // Header labels must start right after 60 characters.
  s.resize(std::max(n, s.size()), ' ');
  return s;
}

// Returns an empty path when the temporary file cannot be opened for writing.
fs::path bench_file() {
  const fs::path path = fs::temp_directory_path() / "trv_bench_rinex3_30sats_4obs_10hz.rnx";
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) >= kMinBytes) return path;
  // Text goes to a side name first, so an interrupted run leaves no partial file under the name
  // that is looked up for reuse.
  const fs::path tmp = fs::path(path.string() + ".part");
  std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
  if (f == nullptr) return {};
  std::string h;
  h += pad("     3.04           OBSERVATION DATA    M", 60) + "RINEX VERSION / TYPE\n";
  h += pad("benchgen", 60) + "PGM / RUN BY / DATE\n";
  h += pad("BENCH", 60) + "MARKER NAME\n";
  h += pad("  4789028.4701   176610.0133  4195017.0310", 60) + "APPROX POSITION XYZ\n";
  // The order of the four codes must match the order in which the values are written per satellite
  // below: range, phase, Doppler, signal strength.
  for (const char* sys : {"G", "E", "R"}) h += pad(fmt::format("{}    4 C1C L1C D1C S1C", sys), 60) + "SYS / # / OBS TYPES\n";
  h += pad("     0.100", 60) + "INTERVAL\n";
  h += pad("  2024     6    24     0     0    0.0000000     GPS", 60) + "TIME OF FIRST OBS\n";
  h += pad("", 60) + "END OF HEADER\n";
  std::fwrite(h.data(), 1, h.size(), f);
  std::vector<std::string> sats;
  for (int p = 1; p <= 14; ++p) sats.push_back(fmt::format("G{:02d}", p));
  for (int p = 1; p <= 10; ++p) sats.push_back(fmt::format("E{:02d}", p));
  for (int p = 1; p <= 6; ++p) sats.push_back(fmt::format("R{:02d}", p));
  // A fixed seed makes every generation produce the same values. It must not be zero, because the
  // shifts and xors below would then return zero for ever.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  auto rnd = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  fmt::memory_buffer buf;
  for (int k = 0; k < kEpochs; ++k) {
    // Computed from the index rather than summed, so rounding errors do not build up over the run.
    const double t = k * 0.1;
    const int hh = static_cast<int>(t / 3600);
    const int mm = static_cast<int>((t - hh * 3600) / 60);
    const double ss = t - hh * 3600 - mm * 60;
    fmt::format_to(std::back_inserter(buf), "> 2024 06 24 {:02d} {:02d} {:10.7f}  0 {:2d}\n", hh, mm, ss, sats.size());
    for (std::size_t s = 0; s < sats.size(); ++s) {
      const double range = 2.0e7 + 1.0e5 * static_cast<double>(s) + 700.0 * t + static_cast<double>(rnd() % 1000) * 1e-3;
      const double phase = range / 0.19029367;
      const double doppler = -3000.0 + 200.0 * static_cast<double>(s) + static_cast<double>(rnd() % 1000) * 1e-3;
      const double snr = 35.0 + static_cast<double>(rnd() % 15000) * 1e-3;
      // About one phase value in 500 carries the flag 1; the others get a blank, which holds the
      // column.
      const int lli = (rnd() % 500 == 0) ? 1 : 0;
      // Each observable fills 16 characters: a 14-wide value, a flag and a strength digit, blank
      // where not given. The strength runs from 35 to just under 50, so dividing by 6 gives 5 to
      // 8, a single digit; two digits would shift the columns after it.
      fmt::format_to(std::back_inserter(buf), "{}{:14.3f}  {:14.3f}{}{}{:14.3f}  {:14.3f}  \n", sats[s], range, phase,
                     lli == 0 ? ' ' : '1', static_cast<int>(snr / 6.0), doppler, snr);
    }
    // Writing out at about 1 MiB keeps memory small; what is left after the last epoch is written
    // behind the loop.
    if (buf.size() > (1u << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  fs::rename(tmp, path, ec);
  return path;
}

void BM_ObsReaderStream(benchmark::State& state) {
  const fs::path path = bench_file();
  if (path.empty()) {
    state.SkipWithError("cannot write the benchmark file");
    return;
  }
  const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
  std::int64_t epochs = 0;
  std::int64_t obs = 0;
  for (auto _ : state) {
    // Built inside the loop, so every pass starts at the top of the file and its time includes
    // opening it.
    trv::ObsReader reader(path);
    for (const trv::EpochObs& e : reader.epochs()) {
      ++epochs;
      obs += static_cast<std::int64_t>(e.obs.size());
    }
    benchmark::DoNotOptimize(obs);
  }
  state.SetBytesProcessed(bytes * state.iterations());
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(epochs), benchmark::Counter::kIsRate);
  // The totals run over all passes, so the count is divided by the passes to give epochs per file.
  // The rate above needs the undivided total, since the library divides it by the elapsed time.
  state.counters["epochs"] = static_cast<double>(epochs / state.iterations());
  state.counters["obs/epoch"] = static_cast<double>(obs) / static_cast<double>(std::max<std::int64_t>(1, epochs));
}
BENCHMARK(BM_ObsReaderStream)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reader's own line layer alone.
void BM_LineReaderOnly(benchmark::State& state) {
  const fs::path path = bench_file();
  const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
  for (auto _ : state) {
    trv::LineReader lr = trv::LineReader::open_file(path);
    std::int64_t lines = 0;
    while (lr.next()) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_LineReaderOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// A bare newline count with large reads, what `wc -l` does.
void BM_NewlineCount(benchmark::State& state) {
  const fs::path path = bench_file();
  const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    std::int64_t lines = 0;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
      const char* p = buf.data();
      const char* e = p + n;
      // Stepping past a newline that ends the block leaves p equal to e; the next search then has
      // length zero and ends the loop.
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
