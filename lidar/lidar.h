// LiDAR payload trajectory correction: recording sets, the RPOS trajectory file, the drift and
// lever-arm fit of the RPOS trajectory against the PPK antenna track, the ECEF .pos track file
// and the per-set geotagging step that writes the corrected trajectory beside linked raw files.
//
// Model fitted per PPK epoch (local east/north/up at the trajectory's median position):
//
//   PPK antenna (t) = RPOS (t) + drift (t) + R_heading (t) * lever
//
// drift: piecewise linear in time (hat basis, one knot per `knot_s`), regularised by second
// differences x `smooth`; lever: horizontal (forward, right) offset antenna - IMU, estimated once
// on a coarse knot grid and then held fixed. Heights: the RPOS carries heights relative to its
// start point; the absolute start height is the median of PPK height - RPOS relative height.
//
// Accuracy (tested on synthetic tracks): a constant offset is recovered to far below 1 mm, a
// linear drift with a 0.3 m lever to below 1 cm on every record inside the PPK span.
//
// Geodetic conversions here use WGS 84 with a fixed six-iteration ECEF -> geodetic loop, so
// that corrected files are reproducible bit for bit.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "core/coords.h"
#include "ppk/solution.h"

namespace trv {

// Extensions (upper case, with the point) that belong to a LiDAR recording set.
inline constexpr std::array<std::string_view, 11> LIDAR_SET_EXTENSIONS = {
    ".LDR", ".LDRT", ".RPOS", ".IMU", ".CLI", ".CLC", ".RTK", ".RTL", ".SIG", ".RPT", ".DBG"};

// One LiDAR recording set: the files sharing a name DJI_<14 digits>_<4 digits>_L.
struct LidarSet {
  std::string stem;                                       // e.g. "DJI_20240501101010_0001_L"
  std::filesystem::path folder;                           // folder holding the set
  std::map<std::string, std::filesystem::path> files;     // upper-case extension (".LDR") -> path

  // The file of an extension (any case, with or without the point); none when absent.
  std::optional<std::filesystem::path> get(std::string_view extension) const;
  // Sum of the sizes of the set's files that exist (bytes).
  std::uintmax_t size_bytes() const;
  // Two-character model code from bytes 22-23 of the .LDR file when it starts with "LDR"
  // (a non-ASCII byte becomes U+FFFD); empty otherwise or when the file cannot be read.
  std::string model() const;

  friend bool operator==(const LidarSet&, const LidarSet&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    std::string folder_text = folder.string();
    std::map<std::string, std::string> file_text;
    for (const auto& [ext, p] : files) file_text[ext] = p.string();
    ar(stem, folder_text, file_text);
    folder = folder_text;
    files.clear();
    for (const auto& [ext, p] : file_text) files[ext] = std::filesystem::path(p);
  }
};

// The recording sets in `folder` (not its subfolders) that have both an .LDR and an .RPOS file,
// ordered by stem. A file belongs to a set when its whole name is the set name, a point and
// letters forming a recognised extension (any case). An unreadable folder gives no sets.
std::vector<LidarSet> find_sets(const std::filesystem::path& folder);

// Sizes of the RPOS layout (bytes).
inline constexpr std::size_t RPOS_HEADER_SIZE = 120;
inline constexpr std::size_t RPOS_RECORD_SIZE = 240;

// One 240-byte RPOS record, little-endian on disk. Opaque bytes are carried through unchanged;
// numeric fields are decoded bit for bit, so an unchanged record encodes to the same bytes.
struct RposRecord {
  std::array<std::uint8_t, 6> lead{};     // bytes 0-5, opaque
  std::uint16_t week = 0;                 // GPS week
  double sow = 0.0;                       // seconds of GPS week
  double lat = 0.0;                       // latitude (degrees)
  double lon = 0.0;                       // longitude (degrees)
  double height = 0.0;                    // height relative to the start point (m)
  double north = 0.0;                     // local north (m)
  double east = 0.0;                      // local east (m)
  double down = 0.0;                      // local down (m)
  double qw = 0.0, qx = 0.0, qy = 0.0, qz = 0.0;  // attitude quaternion, IMU to north-east-down
  std::array<std::uint8_t, 144> trail{};  // bytes 96-239, opaque

  // Continuous GPS seconds: week x 604800 + seconds of week.
  double time() const { return week * 604800.0 + sow; }
};

struct RposFile {
  std::vector<std::uint8_t> header;  // the first 120 bytes
  std::vector<RposRecord> records;   // whole records after the header
  std::vector<std::uint8_t> tail;    // the bytes after the last whole record (< 240)
};

// Splits RPOS bytes. Fewer than 120 bytes -> trv::Error (no header).
RposFile parse_rpos(std::span<const std::uint8_t> bytes);
// Reads an RPOS file; a missing, unreadable or headerless file -> trv::Error naming it.
RposFile read_rpos(const std::filesystem::path& path);
// The bytes of an RPOS file (header, records, tail).
std::vector<std::uint8_t> encode_rpos(std::span<const std::uint8_t> header, std::span<const RposRecord> records,
                                      std::span<const std::uint8_t> tail);
// Writes header, records and tail to path + ".tmp", then replaces `path` with it in one step,
// so a reader never sees a half-written file. Failure -> trv::Error naming the file (the
// temporary file is removed).
void write_rpos(const std::filesystem::path& path, std::span<const std::uint8_t> header,
                std::span<const RposRecord> records, std::span<const std::uint8_t> tail);

// Settings of the trajectory correction.
struct CorrectionOptions {
  double knot_s = 1.0;                    // drift knot spacing (s), >= 0.001
  double smooth = 0.1;                    // weight of the drift's second-difference rows
  std::optional<Eigen::Vector2d> lever;   // fixed lever (forward, right) m; none: estimated
  double lever_knot_s = 10.0;             // knot spacing of the coarse lever pass (s), >= 0.001
};

// Statistics of one correction.
struct CorrectionStats {
  std::optional<Eigen::Vector3d> resid_rms_m;  // east, north, up RMS over moving epochs (m); none: no moving epoch
  Eigen::Vector2d lever_fwd_right_m = Eigen::Vector2d::Zero();  // lever forward, right (m)
  Eigen::Vector3d shift_median_m = Eigen::Vector3d::Zero();     // median PPK - RPOS east, north, up (m)
  Eigen::Vector3d shift_range_m = Eigen::Vector3d::Zero();      // 95th - 5th percentile of the same (m)
  int epochs = 0;                                               // PPK epochs used
  double origin_h_ell = 0.0;                                    // ellipsoidal height of the corrected start point (m)
};

struct CorrectionResult {
  std::vector<RposRecord> records;  // corrected copy; invalid records unchanged
  CorrectionStats stats;
};

// Corrects RPOS records against the PPK antenna track.
//   sol_t: continuous GPS seconds; sol_ecef: antenna positions (ECEF m); sol_ok: epochs to use
//   (non-zero); sol_w: weights per epoch (empty: all 1). All non-empty arrays have one entry per
//   epoch (else trv::Error).
// Valid records: time in the GPS range [0, 65536 weeks) and later than the previous valid
// record's, 1e-6 < |latitude| <= 90, |longitude| <= 360, |relative height| <= 100 km; others are
// copied unchanged. Usable epochs: marked, finite non-negative weight, antenna 6000-7000 km from
// the Earth's centre. Knot spacings below 1 ms -> trv::Error; a span needing more than 20 000
// knots (5.5 h at 1 s) is fitted with proportionally wider knots, so that time and memory stay
// bounded.
// Fewer than 20 usable PPK epochs inside the valid records' time span -> trv::Error
// "yörünge düzeltmesi için yeterli PPK epoku yok".
CorrectionResult correct_trajectory(std::span<const RposRecord> records, std::span<const double> sol_t,
                                    std::span<const Vec3> sol_ecef, std::span<const std::uint8_t> sol_ok,
                                    const CorrectionOptions& options = {}, std::span<const double> sol_w = {});
// The same correction applied to `records` themselves (no copy of a possibly large trajectory);
// on an error the records are unchanged.
CorrectionStats correct_trajectory_in_place(std::span<RposRecord> records, std::span<const double> sol_t,
                                            std::span<const Vec3> sol_ecef, std::span<const std::uint8_t> sol_ok,
                                            const CorrectionOptions& options = {}, std::span<const double> sol_w = {});

// The solution as plain arrays, the input of `write_pos` and `geotag_lidar`.
struct SolutionArrays {
  std::vector<double> t;                 // week x 604800 + seconds of week (s)
  std::vector<Vec3> ecef;                // antenna position, ECEF m
  std::vector<SolutionStatus> status;
  std::vector<Vec3> std_enu;             // 1-sigma east, north, up (m)
  std::vector<int> nsats;                // satellites used
  std::vector<SystemSats> sys_sats;      // of which per constellation
};
SolutionArrays solution_arrays(std::span<const SolutionEpoch> solutions);

// Q of the track files (1 fixed, 2 float, 5 single); 0 for epochs that are not written.
int q_code(SolutionStatus s);

// Writes the ECEF track file (RTKLIB solution layout with ECEF coordinates): five header lines,
// then one line per `fixed` (Q 1), `float` (Q 2) or `single` (Q 5) epoch with a finite time and
// position. `sol_std` (east, north, up sigmas, m) and `nsats` may be empty (zeros written).
// `pos_mode` is the text of the "% pos mode" header line (other track files name their source).
// A non-empty `satellites` (e.g. "G 10, E 9") adds a "% satellites" header line before the
// column line: the median satellites per epoch of each constellation in the solution.
// Written through a temporary file that replaces `path`. Returns the number of epoch lines.
// Failure -> trv::Error naming the file.
int write_pos(const std::filesystem::path& path, std::span<const double> sol_t, std::span<const Vec3> sol_ecef,
              std::span<const SolutionStatus> sol_status, std::span<const Vec3> sol_std = {},
              std::span<const int> nsats = {}, std::string_view pos_mode = "kinematic (PPK, LiDAR GNSS anteni)",
              std::string_view satellites = {});

// Geotags one set into `out_dir` (created when missing): corrects its RPOS with the `fixed`
// (weight 1) and `float` (weight 0.25) epochs, links (`link`; else copies, keeping the
// modification time) every other file of the set unless the destination exists, writes the
// corrected RPOS under its own name, stem + ".TRVPPK.pos" and stem + ".TRVPPK.json", and returns
// the correction record (keys in the sidecar's order). Any failure -> trv::Error (the caller
// records {"stem", "error"} and goes on). Refuses an `out_dir` where the corrected RPOS would
// replace the original.
nlohmann::ordered_json geotag_lidar(const LidarSet& set, std::span<const double> sol_t, std::span<const Vec3> sol_ecef,
                                    std::span<const SolutionStatus> sol_status, const std::filesystem::path& out_dir,
                                    bool link = true, std::span<const Vec3> sol_std = {});

namespace detail {
// WGS 84 conversions of this module (degrees, metres); ECEF -> geodetic iterates six times.
Vec3 _geodetic_to_ecef(double lat_deg, double lon_deg, double h);
Vec3 _ecef_to_geodetic(const Vec3& xyz);  // (lat deg, lon deg, h m)
}  // namespace detail

}  // namespace trv
