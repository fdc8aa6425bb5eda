#include "ppk/engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <tuple>

#include "ppk/fwdbwd.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"
#include "sim.h"
#include "synthetic/scenario.h"

namespace trv {
namespace {

using testsim::at;
using testsim::Sim;

// Rover 200 m north of the base and 100 m up, moving slowly east.
Vec3 rover_at(const Sim& sim, double dt) {
  const Geodetic g = ecef_to_geodetic(sim.base);
  return sim.base + enu_to_ecef(Vec3(2.0 * dt, 200.0, 100.0), g.lat, g.lon);
}

// Feeds epochs at the given offsets (s from T0) through one engine.
std::vector<SolutionEpoch> run(PPKEngine& eng, Sim& sim, const std::vector<double>& offsets,
                               const std::vector<SatId>& sats) {
  std::vector<SolutionEpoch> out;
  for (const double dt : offsets) {
    const GPSTime t = at(dt);
    const EpochObs base = sim.epoch(0, t, sim.base, sats);
    const EpochObs rover = sim.epoch(1, t, rover_at(sim, dt), sats);
    out.push_back(eng.process_pair(rover, &base));
  }
  return out;
}

std::vector<double> seconds(double from, double to, double step = 1.0) {
  std::vector<double> v;
  for (double t = from; t <= to + 1e-9; t += step) v.push_back(t);
  return v;
}

TEST(Engine, NoiseFreeStaticGeometryFixesToTheMillimetre) {
  Sim sim;
  const auto sats = sim.visible(at(0), 15.0);
  ASSERT_GE(sats.size(), 6u);
  PPKEngine eng(sim.nav, sim.base);
  const auto sols = run(eng, sim, seconds(0, 20), sats);
  ASSERT_EQ(sols.size(), 21u);
  int fixed = 0;
  for (std::size_t i = 0; i < sols.size(); ++i) {
    if (sols[i].status != SolutionStatus::FIXED) continue;
    ++fixed;
    EXPECT_LT((sols[i].position - rover_at(sim, static_cast<double>(i))).norm(), 0.002) << i;
    EXPECT_GE(sols[i].ratio, 1.5);
  }
  EXPECT_GE(fixed, 17);  // new ambiguities join a fix after min_lock_epochs (5) epochs
  EXPECT_EQ(eng.counts()[SolutionStatus::FIXED], fixed);
  EXPECT_EQ(eng.counts().total(), 21);
  EXPECT_EQ(sols.back().nsats, static_cast<int>(sats.size()));
  // Float and SPP shadows are carried.
  EXPECT_LT((sols.back().float_position - sols.back().position).norm(), 0.05);
  EXPECT_GT((sols.back().spp_position - sols.back().position).norm(), 0.0);
}

TEST(Engine, NoisyObservationsFixWithinCentimetres) {
  Sim sim;
  sim.code_noise = 0.3;
  sim.phase_noise = 0.002;
  const auto sats = sim.visible(at(0), 15.0);
  PPKEngine eng(sim.nav, sim.base);
  const auto sols = run(eng, sim, seconds(0, 60), sats);
  int fixed = 0;
  double sq = 0.0;
  for (std::size_t i = 0; i < sols.size(); ++i) {
    if (sols[i].status != SolutionStatus::FIXED) continue;
    ++fixed;
    sq += (sols[i].position - rover_at(sim, static_cast<double>(i))).squaredNorm();
  }
  ASSERT_GT(fixed, 50);
  EXPECT_LT(std::sqrt(sq / fixed), 0.01);
}

TEST(Engine, ModelStaysExactForLargeClocksAndLongBaselines) {
  // Receiver clocks of several hundred microseconds (common: receivers steer their clocks only
  // to the millisecond) and a baseline of kilometres with satellites down to the mask: the
  // earth rotation during the receiver clock offset and the elevation difference between the
  // two receivers must both be modelled, or the fix lands centimetres to decimetres away.
  struct Case {
    const char* name;
    double rover_clock, base_clock;  // s
    Vec3 offset_enu;                 // rover from base, m
  };
  const Case cases[] = {
      {"clocks +0.5 ms / -0.3 ms, 200 m", 5e-4, -3e-4, Vec3(0, 200, 100)},
      {"small clocks, 9 km baseline", -1.5e-7, 2e-7, Vec3(3000, 8500, 100)},
  };
  for (const Case& c : cases) {
    Sim sim;
    sim.rover_clock = c.rover_clock;
    sim.base_clock = c.base_clock;
    const Geodetic g = ecef_to_geodetic(sim.base);
    const Vec3 rover = sim.base + enu_to_ecef(c.offset_enu, g.lat, g.lon);
    const auto sats = sim.visible(at(0), 10.5);
    PPKEngine eng(sim.nav, sim.base);
    SolutionEpoch last;
    for (const double dt : seconds(0, 20)) {
      const EpochObs b = sim.epoch(0, at(dt), sim.base, sats);
      const EpochObs r = sim.epoch(1, at(dt), rover, sats);
      last = eng.process_pair(r, &b);
    }
    ASSERT_EQ(last.status, SolutionStatus::FIXED) << c.name;
    EXPECT_LT((last.position - rover).norm(), 0.003) << c.name;
  }
}

TEST(Engine, SppFailureGivesNoneAndNoBaseGivesSingle) {
  Sim sim;
  const auto sats = sim.visible(at(0), 15.0);
  PPKEngine eng(sim.nav, sim.base);
  const GPSTime t = at(0);
  // Three satellites: no SPP, even with base data.
  const std::vector<SatId> three(sats.begin(), sats.begin() + 3);
  const EpochObs b3 = sim.epoch(0, t, sim.base, three);
  const EpochObs r3 = sim.epoch(1, t, rover_at(sim, 0), three);
  const auto none = eng.process_pair(r3, &b3);
  EXPECT_EQ(none.status, SolutionStatus::NONE);
  EXPECT_EQ(none.position, Vec3::Zero());
  EXPECT_FALSE(eng.last_time());

  const EpochObs rover = sim.epoch(1, t, rover_at(sim, 0), sats);
  const auto single = eng.process_pair(rover, nullptr);
  EXPECT_EQ(single.status, SolutionStatus::SINGLE);
  EXPECT_EQ(single.nsats, static_cast<int>(sats.size()));
  EXPECT_EQ(single.std_enu[0], single.std_enu[2]);
  EXPECT_EQ(single.spp_position, single.position);
  EXPECT_LT((single.position - rover_at(sim, 0)).norm(), 30.0);
  EXPECT_FALSE(eng.last_time());  // neither moved the filter
  EXPECT_EQ(eng.counts()[SolutionStatus::NONE], 1);
  EXPECT_EQ(eng.counts()[SolutionStatus::SINGLE], 1);
}

TEST(Engine, GapLongerThanStateAgeRestartsFilter) {
  struct Case {
    const char* name;
    double gap;
    bool restart;
  };
  const Case cases[] = {{"30 s keeps the state", 30.0, false}, {"31 s restarts", 31.0, true}};
  for (const Case& c : cases) {
    Sim sim;
    const auto sats = sim.visible(at(0), 15.0);
    PPKEngine eng(sim.nav, sim.base);
    run(eng, sim, seconds(0, 10), sats);
    // A kept state only sharpens its double-difference ambiguities; a restart brings back
    // fresh, wider ones. States 3 and 5 are the first two satellites' band-1 ambiguities.
    auto dd_var = [&] {
      const Eigen::MatrixXd P = eng.covariance();
      return P(3, 3) - 2.0 * P(3, 5) + P(5, 5);
    };
    const double before = dd_var();
    run(eng, sim, {10.0 + c.gap}, sats);
    const double after = dd_var();
    if (c.restart)
      EXPECT_GT(after, 2.0 * before) << c.name;
    else
      EXPECT_LT(after, before) << c.name;
  }
}

TEST(Engine, TooFewFixableDoubleDifferencesStayFloatWithZeroRatio) {
  // Four GPS satellites on one band: three double differences, below the minimum of four.
  Sim sim;
  auto sats = sim.visible(at(0), 15.0);
  sats.resize(4);
  EngineConfig cfg;
  cfg.nbands = 1;
  PPKEngine eng(sim.nav, sim.base, cfg);
  const auto sols = run(eng, sim, seconds(0, 5), sats);
  for (const auto& s : sols) {
    EXPECT_EQ(s.status, SolutionStatus::FLOAT);
    EXPECT_EQ(s.ratio, 0.0);
  }
  // A non-empty fix set still records its (zero) ratio; the first four epochs have none (the
  // ambiguities are not yet locked long enough to join a fix).
  ASSERT_EQ(eng.ratio_history().size(), 2u);
  EXPECT_EQ(eng.ratio_history().back(), 0.0);
}

TEST(Engine, GlonassShapesFloatButNeverTheFix) {
  struct Case {
    const char* name;
    std::string exclude;
    bool expect_fix;
  };
  const Case cases[] = {{"default excludes R", "R", false}, {"nothing excluded", "", true}};
  for (const Case& c : cases) {
    Sim sim(/*glonass=*/true);
    auto gps = sim.visible(at(0), 15.0, "G");
    auto glo = sim.visible(at(0), 15.0, "R");
    ASSERT_GE(glo.size(), 4u) << c.name;
    // Two GPS satellites: one fixable double difference per band, too few on their own.
    std::vector<SatId> sats(gps.begin(), gps.begin() + 2);
    sats.insert(sats.end(), glo.begin(), glo.end());
    EngineConfig cfg;
    cfg.exclude_from_fix = c.exclude;
    PPKEngine eng(sim.nav, sim.base, cfg, sim.channels);
    const auto sols = run(eng, sim, seconds(0, 15), sats);
    EXPECT_EQ(sols.back().status == SolutionStatus::FIXED, c.expect_fix) << c.name;
    EXPECT_EQ(sols.back().nsats, static_cast<int>(sats.size())) << c.name;
    EXPECT_LT((sols.back().float_position - rover_at(sim, 15)).norm(), 0.5) << c.name;
  }
}

TEST(Engine, LoneSatelliteOfAConstellationAddsNoRows) {
  Sim sim(false, /*galileo=*/true);
  auto sats = sim.visible(at(0), 15.0, "G");
  const auto gal = sim.visible(at(0), 15.0, "E");
  ASSERT_FALSE(gal.empty());
  sats.push_back(gal.front());
  PPKEngine eng(sim.nav, sim.base);
  const auto sols = run(eng, sim, seconds(0, 3), sats);
  EXPECT_EQ(sols.back().nsats, static_cast<int>(sats.size()) - 1);
}

TEST(Engine, HalfCycleEverywhereNeverFixes) {
  Sim sim;
  sim.phase_hook = [](int, const SatId&, char, const GPSTime&, double&, std::uint8_t& lli) { lli = 2; };
  const auto sats = sim.visible(at(0), 15.0);
  PPKEngine eng(sim.nav, sim.base);
  const auto sols = run(eng, sim, seconds(0, 10), sats);
  for (const auto& s : sols) {
    EXPECT_EQ(s.status, SolutionStatus::FLOAT);
    EXPECT_EQ(s.ratio, 0.0);
  }
  EXPECT_TRUE(eng.ratio_history().empty());  // the fix set was always empty
}

TEST(Engine, SlipOrPhaseJumpRestartsOnlyThatAmbiguity) {
  struct Case {
    const char* name;
    bool flag;      // loss-of-lock bit set
    double jump;    // cycles added to the rover phase from then on
    bool restarts;
  };
  const Case cases[] = {
      {"flagged slip", true, 0.0, true},
      {"unflagged 20-cycle jump", false, 20.0, true},
      // 0.19 m, far below the phase-minus-code threshold: the geometry-free phase finds it.
      {"unflagged 1-cycle jump on one band", false, 1.0, true},
      {"no slip", false, 0.0, false},
  };
  for (const Case& c : cases) {
    Sim sim;
    const auto sats = sim.visible(at(0), 15.0);
    PPKEngine eng(sim.nav, sim.base);
    run(eng, sim, seconds(0, 10), sats);
    // The reference of the GPS L1 group is the highest satellite.
    const SatId ref = [&] {
      SatId best;
      double el = -1.0;
      for (const SatId& s : sats) {
        const double e = elevation_azimuth(rover_at(sim, 11), satellite_state(sim.nav, s, at(11))->pos).elevation;
        if (e > el) {
          el = e;
          best = s;
        }
      }
      return best;
    }();
    sim.phase_hook = [&](int rx, const SatId& s, char band, const GPSTime& t, double& v, std::uint8_t& lli) {
      if (rx != 1 || !(s == ref) || band != '1') return;
      v += c.jump;
      if (c.flag && t == at(11)) lli = 1;
    };
    const auto before = std::vector<detail::_AmbState>(eng.ambiguities().begin(), eng.ambiguities().end());
    const auto sols = run(eng, sim, seconds(11, 25), sats);
    const auto after = eng.ambiguities();
    int moved = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      for (const auto& a : after)
        if (a.sat == before[i].sat && a.band == before[i].band && a.index != before[i].index) ++moved;
    }
    if (c.restarts) {
      // Re-initialised at the slip: tracked for the 15 epochs since rather than all 26.
      bool found = false;
      for (const auto& a : after)
        if (a.sat == ref && a.band == '1') {
          found = true;
          EXPECT_EQ(a.lock, 15) << c.name;
        }
      EXPECT_TRUE(found) << c.name;
    } else {
      EXPECT_EQ(moved, 0) << c.name;
    }
    if (c.restarts) {
      // The fresh ambiguity converges again and the fix comes back on the true position.
      EXPECT_EQ(sols.back().status, SolutionStatus::FIXED) << c.name;
      EXPECT_LT((sols.back().position - rover_at(sim, 25)).norm(), 0.01) << c.name;
    }
  }
}

// Receivers that keep their clock near GPS time step it by a millisecond now and then: the
// epoch is tagged a millisecond late, or the clock jumps and with it every pseudorange by
// 300 km while the phase runs on. Both cancel in the double differences and must restart
// nothing; a real slip at the same epoch still does.
TEST(Engine, ReceiverClockStepsRestartNothing) {
  struct Case {
    const char* name;
    double step;        // s between epochs (30 s: the state age itself)
    double late_tag;    // s added to the rover's tag from the fourth epoch on
    double clock_step;  // s added to the rover clock from the fourth epoch on; the phase runs on
    double slip;        // cycles added to one satellite's band-1 phase from then on
  };
  const Case cases[] = {
      {"tag a millisecond late at the state age's interval", 30.0, 0.001, 0.0, 0.0},
      {"clock a millisecond ahead, phase runs on", 1.0, 0.0, 1e-3, 0.0},
      {"clock a millisecond back, phase runs on", 1.0, 0.0, -1e-3, 0.0},
      {"clock step with a 20-cycle slip on one satellite", 1.0, 0.0, 1e-3, 20.0},
  };
  for (const Case& c : cases) {
    Sim sim;
    const auto sats = sim.visible(at(0), 15.0);
    ASSERT_GE(sats.size(), 6u);
    const SatId slipped = sats[1];
    const double clock = sim.rover_clock;
    PPKEngine eng(sim.nav, sim.base);
    SolutionEpoch last;
    for (int k = 0; k < 12; ++k) {
      const double dt = c.step * k;
      const bool stepped = k >= 3;
      sim.rover_clock = clock + (stepped ? c.clock_step : 0.0);
      sim.phase_hook = [&](int rx, const SatId& s, char band, const GPSTime&, double& v, std::uint8_t&) {
        if (rx != 1 || !stepped) return;
        v -= c.clock_step * CLIGHT / wavelength(s.sys, band, 0);
        if (s == slipped && band == '1') v += c.slip;
      };
      const EpochObs base = sim.epoch(0, at(dt), sim.base, sats);
      const double tag = dt + (stepped ? c.late_tag : 0.0);
      const EpochObs rover = sim.epoch(1, at(tag), rover_at(sim, tag), sats);
      last = eng.process_pair(rover, &base);
    }
    // Tracked over all 12 epochs unless restarted at the fourth (then 9); a slip restarts
    // only the satellite that slipped (both its bands: the geometry-free phase moved).
    int others_restarted = 0;
    bool slip_found = false;
    for (const auto& a : eng.ambiguities()) {
      if (a.lock == 12) continue;
      if (a.sat == slipped)
        slip_found = slip_found || (a.band == '1' && a.lock == 9);
      else
        ++others_restarted;
    }
    EXPECT_EQ(eng.ambiguities().size(), 2 * sats.size()) << c.name;
    EXPECT_EQ(others_restarted, 0) << c.name;
    EXPECT_EQ(slip_found, c.slip != 0.0) << c.name;
    EXPECT_EQ(last.status, SolutionStatus::FIXED) << c.name;
    EXPECT_LT((last.position - rover_at(sim, c.step * 11 + c.late_tag)).norm(), 0.01) << c.name;
  }
}

// A generated flight read back from its files (written to a temporary folder, then removed).
struct GeneratedFlight {
  synthetic::Scenario scenario;
  std::vector<EpochObs> rovers, bases;
  NavData nav;
};

GeneratedFlight generate_flight(const std::string& tag, const synthetic::ScenarioParams& p) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("trv_engine_" + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  GeneratedFlight g;
  g.scenario = synthetic::generate(dir, p);
  ObsReader rr(dir / "ROVER.obs"), br(dir / "BASE.obs");
  g.rovers = rr.read_all();
  g.bases = br.read_all();
  g.nav = read_nav_files({dir / "BRDC.nav"});
  fs::remove_all(dir);
  return g;
}

// A generated flight whose rover slips several times a minute without any loss-of-lock flag,
// by 1 to 10 cycles on one band: each slip restarts that satellite's ambiguities at its own
// epoch, and nothing else restarts.
TEST(Engine, UnflaggedSlipsAreFoundAtTheirEpoch) {
  synthetic::ScenarioParams p;
  p.duration = 120.0;
  p.slips_per_minute = 6.0;
  p.slips_unflagged = true;
  // Code quiet enough that the phase-minus-code test never fires: every restart is the
  // geometry-free phase test's.
  p.code_noise = 0.1;
  const GeneratedFlight g = generate_flight("slips", p);
  const synthetic::Scenario& sc = g.scenario;
  const std::vector<EpochObs>& rovers = g.rovers;
  const std::vector<EpochObs>& bases = g.bases;
  ASSERT_GE(sc.slips.size(), 5u);
  ASSERT_EQ(rovers.size(), bases.size());
  PPKEngine eng(g.nav, sc.base_pos);
  std::set<std::tuple<double, SatId, char>> restarted;
  int fixed = 0;
  for (std::size_t i = 0; i < rovers.size(); ++i) {
    fixed += eng.process_pair(rovers[i], &bases[i]).status == SolutionStatus::FIXED;
    if (i == 0) continue;
    for (const auto& a : eng.ambiguities())
      if (a.lock == 1) restarted.insert({rovers[i].time.tow, a.sat, a.band});
  }
  std::set<std::pair<double, SatId>> slipped;
  for (const auto& s : sc.slips) {
    slipped.insert({s.tow, s.sat});
    EXPECT_TRUE(restarted.count({s.tow, s.sat, s.band == 0 ? '1' : '2'})) << s.sat.to_string() << " at " << s.tow;
  }
  for (const auto& [tow, sat, band] : restarted)
    EXPECT_TRUE(slipped.count({tow, sat})) << "false slip " << sat.to_string() << " band " << band << " at " << tow;
  // The filter recovers from each of them.
  EXPECT_GT(fixed, static_cast<int>(0.8 * static_cast<double>(rovers.size())));
}

// Code multipath of a moving receiver changes from one epoch to the next by metres at low
// elevation. With two bands the geometry-free phase watches for slips, and that noise must
// not restart an ambiguity (each restart costs that satellite its place in the fix).
TEST(Engine, CodeMultipathRestartsNothingOnTwoBands) {
  synthetic::ScenarioParams p;
  p.duration = 90.0;
  p.code_multipath = 1.5;
  p.multipath_correlation = 0.3;
  const GeneratedFlight g = generate_flight("multipath", p);
  const std::vector<EpochObs>& rovers = g.rovers;
  const std::vector<EpochObs>& bases = g.bases;
  ASSERT_EQ(rovers.size(), bases.size());
  PPKEngine eng(g.nav, g.scenario.base_pos);
  int restarts = 0, fixed = 0;
  for (std::size_t i = 0; i < rovers.size(); ++i) {
    fixed += eng.process_pair(rovers[i], &bases[i]).status == SolutionStatus::FIXED;
    if (i == 0) continue;
    for (const auto& a : eng.ambiguities()) restarts += a.lock == 1;
  }
  EXPECT_EQ(restarts, 0);
  EXPECT_GT(fixed, static_cast<int>(0.9 * static_cast<double>(rovers.size())));
}

TEST(Engine, UnseenAmbiguityIsDroppedAfterStateAge) {
  Sim sim;
  const auto sats = sim.visible(at(0), 15.0);
  std::vector<SatId> fewer(sats.begin(), sats.end() - 1);
  const SatId gone = sats.back();
  PPKEngine eng(sim.nav, sim.base);
  run(eng, sim, seconds(0, 5), sats);
  run(eng, sim, seconds(6, 35), fewer);  // 30 s after its last sighting: still there
  auto has = [&](const SatId& s) {
    for (const auto& a : eng.ambiguities())
      if (a.sat == s) return true;
    return false;
  };
  EXPECT_TRUE(has(gone));
  run(eng, sim, {36.0}, fewer);
  EXPECT_FALSE(has(gone));
  EXPECT_EQ(eng.state_size(), 3 + 2 * static_cast<int>(fewer.size()));
}

TEST(Engine, RequiredRatioRule) {
  EngineConfig cfg;
  cfg.ratio_threshold = 1.5;
  const std::vector<double> four(4, 1.0);
  const std::vector<double> low(25, 2.9);
  std::vector<double> mixed(20, 10.0);
  mixed.insert(mixed.end(), 5, 1.0);
  EXPECT_DOUBLE_EQ(detail::_required_ratio(cfg, low), 1.5);  // dynamic rule off
  cfg.ratio_dynamic = true;
  EXPECT_DOUBLE_EQ(detail::_required_ratio(cfg, four), 1.5);
  EXPECT_DOUBLE_EQ(detail::_required_ratio(cfg, low), 3.0);
  EXPECT_DOUBLE_EQ(detail::_required_ratio(cfg, mixed), 1.5 * (1.0 + 5.0 / 25.0));
}

TEST(Engine, RunLoopReportsProgressAndStopsOnRequest) {
  Sim sim;
  const auto sats = sim.visible(at(0), 15.0);
  std::vector<EpochObs> rovers, bases;
  for (const double dt : seconds(0, 9)) {
    rovers.push_back(sim.epoch(1, at(dt), rover_at(sim, dt), sats));
    bases.push_back(sim.epoch(0, at(dt), sim.base, sats));
  }
  auto lookup = [&](const GPSTime& t) -> BaseMatch {
    for (const auto& b : bases)
      if (std::abs(b.time - t) < 0.05) return {&b, nullptr};
    return {};
  };
  PPKEngine eng(sim.nav, sim.base);
  std::vector<double> fracs;
  const auto sols = eng._run_epochs(rovers, lookup, 20, [&](double f, const StatusCounts& c, const SolutionEpoch& s) {
    fracs.push_back(f);
    EXPECT_EQ(c.total(), static_cast<int>(fracs.size()));
    EXPECT_EQ(s.time, rovers[fracs.size() - 1].time);
    return fracs.size() < 4;
  });
  EXPECT_EQ(sols.size(), 4u);
  EXPECT_DOUBLE_EQ(fracs.back(), 4.0 / 20.0);

  PPKEngine back(sim.nav, sim.base);
  const auto rev = back._run_epochs(rovers, lookup, std::nullopt, {}, /*reversed=*/true);
  ASSERT_EQ(rev.size(), 10u);
  EXPECT_EQ(rev.front().time, rovers.back().time);
  EXPECT_EQ(rev.back().status, SolutionStatus::FIXED);
}

}  // namespace
}  // namespace trv
