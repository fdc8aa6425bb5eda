// The KML coverage stage of the job: written after the report when asked for, on the
// footprint path when the photos' camera is known, on the position path otherwise, never over
// an earlier file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <turbojpeg.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "i18n/translator.h"
#include "pipeline/kml_export.h"
#include "pipeline/ortho_preview.h"
#include "pipeline/pipeline.h"
#include "synthetic/scenario.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A small JPEG whose EXIF names a 24 mm lens with a 24 mm 35 mm-equivalent (36 x 27 mm).
fs::path photo_with_lens(const fs::path& path, bool lens) {
  test::JpegFixture jf;
  test::write_file(path, test::make_jpeg(jf));
  if (lens) {
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    image->exifData()["Exif.Photo.FocalLength"] = Exiv2::URational(24, 1);
    image->exifData()["Exif.Photo.FocalLengthIn35mmFilm"] = uint16_t(24);
    image->writeMetadata();
  }
  return path;
}

class KmlStageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("trv_kml_stage_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    scenario_ = new synthetic::Scenario(synthetic::generate(root_ / "flight"));
  }
  static void TearDownTestSuite() {
    delete scenario_;
    fs::remove_all(root_);
  }
  static MultiJob job(const std::string& out) {
    FlightSpec spec;
    spec.name = "A";
    spec.rover_obs = scenario_->folder / "ROVER.obs";
    spec.base_obs = scenario_->folder / "BASE.obs";
    spec.mrk_files = {scenario_->folder / "FLIGHT_Timestamp.MRK"};
    spec.base_marker_ecef = scenario_->base_pos;
    MultiJob j;
    j.flights = {spec};
    j.nav_files = {scenario_->folder / "BRDC.nav"};
    j.output_dir = root_ / out;
    j.engine.systems = "G";
    j.ortho_preview = false;
    j.kml = true;
    j.project_name = "  Tarla 7 ";
    return j;
  }
  static inline fs::path root_;
  static inline synthetic::Scenario* scenario_ = nullptr;
};

TEST_F(KmlStageTest, WrittenAfterTheReportOnEitherPathNeverOverwriting) {
  Translator tr("en");
  MultiJob j = job("out");
  fs::create_directories(root_ / "photos");
  j.flights[0].photos = {photo_with_lens(root_ / "photos" / "DJI_0001.JPG", true)};
  const MultiResult first = run_pipeline(j, tr);
  ASSERT_EQ(first.flights.size(), 1u);
  const std::size_t events = first.flights[0].events.size();
  ASSERT_GT(events, 0u);
  ASSERT_TRUE(first.kml_path);
  EXPECT_EQ(*first.kml_path, j.output_dir / "Tarla 7_kapsama.kml");
  const std::string fp = read_text(*first.kml_path);
  EXPECT_NE(fp.find("<name>Tarla 7 — Coverage</name>"), std::string::npos);
  EXPECT_NE(fp.find("<name>Estimated Orthomosaic Coverage — "), std::string::npos) << "the camera is known";
  EXPECT_EQ(count(fp, "<styleUrl>#cam_"), events);
  EXPECT_EQ(count(fp, "<LineString>"), 1u);

  // A photo without lens data: the footprints are absent and the hull of the positions is used,
  // in a second file beside the first.
  MultiJob again = job("out");
  again.flights[0].photos = {photo_with_lens(root_ / "photos" / "DJI_0002.JPG", false)};
  const MultiResult second = run_pipeline(again, tr);
  ASSERT_TRUE(second.kml_path);
  EXPECT_EQ(*second.kml_path, j.output_dir / "Tarla 7_kapsama_2.kml");
  EXPECT_NE(read_text(*second.kml_path).find("<name>Coverage Area (approx.) — "), std::string::npos);
  EXPECT_NE(read_text(*first.kml_path).find("Estimated Orthomosaic"), std::string::npos) << "first file untouched";

  // Without the option nothing is written.
  MultiJob off = job("off");
  off.kml = false;
  const MultiResult none = run_pipeline(off, tr);
  EXPECT_FALSE(none.kml_path);
  EXPECT_FALSE(fs::exists(off.output_dir / "Tarla 7_kapsama.kml"));
}

TEST(JobFootprints, AllFlightsWithEventsOrNone) {
  test::TempDir dir("job_fp");
  MultiJob j;
  j.flights.resize(3);
  std::vector<FlightResult> results(3);
  results[0].name = "with lens";
  results[1].name = "no events";
  results[2].name = "also with lens";
  for (int i : {0, 2}) {
    EventSolution e;
    e.lat = 39.9;
    e.lon = 32.8;
    e.height_ell = 1150.0;
    e.status = SolutionStatus::FIXED;
    results[i].events = {e, e};
    results[i].events[1].status = SolutionStatus::NONE;  // unsolved: no circle
    results[i].base_ecef = geodetic_to_ecef(39.9 * M_PI / 180.0, 32.8 * M_PI / 180.0, 1050.0);
    j.flights[i].photos = {dir / "missing.jpg", photo_with_lens(dir / ("p" + std::to_string(i) + ".jpg"), true)};
  }
  const auto fp = job_footprints(j, results);
  ASSERT_TRUE(fp);
  ASSERT_EQ(fp->size(), 2u);
  ASSERT_EQ(fp->at("with lens").size(), 1u);
  // 100 m above the base behind a 36 x 27 mm frame at 24 mm: half-diagonal 100 * 22.5 / 24.
  EXPECT_NEAR(fp->at("with lens")[0].radius_m, 100.0 * 22.5 / 24.0, 1e-6);
  // One flight whose camera is unknown makes the footprints absent for all.
  j.flights[2].photos = {photo_with_lens(dir / "plain.jpg", false)};
  EXPECT_FALSE(job_footprints(j, results));
}

// The coverage file and the preview describe the same ground: on real nadir photos (gimbal
// attitude and a laser-rangefinder height of about 71 m in their XMP) flown 19 m above the base
// antenna, the KML area is the union of the photos' footprints the preview shows, not circles
// sized by the height above the base. Both areas are measured from the written files: the KML
// polygon by the shoelace formula on a local plane, the preview by its covered pixels and the
// pixel size of its world file.
TEST(JobFootprints, KmlCoverageAndPreviewAgreeOnRealPhotos) {
  const fs::path folder = fs::path(TRV_SHARED_DATA_DIR) / "photos" / "h20t-m300-thermal";
  if (!fs::exists(folder)) GTEST_SKIP() << "shared data not present";
  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".JPG") photos.push_back(e.path());
  std::sort(photos.begin(), photos.end());
  ASSERT_EQ(photos.size(), 5u);
  std::vector<std::vector<std::uint8_t>> before;
  for (const auto& p : photos) before.push_back(test::read_file(p));

  // One exposure every 2 s, 7 m apart going north, as the drone flew them.
  const double lat0 = 51.36612, lon0 = 12.30895, h = 252.5;
  FlightResult r;
  r.name = "H20T";
  r.color = "#2563eb";
  for (int k = 0; k < 5; ++k) {
    EventSolution e;
    e.seq = k + 1;
    e.time_tow = 100.0 + 2.0 * k;
    e.lat = lat0 + 7.0 * k / 111'250.0;
    e.lon = lon0;
    e.height_ell = h;
    e.status = SolutionStatus::FIXED;
    r.events.push_back(e);
  }
  r.base_ecef = geodetic_to_ecef(lat0 * DEG2RAD, lon0 * DEG2RAD, h - 19.0);
  test::TempDir dir("kml_vs_preview");
  MultiJob job;
  job.flights.resize(1);
  job.flights[0].photos = photos;
  job.output_dir = dir.path();
  job.project_name = "H20T";
  const std::vector<FlightResult> results = {r};
  const std::vector<FlightReport> reports = {make_flight_report(r)};

  const auto preview = build_ortho_preview(reports, job.flights, dir.path() / ORTHO_PREVIEW_FILE_NAME);
  ASSERT_TRUE(preview);
  const fs::path kml = write_job_kml(job, results, Translator("en"));
  for (std::size_t i = 0; i < photos.size(); ++i) EXPECT_EQ(test::read_file(photos[i]), before[i]) << photos[i];

  // The preview: covered pixels (anything but the background colour) times the pixel area.
  const auto jpeg = test::read_file(*preview);
  tjhandle tj = tjInitDecompress();
  int w = 0, hgt = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &cs), 0);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * hgt * 3);
  ASSERT_EQ(tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), rgb.data(), w, w * 3, hgt, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  std::ifstream jgw(fs::path(*preview).replace_extension(".jgw"));
  double m_px = 0.0;
  ASSERT_TRUE(jgw >> m_px);
  long covered = 0;
  int c_min = w, c_max = -1, r_min = hgt, r_max = -1;
  for (int row = 0; row < hgt; ++row) {
    for (int col = 0; col < w; ++col) {
      const std::uint8_t* px = &rgb[(static_cast<std::size_t>(row) * w + col) * 3];
      if (std::abs(px[0] - 24) + std::abs(px[1] - 26) + std::abs(px[2] - 30) <= 30) continue;
      ++covered;
      c_min = std::min(c_min, col), c_max = std::max(c_max, col);
      r_min = std::min(r_min, row), r_max = std::max(r_max, row);
    }
  }
  const double preview_m2 = static_cast<double>(covered) * m_px * m_px;
  const double preview_we = (c_max - c_min + 1) * m_px, preview_sn = (r_max - r_min + 1) * m_px;

  // The KML: the coverage placemark's polygons on a local plane (metres per degree of the
  // ellipsoid at this latitude), and the hectares its name states.
  const std::string text = read_text(kml);
  std::smatch name;
  ASSERT_TRUE(std::regex_search(text, name, std::regex("<name>Estimated Orthomosaic Coverage — ([0-9.]+) ha</name>")))
      << "the footprint path";
  const auto placemark_end = text.find("</Placemark>", static_cast<std::size_t>(name.position(0)));
  const std::string coverage = text.substr(static_cast<std::size_t>(name.position(0)), placemark_end - name.position(0));
  constexpr double a = 6378137.0, e2 = 6.69437999014e-3;
  const double s = std::sin(lat0 * DEG2RAD), q = 1.0 - e2 * s * s;
  const double m_per_deg_lat = DEG2RAD * a * (1.0 - e2) / std::pow(q, 1.5);
  const double m_per_deg_lon = DEG2RAD * a / std::sqrt(q) * std::cos(lat0 * DEG2RAD);
  double kml_m2 = 0.0, x_min = 1e9, x_max = -1e9, y_min = 1e9, y_max = -1e9;
  int rings = 0;
  const std::regex coords_re("<coordinates>([^<]*)</coordinates>");
  for (auto it = std::sregex_iterator(coverage.begin(), coverage.end(), coords_re); it != std::sregex_iterator(); ++it) {
    std::vector<std::array<double, 2>> ring;
    std::istringstream in((*it)[1].str());
    std::string triple;
    while (in >> triple) {
      double lon = 0, lat = 0, alt = 0;
      ASSERT_EQ(std::sscanf(triple.c_str(), "%lf,%lf,%lf", &lon, &lat, &alt), 3) << triple;
      ring.push_back({(lon - lon0) * m_per_deg_lon, (lat - lat0) * m_per_deg_lat});
    }
    double twice = 0.0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
      twice += ring[k][0] * ring[k + 1][1] - ring[k + 1][0] * ring[k][1];
      x_min = std::min(x_min, ring[k][0]), x_max = std::max(x_max, ring[k][0]);
      y_min = std::min(y_min, ring[k][1]), y_max = std::max(y_max, ring[k][1]);
    }
    kml_m2 += twice / 2.0;  // holes run clockwise and subtract
    ++rings;
  }
  ASSERT_GE(rings, 1);
  EXPECT_NEAR(std::stod(name[1].str()), kml_m2 / 10'000.0, 0.005 + 1e-9) << "the name states the polygon's area";
  // A 640 x 512 frame behind 13.5 mm (58 mm equivalent) 71 m above the ground covers about
  // 44 x 35 m; five of them 7 m apart cover about 44 x 63 m. The KML raster (cells of an eighth
  // of the footprint radius) and its simplification stay within a few percent of that.
  EXPECT_GT(preview_m2, 2000.0);
  EXPECT_NEAR(kml_m2 / preview_m2, 1.0, 0.06) << "KML " << kml_m2 << " m², preview " << preview_m2 << " m²";
  EXPECT_NEAR(x_max - x_min, preview_we, 4.0);
  EXPECT_NEAR(y_max - y_min, preview_sn, 4.0);
}

}  // namespace
}  // namespace trv
