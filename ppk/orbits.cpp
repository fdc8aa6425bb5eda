#include "ppk/orbits.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "core/constants.h"
#include "core/log.h"

namespace trv {
namespace {

// t - ref in seconds, formed from the week difference first so that no precision is lost to
// the ~1.5e9 s magnitude of continuous GPS seconds (their spacing there is 2.4e-7 s, about a
// millimetre of satellite motion).
double seconds_between(const GPSTime& t, const GPSTime& ref) {
  return static_cast<double>(t.week - ref.week) * GPS_SECONDS_PER_WEEK + (t.tow - ref.tow);
}

// A usable state: finite, and a clock offset below one second. Broadcast clock terms stay
// within milliseconds; anything larger comes from a damaged record and would throw the
// transmit time arbitrarily far.
// A navigation satellite lies well inside 100 000 km of the geocentre; garbled orbit terms
// can give finite coordinates far beyond (whose norm then overflows).
bool plausible_state(const SatState& s) {
  return std::isfinite(s.pos.x()) && std::isfinite(s.pos.y()) && std::isfinite(s.pos.z()) &&
         s.pos.norm() < 1.0e8 && std::isfinite(s.clock) && std::fabs(s.clock) < 1.0;
}

// Relativistic clock constant F = -2 sqrt(mu) / c^2 (s / sqrt(m)), with the GPS mu for every
// Keplerian system.
const double F_REL = -2.0 * std::sqrt(GM_GPS) / (CLIGHT * CLIGHT);

using State6 = Eigen::Matrix<double, 6, 1>;

// Right-hand side of the GLONASS equations of motion in the rotating frame (ICD A.3.1.2),
// the broadcast lunisolar acceleration held constant.
State6 glonass_derivative(const State6& s, const Vec3& acc) {
  const double x = s[0], y = s[1], z = s[2];
  const double vx = s[3], vy = s[4], vz = s[5];
  const double r2 = x * x + y * y + z * z;
  const double r = std::sqrt(r2);
  const double g = GM_GLO / (r2 * r);
  const double k = 1.5 * J2_GLO * GM_GLO * RE_GLO * RE_GLO / (r2 * r2 * r);
  const double q = 5.0 * z * z / r2;
  const double w = OMEGA_E_GLO;
  State6 d;
  d << vx, vy, vz,
      -g * x - k * x * (1.0 - q) + w * w * x + 2.0 * w * vy + acc.x(),
      -g * y - k * y * (1.0 - q) + w * w * y - 2.0 * w * vx + acc.y(),
      -g * z - k * z * (3.0 - q) + acc.z();
  return d;
}

}  // namespace

bool is_beidou_geo(int prn) { return prn <= 5 || prn >= 59; }

namespace {

// Broadcast clock polynomials (s), without the relativistic term.
double clock_polynomial(const KeplerEphemeris& eph, const GPSTime& t) {
  const double dt = seconds_between(t, eph.toc);
  return eph.af0 + eph.af1 * dt + eph.af2 * dt * dt;
}

double clock_polynomial(const GlonassEphemeris& eph, const GPSTime& t) {
  return eph.clock_bias + eph.gamma_n * seconds_between(t, eph.toc);
}

}  // namespace

SatState kepler_position(const KeplerEphemeris& eph, const GPSTime& t) {
  const char sys = eph.sat.sys;
  double mu = GM_GPS;
  double omega_e = OMEGA_E_GPS;
  if (sys == SYS_GAL) {
    mu = GM_GAL;
  } else if (sys == SYS_BDS) {
    mu = GM_BDS;
    omega_e = OMEGA_E_BDS;
  }

  const double e = eph.e;
  const double A = eph.sqrt_a * eph.sqrt_a;
  const double n0 = std::sqrt(mu / (A * A * A));
  const double tk = seconds_between(t, eph.toe_gps.value_or(eph.toc));
  const double n = n0 + eph.delta_n;
  const double Mk = eph.m0 + n * tk;

  // Newton iteration on Kepler's equation. For broadcast eccentricities (< 0.03) it converges
  // in 3-4 rounds; the bound only matters for garbage records.
  double Ek = Mk;
  bool converged = false;
  for (int round = 0; round < 30 && !converged; ++round) {
    const double dE = (Mk - Ek + e * std::sin(Ek)) / (1.0 - e * std::cos(Ek));
    Ek += dE;
    converged = std::fabs(dE) < 1e-13;
  }
  if (!converged) {
    // Only damaged records get here; say so once rather than once per epoch.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      logger("ppk.orbits")->warn("{}: Kepler's equation did not converge in 30 rounds (e = {})",
                                 eph.sat.to_string(), e);
    }
  }
  const double sinE = std::sin(Ek);
  const double cosE = std::cos(Ek);

  const double vk = std::atan2(std::sqrt(1.0 - e * e) * sinE, cosE - e);
  const double phi = vk + eph.omega;
  const double sin2p = std::sin(2.0 * phi);
  const double cos2p = std::cos(2.0 * phi);
  const double du = eph.cus * sin2p + eph.cuc * cos2p;
  const double dr = eph.crs * sin2p + eph.crc * cos2p;
  const double di = eph.cis * sin2p + eph.cic * cos2p;
  const double u = phi + du;
  const double r = A * (1.0 - e * cosE) + dr;
  const double i = eph.i0 + eph.idot * tk + di;
  const double xp = r * std::cos(u);
  const double yp = r * std::sin(u);
  const double cosi = std::cos(i);
  const double sini = std::sin(i);

  SatState out;
  if (sys == SYS_BDS && is_beidou_geo(eph.sat.prn)) {
    // GEO satellites: the orbit is computed in an inertial-like frame and then tilted by -5
    // degrees about x and turned by the earth rotation since toe.
    const double Omega = eph.omega0 + eph.omega_dot * tk - omega_e * eph.toe;
    const double cosO = std::cos(Omega);
    const double sinO = std::sin(Omega);
    const double xg = xp * cosO - yp * cosi * sinO;
    const double yg = xp * sinO + yp * cosi * cosO;
    const double zg = yp * sini;
    const double c5 = std::cos(-5.0 * DEG2RAD);
    const double s5 = std::sin(-5.0 * DEG2RAD);
    const double y2 = c5 * yg + s5 * zg;
    const double z2 = -s5 * yg + c5 * zg;
    const double ph = omega_e * tk;
    const double cph = std::cos(ph);
    const double sph = std::sin(ph);
    out.pos = Vec3(cph * xg + sph * y2, -sph * xg + cph * y2, z2);
  } else {
    const double Omega = eph.omega0 + (eph.omega_dot - omega_e) * tk - omega_e * eph.toe;
    const double cosO = std::cos(Omega);
    const double sinO = std::sin(Omega);
    out.pos = Vec3(xp * cosO - yp * cosi * sinO, xp * sinO + yp * cosi * cosO, yp * sini);
  }

  out.clock = clock_polynomial(eph, t) + F_REL * e * eph.sqrt_a * sinE;
  return out;
}

SatState glonass_position(const GlonassEphemeris& eph, const GPSTime& t) {
  const double dt = seconds_between(t, eph.toc);
  State6 s;
  s << eph.pos, eph.vel;
  const double step = dt >= 0.0 ? 60.0 : -60.0;
  double remaining = dt;
  // A non-finite span would never shrink below the threshold.
  if (std::isfinite(remaining)) {
    while (std::fabs(remaining) > 1e-9) {
      const double h = std::fabs(remaining) < 60.0 ? remaining : step;
      const State6 k1 = glonass_derivative(s, eph.acc);
      const State6 k2 = glonass_derivative(s + 0.5 * h * k1, eph.acc);
      const State6 k3 = glonass_derivative(s + 0.5 * h * k2, eph.acc);
      const State6 k4 = glonass_derivative(s + h * k3, eph.acc);
      s += h / 6.0 * (k1 + 2.0 * k2 + 2.0 * k3 + k4);
      remaining -= h;
    }
  }
  SatState out;
  out.pos = s.head<3>();
  out.clock = clock_polynomial(eph, t);
  return out;
}

SatState sbas_position(const GlonassEphemeris& eph, const GPSTime& t) {
  const double dt = seconds_between(t, eph.toc);
  SatState out;
  out.pos = eph.pos + eph.vel * dt + 0.5 * eph.acc * dt * dt;
  out.clock = clock_polynomial(eph, t);
  return out;
}

namespace {

// The state from the ephemeris that serves `t`. With `by_clock`, `t` is a nominal transmit
// time and the state is that of the true one, earlier by the broadcast clock polynomial
// (without the relativistic term: tens of nanoseconds, a fraction of a millimetre along the
// orbit; the returned clock includes it).
template <class Eph, class Position>
std::optional<SatState> state_from(const Eph* eph, const GPSTime& t, bool by_clock, Position position) {
  if (eph == nullptr) return std::nullopt;
  GPSTime at = t;
  if (by_clock) {
    const double dts = clock_polynomial(*eph, t);
    if (!(std::fabs(dts) < 1.0)) return std::nullopt;
    at = t.add_seconds(-dts);
  }
  const SatState s = position(*eph, at);
  if (!plausible_state(s)) return std::nullopt;
  return s;
}

std::optional<SatState> state_at(const NavData& nav, const SatId& sat, const GPSTime& t, bool by_clock) {
  if (sat.sys == SYS_GLO || sat.sys == SYS_SBS)
    return state_from(nav.select_glonass(sat, t), t, by_clock, sat.sys == SYS_GLO ? glonass_position : sbas_position);
  return state_from(nav.select_kepler(sat, t), t, by_clock, kepler_position);
}

}  // namespace

std::optional<SatState> satellite_state(const NavData& nav, const SatId& sat, const GPSTime& t) {
  return state_at(nav, sat, t, false);
}

std::optional<SatState> transmit_state(const NavData& nav, const SatId& sat, const GPSTime& rx,
                                       double pseudorange) {
  const double tau = pseudorange / CLIGHT;
  // No navigation satellite is a light-second away; such a value is no pseudorange.
  if (!(std::fabs(tau) < 1.0)) return std::nullopt;
  // The pseudorange measures receiver time minus satellite time, so the true transmit time is
  // earlier by the satellite clock offset, which the broadcast clock polynomial gives: one
  // orbit evaluation instead of two.
  std::optional<SatState> st = state_at(nav, sat, rx.add_seconds(-tau), true);
  if (!st) return std::nullopt;

  const double omega_e = sat.sys == SYS_BDS ? OMEGA_E_BDS : OMEGA_E_GPS;
  const double theta = omega_e * (tau + st->clock);
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  const Vec3 p = st->pos;
  st->pos = Vec3(c * p.x() + s * p.y(), -s * p.x() + c * p.y(), p.z());
  return st;
}

std::optional<SatState> TransmitStateCache::get(const SatId& sat, const GPSTime& rx, double pseudorange) {
  static constexpr std::string_view kSystems = "GRECJSI";
  const auto sys = kSystems.find(sat.sys);
  if (sys == std::string_view::npos || sat.prn > 255) return transmit_state(*nav_, sat, rx, pseudorange);
  Entry& e = entries_[sys * 256 + sat.prn];
  if (e.sat != sat || e.rx != rx || e.pseudorange != pseudorange) {
    e.sat = sat;
    e.rx = rx;
    e.pseudorange = pseudorange;
    e.state = transmit_state(*nav_, sat, rx, pseudorange);
  }
  return e.state;
}

double tropo_saastamoinen(double elevation, double height) {
  // Below 1 degree the 1/cos z mapping explodes; such rays are masked anyway.
  const double el = std::max(elevation, 1.0 * DEG2RAD);
  // The standard-atmosphere formulas are valid in the troposphere only.
  const double h = std::clamp(height, 0.0, 11000.0);
  const double p = 1013.25 * std::pow(1.0 - 2.2557e-5 * h, 5.2568);
  const double T = 15.0 - 0.0065 * h + 273.15;
  const double e = 4.2756 * std::exp((17.15 * T - 4684.0) / (T - 38.45));
  const double z = PI / 2.0 - el;
  const double tz = std::tan(z);
  return 0.002277 / std::cos(z) * (p + (1255.0 / T + 0.05) * e - tz * tz);
}

double iono_klobuchar(std::span<const double> alpha, std::span<const double> beta, const GPSTime& t,
                      double lat, double lon, double elevation, double azimuth) {
  if (alpha.size() < 4 || beta.size() < 4) return 0.0;
  const double E = elevation / PI;  // semicircles
  const double psi = 0.0137 / (E + 0.11) - 0.022;
  // The ionospheric pierce point latitude is limited to +-0.416 semicircles (IS-GPS-200).
  const double phi_i = std::clamp(lat / PI + psi * std::cos(azimuth), -0.416, 0.416);
  const double lam_i = lon / PI + psi * std::sin(azimuth) / std::cos(phi_i * PI);
  const double phi_m = phi_i + 0.064 * std::cos((lam_i - 1.617) * PI);

  double local = std::fmod(43200.0 * lam_i + t.tow, 86400.0);
  if (local < 0.0) local += 86400.0;

  double amp = 0.0, per = 0.0, pw = 1.0;
  for (int n = 0; n < 4; ++n) {
    amp += alpha[static_cast<std::size_t>(n)] * pw;
    per += beta[static_cast<std::size_t>(n)] * pw;
    pw *= phi_m;
  }
  amp = std::max(amp, 0.0);
  per = std::max(per, 72000.0);

  const double x = 2.0 * PI * (local - 50400.0) / per;
  const double F = 1.0 + 16.0 * std::pow(0.53 - E, 3);
  const double delay = std::fabs(x) < 1.57
                           ? F * (5e-9 + amp * (1.0 - x * x / 2.0 + x * x * x * x / 24.0))
                           : F * 5e-9;
  return delay * CLIGHT;
}

}  // namespace trv
