// Broadcast navigation data: reading RINEX navigation files of versions 2.x (GPS, GLONASS and
// the other single-system variants), 3.x (mixed) and 4.x ("> EPH" record framing), pooling
// several files, and choosing the ephemeris that applies to a satellite at a time.
//
// Sources: RINEX 2.11 (tables A3, A4, A10), RINEX 3.05 (A6-A16), RINEX 4.00 (A5-A20).
// Tolerances beyond those documents are written where they apply in nav.cpp. The reader never
// stops on bad content: unreadable heads and stray lines are passed over, short or implausible
// records are dropped, and records whose values cannot be turned into times become warnings
// "{file name}:{line}: {text}".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "core/gps_time.h"
#include "core/serialize.h"
#include "rinex/types.h"

namespace trv {

// One Keplerian broadcast ephemeris (GPS, Galileo, BeiDou, QZSS, NavIC). Angles in radians,
// rates in rad/s, as broadcast.
struct KeplerEphemeris {
  SatId sat;             // satellite, e.g. G05
  GPSTime toc;           // clock reference time, GPS scale (BeiDou already moved by +14 s)
  double af0 = 0.0;      // clock bias (s)
  double af1 = 0.0;      // clock drift (s/s)
  double af2 = 0.0;      // clock drift rate (s/s^2)
  double iode = 0.0;     // issue of data
  double crs = 0.0;      // orbit radius sine harmonic correction (m)
  double delta_n = 0.0;  // mean motion difference (rad/s)
  double m0 = 0.0;       // mean anomaly at reference time (rad)
  double cuc = 0.0;      // argument of latitude cosine correction (rad)
  double e = 0.0;        // eccentricity
  double cus = 0.0;      // argument of latitude sine correction (rad)
  double sqrt_a = 0.0;   // square root of the semi-major axis (m^0.5)
  double toe = 0.0;      // ephemeris reference time, seconds of the system's own week (s)
  double cic = 0.0;      // inclination cosine correction (rad)
  double omega0 = 0.0;   // longitude of the ascending node at weekly epoch (rad)
  double cis = 0.0;      // inclination sine correction (rad)
  double i0 = 0.0;       // inclination at reference time (rad)
  double crc = 0.0;      // orbit radius cosine harmonic correction (m)
  double omega = 0.0;    // argument of perigee (rad)
  double omega_dot = 0.0;  // rate of right ascension (rad/s)
  double idot = 0.0;     // rate of inclination (rad/s)
  int week = 0;          // week number as written in the record
  double sv_health = 0.0;  // health value as written
  double tgd = 0.0;      // group delay (s): GPS TGD, Galileo BGD E5a/E1, BeiDou TGD1
  std::optional<GPSTime> toe_gps;  // toe on the GPS scale with a resolved week

  bool healthy() const { return sv_health == 0.0; }
  friend bool operator==(const KeplerEphemeris&, const KeplerEphemeris&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(sat, toc, af0, af1, af2, iode, crs, delta_n, m0, cuc, e, cus, sqrt_a, toe, cic, omega0, cis,
       i0, crc, omega, omega_dot, idot, week, sv_health, tgd);
    bool has_toe_gps = toe_gps.has_value();
    ar(has_toe_gps);
    if (has_toe_gps) {
      if (!toe_gps) toe_gps.emplace();
      ar(*toe_gps);
    } else {
      toe_gps.reset();
    }
  }
};

// A state-vector ephemeris: GLONASS ("R") or SBAS ("S"); the id's letter selects the dynamics.
struct GlonassEphemeris {
  SatId sat;                 // satellite
  GPSTime toc;               // reference time, GPS scale
  double clock_bias = 0.0;   // GLONASS: -tau_n as written; SBAS: aGf0 (s)
  double gamma_n = 0.0;      // GLONASS: relative frequency bias; SBAS: aGf1 (s/s)
  Vec3 pos = Vec3::Zero();   // position (m): GLONASS PZ-90 as broadcast, SBAS ECEF
  Vec3 vel = Vec3::Zero();   // velocity (m/s)
  Vec3 acc = Vec3::Zero();   // acceleration (m/s^2), GLONASS lunisolar part
  double health = 0.0;       // health value as written
  int fcn = 0;               // GLONASS frequency channel number (-7..+6); 0 for SBAS

  bool healthy() const { return health == 0.0; }
  friend bool operator==(const GlonassEphemeris&, const GlonassEphemeris&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(sat, toc, clock_bias, gamma_n);
    serialize_vec3(ar, pos);
    serialize_vec3(ar, vel);
    serialize_vec3(ar, acc);
    ar(health, fcn);
  }
};

// The pooled broadcast navigation data of one job. A plain value: copyable, and serialisable
// for worker processes.
struct NavData {
  std::map<SatId, std::vector<KeplerEphemeris>> kepler;   // G, E, C, J, I; each list by toc
  std::map<SatId, std::vector<GlonassEphemeris>> glonass; // R, S; each list by toc
  std::vector<double> iono_alpha;  // Klobuchar alpha, up to 4 (s, s/sc, s/sc^2, s/sc^3)
  std::vector<double> iono_beta;   // Klobuchar beta, up to 4 (s, ...)
  std::vector<std::string> warnings;  // problems met while reading

  // Number of satellites with any ephemeris.
  std::size_t satellite_count() const { return kepler.size() + glonass.size(); }

  // Appends the other pool satellite by satellite, adopts its Klobuchar coefficients where
  // this pool has none, appends its warnings and sorts. Duplicates are kept.
  void merge(const NavData& other);
  // Orders each satellite's list by toc, keeping the order of equal times.
  void sort();

  // Frequency channel of the latest ephemeris of every GLONASS/SBAS satellite (SBAS: 0).
  std::map<SatId, int> glonass_fcn_map() const;
  // Earliest and latest toc over all ephemerides; (none, none) for an empty pool.
  std::pair<std::optional<GPSTime>, std::optional<GPSTime>> time_range() const;

  // The ephemeris whose reference time (toe_gps, else toc) is nearest to t within max_age
  // seconds (inclusive), healthy ones first, unhealthy ones only when no healthy one
  // qualifies; on equal distance the later one in the list. nullptr when none.
  const KeplerEphemeris* select_kepler(const SatId& sat, const GPSTime& t,
                                       double max_age = 7500.0) const;
  // The healthy state-vector ephemeris whose toc is nearest to t within max_age seconds
  // (raised to 600 s for SBAS); never an unhealthy one. nullptr when none.
  const GlonassEphemeris* select_glonass(const SatId& sat, const GPSTime& t,
                                         double max_age = 1900.0) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(kepler, glonass, iono_alpha, iono_beta, warnings);
  }
};

// Reads one navigation file. Throws trv::Error "{file name}: {reason}" only when the file
// cannot be opened or read; bad content never throws.
NavData read_nav(const std::filesystem::path& path);

// Reads navigation data from an open text stream positioned at the start of the header;
// `name` labels the warnings.
NavData read_nav(std::istream& in, std::string_view name);

// Reads and pools several files. Before each file `progress`, when given, receives (index of
// the file from 0, number of files). A file that fails as a whole adds the warning
// "{file name}: {reason}" and the others are still read.
NavData read_nav_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<void(std::size_t, std::size_t)>& progress = {});

}  // namespace trv
