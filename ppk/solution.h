// Shared output and settings records of the positioning subsystem: the four solution
// statuses with their ranks, status counts, one solved rover epoch (`SolutionEpoch`) and the
// settings of the double-difference filter (`EngineConfig`).
//
// Every record here is a plain value that can be copied into a worker process: each has a
// header-only `serialize` template usable with cereal archives (see tests/ppk).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/coords.h"
#include "core/gps_time.h"
#include "core/serialize.h"

namespace trv {

// Solution status, ordered from best to worst; the numeric value is the rank used by the
// forward-backward merge (lower is better).
enum class SolutionStatus : std::uint8_t {
  FIXED = 0,   // "fixed": integer ambiguities accepted
  FLOAT = 1,   // "float": double-difference solution with real-valued ambiguities
  SINGLE = 2,  // "single": code-only single point position
  NONE = 3,    // "none": no position at all
};

inline constexpr std::array<SolutionStatus, 4> ALL_STATUSES = {
    SolutionStatus::FIXED, SolutionStatus::FLOAT, SolutionStatus::SINGLE, SolutionStatus::NONE};

// Rank 0..3 (fixed, float, single, none).
constexpr int rank(SolutionStatus s) { return static_cast<int>(s); }

// "fixed", "float", "single" or "none".
constexpr std::string_view to_string(SolutionStatus s) {
  switch (s) {
    case SolutionStatus::FIXED: return "fixed";
    case SolutionStatus::FLOAT: return "float";
    case SolutionStatus::SINGLE: return "single";
    case SolutionStatus::NONE: return "none";
  }
  return "none";
}

// The status of one of the four texts; none for any other text.
constexpr std::optional<SolutionStatus> status_from_string(std::string_view text) {
  for (SolutionStatus s : ALL_STATUSES) {
    if (to_string(s) == text) return s;
  }
  return std::nullopt;
}

// Number of epochs per status, always holding the four keys in the order fixed, float,
// single, none. A fixed array rather than a string map: the engine hands a copy to its
// progress callback after every epoch.
struct StatusCounts {
  std::array<int, 4> n{};  // epochs per status, indexed by rank

  int& operator[](SolutionStatus s) { return n[static_cast<std::size_t>(rank(s))]; }
  int operator[](SolutionStatus s) const { return n[static_cast<std::size_t>(rank(s))]; }
  // Count by status text; 0 for an unknown text.
  int at(std::string_view text) const {
    const auto s = status_from_string(text);
    return s ? (*this)[*s] : 0;
  }
  int total() const { return n[0] + n[1] + n[2] + n[3]; }
  // (text, count) of the four statuses in order.
  std::array<std::pair<std::string_view, int>, 4> items() const {
    return {{{"fixed", n[0]}, {"float", n[1]}, {"single", n[2]}, {"none", n[3]}}};
  }
  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(n[0], n[1], n[2], n[3]);
  }
};

// Constellations whose satellites are counted separately in a solution, in this order.
inline constexpr std::string_view SOLUTION_SYSTEMS = "GRECJIS";
// Satellites of each constellation of SOLUTION_SYSTEMS, in the same order.
using SystemSats = std::array<std::uint8_t, SOLUTION_SYSTEMS.size()>;

// Index of a constellation letter in SOLUTION_SYSTEMS; -1 for any other letter.
constexpr int solution_system_index(char sys) {
  const auto i = SOLUTION_SYSTEMS.find(sys);
  return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

// One solved rover epoch.
struct SolutionEpoch {
  GPSTime time;                                 // the rover epoch's time
  Vec3 position = Vec3::Zero();                 // reported antenna position, ECEF m; (0,0,0) for NONE
  SolutionStatus status = SolutionStatus::NONE;
  int nsats = 0;                                // satellites in the double differences (SINGLE: of the SPP solve)
  double ratio = 0.0;                           // last LAMBDA ratio of the epoch (>= 0; may be +inf)
  Vec3 std_enu = Vec3::Zero();                  // 1-sigma east, north, up of `position`, m
  double pdop = 0.0, hdop = 0.0, vdop = 0.0;    // DOP of the epoch's SPP solve
  Vec3 float_position = Vec3::Zero();           // float (unfixed) filter position, ECEF m
  Vec3 float_std_enu = Vec3::Zero();            // 1-sigma east, north, up of `float_position`, m
  Vec3 spp_position = Vec3::Zero();             // the epoch's SPP position, ECEF m
  SystemSats sys_sats{};                        // satellites in the double differences per
                                                // constellation (zeros for SINGLE and NONE)

  // A solution whose float and SPP fields default to the reported ones, as a solution made
  // without them must have.
  static SolutionEpoch make(const GPSTime& time, const Vec3& position, SolutionStatus status,
                            int nsats = 0, double ratio = 0.0, const Vec3& std_enu = Vec3::Zero(),
                            double pdop = 0.0, double hdop = 0.0, double vdop = 0.0) {
    SolutionEpoch s;
    s.time = time;
    s.position = position;
    s.status = status;
    s.nsats = nsats;
    s.ratio = ratio;
    s.std_enu = std_enu;
    s.pdop = pdop;
    s.hdop = hdop;
    s.vdop = vdop;
    s.float_position = position;
    s.float_std_enu = std_enu;
    s.spp_position = position;
    return s;
  }

  std::string_view status_text() const { return to_string(status); }

  template <class Archive>
  void serialize(Archive& ar) {
    ar(time);
    serialize_vec3(ar, position);
    ar(status, nsats, ratio);
    serialize_vec3(ar, std_enu);
    ar(pdop, hdop, vdop);
    serialize_vec3(ar, float_position);
    serialize_vec3(ar, float_std_enu);
    serialize_vec3(ar, spp_position);
    for (std::uint8_t& n : sys_sats) ar(n);
  }
};

// Settings of the double-difference filter. Every field has a default; a job may change any.
struct EngineConfig {
  std::string systems = "GREC";      // constellation letters to use
  int nbands = 3;                    // bands of each system's preference list to use, >= 1
  double elevation_mask_deg = 10.0;  // elevation mask of the filter, degrees
  double phase_sigma = 0.003;        // carrier-phase noise, m
  double code_sigma = 0.3;           // code noise, m
  double glonass_code_sigma = 3.0;   // code noise for GLONASS, m
  double ratio_threshold = 1.5;      // ratio-test threshold for accepting a fix
  bool ratio_dynamic = false;        // raise the threshold after marginal ratios
  int min_fix_ambiguities = 4;       // smallest ambiguity set that is tried
  double amb_init_sigma = 30.0;      // standard deviation of a new ambiguity state, cycles
  double amb_process_noise = 1e-8;   // ambiguity process noise, cycles^2 per second
  double pos_reset_sigma = 30.0;     // position standard deviation at a hard start, m
  double pos_dyn_sigma = 30.0;       // position random walk, m per sqrt(s)
  double slip_phase_jump = 0.1;      // geometry-free jump scale; threshold max(2.0 m, 20 x this)
  double match_tolerance = 0.05;     // largest rover-base time difference of one epoch, s
  double max_state_age = 30.0;       // gap that restarts the filter / drops an unseen ambiguity, s
  std::string exclude_from_fix = "R";  // letters whose ambiguities are estimated but never fixed
  int min_lock_epochs = 5;           // epochs an ambiguity must be tracked before it joins a fix

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(systems, nbands, elevation_mask_deg, phase_sigma, code_sigma, glonass_code_sigma,
       ratio_threshold, ratio_dynamic, min_fix_ambiguities, amb_init_sigma, amb_process_noise,
       pos_reset_sigma, pos_dyn_sigma, slip_phase_jump, match_tolerance, max_state_age,
       exclude_from_fix, min_lock_epochs);
  }
};

}  // namespace trv
