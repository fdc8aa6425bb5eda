// Synthetic aerial photos: a ground texture on a flat plane seen through a pinhole camera at a
// known position and attitude, written as a JPEG with the EXIF capture time and a `drone-dji`
// XMP packet as a payload would write them. The demo survey, the mosaic tests and benchmarks
// use them so that a preview can be checked against the texture it was made from.
//
// The camera axes are built here from the forward direction (yaw clockwise from north, pitch up
// from the horizon) and a roll about it, independently of the preview's rotation matrices, so
// the two can check each other.
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "synthetic/scenario.h"

namespace trv::synthetic {

using Rgb = std::array<std::uint8_t, 3>;
// Colour of the ground at (east, north), metres in the scene's plane.
using GroundTexture = std::function<Rgb(double east, double north)>;

struct SceneCamera {
  int width = 320;          // pixels
  int height = 240;         // pixels
  double fx = 300.0;        // focal length, pixels (> 0)
  double fy = 300.0;
  double cx = 160.0;        // principal point, pixels (continuous: the top-left corner is 0, 0)
  double cy = 120.0;
};

struct ScenePose {
  Vec3 centre = Vec3::Zero();  // camera centre: east, north, up (m) in the scene's plane
  double yaw_deg = 0.0;        // clockwise from north
  double pitch_deg = -90.0;    // -90: straight down
  double roll_deg = 0.0;       // about the optical axis; positive turns image x towards image y
};

// Camera axes in east-north-up: image x, image y, optical axis.
std::array<Vec3, 3> scene_camera_axes(double yaw_deg, double pitch_deg, double roll_deg);

// RGB rows of the view: each pixel centre's ray meets the plane up = `ground_up`; rays that
// do not reach it show `sky`.
std::vector<std::uint8_t> render_ground_photo(const GroundTexture& texture, const SceneCamera& camera,
                                              const ScenePose& pose, double ground_up = 0.0,
                                              Rgb sky = {150, 180, 220});

// A `drone-dji` XMP packet holding the fields as attributes (or as elements).
std::string drone_dji_packet(const std::vector<std::pair<std::string, std::string>>& fields,
                             bool as_elements = false);

struct PhotoMeta {
  std::string date_time = "2026:06:07 05:00:00";  // EXIF DateTimeOriginal, "YYYY:MM:DD HH:MM:SS"
  std::optional<int> subsec_ms;                    // SubSecTimeOriginal, milliseconds
  std::string make = "Velmora";
  std::string model = "DEMO-CAM";
  std::optional<double> focal_mm;                  // FocalLength
  std::optional<int> focal_35mm;                   // FocalLengthIn35mmFilm
  std::string xmp;                                 // packet; empty: none
  int quality = 90;
};

// The JPEG of `width` x `height` RGB pixels with the EXIF and XMP of `meta`.
std::vector<std::uint8_t> encode_photo(const std::vector<std::uint8_t>& rgb, int width, int height,
                                       const PhotoMeta& meta);

// A patchwork of fields with crop rows, farm tracks, houses and trees: something that looks
// like land from the air, for the demo survey and the benchmarks. `grain` adds per-point
// noise of that amplitude (grey levels) so photos compress like real ones.
Rgb farmland(double east, double north, int grain = 0);

// Photos of a scenario's trigger events, one per event, named by `name(seq)` in `folder`
// (created): each rendered from `texture` in the base's local plane with the ground at the
// base's height, looking straight down with the image top along the track, and written with
// the event time (GPS, read as UTC) as capture time, a 24 mm full-frame lens in the EXIF and
// the gimbal angles and rangefinder heights in the XMP. Returns the paths in event order.
std::vector<std::filesystem::path> write_event_photos(const Scenario& scenario, const std::filesystem::path& folder,
                                                      const std::function<std::string(int seq)>& name,
                                                      const GroundTexture& texture, int width = 640,
                                                      int height = 480);

}  // namespace trv::synthetic
