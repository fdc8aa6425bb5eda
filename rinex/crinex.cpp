#include "rinex/crinex.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "rinex/header.h"
#include "rinex/line_reader.h"

namespace trv {
namespace {

// Highest difference order the format allows.
constexpr int kMaxOrder = 5;
// More observation types than this per system is no real header (RINEX 3 defines about 100).
constexpr int kMaxTypes = 200;
// Header lines before "END OF HEADER" at most; a longer header is no compact RINEX.
constexpr int kMaxHeaderLines = 5000;
// Binary junk passed over while looking for a full epoch before the rest is given up (a
// zero-filled or random tail of an interrupted copy).
constexpr std::uint64_t kMaxJunk = std::uint64_t{4} << 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A line holding bytes no text file has (NUL and other control characters, tab aside).
bool is_binary(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

// An integer as the format writes it: optional minus and 1-18 digits (a sum of six such
// values cannot leave the 64-bit range).
bool parse_int(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

// Leading blanks, then 1-3 digits (the satellite or record count of an epoch line).
bool parse_count(std::string_view s, std::size_t at, int& out) {
  std::size_t i = at;
  while (i < s.size() && s[i] == ' ') ++i;
  int v = 0;
  std::size_t n = 0;
  while (i < s.size() && is_digit(s[i]) && n < 3) {
    v = v * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n == 0) return false;
  out = v;
  return true;
}

// Text differences: a blank keeps the old character, "&" makes a blank, anything else
// replaces; beyond the old text the new characters are taken as they are.
void repair(std::string& s, std::string_view ds) {
  std::size_t i = 0;
  for (; i < s.size() && i < ds.size(); ++i) {
    if (ds[i] == ' ') continue;
    s[i] = ds[i] == '&' ? ' ' : ds[i];
  }
  for (; i < ds.size(); ++i) s.push_back(ds[i] == '&' ? ' ' : ds[i]);
}

// One data arc: u[k] is the k-th order difference at the latest epoch.
struct Arc {
  std::array<std::int64_t, kMaxOrder + 1> u{};
  int order = -1;      // order of the latest value; -1 before the first
  int arc_order = -1;  // the arc's difference order; -1 when the field was blank
};

// Adds the next value to an arc (which has arc_order >= 0): the value is the difference of
// the arc's current order, lower orders follow by summation. Unsigned arithmetic: damaged
// input may overflow, which must stay defined (the output check catches the result).
void advance(Arc& a, std::int64_t v) {
  if (a.order < a.arc_order) ++a.order;
  a.u[static_cast<std::size_t>(a.order)] = v;
  for (int k = a.order; k > 0; --k) {
    const auto i = static_cast<std::size_t>(k);
    a.u[i - 1] = static_cast<std::int64_t>(static_cast<std::uint64_t>(a.u[i - 1]) + static_cast<std::uint64_t>(a.u[i]));
  }
}

// A fixed-point integer as text with `decimals` decimals, right-aligned in `width`; false when
// it does not fit. `lead_zero` false writes ".123" as the format's tools do for values below 1.
bool put_fixed(std::string& out, std::int64_t v, int decimals, std::size_t width, bool lead_zero) {
  char buf[32];
  char* e = buf + sizeof buf;
  char* p = e;
  const bool neg = v < 0;
  // Magnitude in unsigned form (the most negative value has no positive counterpart).
  std::uint64_t m = neg ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
  for (int d = 0; d < decimals; ++d) {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  *--p = '.';
  if (m == 0 && lead_zero) *--p = '0';
  while (m > 0) {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  }
  if (neg) *--p = '-';
  const auto len = static_cast<std::size_t>(e - p);
  if (len > width) return false;
  out.append(width - len, ' ');
  out.append(p, len);
  return true;
}

class CrinexSource final : public ByteSource {
 public:
  CrinexSource(std::unique_ptr<ByteSource> inner, std::string name)
      : lines_(LineReader::from_source(std::move(inner), name)), name_(std::move(name)) {
    reset();
  }

  std::size_t read(char* buf, std::size_t n) override {
    std::size_t got = 0;
    while (got < n) {
      if (opos_ == out_.size()) {
        out_.clear();
        opos_ = 0;
        if (!produce()) break;
      }
      const std::size_t k = std::min(n - got, out_.size() - opos_);
      std::memcpy(buf + got, out_.data() + opos_, k);
      opos_ += k;
      got += k;
    }
    return got;
  }

  bool rewind() override {
    lines_.seek(0);
    clear_warnings();
    reset();
    return true;
  }
  std::string layers() const override {
    const std::string inner = lines_.layers();
    return inner.empty() ? "compact RINEX" : inner + ", compact RINEX";
  }
  void append_warnings(std::vector<InputWarning>& out) const override {
    for (auto& w : lines_.warnings()) out.push_back(std::move(w));
    ByteSource::append_warnings(out);
  }

 private:
  enum class Stage { CRX_HEADER, HEADER, BODY, END };

  void reset() {
    out_.clear();
    opos_ = 0;
    stage_ = Stage::CRX_HEADER;
    line_no_ = 0;
    header_lines_ = 0;
    crx_version_ = 1;
    crx_31_ = false;
    rinex_version_ = 0;
    ntype_v2_ = -1;
    ntype_sys_.fill(-1);
    ref_.clear();
    prev_sats_.clear();
    prev_off_.clear();
    prev_arcs_.clear();
    prev_flags_.clear();
    clock_ = Arc{};
    clock_.arc_order = 0;
    picosec_.clear();
    skipping_ = false;
    after_event_ = false;
  }

  std::optional<std::string_view> next_line() {
    auto l = lines_.next();
    if (l) ++line_no_;
    return l;
  }

  // Produces output for at least one line of input; false at the end.
  bool produce() {
    while (out_.empty()) {
      switch (stage_) {
        case Stage::CRX_HEADER:
          crx_header();
          break;
        case Stage::HEADER:
          header_line();
          break;
        case Stage::BODY:
          if (!epoch()) finish();
          break;
        case Stage::END:
          return false;
      }
    }
    return true;
  }

  void finish() {
    if (skipping_) skip_warning(true);
    skipping_ = false;
    stage_ = Stage::END;
  }

  void crx_header() {
    const auto l1 = next_line();
    if (!l1 || l1->find("CRINEX VERS") == std::string_view::npos) {
      fail_start("the first line is no CRINEX version line");
      return;
    }
    const std::string_view v = l1->substr(0, std::min<std::size_t>(3, l1->size()));
    if (v == "1.0") {
      crx_version_ = 1;
    } else if (v == "3.0" || v == "3.1") {
      crx_version_ = 3;
      crx_31_ = v == "3.1";
    } else {
      fail_start(fmt::format("compact RINEX version '{}' is not known", v));
      return;
    }
    if (!next_line()) {  // "CRINEX PROG / DATE"
      fail_start("the file ends in its first lines");
      return;
    }
    stage_ = Stage::HEADER;
  }

  void fail_start(const std::string& reason) {
    warn({"input.crx_unreadable",
          {{"file", name_}},
          fmt::format("{}: not readable as compact RINEX ({})", name_, reason)});
    stage_ = Stage::END;
  }

  // Keeps the observation type counts of header lines (also of header records inside event
  // epochs, which may change them).
  void track_types(std::string_view line) {
    const auto [content, label] = identify_label(line);
    const std::string_view c(content);
    if (label == "RINEX VERSION / TYPE") {
      std::size_t i = 0;
      while (i < c.size() && c[i] == ' ') ++i;
      if (i < c.size() && is_digit(c[i])) rinex_version_ = c[i] - '0';
    } else if (label == "# / TYPES OF OBSERV") {
      // Continuation lines leave the count field blank.
      int n = 0;
      if (parse_count(c.substr(0, std::min<std::size_t>(6, c.size())), 0, n)) ntype_v2_ = n <= kMaxTypes ? n : -1;
    } else if (label == "SYS / # / OBS TYPES") {
      if (c.empty() || c[0] == ' ') return;
      int n = 0;
      if (parse_count(c.substr(0, std::min<std::size_t>(6, c.size())), 1, n)) {
        ntype_sys_[static_cast<unsigned char>(c[0]) & 0x7f] = n <= kMaxTypes ? n : -1;
      }
    }
  }

  void header_line() {
    const auto l = next_line();
    if (!l || ++header_lines_ > kMaxHeaderLines) {
      fail_start("the header does not end");
      return;
    }
    out_.append(rtrim(*l));
    out_.push_back('\n');
    track_types(*l);
    if (identify_label(*l).second != "END OF HEADER") return;
    if (rinex_version_ == 0) rinex_version_ = crx_version_ == 1 ? 2 : 3;
    if (rinex_version_ == 2) {
      top_from_ = '&';
      top_to_ = ' ';
      flag_pos_ = 28;
      nsat_pos_ = 29;
      sat_pos_ = 32;
      date_off_ = 3;
    } else {
      top_from_ = '>';
      top_to_ = '>';
      flag_pos_ = 31;
      nsat_pos_ = 32;
      sat_pos_ = 41;
      date_off_ = 6;
    }
    stage_ = Stage::BODY;
  }

  // An epoch line given in full, checked as strictly as the reference tool does when it
  // looks for one after damage.
  bool looks_like_init(std::string_view d) const {
    const std::size_t o = date_off_;
    if (d.empty() || d[0] != top_from_ || d.size() < o + 26) return false;
    for (std::size_t k : {0, 3, 6, 9, 12, 23, 24}) {
      if (d[o + k] != ' ') return false;
    }
    return is_digit(d[o + 25]);
  }

  void start_skip(const std::string& reason, std::uint64_t offset, long line) {
    skipping_ = true;
    skip_reason_ = reason;
    skip_offset_ = offset;
    skip_line_ = line;
    junk_ = 0;
  }

  void skip_warning(bool to_end) {
    const std::uint64_t upto = to_end ? lines_.tell() : lines_.line_start();
    const std::uint64_t bytes = upto > skip_offset_ ? upto - skip_offset_ : 0;
    warn({to_end ? "input.crx_skipped_end" : "input.crx_skipped",
          {{"file", name_}, {"line", std::to_string(skip_line_)}, {"offset", std::to_string(skip_offset_)},
           {"bytes", std::to_string(bytes)}},
          fmt::format("{}: compact RINEX line {} (byte {}): {}; {} bytes {} were passed over", name_, skip_line_,
                      skip_offset_, skip_reason_, bytes,
                      to_end ? "up to the end of the file" : "up to the next epoch given in full")});
  }

  // One epoch (or one passed-over line); false at the end of the input.
  bool epoch() {
    const auto dl = next_line();
    if (!dl) return false;
    const std::string_view d = *dl;
    // Escape lines of CRINEX 3 carry nothing for the observations.
    if (crx_version_ == 3 && !d.empty() && d[0] == '&') return true;
    // A DOS end-of-file mark.
    if (!d.empty() && d[0] == '\x1a') return false;
    const bool init = !d.empty() && d[0] == top_from_;
    if (skipping_) {
      if (!(init && looks_like_init(d))) {
        if (is_binary(d)) {
          junk_ += d.size() + 1;
          if (junk_ > kMaxJunk) return false;
        }
        return true;
      }
      skip_warning(false);
      skipping_ = false;
    }
    const std::uint64_t epoch_offset = lines_.line_start();
    const long epoch_line = line_no_;
    if (init) {
      dline_.assign(d);
      dline_[0] = top_to_;
      if (dline_.size() > flag_pos_ && dline_[flag_pos_] != '0' && dline_[flag_pos_] != '1' &&
          is_digit(dline_[flag_pos_])) {
        event();
        return true;
      }
      ref_.clear();
      prev_sats_.clear();  // every arc starts again
      after_event_ = false;
      repair(ref_, dline_);
    } else {
      if (after_event_) {
        start_skip("the epoch after an event is not given in full", epoch_offset, epoch_line);
        return true;
      }
      repair(ref_, d);
    }
    ref_.resize(rtrim(ref_).size());

    const std::size_t o = date_off_;
    if (ref_.empty() || ref_[0] != top_to_ || ref_.size() < o + 26 || ref_[o + 23] != ' ' || ref_[o + 24] != ' ' ||
        !is_digit(ref_[o + 25])) {
      start_skip("unreadable epoch line", epoch_offset, epoch_line);
      return true;
    }
    int nsat = 0;
    if (!parse_count(ref_, nsat_pos_, nsat)) {
      start_skip("no satellite count in the epoch line", epoch_offset, epoch_line);
      return true;
    }
    const auto n = static_cast<std::size_t>(nsat);
    cur_sats_.assign(ref_.size() > sat_pos_ ? std::string_view(ref_).substr(sat_pos_, 3 * n) : std::string_view());
    cur_sats_.resize(3 * n, ' ');

    // Observation types per satellite and where each satellite's arcs sit.
    cur_off_.resize(n + 1);
    cur_off_[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int nt = rinex_version_ == 2 ? ntype_v2_ : ntype_sys_[static_cast<unsigned char>(cur_sats_[3 * i]) & 0x7f];
      if (nt < 0) {
        start_skip(fmt::format("no observation types for satellite '{}'", cur_sats_.substr(3 * i, 3)), epoch_offset,
                   epoch_line);
        return true;
      }
      cur_off_[i + 1] = cur_off_[i] + static_cast<std::uint32_t>(nt);
    }
    cur_arcs_.resize(cur_off_[n]);
    cur_flags_.assign(2 * std::size_t{cur_off_[n]}, ' ');
    // Where each satellite was in the previous epoch (-1: new, every arc starts again).
    const std::size_t nprev = prev_sats_.size() / 3;
    sattbl_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      sattbl_[i] = -1;
      for (std::size_t j = 0; j < nprev; ++j) {
        if (prev_sats_.compare(3 * j, 3, cur_sats_, 3 * i, 3) == 0) {
          sattbl_[i] = static_cast<int>(j);
          break;
        }
      }
    }

    // Receiver clock offset (CRINEX 3.1 adds the epoch's picoseconds after a blank).
    const auto cl = next_line();
    if (!cl) {
      start_skip("the file ends inside an epoch", epoch_offset, epoch_line);
      return false;
    }
    std::string_view clock_text = *cl;
    std::string_view pico_text;
    if (crx_31_) {
      const std::size_t sp = clock_text.find(' ');
      if (sp != std::string_view::npos) {
        pico_text = clock_text.substr(sp + 1);
        clock_text = clock_text.substr(0, sp);
      }
    }
    Arc clock = clock_;
    bool have_clock = false;
    if (clock_text.empty()) {
      clock.order = -1;
    } else {
      std::int64_t v = 0;
      if (clock_text.size() >= 2 && clock_text[1] == '&') {
        const int order = clock_text[0] - '0';
        if (order < 0 || order > kMaxOrder) {
          start_skip("unreadable clock offset", epoch_offset, epoch_line);
          return true;
        }
        clock.arc_order = order;
        clock.order = -1;
        clock_text.remove_prefix(2);
      }
      if (!parse_int(clock_text, v)) {
        start_skip("unreadable clock offset", epoch_offset, epoch_line);
        return true;
      }
      advance(clock, v);
      have_clock = true;
    }
    std::string pico = picosec_;
    if (!pico_text.empty()) repair(pico, pico_text);

    for (std::size_t i = 0; i < n; ++i) {
      const auto sl = next_line();
      if (!sl) {
        start_skip("the file ends inside an epoch", epoch_offset, epoch_line);
        return false;
      }
      if (!satellite(i, *sl)) {
        start_skip(fmt::format("unreadable data of satellite '{}'", cur_sats_.substr(3 * i, 3)), epoch_offset,
                   epoch_line);
        return true;
      }
    }

    // The whole epoch decoded: write it and keep it as the reference for the next one.
    const std::size_t mark = out_.size();
    if (!write_epoch(n, have_clock ? &clock : nullptr, pico)) {
      out_.resize(mark);
      start_skip("a value beyond the width of its field", epoch_offset, epoch_line);
      return true;
    }
    clock_ = clock;
    picosec_ = std::move(pico);
    std::swap(prev_sats_, cur_sats_);
    std::swap(prev_off_, cur_off_);
    std::swap(prev_arcs_, cur_arcs_);
    std::swap(prev_flags_, cur_flags_);
    return true;
  }

  // Copies an event epoch and its records; the epoch after it comes in full.
  void event() {
    out_.append(rtrim(dline_));
    out_.push_back('\n');
    int records = 0;
    if (dline_.size() > 29) parse_count(dline_, flag_pos_ + 1, records);
    for (int k = 0; k < records; ++k) {
      const auto l = next_line();
      if (!l) return;
      out_.append(rtrim(*l));
      out_.push_back('\n');
      track_types(*l);
    }
    ref_.clear();
    prev_sats_.clear();
    after_event_ = true;
  }

  // Decodes one satellite's data line into the current arcs and flags.
  bool satellite(std::size_t i, std::string_view line) {
    const std::size_t first = cur_off_[i];
    const std::size_t nt = cur_off_[i + 1] - first;
    const int j0 = sattbl_[i];
    const Arc* prev = nullptr;
    std::size_t prev_nt = 0;
    if (j0 >= 0) {
      const auto j = static_cast<std::size_t>(j0);
      prev = prev_arcs_.data() + prev_off_[j];
      prev_nt = prev_off_[j + 1] - prev_off_[j];
    }
    std::size_t pos = 0;
    for (std::size_t k = 0; k < nt; ++k) {
      std::string_view f;
      if (pos < line.size()) {
        const std::size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) {
          f = line.substr(pos);
          pos = line.size() + 1;
        } else {
          f = line.substr(pos, sp - pos);
          pos = sp + 1;
        }
      }
      Arc& a = cur_arcs_[first + k];
      if (f.empty()) {
        a.order = a.arc_order = -1;
        continue;
      }
      if (f.size() >= 2 && f[1] == '&') {
        const int order = f[0] - '0';
        if (order < 0 || order > kMaxOrder) return false;
        a = Arc{};
        a.arc_order = order;
        f.remove_prefix(2);
      } else {
        // Continuing an arc needs the satellite in the previous epoch with this field present.
        if (prev == nullptr || k >= prev_nt || prev[k].arc_order < 0) return false;
        a = prev[k];
      }
      std::int64_t v = 0;
      if (!parse_int(f, v)) return false;
      advance(a, v);
    }
    // Loss-of-lock and strength characters, two per observable.
    char* flags = cur_flags_.data() + 2 * first;
    if (j0 >= 0) {
      const std::size_t j = static_cast<std::size_t>(j0);
      const std::size_t keep = 2 * std::min(nt, prev_nt);
      std::memcpy(flags, prev_flags_.data() + 2 * std::size_t{prev_off_[j]}, keep);
    }
    const std::string_view df = pos < line.size() ? line.substr(pos) : std::string_view();
    for (std::size_t c = 0; c < df.size() && c < 2 * nt; ++c) {
      if (df[c] == ' ') continue;
      flags[c] = df[c] == '&' ? ' ' : df[c];
    }
    return true;
  }

  bool write_epoch(std::size_t n, const Arc* clock, const std::string& pico) {
    const std::string_view ref(ref_);
    if (rinex_version_ == 2) {
      const std::size_t head = out_.size();
      out_.append(ref.substr(0, std::min<std::size_t>(32, ref.size())));
      out_.resize(head + 32, ' ');
      out_.append(cur_sats_, 0, 3 * std::min<std::size_t>(n, 12));
      if (clock != nullptr) {
        out_.resize(head + 68, ' ');
        if (!put_fixed(out_, clock->u[static_cast<std::size_t>(clock->order)], 9, 12, true)) return false;
      } else {
        out_.resize(rtrim(out_).size());
      }
      out_.push_back('\n');
      for (std::size_t k = 12; k < n; k += 12) {
        out_.append(32, ' ');
        out_.append(cur_sats_, 3 * k, 3 * (std::min(n, k + 12) - k));
        out_.push_back('\n');
      }
    } else {
      const std::size_t head = out_.size();
      out_.append(ref.substr(0, std::min<std::size_t>(41, ref.size())));
      out_.resize(head + 41, ' ');
      const bool with_pico = crx_31_ && !pico.empty();
      if (clock != nullptr) {
        if (!put_fixed(out_, clock->u[static_cast<std::size_t>(clock->order)], 12, 15, true)) return false;
        if (with_pico) out_.append(" ").append(std::string_view(pico).substr(0, 5));
      } else if (with_pico) {
        out_.append(16, ' ').append(std::string_view(pico).substr(0, 5));
      } else {
        out_.resize(head + rtrim(std::string_view(out_).substr(head)).size());
      }
      out_.push_back('\n');
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t first = cur_off_[i];
      const std::size_t nt = cur_off_[i + 1] - first;
      char* flags = cur_flags_.data() + 2 * first;
      std::size_t line_start = out_.size();
      if (rinex_version_ != 2) out_.append(cur_sats_, 3 * i, 3);
      for (std::size_t k = 0; k < nt; ++k) {
        const Arc& a = cur_arcs_[first + k];
        if (a.arc_order >= 0) {
          if (!put_fixed(out_, a.u[0], 3, 14, false)) return false;
          out_.push_back(flags[2 * k]);
          out_.push_back(flags[2 * k + 1]);
        } else if (crx_version_ == 1) {
          // CRINEX 1 takes the flags of a missing observation as blank.
          out_.append(16, ' ');
          flags[2 * k] = flags[2 * k + 1] = ' ';
        } else {
          out_.append(14, ' ');
          out_.push_back(flags[2 * k]);
          out_.push_back(flags[2 * k + 1]);
        }
        if (k + 1 == nt || (rinex_version_ == 2 && (k + 1) % 5 == 0)) {
          out_.resize(line_start + rtrim(std::string_view(out_).substr(line_start)).size());
          out_.push_back('\n');
          line_start = out_.size();
        }
      }
      if (nt == 0) {
        out_.push_back('\n');
      }
    }
    return true;
  }

  LineReader lines_;
  std::string name_;
  std::string out_;
  std::size_t opos_ = 0;
  Stage stage_ = Stage::CRX_HEADER;
  long line_no_ = 0;
  int header_lines_ = 0;
  int crx_version_ = 1;
  bool crx_31_ = false;
  int rinex_version_ = 0;
  char top_from_ = '>';
  char top_to_ = '>';
  std::size_t flag_pos_ = 31, nsat_pos_ = 32, sat_pos_ = 41, date_off_ = 6;
  int ntype_v2_ = -1;
  std::array<int, 128> ntype_sys_{};
  std::string dline_;
  std::string ref_;
  // Previous and current epoch: satellite ids (3 characters each), arc offsets per
  // satellite (n + 1 entries), arcs, and two flag characters per arc.
  std::string prev_sats_, cur_sats_;
  std::vector<std::uint32_t> prev_off_, cur_off_;
  std::vector<Arc> prev_arcs_, cur_arcs_;
  std::string prev_flags_, cur_flags_;
  std::vector<int> sattbl_;
  Arc clock_;
  std::string picosec_;
  bool after_event_ = false;
  bool skipping_ = false;
  std::string skip_reason_;
  std::uint64_t skip_offset_ = 0;
  long skip_line_ = 0;
  std::uint64_t junk_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> crinex_source(std::unique_ptr<ByteSource> inner, std::string name) {
  return std::make_unique<CrinexSource>(std::move(inner), std::move(name));
}

}  // namespace trv
