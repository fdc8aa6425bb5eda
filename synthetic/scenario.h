// Synthetic survey flight with a known trajectory: a 24-satellite GPS constellation, a static
// base station and a rover circling above it, dual-frequency code and carrier observations
// with known integer ambiguities, receiver clocks, Saastamoinen troposphere and Gaussian
// noise, written as RINEX 3.04 observation and navigation files and a camera trigger file.
//
// With default parameters the output is fixed: GPS week 2422, 2026-06-07 05:00:00 GPS time,
// 240 s at 1 s, satellites G02 G05 G06 G09 G18 G22, 23 trigger events. The files depend only
// on the parameters: the random generator is the standard's mt19937_64 with our own
// uniform-integer and normal-variate conversions, so every platform writes the same bytes.
//
// For wider tests and benchmarks `ScenarioParams` also sets the rate, the length, the
// visibility elevation and an optional second, Galileo-like constellation (24 satellites in 3
// planes, observed on E1 and E5a as C1C L1C C5Q L5Q); the files then become mixed RINEX.
//
// The hard cases of real surveys can be switched on one by one (all off by default, and while
// off they draw no random numbers, so the default files stay as they are): a base data gap, a
// car driving loops with stops on the ground, a long baseline, residual differential
// troposphere and ionosphere, code multipath, cycle slips with the loss-of-lock flag, and
// satellites rising and setting through a low mask. `hard_profile()` turns them all on. Each
// effect draws from its own random stream, so switching one on leaves the noise of the others
// unchanged: a run with and without an effect differs by exactly that effect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "core/gps_time.h"
#include "rinex/nav.h"
#include "rinex/types.h"

namespace trv::synthetic {

inline constexpr int WEEK = 2422;               // GPS week of the scenario
inline constexpr double T0_TOW = 18000.0;       // default start, seconds of week (2026-06-07 05:00:00 GPST)
inline constexpr double BASE_LAT_DEG = 39.45;   // base latitude (degrees, north)
inline constexpr double BASE_LON_DEG = 27.88;   // base longitude (degrees, east)
inline constexpr double BASE_HEIGHT = 120.0;    // base ellipsoidal height (m)
inline constexpr double BASE_CLOCK = 2e-7;      // base receiver clock offset (s)
inline constexpr double ROVER_CLOCK = -1.5e-7;  // rover receiver clock offset (s)
inline constexpr double CAMERA_DROP = 0.15;     // camera below the antenna (m)

struct ScenarioParams {
  double duration = 240.0;          // scenario length (s), > 0
  double interval = 1.0;            // epoch spacing (s), > 0
  double base_interval = 0.0;       // base epoch spacing (s); 0: the rover's spacing
  double code_noise = 0.3;          // pseudorange noise, 1 sigma (m)
  double phase_noise = 0.002;       // carrier-phase noise, 1 sigma (m)
  std::uint64_t seed = 7;           // random seed
  double event_spacing = 10.0;      // trigger spacing (s), > 0
  double visibility_elevation_deg = 20.0;  // satellites must be this high at start and end (degrees)
  bool galileo = false;             // add the Galileo-like constellation (mixed files)
  // Start moved from 05:00:00 by this much (s), in [-3600, 3600]: another sky, where other
  // satellites rise and set (the ephemerides stay those of 05:10).
  double start_offset = 0.0;

  // Base data gap: no base epochs in [start, start + length), seconds after the scenario start.
  double base_gap_start = 0.0;      // gap start (s after the start), >= 0
  double base_gap_length = 0.0;     // gap length (s); 0: no gap
  // Rover on the ground (antenna 1-3 m above the base's height) driving a 650 m loop at up
  // to 10 m/s, standing 20 s at the start and 10 s after every lap, instead of the flight
  // circles.
  bool moving_vehicle = false;
  // The rover's whole trajectory moved this far from the base, horizontally along
  // `baseline_azimuth_deg`, keeping its heights above the ellipsoid (m); 0: around the base.
  double baseline_offset = 0.0;
  double baseline_azimuth_deg = 60.0;  // direction of the offset, clockwise from north (degrees)
  // Residual differential atmosphere on the rover's observations: per satellite a slow
  // variation (two sinusoids, periods 10-30 min) with this root mean square (m). Troposphere
  // adds the same metres to code and phase; ionosphere adds to code and subtracts from phase,
  // the given size on band 1, scaled by (f1/f)^2 on band 2.
  double tropo_residual = 0.0;      // troposphere RMS (m), >= 0
  double iono_residual = 0.0;       // ionosphere RMS on band 1 (m), >= 0
  // Code multipath on the rover: per satellite and band a first-order Gauss-Markov error of
  // this standard deviation at 30 degrees elevation, scaled by 0.5 / sin(elevation) (half at
  // the zenith, 2.9 times at 10 degrees and below). Carrier phase is left untouched.
  double code_multipath = 0.0;      // standard deviation at 30 degrees (m), >= 0
  double multipath_correlation = 30.0;  // correlation time (s), > 0
  // Cycle slips on the rover: on average this many per minute, each on a random satellite and
  // band observed at that epoch; the ambiguity jumps by 1-10 cycles of either sign from that
  // epoch on, and the phase carries the loss-of-lock flag (bit 0) at that epoch.
  double slips_per_minute = 0.0;    // mean slip rate (1/min), >= 0
  // The slips above written without the loss-of-lock flag, as a receiver that misses them
  // does: only the phase itself shows them.
  bool slips_unflagged = false;
  // Satellites rising and setting: every satellite above `visibility_elevation_deg` at a
  // receiver is written at that epoch, instead of only those above it at both ends throughout;
  // the navigation file holds every satellite written by either receiver.
  bool rising_setting = false;
};

// The hard case in one set: a car at 5 Hz on a loop 5 km from the base (1 Hz), ten minutes
// from 04:45:00, GPS + Galileo, every satellite above 5 degrees (one sets, two rise), 5 mm
// per satellite each of differential troposphere and ionosphere (1-1.5 cm per double
// difference), 1 m code multipath and 2 cycle slips a minute.
ScenarioParams hard_profile();

// The hard profile 15 km from the base, with 2.5 cm per satellite each of differential
// troposphere and ionosphere (5-8 cm per double difference): the integers may well stay
// unresolved, but no fix may land far from the truth.
ScenarioParams long_baseline_profile();

// One cycle slip written in the rover file.
struct SyntheticSlip {
  double tow = 0.0;    // epoch, seconds of week
  SatId sat;           // satellite
  int band = 0;        // 0: band 1 (L1C), 1: band 2 (L2W / L5Q)
  long long cycles = 0;  // ambiguity change from this epoch on (cycles), non-zero
};

struct SyntheticEvent {
  int seq = 0;                  // sequence number from 1
  double tow = 0.0;             // seconds of week
  Vec3 pos = Vec3::Zero();      // camera position, ECEF (m)
};

struct Scenario {
  std::filesystem::path folder;           // the folder written
  Vec3 base_pos = Vec3::Zero();           // true base antenna position, ECEF (m)
  std::map<double, Vec3> truth;           // seconds of week (rounded to 1 ms) -> rover antenna ECEF (m)
  std::vector<SyntheticEvent> events;     // trigger events in order
  double duration = 0.0;                  // scenario length (s)
  std::vector<SatId> visible;             // satellites used, in constellation order
  std::vector<SyntheticSlip> slips;       // rover cycle slips in time order
};

// The 24 GPS ephemerides G01..G24: 6 planes x 4 slots.
std::vector<KeplerEphemeris> build_constellation();

// The 24 Galileo-like ephemerides E01..E24: 3 planes x 8 slots (Walker 24/3/1).
std::vector<KeplerEphemeris> build_galileo_constellation();

// True rover antenna position (ECEF m) at a second of week, for a base position (ECEF m): the
// default flight, or the trajectory that `params` describe (vehicle, baseline offset).
Vec3 rover_position(double tow, const Vec3& base);
Vec3 rover_position(double tow, const Vec3& base, const ScenarioParams& params);

// Writes BASE.obs, ROVER.obs, BRDC.nav and FLIGHT_Timestamp.MRK into `folder` (created with
// its parents when missing). Throws trv::Error "only {n} satellites visible" when fewer than
// six satellites pass the visibility rule (with `rising_setting`: fewer than six at some epoch
// of either receiver), trv::Error on parameters out of range, and trv::Error naming the file
// when one cannot be written.
Scenario generate(const std::filesystem::path& folder, const ScenarioParams& params = {});

// "scenario in {folder}: {n} epochs, {k} events, sats: G02, G05, ..."
std::string summary_line(const Scenario& s);

namespace detail {

// Geometric range (m) from a receiver position to a satellite, and the satellite clock (s),
// with the signal travel time solved in four rounds and the earth rotation during travel.
std::pair<double, double> _light_time(const KeplerEphemeris& eph, const GPSTime& rx_time, const Vec3& rx_pos);

// Navigation number: 19 characters, exponent form with 12 decimals and D for the exponent.
std::string _fmt_nav(double v);

}  // namespace detail
}  // namespace trv::synthetic
