#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "core/constants.h"
#include "pipeline/ortho_preview.h"
#include "synthetic/photo_scene.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;
using synthetic::Rgb;

// ---------------------------------------------------------------------------------------------
// A flat scene at a known place: photos rendered from a ground texture at known poses, with the
// events and XMP fields a payload would give for them.

constexpr double kLat0 = 39.45, kLon0 = 27.88;  // scene origin, degrees
constexpr double kGround = 120.0;               // ellipsoidal height of the ground and the base, m

// Latitude and longitude (degrees) of a point east/north of the scene origin on the ground.
std::pair<double, double> scene_to_geo(double e, double n) {
  const Vec3 o = geodetic_to_ecef(kLat0 * DEG2RAD, kLon0 * DEG2RAD, 0.0);
  const Geodetic g = ecef_to_geodetic(o + enu_to_ecef(Vec3(e, n, 0.0), kLat0 * DEG2RAD, kLon0 * DEG2RAD));
  return {g.lat_deg(), g.lon_deg()};
}

// East/north of a scene point in the mosaic's plane.
std::array<double, 2> scene_to_plane(double e, double n, const OrthoViews& v) {
  const auto [lat, lon] = scene_to_geo(e, n);
  const double olat = v.origin_lat_deg * DEG2RAD, olon = v.origin_lon_deg * DEG2RAD;
  const Vec3 d = geodetic_to_ecef(lat * DEG2RAD, lon * DEG2RAD, 0.0) - geodetic_to_ecef(olat, olon, 0.0);
  const Vec3 enu = ecef_to_enu(d, olat, olon);
  return {enu.x(), enu.y()};
}

enum class Angles { Gimbal, Camera, None };

struct Shot {
  double e, n, agl;          // camera above the ground, m
  double yaw, pitch, roll;   // true attitude, degrees
  Angles angles;             // which XMP fields carry it (None: the preview must find the heading)
  synthetic::GroundTexture texture;
};

const synthetic::SceneCamera kCam{320, 240, 300.0, 300.0, 160.0, 120.0};

struct Scene {
  std::vector<FlightReport> flights;
  std::vector<FlightSpec> specs;
};

Scene write_scene(const fs::path& dir, const std::vector<Shot>& shots) {
  fs::create_directories(dir);
  FlightReport f;
  f.name = "scene";
  f.base_ecef = geodetic_to_ecef(kLat0 * DEG2RAD, kLon0 * DEG2RAD, kGround);
  FlightSpec spec;
  spec.name = "scene";
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const Shot& s = shots[i];
    const auto rgb = synthetic::render_ground_photo(s.texture, kCam, {Vec3(s.e, s.n, s.agl), s.yaw, s.pitch, s.roll});
    synthetic::PhotoMeta meta;
    meta.date_time = fmt::format("2026:06:07 05:00:{:02d}", 2 * i);
    std::vector<std::pair<std::string, std::string>> xmp = {
        {"CalibratedFocalLength", "300.0"}, {"CalibratedOpticalCenterX", "160.0"}, {"CalibratedOpticalCenterY", "120.0"}};
    const char* prefix = s.angles == Angles::Camera ? "Camera" : "Gimbal";
    if (s.angles != Angles::None) {
      xmp.emplace_back(std::string(prefix) + "YawDegree", fmt::format("{:+.2f}", s.yaw));
      xmp.emplace_back(std::string(prefix) + "PitchDegree", fmt::format("{:+.2f}", s.pitch));
      xmp.emplace_back(std::string(prefix) + "RollDegree", fmt::format("{:+.2f}", s.roll));
    }
    meta.xmp = synthetic::drone_dji_packet(xmp, i % 2 == 1);  // both ways of writing fields
    const fs::path path = dir / fmt::format("IMG_{:03d}.JPG", i);
    test::write_file(path, synthetic::encode_photo(rgb, kCam.width, kCam.height, meta));
    spec.photos.push_back(path);

    EventSolution ev;
    ev.seq = static_cast<int>(i) + 1;
    ev.time_tow = 18000.0 + 2.0 * static_cast<double>(i);
    std::tie(ev.lat, ev.lon) = scene_to_geo(s.e, s.n);
    ev.height_ell = kGround + s.agl;
    ev.status = SolutionStatus::FIXED;
    f.events.push_back(ev);
  }
  return {{f}, {spec}};
}

// A grey checkerboard of 4 m squares with saturated discs of 3 m radius as marks.
struct Mark {
  const char* name;
  double e, n;  // scene position, m
  Rgb colour;
};
const std::vector<Mark> kMarks = {
    {"red, strip 1", 0.0, 10.0, {230, 30, 30}},
    {"yellow, strip 1 corner", -22.0, 62.0, {230, 230, 30}},
    {"blue, between the strips", 20.0, 12.0, {30, 30, 230}},
    {"green, strip 2 flown south", 40.0, 40.0, {30, 200, 30}},
    {"magenta, strip 2 edge", 62.0, -12.0, {230, 30, 230}},
    {"cyan, oblique looking west", 84.0, 25.0, {30, 220, 230}},
    {"white, oblique looking east", 140.0, 30.0, {255, 255, 255}},
};

Rgb checker_with_marks(double e, double n) {
  for (const auto& m : kMarks)
    if (std::hypot(e - m.e, n - m.n) < 3.0) return m.colour;
  const bool dark = (static_cast<long>(std::floor(e / 4.0)) + static_cast<long>(std::floor(n / 4.0))) % 2 != 0;
  return dark ? Rgb{90, 90, 90} : Rgb{160, 160, 160};
}

const Rgb* pixel(const Mosaic& m, int c, int r) {
  return reinterpret_cast<const Rgb*>(m.rgb.data() + (static_cast<std::size_t>(r) * m.width + c) * 3);
}

// Canvas position (column, row; continuous, pixel centres at .5) of a plane point.
std::array<double, 2> canvas_of(const Mosaic& m, const std::array<double, 2>& en) {
  return {(en[0] - m.x_min) / m.m_px, (m.y_max - en[1]) / m.m_px};
}

TEST(OrthoPreview, SyntheticSceneReproducesTheMarksWhereTheyBelong) {
  test::TempDir dir("ortho_scene");
  // Two nadir strips flown in opposite directions (the second without any angles in its XMP,
  // so its yaw must come from the track) and an oblique pair looking east and west.
  std::vector<Shot> shots;
  for (double n : {0.0, 25.0, 50.0}) shots.push_back({0.0, n, 60.0, 0.0, -90.0, 0.0, Angles::Gimbal, checker_with_marks});
  for (double n : {50.0, 25.0, 0.0}) shots.push_back({40.0, n, 60.0, 180.0, -90.0, 0.0, Angles::None, checker_with_marks});
  shots.push_back({100.0, 25.0, 60.0, 270.0, -60.0, 0.0, Angles::Camera, checker_with_marks});
  shots.push_back({100.0, 25.0, 60.0, 90.0, -60.0, 0.0, Angles::Camera, checker_with_marks});
  const Scene scene = write_scene(dir.path() / "photos", shots);

  const OrthoViews views = collect_views(scene.flights, scene.specs, 4);
  ASSERT_EQ(views.views.size(), shots.size());
  const auto m = render_mosaic(views.views, 400, 4);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::max(m->width, m->height), 400);
  EXPECT_EQ(m->used, static_cast<int>(shots.size()));

  for (const auto& mark : kMarks) {
    SCOPED_TRACE(mark.name);
    double sc = 0, sr = 0;
    int count = 0;
    for (int r = 0; r < m->height; ++r) {
      for (int c = 0; c < m->width; ++c) {
        const Rgb& p = *pixel(*m, c, r);
        if (std::abs(p[0] - mark.colour[0]) < 45 && std::abs(p[1] - mark.colour[1]) < 45 &&
            std::abs(p[2] - mark.colour[2]) < 45) {
          sc += c + 0.5;
          sr += r + 0.5;
          ++count;
        }
      }
    }
    // A 3 m disc at about 0.5 m per pixel covers some 110 pixels.
    ASSERT_GT(count, 40);
    const auto want = canvas_of(*m, scene_to_plane(mark.e, mark.n, views));
    EXPECT_NEAR(sc / count, want[0], 2.0);
    EXPECT_NEAR(sr / count, want[1], 2.0);
  }

  // Between the oblique pair's footprints no photo sees the ground.
  const auto gap = canvas_of(*m, scene_to_plane(100.0, 25.0, views));
  const int gc = static_cast<int>(gap[0]), gr = static_cast<int>(gap[1]);
  EXPECT_EQ(m->covered[static_cast<std::size_t>(gr) * m->width + gc], 0);
  EXPECT_EQ(*pixel(*m, gc, gr), ORTHO_BG);
}

TEST(OrthoPreview, SeamFallsHalfWayBetweenNadirPointsAndIsBlended) {
  test::TempDir dir("ortho_seam");
  const auto red = [](double, double) { return Rgb{220, 40, 40}; };
  const auto blue = [](double, double) { return Rgb{40, 40, 220}; };
  const Scene scene = write_scene(dir.path(), {{0.0, 0.0, 60.0, 0.0, -90.0, 0.0, Angles::Gimbal, red},
                                               {30.0, 0.0, 60.0, 0.0, -90.0, 0.0, Angles::Gimbal, blue}});
  const OrthoViews views = collect_views(scene.flights, scene.specs, 2);
  const auto m = render_mosaic(views.views, 400, 2);
  ASSERT_TRUE(m);
  const auto left = canvas_of(*m, scene_to_plane(0.0, 0.0, views));
  const auto right = canvas_of(*m, scene_to_plane(30.0, 0.0, views));
  const int row = static_cast<int>(left[1]);
  // Where red gives way to blue along the line joining the nadir points.
  double crossing = -1;
  for (int c = static_cast<int>(left[0]); c < static_cast<int>(right[0]); ++c) {
    const Rgb& a = *pixel(*m, c, row);
    const Rgb& b = *pixel(*m, c + 1, row);
    if (a[0] >= a[2] && b[0] < b[2]) {
      const double fa = a[0] - a[2], fb = b[0] - b[2];
      crossing = c + 0.5 + fa / (fa - fb);
      break;
    }
  }
  EXPECT_NEAR(crossing, 0.5 * (left[0] + right[0]), 1.0);
  // Right at the seam both photos contribute; ten pixels away only the nearer one does.
  const Rgb& mid = *pixel(*m, static_cast<int>(crossing), row);
  EXPECT_GT(mid[0], 80);
  EXPECT_GT(mid[2], 80);
  const auto near = [](const Rgb& a, const Rgb& b) {  // JPEG rounding of a flat colour
    return std::abs(a[0] - b[0]) <= 2 && std::abs(a[1] - b[1]) <= 2 && std::abs(a[2] - b[2]) <= 2;
  };
  EXPECT_TRUE(near(*pixel(*m, static_cast<int>(crossing) - 10, row), Rgb{220, 40, 40}));
  EXPECT_TRUE(near(*pixel(*m, static_cast<int>(crossing) + 10, row), Rgb{40, 40, 220}));
}

std::vector<Shot> farm_strip() {
  const auto farm = [](double e, double n) { return synthetic::farmland(e, n); };
  std::vector<Shot> shots;
  for (double n : {0.0, 30.0, 60.0}) shots.push_back({0.0, n, 80.0, 0.0, -90.0, 0.0, Angles::None, farm});
  return shots;
}

std::string run_capture(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// Three names are taken (the JPEG and a stray world file of the next number): the preview goes
// to the first number whose JPEG, world file and projection are all free, replacing nothing.
// The world file and projection put it on the map: gdalinfo's corners in degrees contain every
// event position.
TEST(OrthoPreview, PreviewIsWrittenWithWorldFileAndProjectionWithoutReplacing) {
  test::TempDir dir("ortho_files");
  const Scene scene = write_scene(dir.path() / "photos", farm_strip());
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  test::write_file(out / ORTHO_PREVIEW_FILE_NAME, {1, 2, 3});
  test::write_file(out / "Trevana_Orto_Onizleme_2.jgw", {4, 5});

  const auto written = build_ortho_preview(scene.flights, scene.specs, out / ORTHO_PREVIEW_FILE_NAME, 300, 2);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, out / "Trevana_Orto_Onizleme_3.jpg");
  EXPECT_EQ(test::read_file(out / ORTHO_PREVIEW_FILE_NAME), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(test::read_file(out / "Trevana_Orto_Onizleme_2.jgw"), (std::vector<std::uint8_t>{4, 5}));
  EXPECT_FALSE(fs::exists(out / "Trevana_Orto_Onizleme_2.jpg"));
  ASSERT_TRUE(fs::exists(out / "Trevana_Orto_Onizleme_3.jgw"));
  ASSERT_TRUE(fs::exists(out / "Trevana_Orto_Onizleme_3.prj"));
  ASSERT_TRUE(fs::exists(out / "Trevana_Orto_Onizleme_3.jpg.aux.xml"));
  for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part") << e.path();

  const auto jpeg = test::read_file(*written);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs), 0);
  tjDestroy(tj);
  EXPECT_EQ(std::max(w, h), 300);

  // World file: pixel size, no rotation, negative row step, upper-left pixel centre.
  std::ifstream jgw(out / "Trevana_Orto_Onizleme_3.jgw");
  std::array<double, 6> wf{};
  for (double& v : wf) ASSERT_TRUE(jgw >> v);
  EXPECT_GT(wf[0], 0.0);
  EXPECT_EQ(wf[1], 0.0);
  EXPECT_EQ(wf[2], 0.0);
  EXPECT_DOUBLE_EQ(wf[3], -wf[0]);
  // The footprints of 80 m high nadir photos: 85 m wide, 124 m along the strip.
  EXPECT_NEAR(wf[0] * w, 85.3, 0.5);
  EXPECT_NEAR(wf[0] * h, 124.0, 0.5);

  if (run_capture("gdalinfo --version 2>/dev/null").empty()) GTEST_SKIP() << "gdalinfo not installed";
  const auto info = nlohmann::json::parse(run_capture("gdalinfo -json '" + written->string() + "' 2>/dev/null"),
                                          nullptr, false);
  ASSERT_FALSE(info.is_discarded());
  ASSERT_TRUE(info.contains("wgs84Extent")) << info.dump();
  double lat0 = 90, lat1 = -90, lon0 = 180, lon1 = -180;
  for (const auto& p : info["wgs84Extent"]["coordinates"][0]) {
    lon0 = std::min(lon0, p[0].get<double>());
    lon1 = std::max(lon1, p[0].get<double>());
    lat0 = std::min(lat0, p[1].get<double>());
    lat1 = std::max(lat1, p[1].get<double>());
  }
  for (const auto& ev : scene.flights[0].events) {
    EXPECT_GT(ev.lat, lat0);
    EXPECT_LT(ev.lat, lat1);
    EXPECT_GT(ev.lon, lon0);
    EXPECT_LT(ev.lon, lon1);
  }
  // And the canvas centre lands on the strip's middle photo to within a pixel.
  const auto centre = info["cornerCoordinates"]["center"];
  const OrthoViews views = collect_views(scene.flights, scene.specs, 2);
  const auto mid = scene_to_plane(0.0, 30.0, views);
  EXPECT_NEAR(centre[0].get<double>(), mid[0], wf[0]);
  EXPECT_NEAR(centre[1].get<double>(), mid[1], wf[0]);
}

TEST(OrthoPreview, NoPreviewWithoutASolvedPhotoThatDecodes) {
  struct Case {
    const char* name;
    void (*spoil)(Scene&);
  };
  const Case cases[] = {
      {"no solved event", [](Scene& s) { for (auto& e : s.flights[0].events) e.status = SolutionStatus::NONE; }},
      {"no events", [](Scene& s) { s.flights[0].events.clear(); }},
      {"photos missing", [](Scene& s) { for (const auto& p : s.specs[0].photos) fs::remove(p); }},
      {"the job lists no photos for the flight", [](Scene& s) { s.specs.clear(); }},
      {"photos are not images", [](Scene& s) { for (const auto& p : s.specs[0].photos) test::write_file(p, std::vector<std::uint8_t>(300, 0x41)); }},
      {"photos cut short after their header", [](Scene& s) {
         for (const auto& p : s.specs[0].photos) {
           auto bytes = test::read_file(p);
           bytes.resize(bytes.size() * 2 / 3);
           test::write_file(p, bytes);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("ortho_none");
    Scene scene = write_scene(dir.path() / "photos", farm_strip());
    c.spoil(scene);
    const fs::path out = dir.path() / "out";
    EXPECT_FALSE(build_ortho_preview(scene.flights, scene.specs, out / ORTHO_PREVIEW_FILE_NAME, 200, 2));
    EXPECT_FALSE(fs::exists(out) && !fs::is_empty(out));
  }
}

// An oblique view whose upper border rays reach the horizon has no footprint and gives nothing.
TEST(OrthoPreview, ViewReachingTheHorizonHasNoFootprint) {
  OrthoView v;
  v.width = 320;
  v.height = 240;
  v.fx = v.fy = 300.0;
  v.cx = 160.0;
  v.cy = 120.0;
  v.centre = Vec3(0, 0, 160);
  v.ground = 100.0;
  v.rot = cam_to_enu(0.0, -90.0, 0.0);
  const auto fp = v.footprint();
  ASSERT_TRUE(fp);
  ASSERT_EQ(fp->size(), 16u);
  // Top left, then round: top edge towards the north (image top), x towards the east.
  EXPECT_NEAR((*fp)[0][0], -32.0, 1e-9);
  EXPECT_NEAR((*fp)[0][1], 24.0, 1e-9);
  EXPECT_NEAR((*fp)[8][0], 32.0, 1e-9);
  EXPECT_NEAR((*fp)[8][1], -24.0, 1e-9);
  const auto p = v.project_point(10.0, 5.0);
  EXPECT_TRUE(p.valid);
  EXPECT_NEAR(p.u, 160.0 + 300.0 * 10.0 / 60.0, 1e-9);
  EXPECT_NEAR(p.v, 120.0 - 300.0 * 5.0 / 60.0, 1e-9);
  EXPECT_NEAR(p.off_nadir, std::atan(std::hypot(10.0, 5.0) / 60.0), 1e-12);

  v.rot = cam_to_enu(0.0, -20.0, 0.0);  // the image top looks 2 degrees above the horizon
  EXPECT_FALSE(v.footprint());
  EXPECT_FALSE(render_mosaic({v}, 100, 1));
}

// The payload's axes built two ways: the product of elementary rotations and the forward
// direction with a roll about it.
TEST(OrthoPreview, CameraAxesMatchAnIndependentConstruction) {
  const Mat3 nadir = cam_to_enu(0.0, -90.0, 0.0);
  EXPECT_TRUE(nadir.col(0).isApprox(Vec3(1, 0, 0), 1e-12));   // image x east
  EXPECT_TRUE(nadir.col(1).isApprox(Vec3(0, -1, 0), 1e-12));  // image rows towards the south: top north
  EXPECT_TRUE(nadir.col(2).isApprox(Vec3(0, 0, -1), 1e-12));  // looking down
  const Mat3 level = cam_to_enu(0.0, 0.0, 0.0);
  EXPECT_TRUE(level.col(2).isApprox(Vec3(0, 1, 0), 1e-12));
  EXPECT_TRUE(level.col(1).isApprox(Vec3(0, 0, -1), 1e-12));
  for (const auto& [yaw, pitch, roll] : {std::array<double, 3>{37.0, -90.0, 0.0}, {-120.0, -45.0, 0.0},
                                        {200.0, -70.0, 12.0}, {15.0, -10.0, -30.0}, {90.0, -90.0, 5.0}}) {
    SCOPED_TRACE(fmt::format("yaw {} pitch {} roll {}", yaw, pitch, roll));
    const Mat3 r = cam_to_enu(yaw, pitch, roll);
    const auto axes = synthetic::scene_camera_axes(yaw, pitch, roll);
    for (int k = 0; k < 3; ++k) EXPECT_LT((r.col(k) - axes[static_cast<std::size_t>(k)]).norm(), 1e-12) << k;
  }
}

TEST(OrthoPreview, TrackHeadingsTakeEachStripsOwnDirectionAtTheTurns) {
  // Strip north at e = 0, strip south at e = 40, then two photos at one place.
  const std::vector<std::array<double, 2>> pos = {{0, 0}, {0, 25}, {0, 50}, {40, 50}, {40, 25}, {40, 0}, {100, 25}, {100, 25}};
  const auto h = detail::_headings(pos);
  ASSERT_EQ(h.size(), pos.size());
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(h[i].value_or(-999), 0.0, 1e-9) << i;
  for (int i = 3; i < 6; ++i) EXPECT_NEAR(std::abs(h[i].value_or(-999)), 180.0, 1e-9) << i;
  EXPECT_TRUE(h[6]);   // from the last strip photo
  EXPECT_FALSE(h[7]);  // no neighbour at another place
  EXPECT_FALSE(detail::_headings(std::vector<std::array<double, 2>>{{5, 5}})[0]);
  EXPECT_FALSE(detail::_headings(std::vector<std::array<double, 2>>{{5, 5}, {5, 5}})[0]);
}

TEST(OrthoPreview, IntrinsicsAttitudeAndHeightRules) {
  const CameraParams cam{8.8, 13.2, 8.8};
  struct IntrinsicsCase {
    const char* name;
    XmpFields xmp;
    detail::Intrinsics want;
  };
  const IntrinsicsCase cases[] = {
      {"dewarp data", {{"DewarpData", "2022-06-01;3713.29,3713.30,7.02,-8.82,-0.11,0.01"}, {"CalibratedFocalLength", "3000"}},
       {3713.29, 3713.30, 2736 + 7.02, 1824 - 8.82}},
      {"dewarp flag 1 falls to the calibrated focal length",
       {{"DewarpData", "d;3713.29,3713.30,7.02,-8.82"}, {"DewarpFlag", " 1 "}, {"CalibratedFocalLength", "3000"},
        {"CalibratedOpticalCenterX", "2700"}},
       {3000, 3000, 2700, 1824}},
      {"a piece that is no number", {{"DewarpData", "d;3713.29,x,7.02,-8.82"}, {"CalibratedFocalLength", "3000"}},
       {3000, 3000, 2736, 1824}},
      {"empty pieces are dropped", {{"DewarpData", "d;3713.29,,3713.30,7.02,-8.82,"}}, {3713.29, 3713.30, 2743.02, 1815.18}},
      {"too few values", {{"DewarpData", "d;3713.29,3713.30,7.02"}}, {3648, 3648, 2736, 1824}},
      {"optical centre 0 is the image centre", {{"CalibratedFocalLength", "+3000.5"}, {"CalibratedOpticalCenterY", "0"}},
       {3000.5, 3000.5, 2736, 1824}},
      {"camera model", {{"CalibratedFocalLength", "nan"}}, {3648, 3648, 2736, 1824}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = detail::_intrinsics(c.xmp, 5472, 3648, cam);
    EXPECT_NEAR(got.fx, c.want.fx, 1e-9);
    EXPECT_NEAR(got.fy, c.want.fy, 1e-9);
    EXPECT_NEAR(got.cx, c.want.cx, 1e-9);
    EXPECT_NEAR(got.cy, c.want.cy, 1e-9);
  }

  const XmpFields both = {{"CameraYawDegree", "10"}, {"CameraPitchDegree", "-45"}, {"CameraRollDegree", "1"},
                          {"GimbalYawDegree", "20"}, {"GimbalPitchDegree", "-90"}, {"GimbalRollDegree", "0"}};
  EXPECT_EQ(detail::_attitude(both, 33.0).pitch, -45.0);
  const XmpFields gimbal = {{"GimbalYawDegree", "20"}, {"GimbalPitchDegree", "-80"}, {"GimbalRollDegree", "0"},
                            {"CameraYawDegree", "10"}};
  EXPECT_EQ(detail::_attitude(gimbal, 33.0).yaw, 20.0);
  EXPECT_EQ(detail::_attitude(gimbal, 33.0).pitch, -80.0);
  const XmpFields partial = {{"GimbalYawDegree", "20"}, {"GimbalPitchDegree", "-80"}};
  EXPECT_EQ(detail::_attitude(partial, 33.0).yaw, 33.0);
  EXPECT_EQ(detail::_attitude(partial, 33.0).pitch, -90.0);
  EXPECT_EQ(detail::_attitude({}, std::nullopt).yaw, 0.0);

  const XmpFields lrf = {{"AbsoluteAltitude", "+252.475"}, {"LRFTargetAbsAlt", "181.400"}};
  EXPECT_NEAR(detail::_height_above_ground(lrf, 500.0, 400.0), 71.075, 1e-9);
  XmpFields bad = lrf;
  bad["LRFStatus"] = "TooFar";
  EXPECT_NEAR(detail::_height_above_ground(bad, 500.0, 400.0), 100.0, 1e-9);
  EXPECT_EQ(detail::_height_above_ground({}, 403.0, 400.0), 5.0);
  EXPECT_EQ(detail::_height_above_ground({}, 3400.0, 400.0), 2000.0);
  EXPECT_NEAR(detail::_height_above_ground({{"AbsoluteAltitude", "300"}}, 500.0, 430.0), 70.0, 1e-9);
}

std::vector<std::uint8_t> segment(std::uint8_t marker, std::string_view payload) {
  const std::size_t len = payload.size() + 2;
  std::vector<std::uint8_t> s = {0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

TEST(OrthoPreview, HeaderXmpReaderFindsFieldsOnlyBeforeTheImageData) {
  const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string packet =
      "<rdf:Description drone-dji:GimbalYawDegree = \"+6.00\" drone-dji:LRFStatus=\"Normal\">"
      "<drone-dji:GimbalYawDegree>7</drone-dji:GimbalYawDegree><drone-dji:DewarpData>a;1,2</drone-dji:DewarpData>"
      "<drone-dji:Broken>3</drone-dji:Other></rdf:Description>";
  const std::string sof("\x08\x01\xE0\x02\x80\x03\x01\x22\x00", 9);  // 640 x 480
  auto jpeg = [&](std::vector<std::vector<std::uint8_t>> segs) {
    std::vector<std::uint8_t> b = {0xFF, 0xD8};
    for (const auto& s : segs) b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  const auto good = detail::_read_jpeg_head(jpeg({segment(0xE0, "JFIF"), segment(0xE1, id + packet), segment(0xC0, sof)}));
  ASSERT_TRUE(good.size);
  EXPECT_EQ(*good.size, (std::pair{640, 480}));
  EXPECT_EQ(good.xmp, (XmpFields{{"GimbalYawDegree", "+6.00"}, {"LRFStatus", "Normal"}, {"DewarpData", "a;1,2"}}));

  // After the start of scan, past the scan limit, or behind a malformed segment: not read.
  EXPECT_TRUE(detail::_read_jpeg_head(jpeg({segment(0xC0, sof), segment(0xDA, "x"), segment(0xE1, id + packet)})).xmp.empty());
  const auto padded = jpeg({segment(0xE0, std::string(500, 'p')), segment(0xE1, id + packet)});
  EXPECT_TRUE(detail::_read_jpeg_head(padded, 400).xmp.empty());
  EXPECT_FALSE(detail::_read_jpeg_head(padded, 600).xmp.empty());
  auto cut = jpeg({segment(0xE1, id + packet)});
  cut.resize(cut.size() - 10);
  EXPECT_TRUE(detail::_read_jpeg_head(cut).xmp.empty());
  EXPECT_TRUE(detail::_read_jpeg_head(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}).xmp.empty());
}

TEST(OrthoPreview, RealPhotosGiveTheirAttitudeAndRangefinderFields) {
  const fs::path data = fs::path(TRV_SHARED_DATA_DIR) / "photos";
  if (!fs::exists(data)) GTEST_SKIP() << "shared data not present";
  // H20T thermal: gimbal angles and a rangefinder target.
  const fs::path h20t = data / "h20t-m300-thermal" / "DJI_20220602143532_0191_T.JPG";
  const XmpFields a = read_head_xmp(h20t);
  const auto att = detail::_attitude(a, 123.0);
  EXPECT_EQ(att.yaw, 6.0);
  EXPECT_EQ(att.pitch, -90.0);
  EXPECT_EQ(att.roll, 0.0);
  EXPECT_EQ(a.at("LRFStatus"), "Normal");
  EXPECT_NEAR(detail::_height_above_ground(a, 300.0, 200.0), 252.475 - 181.400, 1e-9);
  const auto head = detail::_read_jpeg_head(test::read_file(h20t));
  ASSERT_TRUE(head.size);
  EXPECT_EQ(*head.size, (std::pair{640, 512}));

  // Mini 2: gimbal attitude, no rangefinder, so the base height sets the ground.
  const XmpFields b = read_head_xmp(data / "mini2-macuil" / "Aerea1.JPG");
  const auto att_b = detail::_attitude(b, 0.0);
  EXPECT_NEAR(att_b.yaw, -91.71, 1e-9);
  EXPECT_NEAR(att_b.pitch, 14.87, 1e-9);
  EXPECT_FALSE(b.contains("LRFTargetAbsAlt"));
  EXPECT_NEAR(detail::_height_above_ground(b, 1850.0, 1780.0), 70.0, 1e-9);

  // Other makers' XMP has no drone-dji fields.
  for (const auto& e : fs::directory_iterator(data / "non-dji-sensefly"))
    if (e.path().extension() == ".jpg") EXPECT_TRUE(read_head_xmp(e.path()).empty()) << e.path();
}

}  // namespace
}  // namespace trv
