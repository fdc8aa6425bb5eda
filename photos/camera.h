// A photo's camera (focal length and active sensor size) from its EXIF data or a small table of
// known payloads, its fields of view, and the ground footprints of positioned exposures.
//
// A footprint is kept as a circle whose radius is the footprint rectangle's half-diagonal: it
// covers the whole footprint whatever the heading, which the trigger file does not record.
#pragma once

#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/constants.h"
#include "ppk/events.h"

namespace trv {

struct CameraParams {
  double focal_mm = 0.0;     // focal length, mm (> 0)
  double sensor_w_mm = 0.0;  // active sensor width, mm (> 0)
  double sensor_h_mm = 0.0;  // active sensor height, mm (> 0)

  // Full horizontal / vertical field of view, degrees.
  double hfov_deg() const { return 2.0 * std::atan(sensor_w_mm / (2.0 * focal_mm)) * 180.0 / PI; }
  double vfov_deg() const { return 2.0 * std::atan(sensor_h_mm / (2.0 * focal_mm)) * 180.0 / PI; }
  // Half-diagonal of the ground footprint per metre of height above ground (nadir view).
  double footprint_factor() const {
    return std::hypot(sensor_w_mm / (2.0 * focal_mm), sensor_h_mm / (2.0 * focal_mm));
  }
};

// A camera footprint on the ground.
struct GroundCircle {
  double lat = 0.0;       // centre latitude, degrees
  double lon = 0.0;       // centre longitude, degrees
  double radius_m = 0.0;  // m
};

// The camera of a photo, first rule that gives positive sizes:
// 1. focal length with the focal-plane resolutions (sensor = pixels / resolution);
// 2. the known-payload table by make and model (trimmed, lower case);
// 3. focal length with its 35 mm equivalent, assuming a 36 mm wide reference frame (a few
//    percent wide for 4/3-class sensors, which is why the table comes first).
// Absent when no rule applies or the file cannot be read as an image.
std::optional<CameraParams> resolve_camera_params(const std::filesystem::path& photo_path);

inline constexpr double FOOTPRINT_MIN_AGL_M = 5.0;
inline constexpr double FOOTPRINT_MAX_AGL_M = 2000.0;

// One circle per event with a finite ellipsoidal height: height above ground = event height -
// `base_height_ell` (m), clamped to [min_agl, max_agl] (a take-off photo or a garbled height must
// neither vanish nor swallow the map); radius = that height x footprint factor.
std::vector<GroundCircle> footprint_circles(std::span<const EventSolution> events, double base_height_ell,
                                            const CameraParams& camera, double min_agl = FOOTPRINT_MIN_AGL_M,
                                            double max_agl = FOOTPRINT_MAX_AGL_M);

}  // namespace trv
