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
#include "ppk/fwdbwd.h"

namespace trv {
namespace fs = std::filesystem;

namespace detail {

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
  std::vector<Vec3> out(a.std_enu.begin(), a.std_enu.end());
  for (std::size_t i = 0; i < out.size() && i < a.ecef.size(); ++i) {
    if (!out[i].allFinite() || !a.ecef[i].allFinite() || a.ecef[i].norm() < 1.0e6) continue;
    const Geodetic g = ecef_to_geodetic(a.ecef[i]);
    const Mat3 m = enu_matrix(g.lat, g.lon);  // rows: east, north, up in ECEF
    const Vec3 var = out[i].cwiseAbs2();
    for (int c = 0; c < 3; ++c) out[i][c] = std::sqrt(m.col(c).cwiseAbs2().dot(var));
  }
  return out;
}

bool has_position(const SolutionArrays& a) {
  for (const SolutionStatus s : a.status) {
    if (s != SolutionStatus::NONE) return true;
  }
  return false;
}

// A finite time of the flight, for the events' GPS week; none when the track has none.
std::optional<double> track_seconds(const std::vector<SolutionEpoch>& merged) {
  for (const auto& s : merged) {
    const double t = s.time.total_seconds();
    if (std::isfinite(t)) return t;
  }
  return std::nullopt;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (out) out.flush();
  if (!out) {
    out.close();
    std::error_code ignore;
    fs::remove(path, ignore);
    throw Error(fmt::format("cannot write {}: {}", path.filename().string(), std::strerror(errno ? errno : EIO)));
  }
}

}  // namespace

std::string cameras_csv(const std::vector<EventSolution>& events, const std::vector<std::string>& photo_names,
                        double track_seconds) {
  std::string text = CAMERAS_CSV_HEADER;
  text += '\n';
  text.reserve(text.size() + 160 * events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventSolution& e = events[i];
    // An event off the track has only a placeholder position: it is not a camera reference.
    if (e.status == SolutionStatus::NONE) continue;
    const std::string name = i < photo_names.size() ? detail::_csv_field(photo_names[i]) : std::string{};
    const std::string ortho = e.height_ortho ? fmt::format("{:.4f}", *e.height_ortho) : std::string{};
    fmt::format_to(std::back_inserter(text), "{},{},{},{:.6f},{:.9f},{:.9f},{:.4f},{},{},{:.4f},{:.4f},{:.4f}\n", e.seq,
                   name, detail::_event_week(e.time_tow, track_seconds), e.time_tow, e.lat, e.lon, e.height_ell, ortho,
                   e.status_text(), e.sigma_e, e.sigma_n, e.sigma_v);
  }
  return text;
}

std::vector<fs::path> write_flight_exports(const fs::path& out_dir, const std::string& flight,
                                           const std::vector<SolutionEpoch>& merged, const FlightPasses* passes,
                                           const std::vector<EventSolution>& events,
                                           const std::vector<PhotoEvent>& photos,
                                           std::vector<ExportFailure>* failures) {
  auto log = logger("pipeline.exports");
  std::vector<fs::path> written;
  const SolutionArrays merged_arrays = solution_arrays(merged);
  const bool any_pass = passes && (has_position(passes->forward) || has_position(passes->backward));
  const bool csv = !events.empty() && track_seconds(merged).has_value();
  if (!has_position(merged_arrays) && !any_pass && !csv) return written;

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) {
    log->warn("{}: cannot create {}: {}; no trajectory or camera exports", flight, out_dir.string(), ec.message());
    if (failures) failures->push_back({out_dir, "cannot create the folder: " + ec.message()});
    return written;
  }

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
      by_event.emplace(std::pair{event.seq, event.time_tow}, std::string(name.begin(), name.end()));
    }
    std::vector<std::string> names(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto it = by_event.find({events[i].seq, events[i].time_tow});
      if (it != by_event.end()) names[i] = it->second;
    }
    try {
      const std::string text = cameras_csv(events, names, *track_seconds(merged));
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
