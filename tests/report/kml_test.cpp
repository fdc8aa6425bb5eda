// The KML coverage file: document layout, styles, names and file naming, with libxml2 parsing
// every file and GDAL (ogrinfo) and xmllint as independent readers.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>

#include "report/kml.h"
#include "xpath_query.h"

namespace trv {
namespace {
namespace fs = std::filesystem;
using testing::xpath_all;

constexpr double LAT0 = 39.9, LON0 = 32.8;

// An event `east`, `north` metres from (LAT0, LON0) (a local approximation is enough here).
EventSolution event_at(double east, double north, int seq, SolutionStatus status = SolutionStatus::FIXED) {
  EventSolution e;
  e.seq = seq;
  e.time_tow = 1000.0 + seq;
  // A degree of latitude is taken as 111132 m, and a degree of longitude as 111320 m times the
  // cosine of the latitude. At 39.9 degrees that is about 85400 m, so 25 m east is roughly 0.00029
  // degrees.
  e.lat = LAT0 + north / 111132.0;
  e.lon = LON0 + east / (111320.0 * std::cos(LAT0 * M_PI / 180.0));
  e.height_ell = 1100.0 + 0.01 * seq;
  e.status = status;
  return e;
}

// A lawnmower flight: strips 45 m apart, a photo every 25 m, a little jitter (one area: strips
// closer than twice the photo spacing join).
KmlFlight mower(const std::string& name, const std::string& color, double east0, int strips, int per_strip,
                unsigned seed) {
  // The fixed seed repeats the same jitter on every run, so the areas do not change between runs
  // of one build.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> jitter(-2.0, 2.0);
  KmlFlight f{name, color, {}};
  int seq = 1;
  for (int s = 0; s < strips; ++s) {
    for (int k = 0; k < per_strip; ++k) {
      // Odd strips are flown backwards. With 12 photos per strip, the first photo of strip 1 is at
      // position 11, next to the end of strip 0, while the trigger number keeps rising along the
      // path.
      const int kk = s % 2 == 0 ? k : per_strip - 1 - k;
      f.events.push_back(event_at(east0 + kk * 25.0 + jitter(rng), s * 45.0 + jitter(rng), seq++));
    }
  }
  return f;
}

FootprintMap footprints_of(std::span<const KmlFlight> flights, double radius) {
  FootprintMap out;
  for (const auto& f : flights) {
    for (const auto& e : f.events) {
      // The map entry is created by the first solved event, so a flight without one has no key at
      // all, not an empty list.
      if (e.status != SolutionStatus::NONE) out[f.name].push_back({e.lat, e.lon, radius});
    }
  }
  return out;
}

struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag)
      : path(fs::temp_directory_path() / ("trv_kml_" + tag + "_" + std::to_string(::getpid()))) {
    // Clears what an earlier process with the same id may have left. The directory is not created
    // here; that is left to the code under test.
    fs::remove_all(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// The document parsed, with the KML namespace bound to "k".
struct Parsed {
  xmlDocPtr doc = nullptr;
  xmlXPathContextPtr ctx = nullptr;
  explicit Parsed(const std::string& text) {
    doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.kml", "UTF-8", XML_PARSE_NONET);
    // Text that does not parse leaves both pointers null, so tests assert on the document before
    // relying on queries.
    if (!doc) return;
    ctx = xmlXPathNewContext(doc);
    // XPath 1.0 treats a name without prefix as having no namespace. KML elements are in the
    // default namespace of the document, so without this prefix no query would match.
    xmlXPathRegisterNs(ctx, BAD_CAST "k", BAD_CAST "http://www.opengis.net/kml/2.2");
  }
  ~Parsed() {
    // The context refers to the document, so it is freed first.
    if (ctx) xmlXPathFreeContext(ctx);
    if (doc) xmlFreeDoc(doc);
  }
  std::vector<std::string> all(const std::string& xpath, const std::string& attr = {}) const {
    return xpath_all(ctx, xpath, attr);
  }
  std::string one(const std::string& xpath) const {
    const auto v = all(xpath);
    // With no match or several, the returned text names the count, so a failing comparison shows
    // what went wrong.
    return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " matches>";
  }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The shell's own lookup returns 0 when the tool is on the path. Its output is discarded.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  // The deleter closes the pipe if an append throws. On the normal path ownership is given up
  // below, so the pipe is closed once and its status can be kept.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  const int rc = pclose(pipe.release());
  // This is the raw wait status and not the exit code, so compare it with 0 only. It stays
  // untouched when the pipe could not be opened.
  if (status) *status = rc;
  return out;
}

TEST(KmlColour, FromHex) {
  // KML writes colours as alpha, blue, green, red, so AB CD EF with alpha ff turns into ff ef cd
  // ab. Input that is not a hash sign with six hex digits gives grey with the requested alpha. The
  // last row has the right length but no hash sign.
  struct Case {
    const char* in;
    const char* alpha;
    const char* want;
  } cases[] = {
      {"#ABCDEF", "ff", "ffefcdab"}, {"#0d9488", "ff", "ff88940d"}, {"#123456", "59", "59563412"},
      {"red", "ff", "ff808080"},     {"#12345", "ff", "ff808080"},  {"#12345g", "ff", "ff808080"},
      {"", "ff", "ff808080"},        {"0d9488a", "ff", "ff808080"},
  };
  for (const auto& c : cases) EXPECT_EQ(_kml_color_from_hex(c.in, c.alpha), c.want) << c.in;
}

TEST(KmlDocument, LayoutStylesRoutesAndCameras) {
  Translator en("en");
  // Flight A is shuffled: its route still runs by trigger number. Flight B is 3 km away (a
  // second area). Flight C has one event: a camera pin, no route. Its name needs escaping.
  std::vector<KmlFlight> flights{mower("A", "#14b8a6", 0.0, 4, 12, 1), mower("B", "#ABCDEF", 3000.0, 3, 10, 2),
                                 KmlFlight{"C&D <1>", "", {event_at(6000.0, 0.0, 7, SolutionStatus::FLOAT)}}};
  std::shuffle(flights[0].events.begin(), flights[0].events.end(), std::mt19937(4));
  // Index 3 of flight B has trigger number 4. These two events let the camera checks find the
  // "none" and "single" styles at known places.
  flights[1].events[3].status = SolutionStatus::NONE;
  flights[1].events[4].status = SolutionStatus::SINGLE;
  const std::string text = kml_document(flights, "Proje 1", en);
  const Parsed kml(text);
  ASSERT_TRUE(kml.doc) << text.substr(0, 400);

  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">", 0), 0u);
  EXPECT_TRUE(text.ends_with("</Folder>\n\n</Document>\n</kml>\n"));
  EXPECT_EQ(kml.one("/k:kml/k:Document/k:name"), "Proje 1 — Coverage");
  // Each flight gets a route style, even flight C, which has no route. The style number therefore
  // always equals the flight's index.
  EXPECT_EQ(kml.all("//k:Style", "id"),
            (std::vector<std::string>{"areaOverall", "areaSub", "route0", "route1", "route2", "cam_fixed", "cam_float",
                                      "cam_single", "cam_none"}));
  // Alpha 59 is 89 of 255, so the green fill is about 35 % opaque.
  EXPECT_EQ(kml.one("//k:Style[@id='areaOverall']/k:PolyStyle/k:color"), "5900ff00");
  EXPECT_EQ(kml.one("//k:Style[@id='areaSub']/k:LineStyle/k:width"), "1.5");
  EXPECT_EQ(kml.one("//k:Style[@id='route1']/k:LineStyle/k:color"), "ffefcdab");
  EXPECT_EQ(kml.one("//k:Style[@id='route2']/k:LineStyle/k:color"), "ff88940d") << "no colour: the default";
  EXPECT_EQ(kml.one("//k:Style[@id='route0']/k:LineStyle/k:width"), "3.0");
  EXPECT_EQ(kml.one("//k:Style[@id='cam_float']/k:IconStyle/k:color"), "ff0677d9");
  EXPECT_EQ(kml.one("//k:Style[@id='cam_none']/k:IconStyle/k:scale"), "0.55");
  EXPECT_EQ(kml.one("//k:Style[@id='cam_none']/k:LabelStyle/k:scale"), "0");
  EXPECT_EQ(kml.one("//k:Style[@id='cam_fixed']/k:IconStyle/k:Icon/k:href"), KML_ICON_HREF);

  // Coverage: two areas on the position path, both in the overall placemark and in sub-areas.
  EXPECT_EQ(kml.all("/k:kml/k:Document/k:Folder/k:name"),
            (std::vector<std::string>{"Coverage Area", "Flight Routes", "Camera Positions"}));
  const std::string cov = "/k:kml/k:Document/k:Folder[1]";
  const std::string overall = kml.one(cov + "/k:Placemark/k:name");
  std::smatch m;
  // The captured hectares are compared with the sum of the sub-areas further down.
  ASSERT_TRUE(std::regex_match(overall, m, std::regex("Coverage Area \\(approx\\.\\) — ([0-9]+\\.[0-9]{2}) ha")))
      << overall;
  EXPECT_NE(kml.one(cov + "/k:Placemark/k:description").find("(3 separate region(s))"), std::string::npos)
      << "flight C's lone photo is an area of its own";
  EXPECT_EQ(kml.all(cov + "/k:Placemark/k:MultiGeometry/k:Polygon").size(), 3u);
  EXPECT_EQ(kml.one(cov + "/k:Placemark/k:styleUrl"), "#areaOverall");
  EXPECT_EQ(kml.one(cov + "/k:Folder/k:name"), "Sub-areas");
  const auto subs = kml.all(cov + "/k:Folder/k:Placemark/k:name");
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].rfind("Area 1 — ", 0), 0u);
  EXPECT_EQ(kml.all(cov + "/k:Folder/k:Placemark/k:styleUrl")[2], "#areaSub");
  EXPECT_EQ(kml.all(cov + "/k:Folder/k:Placemark/k:Polygon/k:altitudeMode")[0], "clampToGround");
  // Rings are closed, lon,lat,0 with 8 decimals.
  const auto ring = kml.all(cov + "/k:Folder/k:Placemark[1]/k:Polygon/k:outerBoundaryIs/k:LinearRing/k:coordinates")[0];
  // Tuples are separated by exactly one space, and none follows the last, which the next check
  // relies on.
  EXPECT_TRUE(std::regex_match(ring, std::regex("(-?[0-9]+\\.[0-9]{8},-?[0-9]+\\.[0-9]{8},0 )+-?[0-9.]+,-?[0-9.]+,0")));
  // The text before the first space is the first vertex, and the text after the last space is the
  // final one. Equal strings mean a closed ring.
  EXPECT_EQ(ring.substr(0, ring.find(' ')), ring.substr(ring.rfind(' ') + 1));
  // The sub-area hectares add up to the total.
  double sum = 0.0;
  // The dash takes three bytes in UTF-8 and the space one, so skipping 4 bytes lands on the
  // number.
  for (const auto& s : subs) sum += std::stod(s.substr(s.rfind("— ") + 4));
  // Three sub-areas and the total are each rounded to two decimals, with an error of up to 0.005
  // apiece. Together that is 4 × 0.005 = 0.02.
  EXPECT_NEAR(sum, std::stod(m[1]), 0.02);

  // Routes: A and B only, A by trigger number through all statuses.
  const std::string routes = "/k:kml/k:Document/k:Folder[2]";
  EXPECT_EQ(kml.all(routes + "/k:Placemark/k:name"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(kml.all(routes + "/k:Placemark/k:styleUrl"), (std::vector<std::string>{"#route0", "#route1"}));
  std::istringstream coords(kml.all(routes + "/k:Placemark/k:LineString/k:coordinates")[0]);
  std::vector<std::string> pts{std::istream_iterator<std::string>(coords), std::istream_iterator<std::string>()};
  // Four strips of 12 photos give 48 points.
  ASSERT_EQ(pts.size(), 48u);
  // The expected route comes from sorting a copy by trigger number. The flight itself stays
  // shuffled for the camera checks, which expect the event order as given.
  auto sorted = flights[0].events;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(pts[i], fmt::format("{:.8f},{:.8f},0", sorted[i].lon, sorted[i].lat));
  EXPECT_EQ(kml.all(routes + "/k:Placemark/k:description")[1],
            "Time-ordered route of the B flight (from camera positions, APPROXIMATE — not the true flight path).");

  // Cameras: hidden, one per event of every status, in event order.
  const std::string cams = "/k:kml/k:Document/k:Folder[3]";
  EXPECT_EQ(kml.one(cams + "/k:visibility"), "0");
  const auto names = kml.all(cams + "/k:Placemark/k:name");
  // The unsolved event in flight B is counted too: cameras are listed whatever their status.
  ASSERT_EQ(names.size(), 48u + 30u + 1u);
  EXPECT_EQ(names[48 + 3], "B #4");
  // The parser has undone the escaping here; the raw text is checked separately at the end.
  EXPECT_EQ(names.back(), "C&D <1> #7");
  const auto styles = kml.all(cams + "/k:Placemark/k:styleUrl");
  EXPECT_EQ(styles[48 + 3], "#cam_none");
  EXPECT_EQ(styles[48 + 4], "#cam_single");
  EXPECT_EQ(styles.back(), "#cam_float");
  const EventSolution& c = flights[2].events[0];
  EXPECT_EQ(kml.all(cams + "/k:Placemark/k:description").back(),
            fmt::format("Status: Float\nLatitude: {:.7f}\nLongitude: {:.7f}\nEllipsoidal height: {:.2f} m", c.lat, c.lon,
                        c.height_ell));
  EXPECT_EQ(kml.all(cams + "/k:Placemark/k:Point/k:coordinates").back(), fmt::format("{:.8f},{:.8f},0", c.lon, c.lat));
  // Escaped once: in names, and in the route text around the escaped name.
  EXPECT_NE(text.find("<name>C&amp;D &lt;1&gt; #7</name>"), std::string::npos);
  // A name escaped twice would turn its ampersand into this sequence.
  EXPECT_EQ(text.find("&amp;amp;"), std::string::npos);
}

TEST(KmlDocument, OneAreaHasNoSubAreasAndAnEmptyJobStaysValid) {
  Translator tr("tr");
  const std::vector<KmlFlight> one{mower("A", "#14b8a6", 0.0, 4, 12, 1)};
  const Parsed single(kml_document(one, "P", tr));
  // A lone area would only repeat the overall placemark, so no nested folder is expected.
  EXPECT_TRUE(single.all("//k:Folder/k:Folder").empty());
  EXPECT_EQ(single.all("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:MultiGeometry/k:Polygon").size(), 1u);

  // Three ways to have nothing to cover: no flights, a flight without events, and a flight whose
  // events are all unsolved. Each must still give a document that parses, with an area of zero and
  // no empty geometry element.
  for (const auto& flights : {std::vector<KmlFlight>{}, std::vector<KmlFlight>{{"X", "#000000", {}}},
                              std::vector<KmlFlight>{{"N", "#000000", {event_at(0, 0, 1, SolutionStatus::NONE),
                                                                      event_at(30, 0, 2, SolutionStatus::NONE)}}}}) {
    const std::string text = kml_document(flights, "Survey", tr);
    const Parsed kml(text);
    ASSERT_TRUE(kml.doc);
    EXPECT_EQ(kml.one("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:name"), "Kapsanan Alan (yaklaşık) — 0.00 ha");
    EXPECT_NE(kml.one("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:description").find("(0 ayrı bölge)"), std::string::npos);
    EXPECT_TRUE(kml.all("//k:Polygon").empty());
    EXPECT_TRUE(kml.all("//k:MultiGeometry").empty());
  }
}

TEST(KmlDocument, FootprintPathOnlyWhenEveryFlightWithEventsHasCircles) {
  Translator en("en");
  // The third flight has no events and so gets no circles. The first case shows that it does not
  // block the footprint path.
  const std::vector<KmlFlight> flights{mower("A", "#14b8a6", 0.0, 4, 12, 1), mower("B", "#0ea5e9", 3000.0, 3, 10, 2),
                                       KmlFlight{"empty", "#f59e0b", {}}};
  const FootprintMap all = footprints_of(flights, 40.0);
  FootprintMap only_a = all;
  only_a.erase("B");
  FootprintMap empty_b = all;
  // The key stays while its list is empty, which must be treated like a missing key.
  empty_b["B"].clear();
  struct Case {
    const char* name;
    std::optional<FootprintMap> fp;
    const char* prefix;
  } cases[] = {
      {"all flights with events have circles", all, "Estimated Orthomosaic Coverage — "},
      {"B has none", only_a, "Coverage Area (approx.) — "},
      {"B's list is empty", empty_b, "Coverage Area (approx.) — "},
      {"no footprints", std::nullopt, "Coverage Area (approx.) — "},
  };
  for (const auto& c : cases) {
    const Parsed kml(kml_document(flights, "P", en, c.fp));
    EXPECT_EQ(kml.one("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:name").rfind(c.prefix, 0), 0u) << c.name;
  }
  // Footprints widen the area beyond the photo positions by about the radius.
  const Parsed fp(kml_document(flights, "P", en, all));
  const Parsed pos(kml_document(flights, "P", en));
  auto ha = [](const Parsed& k) {
    const std::string n = k.one("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:name");
    return std::stod(n.substr(n.rfind("— ") + 4));
  };
  // Flight A's photos cover about 275 m by 135 m. A margin of 40 m on each side makes that roughly
  // 355 m by 215 m, about twice the area, so a factor of 1.3 leaves ample room.
  EXPECT_GT(ha(fp), 1.3 * ha(pos));
}

TEST(KmlFile, NamesNeverOverwriteAndStayInTheOutputFolder) {
  TempDir dir("names");
  // Neither folder level exists yet, so the first call has to create both.
  const fs::path out = dir.path / "new" / "folder";
  const std::vector<KmlFlight> flights{mower("A", "#14b8a6", 0.0, 2, 5, 1)};
  // A name of nothing but white space falls back on "Survey".
  const fs::path first = build_kml(flights, out, "  \t ");
  EXPECT_EQ(first, out / "Survey_kapsama.kml");
  // The same name again must get a number and leave the first file alone.
  const fs::path second = build_kml(flights, out, "Survey");
  EXPECT_EQ(second, out / "Survey_kapsama_2.kml");
  // The number belongs to the file name only; the content stays the same.
  EXPECT_EQ(read_text(first), read_text(second));
  // The default translator is Turkish.
  EXPECT_NE(read_text(first).find("<name>Survey — Kapsama</name>"), std::string::npos);
  EXPECT_EQ(build_kml(flights, out, " Tarla 3 "), out / "Tarla 3_kapsama.kml");
  // Slashes become underscores, so the name can no longer lead to another folder.
  EXPECT_EQ(build_kml(flights, out, "../x/y"), out / ".._x_y_kapsama.kml");
  // A bare ".." falls back on "Survey" as well. Two files of that name exist by now, so this one
  // gets number 3.
  EXPECT_EQ(build_kml(flights, out, ".."), out / "Survey_kapsama_3.kml");
  // A folder that cannot be created is an error for the caller to catch.
  std::ofstream(dir.path / "file") << "x";
  // A regular file is in the way of the folder, so creating it must fail.
  EXPECT_ANY_THROW(build_kml(flights, dir.path / "file" / "sub", "P"));
}

// GDAL's KML reader and xmllint as independent witnesses: the coverage polygons, routes and
// camera points come back with the right counts, and the area GDAL measures in a local equal-area
// projection matches the hectares written in the file.
TEST(KmlFile, GdalAndXmllintReadItBack) {
  if (!have("ogrinfo") || !have("ogr2ogr")) GTEST_SKIP() << "GDAL command-line tools not installed";
  TempDir dir("gdal");
  Translator en("en");
  std::vector<KmlFlight> flights{mower("A", "#14b8a6", 0.0, 6, 20, 1), mower("B", "#0ea5e9", 2500.0, 4, 16, 2),
                                 KmlFlight{"C", "#f59e0b", {event_at(9000.0, 0.0, 1)}}};
  flights[1].events[5].status = SolutionStatus::NONE;
  // Six strips of 20, four strips of 16 and the lone photo make 185 events, the unsolved one
  // included.
  const std::size_t n_events = 120 + 64 + 1;

  struct Case {
    const char* name;
    std::optional<FootprintMap> fp;
  } cases[] = {{"footprint path", footprints_of(flights, 45.0)}, {"position path", std::nullopt}};
  for (const auto& c : cases) {
    // Adds the case name to every failure message from this pass of the loop.
    SCOPED_TRACE(c.name);
    // The case name becomes a folder name with a space in it, which is why the commands below put
    // the paths in single quotes.
    const fs::path file = build_kml(flights, dir.path / c.name, "Witness", &en, c.fp);
    if (have("xmllint")) {
      // Starting from -1 makes a command that could not be launched count as a failure.
      int rc = -1;
      const std::string msg = run("xmllint --noout '" + file.string() + "' 2>&1", &rc);
      EXPECT_EQ(rc, 0) << msg;
    }
    const std::string text = read_text(file);
    const Parsed kml(text);
    const std::string name = kml.one("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:name");
    const double ha = std::stod(name.substr(name.rfind("— ") + 4));
    const std::size_t n_polygons = kml.all("/k:kml/k:Document/k:Folder[1]/k:Placemark/k:MultiGeometry/k:Polygon").size();
    ASSERT_GE(n_polygons, 3u);

    // Layers, features and geometry kinds as GDAL sees them.
    const std::string info = run("ogrinfo -ro -al -geom=SUMMARY '" + file.string() + "' 2>&1");
    std::map<std::string, std::map<std::string, int>> kinds;  // layer -> geometry kind -> count
    std::map<std::string, int> features;
    std::string layer;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
      // Lines belong to the layer named last, so the name is remembered until the next one. The
      // offsets 12 and 15 are the lengths of the two prefixes.
      if (line.rfind("Layer name: ", 0) == 0) layer = line.substr(12);
      else if (line.rfind("Feature Count: ", 0) == 0) features[layer] = std::stoi(line.substr(15));
      else if (std::smatch g; std::regex_match(line, g, std::regex("  (MULTIPOLYGON|POLYGON|LINESTRING|POINT) :.*")))
        ++kinds[layer][g[1]];
    }
    // Each folder is read as a layer of its own, and the nested sub-area folder makes the fourth.
    ASSERT_EQ(features.size(), 4u) << info.substr(0, 2000);
    EXPECT_EQ(features["Coverage Area"], 1);
    EXPECT_EQ(kinds["Coverage Area"]["MULTIPOLYGON"], 1);
    EXPECT_EQ(features["Sub-areas"], 3);
    EXPECT_EQ(kinds["Flight Routes"]["LINESTRING"], 2);
    EXPECT_EQ(kinds["Camera Positions"]["POINT"], static_cast<int>(n_events));
    // The layer name contains a space and needs double quotes in SQL. The whole statement is
    // already in double quotes for the shell, so the inner ones are escaped twice, once for C++
    // and once for the shell.
    const std::string parts = run("ogrinfo -ro -q -dialect SQLite -sql \"SELECT ST_NumGeometries(geometry) AS n FROM "
                                  "\\\"Coverage Area\\\"\" '" + file.string() + "' 2>&1");
    EXPECT_NE(parts.find("n (Integer) = " + std::to_string(n_polygons)), std::string::npos) << parts;

    // Area in a Lambert azimuthal equal-area projection centred on the survey.
    const fs::path projected = file.parent_path() / "coverage_laea.geojson";
    // The centre moves 0.03 degrees east, about 2.6 km, since the flights stretch from 0 to 9 km
    // east of the reference point.
    const std::string srs = fmt::format("+proj=laea +lat_0={} +lon_0={} +datum=WGS84 +units=m", LAT0, LON0 + 0.03);
    int rc = -1;
    // The output layer gets a fixed name without spaces, which the area query below uses.
    const std::string conv = run("ogr2ogr -f GeoJSON -nln coverage_laea -t_srs '" + srs + "' '" + projected.string() + "' '" +
                                     file.string() + "' 'Coverage Area' 2>&1",
                                 &rc);
    ASSERT_EQ(rc, 0) << conv;
    const std::string area = run("ogrinfo -ro -q -dialect SQLite -sql 'SELECT SUM(ST_Area(geometry)) AS a FROM "
                                 "coverage_laea' '" + projected.string() + "' 2>&1");
    std::smatch a;
    ASSERT_TRUE(std::regex_search(area, a, std::regex("a \\(Real\\) = ([0-9.eE+-]+)"))) << area;
    // The projection is in metres, so square metres are divided by 10000 to get hectares.
    const double gdal_ha = std::stod(a[1]) / 10000.0;
    EXPECT_NEAR(gdal_ha, ha, 0.01 * ha) << c.name;
    std::cout << c.name << ": " << ha << " ha written, " << gdal_ha << " ha measured by GDAL\n";
    // The tolerance above scales with the area itself, so two results of zero would agree. This
    // check rules that out.
    EXPECT_GT(ha, 1.0);
  }
}

}  // namespace
}  // namespace trv
