// Trajectory and camera exports written beside a flight's tagged photos:
//   <flight>.pos           the merged track (ECEF track file, the layout of `write_pos`);
//   <flight>_forward.pos   the forward pass before merging;
//   <flight>_backward.pos  the backward pass before merging (a wrong fix in one pass shows as a
//                          disagreement between the two files);
//   <flight>_cameras.csv   one line per positioned camera event, the camera reference with
//                          per-camera accuracy that photogrammetry suites import; with an output
//                          system its two coordinates (named after the system's axes) and code
//                          follow the WGS 84 columns;
//   <flight>_<code>.pos    the merged track in the output system (`projected_track_text`),
//                          e.g. F1_EPSG32654.pos.
// The track files' sigma columns are standard deviations along the ECEF axes, as RTKLIB reads
// them; the east/north/up sigmas stay in the cameras CSV.
// Names never overwrite an existing file, even one that appears while the export is written:
// a second run gets <flight>_2.pos and so on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <cereal/cereal.hpp>

#include "lidar/lidar.h"
#include "photos/tagging.h"
#include "ppk/events.h"
#include "ppk/solution.h"

namespace trv {

class CrsTransform;
class GeoidHeights;

// The system the exports also give positions in, and the geoid of the track file's orthometric
// heights (the events carry theirs already). Both optional; neither is owned.
struct ExportFrame {
  const CrsTransform* crs = nullptr;
  const GeoidHeights* geoid = nullptr;
};

// The two filter passes of a flight before merging, reduced to what a track file holds. They
// travel back from the solving process beside the merged list.
struct FlightPasses {
  SolutionArrays forward;
  SolutionArrays backward;
};

inline constexpr const char* CAMERAS_CSV_HEADER =
    "sequence,photo,gps_week,gps_seconds,latitude_deg,longitude_deg,ellipsoidal_height_m,"
    "orthometric_height_m,status,sigma_east_m,sigma_north_m,sigma_up_m";

// Writes the flight's exports into `out_dir` (created when missing) and returns the written
// paths in writing order: the merged track, the track in the output system, the forward and the
// backward pass, the cameras CSV.
//   flight:  names the files (also in a flat output folder);
//   merged:  the merged solution in time order; without a usable epoch no track file is written;
//   passes:  absent or empty passes write no pass files;
//   events:  positioned events; those with status "none" get no line; no CSV without events;
//   photos:  written copies with their events (tagged and culled); an event's photo is the copy
//            whose event has the same sequence number and time.
// An export that cannot be written is logged as a warning, left out of the returned list and
// added to `failures` (when given) with the reason; the other exports are still written (the
// tagged photos are the job's main product).
struct ExportFailure {
  std::filesystem::path path;  // the name the export would have had
  std::string reason;
};
std::vector<std::filesystem::path> write_flight_exports(const std::filesystem::path& out_dir, const std::string& flight,
                                                        const std::vector<SolutionEpoch>& merged,
                                                        const FlightPasses* passes,
                                                        const std::vector<EventSolution>& events,
                                                        const std::vector<PhotoEvent>& photos,
                                                        const ExportFrame& frame = {},
                                                        std::vector<ExportFailure>* failures = nullptr);

// The cameras CSV as text (header line and one line per event whose status is not "none").
// `photo_names[i]` is the file name for `events[i]` (empty: no photo); `track_seconds` is any
// time of the flight (week x 604800 + seconds of week) that gives each event its GPS week.
// With `crs`, three columns follow: the two coordinates in the system's axis order (named by
// `CrsAxis::column`, empty where the system cannot carry the point) and the system's code.
std::string cameras_csv(const std::vector<EventSolution>& events, const std::vector<std::string>& photo_names,
                        double track_seconds, const CrsTransform* crs = nullptr);

// The track in an output system: "%" header lines naming the system, its axes and the height
// kinds, then one line per `fixed` (Q 1), `float` (Q 2) or `single` (Q 5) epoch:
//   GPS week, seconds of week, first axis, second axis (the system's order and units),
//   orthometric height (m; "nan" where the geoid has no value, or without a geoid),
//   ellipsoidal height (m), Q, satellites, sigma east, north, up (m).
// Epochs the system cannot carry are left out. Returns the text and the number of epoch lines.
std::pair<std::string, int> projected_track_text(const SolutionArrays& track, const CrsTransform& crs,
                                                 const GeoidHeights* geoid);

namespace detail {

// The GPS week of an event's seconds of week: the week that puts it nearest to `track_seconds`
// (a flight crossing the week boundary keeps consecutive weeks).
int _event_week(double tow, double track_seconds);

// One CSV field: quoted, with doubled quotes, when it holds a comma, a quote or a line break.
std::string _csv_field(std::string_view text);

// Raw copies of an array of plain values (no per-element archive calls: a pass holds tens of
// thousands of epochs).
template <class Archive, class T>
void _serialize_raw(Archive& ar, std::vector<T>& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::uint64_t n = v.size();
  ar(n);
  if constexpr (Archive::is_loading::value) v.resize(static_cast<std::size_t>(n));
  ar(cereal::binary_data(v.data(), v.size() * sizeof(T)));
}

// ECEF or ENU vectors travel as their components, three doubles each.
template <class Archive>
void _serialize_vec3s(Archive& ar, std::vector<Vec3>& v) {
  std::vector<double> flat;
  if constexpr (Archive::is_saving::value) {
    flat.reserve(3 * v.size());
    for (const Vec3& x : v) flat.insert(flat.end(), {x[0], x[1], x[2]});
  }
  _serialize_raw(ar, flat);
  if constexpr (Archive::is_loading::value) {
    v.resize(flat.size() / 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = Vec3(flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]);
  }
}

}  // namespace detail

// Binary archives only (the arrays are written as raw bytes of this machine).
template <class Archive>
void serialize(Archive& ar, SolutionArrays& a) {
  detail::_serialize_raw(ar, a.t);
  detail::_serialize_vec3s(ar, a.ecef);
  detail::_serialize_raw(ar, a.status);
  detail::_serialize_vec3s(ar, a.std_enu);
  detail::_serialize_raw(ar, a.nsats);
  detail::_serialize_raw(ar, a.sys_sats);
}

template <class Archive>
void serialize(Archive& ar, FlightPasses& p) {
  ar(p.forward, p.backward);
}

}  // namespace trv
