// The KML coverage stage of the job: written after the report when asked for, on the
// footprint path when the photos' camera is known, on the position path otherwise, never over
// an earlier file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "i18n/translator.h"
#include "pipeline/kml_export.h"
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

}  // namespace
}  // namespace trv
