// A survey processed headless with an output system and EGM96 heights: the camera CSV's new
// columns, the track file in the system, the report line and the photos' EXIF altitude, each
// recomputed from the written files with independent tools (cs2cs for positions and heights,
// exiftool for the tags).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> v;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    try {
      v.push_back(std::stod(w));
    } catch (...) {
    }
  }
  return v;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProcessWithCrsAndGeoid, ExportsAgreeWithCs2csAndExiftool) {
  if (!have("cs2cs") || !have("exiftool")) GTEST_SKIP() << "cs2cs or exiftool missing";
  const fs::path work = fs::temp_directory_path() / fmt::format("trv_crs_job_{}", ::getpid());
  fs::remove_all(work);
  const fs::path survey = work / "survey";
  const fs::path out = work / "out";
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' >/dev/null 2>&1", TRV_DEMO_EXE, survey.string()).c_str()), 0);
  const std::string console = run(fmt::format("'{}' --process '{}' --out '{}' --crs EPSG:32635 --geoid egm96 2>&1",
                                              TRV_TREVANA_EXE, survey.string(), out.string()));
  ASSERT_NE(console.find("crs: EPSG:32635 WGS 84 / UTM zone 35N"), std::string::npos) << console;
  ASSERT_NE(console.find("geoid: EGM96"), std::string::npos) << console;

  // The cameras CSV: WGS 84 columns, then the system's axes and its code.
  const fs::path csv = out / "flight_1" / "flight_1_cameras.csv";
  std::ifstream in(csv);
  std::string header;
  ASSERT_TRUE(std::getline(in, header)) << csv;
  const auto cols = split(header, ',');
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < cols.size(); ++i) at[cols[i]] = i;
  for (const char* c : {"photo", "latitude_deg", "longitude_deg", "ellipsoidal_height_m", "orthometric_height_m",
                        "easting_m", "northing_m", "crs"}) {
    ASSERT_TRUE(at.count(c)) << header;
  }
  EXPECT_EQ(cols.back(), "crs");
  int rows = 0, photos = 0;
  std::string line;
  while (std::getline(in, line) && rows < 12) {
    const auto f = split(line, ',');
    ASSERT_EQ(f.size(), cols.size()) << line;
    ++rows;
    EXPECT_EQ(f[at["crs"]], "EPSG:32635");
    const std::string lat = f[at["latitude_deg"]], lon = f[at["longitude_deg"]], h = f[at["ellipsoidal_height_m"]];
    const auto grid =
        numbers(run(fmt::format("echo '{} {} {}' | cs2cs -f %.6f EPSG:4979 EPSG:32635", lat, lon, h)));
    const auto geoid =
        numbers(run(fmt::format("echo '{} {} {}' | cs2cs -f %.6f EPSG:4979 EPSG:4326+5773", lat, lon, h)));
    ASSERT_EQ(grid.size(), 3u);
    ASSERT_EQ(geoid.size(), 3u);
    EXPECT_NEAR(std::stod(f[at["easting_m"]]), grid[0], 0.001);
    EXPECT_NEAR(std::stod(f[at["northing_m"]]), grid[1], 0.001);
    ASSERT_FALSE(f[at["orthometric_height_m"]].empty());
    const double ortho = std::stod(f[at["orthometric_height_m"]]);
    EXPECT_NEAR(ortho, geoid[2], 0.001);
    EXPECT_GT(std::abs(ortho - std::stod(h)), 10.0);  // EGM96 N here is about 36 m

    // The photo's EXIF altitude is the orthometric height; the XMP keeps the ellipsoidal one.
    const std::string photo = f[at["photo"]];
    if (photo.empty()) continue;
    const fs::path copy = out / "flight_1" / photo;
    const auto tags = numbers(run(fmt::format(
        "exiftool -n -s3 -EXIF:GPSAltitude -EXIF:GPSAltitudeRef -XMP-exif:GPSAltitude '{}'", copy.string())));
    ASSERT_EQ(tags.size(), 3u) << copy;
    EXPECT_NEAR(tags[1] == 1 ? -tags[0] : tags[0], ortho, 0.00011);
    EXPECT_NEAR(tags[2], std::abs(std::stod(h)), 0.00011);
    // The product's TG20 height attribute stays empty: this height is an EGM96 one.
    const std::string tg20 = run(fmt::format("exiftool -s3 -XMP:OrthometricHeightTG20 '{}'", copy.string()));
    EXPECT_TRUE(numbers(tg20).empty()) << tg20;
    ++photos;
  }
  EXPECT_GT(rows, 3);
  EXPECT_GT(photos, 0);

  // The track in the system beside the WGS 84 one, its heights orthometric.
  const fs::path track = out / "flight_1" / "flight_1_EPSG32635.pos";
  ASSERT_TRUE(fs::exists(out / "flight_1" / "flight_1.pos"));
  const std::string text = slurp(track);
  ASSERT_NE(text.find("% crs       : EPSG:32635 WGS 84 / UTM zone 35N"), std::string::npos) << track;
  ASSERT_NE(text.find("orthometric above EGM96"), std::string::npos);
  std::istringstream lines(text);
  int epochs = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '%') continue;
    const auto v = numbers(line);
    ASSERT_GE(v.size(), 6u) << line;
    if (++epochs > 3) continue;
    // Recompute from the grid values: back to WGS 84 with cs2cs, then the geoid height there.
    const auto geo = numbers(run(fmt::format("echo '{:.4f} {:.4f} {:.4f}' | cs2cs -f %.10f EPSG:32635 EPSG:4326", v[2],
                                             v[3], v[5])));
    ASSERT_GE(geo.size(), 2u);
    const auto h = numbers(run(
        fmt::format("echo '{:.10f} {:.10f} {:.4f}' | cs2cs -f %.6f EPSG:4979 EPSG:4326+5773", geo[0], geo[1], v[5])));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_NEAR(v[4], h[2], 0.001) << line;
  }
  EXPECT_GT(epochs, 100);

  // The report names the system and the geoid.
  std::string report;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".html") report = slurp(e.path());
  }
  EXPECT_NE(report.find("EPSG:32635 \u2014 WGS 84 / UTM zone 35N"), std::string::npos);
  EXPECT_NE(report.find("EGM96"), std::string::npos);
  fs::remove_all(work);
}

}  // namespace
