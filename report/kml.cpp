/*
 * Turns the processed flights into one KML text and writes it to a file with a free name. The
 * geometry runs on a flat plane: Projector fixes that plane from the events' mean position, the
 * coverage functions outline points or circles in it, and the resulting rings go back to degrees
 * when they are written. build_kml cleans the project name and has kml_document render the
 * complete text in memory before it opens a file, so a failure while rendering leaves no file
 * behind. Routes and cameras refer to the styles by ids built from the flight index or the status
 * text, so both sides must change together.
 */
#include "report/kml.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/coords.h"
#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "report/coverage.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEFAULT_ROUTE_COLOR = "#0d9488";
constexpr double DEG = PI / 180.0;

// Status colours of the camera icons, in status order fixed, float, single, none.
struct CamStyle {
  SolutionStatus status;
  const char* color;
  const char* label_key;
};
// Position matters here: cam_style falls back to entry 3, so NONE must stay there, and
// kml_document uses an entry's index to pick its translated label. The status text also becomes
// part of the style id, so a status must not appear twice.
constexpr CamStyle CAM_STYLES[] = {
    {SolutionStatus::FIXED, "#059669", "kml.status_fixed"},
    {SolutionStatus::FLOAT, "#d97706", "kml.status_float"},
    {SolutionStatus::SINGLE, "#dc2626", "kml.status_single"},
    {SolutionStatus::NONE, "#94a3b8", "kml.status_none"},
};

const CamStyle& cam_style(SolutionStatus s) {
  for (const auto& c : CAM_STYLES) {
    if (c.status == s) return c;
  }
  return CAM_STYLES[3];  // an unknown status counts as none
}

// Names and descriptions: &, < and > escaped, quotes left as they are (element text only).
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the source characters, so the ampersand of an entity just written is not escaped
  // again: "R&D" becomes "R&amp;D". Bytes of multi-byte UTF-8 letters reach the default branch and
  // stay intact.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string trimmed(std::string_view s) {
  // A fixed ASCII set instead of isspace keeps the result independent of the locale and avoids
  // passing negative char values to a ctype function.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The project name as a file name: a typed name must not lead the file out of the output
// folder or fail on Windows, so separators and reserved characters become "_".
std::string file_name_of(std::string_view project) {
  std::string name = trimmed(project);
  for (char& c : name) {
    // char may be signed: without the cast the bytes of non-ASCII UTF-8 letters would be negative,
    // pass the "< 0x20" test and turn into "_". "A/B: 1" becomes "A_B_ 1", while accented letters
    // survive.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|')
      c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "Survey";
  return name;
}

// The local east-north plane at the mean solved position (height 0).
class Projector {
 public:
  // The first pass averages the events that have a solution; the second, over every event, runs
  // only when the first found none. With three solved events and one unsolved, the origin is the
  // mean of the three, so a poor position does not pull it away.
  explicit Projector(std::span<const KmlFlight> flights) {
    double lat = 0.0, lon = 0.0;
    std::size_t n = 0;
    for (bool solved_only : {true, false}) {
      for (const auto& f : flights) {
        for (const auto& e : f.events) {
          if (solved_only && e.status == SolutionStatus::NONE) continue;
          lat += e.lat;
          lon += e.lon;
          ++n;
        }
      }
      // Leaving here keeps the passes from mixing. The second pass needs no reset, because it is
      // reached only with n and both sums still at zero.
      if (n > 0) break;
    }
    // Without events the division is skipped and the origin stays at latitude 0, longitude 0, so
    // the projector is still usable for an empty document.
    if (n > 0) {
      lat /= static_cast<double>(n);
      lon /= static_cast<double>(n);
    }
    origin_ = geodetic_to_ecef(lat * DEG, lon * DEG, 0.0);
    rot_ = enu_matrix(lat * DEG, lon * DEG);
  }

  // The point is taken at height 0 and the up component is dropped; inverse puts a 0 back in its
  // place. The round trip is therefore very close near the origin, and its error grows with
  // distance as the plane leaves the ellipsoid.
  PlaneXY forward(double lat_deg, double lon_deg) const {
    const Vec3 enu = rot_ * (geodetic_to_ecef(lat_deg * DEG, lon_deg * DEG, 0.0) - origin_);
    return {enu.x(), enu.y()};
  }
  // (longitude, latitude) in degrees.
  std::pair<double, double> inverse(const PlaneXY& p) const {
    // For a rotation matrix the transpose is the inverse, so this undoes the turn in forward
    // before the origin is added back. The height that comes out is ignored.
    const Geodetic g = ecef_to_geodetic(origin_ + rot_.transpose() * Vec3(p.x, p.y, 0.0));
    return {g.lon / DEG, g.lat / DEG};
  }

 private:
  Vec3 origin_;
  Mat3 rot_;
};

std::string ring_coordinates(const PlaneRing& ring, const Projector& proj) {
  std::string out;
  out.reserve(ring.size() * 32 + 32);
  // Runs one step past the end, and the modulo brings back the first point, because a KML ring
  // must end where it starts: 3 points give 4 coordinates. The ring must not be empty, or the
  // modulo would divide by zero; write_polygon skips empty rings.
  for (std::size_t i = 0; i <= ring.size(); ++i) {
    const auto [lon, lat] = proj.inverse(ring[i % ring.size()]);
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{:.8f},{:.8f},0", lon, lat);
  }
  return out;
}

void write_polygon(std::string& out, const PlanePolygon& poly, const Projector& proj) {
  out += "<Polygon><altitudeMode>clampToGround</altitudeMode>";
  // Ring 0 is the outline and the later ones are holes. The index decides, not the number of rings
  // written, so a hole is never promoted to an outline.
  for (std::size_t r = 0; r < poly.size(); ++r) {
    if (poly[r].empty()) continue;
    out += r == 0 ? "<outerBoundaryIs>" : "<innerBoundaryIs>";
    out += "<LinearRing><coordinates>" + ring_coordinates(poly[r], proj) + "</coordinates></LinearRing>";
    out += r == 0 ? "</outerBoundaryIs>" : "</innerBoundaryIs>";
  }
  out += "</Polygon>";
}

// One polygon as it is, several in a MultiGeometry.
void write_polygons(std::string& out, const std::vector<const PlanePolygon*>& polys, const Projector& proj) {
  if (polys.empty()) return;
  if (polys.size() > 1) out += "<MultiGeometry>";
  for (const auto* p : polys) write_polygon(out, *p, proj);
  if (polys.size() > 1) out += "</MultiGeometry>";
}

// Route order: events with a trigger number by number, then those with only a time by time,
// then the rest as given. Every positioned event carries its trigger number, so this is a
// stable sort by number.
std::vector<const EventSolution*> route_order(const std::vector<EventSolution>& events) {
  // The pointers refer to the caller's vector, which must stay alive and unchanged while the
  // result is in use.
  std::vector<const EventSolution*> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const EventSolution* a, const EventSolution* b) { return a->seq < b->seq; });
  return out;
}

std::string ha_text(double m2) { return fmt::format("{:.2f}", m2 / 10000.0); }

// Leaves the Style element open: the caller adds a PolyStyle where it needs one and then the
// closing tag.
void open_style_line(std::string& out, const std::string& id, const std::string& color, const char* width) {
  out += "<Style id=\"" + id + "\"><LineStyle><color>" + color + "</color><width>" + width + "</width></LineStyle>";
}

}  // namespace

// KML puts alpha first and then blue, green, red, so the pairs are taken from the back: "#0d9488"
// with alpha "ff" gives "ff88940d". Other input keeps the given alpha and gets grey, so a bad
// colour does not stop the export.
std::string _kml_color_from_hex(std::string_view hex, std::string_view alpha) {
  if (hex.size() == 7 && hex[0] == '#' &&
      std::all_of(hex.begin() + 1, hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    std::string out(alpha);
    out.append(hex.substr(5, 2)).append(hex.substr(3, 2)).append(hex.substr(1, 2));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  return std::string(alpha) + "808080";
}

std::string kml_document(std::span<const KmlFlight> flights, std::string_view file_name, const Translator& tr,
                         const std::optional<FootprintMap>& footprints) {
  const Projector proj(flights);

  // The footprint path needs circles for every flight that has events.
  bool use_footprints = footprints.has_value();
  if (use_footprints) {
    // One flight with events but no circles switches the whole document to the position path, so
    // the two methods are not mixed in one total. With circles for two of three such flights, the
    // positions serve all three.
    for (const auto& f : flights) {
      if (f.events.empty()) continue;
      const auto it = footprints->find(f.name);
      if (it == footprints->end() || it->second.empty()) {
        use_footprints = false;
        break;
      }
    }
  }
  std::vector<CoverageArea> areas;
  if (use_footprints) {
    std::vector<PlaneCircle> circles;
    // A flight without events was passed over by the check above, yet its circles still count here
    // if the map has some.
    for (const auto& f : flights) {
      const auto it = footprints->find(f.name);
      if (it == footprints->end()) continue;
      for (const auto& c : it->second) {
        PlaneCircle pc{proj.forward(c.lat, c.lon), c.radius_m, {}};
        for (const auto& [lat, lon] : c.outline) pc.outline.push_back(proj.forward(lat, lon));
        circles.push_back(std::move(pc));
      }
    }
    areas = footprint_cluster_areas(circles);
  } else {
    std::vector<std::vector<SeqPoint>> solved;
    // Adds a list for each flight, even when it stays empty, so points of different flights remain
    // apart. Unsolved events are left out, as their positions would distort the hull.
    for (const auto& f : flights) {
      auto& pts = solved.emplace_back();
      for (const auto& e : f.events) {
        if (e.status != SolutionStatus::NONE) pts.push_back({proj.forward(e.lat, e.lon), e.seq});
      }
    }
    areas = position_cluster_areas(solved);
  }
  // The total is summed before rounding, so it can differ from the sum of the printed sub-areas:
  // two areas of 1.004 ha print as "1.00" each, and the total as "2.01".
  double total_m2 = 0.0;
  for (const auto& a : areas) total_m2 += a.area_m2;
  const TrParams totals{{"ha", ha_text(total_m2)}, {"n", static_cast<std::int64_t>(areas.size())}};

  std::string out;
  out.reserve(4096 + 512 * flights.size() + 600 * areas.size());
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n";
  out += "<name>" + esc(tr.tr("kml.doc_name", {{"name", std::string(file_name)}})) + "</name>\n";
  out += "<description>" + esc(tr.tr("kml.doc_desc")) + "</description>\n";

  // Styles.
  open_style_line(out, "areaOverall", "ff000000", "2.5");
  // Colours are in KML order, alpha first: 59 hex is about 35 percent opacity, so the imagery
  // below stays visible.
  out += "<PolyStyle><color>5900ff00</color><fill>1</fill><outline>1</outline></PolyStyle></Style>\n";
  open_style_line(out, "areaSub", "ffffffff", "1.5");
  out += "<PolyStyle><color>40ff00ff</color><fill>1</fill><outline>1</outline></PolyStyle></Style>\n";
  // The id uses the index in flights, not the name, so equal or unusual flight names cannot clash
  // or break the reference. The route loop must count the same way.
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const std::string& c = flights[i].color.empty() ? std::string(DEFAULT_ROUTE_COLOR) : flights[i].color;
    open_style_line(out, fmt::format("route{}", i), _kml_color_from_hex(c, "ff"), "3.0");
    out += "</Style>\n";
  }
  for (const auto& s : CAM_STYLES) {
    // The label scale of 0 keeps the placemark names from being drawn beside the icons; they still
    // show in the viewer's list and balloon.
    out += fmt::format(
        "<Style id=\"cam_{}\"><IconStyle><color>{}</color><scale>0.55</scale><Icon><href>{}</href></Icon></IconStyle>"
        "<LabelStyle><scale>0</scale></LabelStyle></Style>\n",
        to_string(s.status), _kml_color_from_hex(s.color, "ff"), KML_ICON_HREF);
  }

  // Coverage.
  out += "<Folder>\n<name>" + esc(tr.tr("kml.folder_coverage")) + "</name>\n";
  out += "<Placemark>\n<name>" +
         esc(tr.tr(use_footprints ? "kml.coverage_name_fp" : "kml.coverage_name", totals)) + "</name>\n";
  out += "<description>" + esc(tr.tr(use_footprints ? "kml.coverage_desc_fp" : "kml.coverage_desc", totals)) +
         "</description>\n<styleUrl>#areaOverall</styleUrl>\n";
  if (!areas.empty()) {
    out += "<MultiGeometry>";
    for (const auto& a : areas) {
      for (const auto& p : a.polygons) write_polygon(out, p, proj);
    }
    out += "</MultiGeometry>\n";
  }
  out += "</Placemark>\n";
  // With a single area the sub-area would merely repeat the overall shape, so the folder is left
  // out.
  if (areas.size() > 1) {
    out += "<Folder>\n<name>" + esc(tr.tr("kml.folder_subareas")) + "</name>\n";
    for (std::size_t i = 0; i < areas.size(); ++i) {
      const std::string ha = ha_text(areas[i].area_m2);
      out += "<Placemark>\n<name>" +
             esc(tr.tr("kml.subarea_name", {{"i", static_cast<std::int64_t>(i + 1)}, {"ha", ha}})) + "</name>\n";
      out += "<description>" + esc(tr.tr("kml.subarea_desc", {{"ha", ha}})) +
             "</description>\n<styleUrl>#areaSub</styleUrl>\n";
      std::vector<const PlanePolygon*> polys;
      for (const auto& p : areas[i].polygons) polys.push_back(&p);
      write_polygons(out, polys, proj);
      out += "\n</Placemark>\n";
    }
    out += "</Folder>\n";
  }
  out += "</Folder>\n";

  // Routes.
  out += "<Folder>\n<name>" + esc(tr.tr("kml.folder_routes")) + "</name>\n";
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const KmlFlight& f = flights[i];
    // A line needs two points. The skipped flight still uses up its index, so the later routes
    // keep pointing at their own style.
    if (f.events.size() < 2) continue;
    out += "<Placemark>\n<name>" + esc(f.name) + "</name>\n";
    // The flight name is escaped inside the text, which is then written as it is.
    out += "<description>" + tr.tr("kml.route_desc", {{"name", esc(f.name)}}) + "</description>\n";
    out += fmt::format("<styleUrl>#route{}</styleUrl>\n", i);
    out += "<LineString><tessellate>1</tessellate><altitudeMode>clampToGround</altitudeMode><coordinates>";
    bool first = true;
    for (const EventSolution* e : route_order(f.events)) {
      if (!first) out += ' ';
      first = false;
      fmt::format_to(std::back_inserter(out), "{:.8f},{:.8f},0", e->lon, e->lat);
    }
    out += "</coordinates></LineString>\n</Placemark>\n";
  }
  out += "</Folder>\n";

  // Cameras, hidden by default: thousands of pins would bury the coverage.
  out += "<Folder>\n<name>" + esc(tr.tr("kml.folder_cameras")) + "</name>\n<visibility>0</visibility>\n";
  std::vector<std::string> status_text;
  for (const auto& s : CAM_STYLES) status_text.push_back(tr.tr(s.label_key));
  for (const auto& f : flights) {
    for (const auto& e : f.events) {
      const CamStyle& style = cam_style(e.status);
      // The distance from the start of the table gives the label's index; FLOAT, for example, is
      // entry 1. This works because cam_style returns a reference into CAM_STYLES, not a copy.
      std::string desc = tr.tr("kml.camera_status", {{"status", status_text[static_cast<std::size_t>(&style - CAM_STYLES)]}});
      desc += "\n" + tr.tr("kml.camera_lat", {{"lat", fmt::format("{:.7f}", e.lat)}});
      desc += "\n" + tr.tr("kml.camera_lon", {{"lon", fmt::format("{:.7f}", e.lon)}});
      if (std::isfinite(e.height_ell)) desc += "\n" + tr.tr("kml.camera_height", {{"h", fmt::format("{:.2f}", e.height_ell)}});
      out += "<Placemark>\n<name>" + esc(fmt::format("{} #{}", f.name, e.seq)) + "</name>\n";
      out += "<description>" + esc(desc) + "</description>\n";
      out += fmt::format("<styleUrl>#cam_{}</styleUrl>\n", to_string(style.status));
      out += fmt::format(
          "<Point><altitudeMode>clampToGround</altitudeMode><coordinates>{:.8f},{:.8f},0</coordinates></Point>\n"
          "</Placemark>\n",
          e.lon, e.lat);
    }
  }
  out += "</Folder>\n";
  out += "\n</Document>\n</kml>\n";
  return out;
}

fs::path build_kml(std::span<const KmlFlight> flights, const fs::path& output_dir, std::string_view project_name,
                   const Translator* translator, const std::optional<FootprintMap>& footprints) {
  std::unique_ptr<Translator> own;
  if (!translator) {
    own = std::make_unique<Translator>("tr");
    translator = own.get();
  }
  // The cleaned name serves both the file and the document title, so the two agree.
  const std::string name = file_name_of(project_name);
  const std::string text = kml_document(flights, name, *translator, footprints);

  std::error_code ec;
  // The error code is not examined here: if the folder could not be made, opening the file below
  // fails and throws with its own message.
  fs::create_directories(output_dir, ec);
  // Exclusive creation: a file that appears between choosing the name and opening it is never
  // overwritten; the next free name is taken instead.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = unique_path(output_dir / (name + KML_FILE_SUFFIX));
    // "x" makes fopen fail when the file exists, and "b" keeps the line ends as rendered. If
    // another process takes the name first, errno is EEXIST and the loop asks unique_path again;
    // other errors end the export.
    std::FILE* f = std::fopen(path.string().c_str(), "wbx");
    if (!f) {
      if (errno == EEXIST) continue;
      throw Error(fmt::format("kml: cannot write {}: {}", path.string(), std::generic_category().message(errno)));
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that it runs even after a short write: it flushes the
    // last data, may itself report a full disk, and frees the handle before the incomplete file is
    // removed.
    if (std::fclose(f) != 0 || !ok) {
      fs::remove(path, ec);
      throw Error("kml: cannot write " + path.string());
    }
    logger("report.kml")->info("KML coverage written: {}", path.string());
    return path;
  }
  throw Error("kml: no free file name in " + output_dir.string());
}

}  // namespace trv
