/*
 * Turns a solved flight into trajectory and camera files. write_flight_exports is the entry point:
 * it decides what there is to write, creates the folder, then produces the merged track, its
 * projected form, the two passes and the camera table in that order. The projected track and the
 * camera table are first built as complete strings by projected_track_text and cameras_csv, so an
 * error while building them leaves no file behind. Each export has its own try block, so a failure
 * is logged and recorded while the rest go on. Missing values become empty CSV fields or "nan" in
 * a track, which keeps the columns in place.
 */
#include "pipeline/exports.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "core/coords.h"
#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "crs/crs.h"
#include "ppk/fwdbwd.h"

namespace trv {
namespace fs = std::filesystem;

namespace detail {

// Tries the track's own week and its two neighbours and keeps the one that puts the event nearest.
// With the track 10 s into week 2300 and tow 604790, week 2300 gives a gap of 604780 s and week
// 2299 gives 20 s, so 2299 is returned. The answer is right as long as the event lies within half
// a week of track_seconds; on an exact tie the track's own week stays.
int _event_week(double tow, double track_seconds) {
  const double week = std::floor(track_seconds / 604800.0);
  int best = static_cast<int>(week);
  double best_gap = std::abs(week * 604800.0 + tow - track_seconds);
  for (const double w : {week - 1.0, week + 1.0}) {
    const double gap = std::abs(w * 604800.0 + tow - track_seconds);
    if (gap < best_gap) {
      best_gap = gap;
      best = static_cast<int>(w);
    }
  }
  return best;
}

// Text without a special character is returned unchanged, so plain names stay unquoted. Otherwise
// the field is wrapped and inner quotes are doubled: 6" lens becomes "6"" lens".
std::string _csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace detail

namespace {

// RTKLIB reads the sigma columns of an ECEF track as standard deviations along the ECEF axes.
// The solver's sigmas are east/north/up: each epoch's is turned into the diagonal of the
// rotated covariance (east, north and up errors taken as uncorrelated), so RTKLIB's tools plot
// them on the right axes.
std::vector<Vec3> ecef_sigmas(const SolutionArrays& a) {
  // Starts as a copy of the east/north/up values, so an epoch skipped below keeps them unrotated
  // and the result stays as long as std_enu.
  std::vector<Vec3> out(a.std_enu.begin(), a.std_enu.end());
  for (std::size_t i = 0; i < out.size() && i < a.ecef.size(); ++i) {
    // A position within 1000 km of the Earth's centre, such as an all-zero placeholder, has no
    // meaningful latitude and longitude to rotate by.
    if (!out[i].allFinite() || !a.ecef[i].allFinite() || a.ecef[i].norm() < 1.0e6) continue;
    const Geodetic g = ecef_to_geodetic(a.ecef[i]);
    const Mat3 m = enu_matrix(g.lat, g.lon);  // rows: east, north, up in ECEF
    // The variances are taken before the loop overwrites out[i]; reading out[i] inside it would
    // mix rotated and unrotated values.
    const Vec3 var = out[i].cwiseAbs2();
    // Column c of m holds the shares of ECEF axis c in east, north and up; their squares weight
    // the three variances. At latitude 0, longitude 0, up is X, east is Y and north is Z, so
    // sigmas of 0.01, 0.02, 0.03 (east, north, up) become 0.03, 0.01, 0.02 (X, Y, Z).
    for (int c = 0; c < 3; ++c) out[i][c] = std::sqrt(m.col(c).cwiseAbs2().dot(var));
  }
  return out;
}

// One epoch with a status other than NONE is enough; an empty track gives false.
bool has_position(const SolutionArrays& a) {
  for (const SolutionStatus s : a.status) {
    if (s != SolutionStatus::NONE) return true;
  }
  return false;
}

// A finite time of the flight, for the events' GPS week; none when the track has none.
std::optional<double> track_seconds(const std::vector<SolutionEpoch>& merged) {
  // The first finite time is enough, whatever its epoch's status, because it only has to lie near
  // the events for _event_week to choose the week.
  for (const auto& s : merged) {
    const double t = s.time.total_seconds();
    if (std::isfinite(t)) return t;
  }
  return std::nullopt;
}

// Angles keep nine decimals (0.1 mm), lengths four.
std::string axis_value(const CrsAxis& axis, double v) {
  if (!std::isfinite(v)) return {};
  return axis.unit == "degree" ? fmt::format("{:.9f}", v) : fmt::format("{:.4f}", v);
}

// Binary mode keeps line ends as a bare \n on every platform. The flush makes a late error, such
// as a full disk, show up here. On failure the partial file is closed before removal, since
// Windows does not delete an open file, and an Error is thrown for the caller to record.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (!out) {
    out.close();
    // With an error code, a removal that fails does not throw in place of the write error.
    std::error_code ignore;
    fs::remove(path, ignore);
    throw Error(fmt::format("cannot write {}: {}", path.filename().string(), std::strerror(errno ? errno : EIO)));
  }
}

}  // namespace

std::string cameras_csv(const std::vector<EventSolution>& events, const std::vector<std::string>& photo_names,
                        double track_seconds, const CrsTransform* crs) {
  // The header constant carries 12 columns and no line end, so the three columns of the output
  // system can still be appended to it.
  std::string text = CAMERAS_CSV_HEADER;
  if (crs) {
    const auto& axes = crs->description().axes;
    text += fmt::format(",{},{},crs", axes[0].column, axes[1].column);
  }
  text += '\n';
  text.reserve(text.size() + 160 * events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventSolution& e = events[i];
    // An event off the track has only a placeholder position: it is not a camera reference.
    if (e.status == SolutionStatus::NONE) continue;
    // i counts over events, skipped ones included, so photo_names must be parallel to the full
    // event list. A shorter list gives empty names.
    const std::string name = i < photo_names.size() ? detail::_csv_field(photo_names[i]) : std::string{};
    const std::string ortho = e.height_ortho ? fmt::format("{:.4f}", *e.height_ortho) : std::string{};
    fmt::format_to(std::back_inserter(text), "{},{},{},{:.6f},{:.9f},{:.9f},{:.4f},{},{},{:.4f},{:.4f},{:.4f}", e.seq,
                   name, detail::_event_week(e.time_tow, track_seconds), e.time_tow, e.lat, e.lon, e.height_ell, ortho,
                   e.status_text(), e.sigma_e, e.sigma_n, e.sigma_v);
    if (crs) {
      const auto& d = crs->description();
      // Where the system cannot carry the point both coordinates stay empty, but the code is still
      // written, so each line keeps its 15 fields.
      const auto p = crs->forward(e.lat, e.lon, e.height_ell);
      fmt::format_to(std::back_inserter(text), ",{},{},{}", p ? axis_value(d.axes[0], (*p)[0]) : std::string{},
                     p ? axis_value(d.axes[1], (*p)[1]) : std::string{}, detail::_csv_field(d.code));
    }
    text += '\n';
  }
  return text;
}

std::pair<std::string, int> projected_track_text(const SolutionArrays& a, const CrsTransform& crs,
                                                 const GeoidHeights* geoid) {
  const CrsDescription& d = crs.description();
  // These three arrays are required for an epoch, so the shortest one sets the limit. Sigmas and
  // satellite counts are optional and are checked per line further down.
  const std::size_t n = std::min({a.t.size(), a.ecef.size(), a.status.size()});
  // Geodetic positions of the written epochs, then one PROJ call for all of them.
  std::vector<std::size_t> rows;
  // lat, lon and h grow in step with rows: entry k of each belongs to epoch rows[k] of the track,
  // and so do the projected results.
  std::vector<double> lat, lon, h;
  rows.reserve(n);
  lat.reserve(n);
  lon.reserve(n);
  h.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = a.t[i];
    // A time that cannot be a GPS week (NaN, negative, absurd) would make a broken line.
    if (q_code(a.status[i]) == 0 || !std::isfinite(t) || t < 0.0 || t > 1.0e11 || !a.ecef[i].allFinite()) continue;
    if (a.ecef[i].norm() < 1.0e6) continue;  // not a place on the Earth
    const Geodetic g = ecef_to_geodetic(a.ecef[i]);
    rows.push_back(i);
    lat.push_back(g.lat_deg());
    lon.push_back(g.lon_deg());
    h.push_back(g.height);
  }
  std::vector<double> first(rows.size()), second(rows.size());
  crs.forward(lat, lon, h, first, second);

  std::string text;
  text.reserve(140 * (rows.size() + 8));
  text += "% program   : Trevana (Velmora)\n";
  text += "% pos mode  : kinematic (PPK, forward+backward merged)\n";
  fmt::format_to(std::back_inserter(text), "% crs       : {} {}\n", d.code, d.name);
  fmt::format_to(std::back_inserter(text), "% axes      : {} ({}), {} ({})\n", d.axes[0].name, d.axes[0].unit,
                 d.axes[1].name, d.axes[1].unit);
  if (geoid) {
    fmt::format_to(std::back_inserter(text), "% height    : H = orthometric above {} (nan outside the geoid), h = ellipsoidal WGS84\n",
                   geoid->name());
  } else {
    text += "% height    : H = none (no geoid chosen, nan), h = ellipsoidal WGS84\n";
  }
  text += "% (Q=1:fix,2:float,5:single,ns=# of satellites)\n";
  fmt::format_to(std::back_inserter(text), "%  GPST                 {:>16} {:>16}      H(m)      h(m)   Q  ns   sde(m)   sdn(m)   sdu(m)\n",
                 d.axes[0].column, d.axes[1].column);
  const bool degrees = d.axes[0].unit == "degree";
  int lines = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    // A coordinate that is not finite marks an epoch the system cannot carry.
    if (!std::isfinite(first[k]) || !std::isfinite(second[k])) continue;
    const std::size_t i = rows[k];
    // The continuous time is split into week and seconds of week: 1388000000 s gives week 2294 and
    // 588800.000 s.
    const double week = std::floor(a.t[i] / 604800.0);
    const std::optional<double> ortho = geoid ? geoid->orthometric(lat[k], lon[k], h[k]) : std::nullopt;
    // An epoch beyond the end of the sigma array is written with zero sigmas, and one beyond the
    // satellite counts with 0 satellites.
    const Vec3 sd = i < a.std_enu.size() ? a.std_enu[i] : Vec3::Zero();
    const int ns = i < a.nsats.size() ? a.nsats[i] : 0;
    if (degrees) {
      fmt::format_to(std::back_inserter(text), "{:4d} {:12.3f} {:16.9f} {:16.9f}", static_cast<long long>(week),
                     a.t[i] - week * 604800.0, first[k], second[k]);
    } else {
      fmt::format_to(std::back_inserter(text), "{:4d} {:12.3f} {:16.4f} {:16.4f}", static_cast<long long>(week),
                     a.t[i] - week * 604800.0, first[k], second[k]);
    }
    if (ortho) {
      fmt::format_to(std::back_inserter(text), " {:9.4f}", *ortho);
    } else {
      // Ten characters, the same width as the number in the other branch, so the later columns
      // stay aligned.
      text += "       nan";
    }
    fmt::format_to(std::back_inserter(text), " {:9.4f} {:3d} {:3d} {:8.4f} {:8.4f} {:8.4f}\n", h[k], q_code(a.status[i]),
                   ns, sd.x(), sd.y(), sd.z());
    // Counts only epoch lines, so the caller can tell a track with data from a bare header.
    ++lines;
  }
  return {std::move(text), lines};
}

std::vector<fs::path> write_flight_exports(const fs::path& out_dir, const std::string& flight,
                                           const std::vector<SolutionEpoch>& merged, const FlightPasses* passes,
                                           const std::vector<EventSolution>& events,
                                           const std::vector<PhotoEvent>& photos, const ExportFrame& frame,
                                           std::vector<ExportFailure>* failures) {
  auto log = logger("pipeline.exports");
  std::vector<fs::path> written;
  const SolutionArrays merged_arrays = solution_arrays(merged);
  const bool any_pass = passes && (has_position(passes->forward) || has_position(passes->backward));
  // Without one finite track time the events cannot be given a GPS week, so the camera table is
  // left out.
  const bool csv = !events.empty() && track_seconds(merged).has_value();
  // Leaves before the folder is created, so a flight with nothing to export does not leave an
  // empty one.
  if (!has_position(merged_arrays) && !any_pass && !csv) return written;

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    log->warn("{}: cannot create {}: {}; no trajectory or camera exports", flight, out_dir.string(), ec.message());
    // With no folder, no single export can be named, so one failure stands for them all under the
    // folder's own path.
    if (failures) failures->push_back({out_dir, "cannot create the folder: " + ec.message()});
    return written;
  }

  // Writes one ECEF track file. A track without a position is passed over silently, not counted as
  // a failure. The path is added only after the write succeeds and is the one write_new_output
  // returns, which can differ from the name asked for when that is taken; a failure is listed
  // under the name asked for.
  auto track = [&](const SolutionArrays& a, const std::string& suffix, std::string_view mode) {
    if (!has_position(a)) return;
    try {
      const fs::path path = write_new_output(out_dir / (flight + suffix + ".pos"), [&](const fs::path& tmp) {
        write_pos(tmp, a.t, a.ecef, a.status, ecef_sigmas(a), a.nsats, mode,
                  system_sats_text(system_sats_stats(a.status, a.sys_sats)));
      });
      written.push_back(path);
    } catch (const std::exception& e) {
      log->warn("{}: track export {} failed: {}", flight, flight + suffix + ".pos", e.what());
      if (failures) failures->push_back({out_dir / (flight + suffix + ".pos"), e.what()});
    }
  };
  track(merged_arrays, "", "kinematic (PPK, forward+backward merged)");
  if (frame.crs && has_position(merged_arrays)) {
    const std::string name = flight + "_" + frame.crs->description().file_tag() + ".pos";
    try {
      // Plain names, not a structured binding: clang 14 cannot capture a binding in a lambda.
      const auto projected = projected_track_text(merged_arrays, *frame.crs, frame.geoid);
      const std::string& text = projected.first;
      const auto lines = projected.second;
      // A text with only header lines is not written. This is logged but not added to failures,
      // since nothing went wrong in the writing.
      if (lines > 0) {
        written.push_back(write_new_output(out_dir / name, [&](const fs::path& tmp) { write_text(tmp, text); }));
      } else {
        log->warn("{}: no epoch of the track lies where {} can carry it; {} not written", flight,
                  frame.crs->description().code, name);
      }
    } catch (const std::exception& e) {
      log->warn("{}: track export {} failed: {}", flight, name, e.what());
      if (failures) failures->push_back({out_dir / name, e.what()});
    }
  }
  if (passes) {
    track(passes->forward, "_forward", "kinematic (PPK, forward pass)");
    track(passes->backward, "_backward", "kinematic (PPK, backward pass)");
  }

  if (csv) {
    // Copies are matched to events by sequence number and instant: several trigger files in
    // one flight may repeat sequence numbers, never both.
    std::map<std::pair<int, double>, std::string> by_event;
    for (const auto& [copy, event] : photos) {
      // UTF-8 whatever the platform's narrow encoding: photo names carry Turkish letters.
      const std::u8string name = copy.filename().u8string();
      // emplace keeps the first copy when two photos carry the same event key.
      by_event.emplace(std::pair{event.seq, event.time_tow}, std::string(name.begin(), name.end()));
    }
    std::vector<std::string> names(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The seconds are compared exactly, so a photo's event must carry the same time_tow as the
      // entry in events; a rounded value would leave the photo column empty.
      const auto it = by_event.find({events[i].seq, events[i].time_tow});
      if (it != by_event.end()) names[i] = it->second;
    }
    try {
      // Dereferencing the track time needs no check here because csv is true only when it has a
      // value.
      const std::string text = cameras_csv(events, names, *track_seconds(merged), frame.crs);
      const fs::path path =
          write_new_output(out_dir / (flight + "_cameras.csv"), [&](const fs::path& tmp) { write_text(tmp, text); });
      written.push_back(path);
    } catch (const std::exception& e) {
      log->warn("{}: camera export {} failed: {}", flight, flight + "_cameras.csv", e.what());
      if (failures) failures->push_back({out_dir / (flight + "_cameras.csv"), e.what()});
    }
  }
  return written;
}

}  // namespace trv
