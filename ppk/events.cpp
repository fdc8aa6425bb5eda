#include "ppk/events.h"

#include <algorithm>
#include <cmath>

#include "core/constants.h"
#include "core/coords.h"

namespace trv {

std::vector<EventSolution> solve_events(const std::vector<SolutionEpoch>& solutions,
                                        const std::vector<TriggerEvent>& events, const GeoidModel* geoid,
                                        double max_gap, bool apply_lever_arm) {
  // The track: usable epochs only, with their instants as continuous GPS seconds for the search.
  std::vector<const SolutionEpoch*> track;
  std::vector<double> times;
  track.reserve(solutions.size());
  times.reserve(solutions.size());
  for (const SolutionEpoch& s : solutions) {
    if (s.status == SolutionStatus::NONE) continue;
    track.push_back(&s);
    times.push_back(s.time.total_seconds());
  }
  std::vector<EventSolution> out;
  if (track.empty()) return out;
  out.reserve(events.size());

  for (const TriggerEvent& ev : events) {
    const double t = ev.time.total_seconds();
    const auto right_it = std::lower_bound(times.begin(), times.end(), t);
    const auto r = static_cast<std::size_t>(right_it - times.begin());
    const bool has_right = r < times.size();
    // With no epoch before the event, or one exactly at it, the right epoch serves both sides;
    // past the end of the track the last epoch does.
    std::size_t li = 0, ri = 0;
    if (r == 0 || (has_right && times[r] == t)) {
      li = ri = r;
    } else if (!has_right) {
      li = ri = r - 1;
    } else {
      li = r - 1;
      ri = r;
    }
    const SolutionEpoch& left = *track[li];
    const SolutionEpoch& right = *track[ri];
    const double gap = times[ri] - times[li];
    const double dt = t - times[li];

    // The negated finiteness test keeps an event without a usable instant from borrowing a status.
    const bool unsolved =
        gap > max_gap || dt < -max_gap || (li == ri && std::fabs(dt) > max_gap) || !std::isfinite(dt);
    SolutionStatus status = SolutionStatus::NONE;
    double f = 0.0;
    if (!unsolved) {
      status = rank(left.status) >= rank(right.status) ? left.status : right.status;
      f = gap > 1e-9 ? dt / gap : 0.0;
    }

    Vec3 pos = left.position + (right.position - left.position) * f;
    const Vec3 sigma = (1.0 - f) * left.std_enu + f * right.std_enu;  // linear, not in quadrature
    Geodetic geo = ecef_to_geodetic(pos);

    const auto& off = ev.offset_nev_m;
    if (apply_lever_arm && !(off[0] == 0.0 && off[1] == 0.0 && off[2] == 0.0)) {
      // (N, E, V) with V positive downwards -> local (east, north, up).
      const Vec3 enu(off[1], off[0], -off[2]);
      pos += enu_to_ecef(enu, geo.lat, geo.lon);
      geo = ecef_to_geodetic(pos);
    }

    EventSolution e;
    e.seq = ev.seq;
    e.time_tow = ev.time.tow;
    e.lat = geo.lat * RAD2DEG;
    e.lon = geo.lon * RAD2DEG;
    e.height_ell = geo.height;
    if (geoid != nullptr) e.height_ortho = geoid->orthometric(e.lat, e.lon, e.height_ell);
    e.status = status;
    e.sigma_e = sigma[0];
    e.sigma_n = sigma[1];
    e.sigma_h = std::hypot(sigma[0], sigma[1]);
    e.sigma_v = sigma[2];
    e.interpolation_gap = gap;
    out.push_back(e);
  }
  return out;
}

std::pair<double, double> rmse_estimate(const std::vector<EventSolution>& events) {
  double sum_h = 0.0, sum_v = 0.0;
  std::size_t n = 0;
  for (const EventSolution& e : events) {
    if (e.status == SolutionStatus::NONE) continue;
    sum_h += e.sigma_h * e.sigma_h;
    sum_v += e.sigma_v * e.sigma_v;
    ++n;
  }
  if (n == 0) return {0.0, 0.0};
  return {std::sqrt(sum_h / static_cast<double>(n)), std::sqrt(sum_v / static_cast<double>(n))};
}

}  // namespace trv
