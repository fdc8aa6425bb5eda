#include "rinex/obs_reader.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"

namespace trv {
namespace {

bool is_ws(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= '\t' && u <= '\r') || (u >= 0x1c && u <= 0x1f);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Index of a system letter in G R E C J S I order, -1 for anything else.
int system_index(char c) {
  switch (c) {
    case 'G': return 0;
    case 'R': return 1;
    case 'E': return 2;
    case 'C': return 3;
    case 'J': return 4;
    case 'S': return 5;
    case 'I': return 6;
    default: return -1;
  }
}

constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A number as a plain float conversion reads it (surrounding white space allowed, optional
// sign, digits with optional point and fraction, optional exponent). Infinity and NaN are
// refused: a non-finite observation would poison every consumer.
bool parse_general(std::string_view s, double& out) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only decimal forms: "inf", "nan" and hexadecimal are not observations.
  if (s.empty() || !(is_digit(s.front()) || (s.front() == '.' && s.size() > 1 && is_digit(s[1])))) return false;
  double v = 0.0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  out = neg ? -v : v;
  return true;
}

// Fast path for a fixed-column value ("  23619095.450", "    -5785.250 "): blanks, optional
// sign, digits, optional point and digits, blanks. The integer mantissa stays below 2^53 and
// the power of ten is exact, so one division gives the correctly rounded value, identical to
// a general conversion. Anything else goes to parse_general.
inline bool parse_value(const char* p, std::size_t n, double& out) {
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  if (i == n) return false;
  const std::size_t start = i;
  bool neg = false;
  if (p[i] == '-' || p[i] == '+') {
    neg = p[i] == '-';
    ++i;
  }
  std::uint64_t mant = 0;
  int ndig = 0;
  int frac = -1;  // digits after the point; -1 while no point seen
  for (; i < n; ++i) {
    const char c = p[i];
    if (c >= '0' && c <= '9') {
      mant = mant * 10 + static_cast<unsigned>(c - '0');
      ++ndig;
      if (frac >= 0) ++frac;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < n && p[j] == ' ') ++j;
  if (j != n || ndig == 0 || ndig > 15 || frac > 22) {
    return parse_general(std::string_view(p + start, n - start), out);
  }
  double v = static_cast<double>(mant);
  if (frac > 0) v /= kPow10[static_cast<std::size_t>(frac)];
  out = neg ? -v : v;
  return true;
}

// The canonical F14.3 layout ("  21000000.123", "     -2999.426"): point in column 11, three
// decimals, digits right-aligned before it with an optional minus sign and leading blanks.
// Read right to left without a per-character state machine; false when the field is laid out
// any other way (then the general path decides). Same value as the general conversion: the
// integer mantissa is below 10^13 and the division by 1000 is correctly rounded.
inline bool parse_f14_3(const char* p, double& out) {
  const auto d11 = static_cast<unsigned>(p[11] - '0');
  const auto d12 = static_cast<unsigned>(p[12] - '0');
  const auto d13 = static_cast<unsigned>(p[13] - '0');
  if (p[10] != '.' || d11 > 9 || d12 > 9 || d13 > 9) return false;
  std::uint64_t ip = 0;
  std::uint64_t mul = 1;
  int i = 9;
  for (; i >= 0; --i) {
    const auto d = static_cast<unsigned>(p[i] - '0');
    if (d > 9) break;
    ip += d * mul;
    mul *= 10;
  }
  bool neg = false;
  if (i >= 0 && p[i] == '-') {
    neg = true;
    --i;
  }
  for (; i >= 0; --i) {
    if (p[i] != ' ') return false;
  }
  const double v = static_cast<double>(ip * 1000 + d11 * 100 + d12 * 10 + d13) / 1000.0;
  out = neg ? -v : v;
  return true;
}

// One observation field at byte offset `a` of `line`; false when absent.
inline bool parse_field(std::string_view line, std::size_t a, CodedObs& o) {
  const std::size_t n = line.size();
  if (a >= n) return false;
  const std::size_t vlen = std::min<std::size_t>(14, n - a);
  double v = 0.0;
  if (!(vlen == 14 && parse_f14_3(line.data() + a, v)) && !parse_value(line.data() + a, vlen, v)) return false;
  if (v == 0.0) return false;  // zero is how many writers say "no observation"
  o.value = v;
  o.lli = (a + 14 < n && is_digit(line[a + 14])) ? static_cast<std::uint8_t>(line[a + 14] - '0') : 0;
  o.snr = (a + 15 < n && is_digit(line[a + 15])) ? static_cast<std::uint8_t>(line[a + 15] - '0') : 0;
  return true;
}

// A 3-character satellite field, the common forms directly, the rest through SatId::parse.
inline std::optional<SatId> sat_field(std::string_view f, char default_system) {
  if (f.size() == 3) {
    const char s = f[0];
    if (system_index(s) >= 0 && is_digit(f[2])) {
      int prn = -1;
      if (is_digit(f[1])) {
        prn = (f[1] - '0') * 10 + (f[2] - '0');
      } else if (f[1] == ' ') {
        prn = f[2] - '0';
      }
      if (prn > 0) return SatId{s, static_cast<std::uint16_t>(prn)};
    }
  }
  return SatId::parse(f, default_system);
}

// Digit run at `i`: its value (saturated) and length.
struct Digits {
  long long value = 0;
  std::size_t len = 0;
};
Digits digit_run(std::string_view s, std::size_t i) {
  Digits d;
  while (i + d.len < s.size() && is_digit(s[i + d.len])) {
    if (d.value < 1000000000000000LL) d.value = d.value * 10 + (s[i + d.len] - '0');
    ++d.len;
  }
  return d;
}
bool skip_ws(std::string_view s, std::size_t& i, bool required) {
  const std::size_t i0 = i;
  while (i < s.size() && is_ws(s[i])) ++i;
  return !required || i > i0;
}

// Seconds: 1-2 digits, optionally a point and more digits, then white space.
bool seconds_field(std::string_view s, std::size_t& i, double& sec) {
  const Digits d = digit_run(s, i);
  if (d.len < 1 || d.len > 2) return false;
  std::size_t j = i + d.len;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && is_digit(s[j])) ++j;
  }
  if (!parse_general(s.substr(i, j - i), sec)) return false;
  i = j;
  return true;
}

// The calendar part shared by both epoch patterns, after the year: month, day, hour, minute,
// seconds, each followed by white space.
bool calendar_tail(std::string_view s, std::size_t& i, std::array<long long, 4>& f, double& sec) {
  for (long long& v : f) {
    const Digits d = digit_run(s, i);
    if (d.len < 1 || d.len > 2) return false;
    v = d.value;
    i += d.len;
    if (!skip_ws(s, i, true)) return false;
  }
  if (!seconds_field(s, i, sec)) return false;
  return skip_ws(s, i, true);
}

std::optional<EpochLine> match_v3_at(std::string_view s, std::size_t i) {
  ++i;  // '>'
  skip_ws(s, i, false);
  const Digits y = digit_run(s, i);
  if (y.len != 4) return std::nullopt;
  i += y.len;
  if (!skip_ws(s, i, true)) return std::nullopt;
  std::array<long long, 4> f{};
  double sec = 0.0;
  if (!calendar_tail(s, i, f, sec)) return std::nullopt;
  const Digits flag = digit_run(s, i);
  if (flag.len != 1) return std::nullopt;
  i += 1;
  if (!skip_ws(s, i, true)) return std::nullopt;
  const Digits count = digit_run(s, i);
  if (count.len < 1) return std::nullopt;
  return EpochLine{detail::_epoch_time(y.value, f[0], f[1], f[2], f[3], sec), static_cast<int>(flag.value),
                   count.value};
}

// Dictionary semantics for one satellite's values when its type list repeats a code: a later
// present value replaces the earlier one in its place.
void merge_duplicate_codes(std::vector<CodedObs>& values) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    bool replaced = false;
    for (std::size_t k = 0; k < out; ++k) {
      if (values[k].code == values[i].code) {
        values[k] = values[i];
        replaced = true;
        break;
      }
    }
    if (!replaced) values[out++] = values[i];
  }
  values.resize(out);
}

}  // namespace

std::optional<EpochLine> match_v3_epoch_line(std::string_view line) {
  for (std::size_t p = line.find('>'); p != std::string_view::npos; p = line.find('>', p + 1)) {
    if (auto m = match_v3_at(line, p)) return m;
  }
  return std::nullopt;
}

std::optional<EpochLine> match_v2_epoch_line(std::string_view line) {
  const std::string_view s = line.substr(0, std::min<std::size_t>(32, line.size()));
  std::size_t i = 0;
  skip_ws(s, i, false);
  const Digits y = digit_run(s, i);
  if (y.len != 2) return std::nullopt;
  i += 2;
  if (!skip_ws(s, i, true)) return std::nullopt;
  std::array<long long, 4> f{};
  double sec = 0.0;
  if (!calendar_tail(s, i, f, sec)) return std::nullopt;
  // Flag digit, optional blanks, count digits (a flag glued to the count is its first digit).
  if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
  const int flag = s[i] - '0';
  ++i;
  skip_ws(s, i, false);
  const Digits count = digit_run(s, i);
  if (count.len < 1) return std::nullopt;
  return EpochLine{detail::_epoch_time(y.value, f[0], f[1], f[2], f[3], sec), flag, count.value};
}

// ---------------------------------------------------------------------------------------------

struct ObsReader::Impl {
  std::filesystem::path path;
  std::string name;  // file name for messages
  std::optional<LineReader> lines;
  RinexHeader header;
  std::uint64_t data_pos = 0;
  int skipped = 0;
  bool v2 = false;
  char default_system = 'G';  // version 2: system of satellite fields written as numbers only

  // Observation codes per system (G R E C J S I order); version 2 uses slot 7 for all.
  struct Types {
    std::vector<ObsCode> codes;
    bool duplicates = false;  // the list repeats a code
  };
  std::array<Types, 8> types;

  // Pass state and reused buffers.
  EpochObs epoch;
  std::vector<CodedObs> scratch;
  std::vector<SatId> v2_sats;
  std::string tab_line;
  std::bitset<7 * 128> seen;  // satellites present in the epoch under construction
  std::vector<std::size_t> seen_bits;

  // Damaged stretches of the current pass: one starts at a line holding binary bytes that the
  // pass could not use and lasts until an epoch whose epoch line lies beyond it is handed out.
  std::vector<InputWarning> pass_warnings;
  std::optional<std::uint64_t> junk_start;
  std::uint64_t junk_end = 0;
  bool junk_zeros = true;
  bool stopped = false;        // the pass gave up on the rest of the input
  std::uint64_t epoch_start = 0;  // offset of the epoch line being read

  // A line the pass cannot use. False when the damaged stretch has grown past kMaxJunkRun:
  // the rest of the input is given up.
  bool pass_over(std::string_view line) {
    if (!junk_start) {
      if (!is_binary_line(line)) return true;
      junk_start = lines->line_start();
      junk_zeros = true;
    }
    junk_end = lines->tell();
    junk_zeros = junk_zeros && all_nul(line);
    if (junk_end - *junk_start <= kMaxJunkRun) return true;
    const std::uint64_t size = lines->size();
    pass_warnings.push_back(
        damage_warning(Damage::UNREAD, name, *junk_start, size > *junk_start ? size - *junk_start : 0, junk_zeros));
    junk_start.reset();
    stopped = true;
    return false;
  }
  // An epoch is handed out: a damaged stretch before its epoch line is over.
  void epoch_done() {
    if (junk_start && *junk_start < epoch_start) {
      pass_warnings.push_back(damage_warning(Damage::INSIDE, name, *junk_start, epoch_start - *junk_start, junk_zeros));
      junk_start.reset();
    }
  }
  // End of input; always false.
  bool input_end() {
    if (junk_start) {
      const std::uint64_t end = lines->tell();
      pass_warnings.push_back(damage_warning(Damage::TAIL, name, *junk_start, end - *junk_start, junk_zeros));
      junk_start.reset();
    }
    return false;
  }

  void init_types() {
    auto fill = [](Types& t, const std::vector<std::string>& list) {
      t.codes.clear();
      for (const std::string& c : list) t.codes.emplace_back(c);
      for (std::size_t i = 0; i < t.codes.size() && !t.duplicates; ++i) {
        for (std::size_t k = 0; k < i; ++k) {
          if (t.codes[k] == t.codes[i]) {
            t.duplicates = true;
            break;
          }
        }
      }
    };
    for (const auto& [key, list] : header.obs_types) {
      if (key == "*") {
        fill(types[7], list);
      } else if (key.size() == 1 && system_index(key[0]) >= 0) {
        fill(types[static_cast<std::size_t>(system_index(key[0]))], list);
      }
    }
  }

  void restart() {
    skipped = 0;
    epoch.clear();
    pass_warnings.clear();
    junk_start.reset();
    stopped = false;
    if (lines) lines->seek(data_pos);
  }

  void begin_epoch(const EpochLine& m) {
    epoch.clear();
    epoch.time = *m.time;
    epoch.flag = m.flag;
    for (std::size_t b : seen_bits) seen.reset(b);
    seen_bits.clear();
  }

  // Appends the satellite's values (already at the end of epoch.obs from `first` on).
  void commit_sat(SatId sat, std::size_t first) {
    const std::size_t count = epoch.obs.size() - first;
    if (count == 0) return;
    const int si = system_index(sat.sys);
    const std::size_t bit = static_cast<std::size_t>(si) * 128 + (sat.prn & 127u);
    if (sat.prn < 128 && !seen.test(bit)) {
      seen.set(bit);
      seen_bits.push_back(bit);
      epoch.sats.push_back(SatObs{sat, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count)});
      return;
    }
    // A satellite written twice in one epoch: the later line wins, in the earlier place.
    scratch.assign(epoch.obs.begin() + static_cast<std::ptrdiff_t>(first), epoch.obs.end());
    epoch.obs.resize(first);
    epoch.add_sat(sat, scratch);
  }

  // Parses `count` fields from column `start` for a satellite into the epoch.
  void add_fields(std::string_view line, std::size_t start, const Types& t, std::size_t from, std::size_t count) {
    if (line.find('\t') != std::string_view::npos) {
      // Tabs count as four blanks.
      tab_line.clear();
      for (char c : line) {
        if (c == '\t') {
          tab_line.append("    ");
        } else {
          tab_line.push_back(c);
        }
      }
      line = tab_line;
    }
    CodedObs o;
    for (std::size_t k = 0; k < count; ++k) {
      if (parse_field(line, start + 16 * k, o)) {
        o.code = t.codes[from + k];
        epoch.obs.push_back(o);
      }
    }
  }

  void finish_sat(SatId sat, std::size_t first, const Types& t) {
    if (t.duplicates && epoch.obs.size() > first) {
      scratch.assign(epoch.obs.begin() + static_cast<std::ptrdiff_t>(first), epoch.obs.end());
      merge_duplicate_codes(scratch);
      epoch.obs.resize(first);
      epoch.obs.insert(epoch.obs.end(), scratch.begin(), scratch.end());
    }
    commit_sat(sat, first);
  }

  // A header record inside an event carries its label from column 61 on ("COMMENT", "MARKER
  // NAME"); epoch lines have only satellite fields and the clock offset there, never two
  // letters in a row. A comment may itself look like an epoch line.
  static bool has_header_label(std::string_view line) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    for (std::size_t i = 60; i + 1 < line.size(); ++i) {
      if (letter(line[i]) && letter(line[i + 1])) return true;
    }
    return false;
  }

  // Discards up to n lines (records of an event epoch). An epoch line met earlier ends the
  // event: a garbled count must not swallow the observations after it. That line is read
  // next and the event counts as a damaged record; so does one cut off by the end of input.
  template <class IsEpochLine>
  void discard_event_lines(long long n, IsEpochLine&& is_epoch_line) {
    for (long long k = 0; k < n; ++k) {
      const auto line = lines->next();
      if (!line) {
        ++skipped;
        return;
      }
      if (!has_header_label(*line) && is_epoch_line(*line)) {
        lines->seek(lines->line_start());
        ++skipped;
        return;
      }
    }
  }

  static bool starts_with_gt(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_ws(line[i])) ++i;
    return i < line.size() && line[i] == '>';
  }

  // The next epoch with at least one satellite; false at end of input.
  bool next_v3() {
    while (true) {
      const auto line = lines->next();
      if (!line) return input_end();
      if (!starts_with_gt(*line)) {
        // Anything between epochs is passed over.
        if (!pass_over(*line)) return false;
        continue;
      }
      const auto m = match_v3_epoch_line(*line);
      if (!m || !m->time) {
        ++skipped;
        if (!pass_over(*line)) return false;
        continue;
      }
      if (m->flag > 1) {
        // Events and header records: their lines are not observations.
        discard_event_lines(m->count, [](std::string_view l) { return starts_with_gt(l); });
        continue;
      }
      epoch_start = lines->line_start();
      begin_epoch(*m);
      bool early = false;
      for (long long k = 0; k < m->count; ++k) {
        const auto sl = lines->next();
        if (!sl) {
          early = true;
          break;
        }
        if (starts_with_gt(*sl)) {
          // Cut short by the next epoch: keep what was read, examine that line next.
          lines->seek(lines->line_start());
          early = true;
          break;
        }
        const auto sat = sat_field(sl->substr(0, std::min<std::size_t>(3, sl->size())), 'G');
        if (!sat) {
          if (!pass_over(*sl)) return false;
          continue;
        }
        const Types& t = types[static_cast<std::size_t>(system_index(sat->sys))];
        if (t.codes.empty()) continue;
        const std::size_t first = epoch.obs.size();
        add_fields(*sl, 3, t, 0, t.codes.size());
        if (epoch.obs.size() == first && !pass_over(*sl)) return false;
        finish_sat(*sat, first, t);
      }
      if (!epoch.sats.empty()) {
        epoch_done();
        return true;
      }
      if (!early) ++skipped;
    }
  }

  bool next_v2() {
    const Types& t = types[7];
    const std::size_t ntypes = t.codes.size();
    while (true) {
      const auto line = lines->next();
      if (!line) return input_end();
      const auto m = match_v2_epoch_line(*line);
      if (!m) {
        // Not an epoch line: passed over without counting.
        if (!pass_over(*line)) return false;
        continue;
      }
      if (m->flag > 1) {
        discard_event_lines(m->count, [](std::string_view l) {
          const auto next = match_v2_epoch_line(l);
          return next && next->time;
        });
        continue;
      }
      if (!m->time) {
        ++skipped;
        continue;
      }
      // Satellite list: 12 fields of 3 characters in columns 33-68, continued on further
      // lines while fewer than the count have been read.
      v2_sats.clear();
      auto read_sats = [&](std::string_view l) {
        for (std::size_t f = 0; f < 12; ++f) {
          const std::size_t a = 32 + 3 * f;
          // Only whole fields: a field cut by the line end means the line is shifted
          // (" 30" read as "30" would become a satellite that is not there).
          if (a + 3 > l.size()) break;
          if (auto sat = sat_field(l.substr(a, 3), default_system)) {
            v2_sats.push_back(*sat);
          }
        }
      };
      read_sats(*line);
      while (static_cast<long long>(v2_sats.size()) < m->count) {
        const auto cont = lines->next();
        if (!cont) break;
        // A continuation line has only blanks before column 33. Anything else is a data line
        // (an epoch line shifted by a column leaves its satellite fields unreadable): taking
        // its digits as satellite numbers would invent satellites, so the list ends here.
        const std::string_view lead = cont->substr(0, std::min<std::size_t>(32, cont->size()));
        if (!std::all_of(lead.begin(), lead.end(), is_ws)) {
          lines->seek(lines->line_start());
          break;
        }
        read_sats(*cont);
      }
      epoch_start = lines->line_start();
      begin_epoch(*m);
      const std::size_t nsat = std::min<std::size_t>(v2_sats.size(), static_cast<std::size_t>(std::max<long long>(0, m->count)));
      bool eof = false;
      for (std::size_t k = 0; k < nsat && !eof; ++k) {
        const SatId sat = v2_sats[k];
        const std::size_t first = epoch.obs.size();
        for (std::size_t from = 0; from < ntypes; from += 5) {
          const auto dl = lines->next();
          if (!dl) {
            eof = true;
            break;
          }
          const std::size_t before = epoch.obs.size();
          add_fields(*dl, 0, t, from, std::min<std::size_t>(5, ntypes - from));
          if (epoch.obs.size() == before && !pass_over(*dl)) return false;
        }
        finish_sat(sat, first, t);
      }
      if (!epoch.sats.empty()) {
        epoch_done();
        return true;
      }
      ++skipped;
    }
  }

  bool next_epoch() {
    if (!lines || stopped) return false;
    return v2 ? next_v2() : next_v3();
  }
};

namespace {

std::unique_ptr<ObsReader::Impl> open_impl(LineReader lines, std::filesystem::path path, std::string name) {
  auto impl = std::make_unique<ObsReader::Impl>();
  impl->path = std::move(path);
  impl->name = std::move(name);
  impl->lines.emplace(std::move(lines));
  impl->header = parse_header(*impl->lines);
  impl->data_pos = impl->lines->tell();
  std::size_t ntypes = 0;
  for (const auto& [key, list] : impl->header.obs_types) ntypes += list.size();
  if (ntypes == 0) {
    throw Error(fmt::format("{}: no observation types found in header", impl->name));
  }
  const double v = impl->header.version;
  impl->v2 = v > 0.0 && v < 3.0;
  const std::string& sys = impl->header.system;
  impl->default_system = (sys.size() == 1 && system_index(sys[0]) >= 0) ? sys[0] : 'G';
  impl->init_types();
  return impl;
}

}  // namespace

ObsReader::ObsReader(const std::filesystem::path& path)
    : impl_(open_impl(LineReader::open_file(path), path, path.filename().string())) {}

ObsReader::ObsReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ObsReader ObsReader::from_memory(std::string data, std::string name) {
  return ObsReader(open_impl(LineReader::from_memory(std::move(data)), std::filesystem::path(name), name));
}

ObsReader ObsReader::from_lines(LineReader lines, std::string name) {
  return ObsReader(open_impl(std::move(lines), std::filesystem::path(name), name));
}

std::vector<InputWarning> ObsReader::warnings() const {
  std::vector<InputWarning> out = impl_->lines ? impl_->lines->warnings() : std::vector<InputWarning>{};
  out.insert(out.end(), impl_->pass_warnings.begin(), impl_->pass_warnings.end());
  return out;
}

ObsReader::ObsReader(ObsReader&&) noexcept = default;
ObsReader& ObsReader::operator=(ObsReader&&) noexcept = default;
ObsReader::~ObsReader() = default;

const std::filesystem::path& ObsReader::path() const { return impl_->path; }
const RinexHeader& ObsReader::header() const { return impl_->header; }
int ObsReader::skipped_epochs() const { return impl_->skipped; }
std::uint64_t ObsReader::data_offset() const { return impl_->data_pos; }

void ObsReader::close() { impl_->lines.reset(); }

ObsReader::EpochRange ObsReader::epochs(std::optional<GPSTime> start, std::optional<GPSTime> end,
                                        std::optional<double> decimate) {
  impl_->restart();
  return EpochRange(impl_.get(), start, end, decimate);
}

std::vector<EpochObs> ObsReader::read_all(std::optional<GPSTime> start, std::optional<GPSTime> end,
                                          std::optional<double> decimate) {
  std::vector<EpochObs> out;
  for (const EpochObs& e : epochs(start, end, decimate)) out.push_back(e);
  return out;
}

namespace {
// An epoch this far (s) after the end of a requested range is taken for a misdated one, not
// for the continuation of the recording.
constexpr double kMisdatedBeyond = 6.0 * 3600.0;
}  // namespace

const EpochObs* ObsReader::EpochRange::next() {
  if (done_) return nullptr;
  while (impl_->next_epoch()) {
    const EpochObs& e = impl_->epoch;
    if (start_ && (*start_ - e.time) > 1e-4) continue;
    if (end_ && (e.time - *end_) > 1e-4) {
      // Files in time order end the range here. An epoch far beyond the end is a dating fault
      // (converters misdate epochs around a GPS week rollover by whole weeks) with good epochs
      // after it: skip it and read on.
      if (e.time - *end_ < kMisdatedBeyond) break;
      continue;
    }
    if (decimate_ && *decimate_ != 0.0) {
      const double step = *decimate_;
      const double phase = e.time.tow / step;
      if (std::fabs(phase - std::nearbyint(phase)) * step > 0.001) continue;
    }
    return &e;
  }
  done_ = true;
  return nullptr;
}

namespace detail {

std::vector<std::optional<ObsValue>> _parse_obs_fields(std::string_view line, std::size_t start, std::size_t count) {
  std::string expanded;
  if (line.find('\t') != std::string_view::npos) {
    for (char c : line) {
      if (c == '\t') {
        expanded.append("    ");
      } else {
        expanded.push_back(c);
      }
    }
    line = expanded;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<std::optional<ObsValue>> out(count);
  CodedObs o;
  for (std::size_t k = 0; k < count; ++k) {
    if (parse_field(line, start + 16 * k, o)) out[k] = o.obs();
  }
  return out;
}

}  // namespace detail
}  // namespace trv
