// The data assessment: which sentences appear for which numbers, at the thresholds where a
// sentence flips, and in which language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report.h"
#include "report_fixtures.h"

namespace trv {
namespace {

using namespace detail;
using testing::Html;
using testing::make_diag;
using testing::make_event;
using testing::make_flight;

StatusCounts counts_of(int fixed, int flt, int single = 0, int none = 0) {
  StatusCounts c;
  c.n = {fixed, flt, single, none};
  return c;
}

bool has(const std::string& html, std::string_view text) { return html.find(text) != std::string::npos; }

// The note blocks' texts (markup removed by the parser).
std::vector<std::string> notes(const std::string& html) {
  Html doc("<html><body>" + html + "</body></html>");
  return doc.all("//div[@class='note']");
}

// A flight with a GLONASS set tuned by the arguments: its satellites' mean SNR (dB-Hz below the
// flight's overall 42), its slips per satellite-epoch and its mean satellite count.
FlightReport flight_with_glonass(double snr_drop, double slip_rate, std::optional<int> glonass_count = {}) {
  FlightReport f = make_flight("F1", "#14b8a6");
  Diagnostics& d = *f.diagnostics;
  for (auto& [id, st] : d.sats) {
    if (st.system() != 'R') continue;
    st.epochs = 100;  // a round number, so that a slip rate of 0.02 is exactly 2 slips
    st.snr_n = 100;
    st.snr_sum = (42.0 - snr_drop) * st.snr_n;
    st.slips = static_cast<int>(std::lround(slip_rate * st.epochs));
  }
  if (glonass_count) {
    for (auto& v : d.nsat_by_sys['R']) v = *glonass_count;
  }
  return f;
}

TEST(Assessment, SolutionSplitBlock) {
  struct Case {
    const char* name;
    StatusCounts counts;
    double pdop;
    std::vector<const char*> present, absent;
  };
  const Case cases[] = {
      {"90/10 with PDOP 3.0: low float, no PDOP sentence",
       counts_of(90, 10),
       3.0,
       {"<b>90%</b> of photos/epochs are FIXED, <b>10%</b> are FLOAT.", "Float share is low"},
       {"Mean PDOP", "decimetre"}},
      {"exactly 12 % float takes the decimetre sentence",
       counts_of(88, 12),
       3.01,
       {"Float photos are at decimetre level", "Mean PDOP <b>3.0</b> — may have raised the float share."},
       {"Float share is low"}},
      {"no epochs: total counts as 1", counts_of(0, 0), 0.0, {"<b>0%</b> of photos/epochs are FIXED"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_flight("F1", "#14b8a6");
    f.mean_pdop = c.pdop;
    const std::string html = _interpretations(std::vector<FlightReport>{f}, c.counts, "en");
    EXPECT_TRUE(html.starts_with("<div class='note'><b>Solution split:</b>"));
    for (const char* p : c.present) EXPECT_TRUE(has(html, p)) << p << "\n" << html;
    for (const char* a : c.absent) EXPECT_FALSE(has(html, a)) << a;
  }
}

TEST(Assessment, IntegrityBlockNeedsDiagnostics) {
  const StatusCounts counts = counts_of(80, 20);
  {
    // No diagnostics anywhere: blocks 2, 3 and 4 are absent even with weak data.
    auto f = make_flight("F1", "#14b8a6", false);
    const auto n = notes(_interpretations(std::vector<FlightReport>{f}, counts, "en"));
    ASSERT_EQ(n.size(), 3u);  // split, terrain, base
    EXPECT_TRUE(n[0].starts_with("Solution split:"));
    EXPECT_TRUE(n[1].starts_with("Terrain character:"));
    EXPECT_TRUE(n[2].starts_with("Base station:"));
  }
  struct Case {
    const char* name;
    int sats;
    bool snr;
    const char* want;
  };
  // The count is judged against the constellations tracked (4 per system + 2 enough, 8 per
  // system + 3 very solid): 9 GPS satellites are plenty, 19 are few for four systems.
  struct SysCase {
    const char* name;
    const char* systems;
    int sats;
    bool snr;
    const char* want;
    bool receiver_hint;
  };
  const SysCase cases[] = {
      {"35 satellites of 4 systems: very solid", "GREC", 35, true,
       "GNSS integrity: on average 35 simultaneous satellites were tracked (GPS + GLONASS + Galileo + BeiDou), mean "
       "signal ~42 dB-Hz. Very solid integrity for PPK with these constellations (35+ satellites).",
       false},
      {"19 satellites of 4 systems: sufficient", "GREC", 19, true,
       "Sufficient for PPK; with these constellations 35+ satellites is ideal.", false},
      {"19 satellites of 2 systems: very solid", "GR", 19, true, "Very solid integrity for PPK", false},
      {"9 satellites of GPS alone: sufficient", "G", 9, true,
       "Sufficient for PPK; with these constellations 11+ satellites is ideal.", false},
      {"17 satellites of 4 systems, no SNR: low, no signal piece", "GREC", 17, false,
       "were tracked (GPS + GLONASS + Galileo + BeiDou). Few satellites for these constellations (18+ expected)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_flight("F1", "#14b8a6");
    f.diagnostics = make_diag(120, c.snr);
    f.diagnostics->used_systems = c.systems;
    for (auto& v : f.diagnostics->nsat_total) v = c.sats;
    const auto n = notes(_interpretations(std::vector<FlightReport>{f}, counts_of(95, 5), "en"));
    ASSERT_GE(n.size(), 2u);
    EXPECT_TRUE(has(n[1], c.want)) << n[1];
    EXPECT_EQ(has(n[1], "firmware"), c.receiver_hint) << n[1];
    EXPECT_FALSE(has(n[1], "35</b>")) << "no fixed 35-satellite rule";
  }
}

TEST(Assessment, WeakConstellationSuggestion) {
  struct Case {
    const char* name;
    std::vector<FlightReport> flights;
    StatusCounts counts;
    bool suggested;
  };
  const Case cases[] = {
      {"GLONASS 5 dB below the mean is weak", {flight_with_glonass(5.0, 0.0)}, counts_of(80, 20), true},
      {"4 dB below is not", {flight_with_glonass(4.0, 0.0)}, counts_of(80, 20), false},
      {"slip rate exactly 0.02 is not weak", {flight_with_glonass(0.0, 0.02)}, counts_of(80, 20), false},
      {"slip rate above 0.02 is weak", {flight_with_glonass(0.0, 0.025)}, counts_of(80, 20), true},
      {"fewer than 3 in view on average is weak", {flight_with_glonass(0.0, 0.0, 2)}, counts_of(80, 20), true},
      {"20 epochs are too few", {flight_with_glonass(6.0, 0.0)}, counts_of(15, 5), false},
      {"float and single below 8 % stay quiet", {flight_with_glonass(6.0, 0.0)}, counts_of(93, 4, 3), false},
      {"float and single at 8 % speak", {flight_with_glonass(6.0, 0.0)}, counts_of(92, 4, 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = _interpretations(c.flights, c.counts, "en");
    EXPECT_EQ(has(html, "<b>Suggestion:</b> based on <b>BASE.26O</b> and the flight data, healthy measurements "
                        "could not be obtained from <b>GLONASS</b> satellites."),
              c.suggested)
        << html;
  }
  // The constellation named is the one weak in most flights; a tie keeps the one found first,
  // and without a base file the text names "your base file".
  auto gps_weak = [](FlightReport f) {
    for (auto& [id, st] : f.diagnostics->sats) {
      if (st.system() == 'G') st.slips = st.epochs;  // one slip per epoch
    }
    f.base_file.clear();
    return f;
  };
  const auto glo = flight_with_glonass(6.0, 0.0);
  auto glo_only = glo;
  glo_only.base_file.clear();
  {
    // Flight 1: GPS and GLONASS weak (GPS found first); flight 2: GLONASS weak -> GLONASS 2:1.
    const std::string html = _interpretations(std::vector<FlightReport>{gps_weak(glo), glo_only}, counts_of(80, 20), "en");
    EXPECT_TRUE(has(html, "based on your base file and the flight data")) << html;
    EXPECT_TRUE(has(html, "from <b>GLONASS</b> satellites")) << html;
  }
  {
    // One flight with both weak: a 1:1 tie goes to GPS, found first in the report order.
    const std::string html = _interpretations(std::vector<FlightReport>{gps_weak(glo)}, counts_of(80, 20), "tr");
    EXPECT_TRUE(has(html, "<b>Öneri:</b> kullandığınız baz dosyası ve uçuş verisine göre <b>GPS</b> uydularından"))
        << html;
  }
}

TEST(Assessment, DynamicRatioSuggestion) {
  struct Case {
    const char* name;
    std::vector<double> ratios;
    StatusCounts counts;
    bool suggested;
  };
  const Case cases[] = {
      {"upper median 4 of 1,2,4,5: no suggestion", {1, 2, 4, 5}, counts_of(75, 25), false},
      {"median 2.5 with a high float share", {1, 2, 2.5, 5, 0, 0}, counts_of(75, 25), true},
      {"float share below 20 %", {1, 2, 2.5}, counts_of(81, 19), false},
      {"float exactly 20 %", {1, 2, 2.5}, counts_of(80, 20), true},
      {"no positive ratio", {0, 0, 0}, counts_of(50, 50), false},
      {"20 epochs are too few", {1, 1, 1}, counts_of(10, 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_flight("F1", "#14b8a6");
    f.diagnostics->ratio = c.ratios;
    const std::string html = _interpretations(std::vector<FlightReport>{f}, c.counts, "en");
    EXPECT_EQ(has(html, "enable the experimental <b>dynamic ratio</b> option"), c.suggested) << html;
  }
  auto f = make_flight("F1", "#14b8a6");
  f.diagnostics->ratio = {1, 2, 2.5, 5};
  EXPECT_TRUE(has(_interpretations(std::vector<FlightReport>{f}, counts_of(75, 25), "en"),
                  "the median ratio is <b>2.5</b> and the float share is high."));
}

TEST(Assessment, TerrainBlock) {
  struct Case {
    const char* name;
    int solved;
    int unsolved;
    double climb_m;  // height added per event
    const char* want;
  };
  const Case cases[] = {
      {"four solved events: none", 4, 3, 0.0, nullptr},
      {"five solved events: flat", 5, 0, 0.5, "Relatively flat terrain."},
      {"steep", 5, 0, 15.0, "Clearly sloped terrain."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_flight("F1", "#14b8a6", false, 0);
    for (int k = 0; k < c.solved; ++k) f.events.push_back(make_event(39.9 + 0.0009 * k, 32.8, 1000.0 + c.climb_m * k));
    for (int k = 0; k < c.unsolved; ++k) f.events.push_back(make_event(40.5, 33.5, 0.0, SolutionStatus::NONE));
    const std::string html = _interpretations(std::vector<FlightReport>{f}, counts_of(90, 10), "en");
    if (!c.want) {
      EXPECT_FALSE(has(html, "Terrain character")) << html;
      continue;
    }
    EXPECT_TRUE(has(html, c.want)) << html;
    EXPECT_TRUE(has(html, "<svg")) << "the terrain chart sits in the same block";
  }
  // Figures: 5 events 0.0009° apart in latitude (≈ 398 m), 40 m of climb -> slope 10 %.
  auto f = make_flight("F1", "#14b8a6", false, 0);
  for (int k = 0; k < 5; ++k) f.events.push_back(make_event(39.9 + 0.0009 * k, 32.8, 1000.0 + 10.0 * k));
  const std::string html = _interpretations(std::vector<FlightReport>{f}, counts_of(90, 10), "tr");
  EXPECT_TRUE(has(html, "yükseklik aralığı <b>~40 m</b>, yatay yayılım <b>~398 m</b> — ortalama eğim <b>≈ %10</b>."))
      << html;
  EXPECT_TRUE(has(html, "<b>Görece düz arazi.</b>"));

  // Single (code) positions are metres off in height: they take no part. Five fixed photos on
  // flat ground and five single ones 8 m higher read flat, from the five fixed ones only.
  auto mixed = make_flight("F1", "#14b8a6", false, 0);
  for (int k = 0; k < 5; ++k) mixed.events.push_back(make_event(39.9 + 0.0001 * k, 32.8, 1000.0));
  for (int k = 0; k < 5; ++k) {
    mixed.events.push_back(make_event(39.9 + 0.0001 * k, 32.8001, 1008.0, SolutionStatus::SINGLE));
  }
  const std::string mixed_html = _interpretations(std::vector<FlightReport>{mixed}, counts_of(90, 10), "en");
  EXPECT_TRUE(has(mixed_html, "height range of the fixed/float photos <b>~0 m</b>, horizontal spread <b>~44 m</b>"))
      << mixed_html;
  EXPECT_TRUE(has(mixed_html, "Relatively flat terrain."));
}

// Leaving out a flight's only constellation would leave nothing to solve with.
TEST(Assessment, NeverSuggestsDroppingTheOnlyConstellation) {
  FlightReport f = flight_with_glonass(6.0, 0.0);
  f.diagnostics->used_systems = "GR";
  EXPECT_TRUE(has(_interpretations(std::vector<FlightReport>{f}, counts_of(80, 20), "en"), "Suggestion:"));
  f.diagnostics->used_systems = "R";
  EXPECT_FALSE(has(_interpretations(std::vector<FlightReport>{f}, counts_of(80, 20), "en"), "Suggestion:"));
}

TEST(Assessment, BaseStationBlock) {
  struct Case {
    const char* name;
    std::vector<double> baselines_m;
    const char* want;
  };
  const Case cases[] = {
      {"exactly 15 km is acceptable", {3000.0, 15000.0}, "≈ 15.0 km</b>. Baseline is acceptable"},
      {"just over 15 km is far", {15001.0}, "The base is quite far"},
      {"exactly 8 km is short", {8000.0}, "Short base-to-flight distance"},
      {"the longest baseline counts", {2000.0, 9000.0, 1000.0}, "≈ 9.0 km</b>. Baseline is acceptable"},
      {"short distances in metres", {26.4}, "≈ 26 m</b>. Short base-to-flight distance"},
      {"below a metre", {0.99}, "≈ 0.99 m</b>. Short base-to-flight distance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlightReport> flights;
    for (double b : c.baselines_m) {
      flights.push_back(make_flight("F", "#14b8a6", false));
      flights.back().baseline_m = b;
    }
    const std::string html = _interpretations(flights, counts_of(90, 10), "en");
    EXPECT_TRUE(has(html, c.want)) << html;
    // The Turkish glossary term is a Turkish report's word; the English one says PPK.
    EXPECT_FALSE(has(html, "GZK")) << html;
    EXPECT_TRUE(has(_interpretations(flights, counts_of(90, 10), "tr"),
                    std::string("<a href=\"") + GZK_GLOSSARY_URL + "\"><b>GZK</b></a>"));
  }
  // No flight at all: only the split block.
  EXPECT_EQ(notes(_interpretations({}, counts_of(0, 0), "en")).size(), 1u);
}

TEST(Assessment, Language) {
  auto f = make_flight("F1", "#14b8a6");
  f.mean_pdop = 3.5;
  f.diagnostics->ratio = {1.0, 1.5, 2.0};
  const StatusCounts counts = counts_of(70, 30);
  const std::string en = _interpretations(std::vector<FlightReport>{f}, counts, "en");
  const std::string tr = _interpretations(std::vector<FlightReport>{f}, counts, "tr");
  const std::string de = _interpretations(std::vector<FlightReport>{f}, counts, "de");
  EXPECT_EQ(de, en);
  EXPECT_NE(tr, en);
  // Every block in both languages: split, integrity, ratio, terrain, base.
  ASSERT_EQ(notes(en).size(), 5u);
  ASSERT_EQ(notes(tr).size(), 5u);
  EXPECT_TRUE(has(tr, "<b>Çözüm dağılımı:</b> fotoğraf/epokların <b>%70</b>'i SABİT (fixed), <b>%30</b>'i KAYAN"));
  EXPECT_TRUE(has(tr, "Ortalama PDOP <b>3.5</b>"));
  EXPECT_TRUE(has(tr, "dinamik ratio"));
  EXPECT_TRUE(has(tr, "Baz-uçuş mesafesi kısa"));
  for (const char* english_word : {"Solution", "Suggestion", "Terrain", "Base station"}) {
    EXPECT_FALSE(has(tr, english_word)) << english_word;
  }
}

}  // namespace
}  // namespace trv
