// Broadcast orbits, clocks and atmosphere models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/constants.h"
#include "core/coords.h"
#include "ppk/orbits.h"
#include "rinex/nav.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

GPSTime gps(int y, int mo, int d, int h, int mi, double s) {
  return GPSTime::from_datetime(make_calendar(y, mo, d, h, mi, 0)).add_seconds(s);
}

// Satellite positions and clocks at transmit time computed independently by RTKLIB 2.4.3
// (rnx2rtkp -x 4 trace of satposs(), single mode) from the same navigation files. The times
// are printed there to the microsecond, so up to ~4 mm of satellite motion is rounding.
struct WitnessRow {
  const char* name;
  const char* file;  // under the shared data folder
  const char* sat;
  int y, mo, d, h, mi;
  double s;
  double x, y_, z;  // ECEF (m)
  double dts_ns;    // clock (ns)
};

TEST(Orbits, AgreeWithIndependentImplementation) {
  const fs::path root(TRV_SHARED_DATA_DIR);
  if (!fs::exists(root)) GTEST_SKIP() << "shared data folder absent";
  const char* sep = "ppk/septentrio-1m-static/base.nav";
  const char* cssr = "ppk/cssr-static-2021-078/SEPT078M.21P";
  const WitnessRow rows[] = {
      {"GPS", sep, "G05", 2024, 6, 24, 8, 19, 59.931494, -17114413.572, 7770345.906, 18617209.876, -177424.962},
      {"GLONASS R01", sep, "R01", 2024, 6, 24, 8, 19, 59.928223, -14178894.073, -3990662.184, 20831347.628, 89341.100},
      {"GLONASS R12", sep, "R12", 2024, 6, 24, 8, 19, 59.925618, -25499198.849, 439302.334, -72171.427, 41669.235},
      {"Galileo", sep, "E09", 2024, 6, 24, 8, 24, 6.905290, 7109760.216, 28348185.055, -4619888.555, -491113.699},
      {"QZSS unhealthy", sep, "J02", 2024, 6, 24, 8, 19, 59.873419, -26353024.408, 15832187.398, -24199594.578, -463.665},
      {"BeiDou GEO C03", sep, "C03", 2024, 6, 24, 8, 19, 59.874356, -14860038.204, 39420853.122, 1401086.807, 459776.171},
      {"BeiDou IGSO C06", sep, "C06", 2024, 6, 24, 8, 19, 59.869106, -18398251.462, 35542089.939, -13622034.099, 531825.340},
      {"BeiDou MEO C23", sep, "C23", 2024, 6, 24, 8, 19, 59.918544, -26181258.256, 8484151.036, -4601199.082, -790398.030},
      {"BeiDou GEO C59", sep, "C59", 2024, 6, 24, 8, 19, 59.876377, -32322728.857, 27026461.831, 1519455.877, 535.243},
      {"GPS 2021", cssr, "G01", 2021, 3, 19, 11, 59, 59.920097, -20645132.397, -12022117.699, 11721762.867, 737624.690},
      {"Galileo 2021", cssr, "E01", 2021, 3, 19, 11, 59, 59.909237, 12402137.241, 16340379.156, 21337964.978, -1068763.737},
      {"QZSS 2021", cssr, "J01", 2021, 3, 19, 11, 59, 59.877095, -35076898.080, 23339220.688, 2492808.909, -356645.327},
  };
  std::map<std::string, NavData> navs;
  for (const WitnessRow& r : rows) {
    SCOPED_TRACE(r.name);
    auto it = navs.find(r.file);
    if (it == navs.end()) it = navs.emplace(r.file, read_nav(root / r.file)).first;
    const SatId id = *SatId::parse(r.sat);
    const GPSTime t = gps(r.y, r.mo, r.d, r.h, r.mi, r.s);
    const Vec3 want(r.x, r.y_, r.z);
    if (id.sys == 'E') {
      // Galileo files carry I/NAV and F/NAV records of the same issue with slightly different
      // clocks; the two programs may pick different ones, so the formulas are compared on the
      // record the other program used (the one that matches it best).
      double best = 1e9, best_clock = 0.0;
      for (const KeplerEphemeris& e : it->second.kepler.at(id)) {
        const SatState s = kepler_position(e, t);
        const double d = (s.pos - want).norm() + std::fabs(s.clock * 1e9 - r.dts_ns);
        if (d < best) {
          best = d;
          best_clock = s.clock;
        }
      }
      EXPECT_LT(best, 0.006);
      EXPECT_NEAR(best_clock * 1e9, r.dts_ns, 0.001);
      continue;
    }
    const auto st = satellite_state(it->second, id, t);
    ASSERT_TRUE(st.has_value());
    EXPECT_LT((st->pos - want).norm(), 0.005);
    EXPECT_NEAR(st->clock * 1e9, r.dts_ns, 0.001);
  }
}

TEST(Orbits, BeidouGeostationaryNumbers) {
  struct Case {
    int prn;
    bool geo;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{5, true}, Case{6, false}, Case{58, false},
                       Case{59, true}, Case{62, true}}) {
    EXPECT_EQ(is_beidou_geo(c.prn), c.geo) << c.prn;
  }
}

GlonassEphemeris sample_glonass() {
  GlonassEphemeris g;
  g.sat = *SatId::parse("R01");
  g.toc = GPSTime::from_week_tow(2320, 116100.0);
  g.clock_bias = 2.5e-5;
  g.gamma_n = 1.8e-12;
  g.pos = Vec3(-14178894.0, -3990662.0, 20831347.0);
  // A near-circular velocity for this radius, perpendicular to the position.
  g.vel = Vec3(-1800.0, -1500.0, -1520.0);
  g.acc = Vec3(1e-6, -2e-6, 3e-6);
  return g;
}

TEST(Orbits, GlonassPropagation) {
  const GlonassEphemeris g = sample_glonass();
  // Zero span: the broadcast state and clock as they are.
  const SatState s0 = glonass_position(g, g.toc);
  EXPECT_EQ(s0.pos, g.pos);
  EXPECT_EQ(s0.clock, g.clock_bias);

  // -130 s (steps of -60, -60 and -10 s; the step scheme itself is checked against the
  // independent implementation above).
  const SatState back = glonass_position(g, g.toc.add_seconds(-130.0));
  EXPECT_NEAR(back.clock, g.clock_bias + g.gamma_n * -130.0, 1e-18);
  // Motion over 130 s at ~2.8 km/s: the satellite moved by roughly 360 km.
  const double moved = (back.pos - g.pos).norm();
  EXPECT_GT(moved, 3.0e5);
  EXPECT_LT(moved, 4.5e5);
  // Forward then backward returns to the start within the integration error (mm level).
  GlonassEphemeris there = g;
  there.toc = g.toc.add_seconds(-130.0);
  there.pos = back.pos;
  // Velocity at -130 s from a symmetric difference of two nearby propagations.
  const Vec3 p1 = glonass_position(g, g.toc.add_seconds(-129.5)).pos;
  const Vec3 p2 = glonass_position(g, g.toc.add_seconds(-130.5)).pos;
  there.vel = p1 - p2;
  const SatState again = glonass_position(there, g.toc);
  EXPECT_LT((again.pos - g.pos).norm(), 0.05);
}

TEST(Orbits, SbasTaylorStep) {
  GlonassEphemeris s;
  s.sat = *SatId::parse("S22");
  s.toc = GPSTime::from_week_tow(2300, 1000.0);
  s.pos = Vec3(4.2e7, 0.0, 0.0);
  s.vel = Vec3(1.0, 2.0, -3.0);
  s.acc = Vec3(0.02, 0.0, 0.0);
  s.clock_bias = 1e-8;
  s.gamma_n = 1e-12;
  const SatState st = sbas_position(s, GPSTime::from_week_tow(2300, 1100.0));
  EXPECT_DOUBLE_EQ(st.pos.x(), 4.2e7 + 100.0 + 0.5 * 0.02 * 1e4);
  EXPECT_DOUBLE_EQ(st.pos.y(), 200.0);
  EXPECT_DOUBLE_EQ(st.pos.z(), -300.0);
  EXPECT_DOUBLE_EQ(st.clock, 1e-8 + 1e-10);
}

KeplerEphemeris circular(const char* id) {
  KeplerEphemeris e;
  e.sat = *SatId::parse(id);
  e.toc = GPSTime::from_week_tow(2300, 7200.0);
  e.toe = 7200.0;
  e.toe_gps = e.toc;
  e.sqrt_a = std::sqrt(26559710.0);
  e.e = 0.0;
  e.i0 = 55.0 * DEG2RAD;
  e.af0 = 1e-4;
  e.af1 = 1e-11;
  e.af2 = 1e-18;
  return e;
}

TEST(Orbits, KeplerBasics) {
  KeplerEphemeris e = circular("G01");
  // On a circular orbit the radius is the semi-major axis and there is no relativistic term.
  for (double dt : {-7200.0, 0.0, 3600.0}) {
    const SatState s = kepler_position(e, e.toc.add_seconds(dt));
    EXPECT_NEAR(s.pos.norm(), 26559710.0, 1e-6);
    EXPECT_NEAR(s.clock, 1e-4 + 1e-11 * dt + 1e-18 * dt * dt, 1e-20);
  }
  // Eccentric orbit: the relativistic term F e sqrt(A) sin E, tens of nanoseconds at most.
  e.e = 0.02;
  e.m0 = 1.0;
  const SatState s = kepler_position(e, e.toc);
  const double rel = s.clock - 1e-4;
  EXPECT_LT(std::fabs(rel), 5e-8);
  EXPECT_GT(std::fabs(rel), 1e-9);
  // A garbage eccentricity gives no state through the pool rather than NaN positions.
  NavData nav;
  KeplerEphemeris bad = circular("G02");
  bad.e = 1.5;
  nav.kepler[bad.sat] = {bad};
  EXPECT_FALSE(satellite_state(nav, bad.sat, bad.toc).has_value());
  EXPECT_FALSE(satellite_state(nav, *SatId::parse("G03"), bad.toc).has_value());
  // Damaged clock terms (seconds instead of microseconds) and absurd pseudoranges give no
  // state instead of a transmit time thrown far outside any week.
  KeplerEphemeris slow = circular("G04");
  slow.af0 = 1.0e30;
  nav.kepler[slow.sat] = {slow};
  EXPECT_FALSE(satellite_state(nav, slow.sat, slow.toc).has_value());
  EXPECT_FALSE(transmit_state(nav, slow.sat, slow.toc, 2.2e7).has_value());
  nav.kepler[slow.sat] = {circular("G04")};
  EXPECT_TRUE(transmit_state(nav, slow.sat, slow.toc, 2.2e7).has_value());
  EXPECT_FALSE(transmit_state(nav, slow.sat, slow.toc, 1e300).has_value());
  EXPECT_FALSE(transmit_state(nav, slow.sat, slow.toc, std::nan("")).has_value());
  // A garbled harmonic term puts the satellite at finite but absurd coordinates: no state.
  KeplerEphemeris far = circular("G05");
  far.crs = 1.0e200;
  far.crc = 1.0e200;
  nav.kepler[far.sat] = {far};
  EXPECT_FALSE(satellite_state(nav, far.sat, far.toc).has_value());
}

// A pseudorange made from a light-time solution in the earth-fixed frame: the transmit
// state must sit at exactly that range from the receiver (sign of the clock term, direction
// and size of the earth-rotation correction).
TEST(Orbits, TransmitStateMatchesLightTimeGeometry) {
  NavData nav;
  KeplerEphemeris e = circular("G01");
  e.e = 0.01;
  e.af0 = 3e-4;  // a clock term of 90 km: a wrong sign would show at once
  nav.kepler[e.sat] = {e};
  const GPSTime rx = e.toc.add_seconds(100.0);
  for (const Vec3 receiver : {geodetic_to_ecef(0.3, 0.2, 100.0), geodetic_to_ecef(-0.7, 2.0, 2000.0)}) {
    double tau = 0.07, range = 0.0, clock = 0.0;
    for (int k = 0; k < 6; ++k) {
      const SatState s = kepler_position(e, rx.add_seconds(-tau));
      const double th = OMEGA_E_GPS * tau;
      const Vec3 p(std::cos(th) * s.pos.x() + std::sin(th) * s.pos.y(),
                   -std::sin(th) * s.pos.x() + std::cos(th) * s.pos.y(), s.pos.z());
      range = (p - receiver).norm();
      clock = s.clock;
      tau = range / CLIGHT;
    }
    const double pr = range - CLIGHT * clock;
    const auto st = transmit_state(nav, e.sat, rx, pr);
    ASSERT_TRUE(st.has_value());
    EXPECT_NEAR((st->pos - receiver).norm(), range, 1e-3);
    EXPECT_NEAR(st->clock, clock, 1e-12);
  }
  EXPECT_FALSE(transmit_state(nav, *SatId::parse("G02"), rx, 2.2e7).has_value());
}

// The cache hands out a stored state only for the very same satellite, reception time and
// pseudorange; any other question is computed afresh, and a missing ephemeris stays missing.
TEST(Orbits, TransmitStateCacheNeverStale) {
  NavData nav;
  KeplerEphemeris a = circular("G01"), b = circular("E01");
  a.e = 0.01;
  a.af0 = 3e-4;
  b.m0 = 1.0;
  nav.kepler[a.sat] = {a};
  nav.kepler[b.sat] = {b};
  TransmitStateCache cache(nav);
  const GPSTime t = a.toc.add_seconds(100.0);
  const SatId g01 = a.sat, e01 = b.sat, g02 = *SatId::parse("G02");
  const struct {
    SatId sat;
    GPSTime rx;
    double pr;
  } asks[] = {{g01, t, 2.2e7},        {g01, t, 2.2e7},         {e01, t, 2.2e7}, {g01, t, 2.3e7},
              {g01, t.add_seconds(0.2), 2.3e7}, {g01, t.add_seconds(0.2), 2.3e7}, {g02, t, 2.2e7},
              {g01, t, std::nan("")}, {g01, t, 2.2e7}};
  for (const auto& q : asks) {
    SCOPED_TRACE(q.sat.to_string() + " " + std::to_string(q.rx.tow) + " " + std::to_string(q.pr));
    const auto want = transmit_state(nav, q.sat, q.rx, q.pr);
    const auto got = cache.get(q.sat, q.rx, q.pr);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) continue;
    EXPECT_EQ(got->pos, want->pos);
    EXPECT_EQ(got->clock, want->clock);
  }
}

TEST(Atmosphere, Saastamoinen) {
  const double zenith0 = tropo_saastamoinen(PI / 2, 0.0);
  EXPECT_GT(zenith0, 2.3);  // the standard-atmosphere zenith delay at sea level, about 2.4 m
  EXPECT_LT(zenith0, 2.5);
  struct Case {
    const char* name;
    double el_a, h_a, el_b, h_b;  // two inputs that must give the same delay
  };
  const Case same[] = {
      {"elevation below 1 degree is 1 degree", 0.0, 100.0, 1.0 * DEG2RAD, 100.0},
      {"negative elevation", -0.2, 100.0, 1.0 * DEG2RAD, 100.0},
      {"height below 0 is 0", 0.5, -300.0, 0.5, 0.0},
      {"height above 11 km is 11 km", 0.5, 30000.0, 0.5, 11000.0},
  };
  for (const Case& c : same) {
    EXPECT_DOUBLE_EQ(tropo_saastamoinen(c.el_a, c.h_a), tropo_saastamoinen(c.el_b, c.h_b)) << c.name;
  }
  // Lower rays and lower stations see more atmosphere.
  EXPECT_GT(tropo_saastamoinen(10 * DEG2RAD, 0.0), 5.0 * zenith0);
  EXPECT_LT(tropo_saastamoinen(PI / 2, 2000.0), 0.85 * zenith0);
}

TEST(Atmosphere, Klobuchar) {
  const std::vector<double> alpha = {1e-8, 0.0, 0.0, 0.0};
  const std::vector<double> beta = {144000.0, 0.0, 0.0, 0.0};
  const std::vector<double> three = {1e-8, 0.0, 0.0};
  // Zenith at the equator and the prime meridian: local time = seconds of day; F = 1 +
  // 16 (0.53 - 0.5)^3.
  const double F = 1.0 + 16.0 * std::pow(0.03, 3);
  const GPSTime peak = GPSTime::from_week_tow(2300, 50400.0);   // 14:00 local, x = 0
  const GPSTime night = GPSTime::from_week_tow(2300, 7200.0);   // 02:00 local
  EXPECT_NEAR(iono_klobuchar(alpha, beta, peak, 0.0, 0.0, PI / 2, 0.0), F * (5e-9 + 1e-8) * CLIGHT, 1e-6);
  EXPECT_NEAR(iono_klobuchar(alpha, beta, night, 0.0, 0.0, PI / 2, 0.0), F * 5e-9 * CLIGHT, 1e-9);
  EXPECT_EQ(iono_klobuchar(three, beta, peak, 0.0, 0.0, PI / 2, 0.0), 0.0);
  EXPECT_EQ(iono_klobuchar(alpha, three, peak, 0.0, 0.0, PI / 2, 0.0), 0.0);
  // Negative amplitude is clipped to 0; a low ray gets the larger obliquity factor.
  const std::vector<double> negative = {-1e-7, 0.0, 0.0, 0.0};
  EXPECT_NEAR(iono_klobuchar(negative, beta, peak, 0.0, 0.0, PI / 2, 0.0), F * 5e-9 * CLIGHT, 1e-9);
  EXPECT_GT(iono_klobuchar(alpha, beta, peak, 0.0, 0.0, 10 * DEG2RAD, 0.0),
            2.5 * iono_klobuchar(alpha, beta, peak, 0.0, 0.0, PI / 2, 0.0));
}

}  // namespace
}  // namespace trv
