// ECEF / geodetic / ENU conversions on WGS 84, elevation and azimuth, DMS text and the TM3
// transverse Mercator grid on GRS 80.
//
// Accuracy: ecef_to_geodetic iterates to 1e-12 rad (about 6 um); TM3 forward then inverse
// returns within a zone to far below 1 mm on the ground (tested).
#pragma once

#include <Eigen/Core>
#include <string>
#include <string_view>
#include <utility>

namespace trv {

using Vec3 = Eigen::Vector3d;  // ECEF (x, y, z) or ENU (e, n, u), metres
using Mat3 = Eigen::Matrix3d;

struct Geodetic {
  double lat = 0.0;     // latitude (radians), north positive
  double lon = 0.0;     // longitude (radians), east positive
  double height = 0.0;  // ellipsoidal height (m)
  double lat_deg() const;
  double lon_deg() const;
};

Vec3 geodetic_to_ecef(double lat, double lon, double height);
inline Vec3 geodetic_to_ecef(const Geodetic& g) { return geodetic_to_ecef(g.lat, g.lon, g.height); }
Geodetic ecef_to_geodetic(const Vec3& xyz);

// Rotation from ECEF difference vectors to local east/north/up at (lat, lon) radians.
Mat3 enu_matrix(double lat, double lon);
Vec3 ecef_to_enu(const Vec3& v, double lat, double lon);
Vec3 enu_to_ecef(const Vec3& v, double lat, double lon);

struct ElevAz {
  double elevation = 0.0;  // radians
  double azimuth = 0.0;    // radians in [0, 2*pi), clockwise from north
};
ElevAz elevation_azimuth(const Vec3& receiver, const Vec3& satellite);

// 38.4211986 as "lat" -> 38° 25' 16.3150" N. kind "lat" gives N/S, anything else E/W.
std::string deg_to_dms(double degrees, std::string_view kind = "lat");

// Central meridian (degrees) of the TM3 zone nearest to a longitude (degrees); ties go west.
int nearest_tm3_zone(double lon_deg);

struct GridPoint {
  double easting = 0.0;   // m
  double northing = 0.0;  // m
};
GridPoint geodetic_to_tm3(double lat, double lon, double central_meridian_deg);
// Returns (lat, lon) in radians.
std::pair<double, double> tm3_to_geodetic(double easting, double northing, double central_meridian_deg);

}  // namespace trv
