/*
 * Checks how focal length and sensor size are derived from a photo's EXIF data, and how they turn
 * heights into circles on the ground. The resolution cases write a small JPEG, add tags through
 * Exiv2 and hand the file to resolve_camera_params, so the real metadata reader is exercised. The
 * view angles and the circles are tested on plain numbers without files. Expected sensor sizes
 * follow from the 64 x 48 pixel images, so changing that size changes the expectations too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "fixtures.h"
#include "photos/camera.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

// A JPEG of the given size whose EXIF carries exactly the given tags (Exiv2 key -> value text;
// rationals as "num/den").
fs::path camera_photo(const test::TempDir& dir, const std::string& name, int w, int h,
                      const std::map<std::string, std::string>& tags) {
  const fs::path path = dir / name;
  test::JpegFixture f;
  f.width = w;
  f.height = h;
  f.thumbnail = false;
  f.old_gps = false;
  test::write_file(path, test::make_jpeg(f));
  auto image = Exiv2::ImageFactory::open(path.string());
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  for (const auto& [key, text] : tags) {
    const Exiv2::ExifKey k(key);
    // The value gets the type that the tag has by default, so "88/10" is parsed as a rational and
    // "24" as an integer where the tag calls for one.
    auto value = Exiv2::Value::create(k.defaultTypeId());
    value->read(text);
    exif.add(k, value.get());
  }
  // Until this call the added tags exist only in memory, and the resolver reads the file.
  image->writeMetadata();
  return path;
}

TEST(CameraParams, FieldsOfViewAndFootprintFactor) {
  // The values are focal length, sensor width and sensor height in mm. Horizontally, 2 * atan(17.3
  // / 28.9) gives 61.8 degrees. The factor 0.707 is half the sensor diagonal over the focal
  // length, 20.42 / 28.9.
  const CameraParams l3{14.45, 17.3, 10.85};
  EXPECT_NEAR(l3.hfov_deg(), 61.8, 0.05);
  EXPECT_NEAR(l3.vfov_deg(), 41.2, 0.05);
  EXPECT_NEAR(l3.footprint_factor(), 0.707, 0.001);
}

TEST(CameraParams, ResolutionRules) {
  test::TempDir dir("camera");
  struct Case {
    const char* name;
    int w, h;
    std::map<std::string, std::string> tags;
    std::optional<CameraParams> want;
  };
  // Sensor size is pixels divided by pixels per mm: 812.8 per inch / 25.4 = 32, so 64 x 48 pixels
  // give 2.0 x 1.5 mm. From the 35 mm equivalent, the width is 36 * focal / equivalent: 12 mm with
  // 24 gives 18, and the 4:3 image shape gives a height of 13.5. The DJI case expects 14.45
  // despite a tagged focal length of 24, so the table wins over the 35 mm rule, and spaces around
  // the maker's name do not matter.
  const Case cases[] = {
      {"focal plane in inches (unit 2)", 64, 48,
       {{"Exif.Photo.FocalLength", "88/10"},
        {"Exif.Photo.FocalPlaneXResolution", "8128/10"},  // 812.8 px per inch = 32 px per mm
        {"Exif.Photo.FocalPlaneYResolution", "8128/10"},
        {"Exif.Photo.FocalPlaneResolutionUnit", "2"}},
       CameraParams{8.8, 2.0, 1.5}},
      {"focal plane without unit counts as inches", 64, 48,
       {{"Exif.Photo.FocalLength", "88/10"},
        {"Exif.Photo.FocalPlaneXResolution", "8128/10"},
        {"Exif.Photo.FocalPlaneYResolution", "8128/10"}},
       CameraParams{8.8, 2.0, 1.5}},
      {"focal plane in centimetres (unit 3)", 64, 48,
       {{"Exif.Photo.FocalLength", "24/1"},
        {"Exif.Photo.FocalPlaneXResolution", "320/1"},  // 32 px per mm
        {"Exif.Photo.FocalPlaneYResolution", "160/1"},  // 16 px per mm
        {"Exif.Photo.FocalPlaneResolutionUnit", "3"}},
       CameraParams{24.0, 2.0, 3.0}},
      {"focal plane in another unit is millimetres", 64, 48,
       {{"Exif.Photo.FocalLength", "24/1"},
        {"Exif.Photo.FocalPlaneXResolution", "32/1"},
        {"Exif.Photo.FocalPlaneYResolution", "32/1"},
        {"Exif.Photo.FocalPlaneResolutionUnit", "4"}},
       CameraParams{24.0, 2.0, 1.5}},
      {"DJI L3 without focal-plane tags is the table entry", 64, 48,
       {{"Exif.Image.Make", "  DJI "}, {"Exif.Image.Model", "L3"},
        {"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}},
       CameraParams{14.45, 17.3, 10.85}},
      {"35 mm equivalent on a 4:3 image", 64, 48,
       {{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}},
       CameraParams{24.0, 36.0, 27.0}},
      {"zero-denominator focal-plane resolution falls through to 35 mm", 64, 48,
       {{"Exif.Photo.FocalLength", "12/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"},
        {"Exif.Photo.FocalPlaneXResolution", "320/0"}, {"Exif.Photo.FocalPlaneYResolution", "320/1"}},
       CameraParams{12.0, 18.0, 13.5}},
      {"zero-denominator focal length is absent", 64, 48,
       {{"Exif.Photo.FocalLength", "24/0"}, {"Exif.Photo.FocalLengthIn35mmFilm", "24"}}, std::nullopt},
      {"35 mm equivalent of 0 gives nothing", 64, 48,
       {{"Exif.Photo.FocalLength", "24/1"}, {"Exif.Photo.FocalLengthIn35mmFilm", "0"}}, std::nullopt},
      {"an unknown camera without focal tags", 64, 48,
       {{"Exif.Image.Make", "Velmora"}, {"Exif.Image.Model", "DEMO-CAM"}}, std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number gives every case its own file, so no case reads tags written for another.
    const auto got = resolve_camera_params(camera_photo(dir, "p" + std::to_string(i++) + ".jpg", c.w, c.h, c.tags));
    // Once both sides agree on having a value, skipping the empty result makes it valid to
    // dereference both below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_NEAR(got->focal_mm, c.want->focal_mm, 1e-9);
    EXPECT_NEAR(got->sensor_w_mm, c.want->sensor_w_mm, 1e-9);
    EXPECT_NEAR(got->sensor_h_mm, c.want->sensor_h_mm, 1e-9);
  }
}

TEST(CameraParams, UnreadableFilesResolveToNothing) {
  test::TempDir dir("camera_bad");
  test::write_file(dir / "notes.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  test::write_file(dir / "empty.jpg", {});
  // The start marker and JFIF segment take 20 bytes, so a cut at 40 ends inside the EXIF segment:
  // the file begins like a JPEG, but its metadata is incomplete.
  auto truncated = test::make_jpeg({});
  truncated.resize(40);
  test::write_file(dir / "truncated.jpg", truncated);
  // The last name is never written, so it covers a missing file. An exception would fail the test
  // as well: bad input must come back as an empty result.
  for (const char* name : {"notes.jpg", "empty.jpg", "truncated.jpg", "missing.jpg"}) {
    EXPECT_FALSE(resolve_camera_params(dir / name)) << name;
  }
}

TEST(FootprintCircles, HeightAboveBaseIsClampedAndHeightlessEventsSkipped) {
  const CameraParams l3{14.45, 17.3, 10.85};
  const double base = 100.0;
  std::vector<EventSolution> events(4);
  events[0].height_ell = base + 1.0;     // take-off photo: counted as 5 m
  events[1].height_ell = base + 3000.0;  // counted as 2000 m
  events[2].height_ell = base + 120.0;
  // NaN compares false with everything, so limiting the height to a range does not filter it out;
  // it needs a check of its own. Being last, it leaves the indices of the other circles unchanged.
  events[3].height_ell = std::nan("");   // no height: no circle
  events[2].lat = 39.5;
  events[2].lon = 32.25;
  const auto circles = footprint_circles(events, base, l3);
  // Four events give three circles, in the order of the events.
  ASSERT_EQ(circles.size(), 3u);
  EXPECT_NEAR(circles[0].radius_m, 5.0 * l3.footprint_factor(), 1e-9);
  EXPECT_NEAR(circles[1].radius_m, 2000.0 * l3.footprint_factor(), 1e-9);
  EXPECT_NEAR(circles[2].radius_m, 120.0 * l3.footprint_factor(), 1e-9);
  EXPECT_DOUBLE_EQ(circles[2].lat, 39.5);
  EXPECT_DOUBLE_EQ(circles[2].lon, 32.25);
  // Other bounds are honoured.
  const auto tight = footprint_circles(events, base, l3, 10.0, 50.0);
  // With bounds of 10 and 50 m, the height of 1 m counts as 10 and that of 3000 m as 50.
  EXPECT_NEAR(tight[0].radius_m, 10.0 * l3.footprint_factor(), 1e-9);
  EXPECT_NEAR(tight[1].radius_m, 50.0 * l3.footprint_factor(), 1e-9);
}

}  // namespace
}  // namespace trv
