/*
 * Checks the coordinate conversions against their own inverses and against fixed points. Geodetic,
 * east-north-up and transverse Mercator positions go out and back and must return within a
 * tolerance, while the poles, the central meridian and a known arc length pin absolute values that
 * a round trip cannot. The conversions take radians; the zone choice and the degree text take
 * degrees.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/constants.h"
#include "core/coords.h"

namespace trv {
namespace {

TEST(Coords, GeodeticRoundTrip) {
  struct Case { const char* name; double lat_deg, lon_deg, h, tol_h; };
  const Case cases[] = {
      {"istanbul", 41.0, 29.0, 120.0, 1e-6},
      {"south west", -33.9, -70.6, 2500.0, 1e-6},
      {"equator", 0.0, 0.0, 0.0, 1e-6},
      // h = p / cos(lat) - N loses digits as cos(lat) -> 0; a few millimetres 11 m off the axis.
      {"near pole", 89.9999, 10.0, -30.0, 5e-3},
  };
  for (const auto& c : cases) {
    const Vec3 xyz = geodetic_to_ecef(c.lat_deg * DEG2RAD, c.lon_deg * DEG2RAD, c.h);
    const Geodetic g = ecef_to_geodetic(xyz);
    EXPECT_NEAR(g.lat_deg(), c.lat_deg, 1e-9) << c.name;
    EXPECT_NEAR(g.lon_deg(), c.lon_deg, 1e-9) << c.name;
    EXPECT_NEAR(g.height, c.h, c.tol_h) << c.name;
  }
}

TEST(Coords, PolarAxis) {
  // On the axis the longitude is undefined, so just latitude and height are checked.
  const Geodetic north = ecef_to_geodetic(Vec3(0, 0, WGS84_B + 100));
  EXPECT_DOUBLE_EQ(north.lat, PI / 2);
  EXPECT_NEAR(north.height, 100.0, 1e-6);
  const Geodetic south = ecef_to_geodetic(Vec3(0, 0, -WGS84_B));
  EXPECT_DOUBLE_EQ(south.lat, -PI / 2);
  // At the centre of the earth the sign bit alone picks the pole: negative zero gives the south
  // one.
  EXPECT_DOUBLE_EQ(ecef_to_geodetic(Vec3(0, 0, -0.0)).lat, -PI / 2);
}

TEST(Coords, EnuAndElevationAzimuth) {
  const double lat = 40 * DEG2RAD, lon = 30 * DEG2RAD;
  const Vec3 rx = geodetic_to_ecef(lat, lon, 0);
  const Vec3 v(1.0, 2.0, 3.0);
  EXPECT_LT((enu_to_ecef(ecef_to_enu(v, lat, lon), lat, lon) - v).norm(), 1e-12);

  // Straight up, due west, due north.
  const Vec3 up = enu_to_ecef(Vec3(0, 0, 20e6), lat, lon);
  EXPECT_NEAR(elevation_azimuth(rx, rx + up).elevation, PI / 2, 1e-9);
  // Azimuth runs clockwise from north through a full circle, so west is 270 degrees, not -90.
  const auto west = elevation_azimuth(rx, rx + enu_to_ecef(Vec3(-1000, 0, 0), lat, lon));
  EXPECT_NEAR(west.azimuth, 3 * PI / 2, 1e-9);
  EXPECT_NEAR(west.elevation, 0.0, 1e-6);
  const auto north = elevation_azimuth(rx, rx + enu_to_ecef(Vec3(0, 1000, 1000), lat, lon));
  EXPECT_GE(north.azimuth, 0.0);
  EXPECT_LT(north.azimuth, 2 * PI);
  // Rounding can put due north just below 2 pi instead of at 0, so the distance to the nearer end
  // is compared.
  EXPECT_NEAR(std::min(north.azimuth, 2 * PI - north.azimuth), 0.0, 1e-9);
  EXPECT_NEAR(north.elevation, PI / 4, 1e-9);
}

TEST(Coords, DmsText) {
  struct Case { double deg; const char* kind; const char* want; };
  // Seconds that round up to 60 must carry: 10.99999999 is 0.000036 seconds short of 11 degrees
  // and becomes 11, while 10.9999999 is 0.00036 short and stays at 59.9996. For -0.5 the degree
  // part is 0, so the letter alone carries the sign.
  const Case cases[] = {
      {38.4211986, "lat", "38\u00b0 25' 16.3150\" N"},
      {10.99999999, "lat", "11\u00b0 00' 00.0000\" N"},
      {10.9999999, "lat", "10\u00b0 59' 59.9996\" N"},
      {-27.5, "lon", "27\u00b0 30' 00.0000\" W"},
      {-0.5, "lat", "0\u00b0 30' 00.0000\" S"},
      {29.0, "lon", "29\u00b0 00' 00.0000\" E"},
      {59.99999999, "lon", "60\u00b0 00' 00.0000\" E"},
  };
  for (const auto& c : cases) EXPECT_EQ(deg_to_dms(c.deg, c.kind), c.want) << c.deg;
}

TEST(Coords, Tm3Zones) {
  // 28.5 lies midway between 27 and 30 and goes to the lower zone; longitudes beyond the ends are
  // held at 27 or 45.
  EXPECT_EQ(nearest_tm3_zone(28.5), 27);
  EXPECT_EQ(nearest_tm3_zone(28.6), 30);
  EXPECT_EQ(nearest_tm3_zone(50.0), 45);
  EXPECT_EQ(nearest_tm3_zone(10.0), 27);
  EXPECT_EQ(nearest_tm3_zone(36.0), 36);
}

TEST(Coords, Tm3RoundTripAcrossZone) {
  // Every point of a grid spanning the zone (and a little beyond) must come back below 1 mm.
  for (double lat = 36.0; lat <= 42.0; lat += 1.5) {
    for (double dl = -2.0; dl <= 2.0; dl += 0.5) {
      const double lon = 33.0 + dl;
      const auto p = geodetic_to_tm3(lat * DEG2RAD, lon * DEG2RAD, 33);
      const auto [la, lo] = tm3_to_geodetic(p.easting, p.northing, 33);
      const double dn = (la - lat * DEG2RAD) * WGS84_A;
      const double de = (lo - lon * DEG2RAD) * WGS84_A * std::cos(lat * DEG2RAD);
      EXPECT_LT(std::hypot(dn, de), 1e-3) << lat << " " << lon;
    }
  }
  // The central meridian maps to the false easting.
  EXPECT_NEAR(geodetic_to_tm3(40 * DEG2RAD, 33 * DEG2RAD, 33).easting, 500000.0, 1e-6);
}

TEST(Coords, Tm3KnownPoint) {
  // Meridian arc of GRS 80 at 40 deg N is 4 429 529.03 m (Snyder's series; independent tables).
  const auto p = geodetic_to_tm3(40 * DEG2RAD, 33 * DEG2RAD, 33);
  // On the central meridian the northing equals the arc only at scale 1; a scale of 0.9996 would
  // make it some 1772 m shorter.
  EXPECT_NEAR(p.northing, 4429529.03, 0.05);
}

}  // namespace
}  // namespace trv
