// Conversion speed of a raw rover log: a one-hour, 5 Hz, three-constellation MSM5 log
// (18 001 epochs) converted to RINEX 3.04, and decoded to in-memory epochs.
//
// The log is the synthetic scenario (GPS and its Galileo-like constellation, one hour at
// 0.2 s) encoded as MSM5, plus BeiDou companions of the GPS satellites (the generator has no
// BeiDou). It is built once into the temporary folder and reused.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "core/constants.h"
#include "rinex/obs_reader.h"
#include "rinex/rtcm.h"
#include "synthetic/scenario.h"
#include "tests/rinex/msm_encoder.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::temp_directory_path() / "trv_bench_rtcm";
const fs::path kLog = kDir / "hour_5hz_gec_msm5.rtcm3";

// BeiDou C(n+10) beside every GPS satellite with an L1 range: B1I and B2b.
void add_beidou(trv::EpochObs& e) {
  std::vector<std::pair<trv::SatId, std::vector<trv::CodedObs>>> extra;
  for (const trv::SatObs& s : e.sats) {
    if (s.sat.sys != 'G') continue;
    const auto c1 = e.get(s.sat, trv::ObsCode("C1C"));
    if (!c1) continue;
    const double r2 = c1->value + 500.0;
    const double r7 = c1->value + 560.0;
    extra.push_back({trv::SatId{'C', static_cast<std::uint16_t>(s.sat.prn + 10)},
                     {trv::CodedObs{r2, trv::ObsCode("C2I"), 0, 0}, trv::CodedObs{r7, trv::ObsCode("C7I"), 0, 0},
                      trv::CodedObs{r2 / trv::wavelength('C', '2'), trv::ObsCode("L2I"), 0, 0},
                      trv::CodedObs{r7 / trv::wavelength('C', '7'), trv::ObsCode("L7I"), 0, 0},
                      trv::CodedObs{38.0, trv::ObsCode("S2I"), 0, 0}, trv::CodedObs{36.0, trv::ObsCode("S7I"), 0, 0}}});
  }
  for (const auto& [sat, values] : extra) e.add_sat(sat, values);
}

const fs::path& bench_log() {
  static const fs::path path = [] {
    std::error_code ec;
    if (fs::exists(kLog, ec)) return kLog;
    fs::create_directories(kDir);
    trv::synthetic::ScenarioParams params;
    params.duration = 3600.0;
    params.interval = 0.2;
    params.galileo = true;
    params.visibility_elevation_deg = 10.0;
    trv::synthetic::generate(kDir / "scenario", params);
    trv::ObsReader reader(kDir / "scenario" / "ROVER.obs");
    std::vector<std::uint8_t> log;
    trv::testsupport::PhaseAligner aligner;
    trv::EpochObs e;
    for (const trv::EpochObs& src : reader.epochs()) {
      e = src;
      add_beidou(e);
      trv::testsupport::append_epoch(log, e, true, aligner);
    }
    const fs::path tmp = kLog.string() + ".part";
    std::ofstream(tmp, std::ios::binary)
        .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
    fs::rename(tmp, kLog);
    fs::remove_all(kDir / "scenario");
    return kLog;
  }();
  return path;
}

const trv::GPSTime kAnchor{trv::synthetic::WEEK, trv::synthetic::T0_TOW};

void BM_ConvertRtkToRinex(benchmark::State& state) {
  const fs::path& log = bench_log();
  const fs::path out = kDir / "out.obs";
  std::size_t epochs = 0;
  for (auto _ : state) {
    epochs = trv::convert_rtk_to_rinex(log, out, kAnchor, "BENCH");
    benchmark::DoNotOptimize(epochs);
  }
  state.counters["epochs"] = static_cast<double>(epochs);
  state.counters["log_MB"] = static_cast<double>(fs::file_size(log)) / 1e6;
  state.counters["rinex_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
  fs::remove(out);
}
BENCHMARK(BM_ConvertRtkToRinex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeEpochs(benchmark::State& state) {
  const fs::path& log = bench_log();
  std::size_t epochs = 0;
  for (auto _ : state) {
    trv::RtcmObsStream stream(log, kAnchor);
    epochs = stream.epochs().size();
    benchmark::DoNotOptimize(epochs);
  }
  state.counters["epochs"] = static_cast<double>(epochs);
}
BENCHMARK(BM_DecodeEpochs)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
