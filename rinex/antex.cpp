#include "rinex/antex.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include <zlib.h>

#include "core/data_dir.h"
#include "core/error.h"
#include "core/log.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

constexpr double DEG = 3.14159265358979323846 / 180.0;

// Decompressed size above which a gzip file is refused: the full IGS file is about 15 MB, so
// this only stops a decompression bomb from exhausting memory.
constexpr std::size_t MAX_INFLATED = 512u * 1024u * 1024u;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Columns [from, from + n) of a line (0-based), shorter or empty past its end.
std::string_view cols(std::string_view line, std::size_t from, std::size_t n) {
  if (from >= line.size()) return {};
  return line.substr(from, n);
}

// Upper case of one Latin-1 character (the files are read as Latin-1, one byte per character).
char upper_latin1(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 32);
  return c;
}

bool is_letter_latin1(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= 0xC0 && u != 0xD7 && u != 0xF7);
}

std::string fixed_width(std::string_view s, std::size_t n) {
  std::string out(s.substr(0, n));
  out.resize(n, ' ');
  return out;
}

enum class Label {
  NONE,
  START_OF_ANTENNA,
  END_OF_ANTENNA,
  TYPE_SERIAL,
  ZEN,
  START_OF_FREQUENCY,
  END_OF_FREQUENCY,
  NEU,
  OTHER,
};

// The label of a line: columns 61 onward, trimmed, equal to one of the known labels; a line of
// 60 characters or fewer, or with any other tail, has none.
Label label_of(std::string_view line) {
  if (line.size() <= 60) return Label::NONE;
  const std::string_view t = trim(line.substr(60));
  if (t == "START OF ANTENNA") return Label::START_OF_ANTENNA;
  if (t == "END OF ANTENNA") return Label::END_OF_ANTENNA;
  if (t == "TYPE / SERIAL NO") return Label::TYPE_SERIAL;
  if (t == "ZEN1 / ZEN2 / DZEN") return Label::ZEN;
  if (t == "START OF FREQUENCY") return Label::START_OF_FREQUENCY;
  if (t == "END OF FREQUENCY") return Label::END_OF_FREQUENCY;
  if (t == "NORTH / EAST / UP") return Label::NEU;
  static constexpr std::array<std::string_view, 12> others = {
      "SINEX CODE", "VALID FROM", "VALID UNTIL", "END OF HEADER", "END OF FREQ RMS", "# OF FREQUENCIES",
      "PCV TYPE / REFANT", "START OF FREQ RMS", "ANTEX VERSION / SYST", "METH / BY / # / DATE", "DAZI", "COMMENT"};
  if (std::find(others.begin(), others.end(), t) != others.end()) return Label::OTHER;
  return Label::NONE;
}

bool starts_with_noazi(std::string_view t) {
  static constexpr std::string_view NOAZI = "NOAZI";
  if (t.size() < NOAZI.size()) return false;
  for (std::size_t i = 0; i < NOAZI.size(); ++i)
    if (upper_latin1(t[i]) != NOAZI[i]) return false;
  return true;
}

// Whole content of a gzip stream (all members), or an error text.
std::string inflate_gzip(std::string_view in, std::string_view source) {
  std::string out;
  z_stream zs{};
  // 15 + 16: gzip wrapper only (the signature was checked by the caller).
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw Error(fmt::format("{}: cannot start gzip decompression", source));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  std::size_t fed = zs.avail_in;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (out.size() > MAX_INFLATED) {
      inflateEnd(&zs);
      throw Error(fmt::format("{}: decompressed size exceeds {} bytes", source, MAX_INFLATED));
    }
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t more = std::min<std::size_t>(in.size() - fed, UINT32_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      zs.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members are one file; trailing zero padding ends it quietly.
      const std::size_t left = zs.avail_in + (in.size() - fed);
      const std::size_t pos = in.size() - left;
      if (left >= 2 && static_cast<unsigned char>(in[pos]) == 0x1F && static_cast<unsigned char>(in[pos + 1]) == 0x8B) {
        inflateReset(&zs);
        continue;
      }
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // Truncated file: keep what was decompressed, as a cut-off plain file would be kept.
      logger("rinex.antex")->warn("{}: gzip stream ends early; reading what was decompressed", source);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      throw Error(fmt::format("{}: corrupt gzip data ({})", source, zs.msg ? zs.msg : "inflate error"));
    }
  }
  inflateEnd(&zs);
  return out;
}

// One antenna block being read.
struct Block {
  AntennaCal cal;
  bool has_key = false;
  bool type_mean = false;
  bool satellite = false;
  std::string freq;  // current frequency code; empty when none
};

void add_block(AntexTable& table, Block& b) {
  if (!b.has_key || b.satellite) return;
  auto it = table.antennas.find(b.cal.key);
  if (it == table.antennas.end()) {
    table.type_mean[b.cal.key] = b.type_mean;
    std::string key = b.cal.key;
    table.antennas.emplace(std::move(key), std::move(b.cal));
    return;
  }
  // A type mean replaces an individual calibration; nothing else replaces a stored entry
  // (a second type mean or an individual calibration of a model already present).
  if (b.type_mean && !table.type_mean[b.cal.key]) {
    table.type_mean[b.cal.key] = true;
    it->second = std::move(b.cal);
  }
}

void parse_lines(std::string_view text, AntexTable& table) {
  std::optional<Block> block;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Lines end in LF, CR LF or a lone CR (files saved by old Mac tools): taking only LF would
    // read a CR-only file as one line and find no antenna at all.
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (end < text.size() && text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;

    const Label label = label_of(line);
    if (!block) {
      if (label == Label::START_OF_ANTENNA) block.emplace();
      continue;
    }
    Block& b = *block;
    switch (label) {
      case Label::START_OF_ANTENNA:
        // The previous block lost its END OF ANTENNA (cut or spliced files): close it here
        // rather than let it swallow every antenna that follows.
        add_block(table, b);
        block.emplace();
        break;
      case Label::END_OF_ANTENNA:
        add_block(table, b);
        block.reset();
        break;
      case Label::TYPE_SERIAL:
        b.cal.key = normalize_antenna_key(cols(line, 0, 20));
        b.has_key = true;
        b.type_mean = trim(cols(line, 20, 20)).empty();
        b.satellite = !trim(cols(line, 40, 20)).empty();
        break;
      case Label::ZEN: {
        const std::vector<double> v = detail::_antex_numbers(line.substr(0, 60));
        if (v.size() >= 3) {
          b.cal.zen1 = v[0];
          b.cal.zen2 = v[1];
          b.cal.dzen = v[2];
        }
        break;
      }
      case Label::START_OF_FREQUENCY:
        b.freq = std::string(trim(cols(line, 3, 3)));
        break;
      case Label::END_OF_FREQUENCY:
        b.freq.clear();
        break;
      case Label::NEU: {
        const std::vector<double> v = detail::_antex_numbers(line.substr(0, 60));
        if (v.size() >= 3 && !b.freq.empty()) b.cal.pco[b.freq] = {v[0] / 1000.0, v[1] / 1000.0, v[2] / 1000.0};
        break;
      }
      case Label::NONE: {
        if (b.freq.empty()) break;
        const std::string_view t = trim(line);
        if (!starts_with_noazi(t)) break;  // azimuth rows are not used
        std::vector<double> v = detail::_antex_numbers(t.substr(5));
        for (double& x : v) x /= 1000.0;
        b.cal.pcv_noazi[b.freq] = std::move(v);
        break;
      }
      default:
        break;
    }
  }
  // A block cut off by the end of the file is still kept.
  if (block) add_block(table, *block);
}

std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("{}: cannot open", path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Error(fmt::format("{}: read error", path.string()));
  return bytes;
}

}  // namespace

namespace detail {

std::vector<double> _antex_numbers(std::string_view text) {
  std::vector<double> out;
  const std::size_t n = text.size();
  auto digit = [&](std::size_t i) { return i < n && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    if (text[j] == '+' || text[j] == '-') ++j;
    if (!digit(j)) {
      ++i;
      continue;
    }
    while (digit(j)) ++j;
    if (j < n && text[j] == '.') {
      ++j;
      while (digit(j)) ++j;
    }
    if (j < n && (text[j] == 'e' || text[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
      if (digit(k)) {
        while (digit(k)) ++k;
        j = k;
      }
    }
    // from_chars does not take a leading '+'.
    const std::size_t from = text[i] == '+' ? i + 1 : i;
    double v = 0.0;
    const auto r = std::from_chars(text.data() + from, text.data() + j, v);
    if (r.ec == std::errc() && std::isfinite(v)) out.push_back(v);
    i = j;
  }
  return out;
}

std::optional<AntexTable> _load_bundled_from(const fs::path& shipped) {
  const auto log = logger("rinex.antex");
  std::error_code ec;
  if (shipped.empty() || !fs::is_regular_file(shipped, ec)) {
    log->warn("bundled igs20.atx missing at {}", shipped.string());
    return std::nullopt;
  }
  AntexTable table;
  try {
    table = parse_antex(shipped);
  } catch (const std::exception& e) {
    log->warn("bundled igs20.atx unusable: {}", e.what());
    return std::nullopt;
  }
  const fs::path supplement = shipped.parent_path() / "antex_supplement.atx";
  if (fs::exists(supplement, ec)) {
    try {
      AntexTable extra = parse_antex(supplement);
      // The supplement's entries win whatever their type-mean state: they were added on purpose.
      for (auto& [key, cal] : extra.antennas) {
        table.type_mean[key] = extra.type_mean[key];
        table.antennas[key] = std::move(cal);
      }
    } catch (const std::exception& e) {
      log->warn("antex_supplement.atx unusable: {}", e.what());
    }
  }
  return table;
}

}  // namespace detail

std::string normalize_antenna_key(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  std::string model, radome;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && is_blank(raw[i])) ++i;
    const std::size_t s = i;
    while (i < raw.size() && !is_blank(raw[i])) ++i;
    if (i > s) words.push_back(raw.substr(s, i - s));
  }
  const bool radome_last = words.size() >= 2 && words.back().size() <= 4 &&
                           std::all_of(words.back().begin(), words.back().end(), is_letter_latin1);
  // The fixed layout (model in 1-16, radome in 17-20) is taken unless column 16 is not blank
  // and the words end in a radome: model names are at most 15 characters, so a filled column 16
  // means a receiver wrote a long model with a single blank before the radome
  // ("TRM159900.00 SCIS", 17 characters), which the fixed cut would split inside the radome.
  if (raw.size() >= 17 && (is_blank(raw[15]) || !radome_last)) {
    model = std::string(trim(raw.substr(0, 16)));
    radome = std::string(trim(cols(raw, 16, 4)));
  } else {
    if (radome_last) {
      radome = std::string(words.back());
      for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if (k) model += ' ';
        model += words[k];
      }
    } else {
      model = std::string(trim(raw));
    }
  }
  if (radome.empty()) radome = "NONE";
  std::string key = fixed_width(model, 16) + fixed_width(radome, 4);
  for (char& c : key) c = upper_latin1(c);
  return key;
}

std::string_view antex_frequency_code(char system, char band) {
  struct Entry {
    char sys, band;
    std::string_view code;
  };
  static constexpr std::array<Entry, 24> table = {{
      {'G', '1', "G01"}, {'G', '2', "G02"}, {'G', '5', "G05"},                                        //
      {'R', '1', "R01"}, {'R', '2', "R02"},                                                           //
      {'E', '1', "E01"}, {'E', '5', "E05"}, {'E', '7', "E07"}, {'E', '6', "E06"}, {'E', '8', "E08"},  //
      {'C', '1', "C01"}, {'C', '2', "C02"}, {'C', '6', "C06"}, {'C', '7', "C07"},                     //
      {'J', '1', "J01"}, {'J', '2', "J02"}, {'J', '5', "J05"}, {'J', '6', "J06"},                     //
      {'I', '5', "I05"}, {'I', '9', "I09"},                                                           //
      {'S', '1', "S01"}, {'S', '5', "S05"},                                                           //
  }};
  for (const Entry& e : table)
    if (e.sys == system && e.band == band) return e.code;
  return {};
}

double AntennaCal::pcv(std::string_view freq, double elevation_deg) const {
  const auto it = pcv_noazi.find(std::string(freq));
  if (it == pcv_noazi.end() || it->second.empty() || !(dzen > 0.0)) return 0.0;
  const std::vector<double>& row = it->second;
  const double z = std::min(std::max(90.0 - elevation_deg, zen1), zen2);
  const double p = (z - zen1) / dzen;
  if (!std::isfinite(p)) return 0.0;  // NaN elevation or a degenerate grid
  const double last = static_cast<double>(row.size() - 1);
  // Clamped in double first so a wild grid cannot overflow the integer conversion.
  const auto i0 = static_cast<std::size_t>(std::clamp(std::floor(p), 0.0, last));
  const std::size_t i1 = std::min(i0 + 1, row.size() - 1);
  const double f = p - static_cast<double>(i0);
  return row[i0] * (1.0 - f) + row[i1] * f;
}

double range_correction(const AntennaCal& cal, char system, char band, double elevation, double azimuth) {
  const std::string_view code = antex_frequency_code(system, band);
  if (code.empty()) return 0.0;
  const auto it = cal.pco.find(std::string(code));
  if (it == cal.pco.end()) return 0.0;
  const auto& [n, e, u] = it->second;
  const double ce = std::cos(elevation);
  const double east = ce * std::sin(azimuth), north = ce * std::cos(azimuth), up = std::sin(elevation);
  return cal.pcv(code, elevation / DEG) - (n * north + e * east + u * up);
}

const AntennaCal* AntexTable::lookup(std::string_view antenna_type) const {
  if (trim(antenna_type).empty()) return nullptr;
  const auto it = antennas.find(normalize_antenna_key(antenna_type));
  return it == antennas.end() ? nullptr : &it->second;
}

double AntexTable::range_correction(std::string_view antenna_type, char system, char band, double elevation,
                                    double azimuth) const {
  const AntennaCal* cal = lookup(antenna_type);
  return cal ? trv::range_correction(*cal, system, band, elevation, azimuth) : 0.0;
}

AntexTable parse_antex_bytes(std::string_view bytes, std::string_view source) {
  AntexTable table;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1F && static_cast<unsigned char>(bytes[1]) == 0x8B) {
    const std::string text = inflate_gzip(bytes, source);
    parse_lines(text, table);
  } else {
    parse_lines(bytes, table);
  }
  // An empty table silently turns every antenna correction into zero: say so.
  if (table.empty()) logger("rinex.antex")->warn("{}: no antenna calibration found", source);
  return table;
}

AntexTable parse_antex(const fs::path& path) {
  const std::string bytes = read_file_bytes(path);
  return parse_antex_bytes(bytes, path.string());
}

const AntexTable* load_bundled_antex() {
  static std::mutex mu;
  static std::optional<AntexTable> table;
  const std::lock_guard<std::mutex> lock(mu);
  if (!table) table = detail::_load_bundled_from(find_data_file("igs20.atx.gz"));
  return table ? &*table : nullptr;
}

}  // namespace trv
