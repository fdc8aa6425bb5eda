#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <optional>
#include <vector>

#include "photos/photo_quality.h"
#include "tests/photos/fixtures.h"

namespace trv {
namespace {
namespace fs = std::filesystem;

GrayImage image(int w, int h, float v) {
  return GrayImage{w, h, std::vector<float>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), v)};
}

std::vector<std::string> reasons(std::initializer_list<const char*> r) { return {r.begin(), r.end()}; }

TEST(SeriesRule, BlurIsDecidedAgainstTheSeriesMedianAndTheFloor) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> scores;
    std::vector<std::vector<std::string>> prior;  // reasons found before the rule (empty: none)
    std::vector<bool> blurred;
  };
  const std::vector<Case> cases = {
      // median 390, threshold max(25, 97.5) = 97.5
      {"one outlier in a sharp series", {400, 380, 420, 60}, {}, {false, false, false, true}},
      // median 80, threshold = the floor 25
      {"floor holds under a low median", {80, 80, 24, 26, 90}, {}, {false, false, true, false, false}},
      // median of an even count is the mean of the middle two (200, threshold 50): taking
      // either middle value alone would give 25 or 75 and change the verdict on 62
      {"even count uses the mean of the middle two", {62, 100, 300, 400}, {}, {false, false, false, false}},
      {"a score equal to the threshold is sharp", {100, 100, 100, 25}, {}, {false, false, false, false}},
      // the unscored (corrupt) photo takes no part: the median of 400, 380, 420, 96 is 390 and
      // 96 is below 97.5; counted as a zero it would drag the median to 380 and spare 96
      {"unscored photos take no part", {400, std::nullopt, 380, 420, 96}, {{}, {PHOTO_CORRUPT}, {}, {}, {}},
       {false, false, false, false, true}},
      {"a single photo is judged by the floor alone", {20}, {}, {true}},
      {"no scores at all", {std::nullopt, std::nullopt}, {{PHOTO_ZERO_BYTE}, {PHOTO_CORRUPT}}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PhotoQuality> results(c.scores.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      results[i].blur_score = c.scores[i];
      if (i < c.prior.size() && !c.prior[i].empty()) {
        results[i].ok = false;
        results[i].reasons = c.prior[i];
      }
    }
    detail::apply_series_rule(results, BLUR_FLOOR, BLUR_RELATIVE_FRACTION);
    for (std::size_t i = 0; i < results.size(); ++i) {
      const bool blurred = !results[i].reasons.empty() && results[i].reasons.back() == PHOTO_BLURRED;
      EXPECT_EQ(blurred, c.blurred[i]) << "photo " << i;
      const bool had_prior = i < c.prior.size() && !c.prior[i].empty();
      EXPECT_EQ(results[i].ok, !blurred && !had_prior) << "photo " << i;
    }
  }
}

TEST(SeriesRule, ABlurredPhotoWithoutTimeKeepsBothReasonsInOrder) {
  std::vector<PhotoQuality> results(3);
  results[0].blur_score = 400;
  results[1].blur_score = 410;
  results[2].blur_score = 10;
  results[2].ok = false;
  results[2].reasons = {PHOTO_NO_EXIF_TIME};
  detail::apply_series_rule(results, BLUR_FLOOR, BLUR_RELATIVE_FRACTION);
  EXPECT_EQ(results[2].reasons, reasons({PHOTO_NO_EXIF_TIME, PHOTO_BLURRED}));
  EXPECT_TRUE(results[0].ok);
}

TEST(LaplacianVariance, KnownImages) {
  EXPECT_EQ(laplacian_variance(image(64, 48, 128.0f)), 0.0);  // uniform grey
  // A linear ramp has no second derivative.
  GrayImage ramp = image(20, 10, 0.0f);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ramp.pixels[static_cast<std::size_t>(y * 20 + x)] = static_cast<float>(3 * x + 2 * y);
  EXPECT_EQ(laplacian_variance(ramp), 0.0);
  // One bright pixel in the middle of a 5 x 5 image: of the 9 interior Laplacians the centre
  // is -4, its four neighbours +1, the corners 0; mean 0, mean of squares 20 / 9.
  GrayImage impulse = image(5, 5, 0.0f);
  impulse.pixels[12] = 1.0f;
  EXPECT_NEAR(laplacian_variance(impulse), 20.0 / 9.0, 1e-12);
  // The border does not count: the same impulse on the edge row is not seen by any interior
  // Laplacian except its one neighbour below.
  GrayImage edge = image(5, 5, 0.0f);
  edge.pixels[2] = 9.0f;
  EXPECT_NEAR(laplacian_variance(edge), (81.0 / 9.0) - 1.0, 1e-12);
  EXPECT_EQ(laplacian_variance(image(2, 50, 7.0f)), 0.0);  // no interior pixels
}

TEST(GrayDecode, ShrinksToFitWithoutEnlargingAndAveragesAreas) {
  EXPECT_EQ(detail::fit_within(5472, 3648, 1280), std::make_pair(1280, 853));
  EXPECT_EQ(detail::fit_within(3648, 5472, 1280), std::make_pair(853, 1280));
  EXPECT_EQ(detail::fit_within(1000, 800, 1280), std::make_pair(1000, 800));
  EXPECT_EQ(detail::fit_within(100000, 3, 1280), std::make_pair(1280, 1));

  // 4 x 2 to 2 x 1: each output pixel is the mean of a 2 x 2 block (rounded to a grey level).
  const std::uint8_t px[] = {0, 10, 100, 101, 20, 30, 200, 201};
  const GrayImage g = detail::shrink_area(px, 4, 2, 4, 2, 1);
  ASSERT_EQ(g.pixels.size(), 2u);
  EXPECT_EQ(g.pixels[0], 15.0f);
  EXPECT_EQ(g.pixels[1], 150.0f);  // 150.5 rounds to even
  // A uniform image stays uniform through a fractional shrink.
  std::vector<std::uint8_t> flat(97 * 61, 77);
  const GrayImage f = detail::shrink_area(flat.data(), 97, 61, 97, 40, 25);
  for (float v : f.pixels) ASSERT_EQ(v, 77.0f);
}

TEST(GrayDecode, TheDecoderScalesAsFarAsBothSidesAllow) {
  struct Case {
    const char* name;
    int w, h;
    int denom;
  };
  const std::vector<Case> cases = {
      {"20 MP 3:2 keeps its short side above 1280", 5472, 3648, 2},
      {"100 MP medium format", 11648, 8736, 4},
      {"huge", 20000, 12000, 8},
      {"already small", 2000, 1500, 1},
      {"a short side below the limit is kept", 3000, 1000, 1},
      {"exactly twice the limit", 2560, 2560, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::jpeg_scale_denom(c.w, c.h, QUALITY_DECODE_LIMIT), c.denom) << c.name;
}

TEST(GrayDecode, LargeJpegIsDecodedReducedAndFitted) {
  test::TempDir dir("quality_big");
  test::JpegFixture jf;
  jf.width = 2700;
  jf.height = 2600;
  jf.rgb.resize(static_cast<std::size_t>(jf.width) * jf.height * 3);
  for (std::size_t i = 0; i < jf.rgb.size(); ++i) jf.rgb[i] = static_cast<std::uint8_t>((i * 7) ^ (i / 8100));
  const fs::path p = dir / "BIG.JPG";
  test::write_file(p, test::make_jpeg(jf));
  const auto g = decode_gray(p);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1280);
  EXPECT_EQ(g->height, 1233);
  // A uniform grey photo scores 0 through the whole decode path.
  test::JpegFixture grey;
  grey.width = 1600;
  grey.height = 1200;
  grey.rgb.assign(static_cast<std::size_t>(1600) * 1200 * 3, 128);
  const fs::path gp = dir / "GREY.JPG";
  test::write_file(gp, test::make_jpeg(grey));
  const PhotoQuality q = analyse_photo(gp);
  ASSERT_TRUE(q.blur_score);
  EXPECT_EQ(*q.blur_score, 0.0);
  EXPECT_TRUE(q.ok);
}

TEST(AnalysePhoto, DamagedPhotosCarryTheirReason) {
  test::TempDir dir("quality_damaged");
  test::JpegFixture jf;
  jf.width = 320;
  jf.height = 240;
  const std::vector<std::uint8_t> good = test::make_jpeg(jf);
  test::write_file(dir / "GOOD.JPG", good);
  test::write_file(dir / "EMPTY.JPG", {});
  test::write_file(dir / "TRUNCATED.JPG", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2));
  test::write_file(dir / "TEXT.JPG", {'h', 'e', 'l', 'l', 'o', '\n'});
  jf.exif = false;
  test::write_file(dir / "NOTIME.JPG", test::make_jpeg(jf));
  test::write_tiff(dir / "PLAIN.TIF", 40, 30);

  struct Case {
    const char* file;
    std::vector<std::string> reasons;
    bool scored;
  };
  const std::vector<Case> cases = {
      {"GOOD.JPG", {}, true},
      {"EMPTY.JPG", reasons({PHOTO_ZERO_BYTE}), false},
      {"MISSING.JPG", reasons({PHOTO_UNREADABLE}), false},
      {"TRUNCATED.JPG", reasons({PHOTO_CORRUPT}), false},
      {"TEXT.JPG", reasons({PHOTO_CORRUPT}), false},
      {"NOTIME.JPG", reasons({PHOTO_NO_EXIF_TIME}), true},  // the score stays
      {"PLAIN.TIF", reasons({PHOTO_NO_EXIF_TIME}), true},   // TIFF decodes; the fixture has no time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const PhotoQuality q = analyse_photo(dir / c.file);
    EXPECT_EQ(q.path, dir / c.file);
    EXPECT_EQ(q.reasons, c.reasons);
    EXPECT_EQ(q.ok, c.reasons.empty());
    EXPECT_EQ(q.blur_score.has_value(), c.scored);
  }
  EXPECT_TRUE(analyse_photo(dir / "GOOD.JPG").capture_time);
}

TEST(ScreenPhotos, ARealPhotoOutscoresItsBlurredCopyWhichIsCulled) {
  // Three sharp aerial photos of one flight (scores about 3700 to 4300 at 1280 pixels) and a
  // blurred copy of the first.
  const fs::path real = fs::path(TRV_SHARED_DATA_DIR) / "photos" / "mini2-macuil";
  const std::vector<fs::path> sharp = {real / "Aerea1.JPG", real / "Aerea3.JPG", real / "Area2.JPG"};
  for (const auto& p : sharp)
    if (!fs::exists(p)) GTEST_SKIP() << "shared photos not available";

  test::TempDir dir("quality_real");
  const test::RgbImage original = test::decode_rgb(sharp.front());
  test::JpegFixture jf;
  jf.width = original.width;
  jf.height = original.height;
  jf.rgb = test::box_blur(original, 3, 2).rgb;
  const fs::path blurred = dir / "BLURRED.JPG";
  test::write_file(blurred, test::make_jpeg(jf));

  std::vector<fs::path> series = sharp;
  series.push_back(blurred);
  std::vector<int> reported;
  const std::vector<PhotoQuality> q = screen_photos(series, BLUR_FLOOR, BLUR_RELATIVE_FRACTION, [&](int done, int total) {
    EXPECT_EQ(total, static_cast<int>(series.size()));
    reported.push_back(done);
    return true;
  });
  ASSERT_EQ(q.size(), series.size());
  std::vector<int> in_order(series.size());
  std::iota(in_order.begin(), in_order.end(), 1);
  EXPECT_EQ(reported, in_order);
  for (std::size_t i = 0; i < series.size(); ++i) {
    EXPECT_EQ(q[i].path, series[i]);
    ASSERT_TRUE(q[i].blur_score) << series[i];
    ASSERT_TRUE(q[i].capture_time) << series[i];
  }
  EXPECT_LT(*q.back().blur_score, *q.front().blur_score / 10);
  EXPECT_EQ(q.back().reasons, reasons({PHOTO_BLURRED}));
  EXPECT_FALSE(q.back().ok);
  for (std::size_t i = 0; i < sharp.size(); ++i) EXPECT_TRUE(q[i].ok) << series[i] << " " << *q[i].blur_score;
}

TEST(ScreenPhotos, AFalseProgressAnswerStopsReportsNotScreening) {
  test::TempDir dir("quality_progress");
  std::vector<fs::path> series;
  for (int i = 0; i < 6; ++i) {
    test::JpegFixture jf;
    jf.seed = static_cast<unsigned>(i + 1);
    series.push_back(dir / ("P" + std::to_string(i) + ".JPG"));
    test::write_file(series.back(), test::make_jpeg(jf));
  }
  int calls = 0;
  const auto q = screen_photos(series, BLUR_FLOOR, BLUR_RELATIVE_FRACTION, [&](int, int) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(q.size(), series.size());
  for (const auto& r : q) EXPECT_TRUE(r.blur_score);
  EXPECT_TRUE(screen_photos({}).empty());
}

}  // namespace
}  // namespace trv
