// GNSS diagnostics: SNR rule, completeness, per-epoch series, slips, system selection, sky
// sampling stride, and an end-to-end run on the synthetic flight solved by the engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/map.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cmath>
#include <filesystem>
#include <sstream>

#include "core/constants.h"
#include "ppk/engine.h"
#include "ppk/fwdbwd.h"
#include "ppk/orbits.h"
#include "report/diagnostics.h"
#include "rinex/obs_reader.h"
#include "synthetic/scenario.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Value comes first, then loss-of-lock indicator, then strength flag. Both flags are narrowed to
// one byte, so they must stay within 0 to 255. Their default of 0 marks neither a slip nor a
// strength.
CodedObs obs(const char* code, double value, int lli = 0, int snr = 0) {
  CodedObs o;
  o.code = ObsCode(code);
  o.value = value;
  o.lli = static_cast<std::uint8_t>(lli);
  o.snr = static_cast<std::uint8_t>(snr);
  return o;
}

// The parse result is dereferenced without a check, so pass only well-formed ids.
SatId sat(const char* id) { return *SatId::parse(id); }

const GPSTime kT0 = GPSTime::from_week_tow(synthetic::WEEK, synthetic::T0_TOW);

Vec3 base_pos() {
  return geodetic_to_ecef(synthetic::BASE_LAT_DEG * DEG2RAD, synthetic::BASE_LON_DEG * DEG2RAD,
                          synthetic::BASE_HEIGHT);
}

// Both constellations go into one map keyed by satellite. Records are appended, so a satellite may
// carry more than one ephemeris.
NavData synthetic_nav() {
  NavData nav;
  for (const auto& e : synthetic::build_constellation()) nav.kepler[e.sat].push_back(e);
  for (const auto& e : synthetic::build_galileo_constellation()) nav.kepler[e.sat].push_back(e);
  return nav;
}

// The first two sigmas form a 3-4-5 triangle: sqrt(0.03² + 0.04²) = 0.05 m, which gives the series
// test an exact horizontal value to compare with.
SolutionEpoch solution_at(double dt, SolutionStatus status = SolutionStatus::FIXED, Vec3 pos = base_pos()) {
  return SolutionEpoch::make(kT0.add_seconds(dt), pos, status, 8, 3.0, Vec3(0.03, 0.04, 0.05), 1.8, 1.0, 1.5);
}

TEST(SnrOf, BestSignalStrengthElseFlagsTimesSix) {
  struct Case {
    const char* name;
    std::vector<CodedObs> obs;
    double expected;
  };
  // In the first row the flag of 4 would give 24, yet the S observables win and the larger of 35
  // and 41 is kept. In the second row there is no S observable, so the best flag counts: 7 × 6 =
  // 42.
  const Case cases[] = {
      {"two S observables", {obs("C1C", 2e7, 0, 4), obs("S1C", 35.0), obs("S2W", 41.0)}, 41.0},
      {"flags only", {obs("C1C", 2e7, 0, 5), obs("L1C", 1e8, 0, 7)}, 42.0},
      {"S of zero falls back on flags", {obs("S1C", 0.0), obs("L1C", 1e8, 0, 6)}, 36.0},
      {"non-finite S ignored", {obs("S1C", std::nan("")), obs("L1C", 1e8, 0, 3)}, 18.0},
      {"nothing", {obs("C1C", 2e7), obs("L1C", 1e8)}, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(detail::_snr_of(c.obs), c.expected) << c.name;
  }
}

TEST(Completeness, IntervalGapsAndShare) {
  struct Case {
    const char* name;
    std::vector<double> t;
    std::optional<double> interval, pct;
    int gaps;
    double max_gap;
  };
  // Epochs 0 to 19 and 29 to 39 make 31 epochs on 40 one-second slots, or 77.5 %. The step from 19
  // to 29 is the single 10 s gap.
  std::vector<double> hole;  // 1 s epochs with one 10 s hole
  for (int i = 0; i < 20; ++i) hole.push_back(i);
  for (int i = 29; i < 40; ++i) hole.push_back(i);
  // From index 92 on the times shift by 9 s, so the step from 91 to 101 is the gap and the last
  // epoch is at 108. That makes 109 slots for 100 epochs.
  std::vector<double> spread;  // 100 epochs spanning 108 s
  for (int i = 0; i < 100; ++i) spread.push_back(i < 92 ? i : i + 9);
  // Five epochs on the four slots 0 to 3 give 5 / 4 = 125 %, so the share must not be capped at
  // 100. The zero step must not pull the interval below 1 s either.
  std::vector<double> dup = {0, 1, 1, 2, 3};  // a duplicated epoch: more than 100 %

  const Case cases[] = {
      {"one hole", hole, 1.0, 100.0 * 31 / 40, 1, 10.0},
      {"100 epochs over 108 s", spread, 1.0, 100.0 * 100 / 109, 1, 10.0},
      {"duplicate epoch", dup, 1.0, 125.0, 0, 1.0},
      {"two epochs", {0, 1}, std::nullopt, std::nullopt, 0, 0.0},
      {"no positive step", {5, 5, 5}, std::nullopt, std::nullopt, 0, 0.0},
  };
  for (const auto& c : cases) {
    Diagnostics d;
    detail::_completeness(d, std::span<const double>(c.t));
    EXPECT_EQ(d.interval_s, c.interval) << c.name;
    // Presence is asserted first, so that the dereference below happens only when both optionals
    // hold a value.
    ASSERT_EQ(d.completeness_pct.has_value(), c.pct.has_value()) << c.name;
    if (c.pct) {
      EXPECT_NEAR(*d.completeness_pct, *c.pct, 1e-9) << c.name;
    }
    EXPECT_EQ(d.gap_count, c.gaps) << c.name;
    EXPECT_DOUBLE_EQ(d.max_gap_s, c.max_gap) << c.name;
  }
}

TEST(SlantRange, ZenithIsOrbitHeightHorizonAbout25800ForGps) {
  EXPECT_NEAR(slant_range_km(90.0, 'G'), 20200.0, 1e-6);
  EXPECT_NEAR(slant_range_km(90.0, 'E'), 23200.0, 1e-6);
  // An unknown system letter falls back on the GPS orbit height.
  EXPECT_NEAR(slant_range_km(90.0, 'X'), 20200.0, 1e-6);
  // At the horizon the line of sight is perpendicular to the Earth's radius. With a mean radius of
  // 6371 km, sqrt((6371 + 20200)² - 6371²) is about 25796 km.
  EXPECT_NEAR(slant_range_km(0.0, 'G'), 25796.0, 1.0);
}

TEST(SatList, SystemOrderThenNumberEpochlessLeftOut) {
  Diagnostics d;
  // The ids are given out of order on purpose, and X01 belongs to no known system.
  for (const char* id : {"S120", "E11", "G12", "C01", "G05", "R03", "X01", "J02"}) {
    d.sats[id].sat = id;
    d.sats[id].epochs = 1;
  }
  d.sats["G01"].sat = "G01";  // never observed: not listed
  std::vector<std::string> order;
  for (const SatStat* s : d.sat_list()) order.push_back(s->sat);
  // Systems follow the fixed order G, R, E, C, J, S and not the alphabet, which would put C01
  // first. An unknown letter sorts last.
  EXPECT_EQ(order, (std::vector<std::string>{"G05", "G12", "R03", "E11", "C01", "J02", "S120", "X01"}));
}

// One rover epoch per solution at the same time; each holds the given satellites.
struct Flight {
  std::vector<EpochObs> rovers;
  std::vector<SolutionEpoch> sols;
};

TEST(CollectDiagnostics, EmptySolutionGivesEmptyRecord) {
  const NavData nav;
  const Diagnostics d = collect_diagnostics({}, {}, nav, base_pos());
  EXPECT_TRUE(d.t_rel.empty());
  EXPECT_TRUE(d.sats.empty());
  EXPECT_FALSE(d.completeness_pct);
  EXPECT_FALSE(d.interval_s);
  // The seven per-system entries exist even without a single epoch, so the set of keys does not
  // depend on the input.
  EXPECT_EQ(d.nsat_by_sys.size(), 7u);
}

TEST(CollectDiagnostics, SeriesCountsSlipsAndSelection) {
  Flight f;
  for (int k = 0; k < 5; ++k) {
    EpochObs e;
    e.time = kT0.add_seconds(k);
    // An indicator of 3 is binary 11 and has bit 0 set, while 2 is binary 10 and has not. In epoch
    // 1 all three marks belong to the same satellite.
    const CodedObs g05[] = {obs("C1C", 2.2e7), obs("L1C", 1e8, k == 1 ? 1 : 0), obs("S1C", 40.0),
                            obs("L2W", 1e8, k == 1 ? 1 : (k == 2 ? 2 : 0)), obs("C2W", 2.2e7, k == 1 ? 3 : 0)};
    // E11 has no S observable, so its strength must come from the flag.
    const CodedObs e11[] = {obs("C1C", 2.4e7, 0, 5)};
    // This satellite carries a slip mark in every epoch and 50 dB-Hz. If it leaked through the
    // selection, the slip total would rise and the mean strength would become (40 + 30 + 50) / 3 =
    // 40.
    const CodedObs r03[] = {obs("C1C", 2.1e7, 1), obs("S1C", 50.0)};  // GLONASS: not selected below
    e.add_sat(sat("G05"), g05);
    e.add_sat(sat("E11"), e11);
    e.add_sat(sat("R03"), r03);
    f.rovers.push_back(e);
  }
  for (int k = 0; k < 6; ++k) f.sols.push_back(solution_at(k));  // the last one has no rover epoch
  f.sols[3].status = SolutionStatus::NONE;
  // The zero vector is the centre of the Earth. Converting it to a height would give a huge
  // negative number, so the height check for this epoch shows that the status is looked at first.
  f.sols[3].position = Vec3::Zero();
  // The rows of the matrix are the east, north and up axes in ECEF. Transposed, column 2 is the up
  // unit vector, so the position moves 100 m straight up. The member calls bind before the
  // multiplication.
  f.sols[4].position = base_pos() + 100.0 * enu_matrix(synthetic::BASE_LAT_DEG * DEG2RAD,
                                                         synthetic::BASE_LON_DEG * DEG2RAD)
                                                  .transpose()
                                                  .col(2);

  const NavData nav;
  const Diagnostics d = collect_diagnostics(f.rovers, f.sols, nav, base_pos(), "GEC");
  ASSERT_EQ(d.t_rel.size(), 6u);
  for (const auto* series : {&d.snr_mean, &d.snr_min, &d.pdop, &d.hdop, &d.vdop, &d.ratio, &d.sigma_h, &d.agl}) {
    EXPECT_EQ(series->size(), 6u);
  }
  for (const auto& [letter, series] : d.nsat_by_sys) EXPECT_EQ(series.size(), 6u) << letter;
  // Relative times are in minutes, so the sixth epoch at 5 s reads 5 / 60.
  EXPECT_NEAR(d.t_rel[5], 5.0 / 60.0, 1e-12);
  EXPECT_EQ(d.nsat_total, (std::vector<int>{2, 2, 2, 2, 2, 0}));
  EXPECT_EQ(d.nsat_by_sys.at('G')[0], 1);
  EXPECT_EQ(d.nsat_by_sys.at('E')[0], 1);
  EXPECT_EQ(d.nsat_by_sys.at('R')[0], 0);
  // C was requested too, but no satellite of that system was observed, so only G and E are
  // reported.
  EXPECT_EQ(d.used_systems, "GE");
  // G05 at 40 dB-Hz, E11 flag 5 -> 30 dB-Hz.
  EXPECT_DOUBLE_EQ(d.snr_mean[0], 35.0);
  EXPECT_DOUBLE_EQ(d.snr_min[0], 30.0);
  EXPECT_DOUBLE_EQ(d.snr_mean[5], 0.0);  // no rover epoch at that time
  // The epoch without rover data must stay out of the overall mean. Counting its 0 would give 175
  // / 6, about 29.2.
  EXPECT_DOUBLE_EQ(d.mean_snr_overall, 35.0);
  // Three observables with bit 0 in epoch 1 are one slip; an indicator of 2 is none; the
  // GLONASS satellite's slips do not count.
  EXPECT_EQ(d.total_slips, 1);
  // One entry stands for the whole epoch, however many observables were marked, and it uses the
  // same minutes as the time axis.
  EXPECT_EQ(d.slip_t, (std::vector<double>{1.0 / 60.0}));
  EXPECT_EQ(d.sats.count("R03"), 0u);
  ASSERT_EQ(d.sats.count("G05"), 1u);
  EXPECT_EQ(d.sats.at("G05").epochs, 5);
  EXPECT_EQ(d.sats.at("G05").slips, 1);
  EXPECT_DOUBLE_EQ(d.sats.at("G05").mean_snr(), 40.0);
  // Without ephemerides there are no sky samples, but the satellites stay listed.
  EXPECT_EQ(d.sats.at("G05").el_max, 0.0);
  EXPECT_TRUE(d.sats.at("G05").samples.empty());
  EXPECT_EQ(d.sats.at("G05").mean_slant_km(), 0.0);
  EXPECT_EQ(d.sat_list().size(), 2u);
  // Horizontal sigma in cm from 3 and 4 cm; status copied.
  EXPECT_NEAR(d.sigma_h[0], 5.0, 1e-9);
  EXPECT_EQ(d.status[3], SolutionStatus::NONE);
  // Heights above the base: the base itself for fixed-at-base, for "none" and the 100 m epoch.
  EXPECT_NEAR(d.agl[0], 0.0, 1e-6);
  EXPECT_DOUBLE_EQ(d.agl[3], 0.0);
  EXPECT_NEAR(d.agl[4], 100.0, 1e-6);
  // Duration runs from the first to the last solution, so six epochs at 1 s span 5 s and not 6 s.
  EXPECT_NEAR(d.duration_min, 5.0 / 60.0, 1e-12);
  EXPECT_EQ(d.interval_s, 1.0);
  EXPECT_EQ(d.gap_count, 0);
}

// The number of sky epochs follows the stride rule: every epoch up to 999 solutions, every
// second one from 1000.
TEST(CollectDiagnostics, SkyStride) {
  const NavData nav = synthetic_nav();
  // A GPS satellite well above the horizon at the base during the scenario's first minutes.
  SatId high{};
  // Starting at 0 keeps satellites below the horizon from being picked. The assertion after the
  // loop then guarantees that a satellite was really chosen.
  double best = 0.0;
  for (const auto& [id, list] : nav.kepler) {
    if (id.sys != 'G') continue;
    const auto st = satellite_state(nav, id, kT0);
    ASSERT_TRUE(st);
    const double el = elevation_azimuth(base_pos(), st->pos).elevation * RAD2DEG;
    // The comma operator puts both assignments under the one condition, so elevation and satellite
    // stay a pair.
    if (el > best) best = el, high = id;
  }
  ASSERT_GT(best, 30.0);
  struct Case {
    std::size_t epochs, samples;
  };
  // The counts fit a stride of epochs / 500 in whole numbers. 1499 gives stride 2 and, with the
  // first epoch included, 750 samples; 1500 gives stride 3 and 500 samples.
  for (const Case c : {Case{999, 999}, Case{1000, 500}, Case{1500, 500}, Case{1499, 750}}) {
    Flight f;
    for (std::size_t k = 0; k < c.epochs; ++k) {
      EpochObs e;
      e.time = kT0.add_seconds(0.1 * static_cast<double>(k));
      const CodedObs o[] = {obs("C1C", 2.1e7)};
      e.add_sat(high, o);
      f.rovers.push_back(e);
      f.sols.push_back(solution_at(0.1 * static_cast<double>(k)));
    }
    const Diagnostics d = collect_diagnostics(f.rovers, f.sols, nav, base_pos(), "G");
    const SatStat& s = d.sats.at(high.to_string());
    EXPECT_EQ(s.samples.size(), c.samples) << c.epochs;
    EXPECT_GE(s.el_max, best - 0.01);  // the satellite may climb during the run
    EXPECT_LT(s.el_max, best + 2.0);
    // The stride thins only the sky samples. The epoch count still covers the full run.
    EXPECT_EQ(s.epochs, static_cast<int>(c.epochs));
  }
}

TEST(CollectDiagnostics, SerialisesByValue) {
  Diagnostics d;
  d.t_rel = {0, 1};
  d.nsat_total = {5, 6};
  d.nsat_by_sys['G'] = {5, 6};
  d.status = {SolutionStatus::FIXED, SolutionStatus::FLOAT};
  // The initialiser is positional, so a field inserted in the middle of the struct would shift the
  // values behind it.
  d.sats["G05"] = SatStat{"G05", 2, 1, 80.0, 2, 45.0, {{45.0, 120.0, 40.0}}};
  d.completeness_pct = 99.5;
  d.used_systems = "G";
  std::stringstream ss;
  {
    // The inner scope ends the archive's life before the stream is read, so that its output is
    // complete by then.
    cereal::BinaryOutputArchive ar(ss);
    ar(d);
  }
  Diagnostics back;
  {
    cereal::BinaryInputArchive ar(ss);
    ar(back);
  }
  // A field missing from the serialisation shows up here only if it was given a non-default value
  // above, so set new fields there as well.
  EXPECT_EQ(back, d);
}

// The synthetic flight through the engine: the series line up with the solution, the geometry
// matches an independent computation from the true trajectory, the recording is complete.
TEST(CollectDiagnostics, SyntheticFlightEndToEnd) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("trv_diag_synth_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  synthetic::ScenarioParams params;
  params.duration = 120.0;
  const synthetic::Scenario sc = synthetic::generate(dir, params);
  ObsReader rr(dir / "ROVER.obs"), br(dir / "BASE.obs");
  const std::vector<EpochObs> rovers = rr.read_all();
  const std::vector<EpochObs> bases = br.read_all();
  const NavData nav = read_nav_files({dir / "BRDC.nav"});
  PPKEngine eng(nav, sc.base_pos);
  auto [fwd, bwd] = eng._run_forward_backward_sequential(rovers, bases, br.header().interval.value_or(1.0));
  const std::vector<SolutionEpoch> sols = merge_passes(fwd, bwd);
  // All inputs are in memory by now. Deleting the directory before the first assertion means a
  // failing one leaves nothing behind.
  fs::remove_all(dir);
  // The loops below use one index for solutions and series, and the satellite totals rely on one
  // solution per rover epoch.
  ASSERT_EQ(sols.size(), rovers.size());

  const Diagnostics d = collect_diagnostics(rovers, sols, nav, sc.base_pos, "GREC");
  ASSERT_EQ(d.t_rel.size(), sols.size());
  EXPECT_NEAR(d.duration_min, params.duration / 60.0, 1e-9);
  EXPECT_EQ(d.used_systems, "G");
  EXPECT_EQ(d.sats.size(), sc.visible.size());
  for (int n : d.nsat_total) EXPECT_EQ(n, static_cast<int>(sc.visible.size()));
  EXPECT_EQ(d.interval_s, 1.0);
  ASSERT_TRUE(d.completeness_pct);
  EXPECT_NEAR(*d.completeness_pct, 100.0, 1e-9);
  EXPECT_EQ(d.gap_count, 0);
  EXPECT_EQ(d.total_slips, 0);
  EXPECT_EQ(d.mean_snr_overall, 42.0);  // the generator writes strength flag 7 and no S observables

  // Every epoch is a sky epoch here (121 solutions); check the geometry against the truth.
  const double base_h = ecef_to_geodetic(sc.base_pos).height;
  for (const SatStat* s : d.sat_list()) {
    ASSERT_EQ(s->samples.size(), sols.size()) << s->sat;
    EXPECT_GE(s->el_max, 20.0 - 1.0) << s->sat;
    for (std::size_t k = 0; k < sols.size(); k += 30) {
      const SkySample& p = s->samples[k];
      // Truth is looked up by an exact floating-point key, so the time of week is rounded to
      // milliseconds to get the same double.
      const auto it = sc.truth.find(std::round(sols[k].time.tow * 1000.0) / 1000.0);
      ASSERT_NE(it, sc.truth.end());
      // The signal left the satellite about 0.075 s before reception, the time light needs for
      // some 22500 km, so the reference position is taken at that moment.
      const auto st = satellite_state(nav, *SatId::parse(s->sat), sols[k].time.add_seconds(-0.075));
      ASSERT_TRUE(st);
      const ElevAz ea = elevation_azimuth(it->second, st->pos);
      EXPECT_NEAR(p.el, ea.elevation * RAD2DEG, 0.05) << s->sat << " epoch " << k;
      // The remainder wraps the difference into ±180 degrees, so 359.99 against 0.01 counts as
      // 0.02 and not as almost a full turn.
      EXPECT_NEAR(std::remainder(p.az - ea.azimuth * RAD2DEG, 360.0), 0.0, 0.05) << s->sat << " epoch " << k;
      EXPECT_GE(p.az, 0.0);
      EXPECT_LT(p.az, 360.0);
    }
    EXPECT_GT(s->mean_slant_km(), 20000.0);
    EXPECT_LT(s->mean_slant_km(), 25800.0);
  }
  for (std::size_t k = 0; k < sols.size(); ++k) {
    // The 5 cm height tolerance is asked of fixed solutions alone.
    if (sols[k].status != SolutionStatus::FIXED) continue;
    const auto it = sc.truth.find(std::round(sols[k].time.tow * 1000.0) / 1000.0);
    EXPECT_NEAR(d.agl[k], ecef_to_geodetic(it->second).height - base_h, 0.05) << k;
    EXPECT_GT(d.pdop[k], 0.0);
  }
}

}  // namespace
}  // namespace trv
