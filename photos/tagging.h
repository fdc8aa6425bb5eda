// Pairing photos with their positioned camera events and writing the geotagged copies.
//
// Pairing never guesses: with as many photos as events they are paired in time order;
// otherwise one constant camera-clock offset is estimated (the median of the paired
// differences) and every photo takes the nearest free event strictly within the tolerance, or
// none. Originals are only read; copies keep the photo's own name, made unique against
// existing files, and blurred photos go to a separate culled folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "photos/photo_quality.h"
#include "ppk/events.h"

namespace trv {

inline constexpr const char* PHOTO_UNMATCHED = "photo_unmatched";  // no event within the tolerance
inline constexpr const char* EVENT_UNSOLVED = "event_unsolved";    // the matched event has status none
inline constexpr const char* TAG_FAILED = "tag_failed";            // writing the copy failed

inline constexpr double MATCH_TOLERANCE_S = 2.0;        // seconds, exclusive bound
inline constexpr const char* CULLED_FOLDER_NAME = "ayiklanan";

using PhotoEvent = std::pair<std::filesystem::path, EventSolution>;
using PhotoReason = std::pair<std::filesystem::path, std::string>;  // photo, reason code

struct TagResult {
  std::vector<PhotoEvent> tagged;   // (written copy, event) in the main output folder
  std::vector<PhotoEvent> culled;   // (written copy, event) in the culled folder
  std::vector<PhotoReason> skipped; // (source photo, reason code), not written
  std::optional<std::filesystem::path> output_dir;
  std::map<std::filesystem::path, std::filesystem::path> sources;  // written copy -> source photo
  std::map<std::filesystem::path, std::string> copy_errors;  // source photo -> why its copy failed
};

struct MatchResult {
  std::vector<PhotoEvent> matched;  // in photo order
  std::vector<PhotoReason> skipped;
};

// Reads every photo's capture time (on the I/O pool) and pairs photos with events.
MatchResult match_photos_to_events(const std::vector<std::filesystem::path>& photos,
                                   const std::vector<EventSolution>& events,
                                   double tolerance = MATCH_TOLERANCE_S);

// `progress(done, total)` after every written or failed copy; a false answer stops further
// calls. If it throws (a cancellation), the copies already handed to the pool are completed
// before the exception leaves tag_photos.
using TagProgress = std::function<bool(int done, int total)>;

struct TagOptions {
  const std::vector<PhotoQuality>* quality = nullptr;  // screening results for these photos
  TagProgress progress;
  // Flat-folder mode: file names already used by earlier calls writing into the same folder;
  // a colliding name gets `name_prefix` + "_" in front (when the prefix is not empty).
  std::set<std::string>* used_names = nullptr;
  std::string name_prefix;
  std::optional<std::filesystem::path> culled_dir;  // default output_dir / "ayiklanan"
  std::string geoid = "TG20";  // the geoid of the events' orthometric heights ("EGM96", ...)
};

TagResult tag_photos(const std::vector<std::filesystem::path>& photos, const std::vector<EventSolution>& events,
                     const std::filesystem::path& output_dir, const TagOptions& options = {});

// Whether the photos' camera clock agrees with the flight at all. The camera clock runs on local
// time, so a capture time may lie up to a time zone (at most 14 h, plus an hour for daylight
// saving and a drifting clock) from the flight's GPS times; beyond that the photos belong to
// another day or flight, or the camera clock was never set.
inline constexpr double CAPTURE_CLOCK_SLACK_S = 15.0 * 3600.0;

struct CaptureWindowCheck {
  std::size_t read = 0;               // sampled photos whose capture time could be read
  std::optional<double> first, last;  // earliest and latest of those, s since 1970 (camera clock as UTC)
  bool outside = false;               // some sampled capture time lies beyond the slack
};

// Seconds since 1970 of a GPS instant on the UTC scale, the scale capture times are compared on.
double utc_seconds(const GPSTime& t);

// "2024-05-01 10:20 – 2024-05-01 10:26": two instants in seconds since 1970, to the minute.
std::string minute_span(double first, double last);

// Reads the capture time of up to `samples` photos spread over the list (first, last and
// between) and compares them with the flight window [flight_first, flight_last] (UTC seconds
// since 1970). A photo without a capture time says nothing.
CaptureWindowCheck check_capture_window(const std::vector<std::filesystem::path>& photos, double flight_first,
                                        double flight_last, std::size_t samples = 5);

namespace detail {

// Capture seconds of a photo: its camera clock reading counted from 1970-01-01 as if it were
// UTC. Only differences matter, so no time zone (and no daylight-saving step) is applied.
std::optional<double> capture_seconds(const std::filesystem::path& photo);

// The matching itself, on capture seconds already read (absent: no capture time).
MatchResult _match_with_times(const std::vector<std::filesystem::path>& photos,
                              const std::vector<std::optional<double>>& capture_seconds,
                              const std::vector<EventSolution>& events, double tolerance = MATCH_TOLERANCE_S);

// The comparison of check_capture_window on capture seconds already read.
CaptureWindowCheck _capture_window(const std::vector<std::optional<double>>& capture_seconds, double flight_first,
                                   double flight_last);
// Runs fn(i) for i in [0, n) on min(workers, n) threads; returns when all are done.
void _run_pool(std::size_t n, int workers, const std::function<void(std::size_t)>& fn);

}  // namespace detail
}  // namespace trv
