// Sources: geodetic/ECEF by the usual closed form and fixed-point iteration; TM3 with the
// transverse Mercator series of the USGS map projections working manual (Snyder 1987,
// eqs. 8-9..8-10 forward, 8-12..8-25 inverse), k0 = 1, false easting 500 km.
#include "core/coords.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

#include "core/constants.h"

namespace trv {

double Geodetic::lat_deg() const { return lat * RAD2DEG; }
double Geodetic::lon_deg() const { return lon * RAD2DEG; }

Vec3 geodetic_to_ecef(double lat, double lon, double height) {
  const double sin_lat = std::sin(lat);
  // Radius of curvature in the prime vertical: the distance along the ellipsoid normal from the
  // surface to the polar axis. The z component below scales it by 1 - e^2 because that normal
  // misses the centre.
  const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * sin_lat * sin_lat);
  return Vec3((n + height) * std::cos(lat) * std::cos(lon), (n + height) * std::cos(lat) * std::sin(lon),
              (n * (1.0 - WGS84_E2) + height) * sin_lat);
}

// Longitude follows directly from x and y; latitude and height depend on each other and are
// refined in turn, for at most ten rounds.
Geodetic ecef_to_geodetic(const Vec3& xyz) {
  const double x = xyz.x(), y = xyz.y(), z = xyz.z();
  const double lon = std::atan2(y, x);
  const double p = std::hypot(x, y);
  if (p < 1e-9) {
    // On the polar axis cos(lat) is zero and the iteration below would divide by it.
    const double lat = std::signbit(z) ? -PI / 2 : PI / 2;
    // At a pole n * (1 - e^2) equals the semi-minor axis, so the height is |z| less about
    // 6356752.3 m.
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2);
    return Geodetic{lat, lon, std::fabs(z) - n * (1.0 - WGS84_E2)};
  }
  // This start is already exact for a point on the ellipsoid, where the height is zero.
  double lat = std::atan2(z, p * (1.0 - WGS84_E2));
  for (int i = 0; i < 10; ++i) {
    const double s = std::sin(lat);
    const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
    const double h = p / std::cos(lat) - n;
    const double next = std::atan2(z, p * (1.0 - WGS84_E2 * n / (n + h)));
    // Compared before lat is overwritten, so the last refinement is kept even when the loop stops.
    const bool done = std::fabs(next - lat) < 1e-12;
    lat = next;
    if (done) break;
  }
  // Height is worked out again because the h in the loop belongs to the latitude before the last
  // update.
  const double s = std::sin(lat);
  const double n = WGS84_A / std::sqrt(1.0 - WGS84_E2 * s * s);
  return Geodetic{lat, lon, p / std::cos(lat) - n};
}

Mat3 enu_matrix(double lat, double lon) {
  const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
  Mat3 r;
  // The rows are the unit vectors east, north and up in ECEF axes. At lat 0, lon 0 the last row is
  // (1, 0, 0): up is the x axis.
  r << -so, co, 0.0,
       -sl * co, -sl * so, cl,
       cl * co, cl * so, sl;
  return r;
}

Vec3 ecef_to_enu(const Vec3& v, double lat, double lon) { return enu_matrix(lat, lon) * v; }
// The matrix is orthonormal, so its transpose is its inverse.
Vec3 enu_to_ecef(const Vec3& v, double lat, double lon) { return enu_matrix(lat, lon).transpose() * v; }

ElevAz elevation_azimuth(const Vec3& receiver, const Vec3& satellite) {
  const Geodetic g = ecef_to_geodetic(receiver);
  const Vec3 enu = ecef_to_enu(satellite - receiver, g.lat, g.lon);
  const double el = std::atan2(enu.z(), std::hypot(enu.x(), enu.y()));
  // East comes first in atan2, which measures the angle clockwise from north: due east gives pi/2.
  double az = std::atan2(enu.x(), enu.y());
  if (az < 0.0) az += 2.0 * PI;
  // A tiny negative azimuth such as -1e-20 rounds to exactly 2*pi after the addition above; this
  // brings it back to 0 and keeps the range half open.
  if (az >= 2.0 * PI) az -= 2.0 * PI;
  return ElevAz{el, az};
}

std::string deg_to_dms(double degrees, std::string_view kind) {
  // The sign is read before fabs removes it; zero counts as north or east.
  const char hemi = kind == "lat" ? (degrees >= 0 ? 'N' : 'S') : (degrees >= 0 ? 'E' : 'W');
  const double v = std::fabs(degrees);
  long d = static_cast<long>(v);
  long m = static_cast<long>((v - d) * 60.0);
  double s = (v - d - m / 60.0) * 3600.0;
  // Keep the four-decimal text from ever showing 60.0000 seconds.
  if (s >= 59.99995) {
    // The carry can run through to the degrees: 29.99999999 splits into 29, 59 and 59.99996
    // seconds, and is written as 30 degrees, 00 minutes, 00.0000 seconds.
    s = 0.0;
    ++m;
    if (m >= 60) {
      m = 0;
      ++d;
    }
  }
  return fmt::format("{}\u00b0 {:02d}' {:07.4f}\" {}", d, m, s, hemi);
}

int nearest_tm3_zone(double lon_deg) {
  // Must stay in ascending order, as the strict comparison below keeps the first of two equal
  // distances: 28.5 gives 27. Longitudes outside the list get the end zone, so 20 also gives 27.
  static constexpr std::array<int, 7> kZones = {27, 30, 33, 36, 39, 42, 45};
  int best = kZones[0];
  double best_diff = std::fabs(lon_deg - best);
  for (int z : kZones) {
    const double diff = std::fabs(lon_deg - z);
    if (diff < best_diff) {  // strict: a tie keeps the western zone
      best = z;
      best_diff = diff;
    }
  }
  return best;
}

namespace {
constexpr double kK0 = 1.0;
constexpr double kFalseEasting = 500000.0;
}  // namespace

// Latitude and longitude are in radians but the central meridian is in degrees.
GridPoint geodetic_to_tm3(double lat, double lon, double central_meridian_deg) {
  const double a = GRS80_A, e2 = GRS80_E2, e4 = e2 * e2, e6 = e4 * e2;
  const double ep2 = e2 / (1.0 - e2);
  const double sin_lat = std::sin(lat), cos_lat = std::cos(lat), tan_lat = std::tan(lat);
  const double n = a / std::sqrt(1.0 - e2 * sin_lat * sin_lat);
  const double t = tan_lat * tan_lat;
  const double c = ep2 * cos_lat * cos_lat;
  double dlon = lon - central_meridian_deg * DEG2RAD;
  // Wraps the difference into -pi to pi, so longitudes a full turn apart give the same grid point.
  dlon = std::remainder(dlon, 2.0 * PI);
  const double A = dlon * cos_lat;
  // The meridian arc carries the e^8 terms beyond the manual's e^6 series: truncated at e^6
  // it runs short by up to 0.2 mm across Türkiye's latitudes (0.19 mm at 42.5° N), against
  // well below a micrometre with them.
  const double e8 = e4 * e4;
  // Length of the meridian from the equator to lat, which is the northing of a point on the
  // central meridian.
  const double m =
      a * ((1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256 - 175 * e8 / 16384) * lat -
           (3 * e2 / 8 + 3 * e4 / 32 + 45 * e6 / 1024 + 105 * e8 / 4096) * std::sin(2 * lat) +
           (15 * e4 / 256 + 45 * e6 / 1024 + 525 * e8 / 16384) * std::sin(4 * lat) -
           (35 * e6 / 3072 + 175 * e8 / 12288) * std::sin(6 * lat) + (315 * e8 / 131072) * std::sin(8 * lat));
  const double A2 = A * A, A3 = A2 * A, A4 = A3 * A, A5 = A4 * A, A6 = A5 * A;
  // Easting has odd powers of A and northing even ones, so points equally far east and west of the
  // meridian mirror each other about 500000 m at the same northing.
  const double easting =
      kFalseEasting + kK0 * n * (A + (1 - t + c) * A3 / 6 + (5 - 18 * t + t * t + 72 * c - 58 * ep2) * A5 / 120);
  const double northing =
      kK0 * (m + n * tan_lat *
                     (A2 / 2 + (5 - t + 9 * c + 4 * c * c) * A4 / 24 +
                      (61 - 58 * t + t * t + 600 * c - 330 * ep2) * A6 / 720));
  return GridPoint{easting, northing};
}

std::pair<double, double> tm3_to_geodetic(double easting, double northing, double central_meridian_deg) {
  const double a = GRS80_A, e2 = GRS80_E2, e4 = e2 * e2, e6 = e4 * e2;
  const double ep2 = e2 / (1.0 - e2);
  const double sq = std::sqrt(1.0 - e2);
  const double e1 = (1 - sq) / (1 + sq);
  const double m = northing / kK0;
  // The same e^8 term as the forward meridian arc, so the pair stays each other's inverse.
  const double mu = m / (a * (1 - e2 / 4 - 3 * e4 / 64 - 5 * e6 / 256 - 175 * e4 * e4 / 16384));
  // Footpoint latitude: the latitude on the central meridian whose arc from the equator equals the
  // northing. The series below correct it for the distance d from that meridian.
  const double phi1 = mu + (3 * e1 / 2 - 27 * std::pow(e1, 3) / 32) * std::sin(2 * mu) +
                      (21 * e1 * e1 / 16 - 55 * std::pow(e1, 4) / 32) * std::sin(4 * mu) +
                      (151 * std::pow(e1, 3) / 96) * std::sin(6 * mu) +
                      (1097 * std::pow(e1, 4) / 512) * std::sin(8 * mu);
  const double s1 = std::sin(phi1), c1cos = std::cos(phi1), tan1 = std::tan(phi1);
  const double n1 = a / std::sqrt(1 - e2 * s1 * s1);
  const double t1 = tan1 * tan1;
  const double c1 = ep2 * c1cos * c1cos;
  // Radius of curvature along the meridian, which turns the northward correction into an angle.
  const double r1 = a * (1 - e2) / std::pow(1 - e2 * s1 * s1, 1.5);
  const double d = (easting - kFalseEasting) / (n1 * kK0);
  const double d2 = d * d, d3 = d2 * d, d4 = d3 * d, d5 = d4 * d, d6 = d5 * d;
  // With easting 500000, d is zero and the result is phi1 on the central meridian itself.
  const double lat = phi1 - (n1 * tan1 / r1) *
                                (d2 / 2 - (5 + 3 * t1 + 10 * c1 - 4 * c1 * c1 - 9 * ep2) * d4 / 24 +
                                 (61 + 90 * t1 + 298 * c1 + 45 * t1 * t1 - 252 * ep2 - 3 * c1 * c1) * d6 / 720);
  const double lon = central_meridian_deg * DEG2RAD +
                     (d - (1 + 2 * t1 + c1) * d3 / 6 +
                      (5 - 2 * c1 + 28 * t1 - 3 * c1 * c1 + 8 * ep2 + 24 * t1 * t1) * d5 / 120) /
                         c1cos;
  return {lat, lon};
}

}  // namespace trv
