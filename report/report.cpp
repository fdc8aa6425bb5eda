/*
 * Builds the survey report as one HTML string and writes it to disk. build_report lets
 * render_report finish the whole page before _write_html opens the target, so an exception while
 * rendering leaves an earlier report untouched. render_report first derives the figures that
 * sections share, then appends the sections in page order. Helpers and sections often open a div
 * or table that a later line closes, so moved code must keep the tags balanced. Catalogue text
 * enters through T, which lets markup pass, and data such as flight names through _esc.
 */
#include "report/report.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <sstream>
#include <system_error>

#include "core/coords.h"
#include "core/data_dir.h"
#include "core/error.h"
#include "core/log.h"
#include "core/version.h"
#include "report/charts.h"
#include "report/diagnostics.h"

namespace trv {
namespace fs = std::filesystem;

namespace detail {

// The sheet goes into the page as a format argument, so its braces are plain text and need no
// doubling. Its class names are used by the markup below, so a rename has to be made on both
// sides.
const std::string_view _CSS =
    ":root{--bg:#eef2f7;--card:#ffffff;--card2:#f5f8fb;--text:#0f2233;--muted:#5a6b7d;--accent:#0d9488;"
    "--accent2:#0f766e;--line:#e2e8f0;--grid:#eef2f7;--shadow:0 1px 3px rgba(15,34,51,.08)}\n"
    "*{box-sizing:border-box}\n"
    "html{scroll-behavior:smooth}\n"
    "body{background:var(--bg);color:var(--text);margin:0;"
    "font-family:-apple-system,'Segoe UI',Roboto,Inter,system-ui,sans-serif;line-height:1.55;"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}\n"
    ".wrap{max-width:1120px;margin:0 auto;padding:26px 20px 60px}\n"
    "header{display:flex;align-items:center;gap:15px;padding:18px 22px;margin-bottom:12px;border-radius:16px;"
    "background:linear-gradient(135deg,#0d9488 0%,#0f766e 100%);color:#fff;box-shadow:var(--shadow)}\n"
    ".logo{width:46px;height:46px;border-radius:11px;background:#fff2;padding:3px}\n"
    "h1{font-size:21px;font-weight:750;letter-spacing:-.2px;margin:0}\n"
    "h1 small{display:block;color:#c9f2ec;font-size:10.5px;letter-spacing:2.4px;font-weight:700}\n"
    "h2{font-size:14px;margin:34px 0 12px;color:var(--accent2);text-transform:uppercase;letter-spacing:1.2px;"
    "font-weight:750;display:flex;align-items:center;gap:8px}\n"
    "h2::before{content:\"\";display:block;width:4px;height:15px;background:var(--accent);border-radius:2px}\n"
    "h3{font-size:13px;margin:4px 0 10px;font-weight:700}\n"
    ".card{background:var(--card);border:1px solid var(--line);border-radius:16px;padding:18px 20px;margin:10px 0;"
    "box-shadow:var(--shadow);overflow:hidden}\n"
    ".card.pad0{padding:14px 16px}\n"
    ".tablewrap{overflow-x:auto}\n"
    "table{border-collapse:collapse;width:100%;font-size:13px}\n"
    "td,th{padding:8px 11px;border-bottom:1px solid var(--line);text-align:left;vertical-align:top;"
    "white-space:nowrap}\n"
    "th{color:var(--muted);font-weight:600;font-size:11px;text-transform:uppercase;letter-spacing:.4px;"
    "white-space:normal}\n"
    "tbody tr:hover{background:rgba(13,148,136,.05)}\n"
    ".kpi{display:grid;grid-template-columns:repeat(4,1fr);gap:12px}\n"
    "@media (max-width:640px){.kpi{grid-template-columns:repeat(2,1fr)}}\n"
    ".kpi .box{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:15px 18px;"
    "box-shadow:var(--shadow)}\n"
    ".kpi .v{font-size:25px;font-weight:800}\n"
    ".kpi .l{color:var(--muted);font-size:11.5px;font-weight:500}\n"
    ".pielab{font-size:10px;fill:#fff;font-weight:700}\n"
    ".wm{position:fixed;inset:0;z-index:-1;pointer-events:none;background-repeat:no-repeat;"
    "background-position:center 40%;background-size:min(60vw,520px);opacity:.06}\n"
    ".chart{display:block;margin:4px 0}\n"
    ".chart .ax{stroke:#cbd5e1;stroke-width:1}\n"
    ".chart .grid{stroke:var(--grid);stroke-width:1}\n"
    ".chart .tick{font-size:10.5px;fill:var(--muted)}\n"
    ".chart .big{font-size:27px;font-weight:800;fill:var(--text)}\n"
    ".chart .sub{font-size:11.5px;fill:var(--muted)}\n"
    ".chart .lg{font-size:11px;fill:var(--muted)}\n"
    ".sky .zen{fill:var(--accent)}\n"
    // A fixed-size block: centred in its card, also where the card takes a whole row (on paper).
    ".chart.sky{margin:4px auto;max-width:100%;height:auto}\n"
    ".route{color:var(--muted)}\n"
    ".routebg{fill:var(--card2);stroke:var(--line)}\n"
    ".grid2{display:grid;grid-template-columns:1fr 1fr;gap:14px}\n"
    "@media (max-width:720px){.grid2{grid-template-columns:1fr}}\n"
    ".chip{display:inline-block;width:11px;height:11px;border-radius:3px;margin-right:7px;vertical-align:middle}\n"
    ".badge{display:inline-block;padding:3px 10px;border-radius:99px;font-size:11.5px;font-weight:700}\n"
    ".muted{color:var(--muted);font-size:12.5px}\n"
    ".note{color:var(--muted);font-size:12.5px;margin-top:8px;line-height:1.6;white-space:pre-line}\n"
    "footer{margin-top:42px;color:var(--muted);font-size:12px;border-top:1px solid var(--line);padding-top:16px}\n"
    "a{color:var(--accent2);text-decoration:none}\n"
    "a:hover{text-decoration:underline}\n"
    "@page{size:A4;margin:10mm}\n"
    "@media print{body{background:#fff}.wrap{max-width:none;padding:0}.card,.card.pad0{padding:12px 14px}"
    ".grid2{grid-template-columns:1fr}.card,.kpi .box{box-shadow:none;break-inside:avoid;"
    "page-break-inside:avoid}h2{break-after:avoid;page-break-after:avoid}"
    // Paper cannot scroll: tables wrap their cells to the page width instead of being cut.
    ".tablewrap{overflow:visible}table{font-size:11.5px}td,th{white-space:normal;padding:6px 7px}"
    "td{overflow-wrap:break-word}}\n";

}  // namespace detail

namespace {

using detail::_esc;

// Chart sizes. A chart scales with its card, so its texts (10.5 units for ticks) render at
// 10 px or more only where the card is about as wide as the chart's drawing box. The narrowest
// place is a full-width card on an A4 page: 190 mm of printable width, about 688 px inside the
// card. Time charts, the status strip, the flight bars and the heat map are therefore drawn 680
// units wide and each take a full row (on a 1300 px screen they grow to about 1040 px). Half a
// row on screen holds about 490 px: the histogram beside the solution donut is drawn to fit.
constexpr double kWideChart = 680;
constexpr double kLineChartH = 150;
constexpr double kHalfChart = 480;
// The status strip ends 52 units down: its card ends with it.
constexpr double kTimelineH = 58;

// Appends formatted text in place, without a temporary string. Braces count as placeholders only
// in the format literal; those inside an argument, such as a flight name or the style sheet, are
// copied as they are.
template <class... T>
void put(std::string& s, fmt::format_string<T...> f, T&&... args) {
  fmt::format_to(std::back_inserter(s), f, std::forward<T>(args)...);
}

// A number fit for a label: non-finite values (overflowing input) show as 0.
double fin(double v) { return std::isfinite(v) ? v : 0.0; }

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Four input bytes need 8 characters, so the buffer has 9; the resize
  // below cuts the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  // The error-code overload turns a missing or unreachable path into an empty result instead of an
  // exception. An existing but empty file gives an empty string, which callers have to test
  // separately.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream os;
  os << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(os).str();
}

// Local date and time as YYYY-MM-DD HH:MM.
std::string local_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  // The two platforms take the arguments in opposite order. Both variants fill a caller-owned
  // struct, unlike plain localtime, which shares a static one.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// Catalogue text for HTML.
std::string T(const Translator& tr, std::string_view key, const TrParams& params = {}) {
  // Markup and entities in the catalogue survive _html_text, so parameters that hold data should
  // be escaped before they come in, as the geoid name is.
  return detail::_html_text(tr.tr(key, params));
}

// Plain texts: the charts escape what they draw.
StatusLabels status_labels(const Translator& tr) {
  // The order must match rank(), which render_report uses to index these labels.
  return {tr.tr("rep.fixed"), tr.tr("rep.float"), tr.tr("rep.single"), tr.tr("rep.none")};
}

double mean_of(const std::vector<int>& v) {
  // An empty series gives 0, which the callers that print a mean treat as "no value" and show as a
  // dash.
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (int x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Values of a series with the "none" sentinel (0 or less) left out of the drawing.
std::vector<std::optional<double>> positive_only(const std::vector<double>& v) {
  std::vector<std::optional<double>> out;
  out.reserve(v.size());
  // Entries stay in place as gaps, so the series keeps its length and stays aligned with the time
  // axis. NaN fails the comparison too and becomes a gap.
  for (double x : v) out.push_back(x > 0 ? std::optional<double>(x) : std::nullopt);
  return out;
}

std::vector<std::optional<double>> as_optional(const std::vector<int>& v) {
  std::vector<std::optional<double>> out;
  out.reserve(v.size());
  // Zero is kept here, unlike in positive_only: a moment with no satellites is a real reading and
  // belongs in the chart.
  for (int x : v) out.push_back(static_cast<double>(x));
  return out;
}

std::string chip(std::string_view color) {
  return fmt::format(R"(<span class="chip" style="background:{}"></span>)", _esc(color));
}

// Value, label and colour are inserted as they are, so the caller must hand over text that is
// ready for HTML. Without a colour the style attribute is omitted and the style sheet decides.
std::string kpi_box(std::string_view value, std::string_view label, std::string_view color = {}) {
  std::string s = R"(<div class="box"><div class="v")";
  if (!color.empty()) put(s, R"( style="color:{}")", color);
  put(s, R"(>{}</div><div class="l">{}</div></div>)", value, label);
  return s;
}

// The headers are written unescaped, and their number must match the cells that the caller adds
// per row. table_close has to follow, as three elements stay open.
void table_open(std::string& s, std::initializer_list<std::string> headers) {
  s += R"(<div class="tablewrap"><table><thead><tr>)";
  for (const auto& h : headers) put(s, "<th>{}</th>", h);
  s += "</tr></thead><tbody>";
}
void table_close(std::string& s) { s += "</tbody></table></div>"; }

// Status counts summed over the flights, total (1 when 0).
double total_of(const StatusCounts& c) { return c.total() > 0 ? static_cast<double>(c.total()) : 1.0; }

// Mean over the flights of a per-flight figure, counting only flights that have one; 0 when
// none has.
template <class Figure>
double mean_over_flights(std::span<const FlightReport> flights, Figure figure) {
  // Flights weigh the same whatever their length: means of 20 and 30 give 25, even if one flight
  // lasted three times as long. A flight without the figure is not counted as 0, which would pull
  // the mean down.
  double sum = 0.0;
  int n = 0;
  for (const auto& f : flights) {
    if (const std::optional<double> v = figure(f)) {
      sum += *v;
      ++n;
    }
  }
  return n ? sum / n : 0.0;
}

// Mean total satellite count of the flights that have a count series.
double mean_satellites(std::span<const FlightReport> flights) {
  return mean_over_flights(flights, [](const FlightReport& f) -> std::optional<double> {
    if (!f.diagnostics || f.diagnostics->nsat_total.empty()) return std::nullopt;
    return mean_of(f.diagnostics->nsat_total);
  });
}

double mean_snr(std::span<const FlightReport> flights) {
  return mean_over_flights(flights, [](const FlightReport& f) -> std::optional<double> {
    // Written as "not greater than 0" so that NaN is rejected together with zero and negative
    // values.
    if (!f.diagnostics || !(f.diagnostics->mean_snr_overall > 0)) return std::nullopt;
    return f.diagnostics->mean_snr_overall;
  });
}

double mean_positive_pdop(std::span<const FlightReport> flights) {
  return mean_over_flights(flights, [](const FlightReport& f) -> std::optional<double> {
    if (!(f.mean_pdop > 0)) return std::nullopt;
    return f.mean_pdop;
  });
}

std::string overall_pdop_text(std::span<const FlightReport> flights, const Translator& tr) {
  const double p = mean_positive_pdop(flights);
  if (!(p > 0)) return "—";
  // The grade comes from the unrounded mean, and a limit belongs to the weaker grade: 1.8 is
  // excellent, 2.0 is good and 5.0 is weak.
  const char* key = p < 2.0 ? "rep.pdop_excellent" : p < 5.0 ? "rep.pdop_good" : "rep.pdop_weak";
  return fmt::format("{:.1f} ({})", fin(p), T(tr, key));
}

// The constellations the solution used, over all flights, in report order; the configured
// letters when no flight has diagnostics.
std::string used_systems_of(std::span<const FlightReport> flights, std::string_view configured) {
  std::string letters;
  bool any = false;
  // The outer loop runs over the report order, so the result is sorted and free of duplicates
  // whichever flight a letter comes from. The inner break stops at the first flight that used the
  // system.
  for (char c : detail::_SYS_ORDER) {
    for (const auto& f : flights) {
      if (!f.diagnostics) continue;
      any = true;
      if (f.diagnostics->used_systems.find(c) != std::string::npos) {
        letters.push_back(c);
        break;
      }
    }
  }
  // The configured letters stand in only when no flight has diagnostics. If diagnostics exist but
  // list no system, the empty result is kept, as the configuration would claim something that was
  // not used.
  return any ? letters : std::string(configured);
}

std::string systems_line(std::string_view systems) {
  std::string out;
  for (char c : systems) {
    if (!out.empty()) out += " + ";
    const auto name = sys_name(c);
    // A letter that sys_name does not know is shown itself, escaped, so it does not vanish from
    // the line.
    out += name.empty() ? _esc(std::string(1, c)) : std::string(name);
  }
  return out;
}

// The satellite comment under the constellation donut: the count judged against what the
// constellations the receiver tracked can give.
std::string satellite_comment(double mean_count, std::string_view used_systems, const Translator& tr) {
  std::string names;
  for (char c : used_systems) names += (names.empty() ? "" : " + ") + std::string(sys_name(c));
  std::string s = T(tr, "rep.sat_comment",
                    {{"n", fmt::format("{:.0f}", fin(mean_count))}, {"k", used_systems.size()}, {"names", names}});
  // The expectation grows with the number of systems, so the same count can be ample for one
  // constellation and low for four.
  const detail::SatExpectation want = detail::_sat_expectation(used_systems.size());
  s += ' ';
  // The higher bar is tested first, and a count that reaches a bar exactly passes it. The two
  // weaker verdicts name the figure that was missed, so the reader sees how far off the count is.
  if (mean_count >= want.solid) {
    s += T(tr, "rep.sat_comment_solid");
  } else if (mean_count >= want.enough) {
    s += T(tr, "rep.sat_comment_enough", {{"solid", fmt::format("{:.0f}", want.solid)}});
  } else {
    s += T(tr, "rep.sat_comment_low", {{"enough", fmt::format("{:.0f}", want.enough)}});
  }
  return s;
}

// Text before the first "—", trimmed.
std::string before_dash(std::string text) {
  // The dash takes several bytes in UTF-8, but the search matches the whole sequence, so no half
  // character is left. "A — B" gives "A"; a text without a dash is only trimmed.
  if (const auto p = text.find("—"); p != std::string::npos) text.resize(p);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

std::string signed2(double v) { return fmt::format("{:+.2f}", fin(v)); }

// A distance for a reader: centimetres below a metre, metres with one decimal below 1 km, then
// kilometres with two, so that 0.99 m and 26 m never read "0.00 km".
std::string distance_text(double m) {
  // The sign is ignored when the unit is chosen, so negative distances read the same way: 0.42
  // gives "42 cm", 26 gives "26.0 m" and 1234 gives "1.23 km".
  m = fin(m);
  if (std::abs(m) < 1.0) return fmt::format("{:.0f} cm", m * 100.0);
  if (std::abs(m) < 1000.0) return fmt::format("{:.1f} m", m);
  return fmt::format("{:.2f} km", m / 1000.0);
}

// Trigger events and photos of a flight: "29 / 7", or "29 / —" when the photos are not known.
std::string events_photos(const FlightReport& f) {
  return fmt::format("{} / {}", f.events.size(), f.photo_count ? std::to_string(*f.photo_count) : std::string("—"));
}

// Distinct bases of the flights: by file name, or by marker name and position when a flight
// has no file. Flights whose base is unknown (no file, zero position) are not listed.
struct BaseRow {
  // Points into the caller's flights, which must outlive the row. The base details are taken from
  // this flight, the first one that uses the base.
  const FlightReport* first = nullptr;
  std::vector<std::string> flights;
};

std::vector<BaseRow> distinct_bases(std::span<const FlightReport> flights) {
  std::vector<BaseRow> rows;
  std::map<std::string, std::size_t> index;
  for (const auto& f : flights) {
    if (f.base_file.empty() && f.base_ecef.isZero()) continue;
    // The prefixes keep a file name from colliding with a marker key. Without a file, the position
    // is compared at four decimals, so tiny numerical differences still count as the same base,
    // while two places under one marker name stay apart.
    const std::string key = !f.base_file.empty()
                                ? "file:" + f.base_file
                                : fmt::format("marker:{}|{:.4f}|{:.4f}|{:.4f}", f.base_marker_name, fin(f.base_ecef.x()),
                                              fin(f.base_ecef.y()), fin(f.base_ecef.z()));
    // The map stores an index instead of a pointer because rows may move in memory as it grows.
    // emplace leaves an existing key alone, so a known base keeps its row and just gains a flight
    // name; rows stay in order of first use.
    auto [it, fresh] = index.emplace(key, rows.size());
    if (fresh) rows.push_back({&f, {}});
    rows[it->second].flights.push_back(f.name);
  }
  return rows;
}

std::string photo_reason_key(std::string_view code) {
  // Codes with and without the prefix lead to the same catalogue key: "photo_x" and "x" both give
  // "photo.x". The 6 is the length of "photo_".
  if (code.starts_with("photo_")) code.remove_prefix(6);
  return "photo." + std::string(code);
}

}  // namespace

namespace detail {

namespace {
// A duration text in the translator's language; Turkish without a translator.
std::string dur_text(const Translator* tr, std::string_view key, const TrParams& params) {
  if (tr) return tr->tr(key, params);
  // Built on the first call without a translator and then reused, so the catalogue is not set up
  // again for each duration.
  static const Translator turkish("tr");
  return turkish.tr(key, params);
}
}  // namespace

std::string _fmt_dur(double minutes, const Translator* tr) {
  // The negated comparison catches NaN along with zero and negative values; the second test
  // catches infinity. They show as a dash, since a duration of 0 here means that none is known.
  if (!(minutes > 0) || !std::isfinite(minutes)) return "—";
  if (minutes >= 60.0) {
    // Rounded to whole minutes before the split, so 119.7 minutes read "2 sa 0 dk", never "1 sa 60 dk".
    const double whole = std::round(std::min(minutes, 1e15));
    // 135.4 minutes are rounded to 135, which gives 2 hours and 15 minutes. The cap above keeps
    // the value in the range where a double still holds whole numbers exactly.
    const double hours = std::floor(whole / 60.0);
    return dur_text(tr, "rep.dur_h_min",
                    {{"h", fmt::format("{:.0f}", hours)}, {"m", fmt::format("{:.0f}", whole - hours * 60.0)}});
  }
  return dur_text(tr, "rep.dur_min", {{"m", fmt::format("{:.1f}", minutes)}});
}

std::string _fmt_dur_s(double seconds, const Translator* tr) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return "—";
  // Under a minute with one decimal: a job of 0.4 s must not read "0 sn". 59.96 s rounds to a
  // minute and is written as one.
  if (const double tenths = std::round(seconds * 10.0) / 10.0; tenths < 60.0) {
    return dur_text(tr, "rep.dur_s", {{"s", fmt::format("{:.1f}", tenths)}});
  }
  // The lower bound of 60 handles values such as 59.96, which the test above rounded up to a
  // minute: they become 1 min 0 s instead of being cut to 59. The upper bound keeps the conversion
  // to an integer defined. Longer times lose their fraction: 125.9 gives 2 min 5 s.
  const auto whole = static_cast<long long>(std::min(std::max(seconds, 60.0), 9.0e15));
  const long long m = whole / 60, s = whole % 60;
  if (m > 0) return dur_text(tr, "rep.dur_min_s", {{"m", std::to_string(m)}, {"s", std::to_string(s)}});
  return dur_text(tr, "rep.dur_s", {{"s", std::to_string(s)}});
}

ChartWords _chart_words(const Translator& tr) {
  // Uses tr.tr and not T, because the charts escape what they draw; text prepared for HTML would
  // be escaped twice.
  ChartWords w;
  w.minutes = tr.tr("chart.minutes");
  w.satellites = tr.tr("chart.satellites");
  w.strong = tr.tr("chart.strong");
  w.north = tr.tr("chart.north");
  w.east = tr.tr("chart.east");
  w.south = tr.tr("chart.south");
  w.west = tr.tr("chart.west");
  return w;
}

SatExpectation _sat_expectation(std::size_t n_systems) {
  // At least one system is assumed, so an empty list still gets sensible limits. Two systems give
  // the pair 10 and 19, three give 14 and 27.
  const double n = static_cast<double>(std::max<std::size_t>(n_systems, 1));
  return {4.0 * n + 2.0, 8.0 * n + 3.0};
}

std::string _logo_data_uri(const fs::path& icon_png) {
  const auto bytes = read_bytes(icon_png);
  // A missing, unreadable or empty icon gives an empty string, and render_report then leaves out
  // both the watermark and the header image.
  if (!bytes || bytes->empty()) return {};
  return "data:image/png;base64," + base64(*bytes);
}

std::string _logo_data_uri() {
  const fs::path p = find_asset_file("icon.png");
  return p.empty() ? std::string{} : _logo_data_uri(p);
}

StatusCounts _counts_total(std::span<const FlightReport> flights) {
  StatusCounts c;
  for (const auto& f : flights) {
    // The 4 is the number of solution statuses; a new status would need this bound raised, or its
    // count would be missing from the totals.
    for (std::size_t k = 0; k < 4; ++k) c.n[k] += f.counts.n[k];
  }
  return c;
}

std::string _html_text(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    // A "<" counts as a tag only when a letter, "/" or "!" follows, so "a < b" is escaped while a
    // bold tag passes. At the end of the text next is NUL, and the sign is escaped. Because tags
    // pass, this function is for catalogue text; data needs _esc.
    if (c == '<' && !(std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!')) {
      out += "&lt;";
    } else if (c == '&') {
      // A reference is "&name;" or "&#...;" with no blank before its semicolon.
      std::size_t j = i + 1;
      while (j < t.size() && j - i < 12 && (std::isalnum(static_cast<unsigned char>(t[j])) || t[j] == '#')) ++j;
      // There must be something between the ampersand and the semicolon, and the scan stops after
      // 11 characters. "R&D" therefore becomes "R&amp;D", while "&nbsp;" is left alone and not
      // escaped twice.
      const bool reference = j > i + 1 && j < t.size() && t[j] == ';';
      out += reference ? "&" : "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<double> _minutes_between(std::string_view a, std::string_view b) {
  // Seconds since 1970 of an ISO 8601 time; the zone suffix is applied.
  auto parse = [](std::string_view s) -> std::optional<double> {
    // Reads exactly n digits at a fixed place and gives nothing when the text is too short or
    // holds another character, so a damaged time is rejected and not half read.
    auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
      if (pos + n > s.size()) return std::nullopt;
      int v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const char c = s[pos + k];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2);
    // The separators can be read without a length check of their own: mi has a value only if the
    // text has at least 16 characters, and the tests before the indexing have already made sure of
    // that.
    if (!y || !mo || !d || !h || !mi || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') ||
        s[13] != ':') {
      return std::nullopt;
    }
    // Must come before the calendar types below. Day 31 passes here for every month; ymd.ok()
    // later rejects dates such as 30 February. Hour 24 is allowed, so "24:00" counts as the start
    // of the next day.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 24 || *mi > 59) return std::nullopt;
    double sec = 0.0;
    std::size_t pos = 16;
    // Seconds are optional, and a fraction is read only after them. pos then stands on the zone
    // suffix or at the end of the text.
    if (pos < s.size() && s[pos] == ':') {
      const auto ss = digits(pos + 1, 2);
      if (!ss) return std::nullopt;
      sec = *ss;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        double scale = 0.1;
        // Adds digit by digit with a shrinking weight: ".25" adds 0.2 and then 0.05.
        for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) sec += (s[pos] - '0') * scale;
      }
    }
    double offset_s = 0.0;
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
      } else if ((s[pos] == '+' || s[pos] == '-')) {
        const auto oh = digits(pos + 1, 2);
        std::optional<int> om = 0;
        // Accepts "+03:00", "+0300" and "+03": the minutes start after the colon if there is one,
        // right after the hours if not, and count as 0 when missing.
        if (pos + 3 < s.size()) om = digits(pos + (s[pos + 3] == ':' ? 4 : 3), 2);
        if (!oh || !om) return std::nullopt;
        // Local time is ahead of UTC by a positive offset, so the offset is subtracted in the end:
        // 12:00+03:00 counts as 09:00 UTC. A time without a suffix keeps offset 0 and is read as
        // UTC.
        offset_s = (s[pos] == '+' ? 1 : -1) * (*oh * 3600.0 + *om * 60.0);
      } else {
        return std::nullopt;
      }
    }
    const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                          std::chrono::day(static_cast<unsigned>(*d))};
    if (!ymd.ok()) return std::nullopt;
    const double days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return days * 86400.0 + *h * 3600.0 + *mi * 60.0 + sec - offset_s;
  };
  const auto ta = parse(a), tb = parse(b);
  if (!ta || !tb) return std::nullopt;
  // The result is negative when b lies before a. From 00:00Z to 03:00Z it is 180; from 00:00Z to
  // 03:00+03:00 it is 0, as both are the same instant.
  return (*tb - *ta) / 60.0;
}

std::string _gnss_section(const FlightReport& f, bool with_heading, const Translator& tr) {
  // A flight without a time series gives no text at all, not even its heading, because the time
  // charts below need t_rel as their axis.
  if (!f.diagnostics || f.diagnostics->t_rel.empty()) return {};
  const Diagnostics& d = *f.diagnostics;
  const auto& t = d.t_rel;
  // Decides three things together: the SNR chart or its "no data" note, the heat map, and the SNR
  // line in the last chart. NaN counts as no SNR.
  const bool has_snr = d.mean_snr_overall > 0;
  const ChartWords words = _chart_words(tr);
  std::string s;
  if (with_heading) put(s, "<h3>{}{}</h3>", chip(f.color), _esc(f.name));

  // Constellations beside the sky plot (both compact), then the time charts on full rows.
  const double mean_count = mean_of(d.nsat_total);
  const std::string sky = _skyplot(d, 380, words);
  std::string sat_card = R"(<div class="card">)";
  put(sat_card, "<h3>{}</h3>", T(tr, "rep.sat_count"));
  put(sat_card, R"(<div style="text-align:center">{}</div>)", _sat_pie(d, 190, words));
  // The note's div stays open here because up to two more lines are added to it; it is closed
  // together with the card before the layout is chosen.
  put(sat_card, R"(<div class="note">{})", satellite_comment(mean_count, d.used_systems, tr));
  // What the positions rest on, per constellation: a system the receivers track but the
  // solution leaves out shows here and not in the tracked counts above.
  if (const auto used = system_sats_stats(f.solutions); !used.empty()) {
    std::string list;
    for (const SystemSatsStats& u : used) {
      if (!list.empty()) list += ", ";
      list += fmt::format("{} {} ({}–{})", sys_name(u.sys), u.median, u.min, u.max);
    }
    put(sat_card, "<br>{}", T(tr, "rep.sats_used", {{"list", list}}));
  }
  // Systems the rover logged that the processing left out (QZSS, SBAS, ... not selected).
  if (!d.unused_sats.empty()) {
    std::string list;
    for (const auto& [letter, n] : d.unused_sats) {
      const auto name = sys_name(letter);
      // A letter without a known name is printed itself, escaped, so a logged system still shows
      // up in the list.
      list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", name.empty() ? _esc(std::string(1, letter)) : std::string(name), n);
    }
    put(sat_card, "<br>{}", T(tr, "rep.systems_unused", {{"list", list}}));
  }
  sat_card += "</div></div>";
  // The two-column grid is used only when there is a sky plot; otherwise the satellite card takes
  // the full row and no empty column is left.
  if (sky.empty()) {
    s += sat_card;
  } else {
    put(s, R"(<div class="grid2">{}<div class="card"><h3>{}</h3><div style="text-align:center">{}</div></div></div>)",
        sat_card, T(tr, "rep.skyplot"), sky);
  }
  s += R"(<div class="card">)";
  put(s, "<h3>{}</h3>", T(tr, "rep.dop_time"));
  {
    // DOP values of 0 or less mean "none" and become gaps, so the lines do not drop to zero where
    // no geometry was available.
    const std::vector<LineSeries> dop = {{positive_only(d.pdop), "#7c3aed", "PDOP"},
                                         {positive_only(d.hdop), "#2563eb", "HDOP"},
                                         {positive_only(d.vdop), "#dc2626", "VDOP"}};
    s += _line_chart(t, dop, kWideChart, kLineChartH, 0.0, std::nullopt, words.minutes);
  }
  s += "</div>";

  // Forward against backward pass: the separation over time, separations between two fixed
  // positions apart from those where a float position took part (those may differ by
  // decimetres without anything being wrong), and the share of the both-fixed epochs that
  // landed on the same position.
  if (f.pass_agreement && f.pass_agreement->epochs > 0) {
    const PassAgreement& pa = *f.pass_agreement;
    s += R"(<div class="card">)";
    put(s, "<h3>{}</h3>", T(tr, "rep.pass_agree_title"));
    if (!pa.t_min.empty()) {
      LineSeries fixed{{}, std::string(_status_color(SolutionStatus::FIXED)), tr.tr("rep.pass_sep_fixed"), true};
      LineSeries mixed{{}, std::string(_status_color(SolutionStatus::FLOAT)), tr.tr("rep.pass_sep_mixed"), true};
      // A flat series at the agreement limit, converted to centimetres like the separations, so it
      // is drawn as a horizontal line. Its "3 cm" label below is fixed text and does not follow
      // PASS_AGREE_M.
      std::vector<double> limit(pa.separation_m.size(), 100.0 * PASS_AGREE_M);
      for (std::size_t i = 0; i < pa.separation_m.size(); ++i) {
        // A flag list shorter than the separations counts as "not both fixed", so missing flags
        // land in the mixed series and not among the better one.
        const bool both_fixed = i < pa.both_fixed_at.size() && pa.both_fixed_at[i] != 0;
        const double cm = 100.0 * pa.separation_m[i];
        // Each separation goes into one series and leaves a gap in the other. Both therefore keep
        // the length of separation_m and can share one time axis: 0.012 m with both fixed gives
        // 1.2 in fixed and a gap in mixed.
        fixed.values.push_back(both_fixed ? std::optional<double>(cm) : std::nullopt);
        mixed.values.push_back(both_fixed ? std::nullopt : std::optional<double>(cm));
      }
      std::vector<LineSeries> sep;
      // A series made up of gaps alone is not handed to the chart. The limit line is added after
      // both, in either case.
      if (std::any_of(fixed.values.begin(), fixed.values.end(), [](const auto& v) { return v.has_value(); })) {
        sep.push_back(std::move(fixed));
      }
      if (std::any_of(mixed.values.begin(), mixed.values.end(), [](const auto& v) { return v.has_value(); })) {
        sep.push_back(std::move(mixed));
      }
      sep.push_back(LineSeries::of(limit, "#94a3b8", "3 cm"));
      s += _line_chart(pa.t_min, sep, kWideChart, kLineChartH, 0.0, std::nullopt, words.minutes);
    }
    // Written even when there is no series to plot, since the counts alone tell how well the
    // passes agree. The second closing div ends the card opened above.
    put(s, R"(<div class="note">{}</div></div>)",
        T(tr, "rep.pass_agree_note",
          {{"pct", fmt::format("{:.1f}", fin(pa.agreeing_of_fixed_pct()))},
           {"agree", pa.agreeing},
           {"epochs", pa.epochs},
           {"both", pa.both_fixed}}));
  }

  // Mean SNR over time, and the completeness line.
  s += R"(<div class="card">)";
  put(s, "<h3>{}</h3>", T(tr, "rep.snr_time"));
  if (has_snr) {
    const std::vector<LineSeries> snr = {
        {positive_only(d.snr_mean), std::string(_ACCENT), before_dash(tr.tr("rep.snr_time"))},
        {positive_only(d.snr_min), "#f59e0b", "min"}};
    s += _line_chart(t, snr, kWideChart, kLineChartH, 0.0, std::nullopt, words.minutes);
  } else {
    put(s, R"(<div class="note">{}</div>)", T(tr, "rep.no_snr"));
  }
  // The completeness line does not depend on SNR, so it also appears under the "no SNR" note. A
  // missing interval is shown as 0.0.
  if (d.completeness_pct) {
    put(s, R"(<div class="note">{}</div>)",
        T(tr, "rep.dq_line",
          {{"pct", fmt::format("{:.1f}", fin(*d.completeness_pct))},
           {"gaps", d.gap_count},
           {"interval", fmt::format("{:.1f}", fin(d.interval_s.value_or(0.0)))}}));
  }
  s += "</div>";

  if (has_snr) {
    const std::string heat = _snr_heatmap(d, kWideChart, 64, words);
    if (!heat.empty()) put(s, R"(<div class="card pad0"><h3>{}</h3>{}</div>)", T(tr, "rep.snr_heatmap"), heat);
  }

  // Satellite table.
  put(s, R"(<div class="card"><h3>{}</h3>)", T(tr, "rep.sat_table"));
  // Seven headers, and a row is put together in two steps, five cells first and two after them. A
  // new column has to be added to both the header list and a row step.
  table_open(s, {"PRN", T(tr, "rep.system"), T(tr, "rep.sat_epochs"), T(tr, "rep.sat_snr"), T(tr, "rep.sat_slips"),
                 T(tr, "rep.sat_maxel"), T(tr, "rep.sat_slant")});
  for (const SatStat* st : d.sat_list()) {
    const char sys = st->system();
    const double slant = st->mean_slant_km();
    // Without a reading (no SNR observable) or without an orbit (no sky sample) the cell says
    // so instead of a 0 that would read as a measurement.
    put(s, R"(<tr><td><span style="color:{}">●</span> {}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>)",
        _sys_color(sys, "#333"), _esc(st->sat), _esc(sys_name(sys)), st->epochs,
        st->snr_n > 0 ? fmt::format("{:.0f}", fin(st->mean_snr())) : std::string("—"), st->slips);
    put(s, "<td>{}</td><td>{}</td></tr>",
        st->samples.empty() ? std::string("—") : fmt::format("{:.0f}°", fin(st->el_max)),
        slant > 0 ? fmt::format("{:.0f}", fin(slant)) : std::string("—"));
  }
  table_close(s);
  s += "</div>";

  // Accuracy beside the signal.
  s += R"(<div class="card">)";
  put(s, "<h3>{}</h3>", T(tr, "rep.diag_title"));
  {
    const std::vector<LineSeries> sig = {LineSeries::of(d.sigma_h, "#dc2626", "σh (cm)")};
    s += _line_chart(t, sig, kWideChart, kLineChartH, 0.0, std::nullopt, words.minutes);
    std::vector<LineSeries> sn;
    if (has_snr) sn.push_back({positive_only(d.snr_mean), std::string(_ACCENT), "SNR"});
    // The satellite counts are there in every case, so this second chart has at least one line
    // even without SNR.
    sn.push_back({as_optional(d.nsat_total), "#2563eb", words.satellites});
    s += _line_chart(t, sn, kWideChart, kLineChartH, 0.0, std::nullopt, words.minutes);
  }
  put(s, R"(<div class="note">{}</div></div>)", T(tr, "rep.diag_note"));
  return s;
}

std::string _env_section(const std::optional<EnvData>& env, const Translator& tr) {
  std::string s;
  put(s, "<h2>{}</h2>", T(tr, "rep.env_title"));
  // The heading is written before this test, so the section is present without data too, and a
  // note says that there is none.
  if (!env || !env->any_available()) {
    put(s, R"(<div class="card"><div class="note">{}</div></div>)", T(tr, "rep.env_none"));
    return s;
  }
  const KpWindow& kp = env->kp;
  const WeatherWindow& w = env->weather;
  std::string grid = R"(<div class="kpi">)";
  if (kp.available && kp.mean) {
    // When no maximum was delivered the mean stands in for it, so the label keeps its form.
    const std::string label =
        fmt::format("{} (max {:.1f})", T(tr, "rep.env_kp_mean"), fin(kp.max.value_or(*kp.mean)));
    grid += kpi_box(fmt::format("{:.1f}", fin(*kp.mean)), label,
                    kp.storm ? _status_color(SolutionStatus::SINGLE) : _ACCENT);
  } else {
    grid += kpi_box("—", T(tr, "rep.env_kp_mean"));
  }
  if (w.available) {
    if (w.wind_mean_ms) {
      std::string label = T(tr, "rep.env_wind_mean");
      if (w.wind_max_ms) label += fmt::format(" (max {:.1f})", fin(*w.wind_max_ms));
      grid += kpi_box(fmt::format("{:.1f}", fin(*w.wind_mean_ms)), label);
    }
    if (w.gust_max_ms) grid += kpi_box(fmt::format("{:.1f}", fin(*w.gust_max_ms)), T(tr, "rep.env_gust_max"));
    // The range needs both ends, so one temperature alone shows no box. The other weather boxes
    // depend on their own value and appear independently.
    if (w.temp_min_c && w.temp_max_c) {
      grid += kpi_box(fmt::format("{:.0f}…{:.0f}°", fin(*w.temp_min_c), fin(*w.temp_max_c)), T(tr, "rep.env_temp"));
    }
    if (w.precip_mm) grid += kpi_box(fmt::format("{:.1f}", fin(*w.precip_mm)), T(tr, "rep.env_precip"));
  }
  grid += "</div>";

  std::string chart;
  if (kp.available && !kp.series.empty()) {
    std::vector<double> times, values;
    for (const auto& v : kp.series) {
      // Times are counted in minutes from the first entry. An entry whose time cannot be read is
      // skipped in both lists, which keeps times and values the same length.
      const auto m = _minutes_between(kp.series.front().time_utc, v.time_utc);
      if (!m) continue;
      times.push_back(*m);
      values.push_back(v.kp);
    }
    const std::vector<LineSeries> line = {LineSeries::of(values, std::string(_ACCENT), "Kp")};
    chart = _line_chart(times, line, kWideChart, kLineChartH, 0.0, std::nullopt, tr.tr("chart.minutes"));
  }

  std::vector<std::string> notes;
  if (kp.available) notes.push_back(T(tr, kp.storm ? "rep.env_kp_storm_note" : "rep.env_kp_ok_note"));
  // Judged by the maximum and not the mean, because a short strong spell can disturb a flight
  // whose average was calm. Exactly 10.0 already brings the note.
  if (w.available && w.wind_max_ms && *w.wind_max_ms >= 10.0) notes.push_back(T(tr, "rep.env_wind_high_note"));

  s += R"(<div class="card">)";
  s += grid;
  s += chart;
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) joined += (joined.empty() ? "" : " ") + n;
    put(s, R"(<div class="note">{}</div>)", joined);
  }
  put(s, R"(<div class="note" style="margin-top:8px">{}</div></div>)", T(tr, "rep.env_source"));
  return s;
}

std::string _lidar_section(std::span<const FlightReport> flights, const Translator& tr) {
  // The rows are collected before the heading is written, so a survey without LiDAR gets no empty
  // section: rows stays empty and the function returns nothing.
  std::string rows;
  for (const auto& f : flights) {
    for (const auto& l : f.lidar) {
      put(rows, R"(<tr><td>{}{}<br><span class="muted">{}</span></td>)", chip(f.color), _esc(f.name), _esc(l.stem));
      if (l.error) {
        // The message spans the five columns after the flight cell, which together make the six of
        // the header. A changed column count must be carried over to this span.
        put(rows, R"(<td colspan="5" style="color:#c62828">{}: {}</td></tr>)", T(tr, "rep.lidar_failed"),
            _esc(*l.error));
        continue;
      }
      const Vec3& sh = l.shift_median_m;
      const Vec3& rr = l.resid_rms_m;
      put(rows, "<td>{}</td><td>{}</td>", l.epochs,
          l.fixed_ratio ? fmt::format("{:.0f}%", fin(*l.fixed_ratio * 100.0)) : std::string("—"));
      // East and north parts are joined into one horizontal length and the vertical part keeps its
      // sign: a shift of 3, 4 and -0.5 m reads "5.00 m / -0.50 m".
      put(rows, "<td>{:.2f} m / {} m</td>", fin(std::hypot(sh.x(), sh.y())), signed2(sh.z()));
      // Residuals are joined in the same way but shown in centimetres: 0.03 and 0.04 m give 5.0
      // cm.
      put(rows, "<td>{:.1f} cm / {:.1f} cm</td>", fin(std::hypot(rr.x(), rr.y()) * 100.0), fin(rr.z() * 100.0));
      put(rows, "<td>{} / {} m</td></tr>", signed2(l.lever_fwd_m), signed2(l.lever_right_m));
    }
  }
  if (rows.empty()) return {};
  std::string s;
  put(s, "<h2>{}</h2>", T(tr, "rep.lidar_title"));
  put(s, R"(<div class="card"><div class="note" style="margin-top:0">{}</div>)", T(tr, "rep.lidar_body"));
  table_open(s, {T(tr, "rep.flight"), T(tr, "rep.lidar_epochs"), T(tr, "rep.fixed") + " %", T(tr, "rep.lidar_shift"),
                 T(tr, "rep.lidar_resid"), T(tr, "rep.lidar_lever")});
  s += rows;
  table_close(s);
  s += "</div>";
  return s;
}

}  // namespace detail

std::string render_report(std::span<const FlightReport> flights, const ReportJob& job, const Translator& tr,
                          const ReportExtras& extras, std::optional<std::string> now_text) {
  using namespace detail;
  const std::string lang = tr.language();

  // Figures computed first.
  const StatusCounts counts = _counts_total(flights);
  // At least 1, so a survey without events shows 0.0% in the boxes below instead of dividing by
  // zero.
  const double total = total_of(counts);
  const StatusLabels labels = status_labels(tr);
  // The events of the flights are pooled, so the precision figures and the histogram weigh
  // exposures, not flights: a flight with 900 photos counts nine times as much as one with 100.
  std::vector<EventSolution> all_events;
  for (const auto& f : flights) all_events.insert(all_events.end(), f.events.begin(), f.events.end());
  const auto [rmse_h, rmse_v] = rmse_estimate(all_events);
  const std::string hist = _svg_accuracy_hist(all_events, kHalfChart);
  const double snr = mean_snr(flights);
  const double sats = mean_satellites(flights);
  const std::string pdop_text = overall_pdop_text(flights, tr);
  const std::string systems = systems_line(used_systems_of(flights, job.engine.systems));
  const ChartWords words = _chart_words(tr);
  // How far the forward and backward passes lie apart where both have a position: the
  // flights' largest median and largest maximum.
  std::optional<std::pair<double, double>> pass_sep;
  for (const auto& f : flights) {
    if (!f.pass_agreement || f.pass_agreement->separation_m.empty()) continue;
    const auto& pa = *f.pass_agreement;
    // The pair is created by the first flight that has separations, so "no data" stays distinct
    // from a separation of zero.
    if (!pass_sep) pass_sep = std::pair{0.0, 0.0};
    // The two maxima are taken independently and may come from different flights: medians of 0.02
    // and 0.05 m with maxima of 0.9 and 0.3 m give the pair 0.05 and 0.9.
    pass_sep->first = std::max(pass_sep->first, fin(pa.separation_median_m));
    pass_sep->second = std::max(pass_sep->second, fin(pa.separation_max_m));
  }
  const std::string geoid_line = extras.tg20_name ? T(tr, "rep.tg20_used", {{"name", _esc(*extras.tg20_name)}})
                                                  : T(tr, "rep.tg20_not_used");
  std::string ratio_chart;
  for (const auto& f : flights) {
    if (!f.diagnostics) continue;
    const auto& r = f.diagnostics->ratio;
    // Looks for the first flight with a positive ratio and stops there, so the method section
    // shows one example curve. Flights whose series holds no positive value would draw nothing
    // useful.
    if (std::none_of(r.begin(), r.end(), [](double x) { return x > 0; })) continue;
    const std::vector<LineSeries> line = {LineSeries::of(r, std::string(_ACCENT), "ratio")};
    ratio_chart =
        _line_chart(f.diagnostics->t_rel, line, kWideChart, kLineChartH, 0.0, std::nullopt, tr.tr("chart.minutes"));
    break;
  }
  // A caller that passes now_text gets a page without the current time in it, which makes the
  // output repeatable. The footer takes its year from the first four characters, so the text
  // should start with the year.
  const std::string generated = now_text ? *now_text : local_now_text();
  const std::string logo = _logo_data_uri();
  const std::string project = _esc(job.project_name);

  std::string s;
  // Set aside in advance because the page grows through many small appends; embedded images can
  // still make it larger.
  s.reserve(256 * 1024);
  // 1. Head.
  put(s, "<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n", _esc(lang));
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  put(s, "<title>{} — {}</title>\n<style>\n{}</style>\n</head>\n<body>\n", T(tr, "rep.title"), project, _CSS);
  // 2. Watermark.
  if (!logo.empty()) put(s, "<div class=\"wm\" style=\"background-image:url('{}')\"></div>\n", logo);
  // 3. Header.
  s += "<div class=\"wrap\">\n<header>";
  if (!logo.empty()) put(s, R"(<img class="logo" src="{}" width="46" height="46" alt="">)", logo);
  put(s, "<h1><small>VELMORA · TREVANA</small>{}</h1>", T(tr, "rep.subtitle"));
  put(s, R"(<div style="margin-left:auto;text-align:right;font-size:12.5px;opacity:.95">{}: <b>{}</b><br>{}: {}</div>)",
      T(tr, "rep.project"), project, T(tr, "rep.generated"), _esc(generated));
  s += "</header>\n";

  // Flights not processed, outputs not written and other problems come first: a reader must
  // not take the report for the whole survey when it is not.
  if (!extras.job_notes.empty()) {
    std::size_t incomplete = 0;
    // One incomplete entry is enough to change the heading from "warnings" to "incomplete". The
    // rows keep the order in which the notes were given.
    for (const auto& n : extras.job_notes) incomplete += n.incomplete ? 1 : 0;
    put(s, "<h2>{}</h2>\n<div class=\"card\" id=\"job-notes\">", T(tr, incomplete ? "rep.job_incomplete" : "rep.job_warnings"));
    table_open(s, {T(tr, "rep.flight"), T(tr, "rep.job_note")});
    for (const auto& n : extras.job_notes) {
      put(s, "<tr class=\"{}\"><td>{}</td><td>{}</td></tr>", n.incomplete ? "note-incomplete" : "note-warning",
          n.flight.empty() ? std::string("—") : _esc(n.flight), T(tr, n.key, to_params(n.params)));
    }
    table_close(s);
    s += "</div>\n";
  }

  // 4. Orthomosaic preview.
  if (extras.preview_path) {
    try {
      // A preview that cannot be read or is empty is passed over without a heading. It is an
      // extra, so an exception on the way is logged and the rest of the report is still made.
      if (const auto jpeg = read_bytes(*extras.preview_path); jpeg && !jpeg->empty()) {
        put(s, "<h2>{}</h2>\n", T(tr, "rep.ortho_preview"));
        put(s,
            R"(<div class="card" style="text-align:center"><img src="data:image/jpeg;base64,{}" alt="" )"
            R"(style="max-width:100%;height:auto;border-radius:8px"><div class="note">{}</div></div>)"
            "\n",
            base64(*jpeg), T(tr, "rep.ortho_preview_note"));
      }
    } catch (const std::exception& e) {
      logger("report")->warn("orthomosaic preview left out: {}", e.what());
    }
  }

  // 5. Solution quality KPIs.
  put(s, "<h2>{}</h2>\n<div class=\"kpi\">", T(tr, "rep.solution_quality"));
  // There is no box for exposures without a solution, so the three shares can add up to less than
  // 100: counts of 90, 5, 3 and 2 give 90.0%, 5.0% and 3.0%.
  for (SolutionStatus st : {SolutionStatus::FIXED, SolutionStatus::FLOAT, SolutionStatus::SINGLE}) {
    const int c = counts[st];
    s += kpi_box(fmt::format("{:.1f}%", 100.0 * c / total),
                 fmt::format("{} — {}", _esc(labels[static_cast<std::size_t>(rank(st))]), c), _status_color(st));
  }
  // The filter's own sigmas: a precision estimate, not an error against known points. Where the
  // two passes lie further apart than these sigmas admit, their separation stands beside them.
  s += kpi_box(fmt::format("{:.1f} cm", fin(rmse_h * 100.0)), T(tr, "rep.precision_h"));
  s += kpi_box(fmt::format("{:.1f} cm", fin(rmse_v * 100.0)), T(tr, "rep.precision_v"));
  // The box appears when the largest median exceeds both the agreement limit and the horizontal
  // precision, compared in metres. With a precision of 0.05 m, a median of 0.04 m adds no box.
  if (pass_sep && pass_sep->first > std::max(PASS_AGREE_M, rmse_h)) {
    s += kpi_box(fmt::format("{} / {}", distance_text(pass_sep->first), distance_text(pass_sep->second)),
                 T(tr, "rep.pass_sep_kpi"), _status_color(SolutionStatus::FLOAT));
  }
  s += kpi_box(snr > 0 ? fmt::format("{:.0f}", fin(snr)) : std::string("—"), T(tr, "rep.kpi_meansnr"));
  s += kpi_box(sats > 0 ? fmt::format("{:.0f}", fin(sats)) : std::string("—"), T(tr, "rep.kpi_sats"));
  s += kpi_box(_fmt_dur_s(extras.duration_s, &tr), T(tr, "rep.duration"));
  s += "</div>\n";

  // 6-7. The solution donut beside the accuracy histogram (both compact), then the status
  // timeline and the flight comparison on a full row, the card as tall as its charts.
  const std::string donut_card = fmt::format(R"(<div class="card">{}</div>)", _svg_donut(counts, labels));
  // Without a histogram the donut card takes the row alone, outside the grid.
  if (hist.empty()) {
    s += donut_card;
  } else {
    put(s, R"(<div class="grid2">{}<div class="card"><h3>{} — {}</h3>{}<div class="note">{}</div></div></div>)",
        donut_card, T(tr, "rep.accuracy_hist"), T(tr, "rep.ppk_quality"), hist, T(tr, "rep.accuracy_hist_note"));
  }
  put(s, R"(<div class="card"><h3>{}</h3>{})", T(tr, "rep.quality_timeline"), _svg_timeline(flights, kWideChart, kTimelineH, words));
  // A comparison needs two flights. The card stays open until after this step, so the bars share
  // it with the timeline.
  if (flights.size() > 1) {
    put(s, R"(<div style="margin-top:10px">{}</div>)", _svg_flight_compare(flights, labels, kWideChart));
  }
  s += "</div>\n";

  // 8. Data assessment.
  put(s, "<h2>{}</h2>\n{}\n", T(tr, "rep.interpret_title"), _interpretations(flights, counts, lang));

  // 9. GNSS quality per flight.
  put(s, "<h2>{}</h2>\n<div class=\"card\"><div class=\"note\" style=\"margin-top:0\">{}</div></div>\n",
      T(tr, "rep.gnss_quality"), T(tr, "rep.gnss_intro"));
  // The flight name heads its section only when there are several flights; with one it would add
  // nothing.
  for (const auto& f : flights) s += _gnss_section(f, flights.size() > 1, tr);
  s += "\n";

  // 10. Environment.
  s += _env_section(extras.env, tr);
  s += "\n";

  // 11. Solution method.
  put(s, "<h2>{}</h2>\n<div class=\"card\"><div class=\"note\" style=\"margin-top:0\">{}</div>", T(tr, "rep.algo_title"),
      T(tr, "rep.algo_body"));
  if (!ratio_chart.empty()) {
    put(s, R"(<h3 style="margin-top:14px">{}</h3>{}<div class="note">{}</div>)", T(tr, "rep.ratio_time"), ratio_chart,
        T(tr, "rep.algo_chart_note"));
  }
  s += "</div>\n";

  // 12. Flights.
  put(s, "<h2>{} ({})</h2>\n<div class=\"card\">", T(tr, "rep.flights_title"), flights.size());
  table_open(s, {T(tr, "rep.flight"), T(tr, "rep.events_photos"), T(tr, "rep.airborne"), T(tr, "rep.mean_agl"),
                 T(tr, "rep.baseline"), T(tr, "rep.fixed") + " %", T(tr, "rep.mean_pdop"), T(tr, "rep.station")});
  for (const auto& f : flights) {
    // The share refers to this flight's own exposures, not to the survey: 45 fixed out of 50 gives
    // 90%. total_of covers a flight without events, which then shows 0%.
    const double fixed_share = 100.0 * f.counts[SolutionStatus::FIXED] / total_of(f.counts);
    put(s, "<tr><td>{}{}</td><td>{}</td><td>{:.1f} {}</td><td>{:.0f} m</td><td>{}</td>", chip(f.color),
        _esc(f.name), events_photos(f), fin(f.airborne_min), T(tr, "rep.minutes"), fin(f.mean_agl),
        distance_text(f.baseline_m));
    put(s, R"(<td style="color:{};font-weight:700">{:.0f}%</td><td>{}</td><td>{}</td></tr>)",
        _status_color(SolutionStatus::FIXED), fixed_share,
        f.mean_pdop > 0 ? fmt::format("{:.1f}", fin(f.mean_pdop)) : std::string("—"),
        f.base_marker_name.empty() ? std::string("—") : _esc(f.base_marker_name));
  }
  table_close(s);
  s += "</div>\n";

  // 13. LiDAR.
  s += _lidar_section(flights, tr);

  // 14. Durations.
  put(s, "<h2>{}</h2>\n<div class=\"card\">", T(tr, "rep.duration_title"));
  table_open(s, {T(tr, "rep.flight"), T(tr, "rep.logging_time"), T(tr, "rep.airborne"), T(tr, "rep.events_photos")});
  for (const auto& f : flights) {
    put(s, "<tr><td>{}{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", chip(f.color), _esc(f.name),
        _fmt_dur(f.logging_min, &tr), _fmt_dur(f.airborne_min, &tr), events_photos(f));
  }
  table_close(s);
  s += "</div>\n";

  // 15. Route map.
  put(s, "<h2>{}</h2>\n<div class=\"card\" style=\"text-align:center\">{}<div class=\"note\">", T(tr, "rep.route_map"),
      _svg_route(flights));
  for (std::size_t i = 0; i < flights.size(); ++i) {
    if (i) s += " · ";
    const std::string color = _esc(flights[i].color);
    // "22" is appended as a hex alpha value to tint the background lightly: "#0d9488" becomes
    // "#0d948822". This needs colours in the six-digit form; a colour name or a short form would
    // give an invalid background.
    put(s, R"(<span class="badge" style="background:{}22;color:{}">{}</span>)", color, color, _esc(flights[i].name));
  }
  put(s, "<br>{}</div></div>\n", T(tr, "rep.route_legend"));

  // 16. Bases.
  put(s, "<h2>{}</h2>\n<div class=\"card\">", T(tr, "rep.base_info"));
  table_open(s, {T(tr, "rep.station"), T(tr, "rep.position_itrf"), T(tr, "rep.h_ell"), T(tr, "rep.h_ortho"),
                 T(tr, "rep.flights_using")});
  // One row per base and not per flight, with the flights that share it listed in the last cell.
  for (const auto& row : distinct_bases(flights)) {
    const FlightReport& b = *row.first;
    const Geodetic g = ecef_to_geodetic(b.base_ecef);
    put(s, "<tr><td><b>{}</b>", b.base_marker_name.empty() ? std::string("—") : _esc(b.base_marker_name));
    if (!b.base_file.empty()) put(s, "<br>📄 {}", _esc(b.base_file));
    put(s, R"(<br><span class="muted">{} {}</span></td>)", _esc(b.base_receiver), _esc(b.base_antenna));
    put(s, "<td>{}<br>{}</td><td>{:.4f} m</td>", _esc(deg_to_dms(fin(g.lat_deg()), "lat")),
        _esc(deg_to_dms(fin(g.lon_deg()), "lon")), fin(g.height));
    if (b.base_ortho) {
      // N is the ellipsoidal height minus the orthometric height, computed from the two values
      // shown: 120.5 and 84.2 give 36.3 m. Without an orthometric height a dash keeps the column
      // in place.
      put(s, R"(<td>{:.4f} m<br><span class="muted">N= {:.4f} m</span></td>)", fin(*b.base_ortho),
          fin(g.height - *b.base_ortho));
    } else {
      s += "<td>—</td>";
    }
    std::string names;
    for (const auto& n : row.flights) names += (names.empty() ? "" : ", ") + _esc(n);
    put(s, "<td>{}</td></tr>", names);
  }
  table_close(s);
  s += "</div>\n";

  // 17. Summary.
  put(s, "<h2>{}</h2>\n<div class=\"card\"><div class=\"tablewrap\"><table><tbody>", T(tr, "rep.summary"));
  // The key is looked up in the catalogue, but the value is inserted as it is, so callers escape
  // whatever comes from data, as is done for the coordinate system text.
  auto summary_row = [&](std::string_view key, const std::string& value) {
    put(s, "<tr><th>{}</th><td>{}</td></tr>", T(tr, key), value);
  };
  summary_row("rep.software", fmt::format("Trevana v{}", PROGRAM_VERSION));
  summary_row("rep.duration", _fmt_dur_s(extras.duration_s, &tr));
  summary_row("rep.systems", systems);
  summary_row("rep.elevation_mask", fmt::format("{:.0f}°", fin(job.engine.elevation_mask_deg)));
  summary_row("rep.ratio_threshold", fmt::format("{:.1f}", fin(job.engine.ratio_threshold)));
  summary_row("rep.tg20_model", geoid_line);
  if (extras.crs_text) summary_row("rep.crs_model", _esc(*extras.crs_text));
  summary_row("rep.mean_pdop", pdop_text);
  summary_row("rep.tagged_photos", std::to_string(extras.tagged_count));
  summary_row("rep.culled_photos", std::to_string(extras.culled_count));
  s += "</tbody></table></div></div>\n";

  // 18. Skipped photos: the table stops at 150 rows, the heading counts them all.
  if (!extras.skipped.empty()) {
    put(s, "<h2>{} ({})</h2>\n<div class=\"card\">", T(tr, "rep.skipped_photos"), extras.skipped.size());
    table_open(s, {T(tr, "rep.photo"), T(tr, "rep.skip_reason")});
    // Limits the size of the page when a large survey has many rejected photos.
    const std::size_t n = std::min<std::size_t>(extras.skipped.size(), 150);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = extras.skipped[i];
      // An unknown code renders as its key, which holds data: escape it then.
      const std::string key = photo_reason_key(p.reason);
      const std::string text = tr.tr(key);
      // An unchanged key means that the catalogue has no entry. A real entry goes through
      // _html_text, so its markup keeps working.
      put(s, "<tr><td>{}</td><td>{}</td></tr>", _esc(p.file_name), text == key ? _esc(text) : _html_text(text));
    }
    table_close(s);
    s += "</div>\n";
  }

  // 19. Footer.
  const std::string site = MAKER_WEBSITE;
  // The visible link text is the address without its scheme and trailing slash, while the link
  // target keeps the full form. MAKER_WEBSITE must contain "//" for the cut to be right.
  std::string site_text = site.substr(site.find("//") + 2);
  if (!site_text.empty() && site_text.back() == '/') site_text.pop_back();
  put(s,
      "<footer style=\"display:flex;flex-wrap:wrap;gap:10px\"><span><b>Trevana</b> v{} — © {} Velmora</span>"
      "<a href=\"{}\">{}</a></footer>\n",
      PROGRAM_VERSION, _esc(generated.substr(0, 4)), site, site_text);
  s += "</div>\n</body>\n</html>\n";
  return s;
}

fs::path build_report(std::span<const FlightReport> flights, const ReportJob& job, const Translator& translator,
                      const fs::path& out_path, const ReportExtras& extras) {
  return detail::_write_html(out_path, render_report(flights, job, translator, extras), "report");
}

namespace detail {

fs::path _write_html(const fs::path& out_path, std::string_view html, std::string_view stage) {
  const std::string name = out_path.string();
  std::error_code ec;
  // A bare file name has no parent path, and there is no folder to create then. An existing folder
  // is not an error and leaves ec clear.
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path(), ec);
  if (ec) throw Error(fmt::format("{}: cannot create the folder of {}: {}", stage, name, ec.message()));
  // An existing file is replaced. Binary mode keeps the line ends as rendered, so the size logged
  // below matches the file on each platform.
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(fmt::format("{}: cannot write {}", stage, name));
  out.write(html.data(), static_cast<std::streamsize>(html.size()));
  // Closed by hand before the check, because the last block may be written only now; leaving it to
  // the destructor would hide a full disk. A failed write also sets the stream state, so one test
  // covers both.
  out.close();
  if (!out) throw Error(fmt::format("{}: writing {} failed", stage, name));
  logger(std::string(stage))->info("{} written: {} ({} bytes)", stage, name, html.size());
  return out_path;
}

}  // namespace detail

}  // namespace trv
