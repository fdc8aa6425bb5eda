#include "rinex/header.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/error.h"
#include "rinex/line_reader.h"

namespace trv {
namespace {

constexpr int kMaxHeaderLines = 2000;

// White space as the text layer sees it: ASCII blanks, controls \t..\r and the information
// separators \x1c..\x1f (the same set a whitespace split treats as blanks).
bool is_ws(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_word(char c) {
  // Non-ASCII bytes belong to letters in practice; treat them as word characters.
  return is_digit(c) || (upper(c) >= 'A' && upper(c) <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}
std::string upper_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// Column slices count characters, not bytes: text here is valid UTF-8 (sanitised), so a
// character starts at every byte that is not a continuation byte.
std::size_t char_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == chars) return i;
      ++n;
    }
    ++i;
  }
  return s.size();
}
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
// s[from:to] in characters (Python slice semantics for non-negative bounds).
std::string_view slice(std::string_view s, std::size_t from, std::size_t to = std::string_view::npos) {
  const std::size_t a = char_offset(s, from);
  const std::size_t b = to == std::string_view::npos ? s.size() : char_offset(s, to);
  if (b <= a) return {};
  return s.substr(a, b - a);
}
// The first non-blank character (a whole UTF-8 sequence), upper-cased; empty when none.
std::string first_nonblank_char(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ws(s[i])) ++i;
  if (i == s.size()) return {};
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  std::string out(s.substr(i, j - i));
  out[0] = upper(out[0]);
  return out;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ws(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ws(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Python's int() on a float: truncation; infinity cannot be converted (reported by the
// caller as a header-line failure); out-of-range finite values saturate.
int to_int(double x) {
  if (std::isnan(x)) throw std::runtime_error("cannot convert float NaN to integer");
  if (std::isinf(x)) throw std::runtime_error("cannot convert float infinity to integer");
  x = std::trunc(x);
  if (x >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (x <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(x);
}

// Observation code tokens. Version 3: letter, digit, optional letter or digit.
bool is_v3_code(std::string_view t) {
  if (t.size() < 2 || t.size() > 3) return false;
  if (t[0] < 'A' || t[0] > 'Z' || !is_digit(t[1])) return false;
  return t.size() == 2 || is_digit(t[2]) || (t[2] >= 'A' && t[2] <= 'Z');
}
// Version 2: letter, then a letter or a digit.
bool is_v2_code(std::string_view t) {
  return t.size() == 2 && t[0] >= 'A' && t[0] <= 'Z' && (is_digit(t[1]) || (t[1] >= 'A' && t[1] <= 'Z'));
}

void append_codes(std::vector<std::string>& list, std::string_view text, bool v3) {
  for (std::string_view tok : split_ws(text)) {
    const std::string u = upper_copy(tok);
    if (v3 ? is_v3_code(u) : is_v2_code(u)) list.push_back(u);
  }
}

const std::array<std::string_view, 40> kLabels = {
    "RINEX VERSION / TYPE", "PGM / RUN BY / DATE",  "MARKER NAME",          "MARKER NUMBER",
    "MARKER TYPE",          "OBSERVER / AGENCY",    "REC # / TYPE / VERS",  "ANT # / TYPE",
    "APPROX POSITION XYZ",  "ANTENNA: DELTA H/E/N", "ANTENNA: DELTA X/Y/Z", "SYS / # / OBS TYPES",
    "# / TYPES OF OBSERV",  "WAVELENGTH FACT L1/2", "SIGNAL STRENGTH UNIT", "INTERVAL",
    "TIME OF FIRST OBS",    "TIME OF LAST OBS",     "RCV CLOCK OFFS APPL",  "SYS / DCBS APPLIED",
    "SYS / PCVS APPLIED",   "SYS / SCALE FACTOR",   "SYS / PHASE SHIFT",    "SYS / PHASE SHIFTS",
    "GLONASS SLOT / FRQ #", "GLONASS COD/PHS/BIS",  "LEAP SECONDS",         "# OF SATELLITES",
    "PRN / # OF OBS",       "ION ALPHA",            "ION BETA",             "IONOSPHERIC CORR",
    "TIME SYSTEM CORR",     "DELTA-UTC: A0,A1,T,W", "CORR TO SYSTEM TIME",  "DOI",
    "LICENSE OF USE",       "STATION INFORMATION",  "COMMENT",              "END OF HEADER",
};

// Start of the last match of `label` in `line`, case-insensitive, every blank of the label
// standing for one or more white-space characters (matches taken left to right without
// overlap, as a regular-expression scan would).
std::optional<std::size_t> last_label_match(std::string_view line, std::string_view label) {
  std::optional<std::size_t> last;
  std::size_t p = 0;
  while (p < line.size()) {
    std::size_t i = p;
    std::size_t k = 0;
    bool ok = true;
    while (k < label.size()) {
      if (label[k] == ' ') {
        if (i >= line.size() || !is_ws(line[i])) {
          ok = false;
          break;
        }
        while (i < line.size() && is_ws(line[i])) ++i;
        ++k;
      } else {
        if (i >= line.size() || upper(line[i]) != label[k]) {
          ok = false;
          break;
        }
        ++i;
        ++k;
      }
    }
    if (ok) {
      last = p;
      p = i;
    } else {
      ++p;
    }
  }
  return last;
}

std::string strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

// Days from 1970-01-01 to a proleptic Gregorian date.
long long days_from_civil(long long y, long long m, long long d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}
bool leap_year(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Python-style truncation of a scanned number to a calendar field; none when it is not finite
// or far outside any calendar range.
std::optional<long long> calendar_field(double x) {
  if (!std::isfinite(x) || std::fabs(x) > 1e9) return std::nullopt;
  return static_cast<long long>(std::trunc(x));
}

bool looks_like_data(std::string_view line, double version) {
  std::size_t i = 0;
  while (i < line.size() && is_ws(line[i])) ++i;
  if (i < line.size() && line[i] == '>') return true;  // version-3 epoch header
  if (version > 0.0 && version < 3.0) {
    // A version-2 epoch line: six or more numbers in its first 32 characters.
    return detail::_floats(slice(line, 0, 32)).size() >= 6;
  }
  // A version-3 navigation record: "G01 2024 ..." or "G 1 ...".
  if (line.empty()) return false;
  switch (line[0]) {
    case 'G': case 'R': case 'E': case 'C': case 'J': case 'S': case 'I':
      break;
    default:
      return false;
  }
  if (line.size() >= 2 && is_digit(line[1])) return true;
  return line.size() >= 3 && line[1] == ' ' && is_digit(line[2]);
}

// The first whole word among the time system names in upper-cased text.
std::optional<std::string> find_time_system(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kSystems = {"GPS", "GLO", "GAL", "BDT", "QZS", "UTC", "IRN"};
  std::optional<std::size_t> best_pos;
  std::string_view best;
  for (std::string_view name : kSystems) {
    std::size_t from = 0;
    while (true) {
      const std::size_t p = text.find(name, from);
      if (p == std::string_view::npos) break;
      const bool left = p == 0 || !is_word(text[p - 1]);
      const bool right = p + name.size() >= text.size() || !is_word(text[p + name.size()]);
      if (left && right) {
        if (!best_pos || p < *best_pos) {
          best_pos = p;
          best = name;
        }
        break;
      }
      from = p + 1;
    }
  }
  if (!best_pos) return std::nullopt;
  return std::string(best);
}

// "R01  1 R02 -4 ...": every R, optional blanks, a one- or two-digit slot, blanks and a signed
// integer.
void parse_glonass_slots(std::string_view s, std::map<std::string, int>& out) {
  std::size_t p = 0;
  while (p < s.size()) {
    if (s[p] != 'R') {
      ++p;
      continue;
    }
    std::size_t i = p + 1;
    while (i < s.size() && is_ws(s[i])) ++i;
    const std::size_t d0 = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::size_t nd = i - d0;
    bool ok = nd >= 1 && nd <= 2 && i < s.size() && is_ws(s[i]);
    std::size_t end = i;
    int slot = 0;
    long long fcn = 0;
    bool fits = true;
    if (ok) {
      for (std::size_t k = d0; k < d0 + nd; ++k) slot = slot * 10 + (s[k] - '0');
      while (i < s.size() && is_ws(s[i])) ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
      }
      const std::size_t f0 = i;
      while (i < s.size() && is_digit(s[i])) {
        if (fcn < 1000000000LL) fcn = fcn * 10 + (s[i] - '0');
        else fits = false;
        ++i;
      }
      ok = i > f0;
      end = i;
      if (neg) fcn = -fcn;
    }
    if (!ok) {
      ++p;
      continue;
    }
    // A channel number that does not fit an integer is garbage: left out rather than clamped.
    if (fits && fcn >= std::numeric_limits<int>::min() && fcn <= std::numeric_limits<int>::max()) {
      out[fmt::format("R{:02d}", slot)] = static_cast<int>(fcn);
    }
    p = end;
  }
}

std::string text_field(std::string_view s) { return std::string(trim(s)); }

// The parser state that lives across lines.
struct HeaderState {
  std::optional<std::string> current_system;  // system of the latest "SYS / # / OBS TYPES" line
  int declared = 0;                           // its declared number of types
};

void apply_label(RinexHeader& h, HeaderState& st, std::string_view label, std::string_view content) {
  using detail::_floats;
  if (label == "RINEX VERSION / TYPE") {
    const auto v = _floats(slice(content, 0, 20));
    if (!v.empty()) h.version = v[0];
    h.file_type = first_nonblank_char(slice(content, 20));
    const std::string sys = char_count(content) > 40 ? first_nonblank_char(slice(content, 40)) : std::string();
    if (!sys.empty()) {
      h.system = sys;
    } else if (content.find("NAV") != std::string_view::npos) {
      h.system = "M";
    }
  } else if (label == "PGM / RUN BY / DATE") {
    h.program = text_field(slice(content, 0, 20));
  } else if (label == "MARKER NAME") {
    h.marker_name = text_field(content);
  } else if (label == "MARKER NUMBER") {
    h.marker_number = text_field(content);
  } else if (label == "MARKER TYPE") {
    h.marker_type = upper_copy(text_field(slice(content, 0, 20)));
  } else if (label == "REC # / TYPE / VERS") {
    h.receiver_number = text_field(slice(content, 0, 20));
    h.receiver_type = text_field(slice(content, 20, 40));
    h.receiver_version = text_field(slice(content, 40, 60));
  } else if (label == "ANT # / TYPE") {
    h.antenna_number = text_field(slice(content, 0, 20));
    h.antenna_type = text_field(slice(content, 20, 40));
  } else if (label == "APPROX POSITION XYZ") {
    // An all-zero position means "unknown", not the centre of the Earth.
    const auto v = _floats(content);
    if (v.size() >= 3 && (std::fabs(v[0]) > 1.0 || std::fabs(v[1]) > 1.0 || std::fabs(v[2]) > 1.0)) {
      h.approx_xyz = Vec3(v[0], v[1], v[2]);
    }
  } else if (label == "ANTENNA: DELTA H/E/N") {
    // Some writers give the height alone.
    const auto v = _floats(content);
    if (v.size() >= 3) {
      h.antenna_delta_hen = Vec3(v[0], v[1], v[2]);
    } else if (!v.empty()) {
      h.antenna_delta_hen = Vec3(v[0], 0.0, 0.0);
    }
  } else if (label == "SYS / # / OBS TYPES") {
    // Case matters here: only an upper-case system letter opens a new list.
    const std::string_view raw6 = trim(slice(content, 0, 6));
    if (!raw6.empty() && std::string_view("GRECJSI").find(raw6.front()) != std::string_view::npos) {
      st.current_system = std::string(1, raw6.front());
      const auto n = _floats(slice(content, 1, 6));
      st.declared = n.empty() ? 0 : to_int(n[0]);
      h.obs_types[*st.current_system].clear();
    }
    if (st.current_system) append_codes(h.obs_types[*st.current_system], slice(content, 6), true);
  } else if (label == "# / TYPES OF OBSERV") {
    // Continuation lines carry the same label; the declared count is not needed.
    append_codes(h.obs_types["*"], slice(content, 6), false);
  } else if (label == "INTERVAL") {
    const auto v = _floats(content);
    if (!v.empty() && v[0] > 0.0) h.interval = v[0];
  } else if (label == "TIME OF FIRST OBS") {
    h.time_first = detail::_parse_header_time(content);
    if (auto ts = find_time_system(upper_copy(content))) h.time_system = *ts;
  } else if (label == "TIME OF LAST OBS") {
    h.time_last = detail::_parse_header_time(content);
  } else if (label == "GLONASS SLOT / FRQ #") {
    parse_glonass_slots(content, h.glonass_fcn);
  } else if (label == "LEAP SECONDS") {
    const auto v = _floats(content);
    if (!v.empty()) h.leap_seconds = to_int(v[0]);
  } else if (label == "ION ALPHA" || label == "ION BETA") {
    auto v = _floats(content);
    if (v.size() > 4) v.resize(4);
    (label == "ION ALPHA" ? h.iono_alpha : h.iono_beta) = std::move(v);
  } else if (label == "IONOSPHERIC CORR") {
    const std::string key = upper_copy(trim(slice(content, 0, 5)));
    if (key == "GPSA" || key == "GPSB") {
      auto v = _floats(slice(content, 5));
      if (v.size() > 4) v.resize(4);
      (key == "GPSA" ? h.iono_alpha : h.iono_beta) = std::move(v);
    }
  } else if (label == "COMMENT") {
    h.comments.push_back(text_field(content));
  }
  // Every other known label is recognised and deliberately not kept.
}

// Where the header lines come from: the buffered reader or a plain stream.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::optional<std::string_view> next() = 0;  // line without its end
  virtual void unread() = 0;                           // back to the start of the last line
};

class ReaderSource final : public LineSource {
 public:
  explicit ReaderSource(LineReader& r) : r_(r) {}
  std::optional<std::string_view> next() override { return r_.next(); }
  void unread() override { r_.seek(r_.line_start()); }

 private:
  LineReader& r_;
};

class StreamSource final : public LineSource {
 public:
  explicit StreamSource(std::istream& in) : in_(in) {}
  std::optional<std::string_view> next() override {
    start_ = in_.tellg();
    line_.clear();
    std::streambuf* sb = in_.rdbuf();
    if (sb == nullptr) return std::nullopt;
    bool any = false;
    while (true) {
      const auto c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in_.setstate(std::ios::eofbit);
        if (!any) return std::nullopt;
        break;
      }
      any = true;
      if (c == '\n') break;
      if (c == '\r') {
        if (sb->sgetc() == '\n') sb->sbumpc();
        break;
      }
      // Same cut as the buffered reader: an over-long line keeps its first kMaxLine bytes.
      if (line_.size() < LineReader::kMaxLine) line_.push_back(static_cast<char>(c));
    }
    return std::string_view(line_);
  }
  void unread() override {
    if (start_ == std::streampos(-1)) return;  // not seekable: the line stays consumed
    in_.clear();
    in_.seekg(start_);
  }

 private:
  std::istream& in_;
  std::streampos start_ = -1;
  std::string line_;
};

RinexHeader parse_lines(LineSource& src) {
  RinexHeader h;
  HeaderState st;
  std::string line;
  while (h.header_lines < kMaxHeaderLines) {
    const auto raw = src.next();
    if (!raw) break;
    line = detail::sanitize_utf8(*raw);
    auto [content, label] = identify_label(line);
    ++h.header_lines;
    const int n = h.header_lines;
    if (label == "END OF HEADER") break;
    if (!label.empty()) {
      try {
        apply_label(h, st, label, content);
      } catch (const std::exception& e) {
        h.warnings.push_back(fmt::format("header line {}: {}", n, e.what()));
      }
      continue;
    }
    // A line without a known label. Some writers drop the label from the continuation lines
    // of an observation type list: the declared count tells they belong to it.
    if (st.current_system) {
      auto& list = h.obs_types[*st.current_system];
      if (static_cast<long long>(list.size()) < st.declared) {
        append_codes(list, content, true);
        continue;
      }
    }
    if (looks_like_data(line, h.version)) {
      src.unread();
      --h.header_lines;
      h.warnings.emplace_back("END OF HEADER missing");
      break;
    }
    h.warnings.push_back(fmt::format("unrecognised header line {}: {}", n,
                                     detail::quoted_literal(rtrim(slice(line, 0, 60)))));
  }
  return h;
}

}  // namespace

const std::vector<std::string>& known_labels() {
  static const std::vector<std::string> labels(kLabels.begin(), kLabels.end());
  return labels;
}

std::pair<std::string, std::string> identify_label(std::string_view raw) {
  const std::string line = strip_line_end(raw);
  const std::string_view lv(line);
  const std::string_view area_raw = char_count(lv) > 40 ? slice(lv, 40) : lv;
  // Normalise: runs of white space become one blank, ends trimmed, upper case.
  std::string area;
  area.reserve(area_raw.size());
  for (char c : area_raw) {
    if (is_ws(c)) {
      if (!area.empty() && area.back() != ' ') area.push_back(' ');
    } else {
      area.push_back(upper(c));
    }
  }
  if (!area.empty() && area.back() == ' ') area.pop_back();

  std::string_view best;
  std::size_t best_pos = 0;
  for (std::string_view label : kLabels) {
    const std::size_t p = area.rfind(label);
    if (p == std::string::npos) continue;
    if (best.empty() || p > best_pos || (p == best_pos && label.size() > best.size())) {
      best = label;
      best_pos = p;
    }
  }
  if (best.empty()) return {line, std::string()};
  const auto m = last_label_match(lv, best);
  std::string content = m ? std::string(lv.substr(0, *m)) : std::string(slice(lv, 0, 60));
  return {std::move(content), std::string(best)};
}

RinexHeader parse_header(std::istream& in) {
  StreamSource src(in);
  return parse_lines(src);
}

RinexHeader parse_header(LineReader& lines) {
  ReaderSource src(lines);
  return parse_lines(src);
}

RinexHeader read_rinex_header(const std::filesystem::path& path) {
  LineReader r = LineReader::open_file(path);
  return parse_header(r);
}

namespace detail {

std::vector<double> _floats(std::string_view s) {
  std::vector<double> out;
  std::string buf;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    std::size_t j = i;
    bool neg = false;
    if (s[j] == '+' || s[j] == '-') {
      neg = s[j] == '-';
      ++j;
    }
    const std::size_t mant = j;
    if (j < n && is_digit(s[j])) {
      while (j < n && is_digit(s[j])) ++j;
      if (j < n && s[j] == '.') {
        ++j;
        while (j < n && is_digit(s[j])) ++j;
      }
    } else if (j + 1 < n && s[j] == '.' && is_digit(s[j + 1])) {
      j += 2;
      while (j < n && is_digit(s[j])) ++j;
    } else {
      i = start + 1;
      continue;
    }
    const std::size_t mant_end = j;
    long long exp10 = 0;
    if (j < n && (s[j] == 'D' || s[j] == 'd' || s[j] == 'E' || s[j] == 'e')) {
      std::size_t k = j + 1;
      bool eneg = false;
      if (k < n && (s[k] == '+' || s[k] == '-')) {
        eneg = s[k] == '-';
        ++k;
      }
      if (k < n && is_digit(s[k])) {
        while (k < n && is_digit(s[k])) {
          if (exp10 < 1000000000LL) exp10 = exp10 * 10 + (s[k] - '0');
          ++k;
        }
        if (eneg) exp10 = -exp10;
        j = k;
      }
    }
    // Convert: D/d exponents read as E; from_chars takes no leading '+'.
    buf.assign(s.substr(mant, j - mant));
    for (char& c : buf) {
      if (c == 'D' || c == 'd') c = 'E';
    }
    double v = 0.0;
    const auto res = std::from_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
      // Decide overflow or underflow from the decimal magnitude of the text.
      long long mag = 0;
      const std::string_view m = s.substr(mant, mant_end - mant);
      const std::size_t dot = m.find('.');
      const std::string_view ip = m.substr(0, dot);
      const std::size_t nz = ip.find_first_not_of('0');
      if (nz != std::string_view::npos) {
        mag = static_cast<long long>(ip.size() - nz) - 1;
      } else if (dot != std::string_view::npos) {
        const std::string_view fp = m.substr(dot + 1);
        const std::size_t fz = fp.find_first_not_of('0');
        mag = fz == std::string_view::npos ? -1 : -static_cast<long long>(fz) - 1;
      }
      v = (mag + exp10 > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != buf.data() + buf.size()) {
      i = j;  // failed to convert: dropped
      continue;
    }
    out.push_back(neg ? -v : v);
    i = j;
  }
  return out;
}

std::optional<GPSTime> _epoch_time(long long year, long long month, long long day, long long hour,
                                   long long minute, double sec) {
  if (year < 80) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  }
  if (year < 1 || year > 9999 || month < 1 || month > 12 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || !(std::fabs(sec) < 1.0e6)) {
    // Seconds beyond about eleven days are a garbled field, not an epoch.
    return std::nullopt;
  }
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int mdays = kDays[static_cast<std::size_t>(month - 1)] + ((month == 2 && leap_year(year)) ? 1 : 0);
  if (day < 1 || day > mdays) return std::nullopt;
  // The calendar minute taken as GPS time; 1980-01-06 is day 3657 after 1970-01-01.
  const long long days = days_from_civil(year, month, day) - 3657;
  const long long total = days * 86400 + hour * 3600 + minute * 60;
  long long week = total / 604800;
  if (total % 604800 < 0) --week;
  const double tow = static_cast<double>(total - week * 604800);
  return GPSTime::from_week_tow(static_cast<int>(week), tow + sec);
}

std::optional<GPSTime> _parse_header_time(std::string_view content) {
  const auto v = _floats(content);
  if (v.size() < 6) return std::nullopt;
  std::array<long long, 5> f{};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto x = calendar_field(v[i]);
    if (!x) return std::nullopt;
    f[i] = *x;
  }
  return _epoch_time(f[0], f[1], f[2], f[3], f[4], v[5]);
}

std::string sanitize_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Only the first continuation byte has a narrowed range.
    std::size_t k = 1;
    bool ok = true;
    for (; k <= static_cast<std::size_t>(need); ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, static_cast<std::size_t>(need) + 1));
      i += static_cast<std::size_t>(need) + 1;
    } else {
      // One replacement for the maximal ill-formed subpart; the offending byte is read again.
      out += kReplacement;
      i += k;
    }
  }
  return out;
}

std::string quoted_literal(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += q;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) <= 0xA0 || static_cast<unsigned char>(s[i + 1]) == 0xAD)) {
      // C1 controls, the no-break space and the soft hyphen are not printable.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(q);
  return out;
}

}  // namespace detail
}  // namespace trv
