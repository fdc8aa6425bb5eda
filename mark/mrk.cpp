#include "mark/mrk.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "core/log.h"

namespace trv {
namespace {

// Every scan below works on one stripped line through precomputed runs, so that no input (a
// megabyte of "1,1,1,..." included) costs more than linear time per line.
class LineScanner {
 public:
  void reset(std::string_view line) {
    s_ = line;
    const std::size_t n = s_.size();
    digend_.assign(n + 1, 0);
    digend_[n] = static_cast<std::uint32_t>(n);
    for (std::size_t i = n; i-- > 0;) {
      digend_[i] = is_digit(s_[i]) ? digend_[i + 1] : static_cast<std::uint32_t>(i);
    }
    group_end_.assign(n + 1, kUnknown);
    tail_end_.assign(n + 1, kUnknown);
  }

  std::size_t size() const { return s_.size(); }
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  std::string_view view(std::size_t a, std::size_t b) const { return s_.substr(a, b - a); }

  // End of the unsigned number token (digits, optionally "." and digits) at i; i when none.
  std::size_t unsigned_end(std::size_t i) const {
    if (i >= s_.size() || !is_digit(s_[i])) return i;
    std::size_t e = digend_[i];
    if (at(e) == '.' && is_digit(at(e + 1))) e = digend_[e + 1];
    return e;
  }

  // End of the number token (optional sign, then an unsigned token) at i; i when none.
  std::size_t number_end(std::size_t i) const {
    std::size_t j = i;
    if (at(j) == '+' || at(j) == '-') ++j;
    const std::size_t e = unsigned_end(j);
    return e == j ? i : e;
  }

  // End of the value group (numbers joined by commas without blanks) starting with the number
  // at i. Memoised along the chain so overlapping starts cost nothing extra.
  std::size_t group_end(std::size_t i) {
    chain_.clear();
    std::size_t cur = i;
    std::size_t end = 0;
    for (;;) {
      if (group_end_[cur] != kUnknown) {
        end = group_end_[cur];
        break;
      }
      chain_.push_back(static_cast<std::uint32_t>(cur));
      const std::size_t e = number_end(cur);
      if (at(e) == ',' && number_end(e + 1) > e + 1) {
        cur = e + 1;
        continue;
      }
      end = e;
      break;
    }
    for (std::uint32_t p : chain_) group_end_[p] = static_cast<std::uint32_t>(end);
    return end;
  }

  // After a value group ending at e: optional blanks, a comma, optional blanks and one or more
  // ASCII letters. Returns the end of the letters, or 0 when the tail is not there (a tail never
  // ends at 0). Failures are memoised: every start inside one group meets the same tail. A
  // success moves the scan past the tag, so it is never asked for again.
  std::size_t tag_tail(std::size_t e) {
    if (tail_end_[e] == kUnknown) {
      std::size_t j = e;
      while (is_blank(at(j))) ++j;
      std::size_t result = 0;
      if (at(j) == ',') {
        ++j;
        while (is_blank(at(j))) ++j;
        const std::size_t begin = j;
        while (is_alpha(at(j))) ++j;
        if (j > begin) result = j;
      }
      tail_end_[e] = static_cast<std::uint32_t>(result);
    }
    return tail_end_[e];
  }

  // Start of the run of letters that ends at `end`.
  std::size_t letters_begin(std::size_t end) const {
    std::size_t j = end;
    while (j > 0 && is_alpha(at(j - 1))) --j;
    return j;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }
  static bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;
  std::string_view s_;
  std::vector<std::uint32_t> digend_;
  std::vector<std::uint32_t> group_end_;
  std::vector<std::uint32_t> tail_end_;
  std::vector<std::uint32_t> chain_;
};

// The tags the reader uses; any other tag is recognised (so that its value group is consumed)
// and ignored.
enum Tag { kN, kE, kV, kLat, kLon, kEllh, kQ, kTagCount };
constexpr std::string_view kTagNames[kTagCount] = {"N", "E", "V", "LAT", "LON", "ELLH", "Q"};

int tag_index(std::string_view letters) {
  for (int t = 0; t < kTagCount; ++t) {
    const std::string_view name = kTagNames[t];
    if (name.size() != letters.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      const char c = letters[k];
      const char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      same = up == name[k];
    }
    if (same) return t;
  }
  return -1;
}

// A conversion that fails rejects the line; the message goes to the debug log.
struct LineError {
  std::string message;
};

// One number token (no exponent, optional sign) as a double. A comma list is no number.
double to_double(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double value = 0.0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size() || !std::isfinite(value)) {
    throw LineError{"could not convert '" + std::string(token) + "' to a number"};
  }
  return value;
}

// Truncation toward zero into an int, as the photo index and quality codes are written.
std::optional<int> truncate_to_int(double v) {
  const double t = std::trunc(v);
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::nullopt;
  return static_cast<int>(t);
}

struct WeekBracket {
  std::size_t begin = 0;     // position of "["
  bool negative = false;     // "[-522]": an exposure without a recorded time
  std::string_view digits;
};

// First "[", optional blanks, optional "-", digits, optional blanks, "]".
std::optional<WeekBracket> find_week_bracket(const LineScanner& sc) {
  for (std::size_t i = 0; i < sc.size(); ++i) {
    if (sc.at(i) != '[') continue;
    std::size_t j = i + 1;
    while (LineScanner::is_blank(sc.at(j))) ++j;
    bool negative = false;
    if (sc.at(j) == '-') {
      negative = true;
      ++j;
    }
    const std::size_t d0 = j;
    while (LineScanner::is_digit(sc.at(j))) ++j;
    if (j == d0) continue;
    const std::size_t d1 = j;
    while (LineScanner::is_blank(sc.at(j))) ++j;
    if (sc.at(j) != ']') continue;
    return WeekBracket{i, negative, sc.view(d0, d1)};
  }
  return std::nullopt;
}

// The untagged standard deviations: three unsigned numbers joined by two commas, followed by
// white space or the end of the line; the first such place anywhere in the line.
std::optional<std::array<double, 3>> find_std_triple(const LineScanner& sc) {
  for (std::size_t p = 0; p < sc.size(); ++p) {
    const std::size_t e1 = sc.unsigned_end(p);
    if (e1 == p || sc.at(e1) != ',') continue;
    const std::size_t e2 = sc.unsigned_end(e1 + 1);
    if (e2 == e1 + 1 || sc.at(e2) != ',') continue;
    const std::size_t e3 = sc.unsigned_end(e2 + 1);
    if (e3 == e2 + 1) continue;
    if (e3 != sc.size() && !LineScanner::is_space(sc.at(e3))) continue;
    return std::array<double, 3>{to_double(sc.view(p, e1)), to_double(sc.view(e1 + 1, e2)),
                                 to_double(sc.view(e2 + 1, e3))};
  }
  return std::nullopt;
}

enum class LineOutcome { kEvent, kNoEvent, kNoTime };

// Parses one stripped, non-comment line. Throws LineError on a failed conversion.
LineOutcome parse_line(LineScanner& sc, std::optional<int> default_week, TriggerEvent& ev) {
  // Tagged fields: value group, optional blanks, comma, optional blanks, letters. Scanned left to
  // right without overlap; a later tag replaces an earlier one.
  std::array<std::optional<std::string_view>, kTagCount> tags{};
  for (std::size_t p = 0; p < sc.size();) {
    if (sc.number_end(p) == p) {
      ++p;
      continue;
    }
    const std::size_t e = sc.group_end(p);
    const std::size_t tag_end = sc.tag_tail(e);
    if (tag_end == 0) {
      ++p;
      continue;
    }
    const int t = tag_index(sc.view(sc.letters_begin(tag_end), tag_end));
    if (t >= 0) tags[static_cast<std::size_t>(t)] = sc.view(p, e);
    p = tag_end;
  }

  const auto bracket = find_week_bracket(sc);
  if (bracket && bracket->negative) return LineOutcome::kNoTime;
  std::optional<int> week = default_week;
  if (bracket) {
    // More than nine digits cannot be a GPS week and would not fit an int.
    if (bracket->digits.size() > 9) throw LineError{"GPS week out of range"};
    int w = 0;
    std::from_chars(bracket->digits.data(), bracket->digits.data() + bracket->digits.size(), w);
    week = w;
  }

  // Head: the line starts with the sequence number and the seconds of week, separated by blanks.
  // Up to the week bracket (or the first tagged field when there is none) only further blank-
  // separated numbers may follow; anything else there means the line is not an event line.
  const std::size_t head_end = bracket ? bracket->begin : sc.size();
  std::array<std::string_view, 2> head{};
  int found = 0;
  for (std::size_t p = 0; p < head_end;) {
    if (LineScanner::is_blank(sc.at(p))) {
      ++p;
      continue;
    }
    const std::size_t e = sc.number_end(p);
    if (e == p || (e < head_end && !LineScanner::is_blank(sc.at(e)))) {
      // Without a bracket the tagged fields follow the head directly.
      if (!bracket && found == 2) break;
      return LineOutcome::kNoEvent;
    }
    if (found < 2) head[static_cast<std::size_t>(found)] = sc.view(p, e);
    ++found;
    p = e;
  }
  if (found < 2) return LineOutcome::kNoEvent;
  if (!week) return LineOutcome::kNoEvent;

  const auto seq = truncate_to_int(to_double(head[0]));
  if (!seq) throw LineError{"sequence number out of range"};
  const double tow = to_double(head[1]);
  // from_week_tow moves whole weeks; keep the resulting week well inside an int.
  if (std::fabs(tow) / 604800.0 + std::fabs(static_cast<double>(*week)) > 1e8) {
    throw LineError{"time out of range"};
  }

  ev = TriggerEvent{};
  ev.seq = *seq;
  const std::array<Tag, 3> offset_tags = {kN, kE, kV};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& v = tags[offset_tags[k]];
    ev.offset_nev_m[k] = v ? to_double(*v) * 0.001 : 0.0;  // millimetres in the file
  }
  if (tags[kLat]) ev.lat = to_double(*tags[kLat]);
  if (tags[kLon]) ev.lon = to_double(*tags[kLon]);
  if (tags[kEllh]) ev.height = to_double(*tags[kEllh]);
  if (tags[kQ]) {
    // "0,50,Q" carries the code in its last number; an unconvertible code only loses the flag.
    std::string_view q = *tags[kQ];
    const std::size_t comma = q.rfind(',');
    if (comma != std::string_view::npos) q.remove_prefix(comma + 1);
    try {
      ev.rtk_flag = truncate_to_int(to_double(q));
    } catch (const LineError&) {
      ev.rtk_flag.reset();
    }
  }
  ev.std_nev = find_std_triple(sc);
  ev.time = GPSTime::from_week_tow(*week, tow);
  return LineOutcome::kEvent;
}

bool is_strip_space(char c) {
  // ASCII white space plus the information separators that text-mode readers also strip.
  return LineScanner::is_space(c) || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_strip_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_strip_space(s.back())) s.remove_suffix(1);
  return s;
}

// A control byte other than blanks and line ends: binary content, not a line of text.
bool has_control_byte(std::string_view line) {
  for (const char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::vector<TriggerEvent> read_mrk_text(std::string_view text, std::optional<int> default_week,
                                        std::string_view file_name, MrkReadStats* stats) {
  auto log = logger("mark.mrk");
  MrkReadStats local;
  MrkReadStats& st = stats ? *stats : local;
  st = MrkReadStats{};
  st.bytes = text.size();
  std::vector<TriggerEvent> events;
  LineScanner scanner;
  TriggerEvent ev;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Lines end in "\n", "\r\n" or a lone "\r".
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view raw = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size()) {
      if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
      ++pos;
    }
    ++line_no;

    const std::string_view line = strip(raw);
    if (line.empty() || line.front() == '#' || line.front() == '%' || line.front() == ';') continue;
    ++st.lines;
    if (has_control_byte(line)) {
      ++st.rejected;
      continue;
    }
    scanner.reset(line);
    try {
      switch (parse_line(scanner, default_week, ev)) {
        case LineOutcome::kEvent:
          events.push_back(ev);
          break;
        case LineOutcome::kNoTime:
          log->debug("{}: line {}: exposure without a recorded time (negative week), skipped", file_name,
                     line_no);
          break;
        case LineOutcome::kNoEvent:
          ++st.rejected;
          break;
      }
    } catch (const LineError& e) {
      ++st.rejected;
      log->debug("{}: line {}: {}", file_name, line_no, e.message);
    }
  }
  st.events = events.size();
  std::stable_sort(events.begin(), events.end(), [](const TriggerEvent& a, const TriggerEvent& b) {
    return a.time.total_seconds() < b.time.total_seconds();
  });
  return events;
}

std::vector<TriggerEvent> read_mrk(const std::filesystem::path& path, std::optional<int> default_week,
                                   MrkReadStats* stats) {
  const std::u8string u8 = path.u8string();
  const std::string name(u8.begin(), u8.end());  // UTF-8 on every platform, for messages
  const std::u8string u8_file = path.filename().u8string();
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw Error("cannot open trigger file '" + name + "': is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error("cannot open trigger file '" + name + "': " + std::strerror(errno));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw Error("cannot read trigger file '" + name + "'");
  return read_mrk_text(buffer.str(), default_week, std::string(u8_file.begin(), u8_file.end()), stats);
}

}  // namespace trv
