// A one-flight survey from a real rover/base pair, for the report tests and for looking at the
// report in a browser: the pair is solved forward and backward (the first `seconds` of the
// rover only, when given), camera exposures are placed every 2 s along the solved track (real
// pairs come without a trigger file), and the diagnostics and the pass agreement come from the
// real observations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ppk/engine.h"
#include "ppk/events.h"
#include "ppk/fwdbwd.h"
#include "report/diagnostics.h"
#include "report/inputs.h"
#include "report/report.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace trv::testing {

struct RealSurvey {
  FlightReport flight;
  ReportJob job;
  std::vector<EpochObs> rovers;  // the rover epochs solved
};

inline std::optional<RealSurvey> solve_real_pair(const std::filesystem::path& rover_obs,
                                                 const std::filesystem::path& base_obs,
                                                 const std::filesystem::path& nav_file,
                                                 std::optional<double> seconds = std::nullopt) {
  ObsReader rover_reader{rover_obs}, base_reader{base_obs};
  RealSurvey out;
  out.rovers = rover_reader.read_all();
  if (seconds && !out.rovers.empty()) {
    const GPSTime end = out.rovers.front().time.add_seconds(*seconds);
    std::erase_if(out.rovers, [&](const EpochObs& e) { return e.time - end > 1e-6; });
  }
  const std::vector<EpochObs> bases = base_reader.read_all();
  const NavData nav = read_nav_files({nav_file});
  const auto& bh = base_reader.header();
  if (out.rovers.empty() || bases.empty() || !bh.approx_xyz) return std::nullopt;
  const Vec3 base_pos = *bh.approx_xyz;
  EngineConfig cfg;
  PPKEngine engine(nav, base_pos, cfg);
  auto [fwd, bwd] = engine._run_forward_backward_sequential(out.rovers, bases, bh.interval.value_or(1.0));
  const std::vector<SolutionEpoch> merged = merge_passes(fwd, bwd);
  if (merged.empty()) return std::nullopt;

  FlightReport& f = out.flight;
  f.name = rover_obs.stem().string();
  f.color = "#2563eb";
  f.solutions = merged;
  for (const auto& e : merged) ++f.counts[e.status];
  f.base_ecef = base_pos;
  f.base_marker_name = bh.marker_name;
  f.base_receiver = bh.receiver_type;
  f.base_antenna = bh.antenna_type;
  f.base_file = base_obs.filename().string();
  const auto& rv = out.rovers;
  f.logging_min = (rv.back().time - rv.front().time) / 60.0;
  std::vector<TriggerEvent> triggers;
  for (double t = 1.0; t < rv.back().time - rv.front().time; t += 2.0) {
    TriggerEvent ev;
    ev.seq = static_cast<int>(triggers.size()) + 1;
    ev.time = rv.front().time.add_seconds(t);
    triggers.push_back(ev);
  }
  f.events = solve_events(merged, triggers);
  if (!f.events.empty()) f.airborne_min = (triggers.back().time - triggers.front().time) / 60.0;
  // Mean distance to the base and mean height above it, over the solved events.
  double dist = 0.0, height = 0.0;
  int solved = 0;
  const double base_h = ecef_to_geodetic(base_pos).height;
  for (const auto& e : f.events) {
    if (e.status == SolutionStatus::NONE) continue;
    dist += (geodetic_to_ecef(e.lat * DEG2RAD, e.lon * DEG2RAD, e.height_ell) - base_pos).norm();
    height += e.height_ell - base_h;
    ++solved;
  }
  if (solved) {
    f.baseline_m = dist / solved;
    f.mean_agl = height / solved;
  }
  f.diagnostics = collect_diagnostics(out.rovers, merged, nav, base_pos, cfg.systems);
  f.pass_agreement = pass_agreement(fwd, bwd);
  double pdop_sum = 0.0;
  int pdop_n = 0;
  for (double p : f.diagnostics->pdop) {
    if (p > 0) pdop_sum += p, ++pdop_n;
  }
  f.mean_pdop = pdop_n ? pdop_sum / pdop_n : 0.0;
  out.job.project_name = f.name;
  out.job.engine = cfg;
  return out;
}

}  // namespace trv::testing
