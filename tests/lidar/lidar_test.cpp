/*
 * Exercises the route from a folder of recordings to a corrected trajectory: grouping files into
 * sets, splitting and rewriting RPOS bytes, fitting drift and lever against PPK antenna epochs,
 * writing the track file, then the whole chain through geotag_lidar. The correction tests mostly
 * share one synthetic flight. A Truth supplies the lever and drift, make_rpos turns it into
 * drifted IMU records, make_ppk into antenna epochs on the same clock, and record_error_m measures
 * a corrected record against the drift-free IMU position. Because both inputs derive from
 * imu_ecef, the fit must give back the drift and lever that were put in. Random bytes come from
 * fixed seeds, so runs repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>
#include <sys/stat.h>

#include "core/error.h"
#include "lidar/lidar.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// The process id keeps test processes running side by side apart. Within one process the name
// alone separates folders, so two tests must not share one: the second call would delete the first
// one's files.
fs::path fresh_dir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("trv_lidar_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Taking a std::string keeps embedded NUL bytes, which the LDR headers below need. The temporary
// stream closes at the end of the statement, so the file is complete when the function returns.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Binary mode keeps line ends as stored, so sizes and exact layouts can be compared. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Recording sets

TEST(FindSets, GroupsByStemAndKeepsOnlySetsWithLdrAndRpos) {
  const fs::path d = fresh_dir("sets");
  // The model text starts at offset 22 (3 magic bytes + 19). The trailing "rest" must not show up
  // in model(), which is expected to stop after two characters.
  std::string ldr = "LDR" + std::string(19, '\0') + "L3" + "rest";
  write_bytes(d / "DJI_20240501101010_0001_L.LDR", ldr);
  write_bytes(d / "DJI_20240501101010_0001_L.rpos", std::string(360, 'r'));
  write_bytes(d / "DJI_20240501101010_0001_L.IMU", std::string(10, 'i'));
  write_bytes(d / "DJI_20240501101010_0001_L.TXT", "not part of a set");
  write_bytes(d / "DJI_20240501101010_0002_L.LDR", "no rpos beside me");
  write_bytes(d / "DJI_2024050110101_0003_L.LDR", "13 digits");
  // Wrong magic does not disqualify a set: grouping goes by file name, and the contents matter
  // only to model().
  write_bytes(d / "DJI_20240501101010_0003_L.LDR", "XYZ" + std::string(30, 'x'));
  write_bytes(d / "DJI_20240501101010_0003_L.RPOS", std::string(120, 'h'));
  // A complete pair one level down: it must stay out of the result, since the search does not
  // descend into subfolders.
  fs::create_directories(d / "sub");
  write_bytes(d / "sub" / "DJI_20240501101010_0004_L.LDR", "x");
  write_bytes(d / "sub" / "DJI_20240501101010_0004_L.RPOS", "x");

  // The index checks below rely on the sets coming back in stem order, 0001 before 0003.
  const std::vector<LidarSet> sets = find_sets(d);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].stem, "DJI_20240501101010_0001_L");
  EXPECT_EQ(sets[0].files.size(), 3u);  // LDR, RPOS, IMU; the .TXT is not part of it
  // get() accepts the extension with or without its dot and in either case, while the path it
  // returns keeps the spelling found on disk (.rpos here).
  ASSERT_TRUE(sets[0].get("rpos"));
  EXPECT_EQ(sets[0].get(".rpos")->filename(), "DJI_20240501101010_0001_L.rpos");
  EXPECT_FALSE(sets[0].get(".RTK"));
  // 28 bytes of LDR (3 + 19 + 2 + 4) plus 360 and 10 give 398; the .TXT adds nothing.
  EXPECT_EQ(sets[0].size_bytes(), ldr.size() + 360u + 10u);
  EXPECT_EQ(sets[0].model(), "L3");
  EXPECT_EQ(sets[1].stem, "DJI_20240501101010_0003_L");
  EXPECT_EQ(sets[1].model(), "");  // no "LDR" magic

  // A folder that does not exist counts as one without sets, not as an error.
  EXPECT_TRUE(find_sets(d / "missing").empty());
  fs::remove_all(d);
}

TEST(LidarSet, ModelReplacesNonAsciiAndSurvivesMissingFile) {
  const fs::path d = fresh_dir("model");
  LidarSet s{.stem = "DJI_20240501101010_0001_L", .folder = d, .files = {{".LDR", d / "a.LDR"}}};
  // 0xC3 opens a two-byte UTF-8 sequence that is cut off here. It must become U+FFFD (EF BF BD),
  // because the model also goes into a JSON record, which has to be valid UTF-8.
  write_bytes(d / "a.LDR", "LDR" + std::string(19, ' ') + "L\xC3");
  EXPECT_EQ(s.model(), "L\xEF\xBF\xBD");
  // The set holds paths, not contents: model() and size_bytes() look at the disk when called, so a
  // file deleted in between yields an empty model and size 0 instead of an exception.
  fs::remove(d / "a.LDR");
  EXPECT_EQ(s.model(), "");
  EXPECT_EQ(s.size_bytes(), 0u);
  fs::remove_all(d);
}

// ---------------------------------------------------------------------------------------------
// RPOS layout

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes mt19937's sequence for a given seed, so the same n and seed give the same
  // bytes on every platform. The cast keeps the low 8 bits of each draw.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(Rpos, SplitsHeaderRecordsTailAndWritesTheSameBytes) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t records;
    std::size_t tail;
  };
  // Layout is a 120-byte header, as many whole 240-byte records as fit, then the remainder as
  // tail. 120 + 239 is one byte short of a record, so all 239 bytes become tail.
  const Case cases[] = {
      {"three records and a 17-byte tail", 120 + 3 * 240 + 17, 3, 17},
      {"header only", 120, 0, 0},
      {"truncated first record", 120 + 239, 0, 239},
  };
  const fs::path d = fresh_dir("rpos");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Random input puts arbitrary bit patterns into the fields, so the byte comparison at the end
    // of the loop holds only if nothing is rounded, reordered or reset on the way through.
    const auto bytes = random_bytes(c.size, 7);
    const RposFile f = parse_rpos(bytes);
    EXPECT_EQ(f.header.size(), 120u);
    EXPECT_EQ(f.records.size(), c.records);
    EXPECT_EQ(f.tail.size(), c.tail);
    // The cases share this path, so later writes replace an existing file. The header-only case
    // puts 120 bytes over the 857 of the first; leftovers would break the comparison.
    const fs::path p = d / "x.RPOS";
    write_rpos(p, f.header, f.records, f.tail);
    EXPECT_FALSE(fs::exists(d / "x.RPOS.tmp"));
    const RposFile back = read_rpos(p);
    EXPECT_EQ(encode_rpos(back.header, back.records, back.tail), bytes);
  }
  // One byte short of a header is an error, unlike a short record, which is kept as tail.
  EXPECT_THROW(parse_rpos(random_bytes(119, 1)), Error);
  EXPECT_THROW(read_rpos(d / "missing.RPOS"), Error);
  fs::remove_all(d);
}

TEST(Rpos, DecodesLittleEndianFields) {
  std::vector<std::uint8_t> b(120 + 240, 0);
  // Offsets below count from the start of the first record, just past the header: week at 6,
  // seconds of week at 8, latitude at 16, qz at 88. Bytes not set stay zero.
  std::uint8_t* r = b.data() + 120;
  r[6] = 0x1B;  // week 2331 = 0x091B
  r[7] = 0x09;
  const double sow = 18000.25, lat = 39.45, qz = -0.5;
  std::memcpy(r + 8, &sow, 8);  // the test host is little-endian
  std::memcpy(r + 16, &lat, 8);
  std::memcpy(r + 88, &qz, 8);
  const RposFile f = parse_rpos(b);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].week, 2331);
  EXPECT_EQ(f.records[0].sow, sow);
  EXPECT_EQ(f.records[0].lat, lat);
  EXPECT_EQ(f.records[0].qz, qz);
  // Weeks and seconds join into one continuous count: 2331 * 604800 + 18000.25 = 1409806800.25.
  // PPK epoch times use the same scale, which is what lets the two tracks be matched.
  EXPECT_DOUBLE_EQ(f.records[0].time(), 2331 * 604800.0 + sow);
}

// ---------------------------------------------------------------------------------------------
// Synthetic trajectory: the IMU circles (radius 50 m, 120 s per turn, 2.6 m/s) with a slow
// height wave; the antenna sits `lever` (forward, right) from the IMU; the RPOS carries the IMU
// position minus a known drift, with heights relative to its first record.

constexpr int WEEK = 2331;
constexpr double T0 = 18000.0;  // seconds of week of the first PPK epoch
const Vec3 BASE = detail::_geodetic_to_ecef(39.45, 27.88, 120.0);
// Radians, for the ENU rotations; the geodetic helpers and the record fields use degrees. Offsets
// throughout the synthetic flight are expressed in this one frame at BASE.
constexpr double BASE_LAT = 39.45 * std::numbers::pi / 180.0;
constexpr double BASE_LON = 27.88 * std::numbers::pi / 180.0;

// What the correction has to find. make_rpos subtracts the drift, so the expected shift has the
// drift's own sign. drift must be set before make_rpos runs, since calling an empty std::function
// throws; make_ppk reads only the lever.
struct Truth {
  Eigen::Vector2d lever{0.0, 0.0};                                  // forward, right, m
  std::function<Eigen::Vector3d(double)> drift;                     // ENU, m, of time since T0
};

// Counterclockwise circle around east 0, north 200. At tau 0 the IMU is at (50, 200) heading
// north; at 30 s it is at (0, 250) heading west.
Vec3 imu_enu(double tau) {
  const double a = 2.0 * std::numbers::pi * tau / 120.0;
  return {50.0 * std::cos(a), 200.0 + 50.0 * std::sin(a), 100.0 + 5.0 * std::sin(2.0 * std::numbers::pi * tau / 300.0)};
}
Vec3 imu_ecef(double tau) { return BASE + enu_to_ecef(imu_enu(tau), BASE_LAT, BASE_LON); }

// fwd is the unit direction of travel of imu_enu, so the two must change together; right is fwd
// turned 90 degrees clockwise. At tau 0 fwd is (0, 1) and right is (1, 0), so a lever of (0.3,
// -0.1) puts the antenna 0.1 m west and 0.3 m north. The offset turns with the heading, which is
// how a fit can tell a lever from a constant drift.
Vec3 antenna_ecef(double tau, const Eigen::Vector2d& lever) {
  const double a = 2.0 * std::numbers::pi * tau / 120.0;
  const Eigen::Vector2d fwd(-std::sin(a), std::cos(a));
  const Eigen::Vector2d right(fwd.y(), -fwd.x());
  const Eigen::Vector2d off = fwd * lever.x() + right * lever.y();
  return imu_ecef(tau) + enu_to_ecef(Vec3(off.x(), off.y(), 0.0), BASE_LAT, BASE_LON);
}

// The content has no meaning to the tests; it only has to come back byte for byte.
std::vector<std::uint8_t> header_bytes() { return random_bytes(120, 3); }

// RPOS records every 1/rate s over [T0 + from, T0 + to].
std::vector<RposRecord> make_rpos(const Truth& truth, double from, double to, double rate) {
  // Both ends are included: from -10 to 250 s at 10 Hz gives 2601 records. lround keeps a product
  // that lands just below a whole number from losing the last one.
  std::vector<RposRecord> out;
  const auto n = static_cast<int>(std::lround((to - from) * rate)) + 1;
  double h_start = 0.0;
  Vec3 start = Vec3::Zero();
  // Lead, trail and quaternion values carry no meaning here. They differ from record to record so
  // that a correction which alters or mixes them up is noticed.
  std::mt19937 rng(11);
  for (int i = 0; i < n; ++i) {
    // Computed from the index rather than summed up, so rounding does not build up and record
    // times stay aligned with the PPK epochs.
    const double tau = from + i / rate;
    const Vec3 p = imu_ecef(tau) - enu_to_ecef(truth.drift(tau), BASE_LAT, BASE_LON);
    const Vec3 g = detail::_ecef_to_geodetic(p);
    // The first record is the origin for height, north and east. Its ellipsoidal height is not
    // stored anywhere in the output, so the correction has to recover it as origin_h_ell.
    if (i == 0) {
      h_start = g.z();
      start = p;
    }
    RposRecord r;
    for (auto& b : r.lead) b = static_cast<std::uint8_t>(rng());
    for (auto& b : r.trail) b = static_cast<std::uint8_t>(rng());
    r.week = WEEK;
    r.sow = T0 + tau;
    r.lat = g.x();
    r.lon = g.y();
    r.height = g.z() - h_start;
    const Vec3 local = ecef_to_enu(p - start, BASE_LAT, BASE_LON);
    r.north = local.y();
    r.east = local.x();
    // Taken from the height, not from local.z(): the tangent plane departs from the ellipsoid by
    // about 0.8 mm at 100 m, and the tests demand down == -height exactly.
    r.down = -r.height;
    r.qw = std::cos(tau);
    r.qx = 0.1;
    r.qy = -0.2;
    r.qz = std::sin(tau);
    out.push_back(r);
  }
  return out;
}

// Parallel arrays, one entry per epoch; a nonzero ok marks the epoch usable. The lengths must
// agree, since correct_trajectory throws on a mismatch.
struct Track {
  std::vector<double> t;
  std::vector<Vec3> ecef;
  std::vector<std::uint8_t> ok;
};

// PPK antenna epochs at 5 Hz over [T0, T0 + span].
Track make_ppk(const Truth& truth, double span) {
  // Epochs hold the true antenna position: the lever is applied, the drift is not. Both ends are
  // included, so 240 s gives 1201 epochs.
  Track tr;
  for (int i = 0; i <= static_cast<int>(std::lround(span * 5.0)); ++i) {
    const double tau = i / 5.0;
    tr.t.push_back(WEEK * 604800.0 + T0 + tau);
    tr.ecef.push_back(antenna_ecef(tau, truth.lever));
    tr.ok.push_back(1);
  }
  return tr;
}

// Record heights are relative, so origin_h turns them back into ellipsoidal heights. The truth is
// looked up from the record's own sow, so a caller that shifted the clock must undo that first.
double record_error_m(const RposRecord& r, double origin_h) {
  return (detail::_geodetic_to_ecef(r.lat, r.lon, r.height + origin_h) - imu_ecef(r.sow - T0)).norm();
}

// Leaves out just the six position fields a correction may change. Doubles are compared by value,
// so a NaN would count as a difference; the corrupt-record test compares encoded bytes for that
// reason.
bool same_bytes_except_position(const RposRecord& a, const RposRecord& b) {
  return a.lead == b.lead && a.trail == b.trail && a.week == b.week && a.sow == b.sow && a.qw == b.qw &&
         a.qx == b.qx && a.qy == b.qy && a.qz == b.qz;
}

TEST(CorrectTrajectory, RecoversDriftAndLever) {
  struct Case {
    const char* name;
    Truth truth;
    std::optional<Eigen::Vector2d> given_lever;
    double pos_tol_m;     // corrected record vs true IMU position, inside the PPK span
    double lever_tol_m;
    Eigen::Vector2d median_en;  // expected east/north median shift (heights absorb into the start height)
  };
  // Linear drift has its median at mid-span, 120 s: 0.32 m east and -0.16 m north. In the last
  // case the lever is handed in, so it must come back unchanged, hence the 1e-12 tolerance.
  const Case cases[] = {
      {"constant offset, no lever",
       {{0.0, 0.0}, [](double) { return Eigen::Vector3d(0.5, -0.3, 12.0); }},
       std::nullopt, 0.002, 0.002, {0.5, -0.3}},
      {"linear drift with lever",
       {{0.3, -0.1}, [](double tau) { return Eigen::Vector3d(0.2 + 0.001 * tau, -0.1 - 0.0005 * tau, 3.0 + 0.002 * tau); }},
       std::nullopt, 0.01, 0.01, {0.2 + 0.001 * 120.0, -0.1 - 0.0005 * 120.0}},
      {"given lever is kept",
       {{0.3, -0.1}, [](double) { return Eigen::Vector3d(-1.0, 2.0, 0.5); }},
       Eigen::Vector2d(0.3, -0.1), 0.002, 1e-12, {-1.0, 2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // RPOS 10 s longer than the PPK track (two turns) on each side, 10 Hz to keep the test quick.
    const std::vector<RposRecord> rec = make_rpos(c.truth, -10.0, 250.0, 10.0);
    // Two whole turns point the lever in each direction equally often, so it cannot pass for a
    // constant drift.
    const Track ppk = make_ppk(c.truth, 240.0);
    CorrectionOptions opt;
    opt.lever = c.given_lever;
    const CorrectionResult res = correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok, opt);
    ASSERT_EQ(res.records.size(), rec.size());
    const CorrectionStats& st = res.stats;
    EXPECT_EQ(st.epochs, 1201);
    EXPECT_NEAR(st.lever_fwd_right_m.x(), c.truth.lever.x(), c.lever_tol_m);
    EXPECT_NEAR(st.lever_fwd_right_m.y(), c.truth.lever.y(), c.lever_tol_m);
    if (c.truth.lever.isZero()) {  // with a lever the raw differences also hold the turning lever
      EXPECT_NEAR(st.shift_median_m.x(), c.median_en.x(), 0.005);
      EXPECT_NEAR(st.shift_median_m.y(), c.median_en.y(), 0.005);
    }
    // The residuals are optional, so their presence is asserted before they are dereferenced.
    ASSERT_TRUE(st.resid_rms_m);
    EXPECT_LT(st.resid_rms_m->maxCoeff(), c.pos_tol_m);
    double worst = 0.0;
    for (std::size_t i = 0; i < rec.size(); ++i) {
      ASSERT_TRUE(same_bytes_except_position(rec[i], res.records[i])) << i;
      EXPECT_DOUBLE_EQ(res.records[i].down, -res.records[i].height);
      const double tau = rec[i].sow - T0;
      // Outside the PPK span the end corrections are held while the true drift runs on. In the
      // linear case, 10 s past the end that is already 10 mm east and 20 mm up, so those records
      // are left out.
      if (tau >= 0.0 && tau <= 240.0) worst = std::max(worst, record_error_m(res.records[i], st.origin_h_ell));
    }
    EXPECT_LT(worst, c.pos_tol_m);
  }
}

TEST(CorrectTrajectory, RecordsOutsideThePpkSpanTakeTheEndCorrections) {
  // A drift that keeps growing makes holding and extrapolating tell apart: at 130 s extrapolation
  // would give 1.3 m east, the held value stays at 1.2.
  const Truth truth{{0.0, 0.0}, [](double tau) { return Eigen::Vector3d(0.01 * tau, -0.005 * tau, 0.0); }};
  const std::vector<RposRecord> rec = make_rpos(truth, -10.0, 130.0, 10.0);
  const Track ppk = make_ppk(truth, 120.0);
  const CorrectionResult res = correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok);
  // The applied correction, read as the change in the local fields. Index i lies at tau = i / 10 -
  // 10, so 100 is the first PPK epoch and 1300 the last.
  auto shift = [&](std::size_t i) {
    return Eigen::Vector2d(res.records[i].east - rec[i].east, res.records[i].north - rec[i].north);
  };
  // Records 0..99 lie before the first PPK epoch (record 100); 1201.. after the last (record 1300).
  for (std::size_t i : {0u, 50u, 99u}) EXPECT_LT((shift(i) - shift(100)).norm(), 1e-9) << i;
  for (std::size_t i : {1301u, 1350u, 1400u}) EXPECT_LT((shift(i) - shift(1300)).norm(), 1e-9) << i;
  EXPECT_NEAR(shift(100).x(), 0.0, 0.01);
  EXPECT_NEAR(shift(1300).x(), 1.2, 0.01);
}

TEST(CorrectTrajectory, CorruptRecordsStayUnchangedAndDoNotSteerTheFit) {
  const Truth truth{{0.0, 0.0}, [](double) { return Eigen::Vector3d(0.5, -0.3, 12.0); }};
  // 1201 records and 601 epochs. Records 10 to 50 fall on PPK epochs 5 to 25, yet those epochs
  // still count in the total below, so the trajectory there has to come from neighbouring records.
  std::vector<RposRecord> rec = make_rpos(truth, 0.0, 120.0, 10.0);
  rec[10].lat = 0.0;                                           // zero latitude
  rec[20].sow = std::numeric_limits<double>::quiet_NaN();      // NaN time
  rec[30].sow = 1.0e9;                                         // lone time spike
  rec[40].sow = rec[39].sow;                                   // repeated time
  rec[50].height = std::numeric_limits<double>::infinity();    // corrupt height
  rec.back().sow = 1.0e300;                                    // absurd time on the last record
  Track ppk = make_ppk(truth, 120.0);
  // Epoch 100 is at 20 s, the time of record 200. That record must still be corrected to within 2
  // mm, so the curve has to bridge the bad epoch.
  ppk.ecef[100] = Vec3::Zero();                                // corrupt antenna position, marked usable
  const CorrectionResult res = correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok);
  // With an empty header and tail, encode_rpos yields just the record's bytes. Comparing bytes
  // works for the NaN time too, which would not equal itself as a double.
  const std::vector<std::uint8_t> none;
  for (std::size_t i : {std::size_t{10}, std::size_t{20}, std::size_t{30}, std::size_t{40}, std::size_t{50}, rec.size() - 1}) {
    EXPECT_EQ(encode_rpos(none, std::span(&res.records[i], 1), none), encode_rpos(none, std::span(&rec[i], 1), none))
        << i;
  }
  EXPECT_LT(record_error_m(res.records[60], res.stats.origin_h_ell), 0.002);
  EXPECT_LT(record_error_m(res.records[200], res.stats.origin_h_ell), 0.002);  // at the corrupt PPK epoch
  EXPECT_EQ(res.stats.epochs, 599);  // 601 epochs less the corrupt one and the one at the dropped last record
}

// Inputs whose span or geometry would make the least squares huge or singular: the correction
// must stay quick and finite.
TEST(CorrectTrajectory, HugeSpansAndDegenerateGeometryStayBoundedAndFinite) {
  const Truth truth{{0.0, 0.0}, [](double) { return Eigen::Vector3d(0.5, -0.3, 12.0); }};
  struct Case {
    const char* name;
    double gap_s;          // time added to the second half of records and PPK epochs
    bool zero_weights;     // every solution weight 0
    double knot_s;
    double tol_m;          // corrected record vs truth; < 0: records only need to stay finite
  };
  // 4.0e10 s is about 66137 weeks, more than the 65535 a 16-bit count can hold. For the cases with
  // a negative tolerance, finite output is the whole requirement.
  const Case cases[] = {
      // One knot every 0.5 s over 80 years would be 5e9 knots.
      {"80-year gap, fine knots", 2.5e9, false, 0.5, 0.002},
      {"gap beyond the 16-bit week count", 4.0e10, false, 1.0, -1.0},
      {"all weights zero", 0.0, true, 1.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RposRecord> rec = make_rpos(truth, 0.0, 60.0, 10.0);
    Track ppk = make_ppk(truth, 60.0);
    // The gap goes into sow alone and the week stays. Both tracks split at the same instant,
    // record 300 and epoch 150, each at 30 s, so they still match after the jump.
    for (std::size_t i = rec.size() / 2; i < rec.size(); ++i) rec[i].sow += c.gap_s;
    for (std::size_t i = ppk.t.size() / 2; i < ppk.t.size(); ++i) ppk.t[i] += c.gap_s;
    // Parentheses matter: this is a count and a fill value. Count 0 gives an empty vector, meaning
    // no weights were supplied, which is not the same as a weight of zero per epoch.
    const std::vector<double> w(c.zero_weights ? ppk.t.size() : 0, 0.0);
    CorrectionOptions opt;
    opt.knot_s = c.knot_s;
    opt.lever_knot_s = 2.0 * c.knot_s;
    const CorrectionResult res = correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok, opt, w);
    ASSERT_EQ(res.records.size(), rec.size());
    EXPECT_TRUE(res.stats.lever_fwd_right_m.allFinite());
    EXPECT_TRUE(std::isfinite(res.stats.origin_h_ell));
    for (std::size_t i = 0; i < rec.size(); ++i) {
      const RposRecord& r = res.records[i];
      ASSERT_TRUE(std::isfinite(r.lat) && std::isfinite(r.lon) && std::isfinite(r.height)) << i;
      if (c.tol_m < 0.0) continue;
      // Takes the gap out again, because record_error_m derives the true position from sow. Near
      // 2.5e9 a double resolves about 5e-7 s, roughly a micrometre at this speed, far below the
      // tolerance.
      RposRecord at_truth = r;
      at_truth.sow = rec[i].sow - (i >= rec.size() / 2 ? c.gap_s : 0.0);
      EXPECT_LT(record_error_m(at_truth, res.stats.origin_h_ell), c.tol_m) << i;
    }
  }
}

TEST(CorrectTrajectory, StraightFlightCannotSeparateTheLeverAndStillFitsTheAntenna) {
  // A straight east-bound line at 8 m/s: a constant lever is indistinguishable from a constant
  // drift, so the lever stays small and the drift absorbs it; the antenna track is still met.
  std::vector<RposRecord> rec;
  Track ppk;
  const Eigen::Vector2d lever(0.3, -0.1);
  const Vec3 drift(0.5, -0.3, 2.0);
  for (int i = 0; i <= 1200; ++i) {
    const double tau = i / 10.0;
    // Runs from 480 m west of BASE to 480 m east of it in 120 s, with the heading constant
    // throughout.
    const Vec3 imu(-480.0 + 8.0 * tau, 0.0, 100.0);
    const Vec3 g = detail::_ecef_to_geodetic(BASE + enu_to_ecef(imu - drift, BASE_LAT, BASE_LON));
    RposRecord r;
    r.week = WEEK;
    r.sow = T0 + tau;
    r.lat = g.x();
    r.lon = g.y();
    // Any constant serves as the start height. 200 leaves about 18 m in the records (120 + 100 - 2
    // - 200), an offset the fit has to take up.
    r.height = g.z() - 200.0;
    rec.push_back(r);
    // Every second record gets an epoch, which gives the usual 5 Hz against 10 Hz.
    if (i % 2 == 0) {
      ppk.t.push_back(WEEK * 604800.0 + T0 + tau);
      // Heading east, forward is east and right is south, so the lever's right component enters
      // north with its sign flipped: 0.3 m east, 0.1 m north.
      ppk.ecef.push_back(BASE + enu_to_ecef(imu + Vec3(lever.x(), -lever.y(), 0.0), BASE_LAT, BASE_LON));
      ppk.ok.push_back(1);
    }
  }
  const CorrectionResult res = correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok);
  const CorrectionStats& st = res.stats;
  // Just a bound, not a recovered value: the true lever has norm 0.316, and how much of it goes to
  // the drift is undetermined.
  EXPECT_LT(st.lever_fwd_right_m.norm(), 0.4);
  ASSERT_TRUE(st.resid_rms_m);
  EXPECT_LT(st.resid_rms_m->maxCoeff(), 0.002);
}

TEST(CorrectTrajectory, RefusesInvalidKnotSpacingAndSmoothing) {
  const Truth truth{{0.0, 0.0}, [](double) { return Eigen::Vector3d::Zero(); }};
  const std::vector<RposRecord> rec = make_rpos(truth, 0.0, 30.0, 10.0);
  const Track ppk = make_ppk(truth, 30.0);
  struct Case {
    const char* name;
    double knot_s, lever_knot_s, smooth;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row spoils one option and keeps the others at usable values. The tracks themselves are
  // good, with 151 epochs, so the options are the reason to throw.
  const Case cases[] = {{"zero knots", 0.0, 10.0, 0.1},        {"sub-millisecond knots", 1e-4, 10.0, 0.1},
                        {"NaN lever knots", 1.0, nan, 0.1},      {"infinite knots", INFINITY, 10.0, 0.1},
                        {"NaN smoothing", 1.0, 10.0, nan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorrectionOptions opt;
    opt.knot_s = c.knot_s;
    opt.lever_knot_s = c.lever_knot_s;
    opt.smooth = c.smooth;
    EXPECT_THROW(correct_trajectory(rec, ppk.t, ppk.ecef, ppk.ok, opt), Error);
  }
}

TEST(CorrectTrajectory, TooFewPpkEpochsIsAnError) {
  const Truth truth{{0.0, 0.0}, [](double) { return Eigen::Vector3d::Zero(); }};
  const std::vector<RposRecord> rec = make_rpos(truth, 0.0, 60.0, 10.0);
  struct Case {
    const char* name;
    Track ppk;
  };
  // 3.6 s * 5 Hz gives indices 0 to 18, one epoch more than 18.
  Track short_track = make_ppk(truth, 3.6);  // 19 epochs
  Track outside = make_ppk(truth, 60.0);
  // The first epoch moves to 100 s while the records end at 60 s, so no epoch overlaps them.
  for (double& t : outside.t) t += 100.0;    // all after the RPOS span
  Track unusable = make_ppk(truth, 60.0);
  std::fill(unusable.ok.begin(), unusable.ok.end(), 0);
  const Case cases[] = {{"19 epochs", short_track}, {"outside the span", outside}, {"none usable", unusable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Caught by hand instead of with EXPECT_THROW so that the text can be compared. It is Turkish
    // for "not enough PPK epochs for the trajectory correction", and the three causes share it.
    try {
      correct_trajectory(rec, c.ppk.t, c.ppk.ecef, c.ppk.ok);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "yörünge düzeltmesi için yeterli PPK epoku yok");
    }
  }
  // No records at all is also an error, not an empty result.
  EXPECT_THROW(correct_trajectory(std::span<const RposRecord>(), short_track.t, short_track.ecef, short_track.ok), Error);
  std::vector<std::uint8_t> wrong_len(3, 1);
  EXPECT_THROW(correct_trajectory(rec, outside.t, outside.ecef, wrong_len), Error);
}

// ---------------------------------------------------------------------------------------------
// Track file and geotagging

TEST(WritePos, LayoutAndStatusFilter) {
  const fs::path d = fresh_dir("pos");
  // Two of the five epochs must produce no line: index 1 has status NONE and index 4 has a NaN
  // time although it is marked FIXED.
  const std::vector<double> t = {2331 * 604800.0 + 18000.2, 2331 * 604800.0 + 18000.4, 2331 * 604800.0 + 18000.6,
                                 2331 * 604800.0 + 18000.8, std::numeric_limits<double>::quiet_NaN()};
  // The x value has a fifth decimal so that rounding shows: 4209836.12346 is printed as
  // 4209836.1235.
  const std::vector<Vec3> x(5, Vec3(4209836.12346, 2227456.5, 4031234.25));
  const std::vector<SolutionStatus> s = {SolutionStatus::FIXED, SolutionStatus::NONE, SolutionStatus::SINGLE,
                                         SolutionStatus::FLOAT, SolutionStatus::FIXED};
  const std::vector<Vec3> sd(5, Vec3(0.01, 0.02, 0.035));
  EXPECT_EQ(write_pos(d / "a.pos", t, x, s, sd), 3);
  const std::string text = read_text(d / "a.pos");
  // The whole file is compared, so column widths, decimals and header lines are part of the
  // contract. Status maps to Q as FIXED 1, FLOAT 2, SINGLE 5.
  const std::string expected =
      "% program   : Trevana (Velmora)\n"
      "% pos mode  : kinematic (PPK, LiDAR GNSS anteni)\n"
      "% ref pos   : none (ECEF)\n"
      "% (x/y/z-ecef=WGS84,Q=1:fix,2:float,5:single,ns=# of satellites)\n"
      "%  GPST                  x-ecef(m)      y-ecef(m)      z-ecef(m)   Q  ns   sdx(m)   sdy(m)   sdz(m)\n"
      "2331    18000.200   4209836.1235   2227456.5000   4031234.2500   1   0   0.0100   0.0200   0.0350\n"
      "2331    18000.600   4209836.1235   2227456.5000   4031234.2500   5   0   0.0100   0.0200   0.0350\n"
      "2331    18000.800   4209836.1235   2227456.5000   4031234.2500   2   0   0.0100   0.0200   0.0350\n";
  EXPECT_EQ(text, expected);
  // Counts line up with the input epochs, not the written lines, so skipped epochs need an entry
  // too.
  const std::vector<int> ns = {12, 0, 7, 9, 0};
  // Empty deviations are allowed and print as zeros.
  EXPECT_EQ(write_pos(d / "b.pos", t, x, s, {}, ns), 3);
  EXPECT_NE(read_text(d / "b.pos").find("   1  12   0.0000   0.0000   0.0000\n"), std::string::npos);
  // The per-constellation line sits among the comments, before the column line.
  write_pos(d / "c.pos", t, x, s, {}, ns, "kinematic", "G 10, E 9");
  const std::string c = read_text(d / "c.pos");
  const auto sats = c.find("% satellites: G 10, E 9 (median per fixed or float epoch)\n");
  // Asserted, because npos is the largest value and the order check after it would then be
  // meaningless.
  ASSERT_NE(sats, std::string::npos);
  EXPECT_LT(sats, c.find("%  GPST"));
  fs::remove_all(d);
}

TEST(GeotagLidar, WritesOutputsKeepsLinkedFilesAndRecordsTheCorrection) {
  const fs::path src = fresh_dir("geo_src");
  // Only the parent exists at this point, so geotag_lidar has to create "flight" itself. Both
  // folders sit under the temp directory, which lets the hard-link check further down work.
  const fs::path out = fresh_dir("geo_out") / "flight";
  const std::string stem = "DJI_20240501101010_0001_L";
  const Truth truth{{0.2, 0.0}, [](double) { return Eigen::Vector3d(0.5, -0.3, 12.0); }};
  const std::vector<RposRecord> rec = make_rpos(truth, 0.0, 150.0, 10.0);
  const auto header = header_bytes();
  const std::vector<std::uint8_t> tail = {1, 2, 3};
  write_rpos(src / (stem + ".RPOS"), header, rec, tail);
  write_bytes(src / (stem + ".LDR"), "LDR" + std::string(19, '\0') + "L3");
  write_bytes(src / (stem + ".IMU"), "imu data");
  const std::vector<LidarSet> sets = find_sets(src);
  ASSERT_EQ(sets.size(), 1u);

  const Track ppk = make_ppk(truth, 150.0);
  std::vector<SolutionEpoch> sols;
  for (std::size_t i = 0; i < ppk.t.size(); ++i) {
    // Out of each ten epochs one is NONE and one FLOAT. Over 751 epochs that makes 75, 75 and 601
    // FIXED, so the fixed ratio is about 0.80 and 676 epochs have a position.
    const SolutionStatus st = i % 10 == 3 ? SolutionStatus::NONE : i % 10 == 5 ? SolutionStatus::FLOAT : SolutionStatus::FIXED;
    sols.push_back(SolutionEpoch::make(GPSTime::from_week_tow(WEEK, T0 + i / 5.0), ppk.ecef[i], st, 9, 0.0,
                                       Vec3(0.01, 0.01, 0.02)));
  }
  const SolutionArrays a = solution_arrays(sols);
  const nlohmann::ordered_json rec1 = geotag_lidar(sets[0], a.t, a.ecef, a.status, out, true, a.std_enu);

  // ordered_json keeps insertion order, so this checks the order of the keys as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec1.items()) keys.push_back(k);
  const std::vector<std::string> expected_keys = {"software", "method", "stem", "model", "rpos_source",
                                                  "resid_rms_m", "lever_fwd_right_m", "shift_median_m",
                                                  "shift_range_m", "epochs", "origin_h_ell", "epochs_used",
                                                  "fixed_ratio", "pos_epochs"};
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(rec1["model"], "L3");
  EXPECT_EQ(rec1["rpos_source"], stem + ".RPOS");
  const auto n_none = std::count(a.status.begin(), a.status.end(), SolutionStatus::NONE);
  const auto n_fixed = std::count(a.status.begin(), a.status.end(), SolutionStatus::FIXED);
  EXPECT_EQ(rec1["pos_epochs"], static_cast<long>(a.t.size()) - n_none);  // no line without a position
  // The ratio is taken over all epochs, including those without a solution.
  EXPECT_NEAR(rec1["fixed_ratio"].get<double>(), static_cast<double>(n_fixed) / static_cast<double>(a.t.size()), 1e-12);
  EXPECT_NEAR(rec1["lever_fwd_right_m"][0].get<double>(), 0.2, 0.005);

  // Searched as raw text, because parsing would hide whether the arrow and the Turkish letters
  // were written as plain UTF-8 or as escapes.
  const std::string json = read_text(out / (stem + ".TRVPPK.json"));
  EXPECT_NE(json.find("\"method\": \"PPK anten → RPOS kayma eğrisi + kol\""), std::string::npos);
  EXPECT_EQ(nlohmann::ordered_json::parse(json), rec1);

  // Corrected trajectory: same header, tail, record count; positions moved.
  const RposFile corrected = read_rpos(out / (stem + ".RPOS"));
  EXPECT_EQ(corrected.header, header);
  EXPECT_EQ(corrected.tail, tail);
  ASSERT_EQ(corrected.records.size(), rec.size());
  // Record 700 lies at 70 s, well inside the PPK span. The origin height comes from the JSON
  // record, as a user of the output files would have to take it.
  EXPECT_LT(record_error_m(corrected.records[700], rec1["origin_h_ell"].get<double>()), 0.005);
  EXPECT_EQ(read_text(src / (stem + ".RPOS")).size(), 120 + rec.size() * 240 + 3);  // original untouched
  const RposFile original = read_rpos(src / (stem + ".RPOS"));
  EXPECT_EQ(original.records[700].lat, rec[700].lat);

  // Raw files are hard links; a second run keeps them and rewrites the rest.
  struct stat st_src {}, st_out {};
  ASSERT_EQ(::stat((src / (stem + ".LDR")).c_str(), &st_src), 0);
  ASSERT_EQ(::stat((out / (stem + ".LDR")).c_str(), &st_out), 0);
  // Equal inode numbers mean one file under two names, given that both folders are on the same
  // file system.
  EXPECT_EQ(st_src.st_ino, st_out.st_ino);
  // Removing first is essential: the output name is a hard link, so writing through it would
  // change the source file too. The different content then shows whether the second run replaces
  // an existing file.
  fs::remove(out / (stem + ".IMU"));
  write_bytes(out / (stem + ".IMU"), "kept");
  fs::remove(out / (stem + ".TRVPPK.pos"));
  const nlohmann::ordered_json rec2 = geotag_lidar(sets[0], a.t, a.ecef, a.status, out, false, a.std_enu);
  // Equality requires the record to hold nothing that varies between runs, such as a time of
  // writing.
  EXPECT_EQ(rec2, rec1);
  EXPECT_EQ(read_text(out / (stem + ".IMU")), "kept");
  EXPECT_TRUE(fs::exists(out / (stem + ".TRVPPK.pos")));
  EXPECT_FALSE(fs::exists(out / (stem + ".RPOS.tmp")));

  // Output into the set's own folder would replace the original trajectory: refused.
  EXPECT_THROW(geotag_lidar(sets[0], a.t, a.ecef, a.status, src, true), Error);
  // The refusal must come before anything is written: the source trajectory still holds its
  // uncorrected latitude.
  EXPECT_EQ(read_rpos(src / (stem + ".RPOS")).records[700].lat, rec[700].lat);

  // A set whose PPK coverage is too short fails as a whole, with the message.
  const std::span<const double> few_t(a.t.data(), 19);
  // The first 19 epochs include two with status NONE, so at most 17 are usable. The error from the
  // correction must pass through geotag_lidar with its text unchanged.
  try {
    geotag_lidar(sets[0], few_t, std::span(a.ecef.data(), 19), std::span(a.status.data(), 19), out / "x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "yörünge düzeltmesi için yeterli PPK epoku yok");
  }
  fs::remove_all(src);
  // The parent is the folder fresh_dir made; removing just "flight" would leave it behind.
  fs::remove_all(out.parent_path());
}

}  // namespace
}  // namespace trv
