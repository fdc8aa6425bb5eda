#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "fixtures.h"
#include "photos/tagging.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

EventSolution event(int seq, double tow, SolutionStatus status = SolutionStatus::FIXED) {
  EventSolution e;
  e.seq = seq;
  e.time_tow = tow;
  e.lat = 39.9 + seq * 1e-5;
  e.lon = 32.8 + seq * 1e-5;
  e.height_ell = 950.0 + seq;
  e.status = status;
  e.sigma_h = 0.012;
  e.sigma_v = 0.02;
  return e;
}

std::string photo_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "DJI_%04d.JPG", i);
  return buf;
}

// (photo file name, event seq) of every match, in result order.
std::vector<std::pair<std::string, int>> pairs(const MatchResult& m) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [p, e] : m.matched) out.emplace_back(p.filename().string(), e.seq);
  return out;
}
std::vector<std::pair<std::string, std::string>> skips(const std::vector<PhotoReason>& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [p, r] : s) out.emplace_back(p.filename().string(), r);
  return out;
}

// ------------------------------------------------------------------------------------------
// Matching on capture seconds

struct Series {
  std::vector<fs::path> photos;
  std::vector<std::optional<double>> secs;
  std::vector<EventSolution> events;
};

// `n` exposures every `interval` seconds from tow 300000; the camera clock runs `clock_offset`
// seconds ahead. `drop_event` / `drop_photo` remove one exposure's record on either side.
Series series(int n, double interval, double clock_offset, int drop_event = -1, int drop_photo = -1) {
  Series s;
  for (int i = 0; i < n; ++i) {
    const double tow = 300000.0 + i * interval + (i % 3) * 0.05;  // a little trigger jitter
    if (i != drop_event) s.events.push_back(event(i + 1, tow));
    if (i != drop_photo) {
      s.photos.push_back(photo_name(i + 1));
      s.secs.push_back(1.7e9 + tow + clock_offset + ((i * 7) % 5) * 0.1);  // camera clock granularity
    }
  }
  return s;
}

// A failure on one of the worker threads must reach the caller as an exception (an exception
// leaving a thread ends the whole process), and the other workers stop taking new items.
TEST(WorkerPool, AFailureOnAWorkerReachesTheCaller) {
  for (const int workers : {1, 2, 8}) {
    std::atomic<int> done{0};
    try {
      detail::_run_pool(1000, workers, [&](std::size_t i) {
        if (i == 7) throw std::runtime_error("photo 7 unreadable");
        ++done;
      });
      ADD_FAILURE() << workers << " workers: no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "photo 7 unreadable");
    }
    EXPECT_LT(done.load(), 1000) << workers << " workers";
  }
  std::atomic<int> sum{0};
  detail::_run_pool(100, 4, [&](std::size_t i) { sum += static_cast<int>(i); });
  EXPECT_EQ(sum.load(), 4950);
}

TEST(Matching, EqualCountsPairInTimeOrder) {
  Series s = series(10, 2.0, 0.0);
  // Photos given out of order, two without capture time: those take the last two events, by name.
  std::swap(s.photos[0], s.photos[5]);
  std::swap(s.secs[0], s.secs[5]);
  s.secs[2] = std::nullopt;  // DJI_0003
  s.secs[7] = std::nullopt;  // DJI_0008
  const MatchResult m = detail::_match_with_times(s.photos, s.secs, s.events);
  EXPECT_TRUE(m.skipped.empty());
  const std::vector<std::pair<std::string, int>> want = {
      {"DJI_0001.JPG", 1}, {"DJI_0002.JPG", 2}, {"DJI_0004.JPG", 3}, {"DJI_0005.JPG", 4}, {"DJI_0006.JPG", 5},
      {"DJI_0007.JPG", 6}, {"DJI_0009.JPG", 7}, {"DJI_0010.JPG", 8}, {"DJI_0003.JPG", 9}, {"DJI_0008.JPG", 10}};
  EXPECT_EQ(pairs(m), want);
}

TEST(Matching, UnequalCountsFollowTheClockOffset) {
  struct Case {
    const char* name;
    int drop_event, drop_photo;
    double interval, clock_offset;
  };
  const Case cases[] = {
      {"last trigger record missing, clock 3 h ahead", 9, -1, 2.0, 3 * 3600.0},
      {"trigger record missing late", 7, -1, 5.0, 3 * 3600.0},
      // Pairing the first photos with the first events puts the median among pairs one
      // exposure apart when the gap lies early in the flight; that must not shift the photos.
      {"trigger record missing early", 2, -1, 5.0, 3 * 3600.0},
      {"trigger record missing early, short interval", 1, -1, 2.5, -40.0},
      {"photo missing early", -1, 1, 5.0, 3 * 3600.0},
      {"photo missing late", -1, 8, 3.0, 17.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Series s = series(10, c.interval, c.clock_offset, c.drop_event, c.drop_photo);
    const MatchResult m = detail::_match_with_times(s.photos, s.secs, s.events);
    // Every pair is the same exposure: photo DJI_000k takes event k.
    for (const auto& [photo, seq] : pairs(m)) EXPECT_EQ(photo, photo_name(seq));
    EXPECT_EQ(m.matched.size(), 9u);
    if (c.drop_event >= 0) {
      EXPECT_EQ(skips(m.skipped), (std::vector<std::pair<std::string, std::string>>{
                                      {photo_name(c.drop_event + 1), PHOTO_UNMATCHED}}));
    } else {
      EXPECT_TRUE(m.skipped.empty());
    }
  }
}

TEST(Matching, ToleranceAndTies) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> secs;
    std::vector<double> tows;
    std::vector<std::pair<std::string, int>> want;
    std::vector<std::pair<std::string, std::string>> skipped;
  };
  const Case cases[] = {
      // Offset 0 from the first pair; the second photo is exactly 2.0 s from its only free event.
      {"bound is strict", {100.0, 200.0}, {100.0, 202.0, 300.0}, {{"DJI_0001.JPG", 1}},
       {{"DJI_0002.JPG", PHOTO_UNMATCHED}}},
      {"just inside the bound", {100.0, 200.0}, {100.0, 201.9, 300.0}, {{"DJI_0001.JPG", 1}, {"DJI_0002.JPG", 2}}, {}},
      // Offset 0; the last photo lies halfway between events 5 and 6: the earlier one wins.
      {"equal distance takes the earlier event", {0.0, 10.0, 20.0, 30.0, 40.5}, {0.0, 10.0, 20.0, 30.0, 40.0, 41.0, 99.0},
       {{"DJI_0001.JPG", 1}, {"DJI_0002.JPG", 2}, {"DJI_0003.JPG", 3}, {"DJI_0004.JPG", 4}, {"DJI_0005.JPG", 5}}, {}},
      {"no events", {1.0, std::nullopt, 3.0}, {}, {},
       {{"DJI_0002.JPG", PHOTO_NO_EXIF_TIME}, {"DJI_0001.JPG", PHOTO_UNMATCHED}, {"DJI_0003.JPG", PHOTO_UNMATCHED}}},
      {"no timed photo", {std::nullopt}, {5.0, 6.0}, {}, {{"DJI_0001.JPG", PHOTO_NO_EXIF_TIME}}},
      // A flight across the end of a GPS week: seconds of week restart at 0.
      {"across the week end", {1000.0, 1002.0, 1004.0, 1006.0}, {604797.0, 604799.0, 1.0},
       {{"DJI_0001.JPG", 1}, {"DJI_0002.JPG", 2}, {"DJI_0003.JPG", 3}}, {{"DJI_0004.JPG", PHOTO_UNMATCHED}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> photos;
    for (std::size_t i = 0; i < c.secs.size(); ++i) photos.push_back(photo_name(static_cast<int>(i) + 1));
    std::vector<EventSolution> events;
    for (std::size_t i = 0; i < c.tows.size(); ++i) events.push_back(event(static_cast<int>(i) + 1, c.tows[i]));
    const MatchResult m = detail::_match_with_times(photos, c.secs, events);
    EXPECT_EQ(pairs(m), c.want);
    EXPECT_EQ(skips(m.skipped), c.skipped);
  }
}

// ------------------------------------------------------------------------------------------
// Tagging into folders

// A flight of `n` fixture photos two seconds apart (capture times 10:00:00, :02, ...) and its
// events, camera clock equal to GPS seconds of week 36000 + 2i.
struct Flight {
  std::vector<fs::path> photos;
  std::vector<EventSolution> events;
};
Flight make_flight(const fs::path& dir, int n, const std::string& prefix = "DJI_") {
  Flight f;
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    test::JpegFixture fx;
    char when[32];
    std::snprintf(when, sizeof when, "2024:05:01 10:00:%02d", 2 * i);
    fx.date_time_original = when;
    fx.seed = static_cast<unsigned>(i + 1);
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.JPG", prefix.c_str(), i + 1);
    f.photos.push_back(dir / name);
    test::write_file(f.photos.back(), test::make_jpeg(fx));
    f.events.push_back(event(i + 1, 36000.0 + 2 * i));
  }
  return f;
}

std::map<fs::path, std::string> hashes(const std::vector<fs::path>& files) {
  std::map<fs::path, std::string> out;
  for (const auto& f : files) out[f] = test::sha256_file(f);
  return out;
}

TEST(Tagging, WritesCopiesInJobOrderAndNeverTouchesOriginals) {
  test::TempDir dir("tag");
  Flight f = make_flight(dir / "flight", 6);
  for (const auto& p : f.photos) fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
  const auto before = hashes(f.photos);
  // Same-named files already in the output folder stay as they are.
  fs::create_directories(dir / "out");
  test::write_file(dir / "out/DJI_0002.JPG", {'o', 'l', 'd'});
  test::write_file(dir / "out/DJI_0003.JPG", {'o', 'l', 'd'});
  f.events[4].status = SolutionStatus::NONE;
  f.events[1].status = SolutionStatus::FLOAT;

  std::vector<std::pair<int, int>> calls;
  TagOptions options;
  options.progress = [&](int done, int total) {
    calls.emplace_back(done, total);
    return true;
  };
  const TagResult r = tag_photos(f.photos, f.events, dir / "out", options);

  EXPECT_EQ(hashes(f.photos), before);
  EXPECT_EQ(test::read_text(dir / "out/DJI_0002.JPG"), "old");
  EXPECT_EQ(test::read_text(dir / "out/DJI_0003.JPG"), "old");
  ASSERT_EQ(r.output_dir, dir / "out");
  std::vector<std::string> written;
  for (const auto& [copy, ev] : r.tagged) {
    written.push_back(copy.filename().string());
    EXPECT_EQ(r.sources.at(copy).filename().string(), photo_name(ev.seq));
    EXPECT_NE(test::sha256_file(copy), before.at(r.sources.at(copy)));  // tags written
  }
  EXPECT_EQ(written, (std::vector<std::string>{"DJI_0001.JPG", "DJI_0002_2.JPG", "DJI_0003_2.JPG", "DJI_0004.JPG",
                                               "DJI_0006.JPG"}));
  EXPECT_TRUE(r.culled.empty());
  EXPECT_EQ(skips(r.skipped), (std::vector<std::pair<std::string, std::string>>{{"DJI_0005.JPG", EVENT_UNSOLVED}}));
  EXPECT_FALSE(fs::exists(dir / "out/DJI_0005.JPG"));
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  if (test::have_exiftool()) {
    const auto j = test::exiftool(dir / "out/DJI_0002_2.JPG");
    EXPECT_EQ(j.value("XMP-trvpp:SolutionStatus", ""), "float");
    EXPECT_NEAR(j.value("Composite:GPSLatitude", 0.0), f.events[1].lat, 1e-9);
  }
  // Running the same job again writes numbered copies beside the first ones.
  const TagResult again = tag_photos(f.photos, f.events, dir / "out");
  EXPECT_EQ(again.tagged.size(), 5u);
  EXPECT_EQ(again.tagged[0].first.filename(), "DJI_0001_2.JPG");
  EXPECT_EQ(hashes(f.photos), before);
}

TEST(Tagging, ScreeningVerdicts) {
  test::TempDir dir("screen");
  Flight f = make_flight(dir / "flight", 5);
  std::vector<PhotoQuality> quality(5);
  for (int i = 0; i < 5; ++i) quality[i].path = f.photos[i];
  quality[1].ok = false;
  quality[1].reasons = {PHOTO_BLURRED};
  quality[3].ok = false;
  quality[3].reasons = {PHOTO_CORRUPT, PHOTO_BLURRED};
  quality[4].ok = false;  // no reason given
  TagOptions options;
  options.quality = &quality;
  const TagResult r = tag_photos(f.photos, f.events, dir / "out", options);
  // Two photos leave matching: three photos against five events, paired by the clock offset.
  EXPECT_EQ(skips(r.skipped), (std::vector<std::pair<std::string, std::string>>{
                                  {"DJI_0004.JPG", PHOTO_CORRUPT}, {"DJI_0005.JPG", PHOTO_BAD}}));
  ASSERT_EQ(r.culled.size(), 1u);
  EXPECT_EQ(r.culled[0].first, dir / "out" / CULLED_FOLDER_NAME / "DJI_0002.JPG");
  EXPECT_EQ(r.culled[0].second.seq, 2);
  ASSERT_EQ(r.tagged.size(), 2u);
  EXPECT_EQ(r.tagged[0].second.seq, 1);
  EXPECT_EQ(r.tagged[1].second.seq, 3);
  EXPECT_TRUE(fs::exists(dir / "out" / CULLED_FOLDER_NAME / "DJI_0002.JPG"));
  EXPECT_EQ(r.sources.size(), 3u);

  // Only culled photos: the culled folder is created, the given one used.
  std::vector<PhotoQuality> all_blurred = quality;
  for (auto& q : all_blurred) q = {q.path, false, {PHOTO_BLURRED}};
  options.quality = &all_blurred;
  options.culled_dir = dir / "out_ayiklanan" / "F1";
  const TagResult c = tag_photos(f.photos, f.events, dir / "out2", options);
  EXPECT_EQ(c.culled.size(), 5u);
  EXPECT_TRUE(c.tagged.empty());
  EXPECT_TRUE(fs::exists(dir / "out_ayiklanan/F1/DJI_0005.JPG"));
}

TEST(Tagging, FlatFolderNames) {
  test::TempDir dir("flat");
  Flight a = make_flight(dir / "A", 2);
  Flight b = make_flight(dir / "B", 2);
  std::set<std::string> used;
  TagOptions options;
  options.used_names = &used;
  options.name_prefix = "A";
  const TagResult ra = tag_photos(a.photos, a.events, dir / "out", options);
  options.name_prefix = "B";
  const TagResult rb = tag_photos(b.photos, b.events, dir / "out", options);
  ASSERT_EQ(rb.tagged.size(), 2u);
  EXPECT_EQ(ra.tagged[0].first.filename(), "DJI_0001.JPG");
  EXPECT_EQ(rb.tagged[0].first.filename(), "B_DJI_0001.JPG");
  EXPECT_EQ(rb.tagged[1].first.filename(), "B_DJI_0002.JPG");
  EXPECT_EQ(used, (std::set<std::string>{"DJI_0001.JPG", "DJI_0002.JPG", "B_DJI_0001.JPG", "B_DJI_0002.JPG"}));
  // Without a prefix the colliding name is numbered instead.
  Flight c = make_flight(dir / "C", 1);
  options.name_prefix.clear();
  const TagResult rc = tag_photos(c.photos, c.events, dir / "out", options);
  EXPECT_EQ(rc.tagged[0].first.filename(), "DJI_0001_2.JPG");
}

TEST(Tagging, FailedCopiesAndSidecarCollisions) {
  test::TempDir dir("fail");
  Flight f = make_flight(dir / "flight", 3);
  // A damaged photo named .jpg: equal counts pair it anyway, the copy fails.
  test::write_file(f.photos[1], {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'});
  // A TIFF whose sidecar name is already taken in the output folder.
  fs::remove(f.photos[2]);
  f.photos[2] = dir / "flight/DJI_0003.TIF";
  test::write_tiff(f.photos[2]);
  fs::create_directories(dir / "out");
  test::write_file(dir / "out/DJI_0003.TIF.xmp", {'o', 'l', 'd'});
  const TagResult r = tag_photos(f.photos, f.events, dir / "out");
  EXPECT_EQ(skips(r.skipped), (std::vector<std::pair<std::string, std::string>>{{"DJI_0002.JPG", TAG_FAILED}}));
  ASSERT_EQ(r.tagged.size(), 2u);
  EXPECT_EQ(r.tagged[1].first.filename(), "DJI_0003_2.TIF");
  EXPECT_TRUE(fs::exists(dir / "out/DJI_0003_2.TIF.xmp"));
  EXPECT_EQ(test::read_text(dir / "out/DJI_0003.TIF.xmp"), "old");
  EXPECT_FALSE(fs::exists(dir / "out/DJI_0002.JPG"));
}

TEST(Tagging, ProgressStopsAndCancellationFinishesHandedOverCopies) {
  test::TempDir dir("cancel");
  Flight f = make_flight(dir / "flight", 8);
  int calls = 0;
  TagOptions quiet;
  quiet.progress = [&](int, int) {
    ++calls;
    return false;
  };
  EXPECT_EQ(tag_photos(f.photos, f.events, dir / "out1", quiet).tagged.size(), 8u);
  EXPECT_EQ(calls, 1);

  struct Cancelled {};
  TagOptions cancel;
  cancel.progress = [](int done, int) -> bool {
    if (done == 2) throw Cancelled{};
    return true;
  };
  EXPECT_THROW(tag_photos(f.photos, f.events, dir / "out2", cancel), Cancelled);
  // Every copy handed to the pool was completed, none left half-written.
  int complete = 0;
  for (const auto& e : fs::directory_iterator(dir / "out2")) {
    EXPECT_EQ(e.path().extension(), ".JPG") << e.path();
    ++complete;
  }
  EXPECT_EQ(complete, 8);
}

TEST(Tagging, NothingToWrite) {
  test::TempDir dir("empty");
  Flight f = make_flight(dir / "flight", 2);
  const TagResult r = tag_photos(f.photos, {}, dir / "out");
  EXPECT_EQ(skips(r.skipped), (std::vector<std::pair<std::string, std::string>>{
                                  {"DJI_0001.JPG", PHOTO_UNMATCHED}, {"DJI_0002.JPG", PHOTO_UNMATCHED}}));
  EXPECT_FALSE(fs::exists(dir / "out"));  // no folder for no copies
  EXPECT_EQ(r.output_dir, dir / "out");
}

// The real photos: read their capture times, pair them with synthetic events and tag them.
TEST(Tagging, RealPhotos) {
  const fs::path folder = fs::path(TRV_SHARED_DATA_DIR) / "photos/h20t-m300-thermal";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "shared photos absent";
  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".JPG") photos.push_back(e.path());
  std::sort(photos.begin(), photos.end());
  // One event more than photos: matching runs on the capture times (35:32, :34, :36, :37, :39).
  std::vector<EventSolution> events;
  const double secs[] = {32.2, 34.1, 35.4, 36.1, 37.3, 39.2};
  for (int i = 0; i < 6; ++i) events.push_back(event(191 + i, 400000.0 + secs[i]));
  const MatchResult m = match_photos_to_events(photos, events);
  std::vector<int> seqs;
  for (const auto& [p, e] : m.matched) seqs.push_back(e.seq);
  EXPECT_EQ(seqs, (std::vector<int>{191, 192, 194, 195, 196}));
  test::TempDir dir("realtag");
  const auto before = hashes(photos);
  const TagResult r = tag_photos(photos, events, dir / "out");
  EXPECT_EQ(r.tagged.size(), 5u);
  EXPECT_EQ(hashes(photos), before);
}

// ------------------------------------------------------------------------------------------
// Camera clock against the flight window

TEST(CaptureWindow, CameraTimesFarFromTheFlightAreFlagged) {
  // Flight 2024-05-01 10:00-10:30 UTC as seconds since 1970.
  const double t0 = 1714557600.0, t1 = t0 + 1800.0;
  struct Case {
    const char* name;
    std::vector<std::optional<double>> secs;
    bool outside;
    std::size_t read;
  };
  const Case cases[] = {
      {"inside the flight", {t0 + 10, t0 + 900, t1 - 5}, false, 3},
      {"camera on local time three hours ahead", {t0 + 3 * 3600.0, t1 + 3 * 3600.0}, false, 2},
      {"camera on a UTC-12 zone", {t0 - 12 * 3600.0}, false, 1},
      {"a year before the flight", {t0 - 365 * 86400.0, t0 - 365 * 86400.0 + 60}, true, 2},
      {"one photo of another day among good ones", {t0 + 10, t0 + 2 * 86400.0, t1}, true, 3},
      {"no capture time at all", {std::nullopt, std::nullopt}, false, 0},
      {"unset clock beside a good time", {std::nullopt, t0 + 60}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureWindowCheck w = detail::_capture_window(c.secs, t0, t1);
    EXPECT_EQ(w.outside, c.outside);
    EXPECT_EQ(w.read, c.read);
  }
}

TEST(CaptureWindow, ReadsTheEndsOfThePhotoList) {
  // Seven photos of 2024-05-01 and, last by name, one from a year earlier: the check samples
  // the list's ends, so the stray photo is found without reading every file.
  test::TempDir dir("window");
  std::vector<fs::path> photos;
  for (int i = 0; i < 8; ++i) {
    test::JpegFixture f;
    f.date_time_original = i < 7 ? "2024:05:01 10:2" + std::to_string(i) + ":00" : std::string("2023:05:01 10:20:00");
    photos.push_back(dir / photo_name(i));
    test::write_file(photos.back(), test::make_jpeg(f));
  }
  const double t0 = 1714557600.0;  // 2024-05-01 10:00:00
  const CaptureWindowCheck all = check_capture_window(photos, t0, t0 + 1800.0);
  EXPECT_TRUE(all.outside);
  EXPECT_EQ(all.read, 5u);
  ASSERT_TRUE(all.first && all.last);
  EXPECT_LT(*all.first, t0 - 300 * 86400.0);
  photos.pop_back();
  const CaptureWindowCheck good = check_capture_window(photos, t0, t0 + 1800.0);
  EXPECT_FALSE(good.outside);
  EXPECT_EQ(check_capture_window({}, t0, t0 + 1800.0).read, 0u);
}

}  // namespace
}  // namespace trv
