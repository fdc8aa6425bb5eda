// The RINEX quality check: scoring rules, the multipath combination and its arcs, the analysis of
// the real recordings in the shared data folder against counts from an independent plain read,
// and the report's markup.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "report/rinex_quality.h"
#include "report_fixtures.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using testing::Html;

// The shared data folder beside the project, or where TRV_SHARED_DATA points (a worktree kept
// elsewhere).
const fs::path kData = std::getenv("TRV_SHARED_DATA") ? fs::path(std::getenv("TRV_SHARED_DATA")) : fs::path(TRV_SHARED_DATA_DIR);

#define SKIP_WITHOUT_DATA()                                                      \
  do {                                                                           \
    if (!fs::is_directory(kData / "ppk")) GTEST_SKIP() << "no shared data folder"; \
  } while (0)

fs::path temp_dir(const std::string& name) {
  const fs::path dir = fs::path(TRV_BINARY_DIR) / "rinex_quality_test" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool contains(const std::vector<std::string>& v, const std::string& text) {
  return std::find(v.begin(), v.end(), text) != v.end();
}

// ---------------------------------------------------------------------------------------------
// Scoring

// A file whose every figure is good: 40 minutes at 1 s, 12+ satellites at worst, strong SNR.
RinexQuality good_figures() {
  RinexQuality q;
  q.n_epochs = 2400;
  q.duration_min = 40.0;
  q.interval_s = 1.0;
  q.completeness_pct = 100.0;
  q.mean_sats = 24.0;
  q.p05_sats = 12.0;
  q.min_sats = 11;
  q.snr_available = true;
  q.snr_mean = 45.0;
  q.nav_available = true;
  q.pdop_mean = 1.6;
  q.dop_samples = 80;
  q.total_slips = 10;
  q.obs_per_slip = 5760.0;
  q.slips_per_min = 0.25;
  q.multipath_rms = 0.3;
  q.mp_samples = 50000;
  q.dual_freq_pct = 100.0;
  return q;
}

TEST(RinexScoring, VerdictRulesTable) {
  struct Case {
    const char* name;
    void (*change)(RinexQuality&);
    std::string_view rtk, ppk;
  };
  const Case cases[] = {
      {"all good", [](RinexQuality&) {}, VERDICT_OK, VERDICT_OK},
      // 90 s: too short for any verdict; 3 minutes: the duration makes PPK risky, RTK does not care.
      {"ninety_second_recording", [](RinexQuality& q) { q.duration_min = 1.5; }, VERDICT_SHORT, VERDICT_SHORT},
      {"four_second_recording", [](RinexQuality& q) { q.duration_min = 4.0 / 60.0; }, VERDICT_SHORT, VERDICT_SHORT},
      {"three_minute_recording", [](RinexQuality& q) { q.duration_min = 3.0; }, VERDICT_OK, VERDICT_RISKY},
      // What the use needs besides the sky: a second frequency, an interval fit for it.
      {"single_frequency", [](RinexQuality& q) { q.dual_freq_pct = 0.0; }, VERDICT_RISKY, VERDICT_RISKY},
      {"thirty_second_interval", [](RinexQuality& q) { q.interval_s = 30.0; }, VERDICT_RISKY, VERDICT_RISKY},
      {"two_second_interval", [](RinexQuality& q) { q.interval_s = 2.0; }, VERDICT_OK, VERDICT_OK},
      {"completeness_exactly_70", [](RinexQuality& q) { q.completeness_pct = 70.0; }, VERDICT_OK, VERDICT_RISKY},
      {"completeness_69_9", [](RinexQuality& q) { q.completeness_pct = 69.9; }, VERDICT_OK, VERDICT_BAD},
      {"p05_of_4", [](RinexQuality& q) { q.p05_sats = 4.0; }, VERDICT_BAD, VERDICT_OK},
      // PDOP 7 scores 0: RTK ratio 16/22 would be "riskli" anyway; PPK only weighs PDOP 1 and
      // PDOP is not on its cap list.
      {"pdop_7_caps_rtk", [](RinexQuality& q) { q.pdop_mean = 7.0; }, VERDICT_RISKY, VERDICT_OK},
      {"pdop_8_5_breaks_rtk", [](RinexQuality& q) { q.pdop_mean = 8.5; }, VERDICT_BAD, VERDICT_OK},
      // Multipath is on neither cap list: 20/22 and 26/28 stay "uygun".
      {"only_multipath_poor", [](RinexQuality& q) { q.multipath_rms = 1.5; }, VERDICT_OK, VERDICT_OK},
      // A slip score of 0 (obs per slip below 200) caps both even though the ratio is high.
      {"slips_poor_caps_both",
       [](RinexQuality& q) {
         q.obs_per_slip = 150.0;
         q.total_slips = 400;
         q.slips_per_min = 10.0;
       },
       VERDICT_RISKY, VERDICT_RISKY},
      {"no_nav_no_snr_still_judged",
       [](RinexQuality& q) {
         q.nav_available = false;
         q.pdop_mean.reset();
         q.snr_available = false;
         q.snr_mean.reset();
       },
       VERDICT_OK, VERDICT_OK},
      // Two robust PPK metrics at 0 still leave 16/26: "riskli", not worse (no hard rule hit).
      {"short_and_few",
       [](RinexQuality& q) {
         q.duration_min = 4.0;
         q.mean_sats = 8.0;
       },
       VERDICT_OK, VERDICT_RISKY},
      // Every metric poor (the RTK satellites only risky): the ratios alone say "uygun değil".
      {"everything_poor",
       [](RinexQuality& q) {
         q.duration_min = 3.0;
         q.mean_sats = 6.0;
         q.p05_sats = 5.0;
         q.snr_mean = 30.0;
         q.pdop_mean = 6.5;
         q.completeness_pct = 80.0;
         q.multipath_rms = 2.0;
         q.obs_per_slip = 100.0;
       },
       VERDICT_BAD, VERDICT_BAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RinexQuality q = good_figures();
    c.change(q);
    detail::_score_verdicts(q);
    EXPECT_EQ(q.rtk_verdict, c.rtk);
    EXPECT_EQ(q.ppk_verdict, c.ppk);
    EXPECT_GE(q.rtk_score, 0.0);
    EXPECT_LE(q.rtk_score, 1.0);
  }
}

TEST(RinexScoring, RatiosAndReasonsVerbatim) {
  RinexQuality q = good_figures();
  q.pdop_mean = 7.0;        // PDOP 0
  q.multipath_rms = 0.75;   // multipath 1
  q.completeness_pct = 92.0;  // completeness 1
  detail::_score_verdicts(q);
  // RTK: sats 3*2 + PDOP 3*0 + SNR 2*2 + slips 1*2 + completeness 1*1 + multipath 1*1
  //      + frequencies 3*2 + interval 2*2 = 24 of 32.
  EXPECT_DOUBLE_EQ(q.rtk_score, 24.0 / 32.0);
  // PPK: sats 2*2 + PDOP 0 + SNR 2*2 + slips 2*2 + completeness 2*1 + multipath 1*1 + duration 3*2
  //      + frequencies 2*2 + interval 2*2 = 29 of 34.
  EXPECT_DOUBLE_EQ(q.ppk_score, 29.0 / 34.0);
  EXPECT_EQ(q.ppk_verdict, VERDICT_OK);  // PDOP is not on the PPK cap list
  EXPECT_EQ(q.rtk_verdict, VERDICT_RISKY);
  EXPECT_EQ(q.rtk_reasons,
            (std::vector<std::string>{
                "En zayıf anda bile 12 uydu görünüyor (RTK için önerilen ≥8) — geometri anlık fix için yeterli.",
                "Çok frekanslı kayıt (uydu-epokların %100'inde iki bant) — tamsayı çözümü hızlı ve güvenilir.",
                "Ortalama PDOP 7.0 — uydu geometrisi RTK için yetersiz.",
                "Ortalama sinyal gücü 45 dB-Hz — güçlü.",
                "Çoklu-yol (multipath) göstergesi 0.75 m RMS — antene yakın yansıtıcı yüzeylerden kaçının (deneysel "
                "tahmin).",
            }));
  EXPECT_EQ(q.ppk_reasons,
            (std::vector<std::string>{
                "Ortalama 24 uydu — PPK için sağlam bir yedeklilik (önerilen ≥20).",
                "Çok frekanslı kayıt (uydu-epokların %100'inde iki bant) — tamsayı çözümü hızlı ve güvenilir.",
                "Kayıt süresi 40.0 dk — yakınsama için rahat bir pencere.",
                "Veri tamlığı %92.0 (beklenen epok sayısına göre) — kopmalar çözümü zayıflatabilir.",
                "Çoklu-yol göstergesi 0.75 m RMS — gürültü tabanını yükseltiyor (deneysel tahmin).",
            }));

  // Without navigation or SNR: their own reasons; the middle satellite band reads "5-8".
  RinexQuality thin = good_figures();
  thin.nav_available = false;
  thin.pdop_mean.reset();
  thin.snr_available = false;
  thin.snr_mean.reset();
  thin.p05_sats = 6.0;
  detail::_score_verdicts(thin);
  EXPECT_TRUE(contains(thin.rtk_reasons, "PDOP hesaplanamadı (nav dosyası verilmedi)."));
  EXPECT_TRUE(contains(thin.rtk_reasons, "SNR verisi yok — sinyal gücü değerlendirilemedi."));
  EXPECT_TRUE(contains(thin.rtk_reasons,
                       "En zayıf anda uydu sayısı 6'e düşüyor (5-8 arası) — bazı epoklarda anlık fix zorlaşabilir."));
  // The single-frequency, 30 s and too-short reasons, in English when asked for.
  RinexQuality l1 = good_figures();
  l1.lang = "en";
  l1.dual_freq_pct = 0.0;
  l1.interval_s = 30.0;
  detail::_score_verdicts(l1);
  EXPECT_TRUE(contains(l1.rtk_reasons,
                       "Single-frequency recording (no second band) — fixes come late and are reliable on short "
                       "baselines only; a dual-frequency receiver is recommended for RTK/PPK."));
  EXPECT_TRUE(contains(l1.rtk_reasons, "Logging interval 30.0 s — RTK needs data every second or faster."));
  EXPECT_TRUE(contains(l1.ppk_reasons,
                       "Logging interval 30.0 s — 1 s is recommended for moving (drone) PPK; with sparse data the "
                       "positions in between rest on interpolation."));
  RinexQuality brief = good_figures();
  brief.lang = "en";
  brief.duration_min = 4.0 / 60.0;
  detail::_score_verdicts(brief);
  EXPECT_EQ(brief.rtk_reasons.front(),
            "The recording spans only 4 s — at least 2 min of data is needed to judge RTK/PPK suitability.");
  EXPECT_EQ(brief.ppk_reasons.front(), brief.rtk_reasons.front());
  // Nothing scored at all gives the neutral 0.5.
  EXPECT_DOUBLE_EQ(detail::_ratio(std::vector<detail::_Metric>{{3, std::nullopt}, {1, std::nullopt}}), 0.5);
}

TEST(RinexScoring, VerdictCapitalsLetterByLetter) {
  EXPECT_EQ(detail::_upper_letters("uygun"), "UYGUN");
  EXPECT_EQ(detail::_upper_letters("riskli"), "RISKLI");
  EXPECT_EQ(detail::_upper_letters("uygun değil"), "UYGUN DEĞIL");
}

// ---------------------------------------------------------------------------------------------
// Multipath

CodedObs obs(const char* code, double value, std::uint8_t lli = 0) {
  CodedObs o;
  o.code = ObsCode(code);
  o.value = value;
  o.lli = lli;
  return o;
}

TEST(RinexMultipath, OneEpochByHand) {
  // rover.obs (Septentrio, 2024-06-24 08:20:00), G05 with its C1C, L1C, C2L, L2L:
  // G05  5.000  20590792.555 7 108205345.40907  -105.331 7  46.938  20590787.352 8  84315832.84508
  //      -82.076 8  49.531  20590787.733 7  84315830.84607 ...
  // By hand: lambda1 = c / 1575.42 MHz, lambda2 = c / 1227.60 MHz, alpha = 1.646944...,
  // MP1 = 20590792.555 - L1 - 3.0914556 (L1 - L2) = -17.19169 m.
  const std::vector<CodedObs> g05 = {obs("C1C", 20590792.555), obs("L1C", 108205345.409), obs("S1C", 46.938),
                                     obs("C2W", 20590787.352), obs("L2W", 84315832.845), obs("S2W", 49.531),
                                     obs("C2L", 20590787.733), obs("L2L", 84315830.846)};
  const auto mp = detail::_try_multipath('G', g05);
  ASSERT_TRUE(mp.has_value());
  EXPECT_NEAR(*mp, -17.191688, 1e-5);

  // Band 2 has no phase, and band 5 neither: one band only, no sample.
  EXPECT_FALSE(detail::_try_multipath('G', std::vector<CodedObs>{obs("C1C", 2e7), obs("L1C", 1e8), obs("C2W", 2e7),
                                                                 obs("C5Q", 2e7)})
                   .has_value());
  // RINEX 2 "P2" is a code: C1 L1 L2 P2 makes a pair.
  EXPECT_TRUE(detail::_try_multipath('G', std::vector<CodedObs>{obs("L1", 1e8), obs("C1", 2e7), obs("L2", 7.8e7),
                                                                obs("P2", 2e7)})
                  .has_value());
  // An unknown band (no wavelength) gives nothing.
  EXPECT_FALSE(detail::_try_multipath('G', std::vector<CodedObs>{obs("C1C", 2e7), obs("L1C", 1e8), obs("C9X", 2e7),
                                                                 obs("L9X", 1e8)})
                   .has_value());
  // GLONASS: the channel changes both wavelengths, hence the sample.
  const std::vector<CodedObs> r = {obs("C1C", 2.1e7), obs("L1C", 1.12e8), obs("C2C", 2.1e7), obs("L2C", 8.7e7)};
  const auto r0 = detail::_try_multipath('R', r, 0);
  const auto r5 = detail::_try_multipath('R', r, 5);
  ASSERT_TRUE(r0 && r5);
  EXPECT_GT(std::abs(*r0 - *r5), 1000.0);
}

TEST(RinexMultipath, ArcCountsFromTheFourthSampleAndRestartsOnOutliers) {
  detail::_MpArc arc;
  double sum_sq = 0.0;
  int n = 0;
  for (double s : {10.0, 10.3, 9.7}) detail::_feed_arc(arc, s, sum_sq, n);
  EXPECT_EQ(n, 0);  // the first three only settle the mean
  EXPECT_NEAR(arc.mean, 10.0, 1e-12);
  detail::_feed_arc(arc, 10.4, sum_sq, n);  // resid 0.4, mean 10.1
  EXPECT_EQ(n, 1);
  EXPECT_NEAR(sum_sq, 0.16, 1e-12);
  EXPECT_NEAR(arc.mean, 10.1, 1e-12);
  detail::_feed_arc(arc, 16.0, sum_sq, n);  // 5.9 m away: a new arc at this sample
  EXPECT_EQ(arc.n, 1);
  EXPECT_EQ(arc.mean, 16.0);
  EXPECT_EQ(n, 1);
}

// ---------------------------------------------------------------------------------------------
// An independent plain read: epochs, satellites per epoch and loss-of-lock flags straight from
// the text, without the program's reader.

struct PlainEpoch {
  double t = 0.0;  // seconds since 2000-01-01 (calendar as written)
  int sats = 0;    // satellites of G R E C with at least one value
  int slips = 0;   // of those, with bit 0 of some loss-of-lock digit
};

struct PlainFile {
  std::optional<double> header_interval;
  std::vector<PlainEpoch> epochs;
};

double civil_seconds(int y, int mo, int d, int h, int mi, double s) {
  if (y < 100) y += y < 80 ? 2000 : 1900;
  // Days from 2000-01-01 (proleptic Gregorian).
  y -= mo <= 2;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = era * 146097L + doe - 730425L;
  return days * 86400.0 + h * 3600.0 + mi * 60.0 + s;
}

// One observation field: (present, slip).
std::pair<bool, bool> field(const std::string& line, std::size_t start) {
  if (line.size() <= start) return {false, false};
  const std::string value = line.substr(start, 14);
  const bool blank = value.find_first_not_of(' ') == std::string::npos;
  bool present = false;
  if (!blank) {
    try {
      present = std::stod(value) != 0.0;
    } catch (...) {
      present = false;
    }
  }
  const char lli = line.size() > start + 14 ? line[start + 14] : ' ';
  const bool slip = present && lli >= '0' && lli <= '9' && ((lli - '0') & 1);
  return {present, slip};
}

PlainFile plain_read(const fs::path& path) {
  const auto lines = read_lines(path);
  PlainFile f;
  double version = 0;
  std::map<char, int> ntypes;
  int v2_types = 0;
  std::size_t i = 0;
  char last_sys = 0;
  for (; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::string label = l.size() > 60 ? l.substr(60) : "";
    if (label.starts_with("RINEX VERSION")) version = std::stod(l.substr(0, 9));
    if (label.starts_with("INTERVAL")) f.header_interval = std::stod(l.substr(0, 10));
    if (label.starts_with("SYS / # / OBS TYPES")) {
      if (l[0] != ' ') {
        last_sys = l[0];
        ntypes[last_sys] = std::stoi(l.substr(3, 3));
      }
    }
    if (label.starts_with("# / TYPES OF OBSERV") && l.substr(0, 6).find_first_not_of(' ') != std::string::npos) {
      v2_types = std::stoi(l.substr(0, 6));
    }
    if (label.starts_with("END OF HEADER")) {
      ++i;
      break;
    }
  }
  const auto selected = [](char s) { return s == 'G' || s == 'R' || s == 'E' || s == 'C'; };
  if (version >= 3.0) {
    while (i < lines.size()) {
      const std::string& l = lines[i++];
      if (l.empty() || l[0] != '>') continue;
      int y, mo, d, h, mi, flag, n;
      double s;
      std::istringstream in(l.substr(1));
      in >> y >> mo >> d >> h >> mi >> s >> flag >> n;
      if (flag > 1) {
        i += static_cast<std::size_t>(n);
        continue;
      }
      PlainEpoch e{civil_seconds(y, mo, d, h, mi, s), 0, 0};
      bool any = false;
      for (int k = 0; k < n && i < lines.size(); ++k) {
        const std::string& sl = lines[i++];
        const char sys = sl.empty() ? ' ' : sl[0];
        bool present = false, slip = false;
        for (int t = 0; t < ntypes[sys]; ++t) {
          const auto [p, sf] = field(sl, 3 + 16 * static_cast<std::size_t>(t));
          present |= p;
          slip |= sf;
        }
        any |= present;
        if (present && selected(sys)) {
          ++e.sats;
          e.slips += slip;
        }
      }
      if (any) f.epochs.push_back(e);
    }
  } else {
    while (i < lines.size()) {
      const std::string& l = lines[i++];
      if (l.size() < 32) continue;
      int y, mo, d, h, mi, flag, n;
      double s;
      std::istringstream in(l.substr(0, 32));
      if (!(in >> y >> mo >> d >> h >> mi >> s >> flag >> n)) continue;
      if (flag > 1) {
        i += static_cast<std::size_t>(n);
        continue;
      }
      // Twelve ids per line from column 32; more go on continuation lines.
      auto ids_of = [](const std::string& line) {
        std::string part = line.size() > 32 ? line.substr(32, 36) : std::string();
        part.resize(36, ' ');
        return part;
      };
      std::string ids = ids_of(l);
      for (int more = n - 12; more > 0 && i < lines.size(); more -= 12) ids += ids_of(lines[i++]);
      PlainEpoch e{civil_seconds(y, mo, d, h, mi, s), 0, 0};
      const int rows = (v2_types + 4) / 5;
      bool any = false;
      for (int k = 0; k < n; ++k) {
        const char sys = ids.size() > static_cast<std::size_t>(3 * k) && ids[3 * k] != ' ' ? ids[3 * k] : 'G';
        bool present = false, slip = false;
        for (int r = 0; r < rows && i < lines.size(); ++r) {
          const std::string& ol = lines[i++];
          for (int t = 0; t < 5 && r * 5 + t < v2_types; ++t) {
            const auto [p, sf] = field(ol, 16 * static_cast<std::size_t>(t));
            present |= p;
            slip |= sf;
          }
        }
        any |= present;
        if (present && selected(sys)) {
          ++e.sats;
          e.slips += slip;
        }
      }
      if (any) f.epochs.push_back(e);
    }
  }
  return f;
}

struct RealCase {
  const char* name;
  const char* obs;
  std::vector<const char*> nav;
  bool expect_dop;
  bool expect_multipath;
};

const std::vector<RealCase>& real_cases() {
  static const std::vector<RealCase> cases = {
      {"septentrio_rover_v3", "ppk/septentrio-1m-static/rover.obs", {"ppk/septentrio-1m-static/base.nav"}, true, true},
      {"septentrio_base_v3", "ppk/septentrio-1m-static/base.obs", {"ppk/septentrio-1m-static/base.nav"}, true, true},
      {"cssr_rover_v3", "ppk/cssr-static-2021-078/SEPT078M1.21O", {"ppk/cssr-static-2021-078/SEPT078M.21P"}, true,
       true},
      {"cssr_base_v3", "ppk/cssr-static-2021-078/3034078M1.21O", {"ppk/cssr-static-2021-078/SEPT078M.21P"}, true,
       true},
      {"gsi_0759_v2", "ppk/gsi-0759-3040/07590920.05o", {"ppk/gsi-0759-3040/07590920.05n"}, true, true},
      {"gsi_3040_v2", "ppk/gsi-0759-3040/30400920.05o", {"ppk/gsi-0759-3040/30400920.05n"}, true, true},
      // A RINEX 2.11 station file with RINEX 3.04 mixed and RINEX 2 GLONASS navigation excerpts:
      // six ephemerides in all, too few for a position, hence no DOP (and its warning).
      {"delft_v2_with_v3_nav_excerpt", "rinex/navsolutions/OBS/V2/delf0010.21o",
       {"rinex/navsolutions/NAV/V3/AMEL00NLD_R_20210010000_01D_MN.rnx", "rinex/navsolutions/NAV/V2/amel0010.21g"},
       false, true},
      {"ublox_l1_rover_v2", "ppk/ublox-l1-moving/yamatogawa_rover.obs", {"ppk/ublox-l1-moving/brdc0060.10n"}, true,
       false},
  };
  return cases;
}

TEST(RinexQualityRealData, FiguresMatchAnIndependentPlainRead) {
  SKIP_WITHOUT_DATA();
  for (const auto& c : real_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> navs;
    for (const char* n : c.nav) navs.push_back(kData / n);
    const RinexQuality q = analyze_rinex(kData / c.obs, navs);
    const PlainFile plain = plain_read(kData / c.obs);
    ASSERT_FALSE(plain.epochs.empty());

    EXPECT_EQ(q.n_epochs, static_cast<int>(plain.epochs.size()));
    long long sat_sum = 0, slips = 0;
    int min_sats = 1 << 30;
    for (const auto& e : plain.epochs) {
      sat_sum += e.sats;
      slips += e.slips;
      min_sats = std::min(min_sats, e.sats);
    }
    EXPECT_NEAR(q.mean_sats, static_cast<double>(sat_sum) / static_cast<double>(plain.epochs.size()), 1e-9);
    EXPECT_EQ(q.min_sats, min_sats);
    EXPECT_EQ(q.total_slips, slips);
    EXPECT_EQ(q.diagnostics.nsat_total.size(), plain.epochs.size());

    // Interval, gaps and completeness from the plain epoch times.
    std::vector<double> steps;
    for (std::size_t k = 1; k < plain.epochs.size(); ++k) steps.push_back(plain.epochs[k].t - plain.epochs[k - 1].t);
    double interval = 0.0;
    if (plain.header_interval) {
      interval = *plain.header_interval;
    } else {
      std::vector<double> first;
      for (double s : steps) {
        if (s > 0 && first.size() < 500) first.push_back(s);
      }
      std::sort(first.begin(), first.end());
      const std::size_t m = first.size();
      interval = m % 2 ? first[m / 2] : 0.5 * (first[m / 2 - 1] + first[m / 2]);
    }
    ASSERT_TRUE(q.interval_s.has_value());
    EXPECT_NEAR(*q.interval_s, interval, 1e-9);
    const int gaps = static_cast<int>(
        std::count_if(steps.begin(), steps.end(), [&](double s) { return s > 1.5 * interval + 0.05; }));
    EXPECT_EQ(q.gap_count, gaps);
    const double span = plain.epochs.back().t - plain.epochs.front().t;
    EXPECT_NEAR(q.duration_min, span / 60.0, 1e-6);
    ASSERT_TRUE(q.expected_epochs.has_value());
    EXPECT_EQ(*q.expected_epochs, std::llround(span / interval) + 1);
    EXPECT_NEAR(*q.completeness_pct, 100.0 * plain.epochs.size() / (std::llround(span / interval) + 1), 1e-9);

    // Navigation was given: DOP and sky samples exist, and the solved geometry is plausible.
    EXPECT_TRUE(q.nav_available);
    EXPECT_EQ(q.dop_samples > 0, c.expect_dop);
    if (q.pdop_mean) {
      EXPECT_GT(*q.pdop_mean, 0.5);
      EXPECT_LT(*q.pdop_mean, 10.0);
    }
    std::size_t sky = 0;
    for (const auto& [id, st] : q.diagnostics.sats) sky += st.samples.size();
    if (c.expect_dop) {
      EXPECT_GT(sky, 0u);
    } else {
      EXPECT_TRUE(contains(q.warnings, "Nav verisiyle DOP hesaplanamadı (yetersiz uydu geometrisi ya da SPP "
                                       "yakınsamadı)."));
    }
    EXPECT_EQ(q.multipath_rms.has_value(), c.expect_multipath);
    if (q.multipath_rms) {
      EXPECT_LT(*q.multipath_rms, 3.0);
    }
    EXPECT_FALSE(q.rtk_reasons.empty());
    EXPECT_FALSE(q.ppk_reasons.empty());
  }
}

// The RINEX 2/3/4 oddities: damaged and unusual files analyse without an exception, or fail as
// a whole with the reader's error when they carry no observation types.
TEST(RinexQualityRealData, OdditiesAnalyseWithoutError) {
  SKIP_WITHOUT_DATA();
  std::vector<fs::path> files;
  for (const char* dir : {"rinex/gnsstk", "rinex/navsolutions/OBS/V2", "rinex/navsolutions/OBS/V3"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kData / dir, ec)) {
      const std::string name = e.path().filename().string();
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (ext.size() == 4 && ext.back() == 'o') files.push_back(e.path());
      if (ext == ".rnx" || name.ends_with("_MO")) files.push_back(e.path());
    }
  }
  ASSERT_GT(files.size(), 20u);
  int analysed = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    try {
      const RinexQuality q = analyze_rinex(f);
      ++analysed;
      EXPECT_FALSE(q.rtk_verdict.empty());
      EXPECT_FALSE(q.ppk_reasons.empty());
      const std::string html = render_rinex_report(q, "tr");
      EXPECT_TRUE(Html(html).ok());
    } catch (const Error& e) {
      // Only an unusable file as a whole may fail.
      EXPECT_NE(std::string(e.what()).find("no observation types"), std::string::npos) << e.what();
    }
  }
  EXPECT_GT(analysed, 20);
}

// One satellite alone (G05 of the Septentrio rover, written into a file of its own), so that the
// multipath RMS is that of its arcs, recomputed here by hand from the text.
TEST(RinexQualityRealData, MultipathOfOneSatelliteArcByHand) {
  SKIP_WITHOUT_DATA();
  const auto lines = read_lines(kData / "ppk/septentrio-1m-static/rover.obs");
  std::string text;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    text += lines[i] + "\n";
    if (lines[i].find("END OF HEADER") != std::string::npos) break;
  }
  std::vector<std::string> g05;
  std::string epoch_line;
  for (++i; i < lines.size(); ++i) {
    if (lines[i].starts_with(">")) {
      epoch_line = lines[i];
    } else if (lines[i].starts_with("G05")) {
      text += epoch_line.substr(0, 32) + " 1\n" + lines[i] + "\n";
      g05.push_back(lines[i]);
    }
  }
  ASSERT_GT(g05.size(), 200u);
  const fs::path dir = temp_dir("mp_one_sat");
  write_file(dir / "g05.obs", text);
  const RinexQuality q = analyze_rinex(dir / "g05.obs");
  ASSERT_EQ(q.n_epochs, static_cast<int>(g05.size()));

  // G: X1 C1C L1C D1C S1C C2W L2W D2W S2W C2L L2L D2L S2L C5Q L5Q D5Q S5Q; band 2 takes the later
  // C2L/L2L pair when present. Field k starts at column 3 + 16 k.
  const double c = 299792458.0, f1 = 1575.42e6, f2 = 1227.60e6;
  const double lam1 = c / f1, lam2 = c / f2, alpha = (f1 / f2) * (f1 / f2);
  auto value = [](const std::string& l, int k) -> std::optional<double> {
    const std::size_t at = 3 + 16 * static_cast<std::size_t>(k);
    if (l.size() <= at) return std::nullopt;
    const std::string v = l.substr(at, 14);
    if (v.find_first_not_of(' ') == std::string::npos) return std::nullopt;
    const double x = std::stod(v);
    return x != 0.0 ? std::optional<double>(x) : std::nullopt;
  };
  auto slip = [](const std::string& l) {
    for (std::size_t at = 3 + 14; at < l.size(); at += 16) {
      if (l[at] >= '0' && l[at] <= '9' && ((l[at] - '0') & 1)) return true;
    }
    return false;
  };
  double mean = 0.0, sum_sq = 0.0;
  int n = 0, samples = 0;
  for (const auto& l : g05) {
    if (slip(l)) {
      n = 0;
      continue;
    }
    const auto p1 = value(l, 1), l1 = value(l, 2);
    auto l2 = value(l, 10), c2 = value(l, 9);
    if (!l2 || !c2) {
      l2 = value(l, 6);
      c2 = value(l, 5);
    }
    if (!p1 || !l1 || !l2 || !c2) continue;
    const double L1 = *l1 * lam1, L2 = *l2 * lam2;
    const double mp = *p1 - L1 - 2.0 / (alpha - 1.0) * (L1 - L2);
    if (n == 0 || std::abs(mp - mean) > 5.0) {
      mean = mp;
      n = 1;
      continue;
    }
    const double r = mp - mean;
    if (n >= 3) {
      sum_sq += r * r;
      ++samples;
    }
    mean += r / (n + 1);
    ++n;
  }
  ASSERT_GE(samples, 30);
  EXPECT_EQ(q.mp_samples, samples);
  ASSERT_TRUE(q.multipath_rms.has_value());
  EXPECT_NEAR(*q.multipath_rms, std::sqrt(sum_sq / samples), 1e-9);
  EXPECT_LT(*q.multipath_rms, 1.0);
}

// GLONASS without navigation data: the frequency channel comes from the observation header.
// R01 on channel +5, phases written with its true wavelengths, a range rate of 800 m/s and a
// code noise of +-0.1 m. With the header's channel the multipath RMS is the code noise; the
// same data read as channel 0 (no header line) scales the phases wrongly and drifts by metres.
TEST(RinexQuality, GlonassChannelFromTheHeaderWithoutNavigation) {
  const fs::path dir = temp_dir("glonass_channel");
  const double c = 299792458.0;
  const double f1 = 1602e6 + 5 * 0.5625e6, f2 = 1246e6 + 5 * 0.4375e6;
  auto pad = [](std::string t) {
    t.resize(60, ' ');
    return t;
  };
  std::string body;
  for (int k = 0; k < 90; ++k) {
    const double r = 2.0e7 + 800.0 * k;
    const double noise = k % 2 ? 0.1 : -0.1;
    body += fmt::format("> 2024 06 24 10 {:02d} {:010.7f}  0  1\n", k / 60, static_cast<double>(k % 60));
    body += fmt::format("R01{:14.3f}  {:14.3f}  {:14.3f}  {:14.3f}  \n", r + noise, r / (c / f1), r, r / (c / f2));
  }
  const std::string head = pad("     3.04           OBSERVATION DATA    M") + "RINEX VERSION / TYPE\n" +
                           pad("R    4 C1C L1C C2C L2C") + "SYS / # / OBS TYPES\n";
  const std::string end = pad("") + "END OF HEADER\n";
  write_file(dir / "with_slot.rnx", head + pad("  1 R01  5") + "GLONASS SLOT / FRQ #\n" + end + body);
  write_file(dir / "without_slot.rnx", head + end + body);

  const RinexQuality with = analyze_rinex(dir / "with_slot.rnx");
  ASSERT_EQ(with.n_epochs, 90);
  ASSERT_TRUE(with.multipath_rms.has_value());
  EXPECT_NEAR(*with.multipath_rms, 0.1, 0.01);
  // Without any channel the satellite stays out of the multipath figure (and a note says why)
  // rather than being computed on guessed frequencies.
  const RinexQuality without = analyze_rinex(dir / "without_slot.rnx");
  EXPECT_FALSE(without.multipath_rms.has_value());
  EXPECT_EQ(without.mp_samples, 0);
  EXPECT_TRUE(contains(without.warnings,
                       "1 GLONASS uydusunun frekans kanalı bilinmiyor (nav verisinde ve başlıkta yok) — bu uydular "
                       "çoklu-yol hesabına alınmadı."));
}

// A header with no readable epoch after it: the fixed "no observation" verdicts.
TEST(RinexQuality, NoReadableEpochGivesNoObservationVerdicts) {
  const fs::path dir = temp_dir("no_epoch");
  const std::string header =
      "     3.04           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
      "EMPTY                                                       MARKER NAME\n"
      "G    4 C1C L1C D1C S1C                                      SYS / # / OBS TYPES\n"
      "                                                            END OF HEADER\n";
  // An epoch line with an impossible date and a stray line: nothing readable.
  write_file(dir / "empty.rnx", header + "> 2024 13 40 99 00  0.0000000  0  1\nG01  garbage\n");
  const RinexQuality q = analyze_rinex(dir / "empty.rnx");
  EXPECT_EQ(q.n_epochs, 0);
  EXPECT_EQ(q.rtk_verdict, VERDICT_BAD);
  EXPECT_EQ(q.ppk_verdict, VERDICT_BAD);
  EXPECT_EQ(q.rtk_reasons, std::vector<std::string>{"Dosyada geçerli GNSS gözlemi yok."});
  EXPECT_EQ(q.ppk_reasons, std::vector<std::string>{"Dosyada geçerli GNSS gözlemi yok."});
  EXPECT_DOUBLE_EQ(q.rtk_score, 0.5);
  EXPECT_TRUE(contains(q.warnings, "Dosyada okunabilir epok bulunamadı."));
  EXPECT_EQ(q.marker_name, "EMPTY");

  const Html doc(render_rinex_report(q, "tr"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.first("//h2[.='Uydu Sayısı (Zaman)']/following-sibling::div[1]/div[@class='note']"),
            "Grafik için epok verisi yok.");
  EXPECT_NE(doc.first("//h2[.='Notlar']/following-sibling::div[1]").find("Dosyada okunabilir epok bulunamadı."),
            std::string::npos);

  // A file that is not RINEX observation data at all is an error to the caller.
  write_file(dir / "not_rinex.txt", "hello\n");
  EXPECT_THROW(analyze_rinex(dir / "not_rinex.txt"), Error);
  EXPECT_THROW(analyze_rinex(dir / "missing.obs"), Error);
}

TEST(RinexQuality, NavigationThatGivesNothingOnlyRemovesDop) {
  SKIP_WITHOUT_DATA();
  const fs::path dir = temp_dir("bad_nav");
  write_file(dir / "junk.nav", "not a navigation file\n");
  const RinexQuality q = analyze_rinex(kData / "ppk/ublox-l1-moving/yamatogawa_rover.obs", {dir / "junk.nav"});
  EXPECT_FALSE(q.nav_available);
  EXPECT_EQ(q.dop_samples, 0);
  EXPECT_TRUE(contains(q.warnings, "Nav dosyaları okunamadı veya boş — DOP/sky-plot hesaplanamadı."));
  EXPECT_TRUE(contains(q.rtk_reasons, "PDOP hesaplanamadı (nav dosyası verilmedi)."));
  EXPECT_GT(q.n_epochs, 100);
}

// ---------------------------------------------------------------------------------------------
// Report

TEST(RinexReport, EverySectionInOrderWithItsFigures) {
  SKIP_WITHOUT_DATA();
  const RinexQuality q = analyze_rinex(kData / "ppk/septentrio-1m-static/rover.obs",
                                       {kData / "ppk/septentrio-1m-static/base.nav"});
  const std::string html = render_rinex_report(q, "tr", {}, "2025-01-02 03:04");
  const Html doc(html);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.first("/html", "lang"), "tr");
  EXPECT_EQ(doc.first("//title"), "RINEX Veri Kalite Analizi — rover.obs");
  // The rover also logs QZSS, which the check leaves out: the notes say so.
  EXPECT_EQ(doc.all("//h2"), (std::vector<std::string>{"RTK / PPK Uygunluk Değerlendirmesi", "Genel Bakış",
                                                        "Uydu Sayısı (Zaman)", "Yorum", "Özet", "Notlar"}));
  EXPECT_EQ(doc.all("//h3"),
            (std::vector<std::string>{"RTK için uygunluk", "PPK için uygunluk", "SNR (Zaman)", "DOP (Zaman)",
                                      "SNR Isı Haritası", "Gökyüzü Dağılımı (Sky Plot)", "Uydu Tablosu"}));
  EXPECT_EQ(doc.all("//div[@class='kpi']/div[@class='box']/div[@class='l']"),
            (std::vector<std::string>{"Kayıt süresi", "Epok aralığı", "Epok sayısı", "Veri tamlığı",
                                      "Ort. eşzamanlı uydu", "Toplam görülen uydu (oturum)", "En zayıf an (p05) uydu",
                                      "Ort. SNR", "Ort. PDOP", "Gözlem/kayma", "Çoklu-yol (RMS, deneysel)",
                                      "Çift frekans payı"}));
  const auto values = doc.all("//div[@class='kpi']/div[@class='box']/div[@class='v']");
  ASSERT_EQ(values.size(), 12u);
  EXPECT_EQ(values[1], "1.0 sn");
  EXPECT_EQ(values[2], std::to_string(q.n_epochs));  // 301: no thousands separator needed
  EXPECT_EQ(values[5], std::to_string(q.distinct_sats));
  // Charts: satellite stack, SNR, DOP, heat map, sky plot.
  EXPECT_EQ(doc.count("//svg"), 5u);
  EXPECT_EQ(doc.count("//table[thead/tr/th='PRN']/tbody/tr"), q.diagnostics.sat_list().size());
  // A satellite with SNR in every epoch fills its heat-map row end to end (64 columns); E09,
  // seen for its last 54 epochs only, fills the last columns only.
  const auto sats = q.diagnostics.sat_list();
  int full_rows = 0;
  for (std::size_t row = 0; row < sats.size(); ++row) {
    const std::string cells =
        fmt::format("//div[h3='SNR Isı Haritası']//rect[@height='12.5'][@y='{:.1f}']", 8.0 + 14.0 * row);
    if (static_cast<long long>(sats[row]->epochs) == static_cast<long long>(q.n_epochs) && static_cast<long long>(sats[row]->snr_n) == static_cast<long long>(q.n_epochs)) {
      EXPECT_EQ(doc.count(cells), 64u) << sats[row]->sat;
      ++full_rows;
    }
    if (sats[row]->sat == "E09") {
      const double seen = sats[row]->epochs / static_cast<double>(q.n_epochs);
      EXPECT_NEAR(static_cast<double>(doc.count(cells)), 64.0 * seen, 2.0);
      EXPECT_NE(doc.first(cells, "x"), "96.0") << "E09 starts late";
    }
  }
  EXPECT_GT(full_rows, 20);
  // The verdict card: upper case verdict in its colour with the score.
  const std::string rtk = doc.first("//div[h3='RTK için uygunluk']/div");
  EXPECT_NE(rtk.find(detail::_upper_letters(q.rtk_verdict)), std::string::npos);
  EXPECT_NE(rtk.find(fmt::format("(%{:.0f} uygunluk puanı)", q.rtk_score * 100)), std::string::npos);
  EXPECT_EQ(doc.count("//div[h3='RTK için uygunluk']/ul/li"), q.rtk_reasons.size());
  // Summary rows.
  EXPECT_EQ(doc.all("//h2[.='Özet']/following-sibling::div[1]//th"),
            (std::vector<std::string>{"Yazılım", "Gözlem dosyası", "Nav dosyaları", "İlk/son epok",
                                      "Boşluk sayısı / en uzun boşluk", "Toplam kayma (cycle-slip)"}));
  EXPECT_EQ(doc.first("//tr[th='Nav dosyaları']/td"), "base.nav");
  EXPECT_EQ(doc.first("//tr[th='İlk/son epok']/td"),
            q.time_first->to_string() + " → " + q.time_last->to_string());
  // The Kp tip and the station line.
  EXPECT_NE(html.find("NOAA SWPC — https://www.swpc.noaa.gov/). Kp≥5 jeomanyetik"), std::string::npos);
  EXPECT_NE(html.find("Sistemler: GPS + GLONASS + Galileo + BeiDou"), std::string::npos);
}

// The English check speaks English throughout: no Turkish-only letter anywhere in the page's
// text except in the file's own names, and the verdicts in English words.
TEST(RinexReport, EnglishReportHasNoTurkish) {
  SKIP_WITHOUT_DATA();
  for (const char* pair : {"ppk/septentrio-1m-static/rover.obs", "ppk/ublox-l1-moving/yamatogawa_rover.obs"}) {
    SCOPED_TRACE(pair);
    const RinexQuality q = analyze_rinex(kData / pair, {}, "GREC", 10.0, "en");
    const Html doc(render_rinex_report(q, "en", {}, "2025-01-02 03:04"));
    ASSERT_TRUE(doc.ok());
    std::string text = doc.first("//body");
    for (const std::string& name : {q.obs_path.string(), q.obs_path.filename().string(), q.marker_name,
                                    q.receiver_type, q.antenna_type}) {
      if (name.empty()) continue;
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.erase(at, name.size());
    }
    for (const char* letter : {"ç", "ğ", "ı", "ö", "ş", "ü", "Ç", "Ğ", "İ", "Ö", "Ş", "Ü"}) {
      const auto at = text.find(letter);
      EXPECT_EQ(at, std::string::npos) << letter << " in: " << text.substr(at == std::string::npos ? 0 : (at > 60 ? at - 60 : 0), 120);
    }
    for (const char* word : {" uydu", " dk", " sn", "uygun", "riskli", "GZK"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << word;
    }
    const std::string verdict = doc.first("//div[h3='Suitability for RTK']/div");
    EXPECT_TRUE(verdict.starts_with("SUITABLE") || verdict.starts_with("RISKY") || verdict.starts_with("UNSUITABLE") ||
                verdict.starts_with("TOO SHORT TO JUDGE"))
        << verdict;
  }
  // The u-blox rover logs L1 alone: no second band anywhere, and a reason says so on both cards.
  const RinexQuality l1 = analyze_rinex(kData / "ppk/ublox-l1-moving/yamatogawa_rover.obs", {}, "GREC", 10.0, "en");
  ASSERT_TRUE(l1.dual_freq_pct.has_value());
  EXPECT_EQ(*l1.dual_freq_pct, 0.0);
  EXPECT_NE(l1.rtk_verdict, VERDICT_OK);
  EXPECT_NE(l1.ppk_verdict, VERDICT_OK);
  const auto single = [](const std::vector<std::string>& r) {
    return std::any_of(r.begin(), r.end(), [](const std::string& t) { return t.starts_with("Single-frequency"); });
  };
  EXPECT_TRUE(single(l1.rtk_reasons));
  EXPECT_TRUE(single(l1.ppk_reasons));
  // The Septentrio rover is triple-frequency.
  const RinexQuality tri = analyze_rinex(kData / "ppk/septentrio-1m-static/rover.obs", {}, "GREC", 10.0, "en");
  ASSERT_TRUE(tri.dual_freq_pct.has_value());
  EXPECT_GT(*tri.dual_freq_pct, 90.0);
}

TEST(RinexReport, WithoutNavigationOrSnrTheNotesStandIn) {
  SKIP_WITHOUT_DATA();
  // The GSI RINEX 2 file has no S observables and no strength flags.
  const RinexQuality q = analyze_rinex(kData / "ppk/gsi-0759-3040/07590920.05o");
  EXPECT_FALSE(q.snr_available);
  EXPECT_TRUE(contains(q.warnings, "Dosyada SNR (S1C/S2W vb.) gözlemi yok — sinyal gücü ölçülemedi."));
  EXPECT_TRUE(contains(q.rtk_reasons, "SNR verisi yok — sinyal gücü değerlendirilemedi."));
  const Html doc(render_rinex_report(q, "tr"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.first("//div[h3='SNR (Zaman)']/div[@class='note']"), "Dosyada SNR gözlemi yok.");
  EXPECT_EQ(doc.first("//div[h3='DOP (Zaman)']/div[@class='note']"), "Nav verisi yok — DOP hesaplanamadı.");
  EXPECT_EQ(doc.first("//div[h3='Gökyüzü Dağılımı (Sky Plot)']/div[@class='note']"), "Nav verisi yok — hesaplanamadı.");
  EXPECT_EQ(doc.count("//h3[.='SNR Isı Haritası']"), 0u);
  EXPECT_EQ(doc.count("//svg"), 1u);  // the satellite stack alone
  const auto notes = doc.all("//h2[.='Yorum']/following-sibling::div[1]/p");
  EXPECT_TRUE(contains(notes, "Navigasyon (efemeris) dosyası verilmediği için PDOP ve gökyüzü dağılımı "
                              "hesaplanamadı — yalnızca uydu sayısı/SNR/kayma metrikleri kullanılabildi."));
  EXPECT_EQ(doc.count("//h2[.='Notlar']"), 1u);
}

TEST(RinexReport, LongRecordingsAreChartedWithAStride) {
  // 12 000 one-second epochs: every fourth epoch is drawn, the table keeps every satellite.
  RinexQuality q;
  q.obs_path = "long.obs";
  q.n_epochs = 12000;
  q.diagnostics = testing::make_diag(12000, true);
  // A count that changes every epoch, so that no point of the line can be dropped as redundant.
  for (int k = 0; k < 12000; ++k) q.diagnostics.snr_mean[static_cast<std::size_t>(k)] = 40.0 + (k % 2);
  q.snr_available = true;
  q.systems_present = "GR";
  q.mean_sats = 15;
  q.p05_sats = 15;
  detail::_score_verdicts(q);
  const Html doc(render_rinex_report(q, "tr"));
  ASSERT_TRUE(doc.ok());
  const std::string points = doc.first("//div[h3='SNR (Zaman)']//polyline", "points");
  ASSERT_NE(points, "<none>");
  // With every fourth epoch the alternating 40/41 pattern collapses to a flat 40: a redundant
  // horizontal run, drawn as its two ends. Drawn in full it would need thousands of points.
  EXPECT_LT(std::count(points.begin(), points.end(), ' ') + 1, 10);
  EXPECT_EQ(doc.count("//table[thead/tr/th='PRN']/tbody/tr"), 15u);
  EXPECT_EQ(doc.first("//div[@class='kpi']/div[3]/div[@class='v']"), "12.000");
  // No slip at all: said in words, not as an infinite number of observations per slip.
  EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='Gözlem/kayma']/div[@class='v']"), "kayma yok");
  EXPECT_EQ(render_rinex_report(q, "tr").find("∞"), std::string::npos);
}

TEST(RinexReport, BuildWritesTheFileAndSiblingNavigationIsFound) {
  const fs::path dir = temp_dir("siblings");
  for (const char* name : {"site.21o", "site.21n", "site.21g", "b.nav", "c.RNX", "d.05p", "e.txt", "f.12q", "g.obs"}) {
    write_file(dir / name, "x\n");
  }
  const auto navs = sibling_nav_files(dir / "site.21o");
  std::vector<std::string> names;
  for (const auto& p : navs) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"b.nav", "c.RNX", "d.05p", "site.21g", "site.21n"}));
  EXPECT_EQ(default_rinex_report_path(dir / "site.21o"), dir / "site_RINEX_Analizi.html");

  RinexQuality q;
  q.obs_path = dir / "site.21o";
  const fs::path out = dir / "sub" / "report.html";
  EXPECT_EQ(build_rinex_report(q, out, Translator("en")), out);
  std::ifstream in(out, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<html lang=\"en\">"), std::string::npos);
}

}  // namespace
}  // namespace trv
