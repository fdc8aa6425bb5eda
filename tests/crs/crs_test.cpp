// Output systems and geoid heights, checked against PROJ's own command-line tool cs2cs as an
// independent witness (run here, on the same points), and the TM3 series against PROJ.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "core/error.h"
#include "crs/crs.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

bool have_cs2cs() { return std::system("command -v cs2cs >/dev/null 2>&1") == 0; }

// cs2cs EPSG:4979 <target> on one point: the three output numbers.
std::optional<std::array<double, 3>> cs2cs(const std::string& target, double lat, double lon, double h) {
  const std::string cmd = fmt::format("echo '{:.10f} {:.10f} {:.4f}' | cs2cs -f %.6f EPSG:4979 '{}' 2>/dev/null", lat,
                                      lon, h, target);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[512] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  if (!got) return std::nullopt;
  std::istringstream in(buf);
  std::array<double, 3> v{};
  std::string a, b, c;
  in >> a >> b >> c;
  try {
    v = {std::stod(a), std::stod(b), std::stod(c)};
  } catch (...) {
    return std::nullopt;
  }
  return v;
}

struct SystemCase {
  const char* name;
  const char* code;
  double lat, lon, h;                  // WGS 84 test point inside the system's area
  const char* first_column;            // axis order and unit as the system defines them
  const char* second_column;
  double unit_m;                       // metres per unit of the axes (1 mm tolerance in units)
};

// UTM north and south, national grids (several northing-first), state planes in US feet.
const SystemCase kSystems[] = {
    {"UTM 54N Tokyo", "EPSG:32654", 35.6812, 139.7671, 45.0, "easting_m", "northing_m", 1.0},
    {"UTM 33N Vienna", "EPSG:32633", 48.2082, 16.3738, 220.0, "easting_m", "northing_m", 1.0},
    {"UTM 35S Johannesburg", "EPSG:32735", -26.2041, 28.0473, 1750.0, "easting_m", "northing_m", 1.0},
    {"UTM 19S Santiago", "EPSG:32719", -33.4489, -70.6693, 570.0, "easting_m", "northing_m", 1.0},
    {"UTM 11N Los Angeles", "EPSG:32611", 34.0522, -118.2437, 60.0, "easting_m", "northing_m", 1.0},
    {"ETRS89 UTM 32N Frankfurt", "EPSG:25832", 50.1109, 8.6821, 150.0, "easting_m", "northing_m", 1.0},
    {"British National Grid", "EPSG:27700", 51.5007, -0.1246, 60.0, "easting_m", "northing_m", 1.0},
    {"NZTM (northing first)", "EPSG:2193", -41.2865, 174.7762, 30.0, "northing_m", "easting_m", 1.0},
    {"SWEREF99 TM (northing first)", "EPSG:3006", 59.3293, 18.0686, 40.0, "northing_m", "easting_m", 1.0},
    {"DHDN Gauss-Krueger 2 (northing first)", "EPSG:31466", 51.2277, 6.7735, 80.0, "northing_m", "easting_m", 1.0},
    {"Swiss LV95", "EPSG:2056", 46.9480, 7.4474, 590.0, "easting_m", "northing_m", 1.0},
    {"Lambert-93", "EPSG:2154", 48.8566, 2.3522, 80.0, "easting_m", "northing_m", 1.0},
    {"GDA94 MGA 55", "EPSG:28355", -37.8136, 144.9631, 40.0, "easting_m", "northing_m", 1.0},
    {"JGD2011 plane IX (northing first)", "EPSG:6677", 35.6812, 139.7671, 45.0, "northing_m", "easting_m", 1.0},
    {"TUREF TM33 (northing first)", "EPSG:5255", 39.9334, 32.8597, 900.0, "northing_m", "easting_m", 1.0},
    {"California zone 5, US feet", "EPSG:2229", 34.0522, -118.2437, 60.0, "easting_ftUS", "northing_ftUS",
     0.304800609601219},
    {"New York Long Island, US feet", "EPSG:2263", 40.7128, -74.0060, 20.0, "easting_ftUS", "northing_ftUS",
     0.304800609601219},
};

TEST(CrsTransform, AgreesWithCs2csOnATableOfSystems) {
  if (!have_cs2cs()) GTEST_SKIP() << "cs2cs (proj-bin) not installed";
  for (const auto& c : kSystems) {
    SCOPED_TRACE(c.name);
    const CrsTransform t(c.code);
    const auto& d = t.description();
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.axes[0].column, c.first_column);
    EXPECT_EQ(d.axes[1].column, c.second_column);
    EXPECT_TRUE(t.in_area(c.lat, c.lon)) << d.area->name;
    const auto ours = t.forward(c.lat, c.lon, c.h);
    const auto witness = cs2cs(c.code, c.lat, c.lon, c.h);
    ASSERT_TRUE(ours.has_value());
    ASSERT_TRUE(witness.has_value());
    const double tol = 0.001 / c.unit_m;
    EXPECT_NEAR((*ours)[0], (*witness)[0], tol);
    EXPECT_NEAR((*ours)[1], (*witness)[1], tol);

    // The batch form gives the same numbers, and the inverse carries them back.
    std::vector<double> lat{c.lat}, lon{c.lon}, h{c.h}, a(1), b(1);
    t.forward(lat, lon, h, a, b);
    EXPECT_EQ(a[0], (*ours)[0]);
    EXPECT_EQ(b[0], (*ours)[1]);
    const auto back = t.inverse((*ours)[0], (*ours)[1], c.h);
    ASSERT_TRUE(back.has_value());
    // Systems on another datum go through a Helmert step whose inverse PROJ approximates:
    // a few millimetres (5e-8 degrees) of round trip are its accuracy, not ours.
    EXPECT_NEAR((*back)[0], c.lat, 5e-8);
    EXPECT_NEAR((*back)[1], c.lon, 5e-8);
  }
}

TEST(CrsTransform, AreaOfUseIsNamedAndChecked) {
  const CrsTransform bng("EPSG:27700");
  ASSERT_TRUE(bng.description().area.has_value());
  EXPECT_NE(bng.description().area->name.find("United Kingdom"), std::string::npos);
  EXPECT_FALSE(bng.in_area(35.68, 139.77));
  EXPECT_TRUE(bng.in_area(51.5, -0.12));
  // An area across the antimeridian (Fiji) holds both sides of it.
  const CrsArea fiji{"Fiji", 176.0, -20.0, -178.0, -12.0};
  EXPECT_TRUE(fiji.contains(-17.0, 178.5));
  EXPECT_TRUE(fiji.contains(-17.0, -179.0));
  EXPECT_FALSE(fiji.contains(-17.0, 170.0));
}

TEST(CrsTransform, RefusesWhatIsNoHorizontalSystem) {
  for (const char* def : {"EPSG:999999", "EPSG:5773", "not a system", ""}) {
    SCOPED_TRACE(def);
    try {
      CrsTransform t(def);
      FAIL() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.key(), "crs.unknown");
      EXPECT_EQ(e.params().at("crs"), def);
    }
  }
  // A compound system contributes its horizontal part.
  const CrsTransform compound("EPSG:32654+5773");
  EXPECT_EQ(compound.description().code, "EPSG:32654");
  EXPECT_EQ(compound.description().file_tag(), "EPSG32654");
}

TEST(CrsTransform, DefaultSystemIsTm3InTurkiyeAndUtmElsewhere) {
  EXPECT_EQ(default_crs_code(39.93, 32.86), "EPSG:5255");   // Ankara, TM33
  EXPECT_EQ(default_crs_code(41.01, 28.98), "EPSG:5254");   // Istanbul, TM30 (28.5 ties west)
  EXPECT_EQ(default_crs_code(35.68, 139.77), "EPSG:32654");  // Tokyo
  EXPECT_EQ(default_crs_code(-33.87, 151.21), "EPSG:32756"); // Sydney
  EXPECT_EQ(default_crs_code(51.5, -0.12), "EPSG:32630");    // London, west of Greenwich
  EXPECT_EQ(utm_code(10.0, 179.9), "EPSG:32660");
  EXPECT_EQ(utm_code(10.0, -180.0), "EPSG:32601");
  EXPECT_EQ(utm_code(10.0, 180.0), "EPSG:32601");  // the same meridian as -180°
}

TEST(CrsList, HoldsProjectedAndGeographicSystemsSortedByCode) {
  const auto list = list_crs();
  ASSERT_GT(list.size(), 1000u);
  bool utm = false;
  for (const auto& e : list) utm = utm || (e.code == "EPSG:32654" && e.name == "WGS 84 / UTM zone 54N");
  EXPECT_TRUE(utm);
  EXPECT_LT(std::atol(list.front().code.c_str() + 5), std::atol(list.back().code.c_str() + 5));
}

// The TM3 series of core/coords against PROJ's transverse Mercator in the TUREF zones, over every
// zone from its central meridian to 1.5° either side, across Türkiye's latitudes.
TEST(Tm3, SeriesAgreesWithProjWithinATenthOfAMillimetreInEveryZone) {
  double worst = 0.0;
  for (int cm = 27; cm <= 45; cm += 3) {
    SCOPED_TRACE(cm);
    const CrsTransform t(tm3_code(cm));
    ASSERT_EQ(t.description().axes[0].column, "northing_m");
    for (double lat = 35.5; lat <= 42.5; lat += 0.5) {
      for (double dlon = -1.5; dlon <= 1.5; dlon += 0.25) {
        const double lon = cm + dlon;
        const GridPoint g = geodetic_to_tm3(lat * DEG2RAD, lon * DEG2RAD, cm);
        const auto p = t.forward(lat, lon, 0.0);
        ASSERT_TRUE(p.has_value());
        worst = std::max({worst, std::abs((*p)[0] - g.northing), std::abs((*p)[1] - g.easting)});
        const auto [blat, blon] = tm3_to_geodetic(g.easting, g.northing, cm);
        const auto q = t.inverse((*p)[0], (*p)[1]);
        ASSERT_TRUE(q.has_value());
        // Back on the ground: 1e-9 degrees is about 0.1 mm.
        EXPECT_NEAR(blat * RAD2DEG, (*q)[0], 1e-9);
        EXPECT_NEAR(blon * RAD2DEG, (*q)[1], 1e-9);
      }
    }
  }
  EXPECT_LT(worst, 1e-4);
  RecordProperty("worst_m", fmt::format("{:.6f}", worst));
}

// EGM96 heights against cs2cs with the geoid as vertical system (EPSG:5773), worldwide.
TEST(GeoidHeights, Egm96AgreesWithCs2cs) {
  if (!have_cs2cs()) GTEST_SKIP() << "cs2cs (proj-bin) not installed";
  const GeoidHeights g = GeoidHeights::egm96();
  EXPECT_EQ(g.name(), "EGM96");
  const std::array<std::array<double, 3>, 8> points = {{{35.6812, 139.7671, 45.0},
                                                       {39.9334, 32.8597, 950.0},
                                                       {-33.87, 151.21, 30.0},
                                                       {51.5, -0.12, 60.0},
                                                       {-54.8, -68.3, 10.0},
                                                       {0.0, 0.0, 0.0},
                                                       {78.2, 15.6, 20.0},
                                                       {19.8, -155.5, 4200.0}}};
  for (const auto& p : points) {
    SCOPED_TRACE(fmt::format("{} {}", p[0], p[1]));
    const auto witness = cs2cs("EPSG:4326+5773", p[0], p[1], p[2]);
    ASSERT_TRUE(witness.has_value());
    const auto ours = g.orthometric(p[0], p[1], p[2]);
    ASSERT_TRUE(ours.has_value());
    EXPECT_NEAR(*ours, (*witness)[2], 0.001);
  }
}

// A GTX grid: header of four big-endian doubles (south latitude, west longitude, latitude and
// longitude spacing) and two big-endian int32 (rows, columns), then float32 values row by row
// from south to north.
void write_gtx(const fs::path& path, double lat0, double lon0, double dlat, double dlon,
               const std::vector<std::vector<float>>& rows) {
  std::ofstream out(path, std::ios::binary);
  auto be = [&](auto v) {
    auto bytes = std::bit_cast<std::array<char, sizeof v>>(v);
    if constexpr (std::endian::native == std::endian::little) std::reverse(bytes.begin(), bytes.end());
    out.write(bytes.data(), bytes.size());
  };
  be(lat0), be(lon0), be(dlat), be(dlon);
  be(static_cast<std::int32_t>(rows.size())), be(static_cast<std::int32_t>(rows.front().size()));
  for (const auto& r : rows)
    for (const float v : r) be(v);
}

TEST(GeoidHeights, UsesAUserGridAndGivesNothingOutsideIt) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("trv_crs_{}", ::getpid());
  fs::create_directories(dir);
  const fs::path gtx = dir / "local geoid.gtx";  // a blank in the name stays one path
  write_gtx(gtx, 40.0, 30.0, 0.5, 0.5, {{10.0f, 12.0f, 14.0f}, {20.0f, 22.0f, 24.0f}, {30.0f, 32.0f, 34.0f}});
  const GeoidHeights g = GeoidHeights::file(gtx);
  EXPECT_EQ(g.name(), "local geoid");
  EXPECT_NEAR(g.undulation(40.0, 30.0).value_or(-1), 10.0, 1e-6);
  EXPECT_NEAR(g.undulation(41.0, 31.0).value_or(-1), 34.0, 1e-6);
  EXPECT_NEAR(g.undulation(40.25, 30.25).value_or(-1), 16.0, 1e-6);  // mean of four nodes
  EXPECT_NEAR(g.orthometric(40.5, 30.5, 100.0).value_or(-1), 78.0, 1e-6);
  EXPECT_FALSE(g.undulation(39.0, 30.5).has_value());
  EXPECT_FALSE(g.orthometric(40.5, 35.0, 100.0).has_value());
  // The same choice through the option words.
  EXPECT_EQ(GeoidHeights::from_choice(gtx.string())->name(), "local geoid");
  EXPECT_EQ(GeoidHeights::from_choice("EGM96")->name(), "EGM96");
  try {
    GeoidHeights::from_choice((dir / "missing.gtx").string());
    FAIL() << "a missing grid was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.key(), "geoid.unusable");
  }
  const fs::path junk = dir / "junk.gtx";
  std::ofstream(junk) << "not a grid";
  EXPECT_THROW(GeoidHeights::file(junk), Error);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trv
