// One processing job over several flights, and its results.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/coords.h"
#include "core/serialize.h"
#include "lidar/lidar.h"
#include "ppk/events.h"
#include "ppk/fwdbwd.h"
#include "ppk/solution.h"
#include "photos/tagging.h"
#include "report/diagnostics.h"
#include "rinex/antex.h"

namespace trv {

// Flight colours, assigned by the flight's index in the job modulo 10.
inline constexpr std::array<const char*, 10> FLIGHT_COLORS = {
    "#14b8a6", "#0ea5e9", "#f59e0b", "#a855f7", "#ef4444",
    "#22c55e", "#eab308", "#ec4899", "#06b6d4", "#f97316"};

inline const char* flight_color(std::size_t index) { return FLIGHT_COLORS[index % FLIGHT_COLORS.size()]; }

// One flight to process.
struct FlightSpec {
  std::string name;                              // flight (folder) name; names its output subfolder
  std::optional<std::filesystem::path> rover_obs;  // rover RINEX observation file
  std::optional<std::filesystem::path> base_obs;   // base RINEX observation file; none: not solved
  Vec3 base_marker_ecef = Vec3::Zero();          // base antenna position, ECEF m
  Vec3 base_antenna_hen = Vec3::Zero();          // base antenna delta height, east, north, m
  std::vector<std::filesystem::path> mrk_files;  // trigger files
  std::vector<std::filesystem::path> photos;     // photos
  std::string base_marker_name;
  std::string base_receiver;
  std::string base_antenna;                      // also selects the base antenna calibration
  std::string rover_antenna;                     // selects the rover antenna calibration
  std::vector<std::filesystem::path> raw_rover;  // raw rover logs awaiting conversion
  std::vector<LidarSet> lidar_sets;              // LiDAR recording sets of the flight
};

// Something a job could not do or found wrong, kept for the report, the console and the exit
// status. The text travels as a catalogue key with its parameters; `message` is the English
// rendering for logs and the console.
struct JobNote {
  enum class Kind {
    FLIGHT_SKIPPED,  // a flight found was not processed
    OUTPUT_FAILED,   // an output could not be written
    INPUT_CHANGED,   // an input changed while the job read it (probably still being written)
    WARNING,         // worth saying; the job's outputs are complete
  };
  Kind kind = Kind::WARNING;
  std::string flight;  // the flight concerned; empty for the whole job
  std::string key;     // catalogue key of the reason
  std::map<std::string, std::string> params;
  std::string message;

  // Everything but a warning means the job did not do all it was asked.
  bool incomplete() const { return kind != Kind::WARNING; }
};

// One processing job.
struct MultiJob {
  std::vector<FlightSpec> flights;                  // in display order
  std::vector<std::filesystem::path> nav_files;     // pooled for every flight
  std::filesystem::path output_dir;
  std::string project_name = "Survey";
  EngineConfig engine;
  bool quality_filter = false;   // screen photos for damage and blur
  double blur_floor = 25.0;      // absolute blur floor for the screening
  bool apply_tg20 = false;       // give events orthometric heights from the TG20 grid (geoid "tg20")
  // Output system of the camera CSV and the extra track file: an EPSG code ("EPSG:32654"), WKT
  // or PROJ string; empty: the UTM zone of the survey (the TM3 zone inside Türkiye).
  std::string crs;
  // Geoid of the orthometric heights (CSV, track file, EXIF altitude): "egm96", "tg20" or a grid
  // file PROJ reads (GTX, GeoTIFF) or in the cache form (.npz); empty: "tg20" when `apply_tg20`
  // is set, else none.
  std::string geoid;
  bool ortho_preview = true;     // build the orthomosaic preview
  bool kml = false;              // write the KML coverage file
  bool separate_by_flight = true;  // one output subfolder per flight; false: one flat folder
  std::optional<AntexTable> antex; // antenna calibrations; none: zero corrections
  // Flights the caller found but could not hand over (no base, no rover); they reach the
  // result's notes and the report like the flights the job itself skips.
  std::vector<JobNote> skipped_flights;
};

// The result of one flight.
struct FlightResult {
  std::string name;
  std::string color;
  std::vector<SolutionEpoch> solutions;  // merged forward/backward solution, one per rover epoch
  std::vector<EventSolution> events;     // positioned trigger events
  std::optional<StatusCounts> counts;    // absent for a flight that was not solved
  Vec3 base_ecef = Vec3::Zero();         // base antenna position used, ECEF m
  std::optional<double> base_ortho;      // orthometric height of the base, m
  std::string base_marker_name, base_receiver, base_antenna, base_file;
  double base_antenna_height = 0.0;      // H of the base antenna delta, m
  double airborne_min = 0.0;             // minutes between the first and last solved event
  double logging_min = 0.0;              // rover file span, minutes
  double baseline_m = 0.0;               // mean camera-to-base distance, m
  std::optional<double> fwd_overlap;     // forward overlap estimate, 0..0.99
  std::optional<double> side_overlap;    // side overlap estimate, 0..0.99
  double mean_agl = 0.0;                 // mean height above the base, m
  double mean_pdop = 0.0;                // mean of the positive PDOPs of the solution
  // One entry per LiDAR set: its correction record, or {"stem", "error"} on failure. Filled by
  // the calling process after the solve, so it does not cross the process boundary.
  std::vector<nlohmann::ordered_json> lidar;
  // Files written for this flight besides the tagged photos (trajectory and camera exports), in
  // writing order. Filled by the calling process; not serialised.
  std::vector<std::filesystem::path> exports;
  std::optional<Diagnostics> diagnostics;  // GNSS diagnostics gathered in the solving process
  std::optional<PassAgreement> pass_agreement;  // forward against backward pass, from the solve

  template <class Archive>
  void serialize(Archive& ar) {
    ar(name, color, solutions, events, counts);
    serialize_vec3(ar, base_ecef);
    ar(base_ortho, base_marker_name, base_receiver, base_antenna, base_file, base_antenna_height,
       airborne_min, logging_min, baseline_m, fwd_overlap, side_overlap, mean_agl, mean_pdop, diagnostics,
       pass_agreement);
  }
};

// The result of a job.
struct MultiResult {
  std::vector<FlightResult> flights;           // one per job flight, in job order
  std::optional<TagResult> tags;               // all flights' tagging merged
  std::vector<PhotoQuality> quality;           // all screening results, in flight and photo order
  std::optional<std::filesystem::path> report_html;
  std::optional<std::filesystem::path> kml_path;  // the KML coverage file, when asked for and written
  StatusCounts counts;                         // summed over the solved flights
  double duration_s = 0.0;                     // wall time of the run
  bool cancelled = false;
  std::string crs_code, crs_name;              // output system used ("EPSG:32654", its name); empty: none
  std::string geoid_name;                      // geoid of the orthometric heights ("EGM96"); empty: none
  // Skipped flights, failed outputs, changed inputs and warnings, in the order met.
  std::vector<JobNote> notes;

  // True when every flight was processed and every output written.
  bool complete() const {
    for (const auto& n : notes) {
      if (n.incomplete()) return false;
    }
    return true;
  }

  std::size_t total_events() const {
    std::size_t n = 0;
    for (const auto& f : flights) n += f.events.size();
    return n;
  }
};

// What a progress report carries besides the fraction.
struct ProgressInfo {
  std::string stage;                  // "nav", "ppk", "screen", "tag", "lidar", "report", "done"
  std::optional<int> done, total;     // items of the stage
  std::optional<int> parallel;        // worker processes at the parallel start of "ppk"
  std::optional<StatusCounts> counts; // the solving flight's status counts
  std::optional<std::string> flight;  // the flight of the stage
};

// Answering exactly false cancels the job at the next checked report.
using PipelineProgress = std::function<bool(double fraction, const ProgressInfo& info)>;

}  // namespace trv
