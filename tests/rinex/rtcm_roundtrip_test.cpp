// Round trips scenario -> RTCM 3 MSM -> RINEX 3.04 -> observation reader, and the conversion
// of real receiver logs checked against an independent converter (RTKLIB's convbin).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "core/constants.h"
#include "rinex/obs_reader.h"
#include "rinex/rtcm.h"
#include "synthetic/scenario.h"
#include "tests/rinex/msm_encoder.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("trv_rtcm_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// BeiDou companions of the GPS satellites of an epoch (the generator has no BeiDou): C(n+10)
// with B1I and B2b ranges 500 m and 560 m longer than the GPS satellite's L1 range, and
// phases that follow the ranges with arbitrary whole-cycle offsets.
void add_beidou(EpochObs& e) {
  std::vector<std::pair<SatId, std::vector<CodedObs>>> extra;
  for (const SatObs& s : e.sats) {
    if (s.sat.sys != 'G') continue;
    const auto c1 = e.get(s.sat, ObsCode("C1C"));
    if (!c1) continue;
    const double r2 = c1->value + 500.0;
    const double r7 = c1->value + 560.0;
    extra.push_back({SatId{'C', static_cast<std::uint16_t>(s.sat.prn + 10)},
                     {CodedObs{r2, ObsCode("C2I"), 0, 0}, CodedObs{r7, ObsCode("C7I"), 0, 0},
                      CodedObs{r2 / wavelength('C', '2') + 1234.0, ObsCode("L2I"), 0, 0},
                      CodedObs{r7 / wavelength('C', '7') - 77.0, ObsCode("L7I"), 0, 0},
                      CodedObs{38.0, ObsCode("S2I"), 0, 0}}});
  }
  for (const auto& [sat, values] : extra) e.add_sat(sat, values);
}

std::string sat_list(const EpochObs& e) {
  std::set<std::string> ids;
  for (const SatObs& s : e.sats) ids.insert(s.sat.to_string());
  std::string out;
  for (const auto& id : ids) out += id + " ";
  return out;
}

TEST(RtcmRoundTrip, ScenarioThroughMsmAndRinexEqualsItsObservations) {
  const fs::path dir = temp_dir("roundtrip");
  synthetic::ScenarioParams params;
  params.galileo = true;
  params.duration = 60.0;
  const synthetic::Scenario sc = synthetic::generate(dir / "scenario", params);
  ObsReader scenario_reader(dir / "scenario" / "ROVER.obs");
  std::vector<EpochObs> truth = scenario_reader.read_all();
  ASSERT_EQ(truth.size(), 61u);
  for (EpochObs& e : truth) add_beidou(e);

  for (const bool msm5 : {true, false}) {
    SCOPED_TRACE(msm5 ? "MSM5" : "MSM4");
    std::vector<std::uint8_t> log;
    testsupport::PhaseAligner aligner;
    for (const EpochObs& e : truth) testsupport::append_epoch(log, e, msm5, aligner);
    const fs::path rtk = dir / "ROVER.RTK";
    std::ofstream(rtk, std::ios::binary).write(reinterpret_cast<const char*>(log.data()),
                                               static_cast<std::streamsize>(log.size()));
    const fs::path out = dir / (msm5 ? "msm5.obs" : "msm4.obs");
    // The flight's first trigger event anchors the week.
    const GPSTime anchor{synthetic::WEEK, sc.events.front().tow};
    ASSERT_EQ(convert_rtk_to_rinex(rtk, out, anchor, "SYNROVER"), truth.size());

    ObsReader reader(out);
    EXPECT_EQ(reader.header().marker_name, "SYNROVER");
    EXPECT_EQ(reader.header().version, 3.04);
    ASSERT_TRUE(reader.header().time_first.has_value());
    EXPECT_EQ(*reader.header().time_first, truth.front().time);
    const std::vector<EpochObs> got = reader.read_all();
    EXPECT_EQ(reader.skipped_epochs(), 0);
    ASSERT_EQ(got.size(), truth.size());
    std::size_t compared = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const EpochObs& t = truth[i];
      const EpochObs& g = got[i];
      ASSERT_EQ(g.time, t.time) << i;
      ASSERT_EQ(sat_list(g), sat_list(t)) << i;
      for (const SatObs& s : t.sats) {
        for (const CodedObs& o : t.obs_of(s)) {
          const auto v = g.get(s.sat, o.code);
          ASSERT_TRUE(v.has_value()) << i << " " << s.sat.to_string() << " " << o.code.to_string();
          const int id = testsupport::msm_signal_id(s.sat.sys, o.code.view().substr(1));
          if (o.code.type() == 'C') {
            // MSM pseudorange resolution 2^-24 ms, rounded: 8.9 mm; RINEX rounding 0.5 mm.
            EXPECT_NEAR(v->value, o.value, 0.0095) << s.sat.to_string() << " " << o.code.to_string();
          } else if (o.code.type() == 'L') {
            // Phase range resolution 2^-29 ms, rounded: 0.28 mm; RINEX rounding 0.0005 cycles.
            const double wl = wavelength(s.sat.sys, o.code.band());
            const double expect = o.value + aligner.shift(s.sat.sys, s.sat.prn, id);
            EXPECT_NEAR(v->value, expect, 0.00028 / wl + 0.0005 + 1e-6)
                << s.sat.to_string() << " " << o.code.to_string();
            EXPECT_EQ(v->lli, 0);
          } else {
            EXPECT_EQ(v->value, o.value);
          }
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 61u * 20u);

    // The in-memory epochs are the file's epochs before rounding to 0.001.
    RtcmObsStream stream(rtk, anchor);
    const std::vector<EpochObs> direct = stream.epochs();
    ASSERT_EQ(direct.size(), got.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      ASSERT_EQ(direct[i].time, got[i].time);
      ASSERT_EQ(direct[i].nsats(), got[i].nsats());
      for (std::size_t k = 0; k < direct[i].nsats(); ++k) {
        const auto a = direct[i].obs_of(direct[i].sats[k]);
        const auto b = got[i].obs_of(got[i].sats[k]);
        ASSERT_EQ(direct[i].sats[k].sat, got[i].sats[k].sat);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t j = 0; j < a.size(); ++j) {
          EXPECT_EQ(a[j].code, b[j].code);
          EXPECT_NEAR(a[j].value, b[j].value, 0.0005 + 1e-7);
          EXPECT_EQ(a[j].lli, b[j].lli);
        }
      }
    }
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Real logs against convbin

std::set<std::string> gec_sats(const EpochObs& e) {
  std::set<std::string> ids;
  for (const SatObs& s : e.sats) {
    if (s.sat.sys == 'G' || s.sat.sys == 'E' || s.sat.sys == 'C') ids.insert(s.sat.to_string());
  }
  return ids;
}

bool have_convbin() { return std::system("command -v convbin >/dev/null 2>&1") == 0; }

TEST(RtcmRealLogs, ConvertAndAgreeWithConvbin) {
  const fs::path logs = fs::path(TRV_SHARED_DATA_DIR) / "rtcm" / "receiver-logs";
  if (!fs::exists(logs)) GTEST_SKIP() << "shared RTCM data absent";
  const bool witness = have_convbin();
  const fs::path dir = temp_dir("real");
  // Anchor: GPS week 2300 (2024-02-04 00:00:00); every log lies within half a week of it.
  const GPSTime anchor{2300, 0.0};
  struct Case {
    const char* file;
    std::size_t epochs;
    const char* systems;       // systems in the header, in order
    std::size_t witness_late;  // leading epochs convbin leaves out (see below)
    double window_s;           // compare the first seconds only (0: all), to keep the test fast
  };
  const Case cases[] = {
      {"trimble.rtcm", 153, "GEC", 0, 0},      // MSM4, 1 Hz
      {"piksi-2Hz.rtcm3", 20, "GEC", 0, 0},    // MSM5, 2 Hz
      {"piksi-5Hz.rtcm3", 38, "GEC", 0, 0},    // MSM5, 5 Hz
      {"jenoba-jrr32m.rtcm3", 67, "G", 0, 0},  // MSM5 GPS (GLONASS and QZSS skipped)
      {"msm4.rtcm", 1, "GEC", 0, 0},
      {"msm5.rtcm", 1, "GEC", 0, 0},
      // MSM4 with ephemerides and one corrupt frame. convbin starts this log 1 to 3 epochs
      // late depending on how much of the file it is given (its own start-up), so the first
      // epochs exist only here.
      {"dropped-packets-STR24.rtcm3", 1312, "GEC", 3, 300.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path ours = dir / (std::string(c.file) + ".trv.obs");
    ASSERT_EQ(convert_rtk_to_rinex(logs / c.file, ours, anchor), c.epochs);
    ObsReader reader(ours);
    std::string systems;
    for (const char s : {'G', 'E', 'C'}) {
      if (reader.header().obs_types.count(std::string(1, s))) systems += s;
    }
    EXPECT_EQ(systems, c.systems);
    ASSERT_TRUE(reader.header().time_first.has_value());
    const std::optional<GPSTime> end =
        c.window_s > 0 ? std::optional<GPSTime>(reader.header().time_first->add_seconds(c.window_s)) : std::nullopt;
    const std::vector<EpochObs> mine = reader.read_all(std::nullopt, end);
    if (c.window_s == 0) ASSERT_EQ(mine.size(), c.epochs);
    if (!witness) continue;

    const fs::path theirs = dir / (std::string(c.file) + ".rtk.obs");
    const std::string cmd = fmt::format("convbin -r rtcm3 -v 3.04 -tr 2024/02/04 00:00:00 -o '{}' '{}' >/dev/null 2>&1",
                                        theirs.string(), (logs / c.file).string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ObsReader witness_reader(theirs);
    const std::vector<EpochObs> ref = witness_reader.read_all(std::nullopt, end);
    ASSERT_EQ(ref.size() + c.witness_late, mine.size());
    std::size_t values = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const EpochObs& a = mine[i + c.witness_late];
      const EpochObs& b = ref[i];
      ASSERT_EQ(a.time, b.time) << i;
      // Same satellites of G, E and C (convbin also writes GLONASS and QZSS).
      EXPECT_EQ(gec_sats(a), gec_sats(b)) << "epoch " << i;
      for (const SatObs& s : a.sats) {
        // Same pseudorange and phase signals (convbin writes no C/N0 by default).
        std::set<std::string> ca, cb;
        for (const CodedObs& o : a.obs_of(s)) {
          if (o.code.type() == 'C' || o.code.type() == 'L') ca.insert(o.code.to_string());
        }
        for (const CodedObs& o : b.obs_of(s.sat)) {
          if (o.code.type() == 'C' || o.code.type() == 'L') cb.insert(o.code.to_string());
        }
        EXPECT_EQ(ca, cb) << "epoch " << i << " " << s.sat.to_string();
        for (const CodedObs& o : a.obs_of(s)) {
          const auto w = b.get(s.sat, o.code);
          if (!w || (o.code.type() != 'C' && o.code.type() != 'L')) continue;
          // Both files round to 0.001: equal values, or one unit apart where the two
          // computations land on opposite sides of a rounding tie.
          EXPECT_LE(std::fabs(o.value - w->value), 0.001 + 1e-6)
              << "epoch " << i << " " << s.sat.to_string() << " " << o.code.to_string();
          ++values;
        }
      }
    }
    EXPECT_GT(values, 0u);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trv
