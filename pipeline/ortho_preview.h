// The orthomosaic preview: a small georeferenced photo mosaic written as a JPEG beside the
// report, which embeds it.
//
// Every solved photo is projected onto the ground with its own camera: the PPK position of the
// exposure, the attitude the payload wrote into the photo's `drone-dji` XMP fields, the
// calibrated intrinsics (else the EXIF camera model) and a ground plane at the laser
// rangefinder's target height (else the base station's height). Oblique pairs, strips flown in
// alternating directions and trapezoidal footprints therefore land where they belong. Each
// ground pixel comes from the photo that sees it most vertically (least relief displacement, so
// seams run half-way between neighbouring nadir points), and seams are blended over a few pixels
// so exposure steps fade out. It stays a draft: one plane per photo, no terrain model, no colour
// balancing beyond the blend.
//
// Cost: only header segments are read to size a photo and to find its XMP; a photo is decoded
// only when it wins pixels, and then at the reduced DCT scale its window on the canvas needs.
//
// Beside the JPEG go a world file (".jgw"), a ".prj" and the same projection in the
// ".jpg.aux.xml" that GDAL-based tools read, so GIS tools place the preview: the
// canvas is the local east-north plane at the mean event position, described as an
// orthographic projection on WGS 84 centred there (the ellipsoidal orthographic projection is
// exactly that plane's east and north of points on the ellipsoid).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/coords.h"
#include "photos/camera.h"
#include "pipeline/job.h"
#include "report/inputs.h"

namespace trv {

inline constexpr const char* ORTHO_PREVIEW_FILE_NAME = "Trevana_Orto_Onizleme.jpg";
inline constexpr int ORTHO_MAX_DIM = 1800;        // pixels along the canvas's longer side
inline constexpr int ORTHO_JPEG_QUALITY = 85;     // quality of the written JPEG
inline constexpr std::array<std::uint8_t, 3> ORTHO_BG = {24, 26, 30};  // colour where no photo covers
inline constexpr double ORTHO_MIN_AGL_M = 5.0;    // camera height above its ground plane, m
inline constexpr double ORTHO_MAX_AGL_M = 2000.0;
inline constexpr std::size_t ORTHO_XMP_SCAN_LIMIT = std::size_t{4} << 20;  // bytes of header walked
// Used when a flight's camera cannot be resolved (the same values as the L3 payload entry).
inline constexpr CameraParams ORTHO_DEFAULT_CAMERA{14.45, 17.3, 10.85};

// `drone-dji` XMP fields: name after "drone-dji:" -> text as written.
using XmpFields = std::map<std::string, std::string>;

// The `drone-dji` fields of a JPEG's XMP packet, reading only header segments (never the
// compressed image data) up to `scan_limit` bytes into the file. Elements with a text value
// are collected first, then double-quoted attributes, which override elements of the same
// name. Empty when the file is no JPEG, has no packet before the image data, a segment is
// malformed or cut short, or the file cannot be read.
XmpFields read_head_xmp(const std::filesystem::path& path, std::size_t scan_limit = ORTHO_XMP_SCAN_LIMIT);

// Camera axes in east-north-up from the payload's yaw, pitch and roll (degrees, north-east-down
// convention): the columns are the image x (columns), image y (rows) and optical axis
// directions. Zero attitude looks north, horizontally, image x east and image y down; yaw 0,
// pitch -90, roll 0 is a nadir view with the image top towards north.
Mat3 cam_to_enu(double yaw_deg, double pitch_deg, double roll_deg);

// One ground point seen by a view.
struct ProjectedPoint {
  double u = 0.0;          // image column, full-image pixels
  double v = 0.0;          // image row, full-image pixels
  double off_nadir = 0.0;  // angle between the ray to the point and straight down, radians [0, pi]
  bool valid = false;      // in front of the camera and inside the image
};

// One photo's projection model in the local east-north-up plane, metres.
struct OrthoView {
  std::filesystem::path path;   // the photo file
  Vec3 centre = Vec3::Zero();   // camera centre: east, north of the event and its ellipsoidal height
  Mat3 rot = Mat3::Identity();  // camera-to-ENU rotation (cam_to_enu)
  double fx = 0.0, fy = 0.0;    // focal lengths, full-image pixels (> 0)
  double cx = 0.0, cy = 0.0;    // principal point, full-image pixels
  int width = 0, height = 0;    // image size, pixels
  double ground = 0.0;          // height of the photo's ground plane, ellipsoidal m
  int order = 0;                // place in exposure order
  int flight = 0;               // index of its flight in the lists given to collect_views
  bool camera_known = true;     // intrinsics from the photo's XMP or EXIF, not the default camera

  // The ground points (east[i], north[i], ground) in the image; east and north have one size.
  std::vector<ProjectedPoint> project(std::span<const double> east, std::span<const double> north) const;
  // One point (the hot path of the renderer).
  ProjectedPoint project_point(double east, double north) const;
  // The ground polygon (east, north) of 16 image border points, going round from the top left;
  // absent when a border ray does not point down (an oblique view reaching the horizon).
  std::optional<std::vector<std::array<double, 2>>> footprint() const;
};

// The views of a job and the plane they live in.
struct OrthoViews {
  std::vector<OrthoView> views;  // in exposure order
  double origin_lat_deg = 0.0;   // plane origin: mean latitude of the kept events, degrees
  double origin_lon_deg = 0.0;   // mean longitude, degrees
};

// The views of every solved photo. `flights[i]` goes with `specs[i]` (their photos); a flight
// without existing photos or without events adds none. Photos whose size cannot be read from
// their header (not a JPEG, damaged) are left out. `workers` threads read the headers.
// `stop` (any thread, may be empty) answering true leaves the remaining photos out.
OrthoViews collect_views(std::span<const FlightReport> flights, std::span<const FlightSpec> specs, int workers,
                         const std::function<bool()>& stop = {});

// The ground footprint of every solved photo, per flight (`flights[i]` with `specs[i]`), from
// the same views the preview is drawn from: the outline of the image border on the photo's
// ground plane (rangefinder target height, else the base's height), in latitude and longitude,
// with its centre below the camera and as radius the farthest outline point from it. Photos
// whose camera is only the default one are left out. A flight without existing photos or
// events, or whose views have no footprint (oblique views reaching the horizon, unreadable
// photos, unknown camera), gets an empty list. `workers` 0 means the I/O worker count.
std::vector<std::vector<FootprintCircle>> photo_footprints(std::span<const FlightReport> flights,
                                                           std::span<const FlightSpec> specs, int workers = 0);

// The rendered canvas, north up.
struct Mosaic {
  int width = 0, height = 0;        // pixels
  std::vector<std::uint8_t> rgb;    // 8-bit RGB, rows north to south
  std::vector<std::uint8_t> covered;  // 1 where a photo covers the pixel
  double x_min = 0.0;               // east of the left edge, m
  double y_max = 0.0;               // north of the top edge, m
  double m_px = 0.0;                // metres per pixel
  int used = 0;                     // photos that contributed
  int decoded = 0;                  // photos decoded (a decode failure is counted, not used)
};

// The mosaic of the views on a canvas of at most `max_dim` pixels on its longer side, or none
// when no view has a footprint, sees the canvas or decodes.
std::optional<Mosaic> render_mosaic(const std::vector<OrthoView>& views, int max_dim = ORTHO_MAX_DIM,
                                    int workers = 4, const std::function<bool()>& stop = {});

// Builds the preview and writes it as a JPEG named `out_path`, or the next free numbered name,
// with its ".jgw", ".prj" and ".jpg.aux.xml" beside it (none replaces an existing file; the output
// folder is created). Returns the JPEG's path, or none when no preview can be made (no solved
// photo, no usable footprint, no readable image). `workers` 0 means the I/O worker count.
// Throws on a write failure. `stop` (called from worker threads, may be empty) answering true
// abandons the preview between photos: nothing is written and none is returned.
std::optional<std::filesystem::path> build_ortho_preview(std::span<const FlightReport> flights,
                                                         std::span<const FlightSpec> specs,
                                                         const std::filesystem::path& out_path,
                                                         int max_dim = ORTHO_MAX_DIM, int workers = 0,
                                                         int quality = ORTHO_JPEG_QUALITY,
                                                         const std::function<bool()>& stop = {});

namespace detail {

// A finite real from an XMP text (surrounding white space allowed), else none.
std::optional<double> _num(const XmpFields& xmp, const std::string& name);

struct Intrinsics {
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;  // full-image pixels
  bool from_xmp = false;  // the payload's calibration, not the camera model
};
// First hit: DewarpData (unless DewarpFlag is "1"), CalibratedFocalLength, the camera model.
Intrinsics _intrinsics(const XmpFields& xmp, int width, int height, const CameraParams& camera);

struct Attitude {
  double yaw = 0.0, pitch = -90.0, roll = 0.0;  // degrees
};
// Camera angles, else gimbal angles (all three present), else the track heading looking down.
Attitude _attitude(const XmpFields& xmp, std::optional<double> heading_deg);

// Height of the camera above its ground plane, m: AbsoluteAltitude - LRFTargetAbsAlt when
// both are there and LRFStatus (default "Normal") is "Normal", else `event_height -
// base_height`; clamped to [ORTHO_MIN_AGL_M, ORTHO_MAX_AGL_M].
double _height_above_ground(const XmpFields& xmp, double event_height, double base_height);

// Track heading per exposure (degrees clockwise from north) from plane positions in exposure
// order; none when a photo has no neighbour at a distinct position.
std::vector<std::optional<double>> _headings(std::span<const std::array<double, 2>> positions);

// The XMP fields of a packet's text.
XmpFields _parse_drone_dji(std::string_view packet);

// Image size and XMP fields from the header segments of JPEG bytes (the head of a file).
struct JpegHeadInfo {
  std::optional<std::pair<int, int>> size;  // width, height from the frame header
  XmpFields xmp;
};
JpegHeadInfo _read_jpeg_head(std::span<const std::uint8_t> head, std::size_t scan_limit = ORTHO_XMP_SCAN_LIMIT);

// World file text for a canvas (pixel-centre convention) and the projection text for a plane
// origin.
std::string _world_file(const Mosaic& m);
std::string _prj_text(double origin_lat_deg, double origin_lon_deg);

}  // namespace detail
}  // namespace trv
