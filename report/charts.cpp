#include "report/charts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "core/constants.h"
#include "core/coords.h"

namespace trv {

namespace {

using detail::_ACCENT;
using detail::_esc;
using detail::_status_color;

constexpr std::string_view kSvgNs = "http://www.w3.org/2000/svg";

template <class... T>
void put(std::string& s, fmt::format_string<T...> f, T&&... args) {
  fmt::format_to(std::back_inserter(s), f, std::forward<T>(args)...);
}

// A coordinate fit for writing: non-finite values (only reachable through overflowing input)
// become 0 and the magnitude is capped far outside any viewBox, so the text stays short.
double coord(double v) {
  if (!std::isfinite(v)) return 0.0;
  return std::clamp(v, -1e7, 1e7);
}

// A number shown as a label: as it is, only a non-finite one (overflowing input) becomes 0.
double label(double v) { return std::isfinite(v) ? v : 0.0; }

// The round step (1, 2 or 5 x 10^n) nearest above `raw`; 1 for a step that is not positive
// and finite.
double round_step(double raw) {
  if (!(raw > 0.0) || !std::isfinite(raw)) return 1.0;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * p >= raw * (1.0 - 1e-9)) return m * p;
  }
  return 10.0 * p;
}

// Decimals that write every multiple of a round step exactly: none from 1 up, one for 0.1 to
// 0.5, two for 0.01 to 0.05, and so on.
int step_decimals(double step) {
  if (!(step > 0.0) || step >= 1.0 - 1e-9) return 0;
  return std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 1, 9);
}

// The multiples of `step` from lo to hi (both inclusive, with a little slack for rounding).
// Empty when the range is not finite or would hold more than 200 labels.
std::vector<double> multiples(double lo, double hi, double step) {
  std::vector<double> out;
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(step > 0.0) || hi < lo) return out;
  const double k0 = std::ceil(lo / step - 1e-6), k1 = std::floor(hi / step + 1e-6);
  if (!(k1 - k0 <= 200.0)) return out;
  // Counted in integers: at magnitudes where k + 1 == k a floating loop would never end.
  const int n = static_cast<int>(k1 - k0);
  for (int i = 0; i <= n; ++i) out.push_back((k0 + i) * step + 0.0);  // + 0.0: no "-0"
  return out;
}

// An axis value written with the decimals of its step.
std::string tick_text(double v, double step) {
  return fmt::format("{:.{}f}", label(v) + 0.0, step_decimals(step));
}

// Opens the root element.
void open_svg(std::string& s, double w, double h, std::string_view cls = "chart", std::string_view width = "100%",
              std::string_view aspect = "xMidYMid meet", std::string_view style = {}) {
  put(s, R"(<svg xmlns="{}" viewBox="0 0 {} {}" width="{}" preserveAspectRatio="{}")", kSvgNs, coord(w), coord(h),
      width, aspect);
  if (!cls.empty()) put(s, R"( class="{}")", cls);
  if (!style.empty()) put(s, R"( style="{}")", style);
  s += '>';
}

// Length in bytes of the well-formed UTF-8 sequence starting at s[i], or 0 when malformed
// (overlong forms, surrogates and code points above U+10FFFF included). Also reports the
// code point.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Number of characters (code points; a malformed byte counts as one).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, utf8_seq(s, i, cp));
  }
  return n;
}

// The first `n` characters of a text, never cutting a character in two.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t cp = 0;
    i += std::max<std::size_t>(1, utf8_seq(s, i, cp));
  }
  return s.substr(0, i);
}

// Approximate advance of one character of class "tick" (10.5 units, digits about 0.6 em), used
// to keep axis labels from running into each other or into the unit word.
constexpr double kTickCharW = 6.3;

// Labels along a horizontal axis: one centred text per value, at its own position, on the
// baseline y; the unit word anchored at its end at unit_x. A label that would reach into the
// unit word is left out, so the unit never reads as part of a number.
template <class XOf>
void axis_labels(std::string& s, std::span<const double> values, double step, XOf x_of, double y, std::string_view unit,
                 double unit_x) {
  const double unit_left = unit_x - kTickCharW * static_cast<double>(char_count(unit)) - 4.0;
  for (double v : values) {
    const std::string text = tick_text(v, step);
    const double x = x_of(v);
    if (x + kTickCharW * static_cast<double>(text.size()) / 2.0 > unit_left) continue;
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="middle">{}</text>)", coord(x), y, text);
  }
}

void unit_text(std::string& s, double x, double y, std::string_view unit) {
  put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="end">{}</text>)", coord(x), y, _esc(unit));
}

// A formatted number kept in place, for comparing what will be written.
struct Num {
  std::array<char, 24> b{};
  std::uint8_t n = 0;
  std::string_view sv() const { return {b.data(), n}; }
  friend bool operator==(const Num& a, const Num& c) { return a.sv() == c.sv(); }
};

Num num1(double v) {
  Num r;
  const auto res = fmt::format_to_n(r.b.data(), r.b.size(), "{:.1f}", coord(v));
  r.n = static_cast<std::uint8_t>(std::min(res.size, r.b.size()));
  return r;
}

// The points of a polyline or polygon, one decimal. Points that do not change the drawing are
// not kept: a repeat of the previous point, and the middle one of three points on one
// horizontal line running in one direction (step-like series such as satellite counts collapse
// to their corners).
class PointList {
 public:
  void clear() { pts_.clear(); }
  bool empty() const { return pts_.empty(); }

  void add(double x, double y) {
    Pt p{x, num1(x), num1(y)};
    if (!pts_.empty()) {
      const Pt& b = pts_.back();
      if (b.xs == p.xs && b.ys == p.ys) return;
      if (pts_.size() >= 2) {
        const Pt& a = pts_[pts_.size() - 2];
        const bool level = a.ys == b.ys && b.ys == p.ys;
        const bool monotonic = (a.x <= b.x && b.x <= p.x) || (a.x >= b.x && b.x >= p.x);
        if (level && monotonic) {
          pts_.back() = p;
          return;
        }
      }
    }
    pts_.push_back(p);
  }

  void write(std::string& s) const {
    for (std::size_t i = 0; i < pts_.size(); ++i) {
      if (i) s += ' ';
      s += pts_[i].xs.sv();
      s += ',';
      s += pts_[i].ys.sv();
    }
  }

 private:
  struct Pt {
    double x;
    Num xs, ys;
  };
  std::vector<Pt> pts_;
};

// Linear time axis of a plot box.
struct TimeAxis {
  double tmin = 0.0, span = 1.0;
  double x0 = 0.0, w = 0.0;
  double x(double t) const { return x0 + (t - tmin) / span * w; }
};

// Time range of the finite times, or none.
std::optional<std::pair<double, double>> time_range(std::span<const double> times) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double t : times) {
    if (!std::isfinite(t)) continue;
    lo = std::min(lo, t);
    hi = std::max(hi, t);
  }
  if (lo > hi) return std::nullopt;
  return std::make_pair(lo, hi);
}

// Time labels under the plot at round minutes (steps of 1, 2 or 5 x 10^n, as many as the
// plot width holds legibly, at most nine), each at its own time, leaving room for the unit
// word at the plot's right end (written by the caller with unit_under).
void time_labels(std::string& s, const TimeAxis& ta, const detail::Axes& ax, std::string_view unit) {
  const double intervals = std::clamp(std::floor(ta.w / 75.0), 2.0, 8.0);
  const double step = round_step(ta.span / intervals);
  axis_labels(s, multiples(ta.tmin, ta.tmin + ta.span, step), step, [&](double t) { return ta.x(t); },
              ax.y0 + ax.h + 16, unit, ax.x0 + ax.w);
}

void unit_under(std::string& s, const detail::Axes& ax, std::string_view unit) {
  unit_text(s, ax.x0 + ax.w, ax.y0 + ax.h + 16, unit);
}

// Value range of a chart and the step of its grid lines.
struct ValueScale {
  double lo = 0.0, hi = 1.0, step = 1.0;
};

// A round step for about five intervals over lo..hi; an end the caller did not fix moves out to
// a multiple of it, so the top and bottom grid lines carry round values too.
ValueScale value_scale(double lo, double hi, bool lo_fixed, bool hi_fixed) {
  ValueScale sc{lo, hi, round_step((hi - lo) / 5.0)};
  if (!lo_fixed) sc.lo = std::floor(lo / sc.step + 1e-9) * sc.step;
  if (!hi_fixed) sc.hi = std::ceil(hi / sc.step - 1e-9) * sc.step;
  if (!std::isfinite(sc.lo) || !std::isfinite(sc.hi) || !(sc.hi > sc.lo)) sc.lo = lo, sc.hi = hi;
  return sc;
}

// A horizontal grid line with its value at every multiple of the step, top value first.
void grid_lines(std::string& s, const detail::Axes& ax, const ValueScale& sc) {
  const std::vector<double> values = multiples(sc.lo, sc.hi, sc.step);
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    const double y = coord(ax.y0 + ax.h - (*it - sc.lo) / (sc.hi - sc.lo) * ax.h);
    put(s, R"(<line class="grid" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", ax.x0, y, ax.x0 + ax.w, y);
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="end">{}</text>)", ax.x0 - 6, y + 3,
        tick_text(*it, sc.step));
  }
}

// An arc of a donut ring from angle a0 to a1 (radians, clockwise from +x in screen terms).
void ring_arc(std::string& s, double c, double r, double a0, double a1, double sweep_deg, std::string_view color,
              double ring_w) {
  put(s,
      R"(<path d="M{:.2f},{:.2f} A{:.1f},{:.1f} 0 {} 1 {:.2f},{:.2f}" fill="none" stroke="{}" stroke-width="{:.1f}"/>)",
      c + r * std::cos(a0), c + r * std::sin(a0), r, r, sweep_deg > 180.0 ? 1 : 0, c + r * std::cos(a1),
      c + r * std::sin(a1), _esc(color), ring_w);
}

void ring_full(std::string& s, double c, double r, std::string_view color, double ring_w) {
  put(s, R"(<circle cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="none" stroke="{}" stroke-width="{:.1f}"/>)", c, c, r,
      _esc(color), ring_w);
}

double status_total(const StatusCounts& c) {
  const double t = static_cast<double>(c.total());
  return t > 0 ? t : 1.0;
}

}  // namespace

LineSeries LineSeries::of(std::span<const double> values, std::string color, std::string label) {
  LineSeries s;
  s.values.assign(values.begin(), values.end());
  s.color = std::move(color);
  s.label = std::move(label);
  return s;
}

namespace detail {

std::string_view _sys_color(char letter, std::string_view fallback) {
  for (std::size_t i = 0; i < _SYS_ORDER.size(); ++i) {
    if (_SYS_ORDER[i] == letter) return _SYS_COLORS[i];
  }
  return fallback;
}

std::string _esc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default:
          // XML allows no other C0 control character, not even as a reference.
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_seq(text, i, cp);
    if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not part of a character
      i += std::max<std::size_t>(len, 1);
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

Axes _axes(double width, double height, double pad_l, double pad_b, double pad_t, double pad_r) {
  Axes a;
  a.x0 = pad_l;
  a.y0 = pad_t;
  a.w = width - pad_l - pad_r;
  a.h = height - pad_t - pad_b;
  put(a.markup, R"(<line class="ax" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", a.x0, a.y0 + a.h, a.x0 + a.w,
      a.y0 + a.h);
  put(a.markup, R"(<line class="ax" x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", a.x0, a.y0, a.x0, a.y0 + a.h);
  return a;
}

std::string _line_chart(std::span<const double> times, std::span<const LineSeries> series, double width,
                        double height, std::optional<double> y0v, std::optional<double> y1v, std::string_view x_unit) {
  if (times.empty() || series.empty()) return {};
  const auto value_at = [&](const LineSeries& se, std::size_t i) -> std::optional<double> {
    if (i >= se.values.size() || !se.values[i] || !std::isfinite(*se.values[i]) || !std::isfinite(times[i])) {
      return std::nullopt;
    }
    return se.values[i];
  };
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  bool any = false;
  for (const auto& se : series) {
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (const auto v = value_at(se, i)) {
        lo = std::min(lo, *v);
        hi = std::max(hi, *v);
        any = true;
      }
    }
  }
  if (!any) return {};
  const auto tr = time_range(times);  // present, since some value has a finite time
  if (y0v && std::isfinite(*y0v)) lo = *y0v;
  if (y1v && std::isfinite(*y1v)) hi = *y1v;
  if (!(hi - lo >= 1e-9)) hi = lo + 1.0;

  const ValueScale sc = value_scale(lo, hi, y0v && std::isfinite(*y0v), y1v && std::isfinite(*y1v));
  lo = sc.lo, hi = sc.hi;

  const Axes ax = _axes(width, height);
  const TimeAxis ta{tr->first, std::max(tr->second - tr->first, 1e-6), ax.x0, ax.w};
  const auto Y = [&](double v) { return ax.y0 + ax.h - (v - lo) / (hi - lo) * ax.h; };

  std::string s;
  s.reserve(1024 + 16 * times.size() * series.size());
  open_svg(s, width, height);
  grid_lines(s, ax, sc);
  s += ax.markup;
  PointList pts;
  for (const auto& se : series) {
    pts.clear();
    for (std::size_t i = 0; i < times.size(); ++i) {
      if (const auto v = value_at(se, i)) pts.add(ta.x(times[i]), Y(*v));
    }
    if (pts.empty()) continue;
    if (se.points) {
      const std::string color = _esc(se.color);
      for (std::size_t i = 0; i < times.size(); ++i) {
        if (const auto v = value_at(se, i)) {
          put(s, R"(<circle cx="{:.1f}" cy="{:.1f}" r="1.9" fill="{}"/>)", coord(ta.x(times[i])), coord(Y(*v)), color);
        }
      }
      continue;
    }
    s += R"(<polyline points=")";
    pts.write(s);
    put(s, R"(" fill="none" stroke="{}" stroke-width="1.6" stroke-linejoin="round"/>)", _esc(se.color));
  }
  time_labels(s, ta, ax, x_unit);
  double x = ax.x0;
  for (const auto& se : series) {
    if (se.label.empty()) continue;
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="9" height="9" rx="2" fill="{}"/>)", x, ax.y0 - 6, _esc(se.color));
    // A halo in the card's colour: a line passing under the legend does not run through it.
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" stroke="#fff" stroke-width="3" paint-order="stroke">{}</text>)",
        x + 13, ax.y0 + 2, _esc(se.label));
    x += 24 + 7.0 * static_cast<double>(char_count(se.label));
  }
  unit_under(s, ax, x_unit);
  s += "</svg>";
  return s;
}

std::string _area_stack(const Diagnostics& d, std::string_view systems, double width, double height,
                        const ChartWords& words) {
  if (d.t_rel.empty()) return {};
  const std::size_t n = d.t_rel.size();
  // Layers: the given letters that have a count series, in report order.
  std::vector<std::pair<char, const std::vector<int>*>> layers;
  bool nonzero = false;
  for (char c : _SYS_ORDER) {
    if (systems.find(c) == std::string_view::npos) continue;
    const auto it = d.nsat_by_sys.find(c);
    if (it == d.nsat_by_sys.end()) continue;
    layers.emplace_back(c, &it->second);
    if (std::any_of(it->second.begin(), it->second.end(), [](int v) { return v != 0; })) nonzero = true;
  }
  if (!nonzero) return {};
  const auto tr = time_range(d.t_rel);
  if (!tr) return {};
  const auto count_at = [](const std::vector<int>& v, std::size_t i) { return i < v.size() ? v[i] : 0; };

  // Cumulative counts per layer; the scale covers the totals and the stack itself.
  std::vector<std::vector<int>> cum(layers.size(), std::vector<int>(n, 0));
  int peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    int run = 0;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      run += count_at(*layers[k].second, i);
      cum[k][i] = run;
    }
    peak = std::max({peak, run, count_at(d.nsat_total, i)});
  }
  if (peak <= 0) peak = 1;
  const double top = 4.0 * std::ceil(peak / 4.0);

  const Axes ax = _axes(width, height);
  const TimeAxis ta{tr->first, std::max(tr->second - tr->first, 1e-6), ax.x0, ax.w};
  const auto Y = [&](double v) { return ax.y0 + ax.h - v / top * ax.h; };
  const auto X = [&](std::size_t i) { return std::isfinite(d.t_rel[i]) ? ta.x(d.t_rel[i]) : ax.x0; };

  std::string s;
  open_svg(s, width, height);
  grid_lines(s, ax, ValueScale{0.0, top, top / 4.0});
  PointList pts;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    pts.clear();
    for (std::size_t i = 0; i < n; ++i) pts.add(X(i), Y(cum[k][i]));
    for (std::size_t i = n; i-- > 0;) pts.add(X(i), Y(k ? cum[k - 1][i] : 0));
    const std::string color = _esc(_sys_color(layers[k].first));
    s += R"(<polygon points=")";
    pts.write(s);
    put(s, R"(" fill="{}" fill-opacity="0.72" stroke="{}" stroke-width="0.5"/>)", color, color);
  }
  s += ax.markup;
  time_labels(s, ta, ax, words.minutes);
  double x = ax.x0;
  for (const auto& layer : layers) {
    const char c = layer.first;
    const std::string_view name = sys_name(c);
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="9" height="9" rx="2" fill="{}"/>)", x, ax.y0 - 6, _sys_color(c));
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}">{}</text>)", x + 13, ax.y0 + 2, _esc(name));
    x += 30 + 6.6 * static_cast<double>(char_count(name));
  }
  unit_under(s, ax, words.minutes);
  s += "</svg>";
  return s;
}

std::string _sat_pie(const Diagnostics& d, double size, const ChartWords& words) {
  std::vector<std::pair<char, double>> means;
  for (char c : _SYS_ORDER) {
    const auto it = d.nsat_by_sys.find(c);
    if (it == d.nsat_by_sys.end() || it->second.empty()) continue;
    const auto& v = it->second;
    if (std::none_of(v.begin(), v.end(), [](int x) { return x != 0; })) continue;
    double sum = 0.0;
    for (int x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    if (mean >= 0.05) means.emplace_back(c, mean);
  }
  if (means.empty()) return {};
  double total = 0.0;
  for (const auto& [c, m] : means) total += m;

  const double c = size / 2, r = 0.34 * size, ring_w = 0.17 * size;
  std::string s;
  open_svg(s, size + 180, size, "chart", "100%", "xMidYMid meet", "max-width:420px");
  double a = -90.0;
  for (const auto& [sys, mean] : means) {
    const double sweep = 360.0 * mean / total;
    const std::string_view color = _sys_color(sys, "#888");
    if (sweep >= 359.9) {
      ring_full(s, c, r, color, ring_w);
    } else {
      ring_arc(s, c, r, a * DEG2RAD, (a + sweep) * DEG2RAD, sweep, color, ring_w);
    }
    const double mid = (a + sweep / 2) * DEG2RAD;
    put(s, R"(<text class="pielab" x="{:.1f}" y="{:.1f}" text-anchor="middle">{:.0f}</text>)", c + r * std::cos(mid),
        c + r * std::sin(mid) + 3, mean);
    a += sweep;
  }
  double y = 16;
  for (const auto& [sys, mean] : means) {
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="11" height="11" rx="3" fill="{}"/>)", size + 8, y - 9,
        _sys_color(sys, "#888"));
    put(s, R"(<text class="lg" x="{:.1f}" y="{:.1f}">{}: {:.1f}</text>)", size + 25, y + 1, _esc(sys_name(sys)), mean);
    y += 22;
  }
  put(s, R"(<text class="big" x="{:.1f}" y="{:.1f}" text-anchor="middle">{:.0f}</text>)", c, c - 3, total);
  put(s, R"(<text class="sub" x="{:.1f}" y="{:.1f}" text-anchor="middle">{}</text>)", c, c + 16, _esc(words.satellites));
  s += "</svg>";
  return s;
}

std::string _snr_color(double snr) {
  if (!(snr > 0.0)) return "#e5e9f0";
  const double x = std::clamp((snr - 22.0) / 24.0, 0.0, 1.0);
  double r = 0, g = 0, b = 0;
  if (x < 0.5) {
    r = 220, g = 60 + 150 * (x / 0.5), b = 40;
  } else {
    r = 220 - 175 * ((x - 0.5) / 0.5), g = 165, b = 60;
  }
  return fmt::format("rgb({},{},{})", static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
}

std::string _snr_heatmap(const Diagnostics& d, double width, int cols, const ChartWords& words) {
  const auto list = d.sat_list();
  if (list.empty() || !(d.mean_snr_overall > 0.0) || cols < 1) return {};
  // The common time axis: the record's duration, or the last sample's end when longer.
  const double step = std::isfinite(d.track_step_min) && d.track_step_min > 0.0 ? d.track_step_min : 0.0;
  double span = std::isfinite(d.duration_min) ? std::max(d.duration_min, 0.0) : 0.0;
  for (const SatStat* st : list) {
    for (const SnrSample& p : st->track) {
      if (std::isfinite(p.t)) span = std::max(span, p.t + step);
    }
  }
  if (!(span > 0.0)) span = std::max(step, 1e-6);
  const double rows_h = 14.0 * static_cast<double>(list.size());
  const double height = 8 + rows_h + 16 + 22;
  const double cw = (width - 108) / cols;
  std::string s;
  open_svg(s, width, height);
  std::vector<double> sum(static_cast<std::size_t>(cols));
  std::vector<int> cnt(static_cast<std::size_t>(cols));
  const auto col_of = [&](double t) {
    const double c = std::floor(t / span * cols);  // NaN when a wild time overflows
    return c > 0.0 ? static_cast<std::size_t>(std::min(c, static_cast<double>(cols - 1))) : std::size_t{0};
  };
  for (std::size_t row = 0; row < list.size(); ++row) {
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(cnt.begin(), cnt.end(), 0);
    for (const SnrSample& p : list[row]->track) {
      if (!(p.snr > 0.0) || !std::isfinite(p.snr) || !std::isfinite(p.t)) continue;
      // The sample stands for its own time up to the next sampling step (the end excluded).
      const std::size_t first = col_of(p.t);
      const std::size_t last = step > 0.0 ? std::max(first, col_of(p.t + step - 1e-9)) : first;
      for (std::size_t col = first; col <= last; ++col) {
        sum[col] += p.snr;
        ++cnt[col];
      }
    }
    const double top = 8 + 14.0 * static_cast<double>(row);
    for (std::size_t col = 0; col < sum.size(); ++col) {
      if (!cnt[col]) continue;
      put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="12.5" fill="{}"/>)",
          96 + static_cast<double>(col) * cw, top, cw + 0.6, _snr_color(sum[col] / cnt[col]));
    }
  }
  for (std::size_t row = 0; row < list.size(); ++row) {
    const double top = 8 + 14.0 * static_cast<double>(row);
    put(s, R"(<text class="tick" x="90" y="{:.0f}" text-anchor="end"><tspan fill="{}">●</tspan> {}</text>)",
        top + 14 * 0.72, _sys_color(list[row]->system(), "#333"), _esc(list[row]->sat));
  }
  for (int i = 0; i < 30; ++i) {
    put(s, R"(<rect x="{}" y="{:.1f}" width="3.2" height="8" fill="{}"/>)", 96 + 3 * i, height - 12,
        _snr_color(22 + 24.0 * i / 29));
  }
  put(s, R"(<text class="tick" x="92" y="{:.1f}" text-anchor="end">SNR</text>)", height - 5);
  put(s, R"(<text class="tick" x="191" y="{:.1f}">{}</text>)", height - 5, _esc(words.strong));
  // The common time axis under the rows: round minutes at their own positions, the unit at the end.
  const double plot_w = cw * cols;
  const double axis_y = 8 + rows_h + 12;
  const double minute_step = round_step(span / std::clamp(std::floor(plot_w / 75.0), 2.0, 8.0));
  axis_labels(s, multiples(0.0, span, minute_step), minute_step, [&](double m) { return 96 + m / span * plot_w; },
              axis_y, words.minutes, 96 + plot_w);
  unit_text(s, 96 + plot_w, axis_y, words.minutes);
  s += "</svg>";
  return s;
}

std::string _skyplot(const Diagnostics& d, double size, const ChartWords& words) {
  const double c = size / 2, R = 0.44 * size;
  std::string dots;
  for (const SatStat* st : d.sat_list()) {
    const auto& smp = st->samples;
    const std::size_t k = std::max<std::size_t>(1, smp.size() / 60);
    for (std::size_t i = 0; i < smp.size(); i += k) {
      const SkySample& p = smp[i];
      // Above 90 degrees or without an azimuth a sample has no place on the plot.
      if (!(p.el > 0.0) || p.el > 90.0 || !std::isfinite(p.az)) continue;
      const double r = (90.0 - p.el) / 90.0 * R, a = p.az * DEG2RAD;
      put(dots, R"(<circle cx="{:.1f}" cy="{:.1f}" r="2.1" fill="{}"/>)", coord(c + r * std::sin(a)),
          coord(c - r * std::cos(a)), _snr_color(p.snr));
    }
  }
  if (dots.empty()) return {};
  std::string s;
  open_svg(s, size, size, "chart sky", fmt::format("{}", coord(size)));
  for (double el : {0.0, 30.0, 60.0}) {
    put(s, R"(<circle class="grid" cx="{:.1f}" cy="{:.1f}" r="{:.1f}" fill="none"/>)", c, c, (90 - el) / 90 * R);
  }
  for (double el : {30.0, 60.0}) {
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}">{:.0f}°</text>)", c + 3, c - (90 - el) / 90 * R + 11, el);
  }
  put(s, R"(<circle class="zen" cx="{:.1f}" cy="{:.1f}" r="2.5"/>)", c, c);
  s += dots;
  put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="middle">{}</text>)", c, c - R - 4, _esc(words.north));
  put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="middle">{}</text>)", c, c + R + 13, _esc(words.south));
  put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}">{}</text>)", c + R + 7, c + 4, _esc(words.east));
  put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="end">{}</text>)", c - R - 7, c + 4, _esc(words.west));
  s += "</svg>";
  return s;
}

std::string _svg_donut(const StatusCounts& counts, const StatusLabels& labels, double size) {
  const double total = status_total(counts);
  const double c = size / 2, r = 0.36 * size, ring_w = 0.15 * size;
  std::string s;
  open_svg(s, size + 250, size, "chart", "100%", "xMidYMid meet", "max-width:520px");
  double a = -90.0;
  for (SolutionStatus st : ALL_STATUSES) {
    const int n = counts[st];
    if (n <= 0) continue;
    const double sweep = 360.0 * n / total;
    if (sweep >= 359.99) {
      ring_full(s, c, r, _status_color(st), ring_w);
    } else {
      ring_arc(s, c, r, a * DEG2RAD, (a + sweep) * DEG2RAD, sweep, _status_color(st), ring_w);
    }
    a += sweep;
  }
  double y = 22;
  for (SolutionStatus st : ALL_STATUSES) {
    const int n = counts[st];
    if (st == SolutionStatus::NONE && n == 0) continue;
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="12" height="12" rx="3" fill="{}"/>)", size + 8, y - 9,
        _status_color(st));
    put(s, R"(<text class="lg" x="{:.1f}" y="{:.1f}">{}: {} ({:.1f}%)</text>)", size + 26, y + 2,
        _esc(labels[static_cast<std::size_t>(rank(st))]), n, 100.0 * n / total);
    y += 24;
  }
  put(s, R"(<text class="big" x="{:.1f}" y="{:.1f}" text-anchor="middle">{:.1f}%</text>)", c, c - 2,
      100.0 * counts[SolutionStatus::FIXED] / total);
  put(s, R"(<text class="sub" x="{:.1f}" y="{:.1f}" text-anchor="middle">{}</text>)", c, c + 18,
      _esc(labels[static_cast<std::size_t>(rank(SolutionStatus::FIXED))]));
  s += "</svg>";
  return s;
}

std::string _svg_timeline(std::span<const FlightReport> flights, double width, double height,
                          const ChartWords& words) {
  std::size_t n = 0;
  double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
  for (const auto& f : flights) {
    for (const auto& e : f.solutions) {
      const double t = e.time.total_seconds();
      if (!std::isfinite(t)) continue;
      t0 = std::min(t0, t);
      t1 = std::max(t1, t);
      ++n;
    }
  }
  if (n == 0) return {};
  const double span = std::max(t1 - t0, 1.0);
  const std::size_t step = std::max<std::size_t>(1, n / 2000);
  const double bar = std::max(width / (static_cast<double>(n) / static_cast<double>(step)), 1.0);
  std::string s;
  s.reserve(64 * (n / step + 4));
  open_svg(s, width, height, "chart", "100%", "none");
  std::size_t k = 0;
  for (const auto& f : flights) {
    for (const auto& e : f.solutions) {
      const double t = e.time.total_seconds();
      if (!std::isfinite(t)) continue;
      if (k++ % step) continue;
      put(s, R"(<rect x="{:.1f}" y="14" width="{:.2f}" height="38" fill="{}"/>)",
          coord((t - t0) / span * (width - 60) + 50), bar, _status_color(e.status));
    }
  }
  // Minutes above the strip at round values, each over its own time, and the unit at the end.
  const double strip_w = width - 60;
  const double span_min = span / 60.0;
  const double minute_step = round_step(span_min / std::clamp(std::floor(strip_w / 75.0), 2.0, 8.0));
  axis_labels(s, multiples(0.0, span_min, minute_step), minute_step,
              [&](double m) { return m / span_min * strip_w + 50; }, 11, words.minutes, width - 10);
  unit_text(s, width - 10, 11, words.minutes);
  s += "</svg>";
  return s;
}

std::string _svg_flight_compare(std::span<const FlightReport> flights, const StatusLabels& labels, double width) {
  if (flights.empty()) return {};
  const double bar_w = width - 180 - 56;
  const double height = static_cast<double>(flights.size()) * 34 + 10 + 22;
  std::string s;
  open_svg(s, width, height);
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const FlightReport& f = flights[i];
    const double y = 10 + 34.0 * static_cast<double>(i);
    const double base = y + 24 * 0.68;
    put(s, R"(<text class="lg" x="0" y="{:.0f}"><tspan fill="{}">●</tspan> {}</text>)", base, _esc(f.color),
        _esc(first_chars(f.name, 24)));
    const double total = status_total(f.counts);
    double x = 180;
    for (SolutionStatus st : ALL_STATUSES) {
      const int n = f.counts[st];
      if (n <= 0) continue;
      const double w = bar_w * n / total;
      put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="24" fill="{}"/>)", x, y, w, _status_color(st));
      x += w;
    }
    put(s, R"(<text class="lg" x="{:.1f}" y="{:.0f}" font-weight="700">{:.0f}%</text>)", 180 + bar_w + 6, base,
        100.0 * f.counts[SolutionStatus::FIXED] / total);
  }
  for (std::size_t i = 0; i < ALL_STATUSES.size(); ++i) {
    const double x = 180 + 118.0 * static_cast<double>(i);
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="10" height="10" rx="2" fill="{}"/>)", x, height - 12,
        _status_color(ALL_STATUSES[i]));
    put(s, R"(<text class="lg" x="{:.1f}" y="{:.1f}">{}</text>)", x + 15, height - 3, _esc(labels[i]));
  }
  s += "</svg>";
  return s;
}

std::string _svg_accuracy_hist(std::span<const EventSolution> events, double width, double height, int bins) {
  if (bins < 1) return {};
  std::vector<double> values;
  for (const auto& e : events) {
    // A negative or non-finite sigma is no accuracy figure.
    const double cm = e.sigma_h * 100.0;
    if (e.status != SolutionStatus::NONE && std::isfinite(cm) && cm >= 0) values.push_back(cm);
  }
  if (values.size() < 3) return {};
  const double vmax = *std::max_element(values.begin(), values.end());
  // Widths that divide both colour thresholds (5 and 20 cm): every bar is of one class.
  double w = 5.0;
  for (double c : {0.5, 1.0, 2.5, 5.0}) {
    if (vmax < c * bins) {
      w = c;
      break;
    }
  }
  // Clamped as a double first: a wild sigma must not overflow the integer cast.
  const int used = static_cast<int>(std::clamp(std::floor(vmax / w) + 1.0, 1.0, static_cast<double>(bins)));
  const bool overflow = vmax >= w * used;
  std::vector<int> count(static_cast<std::size_t>(used), 0);
  for (double v : values) {
    const auto b = static_cast<std::size_t>(std::clamp(std::floor(v / w), 0.0, static_cast<double>(used - 1)));
    ++count[b];
  }
  const double hi = w * used;  // the axis ends at the last bar's upper edge
  const int peak = std::max(1, *std::max_element(count.begin(), count.end()));
  const double pw = width - 56, ph = height - 36, pitch = pw / used;
  std::string s;
  open_svg(s, width, height);
  for (int i = 0; i < used; ++i) {
    const double bh = ph * count[static_cast<std::size_t>(i)] / peak;
    const double lo_edge = i * w;
    const SolutionStatus st = lo_edge < 5 - 1e-9    ? SolutionStatus::FIXED
                              : lo_edge < 20 - 1e-9 ? SolutionStatus::FLOAT
                                                    : SolutionStatus::SINGLE;
    put(s, R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" opacity="0.9"/>)", 44 + i * pitch,
        10 + ph - bh, std::max(pitch - 1.5, 0.5), bh, _status_color(st));
  }
  put(s, R"(<line class="ax" x1="44" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}"/>)", 10 + ph, width - 12, 10 + ph);
  // Centimetres at round values on the bin edges, and the unit at the axis end. A last bar that
  // also holds everything above it says so.
  double step = round_step(hi / std::clamp(std::floor(pw / 75.0), 2.0, 6.0));
  step = std::max(w, std::round(step / w) * w);
  std::vector<double> ticks = multiples(0.0, hi, step);
  if (overflow && !ticks.empty() && ticks.back() >= hi - 1e-9) ticks.pop_back();
  axis_labels(s, ticks, step, [&](double v) { return 44 + v / hi * pw; }, height - 8, "cm", 44 + pw);
  if (overflow) {
    put(s, R"(<text class="tick" x="{:.1f}" y="{:.1f}" text-anchor="middle">≥{}</text>)",
        coord(44 + (used - 1) * pitch + pitch / 2), height - 8 - 12, tick_text(hi - w, w));
  }
  unit_text(s, 44 + pw, height - 8, "cm");
  s += "</svg>";
  return s;
}

std::string _svg_route(std::span<const FlightReport> flights, double size) {
  struct P {
    double lat, lon;  // degrees
  };
  std::vector<std::vector<std::pair<P, SolutionStatus>>> dots(flights.size());
  std::vector<std::optional<P>> bases(flights.size());
  double lat_sum = 0.0, lat_min = std::numeric_limits<double>::infinity(), lon_min = lat_min;
  double lat_max = -lat_min, lon_max = -lat_min;
  std::size_t n = 0;
  const auto take = [&](const P& p) {
    lat_sum += p.lat;
    lat_min = std::min(lat_min, p.lat);
    lat_max = std::max(lat_max, p.lat);
    lon_min = std::min(lon_min, p.lon);
    lon_max = std::max(lon_max, p.lon);
    ++n;
  };
  for (std::size_t i = 0; i < flights.size(); ++i) {
    for (const auto& e : flights[i].events) {
      if (e.status == SolutionStatus::NONE || !std::isfinite(e.lat) || !std::isfinite(e.lon)) continue;
      dots[i].push_back({{e.lat, e.lon}, e.status});
      take({e.lat, e.lon});
    }
    // An unknown base (the zero vector) would sit at the earth's centre: no marker for it.
    if (flights[i].base_ecef.allFinite() && flights[i].base_ecef.norm() > 1.0) {
      const Geodetic g = ecef_to_geodetic(flights[i].base_ecef);
      if (std::isfinite(g.lat) && std::isfinite(g.lon)) {
        bases[i] = P{g.lat_deg(), g.lon_deg()};
        take(*bases[i]);
      }
    }
  }
  if (n == 0) return {};
  const double cos_c = std::cos(lat_sum / static_cast<double>(n) * DEG2RAD);
  const double span = std::max({(lon_max - lon_min) * cos_c * 111320.0, (lat_max - lat_min) * 110540.0, 10.0});
  const double k = (size - 88) / span;
  const auto X = [&](const P& p) { return coord(44 + (p.lon - lon_min) * cos_c * 111320.0 * k); };
  const auto Y = [&](const P& p) { return coord(size - 44 - (p.lat - lat_min) * 110540.0 * k); };

  std::string s;
  open_svg(s, size, size, "route", "100%", "xMidYMid meet", fmt::format("max-width:{}px", coord(size)));
  put(s, R"(<rect class="routebg" x="0" y="0" width="{}" height="{}" rx="12"/>)", coord(size), coord(size));
  for (const auto& list : dots) {
    for (const auto& [p, st] : list) {
      put(s, R"(<circle cx="{:.1f}" cy="{:.1f}" r="3.1" fill="{}" opacity="0.92"/>)", X(p), Y(p), _status_color(st));
    }
  }
  for (const auto& b : bases) {
    if (!b) continue;
    const double bx = X(*b), by = Y(*b);
    put(s, R"(<path d="M{:.1f},{:.1f} L{:.1f},{:.1f} L{:.1f},{:.1f} Z" fill="{}" stroke="#fff" stroke-width="1.6"/>)",
        bx, by - 13, bx - 8, by + 7, bx + 8, by + 7, _ACCENT);
  }
  // A round length of at most a third of the mapped span.
  const double third = span / 3.0;
  const double p10 = std::pow(10.0, std::floor(std::log10(third)));
  double bar_m = p10;
  for (double m : {5.0, 2.0, 1.0}) {
    if (m * p10 <= third * (1.0 + 1e-9)) {
      bar_m = m * p10;
      break;
    }
  }
  put(s, R"(<line x1="44" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="currentColor" stroke-width="2"/>)", size - 14,
      coord(44 + bar_m * k), size - 14);
  put(s, R"(<text class="tick" x="44" y="{:.1f}">{} m</text>)", size - 20, tick_text(bar_m, bar_m));
  s += "</svg>";
  return s;
}

namespace {

// Colour of a height fraction on the terrain scale blue - green - yellow - red.
std::string terrain_color(double f) {
  if (!(f <= 1.0)) return "#dc2626";
  f = std::max(f, 0.0);
  struct Stop {
    double t;
    double r, g, b;
  };
  static constexpr std::array<Stop, 4> stops = {
      {{0.00, 37, 99, 235}, {0.35, 5, 150, 105}, {0.65, 234, 179, 8}, {1.00, 220, 38, 38}}};
  for (std::size_t k = 1; k < stops.size(); ++k) {
    if (stops[k].t < f) continue;
    const Stop& a = stops[k - 1];
    const Stop& b = stops[k];
    const double u = (f - a.t) / (b.t - a.t);
    // nearbyint: halves to the even neighbour.
    const auto comp = [&](double x, double y) { return static_cast<int>(std::nearbyint(x + (y - x) * u)); };
    return fmt::format("#{:02x}{:02x}{:02x}", comp(a.r, b.r), comp(a.g, b.g), comp(a.b, b.b));
  }
  return "#dc2626";
}

}  // namespace

std::string _terrain_svg(std::span<const double> heights, std::span<const double> lats, std::span<const double> lons,
                         std::string_view lang) {
  // Points with all three values finite.
  struct Pt {
    double x, y, h;
  };
  const std::size_t m = std::min({heights.size(), lats.size(), lons.size()});
  std::vector<std::size_t> idx;
  idx.reserve(m);
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isfinite(heights[i]) && std::isfinite(lats[i]) && std::isfinite(lons[i])) idx.push_back(i);
  }
  const std::size_t n = idx.size();
  if (n < 5) return {};
  double mlat = 0.0, mlon = 0.0;
  for (std::size_t i : idx) {
    mlat += lats[i];
    mlon += lons[i];
  }
  mlat /= static_cast<double>(n);
  mlon /= static_cast<double>(n);
  const double cos_m = std::cos(mlat * DEG2RAD);
  std::vector<Pt> pts;
  pts.reserve(n);
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin, ymin = xmin, ymax = -xmin, hmin = xmin,
         hmax = -xmin;
  for (std::size_t i : idx) {
    const Pt p{(lons[i] - mlon) * cos_m * 111320.0, (lats[i] - mlat) * 110540.0, heights[i]};
    xmin = std::min(xmin, p.x), xmax = std::max(xmax, p.x);
    ymin = std::min(ymin, p.y), ymax = std::max(ymax, p.y);
    hmin = std::min(hmin, p.h), hmax = std::max(hmax, p.h);
    pts.push_back(p);
  }
  const double hr = std::max(hmax - hmin, 1e-6);
  const auto color = [&](double h) { return terrain_color((h - hmin) / hr); };
  const double xext = xmax - xmin, yext = ymax - ymin;
  // A margin inside the frame so that the dots at the extremes stay inside it.
  const double sc = std::min(680.0 / std::max(xext, 1.0), 236.0 / std::max(yext, 1.0));
  const double ox = 10 + (700 - xext * sc) / 2, oy = 28 + (250 - yext * sc) / 2;
  const auto PX = [&](double x) { return coord(ox + (x - xmin) * sc); };
  const auto PY = [&](double y) { return coord(oy + (ymax - y) * sc); };  // north up

  std::string s;
  put(s, R"(<svg xmlns="{}" viewBox="0 0 900 300" style="width:100%;max-width:900px;margin-top:10px" role="img">)",
      kSvgNs);
  put(s, R"(<text x="10" y="18" font-size="14" font-weight="700" fill="#334155">{}</text>)",
      lang == "tr" ? "Yüksekliğe göre renklendirme" : "Colouring by height");
  s += R"(<rect x="10" y="28" width="700" height="250" rx="8" fill="#f1f5f9" stroke="#cbd5e1"/>)";

  // Surface: inverse-distance weighting of a thinned point set onto a grid; drawn only when every
  // node value came out finite.
  {
    const std::size_t step = n < 1000 ? 1 : n / 500;
    std::vector<Pt> used;
    for (std::size_t i = 0; i < n; i += step) used.push_back(pts[i]);
    const int gw = 48;
    const double rows = 48.0 * std::max(yext, 1.0) / std::max(xext, 1.0);
    // Clamped as a double first: extents that overflowed leave no whole number to cut to.
    const int gh = std::isfinite(rows) ? static_cast<int>(std::clamp(rows, 8.0, 48.0)) : 8;
    const double reach = std::max({xext, yext, 1.0}) / 14.0;
    const double soft = (0.15 * reach) * (0.15 * reach);
    const double cell_w = coord(xext * sc / (gw - 1) + 0.6), cell_h = coord(yext * sc / (gh - 1) + 0.6);
    std::string surface;
    bool ok = true;
    for (int r = 0; r < gh && ok; ++r) {
      const double ny = ymin + yext * r / (gh - 1);
      for (int c = 0; c < gw; ++c) {
        const double nx = xmin + xext * c / (gw - 1);
        double wsum = 0.0, whsum = 0.0, dmin = std::numeric_limits<double>::infinity();
        for (const Pt& p : used) {
          const double d2 = (p.x - nx) * (p.x - nx) + (p.y - ny) * (p.y - ny);
          dmin = std::min(dmin, d2);
          const double w = 1.0 / std::pow(d2 + soft, 1.5);
          wsum += w;
          whsum += w * p.h;
        }
        if (dmin > reach * reach) continue;
        const double v = whsum / wsum;
        if (!std::isfinite(v)) {
          ok = false;
          break;
        }
        put(surface, R"(<rect x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="{}" opacity=".55"/>)",
            PX(nx) - cell_w / 2, PY(ny) - cell_h / 2, cell_w, cell_h, color(v));
      }
    }
    // The cells around the edge nodes reach half a cell beyond the points: the nested svg
    // (its own viewport, clipped) keeps them inside the frame.
    if (ok) {
      s += R"(<svg x="10" y="28" width="700" height="250" viewBox="10 28 700 250">)";
      s += surface;
      s += "</svg>";
    }
  }
  const std::size_t dot_step = std::max<std::size_t>(1, n / 600);
  for (std::size_t i = 0; i < n; i += dot_step) {
    put(s, R"(<circle cx="{:.1f}" cy="{:.1f}" r="2.2" fill="{}" stroke="#ffffff" stroke-width=".5"/>)", PX(pts[i].x),
        PY(pts[i].y), color(pts[i].h));
  }
  for (int i = 0; i < 20; ++i) {
    put(s, R"(<rect x="740" y="{:.1f}" width="12" height="{:.1f}" fill="{}"/>)", 28 + 250 - (i + 1) * 250.0 / 20,
        250.0 / 20 + 0.5, color(hmin + hr * (i + 0.5) / 20));
  }
  put(s, R"(<text x="758" y="37" font-size="13" fill="#475569">{:.0f} m</text>)", label(hmax));
  put(s, R"(<text x="758" y="278" font-size="13" fill="#475569">{:.0f} m</text>)", label(hmin));
  s += "</svg>";
  return s;
}

}  // namespace detail

}  // namespace trv
