#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.h"
#include "ingest/flights.h"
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

std::vector<std::string> flight_names(const FlightGroups& g) {
  std::vector<std::string> out;
  for (const auto& f : g.flights) out.push_back(f.name);
  return out;
}

const Flight& flight(const FlightGroups& g, const std::string& name) {
  for (const auto& f : g.flights) {
    if (f.name == name) return f;
  }
  throw std::runtime_error("no flight " + name);
}

// Two flights beside a base folder:
//   survey/F2/   photos, trigger file, rover 10:00:00-10:29:00, own nav file, a subfolder of
//                another tool's output (RINEX copy, .pos, nav) and a subfolder that is a
//                flight of its own (photos + observation file)
//   survey/F1/   photos and a trigger file only: span from the events 11:00-11:20
//   survey/rinex/ base 09:00-12:00 twice (.26O and byte-identical .OBS), and a base of
//                another day; a broadcast navigation file
//   survey/photos_only/  photos without trigger or observation file: no flight
struct TwoFlights {
  TempDir tmp;
  fs::path root;
  TwoFlights() : root(tmp.path() / "survey") {
    const auto rover = epochs_from({2024, 5, 1, 10, 0, 0.0}, 30, 60.0);
    const auto base = epochs_from({2024, 5, 1, 9, 0, 0.0}, 7, 1800.0);
    const auto other_day = epochs_from({2024, 4, 30, 9, 0, 0.0}, 7, 1800.0);
    write_file(root / "F2" / "DJI_0001.JPG");
    write_file(root / "F2" / "DJI_0002.JPG");
    write_file(root / "F2" / "F2_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 5)}));
    write_file(root / "F2" / "F2.26O", obs_text({3.04, "DRONE", {}, true, true, rover}));
    write_file(root / "F2" / "F2.26N", testing::nav_text());
    write_file(root / "F2" / "ppk_out" / "F2_trim.26O", obs_text({3.04, "DRONE", {}, true, true, rover}));
    write_file(root / "F2" / "ppk_out" / "F2_trim.26N", testing::nav_text());
    write_file(root / "F2" / "ppk_out" / "F2.pos", "% pos\n");
    write_file(root / "F2" / "sub" / "IMG_1.JPG");
    write_file(root / "F2" / "sub" / "sub.26O", obs_text({3.04, "DRONE2", {}, true, true, rover}));
    write_file(root / "F1" / "DJI_0101.JPG");
    write_file(root / "F1" / "F1_Timestamp.MRK",
               testing::mrk_text({gps(2024, 5, 1, 11, 20, 0), gps(2024, 5, 1, 11, 0, 0), gps(2024, 5, 1, 11, 10, 0)}));
    const std::string base_text = obs_text({3.04, "ANKR", {"TUSAGA-AKTIF"}, true, true, base});
    write_file(root / "rinex" / "ANKR.26O", base_text);
    write_file(root / "rinex" / "ANKR.OBS", base_text);
    write_file(root / "rinex" / "OLD.26O", obs_text({3.04, "ANKR", {}, true, true, other_day}));
    write_file(root / "rinex" / "BRDC.26N", testing::nav_text());
    write_file(root / "photos_only" / "P1.JPG");
  }
};

TEST(Group, TwoFlightsBasesAndNavigationPool) {
  TwoFlights s;
  const FlightGroups g = group_flights({scan_folder(s.root)});
  EXPECT_EQ(flight_names(g), (std::vector<std::string>{"F1", "F2", "sub"}));

  const Flight& f2 = flight(g, "F2");
  EXPECT_EQ(f2.root, s.root / "F2");
  ASSERT_TRUE(f2.rover.has_value());
  EXPECT_EQ(f2.rover->name(), "F2.26O");
  EXPECT_EQ(names(f2.photos), (std::vector<std::string>{"DJI_0001.JPG", "DJI_0002.JPG"}));
  EXPECT_EQ(names(f2.mrk_files), (std::vector<std::string>{"F2_Timestamp.MRK"}));
  EXPECT_EQ(names(f2.nav_files), (std::vector<std::string>{"F2.26N"}));
  EXPECT_EQ(f2.time_first, gps(2024, 5, 1, 10, 0, 0));
  EXPECT_EQ(f2.time_last, gps(2024, 5, 1, 10, 29, 0));

  // No rover: the span comes from the trigger events (written out of order).
  const Flight& f1 = flight(g, "F1");
  EXPECT_FALSE(f1.rover.has_value());
  EXPECT_EQ(names(f1.photos), (std::vector<std::string>{"DJI_0101.JPG"}));
  EXPECT_EQ(f1.time_first, gps(2024, 5, 1, 11, 0, 0));
  EXPECT_EQ(f1.time_last, gps(2024, 5, 1, 11, 20, 0));

  // A subfolder with photos and an observation file is a flight of its own.
  const Flight& sub = flight(g, "sub");
  ASSERT_TRUE(sub.rover.has_value());
  EXPECT_EQ(sub.rover->name(), "sub.26O");

  // Base candidates: the recording written twice is listed once; the trimmed copy below F2 is
  // neither rover nor base.
  EXPECT_EQ(names(g.bases), (std::vector<std::string>{"ANKR.26O", "OLD.26O"}));
  // The pool holds the flight's own navigation file and the shared one, not the one below F2.
  EXPECT_EQ(names(g.nav_files), (std::vector<std::string>{"F2.26N", "BRDC.26N"}));

  // Both flights pair with the base of their day, never with the other day's.
  for (const char* name : {"F1", "F2"}) {
    Flight f = flight(g, name);
    const auto base = pair_flight_to_base(f, g.bases);
    ASSERT_TRUE(base.has_value()) << name;
    EXPECT_EQ(base->name(), "ANKR.26O") << name;
    EXPECT_EQ(f.base->name(), "ANKR.26O") << name;
  }
}

TEST(Group, OverlappingScansListFilesOnce) {
  TwoFlights s;
  // The user added the survey and one of its flights separately.
  const FlightGroups g = group_flights({scan_folder(s.root), scan_folder(s.root / "F2")});
  EXPECT_EQ(flight_names(g), (std::vector<std::string>{"F1", "F2", "sub"}));
  EXPECT_EQ(flight(g, "F2").photos.size(), 2u);
  EXPECT_EQ(g.nav_files.size(), 2u);
}

TEST(Group, DuplicateRecordingNeedsTheSameKey) {
  TempDir tmp;
  const auto base = epochs_from({2024, 5, 1, 9, 0, 0.0}, 4, 600.0);
  const std::string text = obs_text({3.04, "ANKR", {}, true, true, base});
  write_file(tmp.path() / "a" / "ANKR.26O", text);
  write_file(tmp.path() / "b" / "ANKR.OBS", text);           // same recording: dropped
  write_file(tmp.path() / "c" / "ankr.26o", text + "\n");    // one byte longer: kept
  write_file(tmp.path() / "d" / "X.26O", obs_text({3.04, "OTHER", {}, true, true, base}));  // other marker: kept
  // The same recording whose header was given a coordinate 50 km away (same size): kept, since
  // dropping it would put the other file's coordinate under its flights.
  std::string moved = text;
  const std::string xyz = "  4027881.6280   307046.0390  4919499.5050";
  moved.replace(moved.find(xyz), xyz.size(), "  4077881.6280   307046.0390  4919499.5050");
  write_file(tmp.path() / "g" / "ANKR.26O", moved);
  // No times at all (no header times, no epochs): no key, always kept.
  write_file(tmp.path() / "e" / "E1.26O", obs_text({3.04, "ANKR", {}, false, false, {}}));
  write_file(tmp.path() / "f" / "E2.26O", obs_text({3.04, "ANKR", {}, false, false, {}}));
  const FlightGroups g = group_flights({scan_folder(tmp.path())});
  EXPECT_TRUE(g.flights.empty());
  EXPECT_EQ(names(g.bases), (std::vector<std::string>{"ANKR.26O", "ankr.26o", "X.26O", "E1.26O", "E2.26O", "ANKR.26O"}));
}

TEST(Group, FoldersThatAreNoFlight) {
  TempDir tmp;
  write_file(tmp.path() / "photos" / "P.JPG");
  write_file(tmp.path() / "photos" / "P.txt");
  write_file(tmp.path() / "raw" / "DJI_1_PPKRAW.bin");  // a raw log alone is no flight
  const FlightGroups g = group_flights({scan_folder(tmp.path())});
  EXPECT_TRUE(g.flights.empty());

  // Photos and a trigger file, nothing else: a flight without rover; raw logs and LiDAR files
  // lying in it are its own.
  write_file(tmp.path() / "raw" / "DJI_1_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 0)}));
  write_file(tmp.path() / "raw" / "DJI_20240501101010_0001_L.LDR");
  write_file(tmp.path() / "raw" / "DJI_20240501101010_0001_L.RTK");
  const FlightGroups g2 = group_flights({scan_folder(tmp.path())});
  ASSERT_EQ(g2.flights.size(), 1u);
  const Flight& f = g2.flights[0];
  EXPECT_EQ(f.name, "raw");
  EXPECT_FALSE(f.rover.has_value());
  EXPECT_EQ(names(f.raw_rover), (std::vector<std::string>{"DJI_1_PPKRAW.bin", "DJI_20240501101010_0001_L.RTK"}));
  EXPECT_EQ(names(f.lidar_files), (std::vector<std::string>{"DJI_20240501101010_0001_L.LDR"}));
}

TEST(Group, TriggerWithoutWeekSpansWeekZero) {
  TempDir tmp;
  const fs::path f = tmp.path() / "F";
  write_file(f / "A_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 0), gps(2024, 5, 1, 10, 5, 0)}, false));
  write_file(tmp.path() / "rinex" / "B.26O",
             obs_text({3.04, "B", {}, true, true, epochs_from({2024, 5, 1, 9, 0, 0.0}, 4, 3600.0)}));
  FlightGroups g = group_flights({scan_folder(tmp.path())});
  ASSERT_EQ(g.flights.size(), 1u);
  Flight& fl = g.flights[0];
  ASSERT_TRUE(fl.time_first && fl.time_last);
  EXPECT_EQ(fl.time_first->week, 0);
  EXPECT_EQ(fl.time_last->week, 0);
  EXPECT_FALSE(pair_flight_to_base(fl, g.bases).has_value());
  EXPECT_FALSE(fl.base.has_value());
}

// Regression: a base file copied next to the photos sorts before the rover ("BASE.26O" <
// "DJI_..."); taking the first file blindly flew the base as the rover.
TEST(Group, RoverPrefersTheFileNamedAfterTheTrigger) {
  TempDir tmp;
  const auto ep = epochs_from({2024, 5, 1, 10, 0, 0.0}, 3, 1.0);
  const fs::path f = tmp.path() / "F";
  write_file(f / "DJI_001_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 1)}));
  write_file(f / "BASE.26O", obs_text({3.04, "BASE", {}, true, true, ep}));
  write_file(f / "A_other.26O", obs_text({3.04, "X", {}, true, true, ep}));
  write_file(f / "DJI_001_Rinex.obs", obs_text({3.04, "DRONE", {}, true, true, ep}));
  FlightGroups g = group_flights({scan_folder(tmp.path())});
  ASSERT_EQ(g.flights.size(), 1u);
  ASSERT_TRUE(g.flights[0].rover.has_value());
  EXPECT_EQ(g.flights[0].rover->name(), "DJI_001_Rinex.obs");
  // Without a name match the file whose header does not look like a base's is the rover; the
  // base file beside it is a base candidate.
  fs::remove(f / "DJI_001_Rinex.obs");
  g = group_flights({scan_folder(tmp.path())});
  EXPECT_EQ(g.flights.at(0).rover->name(), "A_other.26O");
  EXPECT_EQ(names(g.bases), (std::vector<std::string>{"BASE.26O"}));
}

// An observation file with a "MARKER TYPE" line after its marker name.
std::string typed_obs_text(const ObsSpec& spec, const std::string& marker_type) {
  std::string text = obs_text(spec);
  const std::string after = "MARKER NAME\n";
  text.insert(text.find(after) + after.size(), testing::header_line(marker_type, "MARKER TYPE"));
  return text;
}

// Users copy the base station's file into the flight folder beside the drone's. The rover is
// the file the data point at, whatever the names; every other recording in the folder is a
// base candidate, so the flight still finds its base there. Trigger events 10:00:30-10:04:30.
TEST(Group, RoverChosenByItsDataAmongSeveralObservationFiles) {
  const auto long_base = epochs_from({2024, 5, 1, 9, 0, 0.0}, 7, 1800.0);  // 09:00-12:00
  const auto flight = epochs_from({2024, 5, 1, 10, 0, 0.0}, 6, 60.0);      // 10:00-10:05
  const auto earlier = epochs_from({2024, 5, 1, 8, 0, 0.0}, 6, 60.0);      // 08:00-08:05
  struct File {
    std::string name;
    std::string text;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::string rover;
    std::string reason;
    bool ambiguous;
    std::vector<std::string> bases;
  };
  const std::string base_words = obs_text({3.04, "SITE", {"BASE STATION"}, true, true, long_base});
  const std::string plain_flight = obs_text({3.04, "M300", {}, true, true, flight});
  // Two receivers of one make, started and stopped together: same default marker name, same
  // span, told apart by their serial numbers only.
  const auto with_serial = [](std::string text, const std::string& serial) {
    const auto at = text.find("  4027881.6280");
    text.insert(at, testing::header_line(fmt::format("{:<20}{:<20}{:<20}", serial, "SEPT MOSAIC-X5", "4.14.4"),
                                "REC # / TYPE / VERS"));
    return text;
  };
  const std::string same_marker = obs_text({3.04, "SEPT", {}, true, true, flight});
  const Case cases[] = {
      {"two receivers of one make started together",
       {{"BASE.obs", with_serial(same_marker, "3605054")}, {"FLIGHT.obs", with_serial(same_marker, "3604480")}},
       "FLIGHT.obs", "name", true, {"BASE.obs"}},
      {"base named first", {{"BASE.obs", base_words}, {"ROVER.obs", plain_flight}}, "ROVER.obs", "header", false,
       {"BASE.obs"}},
      {"names the other way round", {{"A_rover.obs", base_words}, {"Z_base.obs", plain_flight}}, "Z_base.obs",
       "header", false, {"A_rover.obs"}},
      {"marker types",
       {{"a.obs", typed_obs_text({3.04, "P1", {}, true, true, long_base}, "GEODETIC")},
        {"b.obs", typed_obs_text({3.04, "P2", {}, true, true, flight}, "AIRBORNE")}},
       "b.obs", "header", false, {"a.obs"}},
      {"the header names the aircraft receiver",
       {{"a.obs", obs_text({3.04, "P1", {}, true, true, long_base})},
        {"b.obs", obs_text({3.04, "DJI M300", {}, true, true, long_base})}},
       "b.obs", "header", false, {"a.obs"}},
      {"only one recording covers the events",
       {{"a.obs", obs_text({3.04, "P1", {}, true, true, earlier})},
        {"b.obs", obs_text({3.04, "P2", {"BASE"}, true, true, flight})}},
       "b.obs", "span", false, {"a.obs"}},
      {"nothing but the length tells them apart",
       {{"a.obs", obs_text({3.04, "P1", {}, true, true, long_base})}, {"b.obs", plain_flight}}, "b.obs", "shorter",
       true, {"a.obs"}},
      {"two copies of one recording",
       {{"BASE.obs", base_words}, {"ROVER.26O", plain_flight}, {"ROVER.OBS", plain_flight}}, "ROVER.26O", "header",
       false, {"BASE.obs"}},
      {"a second moving receiver is no base",
       {{"a.obs", typed_obs_text({3.04, "P1", {}, true, true, earlier}, "AIRBORNE")},
        {"b.obs", typed_obs_text({3.04, "P2", {}, true, true, flight}, "AIRBORNE")}},
       "b.obs", "span", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path f = tmp.path() / "F";
    write_file(f / "FLIGHT_Timestamp.MRK",
               testing::mrk_text({gps(2024, 5, 1, 10, 0, 30), gps(2024, 5, 1, 10, 2, 0), gps(2024, 5, 1, 10, 4, 30)}));
    for (const File& file : c.files) write_file(f / file.name, file.text);
    FlightGroups g = group_flights({scan_folder(tmp.path())});
    ASSERT_EQ(g.flights.size(), 1u);
    Flight& fl = g.flights[0];
    ASSERT_TRUE(fl.rover.has_value());
    EXPECT_EQ(fl.rover->name(), c.rover);
    ASSERT_TRUE(fl.rover_choice.has_value());
    EXPECT_EQ(fl.rover_choice->reason, c.reason);
    EXPECT_EQ(fl.rover_choice->ambiguous, c.ambiguous);
    EXPECT_EQ(names(g.bases), c.bases);
    // The flight's span is the rover's, and it pairs with the recording beside it that covers it.
    const bool base_covers = c.reason != "span";
    EXPECT_EQ(pair_flight_to_base(fl, g.bases).has_value(), base_covers);
  }
}

ScannedFile base_file(const std::string& name, std::optional<GPSTime> first, std::optional<GPSTime> last) {
  ScannedFile f;
  f.path = name;
  f.kind = FileKind::RINEX_OBS;
  f.time_first = first;
  f.time_last = last;
  return f;
}

TEST(Pair, LargestPositiveOverlap) {
  const GPSTime t0 = gps(2024, 5, 1, 10, 0, 0);
  Flight flight;
  flight.name = "F";
  flight.time_first = t0;
  flight.time_last = t0.add_seconds(3600);
  struct Case {
    const char* name;
    std::vector<ScannedFile> bases;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"1800 s against 3600 s",
       {base_file("half", t0.add_seconds(1800), t0.add_seconds(7200)), base_file("full", t0.add_seconds(-600), t0.add_seconds(4000))},
       "full"},
      {"tie keeps the earlier",
       {base_file("a", t0, t0.add_seconds(1800)), base_file("b", t0.add_seconds(1800), t0.add_seconds(3600))},
       "a"},
      {"another day never pairs",
       {base_file("yesterday", t0.add_seconds(-86400), t0.add_seconds(-86400 + 7200))},
       std::nullopt},
      {"touching spans (zero overlap) do not pair",
       {base_file("before", t0.add_seconds(-3600), t0)},
       std::nullopt},
      {"missing times are skipped",
       {base_file("no_last", t0, std::nullopt), base_file("ok", t0.add_seconds(3000), t0.add_seconds(5000))},
       "ok"},
      {"no candidates", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Flight f = flight;
    f.base = base_file("stale", t0, t0);
    const auto got = pair_flight_to_base(f, c.bases);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    EXPECT_EQ(f.base.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->name(), *c.expected) << c.name;
      EXPECT_EQ(f.base->name(), *c.expected) << c.name;
    }
  }
  // A flight without a span pairs with nothing.
  Flight no_span;
  EXPECT_FALSE(pair_flight_to_base(no_span, {base_file("b", t0, t0.add_seconds(10))}).has_value());
  EXPECT_EQ(detail::_overlap_s(t0, t0.add_seconds(100), t0.add_seconds(40), t0.add_seconds(500)), 60.0);
}

// Records the converter's inputs and writes a small RINEX file in place of a real decode.
struct FakeConverter {
  fs::path log, out;
  GPSTime anchor;
  std::string marker;
  int calls = 0;
  RawRoverConverter fn() {
    return [this](const fs::path& l, const fs::path& o, const GPSTime& t, const std::string& m) -> std::size_t {
      log = l;
      out = o;
      anchor = t;
      marker = m;
      ++calls;
      write_file(o, obs_text({3.04, m, {}, true, true, epochs_from({2024, 5, 1, 10, 0, 0.0}, 7, 1.0)}));
      return 7;
    };
  }
};

TEST(Convert, PicksTheLogAndAnchorsItOnTheTrigger) {
  TempDir tmp;
  const fs::path mrk = write_file(tmp.path() / "F" / "DJI_1_Timestamp.MRK",
                                  testing::mrk_text({gps(2024, 5, 1, 10, 0, 3), gps(2024, 5, 1, 10, 0, 1)}));
  const fs::path bin = tmp.path() / "F" / "DJI_20240501_0001_PPKRAW.BIN";
  const fs::path rtk = tmp.path() / "F" / "DJI_20240501101010_0001_L.rtk";
  const fs::path cache = tmp.path() / "out" / RTCM_CACHE_NAME;
  struct Case {
    const char* name;
    std::vector<fs::path> raws;
    bool has_obs;
    std::optional<fs::path> expected_log;  // none: nothing to convert
  };
  const std::vector<Case> cases = {
      {".bin wins even over an observation file", {rtk, bin}, true, bin},
      {".rtk only with an observation file: nothing", {rtk}, true, std::nullopt},
      {".rtk without an observation file", {rtk}, false, rtk},
      {"no raw log", {}, false, std::nullopt},
      {"other raw kinds are not converted", {tmp.path() / "x.ubx"}, false, std::nullopt},
  };
  const std::string flight = "Uçuş_2024-05-01_Kuzey_Parsel";  // longer than 20 characters
  for (const auto& c : cases) {
    FakeConverter fake;
    const RawConversion r = convert_raw_rover_paths(c.raws, {mrk}, flight, cache, c.has_obs, fake.fn());
    if (!c.expected_log) {
      EXPECT_FALSE(r.converted.has_value() || r.error.has_value()) << c.name;
      EXPECT_EQ(fake.calls, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(r.converted.has_value()) << c.name << ": " << r.error.value_or("");
    EXPECT_FALSE(r.error.has_value()) << c.name;
    EXPECT_EQ(fake.log, *c.expected_log) << c.name;
    EXPECT_EQ(fake.out, cache / (flight + "_" + c.expected_log->stem().string() + ".obs")) << c.name;
    EXPECT_EQ(fake.anchor, gps(2024, 5, 1, 10, 0, 1)) << c.name;  // the earliest event
    EXPECT_EQ(fake.marker, "Uçuş_2024-05-01_Kuze") << c.name;   // 20 characters, none cut in half
    EXPECT_EQ(r.converted->path, fake.out) << c.name;
    EXPECT_EQ(r.converted->kind, FileKind::RINEX_OBS) << c.name;
    EXPECT_EQ(r.converted->time_first, gps(2024, 5, 1, 10, 0, 0)) << c.name;
  }
}

TEST(Convert, Errors) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "DJI_1_PPKRAW.bin";
  const fs::path good = write_file(tmp.path() / "DJI_1_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 1)}));
  const fs::path weekless =
      write_file(tmp.path() / "weekless_Timestamp.MRK", testing::mrk_text({gps(2024, 5, 1, 10, 0, 1)}, false));
  const fs::path cache = tmp.path() / RTCM_CACHE_NAME;
  int calls = 0;
  const RawRoverConverter counting = [&calls](const fs::path&, const fs::path&, const GPSTime&,
                                              const std::string&) -> std::size_t {
    ++calls;
    return 0;
  };
  const auto throws = [](auto make) {
    return RawRoverConverter([make](const fs::path&, const fs::path&, const GPSTime&, const std::string&) -> std::size_t {
      make();
      return 0;
    });
  };
  struct Case {
    const char* name;
    std::vector<fs::path> mrks;
    RawRoverConverter converter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no trigger file", {}, counting, "DJI_1_PPKRAW.bin: no .MRK to anchor the GPS week"},
      // Lines without a week do not anchor anything.
      {"no readable events", {weekless, good}, counting,
       "DJI_1_PPKRAW.bin: weekless_Timestamp.MRK has no readable events"},
      {"no converter in this build", {good}, RawRoverConverter{},
       "DJI_1_PPKRAW.bin: raw RTCM3 log conversion is not available in this build"},
      {"content error", {good}, throws([] { throw Error("DJI_1_PPKRAW.bin: no MSM observations decoded"); }),
       "DJI_1_PPKRAW.bin: RTCM3 conversion failed: DJI_1_PPKRAW.bin: no MSM observations decoded"},
      {"file error", {good},
       throws([] { throw fs::filesystem_error("cannot read", std::make_error_code(std::errc::io_error)); }),
       "DJI_1_PPKRAW.bin: RTCM3 conversion failed: "},
  };
  for (const auto& c : cases) {
    const RawConversion r = convert_raw_rover_paths({bin}, c.mrks, "F", cache, false, c.converter);
    EXPECT_FALSE(r.converted.has_value()) << c.name;
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_EQ(r.error->rfind(c.error, 0), 0u) << c.name << ": " << *r.error;
  }
  // Not caught: a first trigger file that cannot be opened, and converter faults of other kinds.
  EXPECT_THROW(convert_raw_rover_paths({bin}, {tmp.path() / "gone.MRK"}, "F", cache, false, counting), Error);
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(convert_raw_rover_paths({bin}, {good}, "F", cache, false, throws([] { throw std::logic_error("bug"); })),
               std::logic_error);
}

}  // namespace
}  // namespace trv
