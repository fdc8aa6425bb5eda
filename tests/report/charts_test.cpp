// SVG chart primitives: every chart parses as XML (libxml2), thin data gives empty text, and
// the scale, legend and colour rules hold on the cases that are easy to get wrong.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "core/constants.h"
#include "report/charts.h"
#include "xpath_query.h"

namespace trv {
namespace {

using namespace detail;

// A parsed chart with XPath queries in the SVG namespace (prefix "s").
class Svg {
 public:
  explicit Svg(const std::string& text) {
    doc_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), "chart.svg", "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc_) {
      ctx_ = xmlXPathNewContext(doc_);
      xmlXPathRegisterNs(ctx_, BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
    }
  }
  ~Svg() {
    if (ctx_) xmlXPathFreeContext(ctx_);
    if (doc_) xmlFreeDoc(doc_);
  }
  Svg(const Svg&) = delete;
  Svg& operator=(const Svg&) = delete;

  bool ok() const { return doc_ != nullptr; }
  std::string root_name() const {
    const xmlNode* r = xmlDocGetRootElement(doc_);
    return r ? reinterpret_cast<const char*>(r->name) : "";
  }
  // Text content (attr empty) or the attribute of every node matching the expression.
  std::vector<std::string> all(const std::string& xpath, const std::string& attr = {}) const {
    return testing::xpath_all(ctx_, xpath, attr);
  }
  std::size_t count(const std::string& xpath) const { return all(xpath).size(); }
  std::string first(const std::string& xpath, const std::string& attr = {}) const {
    const auto v = all(xpath, attr);
    return v.empty() ? "<none>" : v.front();
  }

 private:
  xmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

const StatusLabels kLabels = {"Fixed", "Float", "Single", "None"};

// A flight's worth of diagnostics: 8 GPS and 6 Galileo satellites, SNR on a slow wave.
Diagnostics sample_diag(int epochs = 600) {
  Diagnostics d;
  for (char c : _SYS_ORDER) d.nsat_by_sys[c];
  for (int k = 0; k < epochs; ++k) {
    d.t_rel.push_back(k / 60.0);
    const int g = 8 + (k / 100) % 2, e = 6;
    d.nsat_total.push_back(g + e);
    for (char c : _SYS_ORDER) d.nsat_by_sys[c].push_back(c == 'G' ? g : c == 'E' ? e : 0);
    d.snr_mean.push_back(40 + 3 * std::sin(k / 50.0));
    d.snr_min.push_back(30 + 3 * std::sin(k / 40.0));
    d.pdop.push_back(1.6);
    d.hdop.push_back(0.9);
    d.vdop.push_back(1.3);
    d.ratio.push_back(k % 7 ? 4.0 : 0.0);
    d.sigma_h.push_back(1.0 + 0.1 * (k % 10));
    d.agl.push_back(100);
    d.status.push_back(k % 50 ? SolutionStatus::FIXED : SolutionStatus::FLOAT);
  }
  const char* ids[] = {"G02", "G05", "G06", "G09", "G12", "G18", "G22", "G25", "E01", "E04", "E11", "E19", "E24", "E30"};
  int i = 0;
  for (const char* id : ids) {
    SatStat s;
    s.sat = id;
    s.epochs = epochs;
    for (int k = 0; k < 300; ++k) {
      s.samples.push_back({20.0 + 60.0 * k / 300.0, std::fmod(30.0 * i + k * 0.3, 360.0), 30.0 + i});
      s.el_max = std::max(s.el_max, s.samples.back().el);
    }
    s.snr_sum = (30.0 + i) * epochs;
    s.snr_n = epochs;
    d.sats[id] = s;
    ++i;
  }
  d.mean_snr_overall = 36.5;
  d.used_systems = "GE";
  d.duration_min = (epochs - 1) / 60.0;
  return d;
}

EventSolution event(double lat, double lon, double h, SolutionStatus st = SolutionStatus::FIXED,
                    double sigma_h = 0.02) {
  EventSolution e;
  e.lat = lat;
  e.lon = lon;
  e.height_ell = h;
  e.status = st;
  e.sigma_h = sigma_h;
  return e;
}

Vec3 ecef_deg(double lat, double lon, double h) { return geodetic_to_ecef(lat * DEG2RAD, lon * DEG2RAD, h); }

std::vector<FlightReport> sample_flights() {
  std::vector<FlightReport> out(2);
  const GPSTime t0 = GPSTime::from_week_tow(2422, 18000.0);
  for (int f = 0; f < 2; ++f) {
    FlightReport& r = out[static_cast<std::size_t>(f)];
    r.name = f ? "Uçuş <B> & \"2\"" : "Flight A";
    r.color = f ? "#0ea5e9" : "#14b8a6";
    r.base_ecef = ecef_deg(39.45, 27.88, 120.0);
    for (int k = 0; k < 300; ++k) {
      const auto st = k % 3 ? SolutionStatus::FIXED : SolutionStatus::FLOAT;
      r.solutions.push_back(SolutionEpoch::make(t0.add_seconds(f * 400 + k), Vec3::Zero(), st));
      ++r.counts[st];
    }
    for (int k = 0; k < 40; ++k) {
      r.events.push_back(event(39.45 + 0.0002 * k, 27.88 + 0.001 * f, 220.0, SolutionStatus::FIXED, 0.01 + 0.002 * k));
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> all_charts() {
  const Diagnostics d = sample_diag();
  const auto flights = sample_flights();
  std::vector<double> hs, lats, lons;
  for (int i = 0; i < 200; ++i) {
    lats.push_back(39.45 + 0.0001 * (i % 20));
    lons.push_back(27.88 + 0.0001 * (i / 20));
    hs.push_back(200.0 + (i % 20) + 0.5 * (i / 20));
  }
  std::vector<EventSolution> events = flights[0].events;
  const std::vector<LineSeries> lines = {LineSeries::of(d.pdop, "#7c3aed", "PDOP"),
                                         LineSeries::of(d.hdop, "#2563eb", "HDOP"),
                                         LineSeries::of(d.snr_mean, std::string(_ACCENT), "σh (cm)")};
  StatusCounts counts;
  counts.n = {500, 120, 30, 4};
  return {
      {"line", _line_chart(d.t_rel, lines, 900, 170, 0.0)},
      {"area", _area_stack(d, "GREC")},
      {"sat_pie", _sat_pie(d)},
      {"heatmap", _snr_heatmap(d)},
      {"skyplot", _skyplot(d)},
      {"donut", _svg_donut(counts, kLabels)},
      {"timeline", _svg_timeline(flights)},
      {"compare", _svg_flight_compare(flights, kLabels)},
      {"hist", _svg_accuracy_hist(events)},
      {"route", _svg_route(flights)},
      {"terrain", _terrain_svg(hs, lats, lons, "en")},
  };
}

TEST(Charts, EveryChartIsWellFormedSvg) {
  for (const auto& [name, svg] : all_charts()) {
    ASSERT_FALSE(svg.empty()) << name;
    Svg doc(svg);
    ASSERT_TRUE(doc.ok()) << name << ": not well-formed\n" << svg.substr(0, 400);
    EXPECT_EQ(doc.root_name(), "svg") << name;
    EXPECT_NE(doc.first("/s:svg", "viewBox"), "<none>") << name;
    EXPECT_EQ(svg.find("nan"), std::string::npos) << name;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << name;
  }
}

// A decimal comma in the global C++ locale (and in the C locale when one is installed) must not
// reach the markup.
struct CommaPunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

TEST(Charts, NumbersIgnoreTheProcessLocale) {
  for (const char* l : {"de_DE.UTF-8", "tr_TR.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, l)) break;
  }
  std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  const auto charts = all_charts();
  std::setlocale(LC_ALL, "C");
  std::locale::global(std::locale::classic());
  for (const auto& [name, svg] : charts) {
    Svg doc(svg);
    ASSERT_TRUE(doc.ok()) << name;
    for (const auto& v : doc.all("//@x | //@y | //@cx | //@cy | //@width | //@viewBox")) {
      EXPECT_EQ(v.find(','), std::string::npos) << name << ": " << v;
    }
  }
}

TEST(Charts, ThinDataGivesEmptyText) {
  const Diagnostics empty;
  Diagnostics unseen = sample_diag(10);
  for (auto& [c, v] : unseen.nsat_by_sys) std::fill(v.begin(), v.end(), 0);
  Diagnostics no_snr = sample_diag(10);
  no_snr.mean_snr_overall = 0.0;
  Diagnostics below = sample_diag(10);
  for (auto& [id, s] : below.sats) {
    for (auto& p : s.samples) p.el = -5.0;
  }
  std::vector<EventSolution> two = {event(39, 27, 100), event(39, 27, 100)};
  std::vector<EventSolution> unsolved(5, event(39, 27, 100, SolutionStatus::NONE));
  std::vector<FlightReport> no_epochs(2);
  const std::vector<double> four = {1, 2, 3, 4};
  const std::vector<double> t = {0, 1, 2};
  const std::vector<LineSeries> absent = {LineSeries{{std::nullopt, std::nullopt, std::nullopt}, "#000", "a"}};
  const std::vector<LineSeries> nonfinite = {LineSeries::of(std::vector<double>{NAN, INFINITY, NAN}, "#000")};

  struct Case {
    const char* name;
    std::function<std::string()> chart;
  };
  const Case cases[] = {
      {"line: no times", [&] { return _line_chart({}, absent); }},
      {"line: no series", [&] { return _line_chart(t, {}); }},
      {"line: all absent", [&] { return _line_chart(t, absent); }},
      {"line: all non-finite", [&] { return _line_chart(t, nonfinite); }},
      {"area: no times", [&] { return _area_stack(empty, "GREC"); }},
      {"area: no satellite", [&] { return _area_stack(unseen, "GREC"); }},
      {"area: other systems", [&] { return _area_stack(sample_diag(10), "RC"); }},
      {"pie: empty", [&] { return _sat_pie(empty); }},
      {"pie: no satellite", [&] { return _sat_pie(unseen); }},
      {"heatmap: empty", [&] { return _snr_heatmap(empty); }},
      {"heatmap: no SNR", [&] { return _snr_heatmap(no_snr); }},
      {"sky: empty", [&] { return _skyplot(empty); }},
      {"sky: below horizon", [&] { return _skyplot(below); }},
      {"timeline: no flights", [&] { return _svg_timeline({}); }},
      {"timeline: no epochs", [&] { return _svg_timeline(no_epochs); }},
      {"compare: no flights", [&] { return _svg_flight_compare({}, kLabels); }},
      {"hist: two values", [&] { return _svg_accuracy_hist(two); }},
      {"hist: unsolved", [&] { return _svg_accuracy_hist(unsolved); }},
      {"route: nothing", [&] { return _svg_route(no_epochs); }},
      {"terrain: four points", [&] { return _terrain_svg(four, four, four); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.chart(), "") << c.name;
}

TEST(LineChart, ScaleLegendAndAbsentValues) {
  const std::vector<double> t = {0, 1, 2, 3};
  const LineSeries flat = LineSeries::of(std::vector<double>{5, 5, 5, 5}, "#111", "");
  const LineSeries gappy{{1.0, std::nullopt, 3.0, 4.0}, "#222", "g&p"};
  const LineSeries absent{{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "#333", "none"};

  // A flat series is drawn against 5..6; an absent one beside it draws nothing of its own but
  // keeps its legend entry.
  const std::vector<LineSeries> a = {flat, absent};
  Svg flat_doc(_line_chart(t, a));
  ASSERT_TRUE(flat_doc.ok());
  EXPECT_EQ(flat_doc.count("//s:polyline"), 1u);
  // Grid lines at round steps below one unit carry a decimal, so no two read the same; the
  // unit word comes last.
  EXPECT_EQ(flat_doc.all("//s:text[@text-anchor='end' and @class='tick']"),
            (std::vector<std::string>{"6.0", "5.8", "5.6", "5.4", "5.2", "5.0", "dk"}));
  EXPECT_EQ(flat_doc.count("//s:rect"), 1u);  // only the labelled series
  EXPECT_EQ(flat_doc.first("//s:text[not(@text-anchor)]"), "none");

  // Absent values are skipped: the line runs straight across; the value axis may start at 0.
  const std::vector<LineSeries> b = {gappy};
  Svg gap_doc(_line_chart(t, b, 900, 170, 0.0));
  ASSERT_TRUE(gap_doc.ok());
  const std::string pts = gap_doc.first("//s:polyline", "points");
  EXPECT_EQ(std::count(pts.begin(), pts.end(), ','), 3);
  EXPECT_EQ(gap_doc.first("//s:text[not(@text-anchor)]"), "g&p");
  // Half-minute time labels over 3 minutes; the one at the right end would touch the unit word.
  EXPECT_EQ(gap_doc.all("//s:text[@text-anchor='middle']"),
            (std::vector<std::string>{"0.0", "0.5", "1.0", "1.5", "2.0", "2.5"}));
  EXPECT_EQ(gap_doc.all("//s:text[@text-anchor='end']").back(), "dk");
}

// Every axis label names the value at its own position: time labels at round minutes, value
// labels on the grid lines they sit beside. Spans of 6 and 37 minutes (a short and a long
// flight), drawn at the default width and at the report's narrower one; the unit word at the
// plot's right end never touches the last label.
TEST(LineChart, AxisLabelsAreRoundValuesAtTheirOwnPositions) {
  struct Case {
    double minutes, width;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {6.0, 900, {"0", "1", "2", "3", "4", "5"}},  // "6" sits under the unit word and is left out
      {6.0, 680, {"0", "1", "2", "3", "4", "5"}},
      {37.0, 900, {"0", "5", "10", "15", "20", "25", "30", "35"}},
      {37.0, 680, {"0", "5", "10", "15", "20", "25", "30", "35"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} min at {}", c.minutes, c.width));
    std::vector<double> t, pdop;
    for (int k = 0; k <= 600; ++k) {
      t.push_back(c.minutes * k / 600.0);
      pdop.push_back(1.2 + 1.17 * k / 600.0);  // up to 2.37
    }
    const std::vector<LineSeries> s = {LineSeries::of(pdop, "#7c3aed", "PDOP")};
    Svg doc(_line_chart(t, s, c.width, 170, 0.0));
    ASSERT_TRUE(doc.ok());
    const double x0 = 48, w = c.width - 60, y0 = 10, h = 170 - 36;
    const auto texts = doc.all("//s:text[@text-anchor='middle']");
    const auto xs = doc.all("//s:text[@text-anchor='middle']", "x");
    EXPECT_EQ(texts, c.labels);
    for (std::size_t i = 0; i < texts.size() && i < xs.size(); ++i) {
      EXPECT_NEAR(std::stod(xs[i]), x0 + std::stod(texts[i]) / c.minutes * w, 0.051) << texts[i];
    }
    ASSERT_FALSE(xs.empty());
    const double unit_right = std::stod(doc.first("//s:text[.='dk']", "x"));
    EXPECT_DOUBLE_EQ(unit_right, x0 + w);
    // Estimated extents at 10.5 units: about 6.3 per character.
    EXPECT_LT(std::stod(xs.back()) + 6.3 * texts.back().size() / 2, unit_right - 2 * 6.3);

    // PDOP up to 2.37 from 0: grid lines every 0.5 up to 2.5, each label beside its line.
    const auto values = doc.all("//s:text[@text-anchor='end' and .!='dk']");
    EXPECT_EQ(values, (std::vector<std::string>{"2.5", "2.0", "1.5", "1.0", "0.5", "0.0"}));
    const auto lines = doc.all("//s:line[@class='grid']", "y1");
    const auto label_ys = doc.all("//s:text[@text-anchor='end' and .!='dk']", "y");
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(std::stod(lines[i]), y0 + h - std::stod(values[i]) / 2.5 * h, 0.051) << values[i];
      EXPECT_NEAR(std::stod(label_ys[i]), std::stod(lines[i]) + 3, 0.051) << values[i];
    }
  }
}

// Axis labels are counted out in steps; at magnitudes where one step no longer changes a
// number the count must still end.
TEST(LineChart, HugeMagnitudesStillEnd) {
  const std::vector<double> t = {1e300, 1e300};
  const std::vector<LineSeries> s = {LineSeries::of(std::vector<double>{1e300, -1e300}, "#000")};
  Svg doc(_line_chart(t, s));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.count("//s:polyline"), 1u);
}

TEST(LineChart, RepeatedAndLevelPointsAreNotWritten) {
  // A step series: 1000 epochs at two levels draws as its corners only.
  std::vector<double> t, v;
  for (int i = 0; i < 1000; ++i) {
    t.push_back(i);
    v.push_back(i < 500 ? 10 : 12);
  }
  const std::vector<LineSeries> s = {LineSeries::of(v, "#000")};
  Svg doc(_line_chart(t, s));
  const std::string pts = doc.first("//s:polyline", "points");
  EXPECT_EQ(std::count(pts.begin(), pts.end(), ','), 4) << pts;
}

TEST(AreaStack, ScaleRoundsUpToMultipleOfFour) {
  Diagnostics d = sample_diag(50);
  for (auto& [c, v] : d.nsat_by_sys) std::fill(v.begin(), v.end(), 0);
  for (std::size_t i = 0; i < d.t_rel.size(); ++i) {
    d.nsat_by_sys['G'][i] = 20;
    d.nsat_by_sys['E'][i] = i == 10 ? 13 : 8;
    d.nsat_total[i] = d.nsat_by_sys['G'][i] + d.nsat_by_sys['E'][i];
  }
  Svg doc(_area_stack(d, "GREC"));
  ASSERT_TRUE(doc.ok());
  auto grid = doc.all("//s:text[@text-anchor='end']");
  grid.pop_back();  // the unit word
  EXPECT_EQ(grid, (std::vector<std::string>{"36", "27", "18", "9", "0"}));
  // One layer per selected letter, in report order; legend names.
  EXPECT_EQ(doc.all("//s:polygon", "fill"), (std::vector<std::string>{"#2563eb", "#dc2626", "#059669", "#d97706"}));
  const auto legend = doc.all("//s:text[not(@text-anchor)]");
  EXPECT_EQ(legend, (std::vector<std::string>{"GPS", "GLONASS", "Galileo", "BeiDou"}));
}

TEST(SatPie, SmallMeansDroppedSingleSystemIsFullRing) {
  Diagnostics d = sample_diag(100);
  for (auto& [c, v] : d.nsat_by_sys) std::fill(v.begin(), v.end(), 0);
  d.nsat_by_sys['G'].assign(100, 9);
  d.nsat_by_sys['R'].assign(100, 0);
  for (int i = 0; i < 4; ++i) d.nsat_by_sys['R'][static_cast<std::size_t>(i)] = 1;  // mean 0.04
  Svg doc(_sat_pie(d));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.count("//s:path"), 0u);
  EXPECT_EQ(doc.count("//s:circle"), 1u);
  EXPECT_EQ(doc.first("//s:text[@class='lg']"), "GPS: 9.0");
  EXPECT_EQ(doc.first("//s:text[@class='big']"), "9");
  EXPECT_EQ(doc.first("//s:text[@class='sub']"), "uydu");

  Diagnostics two = sample_diag(100);
  Svg arcs(_sat_pie(two));
  EXPECT_EQ(arcs.count("//s:path"), 2u);
}

TEST(SvgDonut, LegendLinesAndFullRing) {
  struct Case {
    const char* name;
    std::array<int, 4> n;
    std::size_t legend_lines, arcs, circles;
    const char* first_legend;
    const char* centre;
  };
  const Case cases[] = {
      {"all four", {70, 20, 9, 1}, 4, 4, 0, "Fixed: 70 (70.0%)", "70.0%"},
      {"no none", {70, 20, 10, 0}, 3, 3, 0, "Fixed: 70 (70.0%)", "70.0%"},
      {"no fixed", {0, 5, 5, 0}, 3, 2, 0, "Fixed: 0 (0.0%)", "0.0%"},
      {"fixed only", {10, 0, 0, 0}, 3, 0, 1, "Fixed: 10 (100.0%)", "100.0%"},
      {"nothing", {0, 0, 0, 0}, 3, 0, 0, "Fixed: 0 (0.0%)", "0.0%"},
  };
  for (const auto& c : cases) {
    StatusCounts counts;
    counts.n = c.n;
    Svg doc(_svg_donut(counts, kLabels));
    ASSERT_TRUE(doc.ok()) << c.name;
    const auto legend = doc.all("//s:text[@class='lg']");
    EXPECT_EQ(legend.size(), c.legend_lines) << c.name;
    EXPECT_EQ(legend.empty() ? "" : legend.front(), c.first_legend) << c.name;
    EXPECT_EQ(doc.count("//s:path"), c.arcs) << c.name;
    EXPECT_EQ(doc.count("//s:circle"), c.circles) << c.name;
    EXPECT_EQ(doc.first("//s:text[@class='big']"), c.centre) << c.name;
  }
}

TEST(SnrColor, Scale) {
  struct Case {
    double snr;
    const char* color;
  };
  const Case cases[] = {{0, "#e5e9f0"},          {-3, "#e5e9f0"},          {NAN, "#e5e9f0"},
                        {10, "rgb(220,60,40)"},  {22, "rgb(220,60,40)"},   {28, "rgb(220,135,40)"},
                        {33.9, "rgb(220,208,40)"}, {34, "rgb(220,165,60)"}, {40, "rgb(132,165,60)"},
                        {46, "rgb(45,165,60)"},  {60, "rgb(45,165,60)"}};
  for (const auto& c : cases) EXPECT_EQ(_snr_color(c.snr), c.color) << c.snr;
}

// Samples sit at their own time on the record's common axis: a satellite seen only at the end
// fills only the end of its row, one seen for two seconds one cell; a satellite without an
// orbit (no sky samples) still shows its SNR; one without SNR shows nothing.
TEST(SnrHeatmap, SamplesPlacedByTime) {
  Diagnostics d;
  d.mean_snr_overall = 45;
  d.duration_min = 5.0;            // 300 s
  d.track_step_min = 1.0 / 60.0;   // one sample per second
  auto track = [](int from_s, int to_s, double snr) {
    std::vector<SnrSample> t;
    for (int k = from_s; k <= to_s; ++k) t.push_back({k / 60.0, snr});
    return t;
  };
  d.sats["G21"] = SatStat{"G21", 2, 0, 80, 2, 30, {{30, 10, 40}}, track(49, 50, 40)};
  d.sats["R02"] = SatStat{"R02", 300, 0, 52 * 300, 300, 0, {}, track(0, 299, 52)};  // no orbit
  d.sats["E09"] = SatStat{"E09", 53, 0, 45 * 53, 53, 60, {{60, 10, 45}}, track(247, 299, 45)};
  d.sats["E02"] = SatStat{"E02", 10, 0, 0, 0, 50, {{30, 10, 0}}, {}};  // no SNR: no cells
  Svg doc(_snr_heatmap(d, 900, 64));
  ASSERT_TRUE(doc.ok());
  const double cw = (900.0 - 108) / 64;
  const auto col_x = [&](int col) { return fmt::format("{:.1f}", 96 + col * cw); };
  // Rows in sat_list order: G21, R02, E02, E09 at y 8, 22, 36, 50.
  const auto row_x = [&](const char* y) { return doc.all(std::string("//s:rect[@height='12.5' and @y='") + y + "']", "x"); };
  // 49-51 s of 300 s: column 10 (49 / 300 x 64 = 10.5; 51 / 300 x 64 = 10.9).
  EXPECT_EQ(row_x("8.0"), (std::vector<std::string>{col_x(10)}));
  const auto r02 = row_x("22.0");
  EXPECT_EQ(r02.size(), 64u);
  // 247 s onwards: from column 52 (247 / 300 x 64 = 52.7) to the last.
  const auto e09 = row_x("50.0");
  ASSERT_FALSE(e09.empty());
  EXPECT_EQ(e09.front(), col_x(52));
  EXPECT_EQ(e09.back(), col_x(63));
  EXPECT_EQ(e09.size(), 12u);
  EXPECT_TRUE(row_x("36.0").empty());
  const auto rows = doc.all("//s:text[@text-anchor='end' and @x='90']");
  EXPECT_EQ(rows, (std::vector<std::string>{"● G21", "● R02", "● E02", "● E09"}));
  // The time axis under the rows, in the words given.
  ChartWords en;
  en.minutes = "min";
  en.strong = "strong→";
  Svg en_doc(_snr_heatmap(d, 900, 64, en));
  const auto texts = en_doc.all("//s:text");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "min"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "strong→"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "4"), texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "güçlü→"), texts.end());
}

TEST(Skyplot, GeometryAndThinning) {
  Diagnostics d;
  // 120 samples: every second one is drawn; the zenith sample sits on the centre and the
  // horizon sample due east on the ring.
  SatStat s{"G01", 120, 0, 0, 0, 90, {}};
  s.samples.push_back({90.0, 0.0, 40});
  s.samples.push_back({10.0, 0.0, 40});  // skipped by the thinning
  s.samples.push_back({1e-9, 90.0, 40});
  for (int i = 3; i < 120; ++i) s.samples.push_back({45.0, 180.0, 0});
  d.sats["G01"] = s;
  Svg doc(_skyplot(d, 380));
  ASSERT_TRUE(doc.ok());
  const auto cx = doc.all("//s:circle[@r='2.1']", "cx");
  const auto cy = doc.all("//s:circle[@r='2.1']", "cy");
  ASSERT_EQ(cx.size(), 60u);
  EXPECT_EQ(cx[0], "190.0");
  EXPECT_EQ(cy[0], "190.0");
  EXPECT_EQ(cx[1], fmt::format("{:.1f}", 190 + 0.44 * 380));
  EXPECT_EQ(doc.first("/s:svg", "width"), "380");
  EXPECT_EQ(doc.first("/s:svg", "class"), "chart sky");
  EXPECT_EQ(doc.all("//s:text"), (std::vector<std::string>{"30°", "60°", "K", "G", "D", "B"}));
}

// Bin edges on the colour thresholds: no bar mixes classes. 1, 10 and 40 cm need 2.5 cm bins
// (17 of them, up to 42.5 cm): bars from 0 and 2.5 green, from 5 to 17.5 amber, from 20 red.
TEST(AccuracyHist, BinEdgesOnTheColourThresholds) {
  std::vector<EventSolution> ev = {event(0, 0, 0, SolutionStatus::FIXED, 0.01), event(0, 0, 0, SolutionStatus::FLOAT, 0.10),
                                   event(0, 0, 0, SolutionStatus::SINGLE, 0.40),
                                   event(0, 0, 0, SolutionStatus::NONE, 9.0)};
  Svg doc(_svg_accuracy_hist(ev));
  ASSERT_TRUE(doc.ok());
  const auto fills = doc.all("//s:rect", "fill");
  ASSERT_EQ(fills.size(), 17u);
  const double pw = 900 - 56, pitch = pw / 17, hi = 42.5;
  const auto xs = doc.all("//s:rect", "x");
  for (std::size_t i = 0; i < fills.size(); ++i) {
    const double lo_cm = (std::stod(xs[i]) - 44) / pitch * 2.5;
    const char* want = lo_cm < 5 - 1e-6 ? "#059669" : lo_cm < 20 - 1e-6 ? "#d97706" : "#dc2626";
    EXPECT_EQ(fills[i], want) << "bar from " << lo_cm << " cm";
  }
  // Labels at round centimetres on bin edges; the unit at the end of the axis.
  const auto labels = doc.all("//s:text[@text-anchor='middle']");
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "10", "20", "30", "40"}));
  const auto lx = doc.all("//s:text[@text-anchor='middle']", "x");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_NEAR(std::stod(lx[i]), 44 + std::stod(labels[i]) / hi * pw, 0.051) << labels[i];
  }
  EXPECT_EQ(doc.all("//s:text[@text-anchor='end']"), (std::vector<std::string>{"cm"}));

  // The case a reader saw: sigmas of 7.5-8.1 cm land in amber bars, never in a green one.
  std::vector<EventSolution> amber;
  for (int k = 0; k < 9; ++k) amber.push_back(event(0, 0, 0, SolutionStatus::FLOAT, 0.075 + 0.0007 * k));
  amber.push_back(event(0, 0, 0, SolutionStatus::FIXED, 0.02));
  Svg amber_doc(_svg_accuracy_hist(amber));
  const auto heights = amber_doc.all("//s:rect", "height");
  const auto colours = amber_doc.all("//s:rect", "fill");
  int amber_bar_values = 0;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    if (std::stod(heights[i]) > 0 && colours[i] == "#059669") EXPECT_LT(i, 5u) << "green bar beyond 5 cm";
    if (std::stod(heights[i]) > 0 && colours[i] == "#d97706") ++amber_bar_values;
  }
  EXPECT_GE(amber_bar_values, 1);

  // Beyond 18 bars of 5 cm the last bar holds the rest and says so.
  std::vector<EventSolution> wide = {event(0, 0, 0, SolutionStatus::FIXED, 0.01), event(0, 0, 0, SolutionStatus::SINGLE, 1.2),
                                     event(0, 0, 0, SolutionStatus::SINGLE, 3.0)};
  Svg wide_doc(_svg_accuracy_hist(wide));
  EXPECT_EQ(wide_doc.count("//s:rect"), 18u);
  EXPECT_EQ(wide_doc.first("//s:text[starts-with(., '≥')]"), "≥85");
  // A wild sigma (a damaged solution) lands in that last bar too, beyond any integer range.
  wide.push_back(event(0, 0, 0, SolutionStatus::SINGLE, 1e300));
  Svg wild_doc(_svg_accuracy_hist(wide));
  EXPECT_EQ(wild_doc.count("//s:rect"), 18u);

  // A survey of sub-centimetre sigmas: the axis keeps its labels apart.
  const std::vector<EventSolution> fine = {event(0, 0, 0, SolutionStatus::FIXED, 0.003),
                                           event(0, 0, 0, SolutionStatus::FIXED, 0.005),
                                           event(0, 0, 0, SolutionStatus::FIXED, 0.006)};
  Svg fine_doc(_svg_accuracy_hist(fine));
  ASSERT_TRUE(fine_doc.ok());
  EXPECT_EQ(fine_doc.count("//s:rect"), 2u);  // 0.5 cm bins up to 1 cm
}

TEST(FlightCompare, NamesCutAt24CharactersAndShares) {
  std::vector<FlightReport> f(2);
  f[0].name = "Çok uzun bir uçuş adı — otuz karakterden fazla";
  f[0].color = "#14b8a6";
  f[0].counts.n = {3, 1, 0, 0};
  f[1].name = "kısa";
  f[1].color = "#0ea5e9";
  Svg doc(_svg_flight_compare(f, kLabels));
  ASSERT_TRUE(doc.ok());
  const auto names = doc.all("//s:text[s:tspan]");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "● Çok uzun bir uçuş adı — ");
  EXPECT_EQ(names[1], "● kısa");
  EXPECT_EQ(doc.all("//s:text[@font-weight='700']"), (std::vector<std::string>{"75%", "0%"}));
  EXPECT_EQ(doc.first("/s:svg", "viewBox"), "0 0 900 100");
  // Two bar pieces for the first flight, none for the empty one, four legend squares.
  EXPECT_EQ(doc.count("//s:rect[@height='24']"), 2u);
  EXPECT_EQ(doc.count("//s:rect[@height='10']"), 4u);
}

TEST(Route, CoincidentEventsSpanTenMetresUnknownBaseLeftOut) {
  std::vector<FlightReport> f(1);
  for (int i = 0; i < 5; ++i) f[0].events.push_back(event(39.45, 27.88, 200));
  f[0].events.push_back(event(10, 10, 200, SolutionStatus::NONE));  // not drawn, not in the extent
  Svg doc(_svg_route(f));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.count("//s:circle"), 5u);
  EXPECT_EQ(doc.count("//s:path"), 0u);
  // A 10 m map: a 2 m scale bar (the largest round length within a third of the span).
  EXPECT_EQ(doc.first("//s:line", "x2"), fmt::format("{:.1f}", 44 + 2 * (680 - 88) / 10.0));
  EXPECT_EQ(doc.first("//s:text"), "2 m");
  EXPECT_EQ(doc.first("//s:circle", "cx"), "44.0");
  EXPECT_EQ(doc.first("//s:circle", "cy"), "636.0");

  f[0].base_ecef = ecef_deg(39.4505, 27.8805, 120);
  Svg with_base(_svg_route(f));
  EXPECT_EQ(with_base.count("//s:path"), 1u);
  EXPECT_EQ(with_base.first("/s:svg", "class"), "route");
}

TEST(Timeline, BarsBoundedSpanInMinutes) {
  std::vector<FlightReport> f(1);
  const GPSTime t0 = GPSTime::from_week_tow(2422, 18000.0);
  for (int k = 0; k < 10000; ++k) {
    f[0].solutions.push_back(SolutionEpoch::make(t0.add_seconds(0.2 * k), Vec3::Zero(), SolutionStatus::FIXED));
  }
  Svg doc(_svg_timeline(f));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.count("//s:rect"), 2000u);
  EXPECT_EQ(doc.first("//s:rect", "width"), "1.00");
  // 33.3 minutes: labels every 5 minutes, each over its own time, and the unit at the end.
  EXPECT_EQ(doc.all("//s:text"), (std::vector<std::string>{"0", "5", "10", "15", "20", "25", "30", "dk"}));
  EXPECT_NEAR(std::stod(doc.all("//s:text", "x")[6]), 30.0 / (1999.8 / 60.0) * 840 + 50, 0.051);
  EXPECT_EQ(doc.first("/s:svg", "preserveAspectRatio"), "none");
}

TEST(Esc, CharacterReferencesAndXmlSafety) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"markup", "<a href=\"x\">Tom & 'Jerry'</a>", "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;"},
      {"utf-8 kept", "Uçuş güçlü→", "Uçuş güçlü→"},
      {"controls dropped", std::string("a\x01" "b\tc\x1f", 6), "ab\tc"},
      {"malformed bytes", "x\xff" "y\xc3", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(_esc(c.in), c.out) << c.name;

  // A hostile flight name keeps every chart well-formed and reads back as written.
  auto flights = sample_flights();
  flights[0].name = std::string("<svg onload='x'>&\x02\xfe", 19);
  Svg doc(_svg_flight_compare(flights, {"<b>", "&", "\"", "'"}));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc.all("//s:text[s:tspan]").front(), "● <svg onload='x'>&\xEF\xBF\xBD");
}

TEST(Terrain, TitleColoursAndSurface) {
  std::vector<double> h, lat, lon;
  for (int i = 0; i < 100; ++i) {
    lat.push_back(39.0 + 0.0005 * (i % 10));
    lon.push_back(27.0 + 0.0005 * (i / 10));
    h.push_back(100.0 + i);
  }
  Svg tr(_terrain_svg(h, lat, lon, "tr"));
  ASSERT_TRUE(tr.ok());
  EXPECT_EQ(tr.all("//s:text").front(), "Yüksekliğe göre renklendirme");
  Svg en(_terrain_svg(h, lat, lon, "en"));
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(en.all("//s:text"), (std::vector<std::string>{"Colouring by height", "199 m", "100 m"}));
  const auto dots = en.all("//s:circle", "fill");
  ASSERT_EQ(dots.size(), 100u);
  EXPECT_EQ(dots.front(), "#2563eb");  // lowest
  EXPECT_EQ(dots.back(), "#dc2626");   // highest
  // h = 117: f = 17/99 in the first segment, u = 0.4906: (21.3, 124.0, 171.2) rounded.
  EXPECT_EQ(dots[17], "#157cab");
  const std::size_t surface = en.count("//s:rect[@opacity='.55']");
  EXPECT_GT(surface, 100u);
  // The surface sits in a viewport of the frame's size, which clips the edge cells; the dots lie
  // inside the frame.
  EXPECT_EQ(en.count("/s:svg/s:svg[@x='10' and @y='28' and @width='700' and @height='250']/s:rect[@opacity='.55']"),
            surface);
  const auto cx = en.all("//s:circle", "cx"), cy = en.all("//s:circle", "cy");
  for (std::size_t i = 0; i < cx.size(); ++i) {
    EXPECT_GE(std::stod(cx[i]) - 2.2, 10.0);
    EXPECT_LE(std::stod(cx[i]) + 2.2, 710.0);
    EXPECT_GE(std::stod(cy[i]) - 2.2, 28.0);
    EXPECT_LE(std::stod(cy[i]) + 2.2, 278.0);
  }
  EXPECT_LE(surface, 48u * 48u);
  EXPECT_EQ(en.count("//s:rect[@x='740']"), 20u);
  EXPECT_EQ(en.first("/s:svg", "role"), "img");
  EXPECT_EQ(en.first("/s:svg", "class"), "");
}

}  // namespace
}  // namespace trv
