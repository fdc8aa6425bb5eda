// Flights from scanned folders: which photos, trigger file and rover observation belong
// together, which observation files are base station candidates, the shared pool of
// navigation files, and the base whose recording overlaps a flight most in time. Pairing by
// overlap keeps an unrelated RINEX file (another day, another place) from being taken as the
// base just because it was seen first.
//
// Also the turn of a flight's raw RTCM 3 rover log into a RINEX observation file, anchored in
// time by the flight's trigger file. The decoder itself is passed in (`RawRoverConverter`).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/gps_time.h"
#include "ingest/scan.h"

namespace trv {

// How a flight's rover was told apart when its folder held several observation files (users
// copy the base station's file beside the drone's). Decided by the data, strongest first:
//   "readable"  the others could not be read;
//   "span"      only its recording covers the trigger events;
//   "header"    its header says it moves or names an aircraft receiver, or the others' headers
//               say they stand still (a base station's marker or comments, a static marker type);
//   "coverage"  its recording covers more of the trigger events;
//   "name"      it is named after the trigger file;
//   "shorter"   it is the shortest recording (a base runs before and after a flight);
//   "order"     nothing told them apart: the first in name order.
// From "coverage" on the choice is `ambiguous`: the user is told which file was taken and why.
struct RoverChoice {
  std::size_t candidates = 0;  // observation files lying in the flight folder
  std::string reason;
  bool ambiguous = false;
};

// One rover recording: the photos, trigger file and rover observation that share a folder.
struct Flight {
  std::string name;                                 // the folder's name
  std::filesystem::path root;                       // the folder
  std::optional<ScannedFile> rover;                 // the rover observation file
  std::optional<RoverChoice> rover_choice;          // set when the folder held several observation files
  std::vector<std::filesystem::path> nav_files;     // navigation files lying in the folder
  std::vector<std::filesystem::path> mrk_files;     // trigger files lying in the folder
  std::vector<std::filesystem::path> photos;        // photos lying in the folder
  std::vector<std::filesystem::path> raw_rover;     // raw rover logs lying in the folder
  std::optional<ScannedFile> base;                  // the paired base station
  // The flight's time span: the rover file's span when there is a rover, otherwise the
  // trigger events' first and last instants (raw logs are only converted at processing time).
  std::optional<GPSTime> time_first;
  std::optional<GPSTime> time_last;
  // LiDAR recording files lying in the folder (as classified by the scan). The LiDAR module
  // assembles its recording sets from the flight's folder when this is not empty.
  std::vector<std::filesystem::path> lidar_files;
};

// The result of grouping scanned folders.
struct FlightGroups {
  std::vector<Flight> flights;         // sorted by name
  std::vector<ScannedFile> bases;      // base candidates, duplicate recordings dropped
  std::vector<ScannedFile> nav_files;  // pooled navigation files
};

// Forms the flights, the base candidates and the navigation pool of one or more scanned
// folders (in the given order). Never fails on file content: an unreadable trigger file only
// leaves a flight without a time span. Of several observation files lying in one flight
// folder the rover is chosen by its data (see RoverChoice); the others are base candidates
// like any other, except a second copy of the rover's recording and a file whose header says
// it moves.
FlightGroups group_flights(const std::vector<FlightFolder>& folders);

// The base candidate whose recording overlaps the flight most (strictly positive overlap;
// the earlier candidate on a tie), or none. The choice is also stored in `flight.base`.
std::optional<ScannedFile> pair_flight_to_base(Flight& flight, const std::vector<ScannedFile>& bases);

// Decodes one raw RTCM 3 log into a RINEX observation file: (log, output file, a time within
// half a week of the data, marker name) -> number of epochs written. File problems throw
// std::system_error (std::filesystem::filesystem_error, std::ios_base::failure); unusable
// content (no observations decoded) throws trv::Error or std::invalid_argument.
using RawRoverConverter = std::function<std::size_t(const std::filesystem::path& log,
                                             const std::filesystem::path& out,
                                             const GPSTime& approx_time,
                                             const std::string& marker_name)>;

// Outcome of `convert_raw_rover_paths`: exactly one of the two is set after a conversion
// attempt, neither when there was nothing to convert.
struct RawConversion {
  std::optional<ScannedFile> converted;  // the converted file, inspected as an observation file
  std::optional<std::string> error;      // why no file came out
};

// Picks a flight's raw rover log and converts it into cache_dir / (flight + "_" + log stem +
// ".obs"). A camera payload's .bin is converted even when the flight has an observation file
// (`has_obs`): it carries more frequencies than the payload's own RINEX; a LiDAR payload's
// .rtk only when there is none. Without a `converter` this build cannot decode raw logs: the
// result is that error, never a fabricated file. Throws only when the first trigger file
// cannot be opened, or for converter failures other than file and content errors.
RawConversion convert_raw_rover_paths(const std::vector<std::filesystem::path>& raw_paths,
                                      const std::vector<std::filesystem::path>& mrk_files,
                                      const std::string& flight_name,
                                      const std::filesystem::path& cache_dir, bool has_obs = false,
                                      const RawRoverConverter& converter = {});

namespace detail {

// min(last) - max(first) of the two spans (s); none when any of the four times is missing.
std::optional<double> _overlap_s(const std::optional<GPSTime>& a_first, const std::optional<GPSTime>& a_last,
                                 const std::optional<GPSTime>& b_first, const std::optional<GPSTime>& b_last);

}  // namespace detail
}  // namespace trv
