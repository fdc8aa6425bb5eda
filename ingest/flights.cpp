#include "ingest/flights.h"

#include <array>
#include <cmath>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "mark/mrk.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

std::string lower_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return e;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The folder a file lies in, in the form used as a key (so "a/./b" and "a/b" meet).
fs::path folder_key(const fs::path& file) { return file.parent_path().lexically_normal(); }

// A folder's own name; "." or a trailing separator are resolved first so that scanning "."
// or "survey/" still names the flight after the folder.
std::string folder_name(const fs::path& folder) {
  fs::path p = folder;
  if (p.filename().empty() || p.filename() == "." || p.filename() == "..") {
    std::error_code ec;
    const fs::path abs = fs::absolute(p, ec);
    if (!ec) p = abs.lexically_normal();
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  }
  return p.filename().string();
}

// The first `n` characters of UTF-8 text (a multi-byte character is never cut).
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

// Which of several observation files lying directly in one flight folder is its rover. A file
// noted "rover" (named after the trigger file) comes first, then one without a note, then
// one that looks like a base, then one that could not be read; the first in scan order wins
// within a rank. Users do copy the base file next to the photos, and "BASE.26O" sorts before
// "FLIGHT.26O": taking the first file blindly would fly the base as the rover.
int rover_rank(const ScannedFile& f) {
  if (f.note == "rover") return 0;
  if (f.note.empty()) return 1;
  if (f.note == "base") return 2;
  return 3;
}

// Key of one recording for dropping duplicates: (marker name upper case, first and last time
// in continuous seconds, size in bytes). Absent when any part is unknown.
// The header position (to the centimetre) is part of the key: two copies of one recording whose
// headers were given different coordinates are different stations until the user says
// otherwise, and dropping one would silently put the other's coordinate under its flights.
using RecordingKey = std::tuple<std::string, double, double, std::uintmax_t, std::array<long long, 3>>;
std::optional<RecordingKey> recording_key(const ScannedFile& f) {
  if (!f.header || !f.time_first || !f.time_last) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(f.path, ec);
  if (ec) return std::nullopt;
  std::array<long long, 3> position{};
  if (f.header->approx_xyz) {
    for (int i = 0; i < 3; ++i) position[i] = std::llround((*f.header->approx_xyz)[i] * 100.0);
  }
  return RecordingKey{ascii_upper(f.header->marker_name), f.time_first->total_seconds(),
                      f.time_last->total_seconds(), size, position};
}

// The trigger-file range of a flight without rover: all its trigger files read in week 0
// (lines without a week get week 0, so such a span pairs with no base); a file that cannot be
// opened is passed over.
void span_from_triggers(Flight& flight) {
  for (const auto& mrk : flight.mrk_files) {
    std::vector<TriggerEvent> events;
    try {
      events = read_mrk(mrk, 0);
    } catch (const std::exception& e) {
      logger("ingest.flights")->debug("{}: {}", flight.name, e.what());
      continue;
    }
    if (events.empty()) continue;
    // read_mrk returns the events sorted by time.
    const GPSTime& first = events.front().time;
    const GPSTime& last = events.back().time;
    if (!flight.time_first || first < *flight.time_first) flight.time_first = first;
    if (!flight.time_last || *flight.time_last < last) flight.time_last = last;
  }
}

}  // namespace

namespace detail {

std::optional<double> _overlap_s(const std::optional<GPSTime>& a_first, const std::optional<GPSTime>& a_last,
                                 const std::optional<GPSTime>& b_first, const std::optional<GPSTime>& b_last) {
  if (!a_first || !a_last || !b_first || !b_last) return std::nullopt;
  const GPSTime& last = *a_last < *b_last ? *a_last : *b_last;
  const GPSTime& first = *a_first < *b_first ? *b_first : *a_first;
  return last - first;
}

}  // namespace detail

FlightGroups group_flights(const std::vector<FlightFolder>& folders) {
  FlightGroups out;

  // 1. Pool every folder's files, in folder order and each in scan order. Overlapping scans
  //    (a survey folder and one of its flights added separately) list a file twice; it is
  //    kept once, or its photos would be tagged twice.
  std::set<fs::path> seen;
  const auto fresh = [&seen](const fs::path& p) { return seen.insert(p.lexically_normal()).second; };
  std::vector<const ScannedFile*> obs, nav;
  std::vector<const fs::path*> photos, mrks, raws, lidars;
  for (const auto& folder : folders) {
    for (const auto& f : folder.obs_files) if (fresh(f.path)) obs.push_back(&f);
    for (const auto& f : folder.nav_files) if (fresh(f.path)) nav.push_back(&f);
    for (const auto& p : folder.photos) if (fresh(p)) photos.push_back(&p);
    for (const auto& p : folder.mrk_files) if (fresh(p)) mrks.push_back(&p);
    for (const auto& p : folder.raw_rover_files) if (fresh(p)) raws.push_back(&p);
    for (const auto& p : folder.lidar_files) if (fresh(p)) lidars.push_back(&p);
  }

  // 2. Flight folders: those holding a trigger file, and those holding a photo and an
  //    observation file.
  std::map<fs::path, Flight> flights;  // by folder key
  const auto add_folder = [&](const fs::path& file) {
    const fs::path key = folder_key(file);
    if (flights.count(key)) return;
    Flight f;
    f.root = file.parent_path();
    f.name = folder_name(f.root);
    flights.emplace(key, std::move(f));
  };
  for (const auto* m : mrks) add_folder(*m);
  {
    std::set<fs::path> photo_folders;
    for (const auto* p : photos) photo_folders.insert(folder_key(*p));
    for (const auto* o : obs) {
      if (photo_folders.count(folder_key(o->path))) add_folder(o->path);
    }
  }
  const auto flight_at = [&flights](const fs::path& file) -> Flight* {
    const auto it = flights.find(folder_key(file));
    return it == flights.end() ? nullptr : &it->second;
  };
  // Below a flight folder but not directly in it: typically another tool's output for the
  // same flight, with its own trimmed RINEX copy and duplicate photos.
  const auto below_flight = [&flights](const fs::path& file) {
    fs::path p = folder_key(file);
    while (true) {
      const fs::path up = p.parent_path();
      if (up.empty() || up == p) return false;
      if (flights.count(up)) return true;
      p = up;
    }
  };

  // 3. Photos and trigger files lying directly in a flight folder.
  for (const auto* p : photos) {
    if (Flight* f = flight_at(*p)) f->photos.push_back(*p);
  }
  for (const auto* m : mrks) {
    if (Flight* f = flight_at(*m)) f->mrk_files.push_back(*m);
  }

  // 4. Observation files: rover of their flight folder, excluded below one, otherwise base
  //    candidates with duplicate recordings dropped (some receiver suites write one recording
  //    twice, as .26O and .OBS, byte for byte).
  std::set<RecordingKey> base_keys;
  for (const auto* o : obs) {
    if (Flight* f = flight_at(o->path)) {
      if (!f->rover || rover_rank(*o) < rover_rank(*f->rover)) f->rover = *o;
      continue;
    }
    if (below_flight(o->path)) continue;
    if (const auto key = recording_key(*o)) {
      if (!base_keys.insert(*key).second) {
        logger("ingest.flights")->info("{}: same recording as an earlier base file, skipped", o->name());
        continue;
      }
    }
    out.bases.push_back(*o);
  }

  // 5. Raw logs lying directly in a flight folder.
  for (const auto* r : raws) {
    if (Flight* f = flight_at(*r)) f->raw_rover.push_back(*r);
  }

  // 6. Navigation files: a flight's own are also pooled; those below a flight are excluded.
  for (const auto* n : nav) {
    if (Flight* f = flight_at(n->path)) {
      f->nav_files.push_back(n->path);
    } else if (below_flight(n->path)) {
      continue;
    }
    out.nav_files.push_back(*n);
  }

  // 8. LiDAR files lying directly in a flight folder.
  for (const auto* l : lidars) {
    if (Flight* f = flight_at(*l)) f->lidar_files.push_back(*l);
  }

  // 7, 9. Flights are the folders with a trigger file or a rover; their time span.
  for (auto& [key, f] : flights) {
    if (f.mrk_files.empty() && !f.rover) continue;
    if (f.rover) {
      f.time_first = f.rover->time_first;
      f.time_last = f.rover->time_last;
    } else {
      span_from_triggers(f);
    }
    out.flights.push_back(std::move(f));
  }

  // 10. By name; folders of the same name stay in path order.
  std::stable_sort(out.flights.begin(), out.flights.end(),
                   [](const Flight& a, const Flight& b) { return a.name < b.name; });
  return out;
}

std::optional<ScannedFile> pair_flight_to_base(Flight& flight, const std::vector<ScannedFile>& bases) {
  const ScannedFile* best = nullptr;
  double best_overlap = 0.0;
  for (const auto& b : bases) {
    const auto overlap = detail::_overlap_s(b.time_first, b.time_last, flight.time_first, flight.time_last);
    // Strictly positive and strictly larger: on a tie the earlier candidate stays.
    if (overlap && *overlap > best_overlap) {
      best = &b;
      best_overlap = *overlap;
    }
  }
  flight.base = best ? std::optional<ScannedFile>(*best) : std::nullopt;
  if (best) {
    logger("ingest.flights")->info("{}: base {} ({:.0f} s overlap)", flight.name, best->name(), best_overlap);
  }
  return flight.base;
}

RawConversion convert_raw_rover_paths(const std::vector<fs::path>& raw_paths,
                                      const std::vector<fs::path>& mrk_files,
                                      const std::string& flight_name, const fs::path& cache_dir,
                                      bool has_obs, const RawRoverConverter& converter) {
  // 1. A camera payload's .bin first: its L5/E5a signals help ambiguity resolution beyond the
  //    payload's own L1/L2 RINEX. A LiDAR payload's .rtk only when nothing else exists.
  const fs::path* log = nullptr;
  for (const auto& p : raw_paths) {
    if (lower_ext(p) == ".bin") {
      log = &p;
      break;
    }
  }
  if (log == nullptr) {
    if (has_obs) return {};
    for (const auto& p : raw_paths) {
      if (lower_ext(p) == ".rtk") {
        log = &p;
        break;
      }
    }
    if (log == nullptr) return {};
  }
  const std::string log_name = log->filename().string();

  // 2-3. The first trigger event anchors the GPS week of the log's week-less epoch times.
  //      Only lines with their own week count here. A trigger file that cannot be opened is
  //      not caught: the caller sees that error.
  if (mrk_files.empty()) {
    return {std::nullopt, fmt::format("{}: no .MRK to anchor the GPS week", log_name)};
  }
  const std::vector<TriggerEvent> events = read_mrk(mrk_files.front());
  if (events.empty()) {
    return {std::nullopt, fmt::format("{}: {} has no readable events", log_name,
                                      mrk_files.front().filename().string())};
  }

  // The decoder is handed in by the caller; without it there is nothing honest to return
  // but the reason.
  if (!converter) {
    return {std::nullopt, fmt::format("{}: raw RTCM3 log conversion is not available in this build", log_name)};
  }

  // 4-5. Convert into the cache folder.
  fs::create_directories(cache_dir);
  const fs::path out = cache_dir / (flight_name + "_" + log->stem().string() + ".obs");
  std::size_t epochs = 0;
  try {
    epochs = converter(*log, out, events.front().time, first_chars(flight_name, 20));
  } catch (const std::system_error& e) {  // file errors, std::filesystem and iostreams included
    return {std::nullopt, fmt::format("{}: RTCM3 conversion failed: {}", log_name, e.what())};
  } catch (const Error& e) {  // unusable content
    return {std::nullopt, fmt::format("{}: RTCM3 conversion failed: {}", log_name, e.what())};
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, fmt::format("{}: RTCM3 conversion failed: {}", log_name, e.what())};
  }

  // 6.
  logger("ingest.flights")->info("{}: converted {} -> {} epochs ({})", flight_name, log_name, epochs,
                                 out.filename().string());
  return {inspect_rinex(out, FileKind::RINEX_OBS), std::nullopt};
}

}  // namespace trv
