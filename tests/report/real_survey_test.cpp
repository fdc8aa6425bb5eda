// The processing report of real surveys (rover/base pairs of the shared data folder), read as a
// surveyor reads it: the English report carries no Turkish, and the figures checked here are
// recomputed from the RINEX files and the report's own markup, not taken from the report code.
// Skipped without the shared data folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/constants.h"
#include "i18n/translator.h"
#include "real_survey.h"
#include "report_fixtures.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using testing::Html;

// The shared data folder beside the project, or where TRV_SHARED_DATA points (a worktree kept
// elsewhere).
const fs::path kData = std::getenv("TRV_SHARED_DATA") ? fs::path(std::getenv("TRV_SHARED_DATA")) : fs::path(TRV_SHARED_DATA_DIR);

struct Pair {
  const char* name;
  const char* rover;
  const char* base;
  const char* nav;
  std::optional<double> seconds;  // the first seconds of the rover only (the solve's cost)
};
const Pair kPairs[] = {
    {"septentrio", "ppk/septentrio-1m-static/rover.obs", "ppk/septentrio-1m-static/base.obs",
     "ppk/septentrio-1m-static/base.nav", 120.0},
    {"ublox", "ppk/ublox-l1-moving/yamatogawa_rover.obs", "ppk/ublox-l1-moving/yamatogawa_master.obs",
     "ppk/ublox-l1-moving/brdc0060.10n", std::nullopt},
};

// Texts of the page a reader sees, without the names that come from the data.
std::string visible_text(const Html& doc, const std::vector<std::string>& names) {
  std::string text;
  for (const auto& t : doc.all("//body//text()[not(ancestor::style) and not(ancestor::script)]")) text += t + "\n";
  for (const auto& name : names) {
    if (name.empty()) continue;
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.erase(at, name.size());
  }
  return text;
}

class RealSurveyReport : public ::testing::TestWithParam<Pair> {};

TEST_P(RealSurveyReport, EnglishHasNoTurkishAndFiguresMeanTheirLabels) {
  const Pair& p = GetParam();
  if (!fs::exists(kData / p.rover)) GTEST_SKIP() << "no shared data for " << p.name;
  auto survey = testing::solve_real_pair(kData / p.rover, kData / p.base, kData / p.nav, p.seconds);
  ASSERT_TRUE(survey);
  FlightReport& f = survey->flight;
  f.photo_count = 5;  // as if the folder held the five shared thermal photos
  const std::vector<FlightReport> flights = {f};
  const Translator en("en"), tr("tr");
  const Html doc(render_report(flights, survey->job, en, {}, "2025-01-02 03:04"));
  ASSERT_TRUE(doc.ok());

  // 1. Language: no Turkish-only letter and no Turkish word outside the data's own names.
  {
    const std::string text = visible_text(doc, {f.name, f.base_file, f.base_marker_name, f.base_receiver,
                                                f.base_antenna});
    for (const char* letter : {"ç", "ğ", "ı", "ö", "ş", "ü", "Ç", "Ğ", "İ", "Ö", "Ş", "Ü"}) {
      const auto at = text.find(letter);
      EXPECT_EQ(at, std::string::npos) << letter << " in: …" << text.substr(at > 80 ? at - 80 : 0, 160);
    }
    for (const char* word : {" dk\n", " dk ", " sn\n", " sn ", "uydu", "GZK", "güçlü", "Ortalama", "takımyıldız",
                             "RMSE", "\nK\n", "\nB\n", "\nD\n"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << "\"" << word << "\"";
    }
  }

  // 2. The heat map places each satellite's SNR at its own time: a row's cells lie within the
  // columns of the first and last epoch with SNR of that satellite in the RINEX file.
  {
    const double t0 = f.solutions.front().time.total_seconds();
    const double span_s = f.solutions.back().time.total_seconds() - t0;
    std::map<std::string, std::pair<double, double>> seen;  // sat -> first, last second with SNR
    for (const EpochObs& e : survey->rovers) {
      for (const SatObs& so : e.sats) {
        if (std::string("GREC").find(so.sat.sys) == std::string::npos) continue;
        bool snr = false;
        for (const CodedObs& o : e.obs_of(so)) snr |= o.code.type() == 'S' && o.value > 0;
        if (!snr) continue;
        const double t = e.time.total_seconds() - t0;
        auto [it, fresh] = seen.try_emplace(so.sat.to_string(), t, t);
        it->second.second = std::max(it->second.second, t);
        it->second.first = std::min(it->second.first, t);
      }
    }
    const std::string card = "//div[h3='" + en.tr("rep.snr_heatmap") + "']";
    const auto labels = doc.all(card + "//*[name()='text' and @x='90']");
    ASSERT_FALSE(labels.empty());
    const double cw = (680.0 - 108) / 64;
    int partial_rows = 0;
    for (std::size_t row = 0; row < labels.size(); ++row) {
      const std::string sat = labels[row].substr(labels[row].rfind(' ') + 1);
      const std::string y = fmt::format("{:.1f}", 8 + 14.0 * static_cast<double>(row));
      const auto xs = doc.all(card + "//*[name()='rect' and @height='12.5' and @y='" + y + "']", "x");
      const auto it = seen.find(sat);
      if (it == seen.end()) {
        EXPECT_TRUE(xs.empty()) << sat << " has no SNR in the file";
        continue;
      }
      ASSERT_FALSE(xs.empty()) << sat << ": SNR in the file (" << it->second.first << " s) but an empty row";
      const int first_col = static_cast<int>(std::floor(it->second.first / span_s * 64));
      const int last_col = std::min(63, static_cast<int>(std::floor((it->second.second + 1.0) / span_s * 64)));
      const auto col = [&](const std::string& x) { return static_cast<int>(std::lround((std::stod(x) - 96) / cw)); };
      int lo = 64, hi = -1;
      for (const auto& x : xs) lo = std::min(lo, col(x)), hi = std::max(hi, col(x));
      EXPECT_GE(lo, first_col) << sat;
      EXPECT_LE(hi, last_col) << sat;
      if (first_col > 2 || last_col < 61) ++partial_rows;
    }
    std::printf("%s: %d heat map rows cover part of the time axis only\n", p.name, partial_rows);
  }

  // 3. Histogram: every bar holds values of its own colour class only, and bar heights follow
  // the counts of the events' sigmas in the bar's range (read off the axis labels).
  {
    const std::string card = "//div[h3[starts-with(., '" + en.tr("rep.accuracy_hist") + "')]]";
    const auto tick_text = doc.all(card + "//*[name()='text' and @text-anchor='middle' and not(starts-with(., '≥'))]");
    const auto tick_x = doc.all(card + "//*[name()='text' and @text-anchor='middle' and not(starts-with(., '≥'))]", "x");
    const auto xs = doc.all(card + "//*[name()='rect']", "x");
    ASSERT_FALSE(xs.empty());
    // One bar (every sigma below the first bin edge) leaves the axis a single label: the bar
    // then holds every value.
    const double cm_per_unit = tick_text.size() >= 2
                                   ? (std::stod(tick_text.back()) - std::stod(tick_text.front())) /
                                         (std::stod(tick_x.back()) - std::stod(tick_x.front()))
                                   : 1e9;
    const auto hs = doc.all(card + "//*[name()='rect']", "height");
    const auto fills = doc.all(card + "//*[name()='rect']", "fill");
    if (tick_text.size() < 2) {
      ASSERT_EQ(xs.size(), 1u);
    }
    // The bin width: the bars' pitch in centimetres, which the bars' coordinates (one decimal)
    // give to a few hundredths; the edges are meant to be round (multiples of 0.5 cm).
    const double pitch_cm = xs.size() > 1 ? (std::stod(xs.back()) - std::stod(xs.front())) /
                                                static_cast<double>(xs.size() - 1) * cm_per_unit
                                          : 1e9;
    const double w = xs.size() > 1 ? std::round(pitch_cm * 2.0) / 2.0 : 1e9;
    if (xs.size() > 1) {
      EXPECT_NEAR(pitch_cm, w, 0.05);
    }
    std::vector<double> cm;
    for (const auto& e : f.events) {
      if (e.status != SolutionStatus::NONE) cm.push_back(e.sigma_h * 100.0);
    }
    const bool overflow = doc.count(card + "//*[name()='text' and starts-with(., '≥')]") > 0;
    std::vector<int> counts(xs.size(), 0);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const double lo = static_cast<double>(i) * w, hi = lo + w;
      if (xs.size() > 1) {
        EXPECT_NEAR((std::stod(xs[i]) - 44) * cm_per_unit, lo, 0.05) << "bar " << i;
      }
      const bool last = i + 1 == xs.size();
      for (double v : cm) {
        if (v < lo || (v >= hi && !(last && overflow))) continue;
        ++counts[i];
        const char* cls = v < 5 ? "#059669" : v < 20 ? "#d97706" : "#dc2626";
        EXPECT_EQ(fills[i], cls) << v << " cm in the bar " << lo << "-" << hi << " cm";
      }
    }
    const int peak = *std::max_element(counts.begin(), counts.end());
    const double peak_h = std::stod(*std::max_element(hs.begin(), hs.end(), [](const auto& a, const auto& b) {
      return std::stod(a) < std::stod(b);
    }));
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), static_cast<int>(cm.size()));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_NEAR(std::stod(hs[i]), peak_h * counts[i] / peak, 0.06) << "bar " << i;
    }
  }

  // 4. The forward/backward note: its share is of the both-fixed epochs it names.
  {
    const std::string note = doc.first("//div[h3='" + en.tr("rep.pass_agree_title") + "']/div[@class='note']");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(note, m, std::regex(R"(Of the (\d+) epochs where both passes are fixed, (\d+) agree within 3 cm \(([0-9.]+)%\)\. Epochs compared: (\d+)\.)")))
        << note;
    const int both = std::stoi(m[1]), agree = std::stoi(m[2]), compared = std::stoi(m[4]);
    EXPECT_LE(agree, both);
    EXPECT_LE(both, compared);
    if (both > 0) {
      EXPECT_NEAR(std::stod(m[3]), 100.0 * agree / both, 0.05);
    }
  }

  // 5. Distances a reader can read: the flights table's baseline and the assessment's longest
  // baseline, recomputed from the event positions and the base, in metres below a kilometre.
  {
    double sum = 0.0;
    int n = 0;
    for (const auto& e : f.events) {
      if (e.status == SolutionStatus::NONE) continue;
      sum += (geodetic_to_ecef(e.lat * DEG2RAD, e.lon * DEG2RAD, e.height_ell) - f.base_ecef).norm();
      ++n;
    }
    ASSERT_GT(n, 0);
    const double mean_m = sum / n;
    ASSERT_LT(mean_m, 1000.0);
    const auto cells = doc.all("//div[@class='card'][.//th='" + en.tr("rep.baseline") + "']//tbody/tr/td");
    ASSERT_GE(cells.size(), 5u);
    EXPECT_EQ(cells[1], fmt::format("{} / 5", f.events.size()));  // trigger events / photos
    EXPECT_EQ(cells[4], mean_m < 1.0 ? fmt::format("{:.0f} cm", mean_m * 100) : fmt::format("{:.1f} m", mean_m));
    const std::string base_note = doc.first("//div[@class='note'][starts-with(., 'Base station:')]");
    const std::string want = mean_m < 1.0 ? fmt::format("≈ {:.2f} m.", mean_m) : fmt::format("≈ {:.0f} m.", mean_m);
    EXPECT_NE(base_note.find(want), std::string::npos) << base_note;
  }

  // 6. The satellite advice follows the constellations tracked: a GPS-only rover is never told
  // to drop GPS, and its count is judged against what GPS alone can give.
  if (std::string(p.name) == "ublox") {
    const auto notes = doc.all("//div[@class='note']");
    for (const auto& n : notes) EXPECT_EQ(n.find("without GPS"), std::string::npos) << n;
    double sats = 0.0;
    for (const EpochObs& e : survey->rovers) {
      sats += static_cast<double>(std::count_if(e.sats.begin(), e.sats.end(), [](const SatObs& s) { return s.sat.sys == 'G'; }));
    }
    sats /= static_cast<double>(survey->rovers.size());
    const std::string integrity = doc.first("//div[@class='note'][starts-with(., 'GNSS integrity:')]");
    EXPECT_NE(integrity.find("(GPS)"), std::string::npos) << integrity;
    if (sats >= 6.0) {
      EXPECT_EQ(integrity.find("Few satellites"), std::string::npos) << integrity;
    }
    // Passes a metre apart where the filter claims decimetres: the separation stands beside the
    // precision estimate.
    ASSERT_TRUE(f.pass_agreement);
    const auto labels = doc.all("//div[@class='kpi']/div[@class='box']/div[@class='l']");
    EXPECT_NE(std::find(labels.begin(), labels.end(), en.tr("rep.pass_sep_kpi")), labels.end());
  }

  // The Turkish report of the same survey renders too, in Turkish.
  const Html tr_doc(render_report(flights, survey->job, tr, {}, "2025-01-02 03:04"));
  ASSERT_TRUE(tr_doc.ok());
  EXPECT_EQ(tr_doc.first("/html", "lang"), "tr");
}

INSTANTIATE_TEST_SUITE_P(SharedPairs, RealSurveyReport, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace trv
