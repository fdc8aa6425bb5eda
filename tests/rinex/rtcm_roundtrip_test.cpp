// Round trips scenario -> RTCM 3 MSM -> RINEX 3.04 -> observation reader, and the conversion
// of real receiver logs checked against an independent converter (RTKLIB's convbin).
#include <gtest/gtest.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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

  // MSM7 is what survey receivers stream; its file must carry the scenario's observations as
  // the scenario's own RINEX file does, so the engine solves both alike.
  for (const int msm : {5, 4, 7}) {
    SCOPED_TRACE(fmt::format("MSM{}", msm));
    const bool fine = msm >= 6;
    std::vector<std::uint8_t> log;
    testsupport::PhaseAligner aligner;
    for (const EpochObs& e : truth) testsupport::append_epoch(log, e, msm, aligner);
    const fs::path rtk = dir / "ROVER.RTK";
    std::ofstream(rtk, std::ios::binary).write(reinterpret_cast<const char*>(log.data()),
                                               static_cast<std::streamsize>(log.size()));
    const fs::path out = dir / fmt::format("msm{}.obs", msm);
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
            // MSM4/5 pseudorange resolution 2^-24 ms, rounded: 8.9 mm (MSM6/7 2^-29 ms: 0.28 mm);
            // RINEX rounding 0.5 mm.
            EXPECT_NEAR(v->value, o.value, fine ? 0.0009 : 0.0095) << s.sat.to_string() << " " << o.code.to_string();
          } else if (o.code.type() == 'L') {
            // Phase range resolution 2^-29 ms, rounded: 0.28 mm (MSM6/7 2^-31 ms: 0.07 mm);
            // RINEX rounding 0.0005 cycles.
            const double wl = wavelength(s.sat.sys, o.code.band());
            const double expect = o.value + aligner.shift(s.sat.sys, s.sat.prn, id);
            EXPECT_NEAR(v->value, expect, (fine ? 0.00007 : 0.00028) / wl + 0.0005 + 1e-6)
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

bool have_convbin() { return std::system("command -v convbin >/dev/null 2>&1") == 0; }

std::set<std::string> sats_of(const EpochObs& e, std::string_view systems) {
  std::set<std::string> ids;
  for (const SatObs& s : e.sats) {
    if (systems.find(s.sat.sys) != std::string_view::npos) ids.insert(s.sat.to_string());
  }
  return ids;
}

// Every log of the shared receiver-logs folder converts, and agrees epoch by epoch with
// convbin (same satellites and signals, pseudorange within 1 mm, phase within 0.001 cycle,
// Doppler within 0.003 Hz as convbin keeps it in single precision, C/N0 within 0.25 dB-Hz,
// same loss-of-lock flags). Both files round to 0.001, so values may differ by one unit where
// the two computations land on opposite sides of a rounding tie.
//
// Known differences, allowed for below:
// - convbin flags the first sighting of a signal whose lock indicator is 0 as a slip; we
//   flag none (there is no earlier arc to break), so first sightings in either file are not
//   compared for the slip bit. convbin writes a half-cycle ambiguity as 4 or 5, we as 3.
// - convbin starts some logs late or with part of an epoch and leaves out a last epoch
//   still open for messages; those epochs exist only here.
// - GMSD7 (2012) stamps BeiDou MSM in GPS time, as encoders did before the 2013 amendment:
//   we join them to their epoch, convbin dates them 14 s late and, because of that, writes
//   nothing but BeiDou for this log.
TEST(RtcmRealLogs, ConvertAndAgreeWithConvbin) {
  const fs::path logs = fs::path(TRV_SHARED_DATA_DIR) / "rtcm" / "receiver-logs";
  if (!fs::exists(logs)) GTEST_SKIP() << "shared RTCM data absent";
  const bool witness = have_convbin();
  const fs::path dir = temp_dir("real");
  struct Case {
    const char* file;
    std::size_t epochs;
    const char* systems;           // systems in the header, in order
    GPSTime anchor;                // approximate time (a few days before the log)
    const char* witness_systems;   // systems convbin writes that are compared
    double witness_shift;          // convbin's epoch time minus ours (s)
    double window_s;               // compare the first seconds only (0: all), to keep the test fast
  };
  // Week 2300 begins 2024-02-04; week 1562 2009-12-13 (the 1004/1012 log, whose leap
  // seconds differ from today's); week 1710 2012-10-14 (the week rollover log).
  const GPSTime w2300{2300, 0.0};
  const Case cases[] = {
      {"trimble.rtcm", 153, "GREC", w2300, "GRECJS", 0, 0},         // MSM4, 1 Hz
      {"piksi-2Hz.rtcm3", 20, "GREC", w2300, "GRECJS", 0, 0},       // MSM5, 2 Hz
      {"piksi-5Hz.rtcm3", 38, "GREC", w2300, "GRECJS", 0, 0},       // MSM5, 5 Hz
      {"jenoba-jrr32m.rtcm3", 67, "GRJ", w2300, "GRECJS", 0, 0},    // MSM5 GPS, GLONASS, QZSS
      {"msm4.rtcm", 1, "GREC", w2300, "GRECJS", 0, 0},
      {"msm5.rtcm", 1, "GREC", w2300, "GRECJS", 0, 0},
      {"msm7.rtcm", 36, "GRECS", w2300, "GRECJS", 0, 0},            // MSM7 of five systems
      {"sept.rtcm", 56, "GREJC", w2300, "GRECJS", 0, 0},            // MSM7
      {"testglo.rtcm3", 186, "GRS", GPSTime{1562, 475200.0}, "GRECJS", 0, 0},  // 1004 + 1012
      {"GMSD7_20121014.rtcm3", 257, "GRJC", GPSTime{1709, 475200.0}, "C", 14.0, 0},  // MSM7
      // MSM4 with ephemerides and one corrupt frame.
      {"dropped-packets-STR24.rtcm3", 1312, "GREJC", w2300, "GRECJS", 0, 60.0},
  };
  std::size_t checked_files = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path ours = dir / (std::string(c.file) + ".trv.obs");
    ASSERT_EQ(convert_rtk_to_rinex(logs / c.file, ours, c.anchor), c.epochs);
    ObsReader reader(ours);
    std::string systems;
    for (const char s : {'G', 'R', 'E', 'J', 'C', 'S'}) {
      if (reader.header().obs_types.count(std::string(1, s))) systems += s;
    }
    EXPECT_EQ(systems, c.systems);
    ASSERT_TRUE(reader.header().time_first.has_value());
    const std::optional<GPSTime> end =
        c.window_s > 0 ? std::optional<GPSTime>(reader.header().time_first->add_seconds(c.window_s)) : std::nullopt;
    const std::vector<EpochObs> mine = reader.read_all(std::nullopt, end);
    if (c.window_s == 0) ASSERT_EQ(mine.size(), c.epochs);
    // Epochs strictly increase (the log that crosses a GPS week keeps its dates).
    for (std::size_t i = 1; i < mine.size(); ++i) ASSERT_GT(mine[i].time - mine[i - 1].time, 0.0) << i;
    if (!witness) continue;

    const fs::path theirs = dir / (std::string(c.file) + ".rtk.obs");
    const auto cal = c.anchor.to_datetime();
    const std::string cmd =
        fmt::format("convbin -r rtcm3 -v 3.04 -od -os -tr {:%Y/%m/%d %H:%M:%S} -o '{}' '{}' >/dev/null 2>&1",
                    std::chrono::floor<std::chrono::seconds>(cal), theirs.string(), (logs / c.file).string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ObsReader witness_reader(theirs);
    const std::vector<EpochObs> ref = witness_reader.read_all(
        std::nullopt, end ? std::optional<GPSTime>(end->add_seconds(c.witness_shift)) : std::nullopt);
    ASSERT_FALSE(ref.empty());
    // Our epochs by time; every convbin epoch must be one of them, and at most a few more.
    std::map<double, const EpochObs*> by_time;
    for (const EpochObs& e : mine) by_time[e.time.total_seconds()] = &e;
    EXPECT_LE(mine.size(), ref.size() + 4);
    std::set<std::pair<std::string, std::string>> seen_mine, seen_ref;  // (satellite, phase code)
    std::size_t values = 0, slips_compared = 0, slip_mismatches = 0;
    std::size_t next_mine = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
      const EpochObs& b = ref[i];
      const auto it = by_time.find(b.time.total_seconds() - c.witness_shift);
      ASSERT_NE(it, by_time.end()) << "convbin epoch " << b.time.to_string();
      const EpochObs& a = *it->second;
      // Our epochs before this one count as sightings.
      for (; next_mine < mine.size() && mine[next_mine].time < a.time; ++next_mine) {
        const EpochObs& e = mine[next_mine];
        for (const SatObs& s : e.sats) {
          for (const CodedObs& o : e.obs_of(s)) seen_mine.insert({s.sat.to_string(), o.code.to_string()});
        }
      }
      const auto sa = sats_of(a, c.witness_systems), sb = sats_of(b, c.witness_systems);
      // convbin's first epoch may hold only part of the satellites.
      if (i == 0) {
        EXPECT_TRUE(std::includes(sa.begin(), sa.end(), sb.begin(), sb.end())) << "epoch " << i;
      } else {
        EXPECT_EQ(sa, sb) << "epoch " << b.time.to_string();
      }
      for (const SatObs& s : b.sats) {
        if (c.witness_systems == std::string_view("C") && s.sat.sys != 'C') continue;
        const std::string id = s.sat.to_string();
        std::set<std::string> ca, cb;
        for (const CodedObs& o : b.obs_of(s)) cb.insert(o.code.to_string());
        for (const CodedObs& o : a.obs_of(s.sat)) ca.insert(o.code.to_string());
        EXPECT_EQ(ca, cb) << b.time.to_string() << " " << id;
        for (const CodedObs& w : b.obs_of(s)) {
          const auto o = a.get(s.sat, w.code);
          if (!o) continue;
          const char kind = w.code.type();
          const double tol = kind == 'C' || kind == 'L' ? 0.001 + 1e-6 : kind == 'D' ? 0.003 : 0.25;
          EXPECT_LE(std::fabs(o->value - w.value), tol) << b.time.to_string() << " " << id << " " << w.code.to_string();
          ++values;
          if (kind != 'L') continue;
          const std::pair<std::string, std::string> key{id, w.code.to_string()};
          const bool half_ours = o->lli == 3, half_theirs = w.lli >= 3;
          EXPECT_EQ(half_ours, half_theirs) << b.time.to_string() << " " << id << " " << w.code.to_string();
          const bool first = !seen_mine.count(key) || !seen_ref.count(key);
          if (!first && !half_ours && !half_theirs) {
            if ((o->lli & 1) != (w.lli & 1)) ++slip_mismatches;
            ++slips_compared;
          }
          seen_ref.insert(key);
        }
      }
    }
    EXPECT_GT(values, 0u);
    if (ref.size() > 1) EXPECT_GT(slips_compared, 0u);
    // msm7.rtcm: convbin flags C02 L7I twice where the lock indicator does not go down (two
    // of 4800 compared phases); every other phase agrees.
    EXPECT_LE(slip_mismatches * 1000, slips_compared) << slip_mismatches << " of " << slips_compared;
    ++checked_files;
  }
  if (witness) EXPECT_EQ(checked_files, std::size(cases));
  fs::remove_all(dir);
}

// GLONASS epochs carry the Moscow time of day: across Moscow midnight (21:00 UTC) the epochs
// stay continuous and keep their GPS companions, whatever the day-of-week field says.
TEST(RtcmGlonassTime, MoscowMidnightKeepsEpochsContinuous) {
  // Sunday 2024-02-04 (week 2300): Moscow midnight is 21:00:00 UTC = GPS 75618 s (18 leap s).
  std::vector<std::uint8_t> bytes;
  const double pr = 2.1e7;
  for (int k = 0; k < 6; ++k) {
    const std::uint32_t tod_ms = static_cast<std::uint32_t>((86397 + k) % 86400) * 1000u;
    const std::uint32_t gps_ms = static_cast<std::uint32_t>(75615 + k) * 1000u;
    // Day of week left at 0 on both sides, as receivers do.
    testsupport::append_frame(bytes, testsupport::MsmMsgIn{1074, gps_ms, true, 0,
                                                           {{3, {testsupport::MsmCellIn{2, pr, std::nullopt, 0.19, 15, false, 40}}}}});
    testsupport::append_frame(bytes, testsupport::MsmMsgIn{1084, tod_ms, false, 0,
                                                           {{9, {testsupport::MsmCellIn{2, pr + 5000.0, std::nullopt, 0.19, 15, false, 41}}}}});
  }
  for (const GPSTime anchor : {GPSTime{2300, 40000.0}, GPSTime{2300, 110000.0}, GPSTime{2299, 400000.0}}) {
    RtcmDecodeStats stats;
    const auto epochs = decode_rtcm_epochs(bytes, anchor, &stats);
    ASSERT_EQ(epochs.size(), 6u);
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(epochs[static_cast<std::size_t>(k)].time, GPSTime::from_week_tow(2300, 75615.0 + k)) << k;
      EXPECT_EQ(sat_list(epochs[static_cast<std::size_t>(k)]), "G03 R09 ") << k;
    }
    // No channel known: pseudorange and C/N0 only.
    EXPECT_TRUE(epochs[0].get(SatId{'R', 9}, ObsCode("C1C")).has_value());
    EXPECT_FALSE(epochs[0].get(SatId{'R', 9}, ObsCode("L1C")).has_value());
  }
  // GLONASS alone: the anchor must lie within half a day.
  std::vector<std::uint8_t> glo_only;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t tod_ms = static_cast<std::uint32_t>((86398 + k) % 86400) * 1000u;
    testsupport::append_frame(glo_only, testsupport::MsmMsgIn{1084, tod_ms, false, 0,
                                                              {{9, {testsupport::MsmCellIn{2, pr, std::nullopt, 0.19, 15, false, 41}}}}});
  }
  const auto epochs = decode_rtcm_epochs(glo_only, GPSTime{2300, 60000.0});
  ASSERT_EQ(epochs.size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(epochs[static_cast<std::size_t>(k)].time, GPSTime::from_week_tow(2300, 75616.0 + k));
}

// The 2012 log crosses the GPS week boundary (Saturday 23:59:44 to Sunday 00:04:00): dates
// follow the data whatever anchor within half a week is given.
TEST(RtcmRealLogs, WeekRolloverKeepsTheDates) {
  const fs::path log = fs::path(TRV_SHARED_DATA_DIR) / "rtcm" / "receiver-logs" / "GMSD7_20121014.rtcm3";
  if (!fs::exists(log)) GTEST_SKIP() << "shared RTCM data absent";
  for (const GPSTime anchor : {GPSTime{1709, 400000.0}, GPSTime{1710, 1000.0}, GPSTime{1710, 250000.0}}) {
    RtcmObsStream stream(log, anchor);
    const auto epochs = stream.epochs();
    ASSERT_EQ(epochs.size(), 257u);
    EXPECT_EQ(epochs.front().time, (GPSTime{1709, 604784.0}));
    EXPECT_EQ(epochs.back().time, (GPSTime{1710, 240.0}));
    for (std::size_t i = 1; i < epochs.size(); ++i) EXPECT_DOUBLE_EQ(epochs[i].time - epochs[i - 1].time, 1.0) << i;
    // Every epoch holds GPS, GLONASS, QZSS and BeiDou (the BeiDou messages are GPS-stamped).
    for (const EpochObs& e : epochs) {
      std::set<char> systems;
      for (const SatObs& s : e.sats) systems.insert(s.sat.sys);
      EXPECT_EQ(systems, (std::set<char>{'C', 'G', 'J', 'R'})) << e.time.to_string();
    }
    EXPECT_EQ(stream.stats().bds_gps_stamped, 257u);
  }
}

}  // namespace
}  // namespace trv
