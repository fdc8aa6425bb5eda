#include "synthetic/scenario.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/error.h"
#include "ppk/orbits.h"

namespace trv::synthetic {
namespace {

// ---------------------------------------------------------------------------------------
// Random numbers. mt19937_64 produces the same sequence everywhere; the standard library's
// distributions do not (their algorithms are unspecified), so the conversions are ours.

class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}

  // Uniform integer in [lo, hi) by rejection, without modulo bias.
  long long uniform_int(long long lo, long long hi) {
    const auto range = static_cast<std::uint64_t>(hi - lo);
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / range * range;
    std::uint64_t x = gen_();
    while (x >= limit) x = gen_();
    return lo + static_cast<long long>(x % range);
  }

  // Standard normal variate by the Box-Muller transform; the second value of each pair is
  // kept for the next call.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u1 = 0.0;
    do {
      u1 = unit();
    } while (u1 <= 0.0);
    const double u2 = unit();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * PI * u2);
    has_spare_ = true;
    return r * std::cos(2.0 * PI * u2);
  }

  // Uniform double in [0, 1) from the top 53 bits.
  double unit() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }

  // Poisson variate of mean `mean` (small means) by summing the probabilities, bounded so that a
  // huge mean cannot loop for long.
  int poisson(double mean) {
    const double u = unit();
    double p = std::exp(-mean);
    double sum = p;
    int k = 0;
    while (u > sum && k < 1000) {
      ++k;
      p *= mean / k;
      sum += p;
    }
    return k;
  }

 private:

  std::mt19937_64 gen_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// ---------------------------------------------------------------------------------------
// Text output

// Buffered writer of one output file; LF line ends.
class FileOut {
 public:
  explicit FileOut(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw Error(fmt::format("{}: cannot write file", path_.string()));
  }
  fmt::memory_buffer& buf() { return buf_; }
  void maybe_flush() {
    if (buf_.size() > (1u << 20)) flush();
  }
  void close() {
    flush();
    out_.close();
    if (!out_) throw Error(fmt::format("{}: cannot write file", path_.string()));
  }

 private:
  void flush() {
    out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
    if (!out_) throw Error(fmt::format("{}: cannot write file", path_.string()));
  }
  std::filesystem::path path_;
  std::ofstream out_;
  fmt::memory_buffer buf_;
};

// Header line: the content left-aligned and cut to 60 characters, then the label.
void hdr_line(fmt::memory_buffer& b, std::string_view content, std::string_view label) {
  fmt::format_to(std::back_inserter(b), "{:<60.60}{}\n", content, label);
}

// Calendar fields of a GPS-scale time, seconds with their fraction.
struct Calendar {
  int year, month, day, hour, minute;
  double second;
};

Calendar calendar_of(int week, double tow) {
  // Work in whole microseconds so that 18000 + k * 0.2 prints as the intended instant.
  const long long tow_us = std::llround(tow * 1e6);
  const long long minute_us = tow_us / 60000000LL * 60000000LL;
  const GPSTime minute_start = GPSTime::from_week_tow(week, static_cast<double>(minute_us) * 1e-6);
  const auto t = minute_start.to_datetime();
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(t - day)};
  return Calendar{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                  static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<double>(tow_us - minute_us) * 1e-6};
}

constexpr std::string_view kProgramLine = "Trevana-SYN         Velmora             20260722 000000 UTC";

// Observation codes written per system, band 1 then band 2.
struct SystemObs {
  char sys;
  char band1, band2;
  std::string_view types;  // the "SYS / # / OBS TYPES" content
};
constexpr SystemObs kGpsObs{'G', '1', '2', "G    4 C1C L1C C2W L2W"};
constexpr SystemObs kGalObs{'E', '1', '5', "E    4 C1C L1C C5Q L5Q"};

const SystemObs& obs_of_system(char sys) { return sys == 'E' ? kGalObs : kGpsObs; }

// One receiver's observations of one satellite at one epoch: C, L band 1, C, L band 2, with
// their loss-of-lock digits (0: blank).
struct SatLine {
  SatId sat;
  std::size_t cand = 0;  // index in the generator's candidate list (not written)
  std::array<double, 4> v{};
  std::array<std::uint8_t, 4> lli{};
};

struct EpochRows {
  double tow = 0.0;
  std::vector<SatLine> sats;
};

void write_obs(const std::filesystem::path& path, const std::string& marker, const Vec3& approx,
               double interval, const std::vector<EpochRows>& epochs, bool mixed, bool base) {
  FileOut f(path);
  auto& b = f.buf();
  hdr_line(b, mixed ? "     3.04           OBSERVATION DATA    M (MIXED)"
                    : "     3.04           OBSERVATION DATA    G (GPS)",
           "RINEX VERSION / TYPE");
  hdr_line(b, kProgramLine, "PGM / RUN BY / DATE");
  hdr_line(b, marker, "MARKER NAME");
  hdr_line(b, fmt::format("{:<20}{:<20}{:<20}", "SYN-001", "SIMREC", "1.0"), "REC # / TYPE / VERS ");
  hdr_line(b, fmt::format("{:<20}{:<16}{}", "0", "SIMANT", "NONE"), "ANT # / TYPE");
  hdr_line(b, fmt::format("{:14.4f}{:14.4f}{:14.4f}", approx.x(), approx.y(), approx.z()), "APPROX POSITION XYZ");
  hdr_line(b, "        0.0000        0.0000        0.0000", "ANTENNA: DELTA H/E/N");
  hdr_line(b, kGpsObs.types, "SYS / # / OBS TYPES");
  if (mixed) hdr_line(b, kGalObs.types, "SYS / # / OBS TYPES");
  hdr_line(b, fmt::format("{:10.3f}", interval), "INTERVAL");
  if (!epochs.empty()) {
    const Calendar c = calendar_of(WEEK, epochs.front().tow);
    hdr_line(b,
             fmt::format("  {:04d}    {:02d}    {:02d}    {:02d}    {:02d}   {:2d}.0000000     GPS", c.year, c.month,
                         c.day, c.hour, c.minute, static_cast<int>(c.second)),
             "TIME OF FIRST OBS");
  }
  if (base) hdr_line(b, "SYNTHETIC BASE STATION", "COMMENT");
  hdr_line(b, "", "END OF HEADER");

  for (const EpochRows& e : epochs) {
    const Calendar c = calendar_of(WEEK, e.tow);
    fmt::format_to(std::back_inserter(b), "> {:04d} {:02d} {:02d} {:02d} {:02d}{:11.7f}  0 {:2d}\n", c.year, c.month,
                   c.day, c.hour, c.minute, c.second, e.sats.size());
    for (const SatLine& s : e.sats) {
      fmt::format_to(std::back_inserter(b), "{}", s.sat.to_string());
      // Loss-of-lock digit blank unless set, signal-strength digit 7.
      for (std::size_t k = 0; k < s.v.size(); ++k) {
        const char lli = s.lli[k] == 0 ? ' ' : static_cast<char>('0' + s.lli[k]);
        fmt::format_to(std::back_inserter(b), "{:14.3f}{}7", s.v[k], lli);
      }
      b.push_back('\n');
    }
    f.maybe_flush();
  }
  f.close();
}

void write_nav(const std::filesystem::path& path, const std::vector<KeplerEphemeris>& ephs, bool mixed) {
  using detail::_fmt_nav;
  FileOut f(path);
  auto& b = f.buf();
  hdr_line(b, mixed ? "     3.04           N: GNSS NAV DATA    M: MIXED" : "     3.04           N: GNSS NAV DATA    G: GPS",
           "RINEX VERSION / TYPE");
  hdr_line(b, kProgramLine, "PGM / RUN BY / DATE");
  hdr_line(b, "    18", "LEAP SECONDS");
  hdr_line(b, "", "END OF HEADER");
  auto line4 = [&](double a, double c, double d, double e) {
    fmt::format_to(std::back_inserter(b), "    {}{}{}{}\n", _fmt_nav(a), _fmt_nav(c), _fmt_nav(d), _fmt_nav(e));
  };
  for (const KeplerEphemeris& e : ephs) {
    const Calendar c = calendar_of(e.toc.week, e.toc.tow);
    fmt::format_to(std::back_inserter(b), "{} {:04d} {:02d} {:02d} {:02d} {:02d} {:02d}{}{}{}\n", e.sat.to_string(),
                   c.year, c.month, c.day, c.hour, c.minute, static_cast<int>(c.second), _fmt_nav(e.af0),
                   _fmt_nav(e.af1), _fmt_nav(e.af2));
    line4(e.iode, e.crs, e.delta_n, e.m0);
    line4(e.cuc, e.e, e.cus, e.sqrt_a);
    line4(e.toe, e.cic, e.omega0, e.cis);
    line4(e.i0, e.crc, e.omega, e.omega_dot);
    if (e.sat.sys == SYS_GAL) {
      // Galileo: data sources (I/NAV E1-B, E5b), GAL week; SISA 3.12 m, health, BGDs.
      line4(e.idot, 517.0, e.week, 0.0);
      line4(3.12, e.sv_health, e.tgd, e.tgd);
      line4(e.toe - 3600.0, 0.0, 0.0, 0.0);
    } else {
      line4(e.idot, 0.0, e.week, 0.0);
      line4(2.0, e.sv_health, e.tgd, e.iode);
      line4(e.toe - 3600.0, 4.0, 0.0, 0.0);
    }
  }
  f.close();
}

void write_mrk(const std::filesystem::path& path, const std::vector<SyntheticEvent>& events) {
  FileOut f(path);
  auto& b = f.buf();
  for (const SyntheticEvent& e : events) {
    const Geodetic g = ecef_to_geodetic(e.pos);
    fmt::format_to(std::back_inserter(b),
                   "{}\t{:.6f}\t[{}]\t0.00,N\t0.00,E\t150.00,V\t{:.10f},Lat\t{:.10f},Lon\t{:.3f},Ellh\t1.2,1.2,2.1\t50,Q\n",
                   e.seq, e.tow, WEEK, g.lat_deg(), g.lon_deg(), g.height);
  }
  f.close();
}

KeplerEphemeris base_record(char sys, int prn) {
  KeplerEphemeris e;
  e.sat = SatId{sys, static_cast<std::uint16_t>(prn)};
  e.toc = GPSTime::from_week_tow(WEEK, T0_TOW + 600.0);
  e.toe_gps = e.toc;
  e.toe = T0_TOW + 600.0;
  e.week = WEEK;
  e.af1 = 1e-12;
  e.af2 = 0.0;
  e.iode = 10.0;
  return e;
}

double elevation_at(const KeplerEphemeris& e, double tow, const Vec3& rx) {
  const Vec3 sat = kepler_position(e, GPSTime::from_week_tow(WEEK, tow)).pos;
  return elevation_azimuth(rx, sat).elevation;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::vector<KeplerEphemeris> build_constellation() {
  std::vector<KeplerEphemeris> out;
  out.reserve(24);
  for (int p = 0; p < 6; ++p) {
    for (int s = 0; s < 4; ++s) {
      const int number = p * 4 + s + 1;
      KeplerEphemeris e = base_record(SYS_GPS, number);
      e.af0 = (number - 16) * 2e-5;
      e.sqrt_a = std::sqrt(26559710.0);
      e.e = 0.01;
      e.i0 = 55.0 * DEG2RAD;
      e.omega0 = 60.0 * p * DEG2RAD;
      e.m0 = (90.0 * s + 15.0 * p) * DEG2RAD;
      e.omega_dot = -8e-9;
      out.push_back(e);
    }
  }
  return out;
}

std::vector<KeplerEphemeris> build_galileo_constellation() {
  std::vector<KeplerEphemeris> out;
  out.reserve(24);
  for (int p = 0; p < 3; ++p) {
    for (int s = 0; s < 8; ++s) {
      const int number = p * 8 + s + 1;
      KeplerEphemeris e = base_record(SYS_GAL, number);
      e.af0 = (number - 12) * 1.5e-5;
      e.sqrt_a = std::sqrt(29600000.0);
      e.e = 0.0005;
      e.i0 = 56.0 * DEG2RAD;
      e.omega0 = (120.0 * p + 25.0) * DEG2RAD;
      e.m0 = (45.0 * s + 15.0 * p) * DEG2RAD;
      e.omega_dot = -5.5e-9;
      out.push_back(e);
    }
  }
  return out;
}

namespace {

// The vehicle's loop: two 200 m straights along east joined by half circles of 40 m radius,
// its centre 150 m north of the trajectory origin. The car starts at the west end of the
// southern straight and drives anticlockwise.
constexpr double kLoopStraight = 200.0;  // m
constexpr double kLoopRadius = 40.0;     // m
constexpr double kLoopNorth = 150.0;     // m
constexpr double kLoopLength = 2.0 * kLoopStraight + 2.0 * PI * kLoopRadius;  // m
constexpr double kCarSpeed = 10.0;       // cruise speed (m/s)
// Starting and stopping take this long each, the speed following a raised cosine so that the
// acceleration has no jumps (peak 2.6 m/s^2, as a car's).
constexpr double kRamp = 6.0;            // s
constexpr double kFirstStand = 20.0;     // standing at the start (s)
constexpr double kLapStand = 10.0;       // standing after every lap (s)
constexpr double kLapDrive = kRamp + kLoopLength / kCarSpeed;  // one lap's driving time (s)

// Distance driven on the loop (m), in [0, kLoopLength], `u` seconds after the lap's start.
double lap_distance(double u) {
  const auto ramp = [](double w) { return 0.5 * kCarSpeed * (w - kRamp / PI * std::sin(PI * w / kRamp)); };
  if (u <= 0.0) return 0.0;
  if (u < kRamp) return ramp(u);
  if (u < kLapDrive - kRamp) return 0.5 * kCarSpeed * kRamp + kCarSpeed * (u - kRamp);
  if (u < kLapDrive) return kLoopLength - ramp(kLapDrive - u);
  return kLoopLength;
}

// Vehicle antenna (local east, north, up m from the trajectory origin) `t` seconds after the
// scenario start; 1-3 m above the origin's height, rising and falling once per lap.
Vec3 vehicle_enu(double t) {
  double s = 0.0;
  if (t > kFirstStand) {
    const double cycle = kLapDrive + kLapStand;
    const double tau = t - kFirstStand;
    s = lap_distance(tau - std::floor(tau / cycle) * cycle);
  }
  if (s >= kLoopLength) s = 0.0;
  const double l = kLoopStraight, r = kLoopRadius;
  double e = 0.0, n = 0.0;
  if (s < l) {
    e = -0.5 * l + s;
    n = -r;
  } else if (s < l + PI * r) {
    const double a = -0.5 * PI + (s - l) / r;
    e = 0.5 * l + r * std::cos(a);
    n = r * std::sin(a);
  } else if (s < 2.0 * l + PI * r) {
    e = 0.5 * l - (s - l - PI * r);
    n = r;
  } else {
    const double a = 0.5 * PI + (s - 2.0 * l - PI * r) / r;
    e = -0.5 * l + r * std::cos(a);
    n = r * std::sin(a);
  }
  return Vec3(e, kLoopNorth + n, 2.0 + std::sin(2.0 * PI * s / kLoopLength));
}

// Origin of the rover's trajectory and its local frame: the base, or the point
// `baseline_offset` metres away along the azimuth at the base's height.
struct Frame {
  Vec3 origin;
  double lat = 0.0, lon = 0.0;  // radians
};

Frame trajectory_frame(const Vec3& base, const ScenarioParams& params) {
  const Geodetic g = ecef_to_geodetic(base);
  if (params.baseline_offset == 0.0) return Frame{base, g.lat, g.lon};
  const double az = params.baseline_azimuth_deg * DEG2RAD;
  const Vec3 shift(params.baseline_offset * std::sin(az), params.baseline_offset * std::cos(az), 0.0);
  // The tangent plane falls below the ellipsoid with distance (2 m at 5 km): keep the height.
  const Geodetic o = ecef_to_geodetic(base + enu_to_ecef(shift, g.lat, g.lon));
  return Frame{geodetic_to_ecef(o.lat, o.lon, g.height), o.lat, o.lon};
}

// Point of the trajectory at `tow`, for a scenario starting at `start` (seconds of week).
Vec3 trajectory_point(double tow, double start, const Frame& f, bool vehicle) {
  const double t = tow - start;
  Vec3 enu;
  if (vehicle) {
    enu = vehicle_enu(t);
  } else {
    const double a = 2.0 * PI * t / 120.0;
    enu = Vec3(50.0 * std::cos(a), 200.0 + 50.0 * std::sin(a), 100.0 + 5.0 * std::sin(2.0 * PI * t / 300.0));
  }
  return f.origin + enu_to_ecef(enu, f.lat, f.lon);
}

}  // namespace

Vec3 rover_position(double tow, const Vec3& base) { return rover_position(tow, base, ScenarioParams{}); }

Vec3 rover_position(double tow, const Vec3& base, const ScenarioParams& params) {
  return trajectory_point(tow, T0_TOW + params.start_offset, trajectory_frame(base, params), params.moving_vehicle);
}

ScenarioParams hard_profile() {
  ScenarioParams p;
  p.duration = 600.0;
  // From 04:45:00 G03 sets below 5 degrees after 80 s and E16 and G21 rise after 400 s.
  p.start_offset = -900.0;
  p.interval = 0.2;
  p.base_interval = 1.0;
  p.galileo = true;
  p.visibility_elevation_deg = 5.0;
  p.rising_setting = true;
  p.moving_vehicle = true;
  p.baseline_offset = 5000.0;
  // Independent per-satellite errors move even correctly fixed positions: 5 mm each (1-1.5 cm
  // per double difference) already shifts them by about 5 cm, 3 cm each by 20-25 cm.
  p.tropo_residual = 0.005;
  p.iono_residual = 0.005;
  p.code_multipath = 1.0;
  p.slips_per_minute = 2.0;
  return p;
}

ScenarioParams long_baseline_profile() {
  ScenarioParams p = hard_profile();
  p.baseline_offset = 15000.0;
  p.tropo_residual = 0.025;
  p.iono_residual = 0.025;
  return p;
}

namespace detail {

std::pair<double, double> _light_time(const KeplerEphemeris& eph, const GPSTime& rx_time, const Vec3& rx_pos) {
  double tau = 0.075;
  double range = 0.0;
  double clock = 0.0;
  for (int k = 0; k < 4; ++k) {
    const SatState s = kepler_position(eph, rx_time.add_seconds(-tau));
    const double th = OMEGA_E_GPS * tau;
    const Vec3 p(std::cos(th) * s.pos.x() + std::sin(th) * s.pos.y(),
                 -std::sin(th) * s.pos.x() + std::cos(th) * s.pos.y(), s.pos.z());
    range = (p - rx_pos).norm();
    clock = s.clock;
    tau = range / CLIGHT;
  }
  return {range, clock};
}

std::string _fmt_nav(double v) {
  std::string s = fmt::format("{:19.12E}", v);
  std::replace(s.begin(), s.end(), 'E', 'D');
  return s;
}

}  // namespace detail

namespace {

// One random stream per optional effect, apart from the main one, so that switching an effect
// on changes nothing else in the files.
// The broadcast ephemerides refer to 05:10; readers take them as valid up to about two hours
// either side, which an hour's scenario starting at most this far from 05:00 keeps.
constexpr double kMaxStartOffset = 3600.0;  // s

enum class Stream : std::uint64_t { atmosphere = 1, multipath = 2, slips = 3 };

Random stream_of(std::uint64_t seed, Stream k) {
  return Random(seed ^ (0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(k)));
}

// A slow per-satellite variation: the sum of two unit sinusoids of random period (10-30 min)
// and phase, root mean square 1 over long spans.
struct SlowWave {
  std::array<double, 2> omega{}, phase{};  // rad/s, rad
  double at(double t) const { return std::sin(omega[0] * t + phase[0]) + std::sin(omega[1] * t + phase[1]); }
};

SlowWave draw_wave(Random& rng) {
  SlowWave w;
  for (std::size_t k = 0; k < 2; ++k) {
    w.omega[k] = 2.0 * PI / (600.0 + 1200.0 * rng.unit());
    w.phase[k] = 2.0 * PI * rng.unit();
  }
  return w;
}

}  // namespace

Scenario generate(const std::filesystem::path& folder, const ScenarioParams& params) {
  if (!(params.duration > 0.0) || !(params.interval > 0.0) || !(params.event_spacing > 0.0) ||
      !(params.base_interval >= 0.0)) {
    throw Error("synthetic scenario: duration, interval and event spacing must be positive");
  }
  if (!(params.base_gap_start >= 0.0) || !(params.base_gap_length >= 0.0) || !std::isfinite(params.base_gap_length) ||
      !std::isfinite(params.baseline_offset) || !std::isfinite(params.baseline_azimuth_deg) ||
      !(params.tropo_residual >= 0.0) || !(params.iono_residual >= 0.0) || !(params.code_multipath >= 0.0) ||
      !(params.multipath_correlation > 0.0) || !(params.slips_per_minute >= 0.0) ||
      !std::isfinite(params.tropo_residual + params.iono_residual + params.code_multipath + params.slips_per_minute)) {
    throw Error("synthetic scenario: gap, offset, atmosphere, multipath and slip settings out of range");
  }
  if (!(std::abs(params.start_offset) <= kMaxStartOffset)) {
    throw Error(fmt::format("synthetic scenario: start offset beyond {} s", kMaxStartOffset));
  }
  const double start = T0_TOW + params.start_offset;
  Random rng(params.seed);

  std::vector<KeplerEphemeris> constellation = build_constellation();
  if (params.galileo) {
    const auto gal = build_galileo_constellation();
    constellation.insert(constellation.end(), gal.begin(), gal.end());
  }
  Scenario sc;
  sc.folder = folder;
  sc.duration = params.duration;
  sc.base_pos = geodetic_to_ecef(BASE_LAT_DEG * DEG2RAD, BASE_LON_DEG * DEG2RAD, BASE_HEIGHT);

  // Candidates: satellites high enough at both ends of the flight, or with rising and setting
  // every satellite, each written at the epochs it stands above the mask.
  const double min_el = params.visibility_elevation_deg * DEG2RAD;
  std::vector<KeplerEphemeris> cands;
  if (params.rising_setting) {
    cands = constellation;
  } else {
    for (const KeplerEphemeris& e : constellation) {
      if (elevation_at(e, start, sc.base_pos) >= min_el &&
          elevation_at(e, start + params.duration, sc.base_pos) >= min_el) {
        cands.push_back(e);
      }
    }
    if (cands.size() < 6) {
      throw Error(fmt::format("only {} satellites visible", cands.size()));
    }
  }

  // Integer ambiguities: per satellite, base then rover, band 1 then band 2.
  struct Amb {
    std::array<long long, 2> base{}, rover{};
  };
  std::vector<Amb> amb(cands.size());
  for (Amb& a : amb) {
    a.base[0] = rng.uniform_int(-500000, 500000);
    a.base[1] = rng.uniform_int(-500000, 500000);
    a.rover[0] = rng.uniform_int(-500000, 500000);
    a.rover[1] = rng.uniform_int(-500000, 500000);
  }

  // Optional rover effects, each set up (and drawing) only when switched on.
  std::vector<SlowWave> tropo_wave, iono_wave;
  if (params.tropo_residual > 0.0 || params.iono_residual > 0.0) {
    Random arng = stream_of(params.seed, Stream::atmosphere);
    for (std::size_t k = 0; k < cands.size(); ++k) {
      tropo_wave.push_back(draw_wave(arng));
      iono_wave.push_back(draw_wave(arng));
    }
  }
  Random mp_rng = stream_of(params.seed, Stream::multipath);
  struct Multipath {
    std::array<double, 2> x{};  // unit-variance Gauss-Markov state per band
    double last_tow = -1.0;     // last epoch observed; < 0: never
  };
  std::vector<Multipath> mp(cands.size());
  Random slip_rng = stream_of(params.seed, Stream::slips);
  std::vector<std::array<long long, 2>> slipped(cands.size(), std::array<long long, 2>{0, 0});
  std::vector<bool> used(cands.size(), false);

  const Frame frame = trajectory_frame(sc.base_pos, params);
  std::vector<double> tows;
  for (long long i = 0;; ++i) {
    const double tow = start + static_cast<double>(i) * params.interval;
    if (tow > start + params.duration + 1e-9) break;
    tows.push_back(tow);
    sc.truth[std::round(tow * 1000.0) / 1000.0] = trajectory_point(tow, start, frame, params.moving_vehicle);
  }

  auto observe = [&](const Vec3& rx, double rx_clock, double tow, bool is_base) {
    EpochRows rows;
    rows.tow = tow;
    rows.sats.reserve(cands.size());
    const GPSTime t = GPSTime::from_week_tow(WEEK, tow);
    const double height = ecef_to_geodetic(rx).height;
    for (std::size_t k = 0; k < cands.size(); ++k) {
      const KeplerEphemeris& e = cands[k];
      const double el = elevation_azimuth(rx, kepler_position(e, t).pos).elevation;
      if (params.rising_setting && el < min_el) continue;
      used[k] = true;
      const auto [range, sat_clock] = detail::_light_time(e, t, rx);
      const double model = range - CLIGHT * sat_clock + CLIGHT * rx_clock + tropo_saastamoinen(el, height);
      const SystemObs& so = obs_of_system(e.sat.sys);
      const double lambda1 = wavelength(e.sat.sys, so.band1);

      // Rover-only errors (m): atmosphere common to code and phase, ionosphere of opposite
      // sign, multipath on code.
      double tropo = 0.0, iono1 = 0.0;
      std::array<double, 2> multipath{0.0, 0.0};
      if (!is_base) {
        const double ts = tow - start;
        if (!tropo_wave.empty()) {
          tropo = params.tropo_residual * tropo_wave[k].at(ts);
          iono1 = params.iono_residual * iono_wave[k].at(ts);
        }
        if (params.code_multipath > 0.0) {
          Multipath& m = mp[k];
          const double phi = m.last_tow < 0.0 ? 0.0 : std::exp(-(tow - m.last_tow) / params.multipath_correlation);
          const double kick = std::sqrt(1.0 - phi * phi);
          // Stronger at low elevations; held at its 10-degree size below.
          const double size = params.code_multipath * 0.5 / std::sin(std::max(el, 10.0 * DEG2RAD));
          for (std::size_t band = 0; band < 2; ++band) {
            m.x[band] = phi * m.x[band] + kick * mp_rng.normal();
            multipath[band] = size * m.x[band];
          }
          m.last_tow = tow;
        }
      }

      SatLine line;
      line.sat = e.sat;
      line.cand = k;
      for (int band = 0; band < 2; ++band) {
        const auto b = static_cast<std::size_t>(band);
        const double lambda = wavelength(e.sat.sys, band == 0 ? so.band1 : so.band2);
        const double iono = iono1 * (lambda / lambda1) * (lambda / lambda1);
        const double code = model + params.code_noise * rng.normal() + (tropo + iono + multipath[b]);
        const double n_amb =
            static_cast<double>(is_base ? amb[k].base[b] : amb[k].rover[b] + slipped[k][b]);
        const double phase = (model + params.phase_noise * rng.normal() + (tropo - iono)) / lambda + n_amb;
        line.v[2 * b] = code;
        line.v[2 * b + 1] = phase;
      }
      rows.sats.push_back(line);
    }
    return rows;
  };

  // Slips at a rover epoch already observed: the phase jumps from this epoch on and carries
  // the loss-of-lock flag here. One slip per satellite and band and epoch at most, so that two
  // cannot cancel.
  auto add_slips = [&](EpochRows& rows, double dt) {
    const int n = slip_rng.poisson(params.slips_per_minute * dt / 60.0);
    for (int i = 0; i < n && !rows.sats.empty(); ++i) {
      auto& line = rows.sats[static_cast<std::size_t>(
          slip_rng.uniform_int(0, static_cast<long long>(rows.sats.size())))];
      const auto band = static_cast<std::size_t>(slip_rng.uniform_int(0, 2));
      const long long size = slip_rng.uniform_int(1, 11);
      const long long cycles = slip_rng.uniform_int(0, 2) == 0 ? -size : size;
      bool again = false;
      for (auto it = sc.slips.rbegin(); it != sc.slips.rend() && it->tow == rows.tow; ++it)
        again = again || (it->sat == line.sat && it->band == static_cast<int>(band));
      if (again) continue;
      if (!params.slips_unflagged) line.lli[2 * band + 1] = 1;
      line.v[2 * band + 1] += static_cast<double>(cycles);
      slipped[line.cand][band] += cycles;
      sc.slips.push_back(SyntheticSlip{rows.tow, line.sat, static_cast<int>(band), cycles});
    }
  };

  // Base epochs. A slower base logs its own grid from the same start, as a reference station
  // does; epochs in the gap are observed (the noise of the others stays as without a gap) and
  // then left out.
  std::vector<EpochRows> base_epochs;
  const double base_interval = params.base_interval > 0.0 ? params.base_interval : params.interval;
  {
    std::vector<double> base_tows;
    if (params.base_interval > 0.0) {
      for (long long i = 0;; ++i) {
        const double tow = start + static_cast<double>(i) * base_interval;
        if (tow > start + params.duration + 1e-9) break;
        base_tows.push_back(tow);
      }
    }
    const std::vector<double>& bt = params.base_interval > 0.0 ? base_tows : tows;
    base_epochs.reserve(bt.size());
    for (double tow : bt) {
      EpochRows rows = observe(sc.base_pos, BASE_CLOCK, tow, true);
      const double t = tow - start;
      const bool in_gap = params.base_gap_length > 0.0 && t >= params.base_gap_start - 1e-9 &&
                          t < params.base_gap_start + params.base_gap_length - 1e-9;
      if (!in_gap) base_epochs.push_back(std::move(rows));
    }
  }
  std::vector<EpochRows> rover_epochs;
  rover_epochs.reserve(tows.size());
  for (std::size_t i = 0; i < tows.size(); ++i) {
    rover_epochs.push_back(observe(sc.truth.at(std::round(tows[i] * 1000.0) / 1000.0), ROVER_CLOCK, tows[i], false));
    // No slip at the first epoch: there is no earlier phase to jump from.
    if (params.slips_per_minute > 0.0 && i > 0) add_slips(rover_epochs.back(), tows[i] - tows[i - 1]);
  }

  std::vector<KeplerEphemeris> written;
  for (std::size_t k = 0; k < cands.size(); ++k) {
    if (!params.rising_setting || used[k]) {
      written.push_back(cands[k]);
      sc.visible.push_back(cands[k].sat);
    }
  }
  if (params.rising_setting) {
    std::size_t fewest = cands.size();
    for (const auto* list : {&base_epochs, &rover_epochs}) {
      for (const EpochRows& e : *list) fewest = std::min(fewest, e.sats.size());
    }
    if (fewest < 6) throw Error(fmt::format("only {} satellites visible", fewest));
  }

  std::filesystem::create_directories(folder);
  const bool mixed = params.galileo;
  write_obs(folder / "BASE.obs", "SYNBASE", sc.base_pos, base_interval, base_epochs, mixed, true);
  write_obs(folder / "ROVER.obs", "SYNROVER", sc.truth.begin()->second, params.interval, rover_epochs, mixed, false);
  write_nav(folder / "BRDC.nav", written, mixed);

  const Vec3 drop = enu_to_ecef(Vec3(0.0, 0.0, -CAMERA_DROP), frame.lat, frame.lon);
  for (int i = 0;; ++i) {
    const double tow = start + 5.3 + i * params.event_spacing;
    if (!(tow < start + params.duration - 5.0)) break;
    sc.events.push_back(SyntheticEvent{i + 1, tow, trajectory_point(tow, start, frame, params.moving_vehicle) + drop});
  }
  write_mrk(folder / "FLIGHT_Timestamp.MRK", sc.events);
  return sc;
}

std::string summary_line(const Scenario& s) {
  std::string ids;
  for (std::size_t i = 0; i < s.visible.size(); ++i) {
    if (i > 0) ids += ", ";
    ids += s.visible[i].to_string();
  }
  return fmt::format("scenario in {}: {} epochs, {} events, sats: {}", s.folder.string(), s.truth.size(),
                     s.events.size(), ids);
}

}  // namespace trv::synthetic
