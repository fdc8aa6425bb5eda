// What the report reads of each flight (`FlightReport`), how it is built from a flight result,
// and the footprint circles of the KML coverage file.
//
// The report library sits below the pipeline, so it does not know the pipeline's flight result
// type: `make_flight_report` copies the fields by name from any record that has them.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/coords.h"
#include "core/serialize.h"
#include "ppk/events.h"
#include "ppk/fwdbwd.h"
#include "ppk/solution.h"
#include "report/diagnostics.h"

namespace trv {

// The report's view of one corrected LiDAR recording set. Missing figures count as zeros in the
// report.
struct LidarSummary {
  std::string stem;                     // the set's common file-name stem
  std::optional<std::string> error;     // failure message; the figures below are then unset
  int epochs = 0;                       // PPK epochs used
  std::optional<double> fixed_ratio;    // share of fixed epochs, 0..1
  Vec3 shift_median_m = Vec3::Zero();   // median PPK - device trajectory difference, east/north/up, m
  Vec3 resid_rms_m = Vec3::Zero();      // RMS of the fit residuals, east/north/up, m
  double lever_fwd_m = 0.0;             // estimated lever arm, forward, m
  double lever_right_m = 0.0;           // estimated lever arm, right, m

  template <class Archive>
  void serialize(Archive& ar) {
    ar(stem, error, epochs, fixed_ratio);
    serialize_vec3(ar, shift_median_m);
    serialize_vec3(ar, resid_rms_m);
    ar(lever_fwd_m, lever_right_m);
  }
};

// One flight as the report sees it.
struct FlightReport {
  std::string name;                      // flight name
  std::string color;                     // flight colour "#rrggbb"
  std::vector<SolutionEpoch> solutions;  // merged solved epochs
  std::vector<EventSolution> events;     // positioned camera triggers
  StatusCounts counts;                   // epochs per status (all zero for an unsolved flight)
  Vec3 base_ecef = Vec3::Zero();         // base antenna position, ECEF m; zero when unknown
  std::optional<double> base_ortho;      // orthometric height of the base antenna, m
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;
  std::string base_file;                 // base observation file name; empty when unknown
  double base_antenna_height = 0.0;      // m
  double airborne_min = 0.0;             // first to last solved trigger, minutes
  double logging_min = 0.0;              // first to last rover epoch, minutes
  double baseline_m = 0.0;               // mean base-to-trigger distance, m
  std::optional<double> fwd_overlap;     // forward overlap estimate, fraction
  std::optional<double> side_overlap;    // side overlap estimate, fraction
  double mean_agl = 0.0;                 // mean trigger height above the base, m
  double mean_pdop = 0.0;                // mean of the positive PDOPs; 0 when none
  std::optional<Diagnostics> diagnostics;
  std::vector<LidarSummary> lidar;       // one per corrected LiDAR set
  std::optional<PassAgreement> pass_agreement;  // forward against backward pass; absent: not known
  std::optional<std::size_t> photo_count;  // photos of the flight's folder; absent: not known
};

// The report's view of one LiDAR correction record ({"stem", "epochs", "fixed_ratio",
// "shift_median_m": [e, n, u], "resid_rms_m": [e, n, u] or null, "lever_fwd_right_m": [f, r]}) or
// of a failure ({"stem", "error"}). Missing or mistyped members count as absent (zeros).
LidarSummary lidar_summary_from_json(const nlohmann::ordered_json& record);

namespace detail {
inline std::vector<LidarSummary> _lidar_of(const std::vector<LidarSummary>& v) { return v; }
inline std::vector<LidarSummary> _lidar_of(const std::vector<nlohmann::ordered_json>& v) {
  std::vector<LidarSummary> out;
  out.reserve(v.size());
  for (const auto& r : v) out.push_back(lidar_summary_from_json(r));
  return out;
}
inline StatusCounts _counts_of(const StatusCounts& c) { return c; }
inline StatusCounts _counts_of(const std::optional<StatusCounts>& c) { return c.value_or(StatusCounts{}); }
}  // namespace detail

// The report record of a flight result, field for field by name. `counts` may be a
// StatusCounts or an optional one (absent: all zero); the `lidar` list may hold LidarSummary
// records or the correction's JSON records; a result without one (a build without LiDAR
// correction) gives none.
template <class Result>
FlightReport make_flight_report(const Result& r) {
  FlightReport f;
  f.name = r.name;
  f.color = r.color;
  f.solutions = r.solutions;
  f.events = r.events;
  f.counts = detail::_counts_of(r.counts);
  f.base_ecef = r.base_ecef;
  f.base_ortho = r.base_ortho;
  f.base_marker_name = r.base_marker_name;
  f.base_receiver = r.base_receiver;
  f.base_antenna = r.base_antenna;
  f.base_file = r.base_file;
  f.base_antenna_height = r.base_antenna_height;
  f.airborne_min = r.airborne_min;
  f.logging_min = r.logging_min;
  f.baseline_m = r.baseline_m;
  f.fwd_overlap = r.fwd_overlap;
  f.side_overlap = r.side_overlap;
  f.mean_agl = r.mean_agl;
  f.mean_pdop = r.mean_pdop;
  f.diagnostics = r.diagnostics;
  if constexpr (requires { r.lidar; }) f.lidar = detail::_lidar_of(r.lidar);
  if constexpr (requires { r.pass_agreement; }) f.pass_agreement = r.pass_agreement;
  return f;
}

// One report record per flight result, in order.
template <class Result>
std::vector<FlightReport> build_report_inputs(std::span<const Result> results) {
  std::vector<FlightReport> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(make_flight_report(r));
  return out;
}

// A camera footprint on the ground: a circle, or the outline the photo's own view gives.
struct FootprintCircle {
  double lat = 0.0;       // centre latitude, degrees
  double lon = 0.0;       // centre longitude, degrees
  double radius_m = 0.0;  // radius, m; with an outline, its farthest point from the centre
  // The footprint polygon as (latitude, longitude) degrees, open ring; empty: the circle covers
  // the footprint whatever the heading.
  std::vector<std::array<double, 2>> outline;
};

// Flight name -> its footprint circles.
using FootprintMap = std::map<std::string, std::vector<FootprintCircle>>;

// Sizes the footprints of one flight's solved events (status not "none") from the camera of
// `first_photo` and the base's ellipsoidal height (m). None when the camera cannot be resolved.
using FootprintSizer = std::function<std::optional<std::vector<FootprintCircle>>(
    const std::filesystem::path& first_photo, std::span<const EventSolution> solved_events, double base_height_m)>;

// Footprint circles of every flight, or none, which makes the KML export fall back to the hull
// of the event positions. `photos[i]` are the photos of `flights[i]` (missing entries: none).
// Flights without events are skipped. The whole result is absent when a flight with events has
// no existing photo, when its camera cannot be resolved, when it yields no circle, or when no
// flight contributes. Without a sizer (no camera model in this build) the result is absent.
std::optional<FootprintMap> kml_footprints(std::span<const FlightReport> flights,
                                           std::span<const std::vector<std::filesystem::path>> photos,
                                           const FootprintSizer& sizer = {});

}  // namespace trv
