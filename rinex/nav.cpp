#include "rinex/nav.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/error.h"
#include "rinex/header.h"
#include "rinex/line_reader.h"

namespace trv {
namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank_line(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return is_blank_char(c); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank_char(s.back())) s.remove_suffix(1);
  return s;
}

// First non-blank character of a line, 0 when there is none.
char first_nonblank(std::string_view s) {
  for (char c : s) {
    if (!is_blank_char(c)) return c;
  }
  return 0;
}

bool is_system_letter(char c) {
  return c == 'G' || c == 'R' || c == 'E' || c == 'C' || c == 'J' || c == 'S' || c == 'I';
}

// A whole field as one number: optional sign, digits with an optional point and fraction (or
// a point and digits), optional exponent with D, d, E or e. Anything else (including "nan",
// "inf" and values that overflow a double) is not a number.
std::optional<double> parse_field(std::string_view f) {
  f = trim(f);
  if (f.empty() || f.size() > 64) return std::nullopt;
  std::array<char, 64> buf{};
  std::size_t n = 0;
  std::size_t i = 0;
  bool neg = false;
  if (f[i] == '+' || f[i] == '-') {
    neg = f[i] == '-';
    ++i;
  }
  std::size_t digits = 0;
  while (i < f.size() && is_digit(f[i])) buf[n++] = f[i++], ++digits;
  if (i < f.size() && f[i] == '.') {
    buf[n++] = f[i++];
    while (i < f.size() && is_digit(f[i])) buf[n++] = f[i++], ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < f.size() && (f[i] == 'D' || f[i] == 'd' || f[i] == 'E' || f[i] == 'e')) {
    buf[n++] = 'e';
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) buf[n++] = f[i++];
    std::size_t exp_digits = 0;
    while (i < f.size() && is_digit(f[i])) buf[n++] = f[i++], ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != f.size()) return std::nullopt;
  double v = 0.0;
  const auto res = std::from_chars(buf.data(), buf.data() + n, v);
  if (res.ec != std::errc() || res.ptr != buf.data() + n) return std::nullopt;
  return neg ? -v : v;
}

// Reads a run of 1..max_digits digits at s[i]; the run must not be longer.
std::optional<long long> read_int(std::string_view s, std::size_t& i, std::size_t min_digits,
                                  std::size_t max_digits) {
  std::size_t start = i;
  long long v = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (i - start >= max_digits) return std::nullopt;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  if (i - start < min_digits) return std::nullopt;
  return v;
}

bool skip_blanks(std::string_view s, std::size_t& i, bool required) {
  const std::size_t start = i;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return !required || i > start;
}

// ---------------------------------------------------------------------------------------
// Record heads

struct Head {
  SatId sat;
  GPSTime epoch;      // the calendar minute taken as GPS time, plus the seconds
  std::array<double, 3> clock{};  // the first three numbers after the epoch (0 where missing)
};

// The epoch at the start of `rest`: optional blanks, a 2-4 digit year, then month, day, hour,
// minute (1-2 digits) and seconds (1-2 digits, optionally a point and more digits), separated
// by blanks. Returns the time and the index just after the seconds.
std::optional<std::pair<GPSTime, std::size_t>> parse_epoch(std::string_view rest) {
  std::size_t i = 0;
  skip_blanks(rest, i, false);
  const auto year = read_int(rest, i, 2, 4);
  if (!year || !skip_blanks(rest, i, true)) return std::nullopt;
  std::array<long long, 4> f{};  // month, day, hour, minute
  for (auto& v : f) {
    const auto x = read_int(rest, i, 1, 2);
    if (!x || !skip_blanks(rest, i, true)) return std::nullopt;
    v = *x;
  }
  // Seconds: up to two digits, then optionally a point and any digits. No separator is
  // needed after them: version-2 files run the first clock term straight on ("0.0-1.2D-04").
  const std::size_t sec_start = i;
  std::size_t n = 0;
  while (i < rest.size() && is_digit(rest[i]) && n < 2) ++i, ++n;
  if (n == 0) return std::nullopt;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i;
  }
  double sec = 0.0;
  {
    std::string_view sv = rest.substr(sec_start, i - sec_start);
    if (sv.back() == '.') sv.remove_suffix(1);
    const auto res = std::from_chars(sv.data(), sv.data() + sv.size(), sec);
    if (res.ec != std::errc()) return std::nullopt;
  }
  const auto t = detail::_epoch_time(*year, f[0], f[1], f[2], f[3], sec);
  if (!t) return std::nullopt;
  return std::make_pair(*t, i);
}

// A record head, or none. Version-3 heads start with a system letter, an optional blank and a
// digit; version-2 heads carry a two-character number with the file's default system.
std::optional<Head> parse_head(std::string_view line, double version, char default_sys) {
  std::optional<SatId> sat;
  std::string_view rest;
  if (line.size() >= 2 && is_system_letter(line[0]) &&
      (is_digit(line[1]) || (line[1] == ' ' && line.size() >= 3 && is_digit(line[2])))) {
    sat = SatId::parse(line.substr(0, 3), 'G');
    rest = line.size() > 3 ? line.substr(3) : std::string_view{};
  } else if (version > 0.0 && version < 3.0) {
    sat = SatId::parse(line.substr(0, std::min<std::size_t>(2, line.size())), default_sys);
    rest = line.size() > 2 ? line.substr(2) : std::string_view{};
  } else {
    return std::nullopt;
  }
  if (!sat || !sat->valid()) return std::nullopt;
  const auto ep = parse_epoch(rest);
  if (!ep) return std::nullopt;
  Head h;
  h.sat = *sat;
  h.epoch = ep->first;
  const std::vector<double> nums = detail::_floats(rest.substr(ep->second));
  for (std::size_t k = 0; k < 3 && k < nums.size(); ++k) h.clock[k] = nums[k];
  return h;
}

// ---------------------------------------------------------------------------------------
// Continuation values

// Values of one record's continuation lines, in order. Only the first 28 positions are ever
// used by a record rule, so later ones are counted but not kept.
struct Values {
  static constexpr std::size_t kKeep = 32;
  std::array<double, kKeep> v{};
  std::size_t n = 0;

  void push(double x) {
    if (n < kKeep) v[n] = x;
    ++n;
  }
  double at(std::size_t i) const { return i < n && i < kKeep ? v[i] : 0.0; }
};

// Four 19-character fields after the indent; a blank or missing field is 0.0 so that later
// fields keep their places. When a field is not a number (shifted columns, a 3-character
// indent in a version-3 file, run-together values) the line's numbers are taken as the
// tolerant scanner finds them instead, positions then possibly shifting.
void add_continuation(std::string_view raw, std::size_t indent, Values& out, std::string& scratch) {
  std::string_view line = raw;
  if (line.find('\t') != std::string_view::npos) {
    scratch.clear();
    for (char c : raw) {
      if (c == '\t') scratch.append(4, ' ');
      else scratch.push_back(c);
    }
    line = scratch;
  }
  const std::string_view rest = line.size() > indent ? line.substr(indent) : std::string_view{};
  std::array<double, 4> f{};
  bool ok = true;
  for (std::size_t k = 0; k < 4 && ok; ++k) {
    const std::size_t off = k * 19;
    const std::string_view field = off < rest.size() ? rest.substr(off, 19) : std::string_view{};
    if (trim(field).empty()) {
      f[k] = 0.0;
      continue;
    }
    const auto x = parse_field(field);
    if (!x) ok = false;
    else f[k] = *x;
  }
  if (ok) {
    for (double x : f) out.push(x);
    return;
  }
  for (double x : detail::_floats(line)) out.push(x);
}

// ---------------------------------------------------------------------------------------
// Record rules

// Weeks and times beyond these magnitudes cannot be represented by the time arithmetic; such
// values only occur in damaged records.
constexpr double kMaxWeekValue = 1e9;
constexpr double kMaxTimeValue = 1e12;

int checked_week(double w) {
  if (!std::isfinite(w) || std::fabs(w) >= kMaxWeekValue) {
    throw std::runtime_error(fmt::format("week value {} out of range", w));
  }
  return static_cast<int>(std::trunc(w));
}

double checked_time(double t, const char* what) {
  if (!std::isfinite(t) || std::fabs(t) >= kMaxTimeValue) {
    throw std::runtime_error(fmt::format("{} value {} out of range", what, t));
  }
  return t;
}

std::optional<KeplerEphemeris> kepler_rule(const Head& h, const Values& v) {
  if (v.n < 17) return std::nullopt;
  KeplerEphemeris e;
  e.sat = h.sat;
  e.toc = h.epoch;
  e.af0 = h.clock[0];
  e.af1 = h.clock[1];
  e.af2 = h.clock[2];
  e.iode = v.at(0);
  e.crs = v.at(1);
  e.delta_n = v.at(2);
  e.m0 = v.at(3);
  e.cuc = v.at(4);
  e.e = v.at(5);
  e.cus = v.at(6);
  e.sqrt_a = v.at(7);
  e.toe = v.at(8);
  e.cic = v.at(9);
  e.omega0 = v.at(10);
  e.cis = v.at(11);
  e.i0 = v.at(12);
  e.crc = v.at(13);
  e.omega = v.at(14);
  e.omega_dot = v.at(15);
  e.idot = v.at(16);
  e.sv_health = v.at(21);
  e.tgd = v.at(22);
  // A semi-major axis below 1000^2 m is no orbit at all: a garbage record.
  if (!(e.sqrt_a >= 1000.0)) return std::nullopt;
  e.week = checked_week(v.at(18));
  checked_time(e.toe, "toe");

  if (e.sat.sys == SYS_BDS) {
    // BeiDou records are in BDT: week 0 of BDT is GPS week 1356, and BDT = GPST - 14 s.
    e.toe_gps = GPSTime::from_week_tow(e.week + 1356, e.toe + BDT_GPST_OFFSET);
    e.toc = e.toc.add_seconds(BDT_GPST_OFFSET);
    return e;
  }
  // Week roll-over repair: a 10-bit week (or a week written modulo 1024 by old tools) is
  // moved by whole 1024-week cycles to the one nearest the toc week. Ties round to even.
  long long w = e.week;
  const long long toc_week = e.toc.week;
  if (w != 0 && std::llabs(toc_week - w) > 512) {
    w += 1024LL * static_cast<long long>(std::nearbyint(static_cast<double>(toc_week - w) / 1024.0));
  }
  const long long base_week = e.week != 0 ? w : toc_week;
  if (std::llabs(base_week) >= static_cast<long long>(kMaxWeekValue)) {
    throw std::runtime_error(fmt::format("week {} out of range", base_week));
  }
  GPSTime toe_gps = GPSTime::from_week_tow(static_cast<int>(base_week), e.toe);
  if (std::fabs(toe_gps - e.toc) > 302400.0) toe_gps = GPSTime::from_week_tow(e.toc.week, e.toe);
  e.toe_gps = toe_gps;
  return e;
}

std::optional<GlonassEphemeris> state_vector_rule(const Head& h, const Values& v, bool glonass) {
  if (v.n < 11) return std::nullopt;
  GlonassEphemeris g;
  g.sat = h.sat;
  if (glonass) {
    // GLONASS epochs are UTC: move them to GPS time with the leap seconds then in force.
    const int leap = leap_seconds(h.epoch.to_datetime());
    g.toc = h.epoch.add_seconds(leap);
  } else {
    g.toc = h.epoch;
  }
  g.clock_bias = h.clock[0];
  g.gamma_n = h.clock[1];
  g.pos = Vec3(v.at(0), v.at(4), v.at(8)) * 1000.0;
  g.vel = Vec3(v.at(1), v.at(5), v.at(9)) * 1000.0;
  g.acc = Vec3(v.at(2), v.at(6), v.at(10)) * 1000.0;
  g.health = v.at(3);
  // An all-zero position is a satellite that broadcast no orbit; anything outside the band of
  // navigation orbits, or a clock off by a second or more, is a garbled record and would make
  // the orbit integration blow up.
  if (g.pos.isZero()) return std::nullopt;
  const double r = g.pos.norm();
  if (!(r > 1.0e6 && r < 1.0e8) || !(g.vel.norm() < 2.0e4) || !(g.acc.norm() < 1.0) ||
      !(std::fabs(g.clock_bias) < 1.0) || !(std::fabs(g.gamma_n) < 1.0e-6)) {
    throw std::runtime_error("state vector out of range");
  }
  if (glonass) {
    const double fcn = v.at(7);
    if (!std::isfinite(fcn) || std::fabs(fcn) >= 1e6) {
      throw std::runtime_error(fmt::format("frequency channel value {} out of range", fcn));
    }
    g.fcn = static_cast<int>(std::trunc(fcn));
  }
  return g;
}

// Version-4 message types whose orbit lines are not laid out as the legacy records: the
// modernised GPS/QZSS CNAV and CNAV-2 and the BeiDou B-CNAV messages carry a-dot in place of
// the issue of data and the prediction time t_op where the legacy record has toe. Read as
// legacy records they would give orbits referenced to the wrong epoch, so they are passed
// over; the legacy message of the same satellite is always broadcast beside them.
bool is_modernised_message(std::string_view frame) {
  // frame: the text after "EPH": satellite and message type.
  std::size_t i = 0;
  skip_blanks(frame, i, false);
  while (i < frame.size() && !is_blank_char(frame[i])) ++i;  // satellite
  skip_blanks(frame, i, false);
  std::size_t j = i;
  while (j < frame.size() && !is_blank_char(frame[j])) ++j;
  std::string type(frame.substr(i, j - i));
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return type == "CNAV" || type == "CNV1" || type == "CNV2" || type == "CNV3";
}

// ---------------------------------------------------------------------------------------
// The reader

struct Reader {
  Reader(LineReader& l, std::string n) : lines(l), name(std::move(n)) {}
  LineReader& lines;
  std::string name;
  NavData out;
  double version = 3.0;
  char default_sys = 'G';
  std::size_t indent = 4;

  std::size_t line_no = 0;        // lines read after the header (1-based number of the last)
  std::string pending;            // a line read ahead and not yet examined
  bool has_pending = false;
  std::size_t pending_no = 0;
  std::string scratch;

  // The next line to examine (the pending one first), copied into `cur`.
  bool next(std::string& cur, std::size_t& no) {
    if (has_pending) {
      cur.swap(pending);
      no = pending_no;
      has_pending = false;
      return true;
    }
    const auto l = lines.next();
    if (!l) return false;
    cur.assign(*l);
    no = ++line_no;
    return true;
  }

  void push_back(const std::string& line, std::size_t no) {
    pending = line;
    pending_no = no;
    has_pending = true;
  }

  void add_record(const Head& head, const Values& values, std::size_t head_no) {
    try {
      const char s = head.sat.sys;
      if (s == SYS_GLO || s == SYS_SBS) {
        if (auto g = state_vector_rule(head, values, s == SYS_GLO)) out.glonass[g->sat].push_back(*g);
      } else if (s == SYS_GPS || s == SYS_GAL || s == SYS_BDS || s == SYS_QZS || s == SYS_IRN) {
        if (auto e = kepler_rule(head, values)) out.kepler[e->sat].push_back(*e);
      }
    } catch (const std::exception& ex) {
      out.warnings.push_back(fmt::format("{}:{}: {}", name, head_no, ex.what()));
    }
  }

  void run() {
    std::string cur;
    std::size_t no = 0;
    Values values;
    while (next(cur, no)) {
      if (is_blank_line(cur)) continue;
      if (first_nonblank(cur) == '>') {
        // Version-4 framing: "> EPH G01 LNAV", "> STO ...", "> EOP ...", "> ION ...".
        std::string_view frame(cur);
        frame.remove_prefix(frame.find('>') + 1);
        std::size_t i = 0;
        skip_blanks(frame, i, false);
        std::size_t j = i;
        while (j < frame.size() && !is_blank_char(frame[j])) ++j;
        std::string type(frame.substr(i, j - i));
        for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const bool skip = !type.empty() && (type != "EPH" || is_modernised_message(frame.substr(j)));
        if (skip) {
          // Pass over the record's lines up to the next frame line.
          while (next(cur, no)) {
            if (first_nonblank(cur) == '>') {
              push_back(cur, no);
              break;
            }
          }
        }
        continue;
      }
      const auto head = parse_head(cur, version, default_sys);
      if (!head) continue;
      const std::size_t head_no = no;
      const std::size_t max_lines = (head->sat.sys == SYS_GLO || head->sat.sys == SYS_SBS) ? 3 : 7;
      values.n = 0;
      for (std::size_t k = 0; k < max_lines; ++k) {
        if (!next(cur, no)) break;
        if (first_nonblank(cur) == '>' || parse_head(cur, version, default_sys)) {
          push_back(cur, no);
          break;
        }
        add_continuation(cur, indent, values, scratch);
      }
      add_record(*head, values, head_no);
    }
  }
};

NavData read_nav_lines(LineReader& lines, std::string_view name) {
  const RinexHeader hdr = parse_header(lines);
  Reader r{lines, std::string(name)};
  r.out.iono_alpha = hdr.iono_alpha;
  r.out.iono_beta = hdr.iono_beta;
  r.version = hdr.version > 0.0 ? hdr.version : 3.0;
  // Default system of records that carry only a number, by file type.
  const char ft = hdr.file_type.empty() ? 0 : hdr.file_type[0];
  switch (ft) {
    case 'N': r.default_sys = 'G'; break;
    case 'G': r.default_sys = 'R'; break;
    case 'E': r.default_sys = 'E'; break;
    case 'C': r.default_sys = 'C'; break;
    case 'L': r.default_sys = 'E'; break;
    case 'J': r.default_sys = 'J'; break;
    case 'H': r.default_sys = 'S'; break;
    default: r.default_sys = 'G'; break;
  }
  if (r.version < 3.0 && hdr.system.size() == 1) {
    const char s = hdr.system[0];
    if (s == 'G' || s == 'R' || s == 'E' || s == 'C' || s == 'J') r.default_sys = s;
  }
  // Version-2 continuation lines are indented by 3 characters, later versions by 4.
  r.indent = (r.version > 0.0 && r.version < 3.0) ? 3 : 4;
  r.run();
  r.out.sort();
  return std::move(r.out);
}

template <class List>
void stable_sort_by_toc(List& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return (a.toc - b.toc) < 0.0; });
}

}  // namespace

// ---------------------------------------------------------------------------------------
// NavData

void NavData::sort() {
  for (auto& [sat, list] : kepler) stable_sort_by_toc(list);
  for (auto& [sat, list] : glonass) stable_sort_by_toc(list);
}

void NavData::merge(const NavData& other_in) {
  // Merging a pool into itself must not read from the lists it is appending to.
  const NavData copy = &other_in == this ? other_in : NavData{};
  const NavData& other = &other_in == this ? copy : other_in;
  for (const auto& [sat, list] : other.kepler) {
    auto& dst = kepler[sat];
    dst.insert(dst.end(), list.begin(), list.end());
  }
  for (const auto& [sat, list] : other.glonass) {
    auto& dst = glonass[sat];
    dst.insert(dst.end(), list.begin(), list.end());
  }
  if (iono_alpha.empty()) iono_alpha = other.iono_alpha;
  if (iono_beta.empty()) iono_beta = other.iono_beta;
  warnings.insert(warnings.end(), other.warnings.begin(), other.warnings.end());
  sort();
}

std::map<SatId, int> NavData::glonass_fcn_map() const {
  std::map<SatId, int> m;
  for (const auto& [sat, list] : glonass) {
    if (!list.empty()) m[sat] = list.back().fcn;
  }
  return m;
}

std::pair<std::optional<GPSTime>, std::optional<GPSTime>> NavData::time_range() const {
  std::optional<GPSTime> lo, hi;
  auto visit = [&](const GPSTime& t) {
    if (!lo || (t - *lo) < 0.0) lo = t;
    if (!hi || (t - *hi) > 0.0) hi = t;
  };
  for (const auto& [sat, list] : kepler) {
    for (const auto& e : list) visit(e.toc);
  }
  for (const auto& [sat, list] : glonass) {
    for (const auto& e : list) visit(e.toc);
  }
  return {lo, hi};
}

namespace {

// Seconds from `ref` to `t`, formed from the week difference first (see orbits).
double span(const GPSTime& t, const GPSTime& ref) {
  return static_cast<double>(t.week - ref.week) * GPS_SECONDS_PER_WEEK + (t.tow - ref.tow);
}

}  // namespace

const KeplerEphemeris* NavData::select_kepler(const SatId& sat, const GPSTime& t, double max_age) const {
  const auto it = kepler.find(sat);
  if (it == kepler.end()) return nullptr;
  const auto& list = it->second;
  auto search = [&](bool healthy_only) -> const KeplerEphemeris* {
    const KeplerEphemeris* best = nullptr;
    double best_d = 0.0;
    for (const auto& e : list) {
      if (healthy_only && !e.healthy()) continue;
      const double d = std::fabs(span(t, e.toe_gps.value_or(e.toc)));
      if (!(d <= max_age)) continue;
      if (best == nullptr || d <= best_d) {  // on equal distance the later one wins
        best = &e;
        best_d = d;
      }
    }
    return best;
  };
  if (const auto* e = search(true)) return e;
  return search(false);
}

const GlonassEphemeris* NavData::select_glonass(const SatId& sat, const GPSTime& t, double max_age) const {
  const auto it = glonass.find(sat);
  if (it == glonass.end()) return nullptr;
  // SBAS messages are refreshed every few minutes but may be far apart in merged files.
  if (sat.sys == SYS_SBS && max_age < 600.0) max_age = 600.0;
  const GlonassEphemeris* best = nullptr;
  double best_d = 0.0;
  for (const auto& e : it->second) {
    if (!e.healthy()) continue;
    const double d = std::fabs(span(t, e.toc));
    if (!(d <= max_age)) continue;
    if (best == nullptr || d <= best_d) {
      best = &e;
      best_d = d;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------------
// Entry points

NavData read_nav(const std::filesystem::path& path) {
  LineReader lines = LineReader::open_file(path);  // throws trv::Error naming the file
  try {
    NavData nav = read_nav_lines(lines, path.filename().string());
    // A compressed file cut short or damaged: what was read is used, and said.
    for (const InputWarning& w : lines.warnings()) nav.warnings.push_back(w.message);
    return nav;
  } catch (const Error&) {
    throw;
  } catch (const std::exception& ex) {
    throw Error(fmt::format("{}: {}", path.filename().string(), ex.what()));
  }
}

NavData read_nav(std::istream& in, std::string_view name) {
  std::ostringstream ss;
  ss << in.rdbuf();
  LineReader lines = LineReader::from_memory(std::move(ss).str());
  return read_nav_lines(lines, name);
}

NavData read_nav_files(const std::vector<std::filesystem::path>& paths,
                       const std::function<void(std::size_t, std::size_t)>& progress) {
  NavData pool;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (progress) progress(i, paths.size());
    try {
      pool.merge(read_nav(paths[i]));
    } catch (const std::exception& ex) {
      const std::string name = paths[i].filename().string();
      std::string text = ex.what();
      // The error already names the file (by name or full path) when it comes from the reader.
      for (const std::string& prefix : {paths[i].string() + ": ", name + ": "}) {
        if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
      }
      // Kept, not logged: the caller logs the pool's warnings once, with the records' own.
      pool.warnings.push_back(fmt::format("{}: {}", name, text));
    }
  }
  return pool;
}

}  // namespace trv
