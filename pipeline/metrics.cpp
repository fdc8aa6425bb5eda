/*
 * Works out one flight's report figures from its solved events in two stages. Time, distance and
 * height averages come first; overlap then follows from the spacing of neighbouring exposures and
 * that mean height. An early return leaves the remaining fields as the caller passed them.
 */
#include "pipeline/metrics.h"

#include <algorithm>
#include <cmath>

#include "core/constants.h"

namespace trv {
namespace {

// Sorts its own copy, so the caller's order survives; `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

void compute_flight_metrics(FlightResult& r, const Vec3& base_ecef) {
  std::vector<const EventSolution*> solved;
  for (const auto& e : r.events) {
    if (e.status != SolutionStatus::NONE) solved.push_back(&e);
  }
  if (solved.empty()) return;

  // Relies on the events being in time order.
  r.airborne_min = (solved.back()->time_tow - solved.front()->time_tow) / 60.0;
  const Geodetic base = ecef_to_geodetic(base_ecef);
  double dist = 0.0, height = 0.0;
  for (const auto* e : solved) {
    dist += (geodetic_to_ecef(e->lat * DEG2RAD, e->lon * DEG2RAD, e->height_ell) - base_ecef).norm();
    height += e->height_ell;
  }
  r.baseline_m = dist / static_cast<double>(solved.size());
  r.mean_agl = height / static_cast<double>(solved.size()) - base.height;

  if (r.mean_agl <= OVERLAP_MIN_AGL_M || static_cast<int>(solved.size()) < OVERLAP_MIN_EVENTS) return;
  const double lat0 = solved.front()->lat * DEG2RAD, lon0 = solved.front()->lon * DEG2RAD;
  const Vec3 origin = geodetic_to_ecef(lat0, lon0, 0.0);
  const Mat3 rot = enu_matrix(lat0, lon0);
  std::vector<double> steps;
  Vec3 prev = Vec3::Zero();
  for (std::size_t i = 0; i < solved.size(); ++i) {
    // Both points sit at height 0, so climbing or descending hardly lengthens a step.
    const Vec3 p = rot * (geodetic_to_ecef(solved[i]->lat * DEG2RAD, solved[i]->lon * DEG2RAD, 0.0) - origin);
    if (i > 0) {
      const double step = std::hypot(p.x() - prev.x(), p.y() - prev.y());
      if (step > OVERLAP_MIN_STEP_M) steps.push_back(step);
    }
    prev = p;
  }
  if (steps.empty()) return;
  const double spacing = median(steps);
  // At 100 m mean height this is about 150.7 m, so 30 m spacing gives 0.80 forward overlap.
  const double footprint = 2.0 * r.mean_agl * std::tan(OVERLAP_FOV_DEG / 2.0 * DEG2RAD);
  r.fwd_overlap = std::clamp(1.0 - spacing / footprint, 0.0, 0.99);
  std::vector<double> strips;
  for (double s : steps) {
    // With 30 m spacing only steps above 90 m count; a 100 m median gives about 0.34 side overlap.
    if (s > OVERLAP_STRIP_FACTOR * spacing) strips.push_back(s);
  }
  if (!strips.empty()) r.side_overlap = std::clamp(1.0 - median(strips) / footprint, 0.0, 0.99);
}

}  // namespace trv
