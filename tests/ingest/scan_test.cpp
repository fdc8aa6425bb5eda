#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>
#include <zlib.h>

#include "ingest/scan.h"
#include "rinex/obs_reader.h"
#include "survey_builder.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using testing::Epoch;
using testing::epochs_from;
using testing::gps;
using testing::ObsSpec;
using testing::obs_text;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

std::vector<std::string> names(const std::vector<ScannedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name());
  return out;
}

const ScannedFile* find_file(const std::vector<ScannedFile>& files, const std::string& name) {
  for (const auto& f : files) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

TEST(Classify, ByNameAndContent) {
  TempDir tmp;
  const std::string obs3 = obs_text({});
  const std::string nav3 = testing::nav_text();
  struct Case {
    const char* name;
    std::string content;  // written as the file; empty files prove the name alone decided
    FileKind expected;
  };
  const std::vector<Case> cases = {
      {"DJI_0001.JPG", "", FileKind::PHOTO},
      {"a.jpeg", "", FileKind::PHOTO},
      {"b.Tif", "", FileKind::PHOTO},
      {"c.tiff", "", FileKind::PHOTO},
      {"d.DNG", "", FileKind::PHOTO},
      {"101_Timestamp.MRK", "", FileKind::MRK},
      {"DJI_20240501101010_0001_L.RTK", "", FileKind::RAW_ROVER},  // raw rover wins over LiDAR
      {"DJI_20240501101010_0001_PPKRAW.bin", "", FileKind::RAW_ROVER},
      {"log.UBX", "", FileKind::RAW_ROVER},
      {"stream.rtcm3", "", FileKind::RAW_ROVER},
      {"r.T04", "", FileKind::RAW_ROVER},
      {"DJI_20240501101010_0001_L.LDR", "", FileKind::LIDAR},
      {"DJI_20240501101010_0001_L.RPOS", "", FileKind::LIDAR},
      {"DJI_20240501101010_0001_L.ldrt", "", FileKind::LIDAR},
      // Classic short names are decided without opening the file.
      {"FLIGHT.26O", "", FileKind::RINEX_OBS},
      {"flight.24o", "", FileKind::RINEX_OBS},
      {"FLIGHT.26N", "", FileKind::RINEX_NAV},
      {"brdc.25g", "", FileKind::RINEX_NAV},
      {"x.21P", "", FileKind::RINEX_NAV},
      {"x.26m", "", FileKind::RINEX_NAV},
      {"x.26x", "", FileKind::UNKNOWN},
      {"x.2O", "", FileKind::UNKNOWN},
      {"x.260", "", FileKind::UNKNOWN},
      // Generic extensions and long names: the header decides.
      {"BASE00TUR_R_20261500000_01D_30S_MO.rnx", obs3, FileKind::RINEX_OBS},
      {"BRDC00IGS_R_20261500000_01D_MN.rnx", nav3, FileKind::RINEX_NAV},
      {"rover.obs", obs3, FileKind::RINEX_OBS},
      {"nav_as.obs", nav3, FileKind::RINEX_NAV},
      {"bad.obs", "this is not RINEX\nnor is this\n", FileKind::UNKNOWN},
      {"empty.nav", "", FileKind::UNKNOWN},
      {"orbit.sp3", "#dP2024  5  1  0  0  0.00000000      96 ORBIT IGS20 FIT  IGS\n", FileKind::UNKNOWN},
      // Sniffing is only for generic extensions and long names.
      {"notes.txt", obs3, FileKind::UNKNOWN},
      {"README", obs3, FileKind::UNKNOWN},
  };
  for (const auto& c : cases) {
    const fs::path p = write_file(tmp.path() / c.name, c.content);
    EXPECT_EQ(to_string(classify_file(p)), to_string(c.expected)) << c.name;
  }
  // A generic extension that cannot be opened is not RINEX.
  EXPECT_EQ(classify_file(tmp.path() / "missing.obs"), FileKind::UNKNOWN);
}

TEST(Classify, SniffVersionLine) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<char> expected;
  };
  const std::vector<Case> cases = {
      {"v3 obs", "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n", 'O'},
      {"v3 nav", "     3.04           N: GNSS NAV DATA    M: MIXED            RINEX VERSION / TYPE\n", 'N'},
      {"v2 glonass nav", "     2.11           G: GLONASS NAV DATA                     RINEX VERSION / TYPE\n", 'G'},
      {"v2 met", "     2.11           METEOROLOGICAL DATA                     RINEX VERSION / TYPE\n", 'M'},
      {"lower case type", "     3.05           observation data    M                   rinex version / type\n", 'O'},
      // A short line with nothing after column 20: the whole line is searched; no type letter
      // in it means observation.
      {"bare version", "     3.04  \n", 'O'},
      {"version without the blank after it", "     3.04\n", std::nullopt},
      {"version without label, tabs", "\t4.02 \tobservation\n", 'O'},
      // The Hatanaka preamble precedes the RINEX version line; three lines are looked at.
      {"crinex",
       "3.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n"
       "RNX2CRX ver.4.0.7                       01-Jan-24 00:00     CRINEX PROG / DATE\n"
       "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n",
       'O'},
      {"lone CR line ends", "junk\rjunk\r     3.04           N: GNSS NAV DATA\r", 'N'},
      {"version on line 4", "a\nb\nc\n     3.04           OBSERVATION DATA    M\n", std::nullopt},
      {"version 1.0", "     1.00           OBSERVATION DATA\n", std::nullopt},
      {"version without blank", "3.04OBSERVATION DATA\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"binary", std::string("\x00\xff\xfe\x01\x02", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::_sniff_rinex_text(c.head), c.expected) << c.name;
  }
}

// The epoch patterns belong to the observation reader; these rows pin what the scanner relies
// on: version-3 lines matched anywhere, version-2 lines only at the start of 32 characters.
TEST(EpochLine, Patterns) {
  struct Case {
    const char* name;
    std::string line;
    bool version2;
    std::optional<GPSTime> expected;
  };
  const std::vector<Case> cases = {
      {"v3", "> 2024 05 01 10 10 10.0000000  0 25", false, gps(2024, 5, 1, 10, 10, 10.0)},
      {"v3 anywhere in the line", "xx > 2024 05 01 10 10 10.0000000  0 25", false, gps(2024, 5, 1, 10, 10, 10.0)},
      {"v3 impossible date", "> 2023 02 29 00 00 00.0000000  0 5", false, std::nullopt},
      {"v3 data line", "G01  20000000.000   100000000.000", false, std::nullopt},
      {"v2", " 24  5  1 10 10 10.0000000  0  2G01G02", true, gps(2024, 5, 1, 10, 10, 10.0)},
      {"v2 year 79 is 2079", " 79  1  1  0  0  0.0000000  0  1G01", true, gps(2079, 1, 1, 0, 0, 0.0)},
      {"v2 data line", "  23619095.450   -53875.632    -41981.375  23619095.008", true, std::nullopt},
      {"v2 pattern only in the first 32 characters", "                                 24  5  1 10 10 10.0  0  2", true,
       std::nullopt},
      {"v3 line read as v2", "> 2024 05 01 10 10 10.0000000  0 25", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = detail::_epoch_line_time(c.line, c.version2);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->week, c.expected->week) << c.name;
      EXPECT_NEAR(got->tow, c.expected->tow, 1e-6) << c.name;
    }
  }
}

TEST(EpochLine, LastInText) {
  const std::string v3 =
      "> 2024 05 01 10 10 10.0000000  0  1\nG01  1.0\n"
      "> 2024 05 01 10 10 11.0000000  0  1\nG01  1.0\n"
      "> 2024 13 01 10 10 12.0000000  0  1\nG01  1.0\n";  // impossible date: passed over
  EXPECT_EQ(detail::_last_epoch_in_text(v3, false, false), gps(2024, 5, 1, 10, 10, 11.0));
  // Only the first line holds an epoch, and it was cut out of a longer line: not taken.
  const std::string cut = "4  5  1 10 10 10.0000000  0  2G01G02\n  20000000.000\n";
  EXPECT_EQ(detail::_last_epoch_in_text(" 2" + cut, true, false), gps(2024, 5, 1, 10, 10, 10.0));
  EXPECT_FALSE(detail::_last_epoch_in_text(" 2" + cut, true, true).has_value());
  // CR LF and lone CR line ends.
  EXPECT_EQ(detail::_last_epoch_in_text("> 2024 05 01 10 10 10.0  0  1\r\nG01 1\r\n", false, false),
            gps(2024, 5, 1, 10, 10, 10.0));
  EXPECT_EQ(detail::_last_epoch_in_text("x\r> 2024 05 01 10 10 10.0  0  1\rG01 1\r", false, true),
            gps(2024, 5, 1, 10, 10, 10.0));
  EXPECT_FALSE(detail::_last_epoch_in_text("", false, false).has_value());
}

TEST(Inspect, EpochsFromHeaderDataAndTail) {
  TempDir tmp;
  const Epoch start{2024, 5, 1, 10, 0, 0.0};
  // 3000 epochs at 1 Hz: well over 64 KiB, so the last epoch comes from the file's tail only.
  const auto long_run = epochs_from(start, 3000, 1.0);
  struct Case {
    const char* name;
    ObsSpec spec;
    GPSTime first;
    GPSTime last;
  };
  const std::vector<Case> cases = {
      {"both in header", {3.04, "R", {}, true, true, epochs_from(start, 5, 1.0)}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 0, 4)},
      {"v3 last from a short file", {3.04, "R", {}, true, false, epochs_from(start, 5, 1.0)}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 0, 4)},
      {"v3 last from the tail", {3.04, "R", {}, true, false, long_run}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 49, 59)},
      {"v3 first from data", {3.04, "R", {}, false, false, long_run}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 49, 59)},
      {"v2 first from data, last from the tail", {2.11, "R", {}, false, false, long_run}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 49, 59)},
      {"v2 last from a short file", {2.11, "R", {}, true, false, epochs_from(start, 3, 30.0)}, gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 1, 0)},
  };
  for (const auto& c : cases) {
    const fs::path p = write_file(tmp.path() / "r.obs", obs_text(c.spec));
    const ScannedFile f = inspect_rinex(p, FileKind::RINEX_OBS);
    EXPECT_EQ(f.note, "") << c.name;
    ASSERT_TRUE(f.header.has_value()) << c.name;
    ASSERT_TRUE(f.time_first && f.time_last) << c.name;
    EXPECT_EQ(*f.time_first, c.first) << c.name;
    EXPECT_EQ(*f.time_last, c.last) << c.name;
    // The first epoch found in the data is kept in the header too.
    EXPECT_EQ(f.header->time_first, f.time_first) << c.name;
  }

  // A header naming only its last epoch, over no readable data: no span rather than half of one.
  std::string text = obs_text({3.04, "R", {}, false, true, epochs_from(start, 5, 1.0)});
  text.erase(text.find("END OF HEADER") + std::string_view("END OF HEADER\n").size());
  const ScannedFile only_last = inspect_rinex(write_file(tmp.path() / "last.obs", text), FileKind::RINEX_OBS);
  ASSERT_TRUE(only_last.header && only_last.header->time_last);
  EXPECT_FALSE(only_last.time_first);
  EXPECT_FALSE(only_last.time_last);
}

TEST(Inspect, BaseNotesNavAndErrors) {
  TempDir tmp;
  const auto ep = epochs_from({2024, 5, 1, 10, 0, 0.0}, 3, 1.0);
  struct Case {
    const char* name;
    std::string marker;
    std::vector<std::string> comments;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"TUSAGA in a comment", "ANKR", {"TUSAGA-AKTIF CORS"}, "base"},
      {"base marker", "my_base_1", {}, "base"},
      {"reference station comment", "P1", {"reference receiver"}, "base"},
      {"plain rover", "DRONE", {"flight 3"}, ""},
  };
  for (const auto& c : cases) {
    const fs::path p = write_file(tmp.path() / "x.26O", obs_text({3.04, c.marker, c.comments, true, true, ep}));
    EXPECT_EQ(inspect_rinex(p, FileKind::RINEX_OBS).note, c.note) << c.name;
  }
  // Navigation files: header only, no epochs looked for.
  const fs::path nav = write_file(tmp.path() / "x.26N", testing::nav_text());
  const ScannedFile n = inspect_rinex(nav, FileKind::RINEX_NAV);
  EXPECT_EQ(n.note, "");
  ASSERT_TRUE(n.header.has_value());
  EXPECT_EQ(n.header->file_type, "N");
  EXPECT_FALSE(n.time_first.has_value());
  // An unreadable file still gives a record, with the reason.
  const ScannedFile missing = inspect_rinex(tmp.path() / "gone.26O", FileKind::RINEX_OBS);
  EXPECT_EQ(missing.note.rfind("error: ", 0), 0u) << missing.note;
  EXPECT_NE(missing.note.find("gone.26O"), std::string::npos) << missing.note;
  EXPECT_FALSE(missing.header.has_value());
  // Garbage under an observation name: no times, no crash, no error (the header parser never fails).
  const ScannedFile junk = inspect_rinex(write_file(tmp.path() / "junk.26O", std::string(100000, '\0')),
                                         FileKind::RINEX_OBS);
  EXPECT_FALSE(junk.time_first.has_value());
  EXPECT_FALSE(junk.time_last.has_value());
}

// A survey folder: two flights, a base folder, an earlier output that must stay unseen.
struct Survey {
  TempDir tmp;
  fs::path root;
  Survey() : root(tmp.path() / "survey") {
    const auto rover = epochs_from({2024, 5, 1, 10, 0, 0.0}, 5, 1.0);
    const auto base = epochs_from({2024, 5, 1, 9, 0, 0.0}, 5, 1800.0);
    write_file(root / "F1" / "DJI_0001.JPG");
    write_file(root / "F1" / "DJI_0002.JPG");
    write_file(root / "F1" / "101_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 1)}));
    write_file(root / "F1" / "101.26O", obs_text({3.04, "DRONE", {}, true, true, rover}));
    write_file(root / "F1" / "101.26N", testing::nav_text());
    write_file(root / "F2" / "DJI_0003.jpg");
    write_file(root / "F2" / "DJI_20240501101010_0001_L.RTK");
    write_file(root / "F2" / "DJI_20240501101010_0001_L.LDR");
    write_file(root / "F2" / "F2_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 11, 0, 1)}));
    write_file(root / "rinex" / "ANKR.26O", obs_text({3.04, "ANKR", {"TUSAGA-AKTIF"}, true, true, base}));
    write_file(root / "notes.txt", "hello");
    // Outputs of earlier runs and the conversion cache.
    write_file(root / "Trevana" / "F1" / "DJI_0001.JPG");
    write_file(root / "Trevana" / "_rtcm_cache" / "F2_x.obs", obs_text({3.04, "X", {}, true, true, rover}));
    write_file(root / "Old_Trevana_Output" / "DJI_0001.JPG");
    write_file(root / "F1" / "_rtcm_cache" / "x.26O", obs_text({}));
  }
};

TEST(Scan, SurveyFolder) {
  Survey s;
  const FlightFolder f = scan_folder(s.root);
  EXPECT_EQ(f.root, s.root);
  EXPECT_EQ(names(f.photos), (std::vector<std::string>{"DJI_0001.JPG", "DJI_0002.JPG", "DJI_0003.jpg"}));
  EXPECT_EQ(names(f.mrk_files), (std::vector<std::string>{"101_Timestamp.MRK", "F2_Timestamp.MRK"}));
  EXPECT_EQ(names(f.obs_files), (std::vector<std::string>{"101.26O", "ANKR.26O"}));
  EXPECT_EQ(names(f.nav_files), (std::vector<std::string>{"101.26N"}));
  EXPECT_EQ(names(f.raw_rover_files), (std::vector<std::string>{"DJI_20240501101010_0001_L.RTK"}));
  EXPECT_EQ(names(f.lidar_files), (std::vector<std::string>{"DJI_20240501101010_0001_L.LDR"}));
  EXPECT_EQ(names(f.other_files), (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(find_file(f.obs_files, "101.26O")->note, "rover");
  EXPECT_EQ(find_file(f.obs_files, "ANKR.26O")->note, "base");
  // A rover exists, so the raw log needs no conversion warning.
  EXPECT_TRUE(f.warnings.empty()) << f.warnings.front();
  for (const auto& p : f.photos) EXPECT_EQ(p.parent_path().parent_path(), s.root);

  // Only the top level.
  const FlightFolder top = scan_folder(s.root, false);
  EXPECT_EQ(names(top.other_files), (std::vector<std::string>{"notes.txt"}));
  EXPECT_TRUE(top.photos.empty());
  // A root inside an earlier output folder: nothing.
  const FlightFolder inside = scan_folder(s.root / "Trevana");
  EXPECT_TRUE(inside.photos.empty() && inside.obs_files.empty() && inside.other_files.empty());
}

TEST(Scan, Warnings) {
  TempDir tmp;
  // Not a folder.
  const FlightFolder missing = scan_folder(tmp.path() / "nope");
  EXPECT_EQ(missing.warnings, std::vector<std::string>{"not a directory: " + (tmp.path() / "nope").string()});
  const fs::path file = write_file(tmp.path() / "file.txt", "x");
  EXPECT_EQ(scan_folder(file).warnings.size(), 1u);

  // The file limit keeps the first files in path order.
  const fs::path three = tmp.path() / "three";
  write_file(three / "a.JPG");
  write_file(three / "b.JPG");
  write_file(three / "c.JPG");
  const FlightFolder limited = scan_folder(three, true, 2);
  EXPECT_EQ(names(limited.photos), (std::vector<std::string>{"a.JPG", "b.JPG"}));
  EXPECT_EQ(limited.warnings, std::vector<std::string>{"file limit reached; scan truncated"});
  EXPECT_TRUE(scan_folder(three, true, 3).warnings.empty());

  // Raw logs and no observation file named after a trigger file.
  const fs::path raw = tmp.path() / "raw";
  write_file(raw / "DJI_001_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 0)}));
  write_file(raw / "DJI_001_PPKRAW.bin");
  write_file(raw / "other.26O", obs_text({}));
  const FlightFolder needs = scan_folder(raw);
  EXPECT_EQ(needs.warnings, std::vector<std::string>{"raw_rover_needs_conversion"});
  EXPECT_EQ(needs.obs_files.at(0).note, "");
  write_file(raw / "DJI_001_Rinex.obs", obs_text({}));
  const FlightFolder has = scan_folder(raw);
  EXPECT_TRUE(has.warnings.empty());
  EXPECT_EQ(find_file(has.obs_files, "DJI_001_Rinex.obs")->note, "rover");
}

TEST(Scan, RoverNotingKeepsBaseNote) {
  TempDir tmp;
  const auto ep = epochs_from({2024, 5, 1, 10, 0, 0.0}, 3, 1.0);
  write_file(tmp.path() / "101_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 0)}));
  write_file(tmp.path() / "101.26O", obs_text({3.04, "DRONE", {}, true, true, ep}));
  write_file(tmp.path() / "base101.26O", obs_text({3.04, "BASE", {}, true, true, ep}));
  // A dangling link named like a rover is no file: not listed, no error.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "101_copy.obs");
  const FlightFolder f = scan_folder(tmp.path());
  EXPECT_EQ(find_file(f.obs_files, "101.26O")->note, "rover");
  EXPECT_EQ(find_file(f.obs_files, "base101.26O")->note, "base");
  EXPECT_EQ(find_file(f.obs_files, "101_copy.obs"), nullptr);
}

TEST(Scan, SharedPpkData) {
  const fs::path root = fs::path(TRV_SHARED_DATA_DIR) / "ppk";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no shared data at " << root;
  const FlightFolder f = scan_folder(root);
  EXPECT_TRUE(f.warnings.empty());
  EXPECT_TRUE(f.photos.empty() && f.mrk_files.empty());
  struct Case {
    const char* name;
    GPSTime first;
    GPSTime last;
  };
  // Without trigger files nothing is a rover; none of these headers calls itself a base.
  const std::vector<Case> cases = {
      {"3034078M1.21O", gps(2021, 3, 19, 12, 0, 0), gps(2021, 3, 19, 12, 0, 59)},
      {"SEPT078M1.21O", gps(2021, 3, 19, 12, 0, 0), gps(2021, 3, 19, 12, 0, 59)},
      // teqc files without TIME OF LAST OBS: last epoch from the tail.
      {"07590920.05o", gps(2005, 4, 2, 0, 0, 0), gps(2005, 4, 2, 0, 59, 30.005)},
      {"30400920.05o", gps(2005, 4, 2, 0, 0, 0), gps(2005, 4, 2, 0, 59, 29.996)},
      {"base.obs", gps(2024, 6, 24, 8, 20, 0), gps(2024, 6, 24, 8, 25, 0)},
      {"rover.obs", gps(2024, 6, 24, 8, 20, 0), gps(2024, 6, 24, 8, 25, 0)},
      {"yamatogawa_master.obs", gps(2010, 1, 6, 5, 57, 14), gps(2010, 1, 6, 6, 0, 26)},
      {"yamatogawa_rover.obs", gps(2010, 1, 6, 5, 57, 3), gps(2010, 1, 6, 6, 0, 26)},
  };
  for (const auto& c : cases) {
    const ScannedFile* s = find_file(f.obs_files, c.name);
    if (s == nullptr) {
      ADD_FAILURE() << c.name << " not listed as an observation file";
      continue;
    }
    EXPECT_EQ(s->note, "") << c.name;
    ASSERT_TRUE(s->time_first && s->time_last) << c.name;
    EXPECT_NEAR(*s->time_first - c.first, 0.0, 1e-6) << c.name;
    EXPECT_NEAR(*s->time_last - c.last, 0.0, 1e-6) << c.name;
  }
  for (const char* nav : {"SEPT078M.21P", "07590920.05n", "base.nav", "brdc0060.10n"}) {
    EXPECT_NE(find_file(f.nav_files, nav), nullptr) << nav;
  }
}

}  // namespace
}  // namespace trv

namespace trv {
namespace {

std::string gzip_bytes(const std::string& text) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void write_zip(const fs::path& path, const std::string& entry, const std::string& text) {
  int err = 0;
  zip_t* za = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
  ASSERT_GE(zip_file_add(za, entry.c_str(), src, ZIP_FL_OVERWRITE), 0);
  ASSERT_EQ(zip_close(za), 0);
}

// A small compact RINEX 3 observation file: two epochs 15 s apart.
const char* const kCompactObs =
    "3.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n"
    "RNX2CRX ver.4.0.6                       02-Jan-19 20:27     CRINEX PROG / DATE\n"
    "     3.03           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
    "G    2 C1C L1C                                              SYS / # / OBS TYPES\n"
    "                                                            END OF HEADER\n"
    "> 2024 05 01 10 00  0.0000000  0  1      G01\n"
    "\n"
    "3&20000000000 3&100000000000\n"
    "                   15\n"
    "\n"
    "1000 2000\n";

// Compressed names are classified by what they contain: the name inside the compression when
// it says enough, the decoded first lines when it does not.
TEST(Classify, CompressedNames) {
  TempDir tmp;
  const std::string obs3 = obs_text({});
  const std::string obs2 = obs_text({2.11, "R", {}, true, true, epochs_from({2024, 5, 1, 10, 0, 0.0}, 3, 1.0)});
  const std::string nav3 = testing::nav_text();
  struct Case {
    const char* name;
    std::string content;
    FileKind expected;
  };
  const std::vector<Case> cases = {
      // Short names decide without opening (empty files).
      {"xxxx0780.21d", "", FileKind::RINEX_OBS},     // Hatanaka compact observation
      {"XXXX0780.21D", "", FileKind::RINEX_OBS},
      {"ac660270.21o.Z", "", FileKind::RINEX_OBS},
      {"york0440.15d.Z", "", FileKind::RINEX_OBS},
      {"brdc2420.18n.gz", "", FileKind::RINEX_NAV},
      // Generic or silent inner names: the decoded content decides.
      {"P43300USA_R_20190012056_17M_15S_MO.crx.gz", gzip_bytes(kCompactObs), FileKind::RINEX_OBS},
      {"BASE00TUR_R_20261500000_01D_30S_MO.rnx.gz", gzip_bytes(obs3), FileKind::RINEX_OBS},
      {"BRDC00IGS_R_20261500000_01D_MN.rnx.gz", gzip_bytes(nav3), FileKind::RINEX_NAV},
      {"base.o.gz", gzip_bytes(obs2), FileKind::RINEX_OBS},
      {"station.crx", kCompactObs, FileKind::RINEX_OBS},
      {"notes.txt.gz", gzip_bytes("just some notes\n"), FileKind::UNKNOWN},
      {"broken.rnx.gz", "not gzip at all", FileKind::UNKNOWN},
      // Only RINEX is read compressed: other kinds inside a compression are not used.
      {"DJI_0001.JPG.gz", gzip_bytes(obs3), FileKind::UNKNOWN},
      {"log.ubx.gz", gzip_bytes("\xb5\x62"), FileKind::UNKNOWN},
  };
  for (const auto& c : cases) {
    const fs::path p = write_file(tmp.path() / c.name, c.content);
    EXPECT_EQ(to_string(classify_file(p)), to_string(c.expected)) << c.name;
  }
  const fs::path zip = tmp.path() / "york0440.zip";
  write_zip(zip, "york0440.15o", obs2);
  EXPECT_EQ(classify_file(zip), FileKind::RINEX_OBS);
}

// Compressed observation files are inspected like plain ones: header, first and last epoch
// (the last one by decoding, their tail being out of reach).
TEST(Inspect, CompressedFilesGiveTheirSpan) {
  TempDir tmp;
  const auto run = epochs_from({2024, 5, 1, 10, 0, 0.0}, 3000, 1.0);
  const std::string text = obs_text({3.04, "R", {}, true, false, run});
  const ScannedFile gz = inspect_rinex(write_file(tmp.path() / "r.rnx.gz", gzip_bytes(text)), FileKind::RINEX_OBS);
  EXPECT_EQ(gz.note, "");
  ASSERT_TRUE(gz.time_first && gz.time_last);
  EXPECT_EQ(*gz.time_first, gps(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(*gz.time_last, gps(2024, 5, 1, 10, 49, 59));
  EXPECT_TRUE(gz.warnings.empty());

  const ScannedFile crx = inspect_rinex(write_file(tmp.path() / "s.crx.gz", gzip_bytes(kCompactObs)),
                                        FileKind::RINEX_OBS);
  ASSERT_TRUE(crx.header && crx.time_first && crx.time_last) << crx.note;
  EXPECT_EQ(crx.header->obs_types.at("G").size(), 2u);
  EXPECT_EQ(*crx.time_first, gps(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(*crx.time_last, gps(2024, 5, 1, 10, 0, 15));
}

// An interrupted copy or a preallocated logger file: the observation file goes on with zeros
// or random bytes. The scan still finds the last real epoch (so the flight keeps its span and
// its base), the full read gives every epoch, and both say what was passed over and where.
TEST(Inspect, DamagedTailKeepsTheSpanAndWarns) {
  TempDir tmp;
  const auto run = epochs_from({2024, 5, 1, 10, 0, 0.0}, 3000, 1.0);
  std::string random(65536, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : random) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x & 0xff);
  }
  struct Case {
    const char* name;
    double version;
    std::string tail;          // appended bytes
    std::uint64_t sparse;      // bytes of hole added after the tail (file extended, never written)
    bool gzip;
    const char* scan_key;      // warning of the scan
    const char* read_key;      // warning of the full read
  };
  const std::vector<Case> cases = {
      {"64 KiB of zeros", 3.04, std::string(65536, '\0'), 0, false, "input.tail_zeros", "input.tail_zeros"},
      {"64 KiB of random bytes", 3.04, random, 0, false, "input.tail_garbage", "input.tail_garbage"},
      {"version 2, 64 KiB of zeros", 2.11, std::string(65536, '\0'), 0, false, "input.tail_zeros",
       "input.tail_zeros"},
      {"2 GiB sparse tail", 3.04, "", std::uint64_t{2} << 30, false, "input.tail_zeros", "input.tail_unread"},
      {"random bytes then a sparse tail", 3.04, random, std::uint64_t{1} << 30, false, "input.tail_garbage",
       "input.tail_unread"},
      // Written zeros beyond the bounded tail search: a forward read finds the last epoch and
      // gives up on the zeros after a few MiB.
      {"20 MiB of written zeros", 3.04, std::string(std::size_t{20} << 20, '\0'), 0, false, "input.tail_unread",
       "input.tail_unread"},
      {"gzip of a file with a zero tail", 3.04, std::string(65536, '\0'), 0, true, "input.tail_zeros",
       "input.tail_zeros"},
  };
  for (const auto& c : cases) {
    const std::string text = obs_text({c.version, "R", {}, true, false, run});
    const std::string bytes = text + c.tail;
    const fs::path p = tmp.path() / (c.gzip ? "damaged.rnx.gz" : "damaged.obs");
    write_file(p, c.gzip ? gzip_bytes(bytes) : bytes);
    if (c.sparse > 0) fs::resize_file(p, bytes.size() + c.sparse);
    const std::uint64_t size = fs::file_size(p);

    const ScannedFile f = inspect_rinex(p, FileKind::RINEX_OBS);
    EXPECT_EQ(f.note, "") << c.name;
    ASSERT_TRUE(f.time_last) << c.name;
    EXPECT_EQ(*f.time_last, gps(2024, 5, 1, 10, 49, 59)) << c.name;
    ASSERT_EQ(f.warnings.size(), 1u) << c.name;
    EXPECT_EQ(f.warnings[0].key, c.scan_key) << c.name;
    EXPECT_EQ(f.warnings[0].params.at("file"), p.filename().string()) << c.name;
    // The damage starts where the recording ended (offsets count decoded bytes).
    EXPECT_EQ(f.warnings[0].params.at("offset"), std::to_string(text.size())) << c.name;
    if (!c.gzip) {
      EXPECT_EQ(f.warnings[0].params.at("bytes"), std::to_string(size - text.size())) << c.name;
    }

    ObsReader r(p);
    EXPECT_EQ(r.read_all().size(), run.size()) << c.name;
    const auto w = r.warnings();
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].key, c.read_key) << c.name;
    EXPECT_EQ(w[0].params.at("offset"), std::to_string(text.size())) << c.name;
    fs::remove(p);
  }
}

// Damage inside a file, with good epochs after it: those epochs are read, the stretch is named.
TEST(Inspect, DamageInsideTheFileIsPassedOver) {
  TempDir tmp;
  const auto run = epochs_from({2024, 5, 1, 10, 0, 0.0}, 100, 1.0);
  const std::string text = obs_text({3.04, "R", {}, true, false, run});
  const std::size_t cut = text.find("> 2024 05 01 10 00 50");
  ASSERT_NE(cut, std::string::npos);
  const std::string bytes = text.substr(0, cut) + std::string(4096, '\0') + "\n" + text.substr(cut);
  ObsReader r = ObsReader::from_memory(bytes, "inside.obs");
  EXPECT_EQ(r.read_all().size(), run.size());
  const auto w = r.warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].key, "input.damaged_zeros");
  EXPECT_EQ(w[0].params.at("offset"), std::to_string(cut));
  EXPECT_EQ(w[0].params.at("bytes"), "4097");
}

}  // namespace
}  // namespace trv
