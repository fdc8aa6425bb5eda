// The processing report: section order in both languages, the rules that decide what is shown
// (one vs two flights, missing diagnostics or SNR, shared bases, the skipped-photo cap, PDOP
// ratings, LiDAR rows, environment data), escaping of data texts, and the written file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "report/charts.h"
#include "report/report.h"
#include "report_fixtures.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using namespace detail;
using testing::Html;
using testing::make_diag;
using testing::make_flight;

// Shared entry point of the tests: it renders the whole page to a string, which the callers search
// raw or parse with Html. The creation time is a fixed text, so the output does not depend on the
// clock and a test can look for it.
std::string render(const std::vector<FlightReport>& flights, std::string_view lang = "en",
                   const ReportExtras& extras = {}, ReportJob job = {}) {
  Translator tr(lang);
  return render_report(flights, job, tr, extras, "2025-03-04 05:06");
}

// Headings (h2) in document order, without their "(n)" counts.
std::vector<std::string> h2s(const Html& doc) {
  // The loop variable is a copy, so cutting it is harmless. The cut is at the first " (", so
  // "Flights (2)" becomes "Flights"; a title with a bracket of its own would lose everything from
  // there on.
  std::vector<std::string> out;
  for (auto t : doc.all("//h2")) {
    if (const auto p = t.find(" ("); p != std::string::npos) t.resize(p);
    out.push_back(t);
  }
  return out;
}

TEST(Report, SectionsInOrderInBothLanguages) {
  // The wanted titles come from the same catalogue as the page, so this checks which sections
  // appear and in what order, not how they are worded.
  for (const char* lang : {"tr", "en"}) {
    SCOPED_TRACE(lang);
    Translator tr(lang);
    auto f = make_flight("F1", "#14b8a6");
    // The LiDAR and skipped-photo sections exist only when there is data for them, so one entry of
    // each is needed to get the full list of headings.
    LidarSummary l;
    l.stem = "SET1";
    l.epochs = 10;
    f.lidar.push_back(l);
    ReportExtras extras;
    extras.skipped = {{"a.jpg", "unmatched"}};
    const std::string html = render({f}, lang, extras);
    Html doc(html);
    ASSERT_TRUE(doc.ok());
    const std::vector<std::string> want = {
        tr.tr("rep.solution_quality"), tr.tr("rep.interpret_title"), tr.tr("rep.gnss_quality"),
        tr.tr("rep.env_title"),        tr.tr("rep.algo_title"),      tr.tr("rep.flights_title"),
        tr.tr("rep.lidar_title"),      tr.tr("rep.duration_title"),  tr.tr("rep.route_map"),
        tr.tr("rep.base_info"),        tr.tr("rep.summary"),         tr.tr("rep.skipped_photos")};
    // Comparing whole vectors catches a missing, an extra and a misplaced section at once. No
    // preview path is set, so the preview heading, which would come first, must not appear.
    EXPECT_EQ(h2s(doc), want);
    EXPECT_EQ(doc.first("/html", "lang"), lang);
    EXPECT_EQ(doc.first("//title"), tr.tr("rep.title") + " — Survey");
    EXPECT_EQ(doc.first("//header//small"), "VELMORA · TREVANA");
    // The h1 also contains the brand line, so the subtitle is looked for as a part of its text.
    EXPECT_NE(doc.first("//header//h1").find(tr.tr("rep.subtitle")), std::string::npos);
    EXPECT_EQ(doc.count("//style"), 1u);
    EXPECT_EQ(doc.count("//footer//a[@href]"), 1u);
    EXPECT_NE(html.find("2025-03-04 05:06"), std::string::npos);
  }
}

TEST(Report, OneFlightVersusTwo) {
  struct Case {
    const char* name;
    std::size_t flights;
    bool compare_chart;
    std::size_t gnss_headings;
  };
  const Case cases[] = {{"one flight: no comparison, no per-flight heading", 1, false, 0},
                        {"two flights: comparison and one heading each", 2, true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlightReport> flights = {make_flight("F1", "#14b8a6")};
    if (c.flights == 2) flights.push_back(make_flight("F2", "#0ea5e9"));
    const std::string html = render(flights);
    Html doc(html);
    // The comparison chart is the one with a bold share per flight, under the status timeline.
    const std::string timeline_card = "//div[@class='card'][h3='" + Translator("en").tr("rep.quality_timeline") + "']";
    // The first count selects only charts with bold text, the second takes all charts in the card.
    // Together they show that a second flight adds exactly one chart and that the timeline itself
    // stays.
    EXPECT_EQ(doc.count(timeline_card + "//svg[.//text[@font-weight='700']]"), c.compare_chart ? 1u : 0u);
    EXPECT_EQ(doc.count(timeline_card + "//svg"), c.compare_chart ? 2u : 1u);
    // Per-flight GNSS headings are h3 elements holding a colour chip.
    EXPECT_EQ(doc.count("//h3[span[@class='chip']]"), c.gnss_headings);
    EXPECT_EQ(doc.first("//h2[starts-with(., 'Flights')]"), fmt::format("Flights ({})", c.flights));
  }
}

TEST(Report, FlightsWithoutDiagnosticsOrSnr) {
  Translator en("en");
  // No diagnostics anywhere: no GNSS section, "—" in the SNR and satellite KPIs.
  {
    // The third argument of make_flight turns the diagnostics off. The satellite-count heading
    // stands in for the whole GNSS section here.
    Html doc(render({make_flight("F1", "#14b8a6", false)}));
    EXPECT_EQ(doc.count("//h3[.='" + en.tr("rep.sat_count") + "']"), 0u);
    EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='" + en.tr("rep.kpi_meansnr") + "']/div[@class='v']"),
              "—");
    EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='" + en.tr("rep.kpi_sats") + "']/div[@class='v']"), "—");
  }
  // One flight with, one without: the KPIs are those of the diagnosed flight alone.
  {
    // The flight without diagnostics must be left out of the mean, not counted as zero: with a
    // zero, a mean SNR of 42 would drop to 21.
    Html doc(render({make_flight("F1", "#14b8a6", true), make_flight("F2", "#0ea5e9", false)}));
    EXPECT_EQ(doc.count("//h3[.='" + en.tr("rep.sat_count") + "']"), 1u);
    EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='" + en.tr("rep.kpi_meansnr") + "']/div[@class='v']"),
              "42");
    EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='" + en.tr("rep.kpi_sats") + "']/div[@class='v']"), "15");
  }
  // A RINEX without SNR: the note, no heat map, the diagnosis chart with the count alone.
  {
    auto f = make_flight("F1", "#14b8a6");
    // Here the diagnostics exist but carry no SNR, unlike the first block where there are none at
    // all. The section therefore stays, and only its SNR parts are replaced by the note.
    f.diagnostics = make_diag(120, false);
    const std::string html = render({f});
    Html doc(html);
    EXPECT_EQ(doc.count("//div[@class='note'][.='" + en.tr("rep.no_snr") + "']"), 1u);
    // The heat map is the card recognised by the extra class pad0, so this class must stay unique
    // to it for the count to mean anything.
    EXPECT_EQ(doc.count("//div[@class='card pad0']"), 0u);
    // The lines of the diagnosis card: the sigma chart, then the satellite count alone.
    EXPECT_EQ(doc.all("//div[@class='card'][h3='" + en.tr("rep.diag_title") + "']//polyline", "stroke"),
              (std::vector<std::string>{"#dc2626", "#2563eb"}));
    EXPECT_EQ(doc.first("//div[@class='box'][div[@class='l']='" + en.tr("rep.kpi_meansnr") + "']/div[@class='v']"),
              "—");
  }
  // With SNR: heat map card and the completeness line.
  {
    Html doc(render({make_flight("F1", "#14b8a6")}));
    EXPECT_EQ(doc.count("//div[@class='card pad0']"), 1u);
    // The colours come back in document order, so this fixes both the number of lines and their
    // order. Compared with the case without SNR, exactly one line is added, in the middle.
    EXPECT_EQ(doc.all("//div[@class='card'][h3='" + en.tr("rep.diag_title") + "']//polyline", "stroke"),
              (std::vector<std::string>{"#dc2626", "#0d9488", "#2563eb"}));
    EXPECT_EQ(doc.count("//div[@class='note'][.='" +
                        en.tr("rep.dq_line", {{"pct", "99.2"}, {"gaps", 1}, {"interval", "1.0"}}) + "']"),
              1u);
    // 15 satellites in the table, GPS first.
    EXPECT_EQ(doc.count("//div[@class='card'][h3='" + en.tr("rep.sat_table") + "']//tbody/tr"), 15u);
    EXPECT_EQ(doc.first("//div[@class='card'][h3='" + en.tr("rep.sat_table") + "']//tbody/tr/td[2]"), "GPS");
  }
}

TEST(Report, BasesAreToldApartByFileThenByMarkerAndPosition) {
  Translator en("en");
  // The card is found by a column header that only the base table has, so the path does not depend
  // on where the card sits on the page.
  const std::string rows_xpath = "//div[@class='card'][.//th='" + en.tr("rep.flights_using") + "']//tbody/tr";
  struct Case {
    const char* name;
    // One pair of base file and marker per flight, in flight order. An empty file name forces the
    // comparison to fall back on marker and position.
    std::vector<std::pair<std::string, std::string>> file_marker;  // per flight
    bool second_moved;                                             // second flight's base elsewhere
    std::vector<std::string> using_cells;
  };
  const Case cases[] = {
      {"two flights sharing one base file", {{"BASE.26O", "ANK1"}, {"BASE.26O", "ANK1"}}, false, {"F1, F2"}},
      {"different base files", {{"A.26O", "ANK1"}, {"B.26O", "ANK1"}}, false, {"F1", "F2"}},
      {"no file, same marker and position", {{"", "ANK1"}, {"", "ANK1"}}, false, {"F1, F2"}},
      {"no file, same marker, moved", {{"", "ANK1"}, {"", "ANK1"}}, true, {"F1", "F2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlightReport> flights = {make_flight("F1", "#14b8a6"), make_flight("F2", "#0ea5e9")};
    for (std::size_t i = 0; i < 2; ++i) {
      flights[i].base_file = c.file_marker[i].first;
      flights[i].base_marker_name = c.file_marker[i].second;
    }
    // A shift of 10 m along the ECEF X axis, with the marker unchanged. The position alone must
    // then split the two flights into separate rows.
    if (c.second_moved) flights[1].base_ecef += Vec3(10.0, 0.0, 0.0);
    Html doc(render(flights));
    std::vector<std::string> cells;
    // Column 5 is read over all rows, so the number of cells is also the number of bases: one cell
    // "F1, F2" when shared, two cells when not.
    for (const auto& t : doc.all(rows_xpath + "/td[5]")) cells.push_back(t);
    EXPECT_EQ(cells, c.using_cells);
  }
  // The cells of one row: marker, file, receiver and antenna; DMS; heights; geoid separation.
  Html doc(render({make_flight("F1", "#14b8a6")}));
  const auto cells = doc.all(rows_xpath + "/td");
  // The path covers every row, so five cells also prove that there is a single row. ASSERT stops
  // the test before the indexing below could run past the end.
  ASSERT_EQ(cells.size(), 5u);
  // The text of nested elements is joined without separators, which is why the marker, the file
  // name and the receiver run into each other.
  EXPECT_EQ(cells[0], "ANK1📄 BASE.26ORX-9 ANT-3");
  EXPECT_EQ(cells[1], "39° 54' 00.0000\" N32° 47' 24.0000\" E");
  EXPECT_EQ(cells[2], "950.0000 m");
  // The orthometric height is the ellipsoidal height minus the geoid separation: 950.0 - 36.5 =
  // 913.5 m. The separation follows in the same cell as N.
  EXPECT_EQ(cells[3], "913.5000 mN= 36.5000 m");
  // A flight that reached the report without a base has no base row.
  auto orphan = make_flight("F9", "#14b8a6");
  // Both the file name and the position are cleared while the marker name is left as the fixture
  // set it, so a marker alone must not produce a row.
  orphan.base_file.clear();
  orphan.base_ecef = Vec3::Zero();
  Html none(render({orphan}));
  EXPECT_EQ(none.count(rows_xpath), 0u);
}

TEST(Report, SkippedPhotosTableStopsAt150) {
  Translator en("en");
  ReportExtras extras;
  // Names are numbered from 0 with four digits, while XPath counts rows from 1. Row 150 is
  // therefore DJI_0149, the last one shown.
  for (int i = 0; i < 200; ++i) extras.skipped.push_back({fmt::format("DJI_{:04d}.JPG", i), "photo_unmatched"});
  // A second reason in row 2 shows that each row looks up its own text. Reason codes come with or
  // without the "photo_" prefix, and both lead to a "photo." key of the catalogue.
  extras.skipped[1].reason = "zero_byte";
  Html doc(render({make_flight("F1", "#14b8a6")}, "en", extras));
  // The heading gives the full number, 200, although the table ends at 150 rows, so the reader can
  // still tell how many photos were skipped.
  EXPECT_EQ(doc.first("//h2[starts-with(., '" + en.tr("rep.skipped_photos") + "')]"),
            en.tr("rep.skipped_photos") + " (200)");
  const std::string rows = "//div[@class='card'][.//th='" + en.tr("rep.skip_reason") + "']//tbody/tr";
  EXPECT_EQ(doc.count(rows), 150u);
  EXPECT_EQ(doc.first(rows + "[1]/td[2]"), en.tr("photo.unmatched"));
  EXPECT_EQ(doc.first(rows + "[2]/td[2]"), en.tr("photo.zero_byte"));
  EXPECT_EQ(doc.first(rows + "[150]/td[1]"), "DJI_0149.JPG");
  // Nothing skipped: no section.
  Html none(render({make_flight("F1", "#14b8a6")}));
  EXPECT_EQ(none.count("//h2[starts-with(., '" + en.tr("rep.skipped_photos") + "')]"), 0u);
}

TEST(Report, SummaryRows) {
  Translator en("en");
  struct Case {
    const char* name;
    std::vector<double> pdops;  // one flight per value
    std::string want;
  };
  // The rating uses the value before rounding: 1.99 is printed as 2.0 but still rated excellent.
  // Zeros mean no PDOP and are left out, so 1.0, 0.0 and 5.0 give (1 + 5) / 2 = 3.0; with the zero
  // counted the mean would be 2.0.
  const Case cases[] = {
      {"below 2 is excellent", {1.99}, "2.0 (excellent)"},
      {"exactly 2.0 is good", {2.0}, "2.0 (good)"},
      {"mean of the positive values", {1.0, 0.0, 5.0}, "3.0 (good)"},
      {"exactly 5.0 is weak", {5.0}, "5.0 (weak)"},
      {"no PDOP at all", {0.0}, "—"},
  };
  const std::string pdop_row = "//tr[th='" + en.tr("rep.mean_pdop") + "']/td";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FlightReport> flights;
    for (double p : c.pdops) {
      // The name is built before the flight is added, so the flights are called F0, F1 and so on.
      flights.push_back(make_flight("F" + std::to_string(flights.size()), "#14b8a6"));
      flights.back().mean_pdop = p;
    }
    Html doc(render(flights));
    EXPECT_EQ(doc.first(pdop_row), c.want);
  }
  ReportJob job;
  // The configured set includes E, which the fixture's flight did not use. The two sets must
  // differ, or the check of the systems row below could not tell which one is shown.
  job.engine.systems = "GRE";
  job.engine.elevation_mask_deg = 15.0;
  job.engine.ratio_threshold = 2.0;
  ReportExtras extras;
  // The angle brackets test escaping as well: the parser turns the entities back into characters,
  // so the cell must read exactly like the raw name.
  extras.tg20_name = "TG20 <v2>";
  extras.tagged_count = 321;
  extras.culled_count = 4;
  // 125 s is 2 x 60 + 5, shown as "2 min 5 s" in the duration row.
  extras.duration_s = 125.0;
  Html doc(render({make_flight("F1", "#14b8a6")}, "en", extras, job));
  auto row = [&](const char* key) { return doc.first("//tr[th='" + en.tr(key) + "']/td"); };
  EXPECT_EQ(row("rep.software"), "Trevana v1.2");
  // The systems the solution used (the flight tracked GPS and GLONASS), not the configured set.
  EXPECT_EQ(row("rep.systems"), "GPS + GLONASS");
  EXPECT_EQ(row("rep.elevation_mask"), "15°");
  EXPECT_EQ(row("rep.ratio_threshold"), "2.0");
  EXPECT_EQ(row("rep.tg20_model"), en.tr("rep.tg20_used", {{"name", "TG20 <v2>"}}));
  EXPECT_EQ(row("rep.tagged_photos"), "321");
  EXPECT_EQ(row("rep.culled_photos"), "4");
  EXPECT_EQ(row("rep.duration"), "2 min 5 s");
  Html plain(render({make_flight("F1", "#14b8a6")}));
  EXPECT_EQ(plain.first("//tr[th='" + en.tr("rep.tg20_model") + "']/td"), en.tr("rep.tg20_not_used"));
}

// The summary names what was actually used: the constellations the solution rested on, the
// geoid model (none, TG20, EGM96, a user's grid) and the output system; systems the rover
// logged but the job left out are named under the constellation donut.
TEST(Report, SummaryNamesWhatWasUsed) {
  Translator en("en");
  struct Case {
    const char* name;
    std::string configured;               // the engine's systems setting
    std::string used;                     // letters the solution used
    std::map<char, int> unused;           // logged, not selected
    std::optional<std::string> geoid;     // model name when heights are orthometric
    std::optional<std::string> crs;       // output system line
    std::string want_systems;
    std::string want_geoid;
    std::string want_unused;              // part of the satellite note; empty: no such line
  };
  // In each case the wanted names follow the letters in used, not those in configured. The first
  // case makes this plainest: five systems are selected, but only GPS may be named.
  const Case cases[] = {
      {"GPS-only data with all systems selected", "GRECJ", "G", {}, std::nullopt, std::nullopt, "GPS",
       en.tr("rep.tg20_not_used"), ""},
      {"GPS and Galileo", "GREC", "GE", {}, "EGM96", "EPSG:32633 — WGS 84 / UTM zone 33N", "GPS + Galileo",
       en.tr("rep.tg20_used", {{"name", "EGM96"}}), ""},
      {"TG20 and QZSS/SBAS left out", "GRE", "GRE", {{'J', 3}, {'S', 2}}, "TG20", "EPSG:5254 — TUREF / TM30",
       "GPS + GLONASS + Galileo", en.tr("rep.tg20_used", {{"name", "TG20"}}), "QZSS (3), SBAS (2)"},
      {"a user's grid", "G", "G", {{'J', 1}}, "my_geoid", std::nullopt, "GPS",
       en.tr("rep.tg20_used", {{"name", "my_geoid"}}), "QZSS (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = testing::make_flight("F1", "#14b8a6");
    // The fixture's own used and unused systems are replaced here, so each case fully decides what
    // the summary row and the donut note can say.
    f.diagnostics->used_systems = c.used;
    f.diagnostics->unused_sats = c.unused;
    ReportJob job;
    job.engine.systems = c.configured;
    ReportExtras extras;
    extras.tg20_name = c.geoid;
    extras.crs_text = c.crs;
    const std::string html = render({f}, "en", extras, job);
    const Html doc(html);
    auto row = [&](const std::string& label) { return doc.first("//tr[th='" + label + "']/td"); };
    EXPECT_EQ(row(en.tr("rep.systems")), c.want_systems);
    EXPECT_EQ(row("Geoid model"), c.want_geoid);
    // The whole page is searched, not just the geoid row, because a fixed mention of TG20 in any
    // note or heading would also claim a model that was not used.
    if (!c.geoid || *c.geoid != "TG20") {
      EXPECT_EQ(html.find("TG20"), std::string::npos) << "TG20 named but not used";
    }
    EXPECT_EQ(row(en.tr("rep.crs_model")), c.crs ? *c.crs : std::string("<none>"));
    const std::string unused_line = en.tr("rep.systems_unused", {{"list", c.want_unused}});
    if (c.want_unused.empty()) {
      // With no list to fill in, the full sentence cannot be matched. The first 20 bytes of the
      // text serve as a probe for the line, which works as long as the catalogue text begins with
      // enough fixed words before the list.
      EXPECT_EQ(html.find(en.tr("rep.systems_unused", {{"list", ""}}).substr(0, 20)), std::string::npos);
    } else {
      EXPECT_NE(html.find(unused_line), std::string::npos) << unused_line;
    }
  }
}

TEST(Report, KpisAndFlightRows) {
  Translator en("en");
  auto f = make_flight("F1", "#14b8a6");
  f.photo_count = 7;
  Html doc(render({f}));
  // 90 fixed, 10 float of 100 epochs; the precision estimate of 2 cm / 3 cm sigmas.
  const auto values = doc.all("//div[@class='kpi']/div[@class='box']/div[@class='v']");
  ASSERT_EQ(values.size(), 8u);
  // The shares are taken from the epoch counts: 90 fixed and 10 float of 100 epochs, which leaves
  // 0.0% for the third box.
  EXPECT_EQ(values[0], "90.0%");
  EXPECT_EQ(values[1], "10.0%");
  EXPECT_EQ(values[2], "0.0%");
  EXPECT_EQ(values[3], "2.0 cm");
  EXPECT_EQ(values[4], "3.0 cm");
  EXPECT_EQ(values[7], "—");  // no run time given
  EXPECT_EQ(doc.first("//div[@class='kpi']/div[@class='box'][1]/div[@class='l']"), "Fixed — 90");
  // The filter's sigmas are labelled as an estimated precision, never as an RMSE.
  const auto kpi_labels = doc.all("//div[@class='kpi']/div[@class='box']/div[@class='l']");
  EXPECT_EQ(kpi_labels[3], en.tr("rep.precision_h"));
  EXPECT_EQ(kpi_labels[4], en.tr("rep.precision_v"));
  for (const auto& l : kpi_labels) EXPECT_EQ(l.find("RMSE"), std::string::npos) << l;
  const auto cells = doc.all("//div[@class='card'][.//th='" + en.tr("rep.baseline") + "']//tbody/tr/td");
  // Eight cells over all rows means one flight row with eight columns, and guards the indexing
  // that follows.
  ASSERT_EQ(cells.size(), 8u);
  EXPECT_EQ(cells[0], "F1");
  EXPECT_EQ(cells[1], "12 / 7");  // trigger events / photos
  EXPECT_EQ(cells[2], "18.4 min");
  EXPECT_EQ(cells[3], "99 m");
  EXPECT_EQ(cells[4], "1.25 km");
  EXPECT_EQ(cells[5], "90%");
  EXPECT_EQ(cells[6], "1.7");
  EXPECT_EQ(cells[7], "ANK1");
  // An unsolved flight (no counts) shows 0 % fixed, no PDOP and no durations.
  FlightReport empty;
  empty.name = "F2";
  empty.color = "#0ea5e9";
  Html doc2(render({f, empty}));
  const auto row2 = doc2.all("//div[@class='card'][.//th='" + en.tr("rep.baseline") + "']//tbody/tr[2]/td");
  ASSERT_EQ(row2.size(), 8u);
  // The two halves treat emptiness differently: no trigger events is a known count of 0, while a
  // photo count that was never set is shown as a dash.
  EXPECT_EQ(row2[1], "0 / —");  // photos not known
  EXPECT_EQ(row2[5], "0%");
  EXPECT_EQ(row2[6], "—");
  EXPECT_EQ(row2[7], "—");
  const auto dur2 = doc2.all("//div[@class='card'][.//th='" + en.tr("rep.logging_time") + "']//tbody/tr[2]/td");
  ASSERT_EQ(dur2.size(), 4u);
  EXPECT_EQ(dur2[1], "—");
  EXPECT_EQ(dur2[2], "—");
}

TEST(Report, Durations) {
  struct Case {
    const char* name;
    double value;
    bool seconds;
    const char* want;
  };
  // Seconds are rounded to one decimal before the choice of unit, so 59.96 becomes 60.0 and is
  // shown as a minute; longer times drop the fraction, so 125.7 gives 2 min 5 s. Minutes choose
  // the unit on the raw value: 59.99 stays in minutes and prints as 60.0, while 119.7 is first
  // rounded to 120 and then split into 2 h 0 min.
  const Case cases[] = {
      {"0 s", 0.0, true, "—"},          {"negative s", -3.0, true, "—"},
      {"0.4 s", 0.4, true, "0.4 sn"},  {"59.9 s", 59.9, true, "59.9 sn"},
      {"59.96 s is a minute", 59.96, true, "1 dk 0 sn"}, {"125.7 s cut", 125.7, true, "2 dk 5 sn"},
      {"an hour in s", 3600.0, true, "60 dk 0 sn"}, {"0 min", 0.0, false, "—"},
      {"45.3 min", 45.3, false, "45.3 dk"}, {"130 min", 130.0, false, "2 sa 10 dk"},
      {"exactly 60 min", 60.0, false, "1 sa 0 dk"}, {"59.99 min", 59.99, false, "60.0 dk"},
      {"119.7 min rounds into the next hour", 119.7, false, "2 sa 0 dk"},
  };
  for (const auto& c : cases) {
    // Both helpers are called without a translator, and the expected units are the Turkish ones.
    EXPECT_EQ(c.seconds ? _fmt_dur_s(c.value) : _fmt_dur(c.value), c.want) << c.name;
  }
}

TEST(Report, LidarRows) {
  Translator en("en");
  auto f = make_flight("F1", "#14b8a6");
  // The correction's own records: one complete, one without residual, one failure.
  nlohmann::ordered_json ok = {{"stem", "SET_A"},
                               {"resid_rms_m", {0.03, 0.04, 0.05}},
                               {"lever_fwd_right_m", {0.12, -0.034}},
                               {"shift_median_m", {3.0, 4.0, -0.256}},
                               {"epochs", 1800},
                               {"fixed_ratio", 0.956}};
  // A copy that covers two ways a value can be missing: the residual is present but null, and the
  // fixed ratio has no key at all.
  nlohmann::ordered_json no_resid = ok;
  no_resid["stem"] = "SET_B";
  no_resid["resid_rms_m"] = nullptr;
  no_resid.erase("fixed_ratio");
  nlohmann::ordered_json failed = {{"stem", "SET_C"}, {"error", "no RPOS <file>"}};
  for (const auto& rec : {ok, no_resid, failed}) f.lidar.push_back(lidar_summary_from_json(rec));
  Html doc(render({f}));
  const std::string rows = "//div[@class='card'][.//th='" + en.tr("rep.lidar_lever") + "']//tbody/tr";
  ASSERT_EQ(doc.count(rows), 3u);
  EXPECT_EQ(doc.all(rows + "[1]/td"),
            (std::vector<std::string>{"F1SET_A", "1800", "96%", "5.00 m / -0.26 m", "5.0 cm / 5.0 cm",
                                      "+0.12 / -0.03 m"}));
  // The two gaps are shown differently: a missing fixed ratio gives a dash, a null residual is
  // read as zeros and printed as 0.0 cm.
  EXPECT_EQ(doc.first(rows + "[2]/td[3]"), "—");
  EXPECT_EQ(doc.first(rows + "[2]/td[5]"), "0.0 cm / 0.0 cm");
  // A failed record keeps its first cell and merges the other five columns into one for the error
  // text, so the row still fills the six-column table.
  EXPECT_EQ(doc.first(rows + "[3]/td[2]", "colspan"), "5");
  EXPECT_EQ(doc.first(rows + "[3]/td[2]"), en.tr("rep.lidar_failed") + ": no RPOS <file>");
  // No LiDAR entries: no section.
  Html none(render({make_flight("F1", "#14b8a6")}));
  EXPECT_EQ(none.count("//h2[.='" + en.tr("rep.lidar_title") + "']"), 0u);
  // Records of the wrong shape never throw and count as zeros.
  const LidarSummary odd = lidar_summary_from_json({{"stem", 5}, {"epochs", "many"}, {"shift_median_m", {1.0}}});
  EXPECT_EQ(odd.stem, "");
  EXPECT_EQ(odd.epochs, 0);
  EXPECT_EQ(odd.shift_median_m, Vec3(1.0, 0.0, 0.0));
  // An array where an object is expected must not be taken for a failed record, so the error stays
  // unset.
  EXPECT_FALSE(lidar_summary_from_json(nlohmann::ordered_json::array()).error);
}

TEST(Report, EnvironmentSection) {
  Translator en("en");
  auto section = [&](const std::optional<EnvData>& env) { return _env_section(env, en); };
  {
    Html none(section(std::nullopt));
    EXPECT_EQ(none.first("//div[@class='note']"), en.tr("rep.env_none"));
    // Fetched but with neither Kp nor weather available must give the very same markup as no
    // environment data at all.
    EnvData nothing;
    nothing.fetched = true;
    EXPECT_EQ(section(nothing), section(std::nullopt));
  }
  EnvData env;
  env.kp.available = true;
  env.kp.mean = 5.5;
  env.kp.max = 6.0;
  env.kp.storm = true;
  // The last point has a time that cannot be parsed. It must not stop the section from rendering,
  // and the chart must still be drawn from the series.
  env.kp.series = {{"2025-03-04T09:00:00Z", 5.0, true}, {"2025-03-04T12:00:00Z", 6.0, true},
                   {"bad time", 9.0, false}};
  env.weather.available = true;
  env.weather.wind_mean_ms = 6.25;
  env.weather.wind_max_ms = 10.0;
  env.weather.temp_min_c = 4.4;
  env.weather.temp_max_c = 11.6;
  const std::string html = section(env);
  Html doc(html);
  const auto labels = doc.all("//div[@class='box']/div[@class='l']");
  EXPECT_EQ(labels, (std::vector<std::string>{en.tr("rep.env_kp_mean") + " (max 6.0)",
                                              en.tr("rep.env_wind_mean") + " (max 10.0)", en.tr("rep.env_temp")}));
  // 6.25 is exact in binary and lies halfway, so the formatter rounds it to the even digit and
  // prints 6.2. The temperatures are rounded to whole degrees: 4.4 to 4 and 11.6 to 12.
  EXPECT_EQ(doc.all("//div[@class='box']/div[@class='v']"), (std::vector<std::string>{"5.5", "6.2", "4…12°"}));
  EXPECT_EQ(doc.first("//div[@class='box'][1]/div[@class='v']", "style"), "color:#dc2626");
  // The storm and wind warnings share one note, joined by a space, and the source note follows as
  // the second and last one.
  EXPECT_EQ(doc.all("//div[@class='note']"),
            (std::vector<std::string>{en.tr("rep.env_kp_storm_note") + " " + en.tr("rep.env_wind_high_note"),
                                      en.tr("rep.env_source")}));
  EXPECT_NE(html.find("<svg"), std::string::npos);  // the Kp chart
  // Calm Kp, weather missing: accent colour, the calm note only; no Kp: the bare box.
  EnvData calm;
  calm.kp.available = true;
  calm.kp.mean = 2.0;
  calm.kp.max = 3.0;
  Html c(section(calm));
  EXPECT_EQ(c.first("//div[@class='box'][1]/div[@class='v']", "style"), "color:#0d9488");
  EXPECT_EQ(c.all("//div[@class='note']")[0], en.tr("rep.env_kp_ok_note"));
  EnvData weather_only;
  weather_only.weather.available = true;
  // Zero precipitation is a real reading and gets its box with 0.0. Wind and temperature were
  // never set, so they get no box, while Kp keeps its box with a dash.
  weather_only.weather.precip_mm = 0.0;
  Html w(section(weather_only));
  EXPECT_EQ(w.all("//div[@class='box']/div[@class='v']"), (std::vector<std::string>{"—", "0.0"}));
  EXPECT_EQ(w.count("//div[@class='note']"), 1u);  // the source note only
}

TEST(Report, MinutesBetweenIsoTimes) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<double> want;
  };
  // An offset is applied before subtracting: 09:00+03:00 is 06:00 UTC, 180 minutes before 09:00Z.
  // A time without a zone is accepted, with "T" or a space before the hour, and seconds are
  // optional. A date that does not exist, a date without a time, an empty text and trailing
  // characters give no result.
  const Case cases[] = {
      {"2025-03-04T09:00:00Z", "2025-03-04T12:30:00Z", 210.0},
      {"2025-03-04T09:00", "2025-03-05T09:00:30.5", 1440.0 + 30.5 / 60.0},
      {"2025-03-04T09:00:00+03:00", "2025-03-04T09:00:00Z", 180.0},
      {"2024-12-31 23:00:00", "2025-01-01 01:00:00", 120.0},
      {"2025-02-30T00:00:00", "2025-03-01T00:00:00", std::nullopt},
      {"2025-03-04", "2025-03-04T00:00:00", std::nullopt},
      {"", "2025-03-04T00:00:00", std::nullopt},
      {"2025-03-04T09:00:00Zjunk", "2025-03-04T09:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = _minutes_between(c.a, c.b);
    // Whether there is a result is compared first, and a mismatch ends the test, so the wanted
    // value below is read only when it exists.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.a << " .. " << c.b;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.a << " .. " << c.b;
    }
  }
}

TEST(Report, DataTextsAreEscapedCatalogueMarkupIsKept) {
  // The name tries to open an element in the text, while the colour tries to close the attribute
  // it is written into. Text and attribute positions both need escaping.
  auto f = make_flight("<script>alert(1)</script>", "#14b8a6\"><x");
  f.base_marker_name = "M&<b>";
  f.base_file = "ba'se.26O";
  ReportJob job;
  job.project_name = "P \"&\" <Q>";
  ReportExtras extras;
  // This reason has no catalogue entry, so its raw text may reach the page and has to be escaped
  // like any other data.
  extras.skipped = {{"<img src=x>.jpg", "no_such_reason<b>"}};
  const std::string html = render({f, make_flight("F2", "#0ea5e9")}, "en", extras, job);
  // These searches run on the raw string, because after parsing an escaped "<" and a real one can
  // no longer be told apart in a text.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x>"), std::string::npos);
  EXPECT_EQ(html.find("M&<b>"), std::string::npos);
  EXPECT_EQ(html.find("\"><x"), std::string::npos);
  EXPECT_EQ(html.find("no_such_reason<b>"), std::string::npos);
  Html doc(html);
  // The parsed title equals the original name, which shows that it was escaped exactly once;
  // escaping twice would leave a visible "&amp;" here.
  EXPECT_EQ(doc.first("//title"), "PPK Processing Report — P \"&\" <Q>");
  EXPECT_EQ(doc.count("//script"), 0u);
  EXPECT_NE(doc.first("//header"), "<none>");
  EXPECT_NE(doc.first("//header").find("P \"&\" <Q>"), std::string::npos);
  // Catalogue markup stays markup: the LiDAR note's link is not needed here, but the subtitle's
  // "&" and the histogram note's "<5cm" become text.
  EXPECT_EQ(doc.first("//h1"), "VELMORA · TREVANAPPK Processing & Quality Report");
  EXPECT_NE(html.find("green &lt;5cm"), std::string::npos);

  struct Case {
    const char* in;
    const char* out;
  };
  // Only markup that is well formed is kept. A "<" followed by a digit or by the end of the text
  // starts no tag, and an "&" with no entity name before the ";" is no entity, so both are
  // escaped, while "&lt;" and "&#8212;" must not be escaped again.
  const Case cases[] = {{"a <b>b</b>", "a <b>b</b>"}, {"x <5cm", "x &lt;5cm"}, {"&lt;10 km", "&lt;10 km"},
                        {"P & Q", "P &amp; Q"},       {"a<", "a&lt;"},        {"&#8212;", "&#8212;"},
                        {"&;", "&amp;;"}};
  for (const auto& c : cases) EXPECT_EQ(_html_text(c.in), c.out) << c.in;
}

TEST(Report, LogoAndPreviewAreEmbedded) {
  // The process id keeps parallel test runs out of each other's folder, and the folder is cleared
  // first in case an earlier run with the same id left files behind.
  const fs::path dir = fs::temp_directory_path() / fmt::format("trv_report_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The shipped icon is a PNG.
  const std::string logo = _logo_data_uri(fs::path(TRV_SOURCE_DIR) / "assets" / "icon.png");
  // On failure only the first 40 characters are printed, since the full text holds the whole
  // image.
  EXPECT_TRUE(logo.starts_with("data:image/png;base64,iVBORw0KGgo")) << logo.substr(0, 40);
  EXPECT_EQ(_logo_data_uri(dir / "missing.png"), "");
  // Preview: embedded when readable, left out when missing.
  const fs::path jpeg = dir / "preview.jpg";
  // The stream is a temporary, so it is closed and its bytes are on file when this statement ends,
  // before the report reads them. The leading bytes FF D8 FF become "/9j/" in base64, which is
  // what the check below looks for.
  std::ofstream(jpeg, std::ios::binary) << std::string("\xff\xd8\xff\xe0 preview bytes");
  Translator en("en");
  ReportExtras extras;
  extras.preview_path = jpeg;
  Html with(render({make_flight("F1", "#14b8a6")}, "en", extras));
  EXPECT_EQ(with.first("//h2[1]"), en.tr("rep.ortho_preview"));
  EXPECT_TRUE(with.first("//img[starts-with(@src, 'data:image/jpeg')]", "src").starts_with("data:image/jpeg;base64,/9j/"));
  // A path that is set but leads to no file must drop the section with its heading, so the first
  // heading is again the solution quality.
  extras.preview_path = dir / "gone.jpg";
  Html without(render({make_flight("F1", "#14b8a6")}, "en", extras));
  EXPECT_EQ(without.first("//h2[1]"), en.tr("rep.solution_quality"));
  fs::remove_all(dir);
}

TEST(Report, BuildReportWritesTheFileAndCreatesItsFolder) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("trv_report_out_{}", ::getpid());
  fs::remove_all(dir);
  Translator tr("tr");
  // Neither the temporary folder nor "a" and "b" below it exist at this point, so build_report has
  // to create the whole chain.
  const fs::path want = dir / "a" / "b" / REPORT_FILE_NAME;
  const fs::path got = build_report(std::vector<FlightReport>{make_flight("Uçuş 1", "#14b8a6")}, {}, tr, want);
  EXPECT_EQ(got, want);
  std::ifstream in(got, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  EXPECT_TRUE(text.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(text.find("Uçuş 1"), std::string::npos);
  EXPECT_NE(text.find("<html lang=\"tr\">"), std::string::npos);
  // A folder where the file should be: the write fails loudly.
  fs::create_directories(dir / "taken.html");
  // The target path is occupied by a folder created just above, so the file cannot be opened for
  // writing and the call must throw Error instead of returning a path.
  EXPECT_THROW(build_report(std::vector<FlightReport>{}, {}, tr, dir / "taken.html"), Error);
  fs::remove_all(dir);
}

TEST(Report, EmptyJobStillRenders) {
  // No flights at all (every flight unsolved and dropped): every section falls back quietly.
  Html doc(render({}));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.first("//h2[starts-with(., 'Flights')]"), "Flights (0)");
  // The KPI row keeps its eight boxes even with nothing to average, so the layout does not change
  // with the number of flights.
  EXPECT_EQ(doc.count("//div[@class='kpi']/div[@class='box']"), 8u);
}

}  // namespace
}  // namespace trv

namespace trv {
namespace {

// A long survey stays a document a browser opens at once (three one-hour 10 Hz flights with
// noisy series, 3000 photos each: about 2 MB, mostly the points of the time charts).
TEST(Report, LongSurveyStaysSmall) {
  std::vector<FlightReport> flights;
  for (int i = 0; i < 3; ++i) {
    auto f = testing::make_flight("F" + std::to_string(i), "#14b8a6", true, 3000);
    // One hour at 10 Hz is 3600 x 10 = 36000 epochs, the same number as the solutions added below.
    f.diagnostics = testing::make_diag(36000);
    // The values swing between 35 and 45 for SNR and between 1 and 2 for sigma, so the charts are
    // not flat lines. One index serves both series, so sigma_h must be at least as long as
    // snr_mean.
    for (std::size_t k = 0; k < f.diagnostics->snr_mean.size(); ++k) {
      f.diagnostics->snr_mean[k] = 40.0 + 5.0 * std::sin(0.001 * static_cast<double>(k));
      f.diagnostics->sigma_h[k] = 1.0 + std::fabs(std::sin(0.0007 * static_cast<double>(k)));
    }
    const GPSTime t0 = GPSTime::from_week_tow(2400, 3600.0);
    f.solutions.clear();
    // Each time is computed from the start instead of adding 0.1 s again and again, so rounding
    // errors do not build up. The last epoch lies 3599.9 s after the first.
    for (int k = 0; k < 36000; ++k) f.solutions.push_back(SolutionEpoch::make(t0.add_seconds(0.1 * k), Vec3::Zero(), SolutionStatus::FIXED));
    flights.push_back(std::move(f));
  }
  Translator tr("en");
  const std::string html = render_report(flights, {}, tr, {}, "2025-01-01 00:00");
  // The limit is 4 x 1024 x 1024 = 4194304 bytes, about twice the expected size, so small changes
  // to the page do not break the test.
  EXPECT_LT(html.size(), 4u << 20) << html.size();
}

}  // namespace
}  // namespace trv
