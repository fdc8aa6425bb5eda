/*
 * Writes track and camera files from solved flights, reads them back with small parsers that share
 * nothing with the writer, and compares the numbers with the solutions in memory. Two shared
 * checks carry most tests: one walks a track file beside its epochs, the other walks the camera
 * CSV beside its events, both skipping unsolved entries while the file's own line counter stands
 * still. The data come first from a hand-made flight with known oddities, then from a full
 * pipeline run on a synthetic scenario. Tolerances follow the printed decimals, about half a unit
 * of the last digit. Two tests run the export twice into one folder, so the first files' text is
 * captured before the second run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/coords.h"
#include "i18n/translator.h"
#include "pipeline/exports.h"
#include "pipeline/pipeline.h"
#include "synthetic/scenario.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

// Radians per degree. Events carry latitude and longitude in degrees, while the coordinate
// functions used here take radians.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// Binary mode keeps the bytes as written, so two files can be compared exactly. A file that cannot
// be opened yields an empty string, which callers notice as missing lines or rows rather than as
// an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One epoch line of a track file, read back independently of the writer.
struct PosLine {
  int week = 0;
  double sow = 0.0;
  Vec3 x = Vec3::Zero();
  // Quality is the number q_of gives for a status; sd below is along the ECEF axes, not
  // east/north/up.
  int q = 0, ns = 0;
  Vec3 sd = Vec3::Zero();
};

// Lines starting with % go to header if the caller passed one; whatever remains must be an epoch
// line, so even a blank line counts as a failure.
std::vector<PosLine> read_pos(const fs::path& p, std::vector<std::string>* header = nullptr) {
  std::vector<PosLine> out;
  std::istringstream in(read_text(p));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("%")) {
      if (header) header->push_back(line);
      continue;
    }
    PosLine l;
    std::istringstream f(line);
    f >> l.week >> l.sow >> l.x[0] >> l.x[1] >> l.x[2] >> l.q >> l.ns >> l.sd[0] >> l.sd[1] >> l.sd[2];
    // The stream must be good after ten fields and hold nothing but white space after them, so
    // both a missing and an extra column fail. The state is tested before skipping white space,
    // because std::ws on a stream already at its end may set the fail bit. EXPECT is needed here:
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(f && (f >> std::ws).eof()) << p << ": " << line;
    out.push_back(l);
  }
  return out;
}

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  // Starting with one row of one empty field means rows.back().back() exists from the first
  // character on.
  std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote has to be tested before a single one, or the first of the pair would end
      // the field. Inside quotes, "a""b" gives a"b: the pair adds one quote and the extra ++i
      // skips its second half.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        rows.back().back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        rows.back().back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().emplace_back();
    } else if (c == '\n') {
      // The new row again starts with one empty field, ready for the next character.
      rows.emplace_back(1);
    } else {
      rows.back().back() += c;
    }
  }
  // A final line break opens a row that nothing fills: "a,b\n" gives {a, b} and {""}, and the
  // second is dropped here. Empty text ends with no rows at all, which expect_cameras rejects.
  if (rows.back().size() == 1 && rows.back()[0].empty()) rows.pop_back();
  return rows;
}

// RTKLIB as witness: pos2kml converts a track file to GPX (lat, lon, ellipsoidal height, GPST).
struct GpxPoint {
  double lat = 0, lon = 0, ele = 0;
  std::string time, fix;
};

// The shell's command -v exits with 0 only when it finds the program.
bool have_pos2kml() { return std::system("command -v pos2kml >/dev/null 2>&1") == 0; }

// The GPX goes beside the track (A.pos gives A.witness.gpx) and is removed once read, so it does
// not stay among the exports.
std::vector<GpxPoint> rtklib_gpx(const fs::path& pos) {
  const fs::path gpx = fs::path(pos).replace_extension(".witness.gpx");
  const std::string cmd = "pos2kml -gpx -a -tg -o '" + gpx.string() + "' '" + pos.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string text = read_text(gpx);
  fs::remove(gpx);
  std::vector<GpxPoint> out;
  // Groups 1 to 5 are latitude, longitude, height, time and fix; the geoid height is matched but
  // not captured, since it may be absent. The raw string needs its own delimiter because the
  // pattern itself contains )". A waypoint of another shape is skipped, so callers must compare
  // the number of points.
  const std::regex wpt(R"re(<wpt lat="([^"]+)" lon="([^"]+)">\s*<ele>([^<]+)</ele>\s*<time>([^<]+)</time>\s*(?:<geoidheight>[^<]*</geoidheight>\s*)?<fix>([^<]+)</fix>)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), wpt); it != std::sregex_iterator(); ++it) {
    out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4], (*it)[5]});
  }
  return out;
}

// RTKLIB's quality numbers: 1 fixed, 2 float, 5 single. NONE maps to 0. The first test also uses
// the result as an index into its list of GPX fix names.
int q_of(SolutionStatus s) {
  return s == SolutionStatus::FIXED ? 1 : s == SolutionStatus::FLOAT ? 2 : s == SolutionStatus::SINGLE ? 5 : 0;
}

// Every usable epoch of `sols` is one line of the file, in order, with its own values.
void expect_track(const fs::path& p, const std::vector<SolutionEpoch>& sols) {
  const std::vector<PosLine> lines = read_pos(p);
  std::size_t k = 0;
  for (const SolutionEpoch& s : sols) {
    if (s.status == SolutionStatus::NONE) continue;
    // Stops before reading past the last line if the file is short. ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_LT(k, lines.size()) << p;
    const PosLine& l = lines[k++];
    EXPECT_EQ(l.week, s.time.week) << p << " epoch " << k;
    EXPECT_NEAR(l.sow, s.time.tow, 5e-4);  // 3 decimals
    EXPECT_LT((l.x - s.position).cwiseAbs().maxCoeff(), 5.1e-5) << p << " epoch " << k;  // 4 decimals
    EXPECT_EQ(l.q, q_of(s.status));
    EXPECT_EQ(l.ns, s.nsats);
    // Sigmas along the ECEF axes: the east/north/up variances spread over x, y, z by the
    // local axes' direction cosines.
    const Geodetic g = ecef_to_geodetic(s.position);
    // With sl, cl, so, co the local axes in ECEF are east (-so, co, 0), north (-sl co, -sl so, cl)
    // and up (cl co, cl so, sl).
    const double sl = std::sin(g.lat), cl = std::cos(g.lat), so = std::sin(g.lon), co = std::cos(g.lon);
    const Vec3 ve = s.std_enu.cwiseAbs2();
    // Each ECEF variance is the sum of the local variances times the squared component of their
    // axis. At latitude 0 and longitude 0, x is up, y is east and z is north, so the result is
    // (sd_u, sd_e, sd_n).
    const Vec3 want(std::sqrt(ve[0] * so * so + ve[1] * sl * sl * co * co + ve[2] * cl * cl * co * co),
                    std::sqrt(ve[0] * co * co + ve[1] * sl * sl * so * so + ve[2] * cl * cl * so * so),
                    std::sqrt(ve[1] * cl * cl + ve[2] * sl * sl));
    EXPECT_LT((l.sd - want).cwiseAbs().maxCoeff(), 5.1e-5) << p << " epoch " << k;
    // A rotation keeps the sum of the variances. The largest sigmas used by hand_flight, 0.21,
    // 0.18 and 0.43, sum to 0.2614 when squared; rounding each axis to 4 decimals shifts that by
    // less than 1e-4.
    EXPECT_NEAR(l.sd.squaredNorm(), s.std_enu.squaredNorm(), 2e-4);  // the total variance is kept
  }
  // Catches surplus lines, such as an unsolved epoch that was written after all.
  EXPECT_EQ(k, lines.size()) << p;
}

// The CSV rows after the header, checked against the events they came from. With `tm3_zone`
// the file must also hold the TM3 grid coordinates of that zone (northing first, as the TUREF
// grids define their axes), recomputed with the TM3 series of core/coords.
void expect_cameras(const fs::path& p, const std::vector<EventSolution>& events,
                    const std::vector<std::string>& photo_names, const std::vector<int>& weeks,
                    std::optional<int> tm3_zone = std::nullopt) {
  const auto rows = parse_csv(read_text(p));
  ASSERT_FALSE(rows.empty());
  std::string header;
  // Joins the parsed fields with commas again so the header can be compared as one string.
  for (const auto& f : rows[0]) header += (header.empty() ? "" : ",") + f;
  EXPECT_EQ(header, std::string(CAMERAS_CSV_HEADER) + (tm3_zone ? ",northing_m,easting_m,crs" : ""));
  // Two counters: r walks the file's rows from the one after the header, i walks the events. An
  // unsolved event moves only i, so photo_names and weeks need an entry for it too.
  std::size_t r = 1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const EventSolution& e = events[i];
    if (e.status == SolutionStatus::NONE) continue;
    ASSERT_LT(r, rows.size());
    const auto& f = rows[r++];
    // Twelve base columns, plus northing, easting and CRS with a zone. ASSERT protects the indexed
    // reads below.
    ASSERT_EQ(f.size(), tm3_zone ? 15u : 12u) << "row " << r;
    if (tm3_zone) {
      const GridPoint g = geodetic_to_tm3(e.lat * kDeg, e.lon * kDeg, *tm3_zone);
      EXPECT_NEAR(std::stod(f[12]), g.northing, 1.5e-4);  // 4 decimals, the series within 0.1 mm
      EXPECT_NEAR(std::stod(f[13]), g.easting, 1.5e-4);
      // Zones are 3 degrees apart with consecutive codes: 27 gives 5253, 30 gives 5254.
      EXPECT_EQ(f[14], "EPSG:" + std::to_string(5253 + (*tm3_zone - 27) / 3));
    }
    EXPECT_EQ(std::stoi(f[0]), e.seq);
    EXPECT_EQ(f[1], photo_names[i]);
    EXPECT_EQ(std::stoi(f[2]), weeks[i]);
    EXPECT_NEAR(std::stod(f[3]), e.time_tow, 5e-7);
    EXPECT_NEAR(std::stod(f[4]), e.lat, 5.1e-10);  // 9 decimals
    EXPECT_NEAR(std::stod(f[5]), e.lon, 5.1e-10);
    EXPECT_NEAR(std::stod(f[6]), e.height_ell, 5.1e-5);
    // Without a geoid height the field must be empty, not zero. The emptiness check comes before
    // std::stod, which throws on an empty string.
    if (e.height_ortho) {
      ASSERT_FALSE(f[7].empty());
      EXPECT_NEAR(std::stod(f[7]), *e.height_ortho, 5.1e-5);
    } else {
      EXPECT_EQ(f[7], "");
    }
    EXPECT_EQ(f[8], e.status_text());
    EXPECT_NEAR(std::stod(f[9]), e.sigma_e, 5.1e-5);
    EXPECT_NEAR(std::stod(f[10]), e.sigma_n, 5.1e-5);
    EXPECT_NEAR(std::stod(f[11]), e.sigma_v, 5.1e-5);
  }
  EXPECT_EQ(r, rows.size());
}

// ---------------------------------------------------------------------------------------------
// The writer on a hand-made flight crossing the end of GPS week 2331.

struct HandFlight {
  // The three lists run in step, index i being the same epoch in each; names and weeks below run
  // in step with events in the same way.
  std::vector<SolutionEpoch> merged, forward, backward;
  std::vector<EventSolution> events;
  std::vector<PhotoEvent> photos;
  std::vector<std::string> names;  // expected photo column per event
  std::vector<int> weeks;          // expected GPS week per event
};

// Builds twelve epochs 0.2 s apart and five events with their expected photo names and weeks. The
// positions move by tiny steps in latitude, longitude and height, so a swapped or repeated epoch
// shows up.
HandFlight hand_flight() {
  HandFlight h;
  const double lat0 = 39.9 * kDeg, lon0 = 32.8 * kDeg;
  for (int i = 0; i < 12; ++i) {
    const GPSTime t = GPSTime::from_week_tow(2331, 604799.0 + 0.2 * i);  // epoch 5 is week 2332, 0.0 s
    const Vec3 x = geodetic_to_ecef(lat0 + 1e-6 * i, lon0 + 2e-6 * i, 950.0 + 0.1 * i);
    // Forward converges from float; backward holds a wrong fix 0.3 m off at epoch 8; epoch 10
    // was unsolved in both; epoch 11 only has a code solution.
    SolutionStatus fs_ = i < 4 ? SolutionStatus::FLOAT : SolutionStatus::FIXED;
    SolutionStatus bs = SolutionStatus::FIXED;
    // The overrides for epochs 10 and 11 must follow the defaults above, which would otherwise
    // mark both epochs as fixed.
    if (i == 10) fs_ = bs = SolutionStatus::NONE;
    if (i == 11) fs_ = bs = SolutionStatus::SINGLE;
    const Vec3 sd_f = i < 4 ? Vec3(0.21, 0.18, 0.43) : Vec3(0.008, 0.009, 0.017);
    // The float start is 0.12 m off along z and has large sigmas; the unsolved epoch gets a zero
    // position, which must not reach a file.
    h.forward.push_back(SolutionEpoch::make(t, i == 10 ? Vec3(Vec3::Zero()) : Vec3(x + Vec3(0.0, 0.0, i < 4 ? 0.12 : 0.0)), fs_,
                                            9 + i % 3, 2.0, sd_f));
    h.backward.push_back(SolutionEpoch::make(t, i == 10 ? Vec3(Vec3::Zero()) : Vec3(x + Vec3(i == 8 ? 0.3 : 0.0, 0.0, 0.0)), bs,
                                             8 + i % 2, 3.0, Vec3(0.0071, 0.0082, 0.0153)));
    // Merged takes backward for epochs 0 to 3, where forward is still float, and forward
    // afterwards. It is therefore fixed from the start and avoids the wrong backward fix at epoch
    // 8.
    h.merged.push_back(i < 4 ? h.backward.back() : h.forward.back());
  }
  // The events share position and sigmas and differ only in number, time, status and orthometric
  // height. The position has more decimals than the CSV prints, so rounding is exercised.
  auto event = [](int seq, double tow, SolutionStatus s, std::optional<double> ortho) {
    EventSolution e;
    e.seq = seq;
    e.time_tow = tow;
    e.lat = 39.9000012345678;
    e.lon = 32.8000098765432;
    e.height_ell = 951.23456;
    e.height_ortho = ortho;
    e.status = s;
    e.sigma_e = 0.00812;
    e.sigma_n = 0.00934;
    e.sigma_v = 0.01777;
    e.sigma_h = std::hypot(e.sigma_e, e.sigma_n);
    return e;
  };
  // Events carry only a time of week, so the week column must be worked out: 604799.123456 belongs
  // to 2331, while 0.4 already belongs to 2332.
  h.events = {event(1, 604799.123456, SolutionStatus::FLOAT, 914.1234),
              event(2, 0.4, SolutionStatus::FIXED, std::nullopt),
              event(2, 0.8, SolutionStatus::FIXED, 915.5),  // a second trigger file repeating seq 2
              event(4, 1.3, SolutionStatus::NONE, std::nullopt),
              event(5, 1.1, SolutionStatus::SINGLE, std::nullopt)};
  h.weeks = {2331, 2332, 2332, 2332, 2332};
  // The third event repeats seq 2 but has no photo, so matching by number alone would give it the
  // second event's name. The fourth is unsolved and its entry is not compared. The second name
  // needs CSV quoting, the last is not ASCII.
  h.names = {"DJI_0001.JPG", "DJI, \"best\" 0002.JPG", "", "", "Çekim_ğ.JPG"};
  h.photos = {{"/out/A/DJI_0001.JPG", h.events[0]},
              {"/out/A/DJI, \"best\" 0002.JPG", h.events[1]},
              {"/out/A/DJI_0004.JPG", h.events[3]},  // cannot happen (unsolved events are not tagged) but must not show
              {"/out/ayiklanan/A/Çekim_ğ.JPG", h.events[4]}};
  return h;
}

TEST(FlightExports, TracksAndCamerasRoundTripAndNeverOverwrite) {
  test::TempDir dir("exports");
  const fs::path out = dir / "A";
  const HandFlight h = hand_flight();
  const FlightPasses passes{solution_arrays(h.forward), solution_arrays(h.backward)};

  const auto written = write_flight_exports(out, "A", h.merged, &passes, h.events, h.photos);
  const std::vector<fs::path> expected = {out / "A.pos", out / "A_forward.pos", out / "A_backward.pos",
                                          out / "A_cameras.csv"};
  ASSERT_EQ(written, expected);

  std::vector<std::string> header;
  read_pos(out / "A.pos", &header);
  ASSERT_EQ(header.size(), 5u);
  EXPECT_NE(header[1].find("forward+backward merged"), std::string::npos);
  EXPECT_NE(header[4].find("x-ecef(m)"), std::string::npos);
  expect_track(out / "A.pos", h.merged);
  expect_track(out / "A_forward.pos", h.forward);
  expect_track(out / "A_backward.pos", h.backward);
  // The passes stay visible where they differ: the float start and the wrong backward fix.
  const auto m = read_pos(out / "A.pos"), f = read_pos(out / "A_forward.pos"), b = read_pos(out / "A_backward.pos");
  ASSERT_EQ(m.size(), 11u);
  EXPECT_EQ(f[0].q, 2);
  EXPECT_EQ(m[0].q, 1);
  EXPECT_NEAR(b[8].x.x() - m[8].x.x(), 0.3, 1e-3);
  expect_cameras(out / "A_cameras.csv", h.events, h.names, h.weeks);

  if (have_pos2kml()) {
    const auto pts = rtklib_gpx(out / "A.pos");
    ASSERT_EQ(pts.size(), m.size());
    // Indexed by q_of: 1 is "fix", 2 is "float", 5 is "3d". The blanks are numbers a solved epoch
    // does not produce.
    const std::vector<std::string> fix = {"", "fix", "float", "", "", "3d"};
    std::size_t k = 0;
    for (const SolutionEpoch& s : h.merged) {
      if (s.status == SolutionStatus::NONE) continue;
      const Geodetic g = ecef_to_geodetic(s.position);
      // 2e-9 degrees of latitude is about 0.2 mm on the ground.
      EXPECT_NEAR(pts[k].lat, g.lat_deg(), 2e-9) << k;
      EXPECT_NEAR(pts[k].lon, g.lon_deg(), 2e-9) << k;
      EXPECT_NEAR(pts[k].ele, g.height, 2e-4) << k;
      EXPECT_EQ(pts[k].fix, fix[static_cast<std::size_t>(q_of(s.status))]) << k;
      ++k;
    }
    // The first 19 characters are date and time to whole seconds, leaving out whatever follows.
    EXPECT_EQ(pts[0].time.substr(0, 19), "2024-09-14T23:59:59");  // GPST of week 2331, 604799 s
    EXPECT_EQ(pts[5].time.substr(0, 19), "2024-09-15T00:00:00");
  } else {
    GTEST_LOG_(INFO) << "pos2kml not installed: RTKLIB witness skipped";
  }

  // A second run into the same folder numbers every file and leaves the first ones alone.
  const std::string first_csv = read_text(out / "A_cameras.csv");
  const std::string first_pos = read_text(out / "A.pos");
  // Passes the forward track as the merged one, no passes, one event and no photos, so the second
  // set differs in content and an overwrite would show in the comparisons below.
  const auto again = write_flight_exports(out, "A", h.forward, nullptr, {h.events[0]}, {});
  const std::vector<fs::path> expected2 = {out / "A_2.pos", out / "A_cameras_2.csv"};
  EXPECT_EQ(again, expected2);
  EXPECT_EQ(read_text(out / "A_cameras.csv"), first_csv);
  EXPECT_EQ(read_text(out / "A.pos"), first_pos);
  expect_track(out / "A_2.pos", h.forward);
  expect_cameras(out / "A_cameras_2.csv", {h.events[0]}, {""}, {2331});
}

TEST(FlightExports, WritesOnlyWhatTheFlightHas) {
  const HandFlight h = hand_flight();
  // Positions stay in place and only the status is cleared, so it is the status that must keep
  // these epochs out.
  std::vector<SolutionEpoch> unsolved = h.merged;
  for (auto& s : unsolved) s.status = SolutionStatus::NONE;
  const FlightPasses passes{solution_arrays(h.forward), solution_arrays(h.backward)};
  // Present but empty passes must produce no pass files, unlike the null pointer in the last case.
  const FlightPasses empty_passes{};
  struct Case {
    const char* name;
    const std::vector<SolutionEpoch>* merged;
    const FlightPasses* passes;
    bool events;
    std::vector<std::string> files;
  };
  // The cases point at the locals above instead of copying them, so those must outlive the loop.
  const std::vector<Case> cases = {
      {"no trigger file: tracks only", &h.merged, &passes, false, {"F.pos", "F_forward.pos", "F_backward.pos"}},
      {"passes not carried", &h.merged, &empty_passes, true, {"F.pos", "F_cameras.csv"}},
      {"nothing solved: nothing written, no folder", &unsolved, nullptr, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("exports_only");
    const fs::path out = dir / "flat";
    const auto written = write_flight_exports(out, "F", *c.merged, c.passes,
                                              c.events ? h.events : std::vector<EventSolution>{}, {});
    std::vector<std::string> names;
    for (const auto& p : written) {
      EXPECT_EQ(p.parent_path(), out);
      names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, c.files);
    // The folder may exist only when something was written into it. Each case has its own
    // temporary directory, so none sees another's folder.
    EXPECT_EQ(fs::exists(out), !c.files.empty());
  }
}

TEST(FlightExports, PassesSurviveTheProcessBoundary) {
  const HandFlight h = hand_flight();
  detail::SolveOutput out;
  out.index = 1;
  out.result.solutions = h.merged;
  out.passes = {solution_arrays(h.forward), solution_arrays(h.backward)};
  const detail::SolveOutput back = detail::decode_solve_output(detail::encode_solve_output(out));
  // Pairs of pointers let one loop body compare both passes without copying their arrays.
  for (const auto& [a, b] : {std::pair{&out.passes.forward, &back.passes.forward},
                             std::pair{&out.passes.backward, &back.passes.backward}}) {
    // Compared without tolerance: the encoding must bring the numbers back exactly, not just to
    // printing precision.
    EXPECT_EQ(b->t, a->t);
    EXPECT_EQ(b->ecef, a->ecef);
    EXPECT_EQ(b->status, a->status);
    EXPECT_EQ(b->std_enu, a->std_enu);
    EXPECT_EQ(b->nsats, a->nsats);
  }
  EXPECT_EQ(back.result.solutions.size(), h.merged.size());
}

TEST(FlightExports, CsvFieldsQuoteOnlyWhenNeeded) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{{"plain", "DJI_0001.JPG", "DJI_0001.JPG"},
                                        {"comma", "a,b.jpg", "\"a,b.jpg\""},
                                        {"quote", "a\"b.jpg", "\"a\"\"b.jpg\""},
                                        {"line break", "a\nb.jpg", "\"a\nb.jpg\""},
                                        {"empty", "", ""}}) {
    // For example a"b.jpg becomes "a""b.jpg": the inner quote is doubled and the whole is wrapped.
    // An empty name stays empty, without quotes.
    EXPECT_EQ(detail::_csv_field(c.in), c.out) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The pipeline writes the exports beside the tagged photos, numbered on a second run.

TEST(FlightExports, PipelineWritesThemBesideTheTaggedPhotos) {
  test::TempDir dir("exports_pipeline");
  const synthetic::Scenario sc = synthetic::generate(dir / "flight");
  FlightSpec a;
  a.name = "A";
  a.rover_obs = sc.folder / "ROVER.obs";
  a.base_obs = sc.folder / "BASE.obs";
  a.mrk_files = {sc.folder / "FLIGHT_Timestamp.MRK"};
  a.base_marker_ecef = sc.base_pos;
  // As many photos as events: paired in time order.
  for (std::size_t i = 1; i <= sc.events.size(); ++i) {
    test::JpegFixture jf;
    // The seconds are the photo's number, padded to two digits, so capture times rise with the
    // index. This gives a valid time only up to 59 events.
    jf.date_time_original = "2026:06:07 05:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // Starting from 1000 keeps the numbers four digits wide, so sorting by name gives the same
    // order as sorting by time.
    const fs::path p = dir / "photos" / ("DJI_" + std::to_string(1000 + i) + ".JPG");
    fs::create_directories(p.parent_path());
    test::write_file(p, test::make_jpeg(jf));
    a.photos.push_back(p);
  }
  MultiJob job;
  job.flights = {a};
  job.nav_files = {sc.folder / "BRDC.nav"};
  job.output_dir = dir / "out";
  job.engine.systems = "G";
  job.ortho_preview = false;
  Translator tr("en");
  const MultiResult r1 = run_pipeline(job, tr);
  ASSERT_EQ(r1.flights.size(), 1u);
  const FlightResult& f = r1.flights[0];
  const fs::path out = dir / "out" / "A";
  // Inside Türkiye the survey's own system is its TM3 zone (27° here).
  const std::vector<fs::path> expected = {out / "A.pos", out / "A_EPSG5253.pos", out / "A_forward.pos",
                                          out / "A_backward.pos", out / "A_cameras.csv"};
  ASSERT_EQ(f.exports, expected);
  EXPECT_EQ(r1.crs_code, "EPSG:5253");
  expect_track(out / "A.pos", f.solutions);
  {
    // The grid track: the same epochs, northing and easting of the TM3 series, no geoid chosen.
    std::istringstream in(read_text(out / "A_EPSG5253.pos"));
    std::string line;
    std::size_t k = 0;
    // The pointers refer into r1, which lives to the end of the test. Filtering first lets line k
    // of the file be compared with used[k].
    std::vector<const SolutionEpoch*> used;
    for (const auto& s : f.solutions)
      if (s.status != SolutionStatus::NONE) used.push_back(&s);
    while (std::getline(in, line)) {
      if (line.starts_with("%")) continue;
      std::istringstream l(line);
      int week = 0, q = 0;
      double sow = 0, north = 0, east = 0, h = 0;
      // Read as text because extracting "nan" into a double would fail the stream and lose the two
      // fields after it.
      std::string ortho;
      l >> week >> sow >> north >> east >> ortho >> h >> q;
      ASSERT_LT(k, used.size());
      const Geodetic g = ecef_to_geodetic(used[k]->position);
      const GridPoint tm3 = geodetic_to_tm3(g.lat, g.lon, 27);
      EXPECT_NEAR(north, tm3.northing, 1.5e-4) << line;
      EXPECT_NEAR(east, tm3.easting, 1.5e-4) << line;
      EXPECT_EQ(ortho, "nan");
      EXPECT_NEAR(h, g.height, 5.1e-5);
      EXPECT_EQ(q, q_of(used[k]->status));
      ++k;
    }
    EXPECT_EQ(k, used.size());
  }

  // The copies' names beside their events.
  ASSERT_TRUE(r1.tags);
  // Names are filled in from the tagged copies; one still empty means an event without a photo,
  // which the count below rejects.
  std::vector<std::string> names(f.events.size());
  std::vector<int> weeks(f.events.size(), synthetic::WEEK);
  for (const auto& [copy, event] : r1.tags->tagged) {
    EXPECT_EQ(copy.parent_path(), out);
    for (std::size_t i = 0; i < f.events.size(); ++i) {
      // The number alone identifies an event here because the flight has a single trigger file.
      if (f.events[i].seq == event.seq) names[i] = copy.filename().string();
    }
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string{}), 0);
  expect_cameras(out / "A_cameras.csv", f.events, names, weeks, 27);

  // The pass files hold the two passes: every merged epoch is one of them, and the passes,
  // filtered from opposite ends, differ in their last digits.
  const auto merged = read_pos(out / "A.pos"), forward = read_pos(out / "A_forward.pos"),
             backward = read_pos(out / "A_backward.pos");
  ASSERT_EQ(forward.size(), merged.size());
  ASSERT_EQ(backward.size(), merged.size());
  int differ = 0, from_forward = 0, from_backward = 0;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    // Exact equality works because both values are parsed from the same printed decimals.
    EXPECT_EQ(forward[i].sow, merged[i].sow);
    // Positions are printed to 4 decimals, so a distance below 1e-9 means the same digits. The
    // quality must match too, or a float could pass for a fix.
    const bool fwd = (forward[i].x - merged[i].x).norm() < 1e-9 && forward[i].q == merged[i].q;
    const bool bwd = (backward[i].x - merged[i].x).norm() < 1e-9 && backward[i].q == merged[i].q;
    EXPECT_TRUE(fwd || bwd) << "epoch " << i;
    differ += (forward[i].x - backward[i].x).norm() > 1e-9;
    // Counts only epochs that match forward and not backward. Where both passes print the same,
    // neither counter moves.
    from_forward += fwd && !bwd;
    from_backward += bwd && !fwd;
  }
  EXPECT_GT(differ, 0);
  EXPECT_GT(from_forward, 0);  // so the merged file differs from each pass file
  EXPECT_GT(from_backward, 0);

  // Second run into the same output folder: numbered names, first files kept.
  const std::string first = read_text(out / "A_cameras.csv");
  const MultiResult r2 = run_pipeline(job, tr);
  ASSERT_EQ(r2.flights.size(), 1u);
  const std::vector<fs::path> expected2 = {out / "A_2.pos", out / "A_EPSG5253_2.pos", out / "A_forward_2.pos",
                                           out / "A_backward_2.pos", out / "A_cameras_2.csv"};
  EXPECT_EQ(r2.flights[0].exports, expected2);
  EXPECT_EQ(read_text(out / "A_cameras.csv"), first);
  // Same data, same result; only the photo names carry the copies' new numbers.
  EXPECT_EQ(read_text(out / "A_2.pos"), read_text(out / "A.pos"));
}

}  // namespace
}  // namespace trv
