/*
 * Exercises the geoid grid from interpolation to storage and lookup. Small grids with known nodes
 * check the interpolated undulation and the places where no value may be given. Archives and text
 * grids are then built in memory or in temporary folders, loaded, and queried again, so that a
 * reading mistake shows up as a wrong height; damaged input must end in the library's own Error.
 * The last tests cover the packaged grid, whose cache lives as long as the process, and the
 * folders searched for it.
 */
#include <gtest/gtest.h>

#include <zip.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/data_dir.h"
#include "core/error.h"
#include "core/geoid.h"
#include "core/log.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

// Also serves as the fallback in value_or: a NaN fails EXPECT_NEAR, so an absent undulation fails
// the check instead of passing by chance.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A folder that exists as long as the object. The process id keeps parallel test runs apart, the
// counter keeps several folders within one run apart, and the destructor removes the folder with
// whatever the test left in it.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("trv_geoid_" + std::to_string(::getpid()) + "_" +
                                                  std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// 3 latitudes x 4 longitudes with unrelated values, so that a wrong row/column or weight shows.
GeoidModel small_grid() {
  // Values run row by row from the southern latitude, west to east within a row. Node (37, 28) is
  // row 1, column 2, which holds 30.5.
  return GeoidModel({36.0, 37.0, 38.0}, {26.0, 27.0, 28.0, 29.0},
                    {30.0, 31.5, 29.0, 33.0,  //
                     32.0, 35.0, 30.5, 34.0,  //
                     36.0, 33.0, 37.5, 38.25},
                    "TEST");
}

TEST(Geoid, BilinearUndulation) {
  const GeoidModel g = small_grid();
  struct Case {
    const char* name;
    double lat, lon;
    std::optional<double> n;
  };
  const std::optional<double> absent;
  // The edges belong to the grid, but 0.001 degrees outside gives nothing: there is no
  // extrapolation. In the quarter case both fractions are 0.25, so the weights are 0.5625, 0.1875,
  // 0.1875 and 0.0625 and the result is 30.96875. The two off-diagonal nodes differ from each
  // other only by 0.5, which still shows at this tolerance in the one-sided cases.
  const Case cases[] = {
      {"first node", 36.0, 26.0, 30.0},
      {"last node", 38.0, 29.0, 38.25},
      {"inner node", 37.0, 27.0, 35.0},
      {"midpoint of four nodes", 37.5, 28.5, (30.5 + 34.0 + 37.5 + 38.25) / 4},
      {"on a row between nodes", 36.0, 26.25, 30.0 * 0.75 + 31.5 * 0.25},
      {"on the last column", 36.5, 29.0, (33.0 + 34.0) / 2},
      {"quarter in both", 36.25, 26.25,
       30.0 * 0.75 * 0.75 + 31.5 * 0.25 * 0.75 + 32.0 * 0.75 * 0.25 + 35.0 * 0.25 * 0.25},
      {"0.001 deg south", 35.999, 27.0, absent},
      {"0.001 deg north", 38.001, 27.0, absent},
      {"0.001 deg west", 37.0, 25.999, absent},
      {"0.001 deg east", 37.0, 29.001, absent},
      {"NaN latitude", kNaN, 27.0, absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = g.undulation(c.lat, c.lon);
    // Presence is compared first and ends the test on a mismatch, because the value below may be
    // read only if there is one.
    ASSERT_EQ(n.has_value(), c.n.has_value());
    if (c.n) {
      EXPECT_NEAR(*n, *c.n, 1e-12);
    }
  }
  // The orthometric height is the ellipsoidal height minus the undulation: 100 - 35 = 65. Latitude
  // 40 lies north of the grid, so no height comes back.
  EXPECT_NEAR(g.orthometric(37.0, 27.0, 100.0).value_or(kNaN), 65.0, 1e-12);
  EXPECT_FALSE(g.orthometric(40.0, 27.0, 100.0).has_value());
}

TEST(Geoid, NaNNodesBlankTheirCells) {
  // Node (37, 27) has no data: every cell around it gives nothing, cells away from it answer.
  GeoidModel g({36.0, 37.0, 38.0}, {26.0, 27.0, 28.0, 29.0}, {1, 2, 3, 4, 5, kNaN, 7, 8, 9, 10, 11, 12});
  // A zero weight does not hide a missing node, since zero times NaN is still NaN.
  EXPECT_FALSE(g.undulation(36.5, 26.5).has_value());
  EXPECT_FALSE(g.undulation(37.5, 27.5).has_value());
  EXPECT_FALSE(g.undulation(37.0, 27.0).has_value());
  // The first node's cell reaches up to the missing node, so even the node itself gives nothing.
  EXPECT_FALSE(g.undulation(36.0, 26.0).has_value());
  // The cell from 36 to 37 and 28 to 29 has the nodes 3, 4, 7 and 8, none of them missing, so its
  // middle gives 5.5.
  EXPECT_NEAR(g.undulation(36.5, 28.5).value_or(kNaN), (3 + 4 + 7 + 8) / 4.0, 1e-12);
  EXPECT_NEAR(g.undulation(38.0, 29.0).value_or(kNaN), 12.0, 1e-12);
}

TEST(Geoid, ConstructionChecksShapeAndAxes) {
  try {
    // Two latitudes by three longitudes need six values; five are given.
    GeoidModel({1.0, 2.0}, {1.0, 2.0, 3.0}, std::vector<double>(5, 0.0));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "grid shape does not match axis lengths");
  }
  // The value count fits the axes here and in the next check, so only the order of the axis can
  // cause the error.
  EXPECT_THROW(GeoidModel({2.0, 1.0}, {1.0}, {0.0, 0.0}), Error);
  // Comparisons with NaN are false both ways, so a check that looks only for a descending step
  // would let this axis through.
  EXPECT_THROW(GeoidModel({1.0, kNaN}, {1.0}, {0.0, 0.0}), Error);
  // A default-made model has no nodes and must answer with nothing.
  EXPECT_FALSE(GeoidModel().undulation(0.0, 0.0).has_value());
  // A single row works: the row itself is used on both sides.
  const GeoidModel row({40.0}, {30.0, 31.0}, {2.0, 4.0});
  EXPECT_NEAR(row.undulation(40.0, 30.5).value_or(kNaN), 3.0, 1e-12);
}

TEST(Geoid, CacheRoundTrip) {
  TempDir tmp;
  const fs::path file = tmp.path() / "grid.npz";
  // The values mix a missing node, a negative, a tiny number and one with many digits, and the
  // name has a letter outside ASCII, so a loss in number or text encoding would show.
  GeoidModel g({36.0, 36.5}, {26.0, 26.25, 26.5}, {1.25, kNaN, -3.5, 1e-9, 36.123456789012, 0.0},
               "TG20 Türkiye");
  g.save(file);
  EXPECT_THROW(g.save(file), Error) << "never overwrites";
  const GeoidModel back = GeoidModel::load(file);
  EXPECT_EQ(back.name(), "TG20 Türkiye");
  EXPECT_EQ(back.lats(), g.lats());
  EXPECT_EQ(back.lons(), g.lons());
  ASSERT_EQ(back.grid().size(), g.grid().size());
  for (std::size_t k = 0; k < g.grid().size(); ++k) {
    // NaN is not equal to itself, so missing nodes need their own comparison.
    if (std::isnan(g.grid()[k])) {
      EXPECT_TRUE(std::isnan(back.grid()[k]));
    } else {
      EXPECT_EQ(back.grid()[k], g.grid()[k]) << k;  // bit-exact
    }
  }
}

// ---- hand-made archives, as other tools might write them, and broken ones ---------------------

std::string npy(const std::string& descr, const std::string& shape, const std::string& data,
                const std::string& order = "False", char major = 1) {
  // Builds an npy member: magic, two version bytes, header length, the dictionary text ended by a
  // newline, then the data. Shape, type and data are not compared with each other, which lets the
  // tests below make members that contradict themselves.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
  header += '\n';
  std::string out = "\x93NUMPY";
  out += major;
  out += '\0';
  // Format 1 stores the header length in two bytes, low byte first; format 2 uses four. A reader
  // that assumes one width would start the header at the wrong place.
  if (major == 1) {
    out += static_cast<char>(header.size() & 0xFF);
    out += static_cast<char>(header.size() >> 8);
  } else {
    const auto n = static_cast<std::uint32_t>(header.size());
    // The length is copied in the host's byte order, which matches the format only on a
    // little-endian machine.
    out.append(reinterpret_cast<const char*>(&n), 4);
  }
  return out + header + data;
}

// Packs the values in host byte order without padding. The element type must fit the descr given
// to npy: double for f8, float for f4.
template <class T>
std::string raw(std::initializer_list<T> values) {
  std::string out;
  for (T v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

// NumPy's U type holds four bytes per character, so "TG20" becomes 16 bytes, the size that U4
// declares. Each char becomes one code point, hence ASCII input only.
std::string utf32(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    const std::uint32_t cp = static_cast<unsigned char>(c);
    out.append(reinterpret_cast<const char*>(&cp), 4);
  }
  return out;
}

// Builds a zip archive in memory from (member name, bytes).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members, bool deflate = true) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.zip";
  int err = 0;
  zip_t* za = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& [name, bytes] : members) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. The members must therefore outlive zip_close, which they do as references
    // into the caller's vector.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
    EXPECT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // The archive is written to disk here, so the file can be read back only after this call. It
  // also frees the handle.
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A valid set that the archive tests share: two latitudes, three longitudes and the values 1 to 6
// row by row, so node (37, 28) is 6. The broken cases swap out one member at a time.
const std::string kLats = npy("<f8", "(2,)", raw<double>({36.0, 37.0}));
const std::string kLons = npy("<f8", "(3,)", raw<double>({26.0, 27.0, 28.0}));
const std::string kGrid = npy("<f8", "(2, 3)", raw<double>({1, 2, 3, 4, 5, 6}));

TEST(Geoid, ForeignArchivesLoad) {
  // numpy.savez layout, stored (not deflated), name as a 0-d unicode array.
  const GeoidModel a = GeoidModel::load_bytes(
      make_zip({{"lats.npy", kLats}, {"lons.npy", kLons}, {"grid.npy", kGrid},
                {"name.npy", npy("<U4", "()", utf32("TG20"))}},
               false));
  EXPECT_EQ(a.name(), "TG20");
  EXPECT_NEAR(a.undulation(37.0, 28.0).value_or(kNaN), 6.0, 1e-12);
  // Bare member names, float32 grid, format 2.0 header, no name member (defaults to TG20), a
  // name written as bytes elsewhere.
  const GeoidModel b = GeoidModel::load_bytes(
      make_zip({{"lats", kLats}, {"lons", kLons}, {"grid", npy("<f4", "(2, 3)", raw<float>({1, 2, 3, 4, 5, 6.5f}), "False", 2)}}));
  EXPECT_EQ(b.name(), "TG20");
  // 6.5 has an exact float32 form, so widening it to double costs nothing and the tight tolerance
  // still holds.
  EXPECT_NEAR(b.undulation(37.0, 28.0).value_or(kNaN), 6.5, 1e-12);
  const GeoidModel c = GeoidModel::load_bytes(
      make_zip({{"lats.npy", kLats}, {"lons.npy", kLons}, {"grid.npy", kGrid},
                {"name.npy", npy("|S8", "()", std::string("EGM\0\0\0\0\0", 8))}}));
  // An S8 name is padded to eight bytes with zeros, which must be cut off to give three letters.
  // The explicit length 8 in the string above keeps those zeros in the test data.
  EXPECT_EQ(c.name(), "EGM");
}

TEST(Geoid, BrokenArchivesFailCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message_part;
  };
  const std::string good = make_zip({{"lats.npy", kLats}, {"lons.npy", kLons}, {"grid.npy", kGrid}});
  std::string corrupt = good;
  // The first local header takes 30 bytes plus the eight of "lats.npy", so flipping from byte 40
  // starts beyond both.
  for (std::size_t k = 40; k < 60 && k < corrupt.size(); ++k) corrupt[k] = static_cast<char>(~corrupt[k]);
  // From the missing grid on, one member differs from the valid set, so the message must name that
  // cause. The larger shape claims a million doubles, 8 000 000 bytes, where 16 are present. The
  // transposed grid has the right count of six, so only a comparison with the axis lengths can
  // reject it.
  const std::vector<Case> cases = {
      {"not a zip", "hello world, this is no archive", "cannot read geoid grid"},
      {"empty", "", ""},
      {"truncated archive", good.substr(0, good.size() / 2), "cannot read geoid grid"},
      {"damaged member data", corrupt, ""},
      {"missing grid", make_zip({{"lats.npy", kLats}, {"lons.npy", kLons}}), "member 'grid' missing"},
      {"shape larger than data", make_zip({{"lats.npy", npy("<f8", "(1000000,)", raw<double>({36, 37}))},
                                           {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "member 'lats'"},
      {"shape smaller than data", make_zip({{"lats.npy", npy("<f8", "(1,)", raw<double>({36, 37}))},
                                            {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "member 'lats'"},
      {"huge shape", make_zip({{"lats.npy", npy("<f8", "(999999999999999,)", raw<double>({36, 37}))},
                               {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "too large"},
      {"grid transposed", make_zip({{"lats.npy", kLats}, {"lons.npy", kLons},
                                    {"grid.npy", npy("<f8", "(3, 2)", raw<double>({1, 2, 3, 4, 5, 6}))}}),
       "grid shape does not match axis lengths"},
      {"integer dtype", make_zip({{"lats.npy", npy("<i8", "(2,)", raw<std::int64_t>({36, 37}))},
                                  {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "unsupported dtype"},
      {"big-endian dtype", make_zip({{"lats.npy", npy(">f8", "(2,)", raw<double>({36, 37}))},
                                     {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "unsupported dtype"},
      {"Fortran order", make_zip({{"lats.npy", kLats}, {"lons.npy", kLons},
                                  {"grid.npy", npy("<f8", "(2, 3)", raw<double>({1, 2, 3, 4, 5, 6}), "True")}}),
       "Fortran"},
      {"not npy", make_zip({{"lats.npy", "just text"}, {"lons.npy", kLons}, {"grid.npy", kGrid}}), "member 'lats'"},
      {"descending axis", make_zip({{"lats.npy", npy("<f8", "(2,)", raw<double>({37, 36}))},
                                    {"lons.npy", kLons}, {"grid.npy", kGrid}}),
       "ascending"},
      {"header not a dict", make_zip({{"lats.npy", std::string("\x93NUMPY\x01\x00\x04\x00", 10) + "abc\n"}, {"lons.npy", kLons},
                                      {"grid.npy", kGrid}}),
       "malformed header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      GeoidModel::load_bytes(c.bytes, "t.npz");
      // A non-fatal failure lets the loop go on to the remaining cases. An exception of another
      // type, such as a failed allocation, is not caught below and fails the test.
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      // The label passed to load_bytes must appear in the message, so a user can tell which file
      // is meant.
      EXPECT_NE(std::string(e.what()).find("t.npz"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(GeoidModel::load("/nonexistent/tg20_geoid.npz"), Error);
}

// ---- plain-text grids and the converter's path -------------------------------------------------

TEST(Geoid, TextGridsConvertAndLoadBack) {
  TempDir tmp;
  // Point form, shuffled, one node left out (becomes NaN), commas and tabs as separators.
  const std::string points =
      "# lat lon N\n"
      "36.0 26.0 30.0\n36.0\t27.0\t31.5\n"
      "37.0,26.0,32.0\n"
      "37.0 27.0 35.0\n38.0 26.0 36.0\r\n";
  // The axes come from the distinct coordinates: five lines give three latitudes and two
  // longitudes, six nodes with (38, 27) left as NaN. The last line ends in a carriage return,
  // which must not spoil its number.
  const GeoidModel p = parse_geoid_text(points, "PTS", "points.txt");
  p.save(tmp.path() / "points.npz");
  const GeoidModel pb = GeoidModel::load(tmp.path() / "points.npz");
  EXPECT_EQ(pb.name(), "PTS");
  EXPECT_EQ(pb.lats(), (std::vector<double>{36.0, 37.0, 38.0}));
  EXPECT_EQ(pb.lons(), (std::vector<double>{26.0, 27.0}));
  // Halfway between 30.0 and 31.5 on the southern row.
  EXPECT_NEAR(pb.undulation(36.0, 26.5).value_or(kNaN), 30.75, 1e-12);
  EXPECT_FALSE(pb.undulation(37.5, 26.5).has_value());  // touches the missing (38, 27)

  // Header form (degrees and minutes), rows from north to south, a nodata value.
  const std::string isg =
      "begin_of_head ================================================\n"
      "model name     : TESTGEOID\n"
      "coord units    : dms\n"
      "lat min        =   36°00'00\"\n"
      "lat max        =   36°02'00\"\n"
      "lon min        =   26°00'00\"\n"
      "lon max        =   26°03'00\"\n"
      "delta lat      =    0°01'00\"\n"
      "delta lon      =    0°01'30\"\n"
      "nrows          =          3\n"
      "ncols          =          3\n"
      "nodata         = -9999.0000\n"
      "ISG format     =        2.0\n"
      "end_of_head ==================================================\n"
      "   36.000   36.500 -9999.0000\n"
      "   35.000   35.500   35.750\n"
      "   34.000   34.500   34.750\n";
  const GeoidModel h = parse_geoid_text(isg, "TG20", "isg.txt");
  h.save(tmp.path() / "isg.npz");
  const GeoidModel hb = GeoidModel::load(tmp.path() / "isg.npz");
  // From 36°00' to 36°02' in steps of 1' makes three rows. The longitude step of 1'30" is 0.025
  // degrees, so the second column lies at 26.025.
  ASSERT_EQ(hb.lats().size(), 3u);
  EXPECT_NEAR(hb.lats()[0], 36.0, 1e-12);
  EXPECT_NEAR(hb.lats()[2], 36.0 + 2.0 / 60, 1e-12);
  EXPECT_NEAR(hb.lons()[1], 26.025, 1e-12);
  EXPECT_NEAR(hb.undulation(36.0, 26.0).value_or(kNaN), 34.0, 1e-12);  // southern row is the last one written
  EXPECT_NEAR(hb.undulation(36.0 + 2.0 / 60, 26.025).value_or(kNaN), 36.5, 1e-12);
  EXPECT_FALSE(hb.undulation(36.0 + 2.0 / 60, 26.05).has_value());  // nodata

  struct Bad {
    const char* name;
    const char* text;
  };
  // A node given twice has no single value. The header with too few rows declares 2 x 2 nodes but
  // three numbers follow. In the last case six numbers do fit 3 x 2, yet 0 to 1 in steps of 1
  // gives only two rows.
  const Bad bad[] = {
      {"two columns", "36 26\n"},
      {"words", "36 26 abc\n"},
      {"node twice", "36 26 1\n36 26 2\n"},
      {"empty", "# nothing\n"},
      {"too few rows", "nrows = 2\nncols = 2\nlat min = 0\nlat max = 1\nlon min = 0\nlon max = 1\n"
                       "delta lat = 1\ndelta lon = 1\nend_of_head\n1 2 3\n"},
      {"extents disagree", "nrows = 3\nncols = 2\nlat min = 0\nlat max = 1\nlon min = 0\nlon max = 1\n"
                           "delta lat = 1\ndelta lon = 1\nend_of_head\n1 2 3 4 5 6\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(parse_geoid_text(b.text), Error);
  }
  // Points that share no latitudes or longitudes cannot be a grid (the node count would explode).
  std::string scattered;
  // Each of the 200 points has its own latitude and longitude, so a full grid would need 40 000
  // nodes for 200 values.
  for (int k = 0; k < 200; ++k) scattered += std::to_string(36 + k * 0.0137) + " " + std::to_string(26 + k * 0.0291) + " 1\n";
  EXPECT_THROW(parse_geoid_text(scattered), Error);
}

// ---- the packaged grid -------------------------------------------------------------------------

TEST(Geoid, BundledGridIsCachedAfterTheFirstSuccess) {
  // The steps run in a fixed order: missing file, unusable file, good file. Once a load succeeds
  // the cache answers for the rest of the process, so an earlier success in the same run would
  // make the two failing steps return a grid.
  TempDir tmp;
  ASSERT_EQ(::setenv("TRV_DATA_DIR", tmp.path().c_str(), 1), 0);
  // With the variable set, its folder is the only one searched, so a grid installed on the machine
  // cannot be picked up.
  EXPECT_EQ(data_dirs(), std::vector<fs::path>{tmp.path()});
  const fs::path file = tmp.path() / "tg20_geoid.npz";
  EXPECT_EQ(find_data_file("tg20_geoid.npz"), file);

  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  // Replaces the logger's sinks, so its messages land in the string stream where the test can
  // search them.
  logger("core.geoid")->sinks().assign(1, sink);

  // A missing grid is reported in the log and by a null pointer, not by an exception, and the
  // failure is not remembered: the later calls look at the file again.
  EXPECT_EQ(load_bundled_geoid(), nullptr);
  EXPECT_NE(log.str().find("bundled TG20 grid missing at " + file.string()), std::string::npos) << log.str();

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next load.
  std::ofstream(file) << "not an archive";
  EXPECT_EQ(load_bundled_geoid(), nullptr);
  EXPECT_NE(log.str().find("bundled TG20 grid unusable: "), std::string::npos) << log.str();

  // Needed because save refuses to write over an existing file.
  fs::remove(file);
  small_grid().save(file);
  const auto first = load_bundled_geoid();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name(), "TEST");
  fs::remove(file);  // a second call must not read the file again
  // Compares the pointers: the same object must come back, not an equal copy.
  EXPECT_EQ(load_bundled_geoid(), first);
  ::unsetenv("TRV_DATA_DIR");
}

TEST(Geoid, DataFolderCandidates) {
  ::unsetenv("TRV_DATA_DIR");
  // Without the variable the candidates are built from the program's own folder, so the expected
  // paths are derived from it too.
  const fs::path exe = executable_dir();
  ASSERT_FALSE(exe.empty());
  const auto dirs = data_dirs();
  ASSERT_EQ(dirs.size(), 3u);
  // lexically_normal resolves the ".." in the text alone, so the folder need not exist for the
  // comparison.
  EXPECT_EQ(dirs[0], (exe / ".." / "share" / "trevana" / "data").lexically_normal());
  EXPECT_EQ(dirs[1], exe / "data");
}

}  // namespace
}  // namespace trv
