// In-memory observation simulator for the filter tests: exact light-time geometry from the
// same broadcast orbits the engine uses, receiver clocks, Saastamoinen troposphere, integer
// ambiguities per receiver, satellite and band, optional Gaussian noise, and hooks for
// loss-of-lock flags and phase jumps. Epochs are built directly, without files.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "ppk/orbits.h"
#include "rinex/nav.h"
#include "rinex/types.h"

namespace trv::testsim {

inline constexpr int WEEK = 2422;
inline constexpr double T0 = 18000.0;

inline GPSTime at(double dt) { return GPSTime::from_week_tow(WEEK, T0 + dt); }

// GPS-like constellation: 6 planes x 4 slots, G01..G24, reference time T0 + 600 s.
inline std::vector<KeplerEphemeris> gps_constellation() {
  std::vector<KeplerEphemeris> out;
  for (int p = 0; p < 6; ++p)
    for (int s = 0; s < 4; ++s) {
      KeplerEphemeris e;
      e.sat = SatId{'G', static_cast<std::uint16_t>(p * 4 + s + 1)};
      e.toc = GPSTime::from_week_tow(WEEK, T0 + 600.0);
      e.toe_gps = e.toc;
      e.toe = T0 + 600.0;
      e.week = WEEK;
      e.af0 = (e.sat.prn - 16) * 2e-5;
      e.af1 = 1e-12;
      e.iode = 10.0;
      e.sqrt_a = std::sqrt(26559710.0);
      e.e = 0.01;
      e.i0 = 55.0 * DEG2RAD;
      e.omega0 = 60.0 * DEG2RAD * p;
      e.m0 = (90.0 * s + 15.0 * p) * DEG2RAD;
      e.omega_dot = -8e-9;
      out.push_back(e);
    }
  return out;
}

// Galileo-like satellites E01..E24, a Walker 24/3/1 constellation.
inline std::vector<KeplerEphemeris> galileo_constellation() {
  std::vector<KeplerEphemeris> out;
  for (int pl = 0; pl < 3; ++pl)
    for (int s = 0; s < 8; ++s) {
      KeplerEphemeris e;
      e.sat = SatId{'E', static_cast<std::uint16_t>(pl * 8 + s + 1)};
      e.toc = GPSTime::from_week_tow(WEEK, T0 + 600.0);
      e.toe_gps = e.toc;
      e.toe = T0 + 600.0;
      e.week = WEEK;
      e.sqrt_a = std::sqrt(29600000.0);
      e.e = 0.001;
      e.i0 = 56.0 * DEG2RAD;
      e.omega0 = 120.0 * DEG2RAD * pl + 20.0 * DEG2RAD;
      e.m0 = (45.0 * s + 15.0 * pl) * DEG2RAD;
      out.push_back(e);
    }
  return out;
}

// GLONASS-like state-vector satellites R01..R24 (3 planes x 8) built from Kepler orbits (any
// consistent orbit serves: simulator and engine read the same ephemeris). Channels -4..+3.
inline std::vector<GlonassEphemeris> glonass_constellation() {
  std::vector<GlonassEphemeris> out;
  for (int pl = 0; pl < 3; ++pl)
    for (int s = 0; s < 8; ++s) {
      KeplerEphemeris k;
      k.toc = GPSTime::from_week_tow(WEEK, T0 + 300.0);
      k.toe_gps = k.toc;
      k.toe = T0 + 300.0;
      k.sqrt_a = std::sqrt(25510000.0);
      k.e = 0.001;
      k.i0 = 64.8 * DEG2RAD;
      k.omega0 = (120.0 * pl + 40.0) * DEG2RAD;
      k.m0 = (45.0 * s + 15.0 * pl) * DEG2RAD;
      k.sat = SatId{'G', 1};
      const Vec3 p0 = kepler_position(k, k.toc).pos;
      const Vec3 p1 = kepler_position(k, k.toc.add_seconds(0.5)).pos;
      const Vec3 pm = kepler_position(k, k.toc.add_seconds(-0.5)).pos;
      GlonassEphemeris g;
      g.sat = SatId{'R', static_cast<std::uint16_t>(pl * 8 + s + 1)};
      g.toc = k.toc;
      g.pos = p0;
      g.vel = p1 - pm;  // earth-fixed velocity, as broadcast
      g.fcn = s - 4;
      out.push_back(g);
    }
  return out;
}

struct Signal {
  const char* code;   // e.g. "C1C"
  const char* phase;  // e.g. "L1C"
  char band;
};

inline std::vector<Signal> signals_of(char sys) {
  switch (sys) {
    case 'R': return {{"C1C", "L1C", '1'}, {"C2C", "L2C", '2'}};
    case 'E': return {{"C1C", "L1C", '1'}, {"C5Q", "L5Q", '5'}};
    default: return {{"C1C", "L1C", '1'}, {"C2W", "L2W", '2'}};
  }
}

struct Sim {
  NavData nav;
  Vec3 base = geodetic_to_ecef(39.45 * DEG2RAD, 27.88 * DEG2RAD, 120.0);
  double base_clock = 2e-7, rover_clock = -1.5e-7;  // s
  double code_noise = 0.0, phase_noise = 0.0;        // 1 sigma, m
  std::mt19937_64 rng{7};
  std::map<std::tuple<int, SatId, char>, double> amb;  // receiver (0 base, 1 rover), sat, band -> cycles
  std::map<SatId, int> channels;
  // Per-observation hook: (receiver, sat, band, time, value&, lli&) may alter phase (cycles) and flags.
  std::function<void(int, const SatId&, char, const GPSTime&, double&, std::uint8_t&)> phase_hook;

  explicit Sim(bool glonass = false, bool galileo = false) {
    for (const auto& e : gps_constellation()) nav.kepler[e.sat].push_back(e);
    if (galileo)
      for (const auto& e : galileo_constellation()) nav.kepler[e.sat].push_back(e);
    if (glonass)
      for (const auto& g : glonass_constellation()) {
        nav.glonass[g.sat].push_back(g);
        channels[g.sat] = g.fcn;
      }
  }

  double ambiguity(int rx, const SatId& sat, char band) {
    const auto key = std::make_tuple(rx, sat, band);
    auto it = amb.find(key);
    if (it != amb.end()) return it->second;
    std::uniform_int_distribution<int> u(-500000, 499999);
    return amb[key] = u(rng);
  }

  // Satellites of the given systems above `min_el` (degrees) seen from the base at time t.
  std::vector<SatId> visible(const GPSTime& t, double min_el, std::string_view systems = "G") const {
    std::vector<SatId> out;
    auto consider = [&](const SatId& s) {
      if (systems.find(s.sys) == std::string_view::npos) return;
      const auto st = satellite_state(nav, s, t);
      if (st && elevation_azimuth(base, st->pos).elevation >= min_el * DEG2RAD) out.push_back(s);
    };
    for (const auto& [s, l] : nav.kepler) consider(s);
    for (const auto& [s, l] : nav.glonass) consider(s);
    return out;
  }

  double normal(double sigma) {
    if (sigma == 0.0) return 0.0;
    std::normal_distribution<double> g(0.0, sigma);
    return g(rng);
  }

  // One receiver's epoch stamped `t` by its own clock: rx 0 = base, 1 = rover at `pos`. The
  // signals arrive at the true time t - clock offset.
  EpochObs epoch(int rx, const GPSTime& t, const Vec3& pos, const std::vector<SatId>& sats) {
    EpochObs ep;
    ep.time = t;
    const Geodetic g = ecef_to_geodetic(pos);
    const double clk = rx == 0 ? base_clock : rover_clock;
    const GPSTime true_t = t.add_seconds(-clk);
    std::vector<CodedObs> vals;
    for (const SatId& s : sats) {
      double tau = 0.075, range = 0.0, sclk = 0.0;
      Vec3 sp;
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        const auto st = satellite_state(nav, s, true_t.add_seconds(-tau));
        if (!st) {
          ok = false;
          break;
        }
        const double th = OMEGA_E_GPS * tau;
        sp = Vec3(std::cos(th) * st->pos.x() + std::sin(th) * st->pos.y(),
                  -std::sin(th) * st->pos.x() + std::cos(th) * st->pos.y(), st->pos.z());
        range = (sp - pos).norm();
        sclk = st->clock;
        tau = range / CLIGHT;
      }
      if (!ok) continue;
      const double el = elevation_azimuth(pos, sp).elevation;
      const double model = range - CLIGHT * sclk + CLIGHT * clk + tropo_saastamoinen(el, g.height);
      vals.clear();
      const int k = s.sys == 'R' ? channels[s] : 0;
      for (const Signal& sig : signals_of(s.sys)) {
        const double lam = wavelength(s.sys, sig.band, k);
        CodedObs c;
        c.code = ObsCode(sig.code);
        c.value = model + normal(code_noise);
        c.snr = 7;
        CodedObs p;
        p.code = ObsCode(sig.phase);
        p.value = (model + normal(phase_noise)) / lam + ambiguity(rx, s, sig.band);
        p.snr = 7;
        if (phase_hook) phase_hook(rx, s, sig.band, t, p.value, p.lli);
        vals.push_back(c);
        vals.push_back(p);
      }
      ep.add_sat(s, vals);
    }
    return ep;
  }
};

}  // namespace trv::testsim
