// Report inputs: the field-by-field copy from a flight result and the all-or-nothing rule of
// the KML footprint circles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/constants.h"
#include "report/inputs.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Shaped like the pipeline's flight result: optional counts, no LiDAR list.
struct ResultWithoutLidar {
  // The numbers and strings differ from field to field, so a copy that mixes up two fields of the
  // same type fails the comparison.
  std::string name = "F1", color = "#14b8a6";
  std::vector<SolutionEpoch> solutions = {SolutionEpoch::make(GPSTime::from_week_tow(2422, 1.0), Vec3(1, 2, 3),
                                                              SolutionStatus::FLOAT)};
  std::vector<EventSolution> events = std::vector<EventSolution>(2);
  std::optional<StatusCounts> counts;
  Vec3 base_ecef = Vec3(4, 5, 6);
  std::optional<double> base_ortho = 80.5;
  std::string base_marker_name = "BASE", base_receiver = "RX", base_antenna = "ANT", base_file = "BASE.26O";
  double base_antenna_height = 1.8, airborne_min = 12.5, logging_min = 15.0, baseline_m = 640.0;
  // One optional is filled and the other left empty, which checks that both states survive the
  // copy.
  std::optional<double> fwd_overlap = 0.8, side_overlap;
  double mean_agl = 99.0, mean_pdop = 1.7;
  std::optional<Diagnostics> diagnostics = Diagnostics{};
};

// Adds the LiDAR list, so the same conversion is run on a result type with that member and on one
// without it.
struct ResultWithLidar : ResultWithoutLidar {
  std::vector<LidarSummary> lidar = {failed("SET_L", "too few epochs")};

  static LidarSummary failed(const char* stem, const char* error) {
    LidarSummary s;
    s.stem = stem;
    s.error = error;
    return s;
  }
};

TEST(MakeFlightReport, CopiesEveryField) {
  ResultWithoutLidar r;
  const FlightReport a = make_flight_report(r);
  EXPECT_EQ(a.name, "F1");
  EXPECT_EQ(a.color, "#14b8a6");
  ASSERT_EQ(a.solutions.size(), 1u);
  EXPECT_EQ(a.solutions[0].status, SolutionStatus::FLOAT);
  EXPECT_EQ(a.events.size(), 2u);
  EXPECT_EQ(a.counts, StatusCounts{});  // absent counts: all zero
  EXPECT_EQ(a.base_ecef, Vec3(4, 5, 6));
  EXPECT_EQ(a.base_ortho, 80.5);
  // Joining the four strings checks them together; swapping any two would change the result.
  EXPECT_EQ(a.base_marker_name + a.base_receiver + a.base_antenna + a.base_file, "BASERXANTBASE.26O");
  EXPECT_EQ(a.base_antenna_height, 1.8);
  EXPECT_EQ(a.airborne_min, 12.5);
  EXPECT_EQ(a.logging_min, 15.0);
  EXPECT_EQ(a.baseline_m, 640.0);
  EXPECT_EQ(a.fwd_overlap, 0.8);
  EXPECT_FALSE(a.side_overlap);
  EXPECT_EQ(a.mean_agl, 99.0);
  EXPECT_EQ(a.mean_pdop, 1.7);
  EXPECT_TRUE(a.diagnostics);
  EXPECT_TRUE(a.lidar.empty());

  ResultWithLidar rl;
  // The four counts add up to 5 + 4 + 3 + 2 = 14, the total expected below.
  rl.counts = StatusCounts{{5, 4, 3, 2}};
  const std::vector<ResultWithLidar> list = {rl, rl};
  const auto reports = build_report_inputs(std::span<const ResultWithLidar>(list));
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].counts.total(), 14);
  ASSERT_EQ(reports[1].lidar.size(), 1u);
  EXPECT_EQ(reports[1].lidar[0].error, "too few epochs");
}

// Every test gets its own directory with a one-byte photo. Its content does not matter, because
// the sizer used here looks at the file name alone.
class Footprints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("trv_footprints_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "a.jpg") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // All events share one position and differ in status alone. The base height of 120 m goes
  // through ECEF, so the sizer receives it with a tiny rounding error.
  FlightReport flight(const char* name, std::vector<SolutionStatus> statuses) {
    FlightReport f;
    f.name = name;
    f.base_ecef = geodetic_to_ecef(39.0 * DEG2RAD, 27.0 * DEG2RAD, 120.0);
    for (auto s : statuses) {
      EventSolution e;
      e.status = s;
      e.lat = 39.0;
      e.lon = 27.0;
      f.events.push_back(e);
    }
    return f;
  }

  fs::path dir_;
};

TEST_F(Footprints, AllFlightsOrNone) {
  using S = SolutionStatus;
  std::vector<double> heights_seen;
  std::size_t events_seen = 0;
  // Stands in for the camera lookup: one 50 m circle per event, or no value for the file that
  // plays the unknown camera. It records its calls through references, so the recorded heights
  // must be cleared before each case.
  const FootprintSizer sizer = [&](const fs::path& photo, std::span<const EventSolution> ev, double base_h)
      -> std::optional<std::vector<FootprintCircle>> {
    if (photo.filename() == "unknown.jpg") return std::nullopt;
    heights_seen.push_back(base_h);
    events_seen += ev.size();
    std::vector<FootprintCircle> c;
    for (const auto& e : ev) c.push_back({e.lat, e.lon, 50.0});
    return c;
  };
  // The second path is never created, so it plays a photo that has been moved or deleted.
  const fs::path real = dir_ / "a.jpg", missing = dir_ / "gone.jpg";
  std::ofstream(dir_ / "unknown.jpg") << "x";

  struct Case {
    const char* name;
    std::vector<FlightReport> flights;
    std::vector<std::vector<fs::path>> photos;
    bool sizer;
    // No value means there is no footprint result at all, which is different from an empty map.
    std::optional<std::size_t> flights_out;
  };
  // In the first row flight A lists the missing photo first, so the search has to go on to the
  // next one that exists. In the "photos gone" and "camera unknown" rows flight A alone would
  // succeed, but the failure of flight B discards the whole result.
  const Case cases[] = {
      {"two flights", {flight("A", {S::FIXED, S::NONE}), flight("B", {S::FLOAT})}, {{missing, real}, {real}}, true, 2},
      {"flight without events skipped", {flight("A", {S::FIXED}), flight("B", {})}, {{real}, {}}, true, 1},
      {"no sizer in this build", {flight("A", {S::FIXED})}, {{real}}, false, std::nullopt},
      {"photos gone", {flight("A", {S::FIXED}), flight("B", {S::FIXED})}, {{real}, {missing}}, true, std::nullopt},
      {"camera unknown", {flight("A", {S::FIXED}), flight("B", {S::FIXED})}, {{real}, {dir_ / "unknown.jpg"}}, true,
       std::nullopt},
      {"no solved event", {flight("A", {S::NONE})}, {{real}}, true, std::nullopt},
      {"no flight with events", {flight("A", {})}, {{real}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    heights_seen.clear();
    events_seen = 0;
    // An empty function object plays the build that has no sizer.
    const auto out = kml_footprints(c.flights, c.photos, c.sizer ? sizer : FootprintSizer{});
    ASSERT_EQ(out.has_value(), c.flights_out.has_value()) << c.name;
    if (!out) continue;
    EXPECT_EQ(out->size(), *c.flights_out) << c.name;
    for (double h : heights_seen) EXPECT_NEAR(h, 120.0, 1e-6) << c.name;
  }
  // Only solved events reach the sizer.
  const auto two = kml_footprints(cases[0].flights, cases[0].photos, sizer);
  // This must hold before the map is read, since an empty optional has nothing to look up.
  ASSERT_TRUE(two);
  // Flight A has a fixed event and one without a solution, so a single circle remains.
  EXPECT_EQ(two->at("A").size(), 1u);
  EXPECT_EQ(two->at("B").size(), 1u);
}

}  // namespace
}  // namespace trv
