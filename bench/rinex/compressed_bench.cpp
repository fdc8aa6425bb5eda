// Reading speed of compressed observation files against their plain text: a day of a CORS
// station at 30 s (4.2 MB of RINEX 2.11) as Hatanaka compact RINEX, as the zip it was
// published in, and as plain text in memory. Needs the shared data folder (skipped without;
// TRV_SHARED_DATA_DIR in the environment points elsewhere).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "rinex/byte_source.h"
#include "rinex/obs_reader.h"

namespace {

namespace fs = std::filesystem;

fs::path data_dir() {
  if (const char* dir = std::getenv("TRV_SHARED_DATA_DIR")) return fs::path(dir) / "rinex" / "compressed";
  return fs::path(TRV_SHARED_DATA_DIR) / "rinex" / "compressed";
}

void read_file(benchmark::State& state, const char* name) {
  const fs::path path = data_dir() / name;
  if (!fs::exists(path)) {
    state.SkipWithError("shared data absent");
    return;
  }
  std::size_t values = 0;
  for (auto _ : state) {
    trv::ObsReader r(path);
    for (const trv::EpochObs& e : r.epochs()) values += e.obs.size();
  }
  state.counters["values"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

void BM_CompactRinex1(benchmark::State& state) { read_file(state, "york0440.15d"); }
void BM_ZipOfThePlainFile(benchmark::State& state) { read_file(state, "york0440.zip"); }

void BM_PlainTextInMemory(benchmark::State& state) {
  const fs::path path = data_dir() / "york0440.zip";
  if (!fs::exists(path)) {
    state.SkipWithError("shared data absent");
    return;
  }
  std::string text;
  {
    auto src = trv::open_input(path);
    char buf[1 << 16];
    while (const std::size_t n = src->read(buf, sizeof buf)) text.append(buf, n);
  }
  std::size_t values = 0;
  for (auto _ : state) {
    trv::ObsReader r = trv::ObsReader::from_memory(text, "york0440.15o");
    for (const trv::EpochObs& e : r.epochs()) values += e.obs.size();
  }
  state.counters["values"] = benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CompactRinex1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipOfThePlainFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTextInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
