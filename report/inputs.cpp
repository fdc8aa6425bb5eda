/*
 * Reads LiDAR correction records into summaries and gathers camera footprints per flight for the
 * KML coverage file. The two functions share no state and fail in opposite ways. The JSON reader
 * checks each type before converting, so a bad member costs only its own figure. The footprint
 * builder is all or nothing: one flight that cannot be sized discards the circles already gathered
 * from earlier flights.
 */
#include "report/inputs.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace trv {

LidarSummary lidar_summary_from_json(const nlohmann::ordered_json& rec) {
  LidarSummary s;
  if (!rec.is_object()) return s;
  auto number = [](const nlohmann::ordered_json& v) -> std::optional<double> {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  };
  auto member = [&](const char* key) -> const nlohmann::ordered_json* {
    const auto it = rec.find(key);
    return it == rec.end() ? nullptr : &*it;
  };
  // Up to `n` leading numbers of an array member; others stay 0.
  auto vec = [&](const char* key, double* out, std::size_t n) {
    const auto* v = member(key);
    if (!v || !v->is_array()) return false;
    // Positions are kept: [1.5, null, 2] gives 1.5, 0, 2, and a short array leaves the tail at its
    // initial zeros.
    for (std::size_t i = 0; i < n && i < v->size(); ++i) out[i] = number((*v)[i]).value_or(0.0);
    return true;
  };
  if (const auto* v = member("stem"); v && v->is_string()) s.stem = v->get<std::string>();
  if (const auto* v = member("error"); v && !v->is_null()) {
    // The replace handler keeps dump from throwing on invalid UTF-8 in a non-string error value.
    s.error = v->is_string() ? v->get<std::string>() : v->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return s;
  }
  if (const auto* v = member("epochs")) {
    // Casting NaN or an out-of-range double to int is undefined, hence the finite test and the
    // clamp first; fractions truncate, so 12.9 gives 12.
    if (const auto n = number(*v); n && std::isfinite(*n)) s.epochs = static_cast<int>(std::clamp(*n, -1e9, 1e9));
  }
  if (const auto* v = member("fixed_ratio")) s.fixed_ratio = number(*v);
  double shift[3] = {0, 0, 0}, resid[3] = {0, 0, 0}, lever[2] = {0, 0};
  vec("shift_median_m", shift, 3);
  vec("resid_rms_m", resid, 3);
  vec("lever_fwd_right_m", lever, 2);
  s.shift_median_m = Vec3(shift[0], shift[1], shift[2]);
  s.resid_rms_m = Vec3(resid[0], resid[1], resid[2]);
  s.lever_fwd_m = lever[0];
  s.lever_right_m = lever[1];
  return s;
}

std::optional<FootprintMap> kml_footprints(std::span<const FlightReport> flights,
                                           std::span<const std::vector<std::filesystem::path>> photos,
                                           const FootprintSizer& sizer) {
  if (!sizer) return std::nullopt;
  FootprintMap out;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const FlightReport& f = flights[i];
    if (f.events.empty()) continue;
    // The camera comes from the first photo that is still on disk.
    std::optional<std::filesystem::path> first;
    if (i < photos.size()) {
      for (const auto& p : photos[i]) {
        std::error_code ec;
        // The error_code overload does not throw, so an unreadable path counts as absent and the
        // next photo is tried.
        if (std::filesystem::exists(p, ec)) {
          first = p;
          break;
        }
      }
    }
    if (!first) return std::nullopt;
    std::vector<EventSolution> solved;
    for (const auto& e : f.events) {
      if (e.status != SolutionStatus::NONE) solved.push_back(e);
    }
    const double base_height = ecef_to_geodetic(f.base_ecef).height;
    auto circles = sizer(*first, solved, base_height);
    if (!circles || circles->empty()) return std::nullopt;
    // Keyed by name: a later flight with the same name replaces the earlier one's circles.
    out[f.name] = std::move(*circles);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace trv
