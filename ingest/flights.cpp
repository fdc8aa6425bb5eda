#include "ingest/flights.h"

#include <array>
#include <cmath>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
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

// Aircraft words in a receiver's names: a drone's own receiver often says what it is.
bool names_aircraft(const RinexHeader& h) {
  static constexpr std::string_view kWords[] = {"DJI", "UAV", "UAS", "RPAS", "DRONE", "AIRCRAFT"};
  for (const std::string* field : {&h.marker_name, &h.receiver_type, &h.antenna_type}) {
    const std::string text = ascii_upper(*field);
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
      std::size_t j = i;
      while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) ++j;
      const std::string_view token(text.data() + i, j - i);
      for (const auto word : kWords) {
        if (token == word) return true;
      }
      i = j;
    }
  }
  return false;
}

// What an observation file's header says about its receiver: +1 it moves (a moving marker
// type) or names an aircraft receiver, -1 it stands still (a base station's marker name or
// comments, a static marker type), 0 neither.
int motion_evidence(const ScannedFile& f) {
  if (!f.header) return 0;
  static constexpr std::string_view kMoving[] = {"AIRBORNE", "GROUND_CRAFT", "WATER_CRAFT", "SPACEBORNE",
                                                 "BALLISTIC", "ANIMAL", "HUMAN", "FLOATING_BUOY", "FLOATING_ICE"};
  static constexpr std::string_view kStatic[] = {"GEODETIC", "NON_GEODETIC", "FIXED_BUOY"};
  const std::string& type = f.header->marker_type;
  if (std::find(std::begin(kMoving), std::end(kMoving), type) != std::end(kMoving)) return 1;
  const bool base_words = f.note == "base";
  if (!base_words && names_aircraft(*f.header)) return 1;
  if (base_words || std::find(std::begin(kStatic), std::end(kStatic), type) != std::end(kStatic)) return -1;
  return 0;
}

// An event counts as covered this close outside a recording's span: epoch times and trigger
// instants are written with different roundings.
constexpr double kCoverSlackS = 1.0;

// How well one observation file fits as the rover of a flight whose trigger events are
// `events`; smaller compares better, field by field in the order of RoverChoice's reasons.
struct RoverFit {
  int unreadable = 0;   // 1 when inspection failed
  int outside = 0;      // 1 when it covers none of the events (0 for all when there are none)
  int evidence = 0;     // minus motion_evidence
  long uncovered = 0;   // events outside its span
  int unnamed = 0;      // 0 when named after the trigger file
  double span_s = 0.0;  // recording length; infinity when unknown

  auto tie() const { return std::tie(unreadable, outside, evidence, uncovered, unnamed, span_s); }
};

RoverFit rover_fit(const ScannedFile& f, const std::vector<GPSTime>& events) {
  RoverFit fit;
  fit.unreadable = f.note.starts_with("error:") ? 1 : 0;
  fit.evidence = -motion_evidence(f);
  fit.unnamed = f.note == "rover" ? 0 : 1;
  const bool spanned = f.time_first && f.time_last;
  fit.span_s = spanned ? *f.time_last - *f.time_first : std::numeric_limits<double>::infinity();
  for (const auto& t : events) {
    const bool in = spanned && t - *f.time_first >= -kCoverSlackS && *f.time_last - t >= -kCoverSlackS;
    if (!in) ++fit.uncovered;
  }
  fit.outside = !events.empty() && fit.uncovered == static_cast<long>(events.size()) ? 1 : 0;
  return fit;
}

struct RoverPick {
  std::size_t index = 0;
  std::string reason;
  bool ambiguous = false;
};

// The rover among the observation files lying in one flight folder (scan order), chosen by
// their data; the reason names what told the best from the runner-up.
RoverPick choose_rover(const std::vector<const ScannedFile*>& files, const std::vector<GPSTime>& events) {
  std::vector<RoverFit> fits;
  fits.reserve(files.size());
  for (const auto* f : files) fits.push_back(rover_fit(*f, events));
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fits[a].tie() < fits[b].tie(); });
  RoverPick pick{order.front(), "", false};
  if (files.size() < 2) return pick;
  const RoverFit& best = fits[order[0]];
  const RoverFit& next = fits[order[1]];
  if (best.unreadable != next.unreadable) pick.reason = "readable";
  else if (best.outside != next.outside) pick.reason = "span";
  else if (best.evidence != next.evidence) pick.reason = "header";
  else if (best.uncovered != next.uncovered) pick.reason = "coverage";
  else if (best.unnamed != next.unnamed) pick.reason = "name";
  else if (best.span_s != next.span_s) pick.reason = "shorter";
  else pick.reason = "order";
  pick.ambiguous = pick.reason != "readable" && pick.reason != "span" && pick.reason != "header";
  return pick;
}

// The trigger instants of a flight, from those of its trigger files that carry their GPS week
// (an instant without a week cannot be set against a recording).
std::vector<GPSTime> trigger_instants(const Flight& flight) {
  std::vector<GPSTime> out;
  for (const auto& mrk : flight.mrk_files) {
    try {
      for (const auto& e : read_mrk(mrk)) out.push_back(e.time);
    } catch (const std::exception& e) {
      logger("ingest.flights")->debug("{}: {}", flight.name, e.what());
    }
  }
  return out;
}

// One recording under two names (some receiver suites write it twice, as .26O and .OBS; a
// user may keep a converted copy beside it): same marker and same span. Two receivers of one
// make started and stopped together keep their default marker name and share the span: when
// both headers give a receiver serial number, different numbers are different recordings (a
// base beside the rover must not be dropped as its copy).
bool same_recording(const ScannedFile& a, const ScannedFile& b) {
  if (!a.header || !b.header || !a.time_first || !a.time_last || !b.time_first || !b.time_last) return false;
  const std::string& ra = a.header->receiver_number;
  const std::string& rb = b.header->receiver_number;
  if (!ra.empty() && !rb.empty() && ascii_upper(ra) != ascii_upper(rb)) return false;
  return ascii_upper(a.header->marker_name) == ascii_upper(b.header->marker_name) &&
         std::abs(*a.time_first - *b.time_first) < 1e-3 && std::abs(*a.time_last - *b.time_last) < 1e-3;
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

  // 4. Observation files. Those lying directly in a flight folder are weighed together: the
  //    flight's rover is chosen by their data, and the others are base candidates like any
  //    other (a base file copied beside the drone's is common), except a second copy of the
  //    rover's recording and a receiver whose header says it moves.
  std::map<fs::path, std::vector<const ScannedFile*>> in_folder;  // by flight folder key
  for (const auto* o : obs) {
    if (flight_at(o->path) != nullptr) in_folder[folder_key(o->path)].push_back(o);
  }
  std::set<const ScannedFile*> not_bases;
  for (const auto& [key, all] : in_folder) {
    Flight& f = flights.at(key);
    // A recording written twice (.26O and .OBS, or a converted copy) is weighed once.
    std::vector<const ScannedFile*> files;
    for (const auto* o : all) {
      const auto earlier =
          std::find_if(files.begin(), files.end(), [&](const ScannedFile* k) { return same_recording(*o, *k); });
      if (earlier == files.end()) {
        files.push_back(o);
      } else {
        logger("ingest.flights")->info("{}: {} is the same recording as {}", f.name, o->name(), (*earlier)->name());
        not_bases.insert(o);
      }
    }
    const RoverPick pick = choose_rover(files, trigger_instants(f));
    const ScannedFile* rover = files[pick.index];
    f.rover = *rover;
    not_bases.insert(rover);
    if (files.size() < 2) continue;
    f.rover_choice = RoverChoice{files.size(), pick.reason, pick.ambiguous};
    logger("ingest.flights")->info("{}: rover {} of {} observation files ({})", f.name, rover->name(), files.size(),
                                   pick.reason);
    for (const auto* o : files) {
      if (o != rover && motion_evidence(*o) > 0) {
        logger("ingest.flights")->info("{}: {} is a moving receiver, not a base", f.name, o->name());
        not_bases.insert(o);
      }
    }
  }
  //    Then, in pooled order, the base candidates with duplicate recordings dropped (some
  //    receiver suites write one recording twice, as .26O and .OBS, byte for byte).
  std::set<RecordingKey> base_keys;
  for (const auto* o : obs) {
    if (not_bases.count(o)) continue;
    if (flight_at(o->path) == nullptr && below_flight(o->path)) continue;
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
