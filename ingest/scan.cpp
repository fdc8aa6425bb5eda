#include "ingest/scan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "rinex/byte_source.h"
#include "rinex/line_reader.h"
#include "rinex/obs_reader.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kPhotoExt = {".jpg", ".jpeg", ".tif", ".tiff", ".dng"};
constexpr std::array<std::string_view, 1> kMrkExt = {".mrk"};
constexpr std::array<std::string_view, 8> kRawRoverExt = {".bin", ".rtk",  ".dat", ".rtb",
                                                          ".sbf", ".t04", ".ubx", ".rtcm3"};
constexpr std::array<std::string_view, 10> kLidarExt = {".ldr", ".ldrt", ".rpos", ".imu", ".clc",
                                                        ".cli", ".dbg",  ".rpt",  ".rtl", ".sig"};
// Long standard names (9 characters, "_", a letter, "_", 11 digits, ... ) always end in one of
// these too, so they need no rule of their own.
constexpr std::array<std::string_view, 5> kGenericRinexExt = {".rnx", ".crx", ".obs", ".nav", ".sp3"};

// Sniffing looks at the first three lines; real RINEX lines are 80 characters, so this many
// bytes hold them with room to spare while a binary file with no line end costs one block.
constexpr std::size_t kSniffBytes = 4096;
// Reading on after the header for the first epoch: this many lines at most.
constexpr int kFirstEpochMaxLines = 2000;
// The last epoch is looked for in blocks of this many bytes at the end of the file...
constexpr std::uint64_t kTailBytes = 65536;
// ...and, past a damaged tail, in at most this many bytes before the file goes to a forward read.
constexpr std::uint64_t kTailSearchBytes = std::uint64_t{16} << 20;

constexpr std::string_view kOutputSuffix = "_Output";

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space of a text pattern's "\s" (ASCII).
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

// First epoch line after the header, reading at most kFirstEpochMaxLines lines.
std::optional<GPSTime> first_epoch_in_lines(LineReader& lines, bool version2) {
  for (int n = 0; n < kFirstEpochMaxLines; ++n) {
    const auto line = lines.next();
    if (!line) break;
    if (auto t = detail::_epoch_line_time(*line, version2)) return t;
  }
  return std::nullopt;
}

// The last epoch of a file and what damaged stretch, if any, follows it.
struct TailResult {
  std::optional<GPSTime> last;
  std::vector<InputWarning> warnings;
};

// Reads forward from the current position to the end, keeping the latest epoch line, with the
// readers' rule for damaged stretches (passed over with a warning, given up beyond
// kMaxJunkRun). The way for compressed files, and for plain ones whose tail search found
// nothing.
TailResult last_epoch_forward(LineReader& lines, bool version2, const std::string& name) {
  TailResult out;
  std::optional<std::uint64_t> junk;
  bool zeros = true;
  while (const auto line = lines.next()) {
    const bool candidate = version2 ? (!line->empty() && (is_space((*line)[0]) || is_digit((*line)[0])))
                                    : line->find('>') != std::string_view::npos;
    if (candidate) {
      if (auto t = detail::_epoch_line_time(*line, version2)) {
        out.last = t;
        if (junk) {
          out.warnings.push_back(damage_warning(Damage::INSIDE, name, *junk, lines.line_start() - *junk, zeros));
          junk.reset();
        }
        continue;
      }
    }
    if (!junk) {
      if (!is_binary_line(*line)) continue;
      junk = lines.line_start();
      zeros = true;
    }
    zeros = zeros && all_nul(*line);
    if (lines.tell() - *junk > kMaxJunkRun) {
      const std::uint64_t size = lines.size();
      out.warnings.push_back(damage_warning(Damage::UNREAD, name, *junk, size > *junk ? size - *junk : 0, zeros));
      return out;
    }
  }
  if (junk) out.warnings.push_back(damage_warning(Damage::TAIL, name, *junk, lines.tell() - *junk, zeros));
  return out;
}

// End of the file's last data region: a sparse file's trailing hole (a preallocated logger
// file, a copy that stopped) is skipped without reading it. The file size where the system
// cannot tell.
std::uint64_t data_end(const fs::path& path, std::uint64_t size) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return size;
  std::uint64_t end = size;
  off_t off = 0;
  // A few regions at most in real files; the bound keeps a pathologically fragmented sparse
  // file from costing more than a plain read would.
  for (int k = 0; k < 4096; ++k) {
    const off_t d = ::lseek(fd, off, SEEK_DATA);
    if (d < 0) {
      // No data after `off` (ENXIO): the data ended at the last hole's start. Anything else:
      // the system does not know holes here.
      if (errno == ENXIO) end = static_cast<std::uint64_t>(off);
      break;
    }
    const off_t h = ::lseek(fd, d, SEEK_HOLE);
    if (h < 0) break;
    off = h;
    end = static_cast<std::uint64_t>(h);
    if (static_cast<std::uint64_t>(h) >= size) break;
  }
  ::close(fd);
  return std::min(end, size);
#else
  (void)path;
  return size;
#endif
}

// The last epoch of a plain file, searched backwards from the end of its data in blocks of
// kTailBytes over at most kTailSearchBytes (zero blocks cost a read and a compare, holes
// nothing). Then a forward look from that epoch line finds where damage starts. Absent when
// the search found no epoch line in its bound.
std::optional<TailResult> last_epoch_in_tail(const fs::path& path, bool version2, const std::string& name) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const std::uint64_t end = data_end(path, size);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One block per thread, reused: a scan inspects many files.
  thread_local std::string block;
  std::uint64_t hi = end;
  std::optional<std::uint64_t> found_at;
  TailResult out;
  while (hi > 0 && end - hi < kTailSearchBytes) {
    // One byte before the block tells whether the block starts at a line start.
    const std::uint64_t lo = hi > kTailBytes ? hi - kTailBytes - 1 : 0;
    block.resize(static_cast<std::size_t>(hi - lo));
    in.clear();
    in.seekg(static_cast<std::streamoff>(lo));
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    block.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    if (block.empty()) break;
    if (!all_nul(block)) {
      std::string_view text = block;
      bool partial = false;
      std::uint64_t text_at = lo;
      if (lo > 0) {
        partial = text.front() != '\n' && text.front() != '\r';
        text.remove_prefix(1);
        text_at = lo + 1;
      }
      std::size_t at = 0;
      if (auto t = detail::_last_epoch_in_text_at(text, version2, partial, at)) {
        out.last = t;
        found_at = text_at + at;
        break;
      }
    }
    // The next block ends where this one's whole lines began (the byte before stays unread).
    hi = lo > 0 ? lo + 1 : 0;
  }
  if (!found_at) return std::nullopt;

  // Damage after the last epoch: the first line holding binary bytes, or the hole.
  LineReader lines = LineReader::open_file(path);
  lines.seek(*found_at);
  lines.next();  // the epoch line itself
  std::optional<std::uint64_t> junk;
  bool zeros = true;
  while (lines.tell() < end) {
    const auto line = lines.next();
    if (!line) break;
    if (!junk) {
      if (!is_binary_line(*line)) continue;
      junk = lines.line_start();
    }
    zeros = zeros && all_nul(*line);
    // What lies beyond the bounded search need not be read: its size is known.
    if (lines.tell() - *found_at > kTailSearchBytes) break;
  }
  if (!junk && end < size) junk = end;  // data ends where the hole starts
  if (junk) out.warnings.push_back(damage_warning(Damage::TAIL, name, *junk, size - *junk, zeros));
  return out;
}

// Marker name and comments that make a header look like a base station's.
bool looks_like_base(const RinexHeader& h) {
  std::string text = h.marker_name;
  for (const auto& c : h.comments) {
    text += ' ';
    text += c;
  }
  for (char& c : text) c = ascii_upper(c);
  for (const char* word : {"BASE", "REF", "TUSAGA"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// Every regular file below `root` (only its own entries when not recursive), earlier outputs
// and the conversion cache pruned. Folders that cannot be read are logged and passed over;
// symbolic links to folders are not followed (no cycles).
std::vector<fs::path> list_files(const fs::path& root, bool recursive) {
  std::vector<fs::path> files;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      logger("ingest.scan")->warn("cannot list {}: {}", dir.string(), ec.message());
      continue;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      // The rule covers every component, the entry's own name included.
      if (detail::_is_skipped_path(entry.path().filename())) continue;
      std::error_code tec;
      if (entry.is_symlink(tec)) {
        // A link to a file counts as that file; a link to a folder is not entered.
        if (fs::is_regular_file(entry.path(), tec)) files.push_back(entry.path());
        continue;
      }
      if (entry.is_directory(tec)) {
        if (recursive) pending.push_back(entry.path());
      } else if (entry.is_regular_file(tec)) {
        files.push_back(entry.path());
      }
    }
    if (ec) logger("ingest.scan")->warn("cannot list {}: {}", dir.string(), ec.message());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::PHOTO: return "photo";
    case FileKind::MRK: return "mrk";
    case FileKind::RAW_ROVER: return "raw_rover";
    case FileKind::LIDAR: return "lidar";
    case FileKind::RINEX_OBS: return "rinex_obs";
    case FileKind::RINEX_NAV: return "rinex_nav";
    case FileKind::UNKNOWN: break;
  }
  return "unknown";
}

namespace detail {

std::optional<char> _sniff_rinex_text(std::string_view head) {
  static constexpr std::string_view kTypes = "ONGMLECJPH";
  for (int n = 0; n < 3 && !head.empty(); ++n) {
    // Lines end at "\n", "\r\n" or a lone "\r".
    const std::size_t eol = head.find_first_of("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (eol == std::string_view::npos) {
      head = {};
    } else {
      const bool crlf = head[eol] == '\r' && eol + 1 < head.size() && head[eol + 1] == '\n';
      head.remove_prefix(eol + (crlf ? 2 : 1));
    }

    std::string up(line);
    for (char& c : up) c = ascii_upper(c);
    bool version_line = up.find("RINEX VERSION") != std::string::npos;
    if (!version_line) {
      // Optional blanks, 2/3/4, a point, two digits and a blank: "     3.04           O".
      std::size_t i = 0;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      version_line = i + 4 < line.size() && (line[i] == '2' || line[i] == '3' || line[i] == '4') &&
                     line[i + 1] == '.' && is_digit(line[i + 2]) && is_digit(line[i + 3]) &&
                     is_space(line[i + 4]);
    }
    if (!version_line) continue;

    // The type sits after the 20-character version field; some writers leave that field
    // short, so the whole line is searched when nothing follows column 20.
    std::string_view text = line.size() > 20 ? std::string_view(up).substr(20) : std::string_view{};
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) text = up;
    for (char c : text) {
      if (kTypes.find(c) != std::string_view::npos) return c;
    }
    return 'O';
  }
  return std::nullopt;
}

std::optional<GPSTime> _epoch_line_time(std::string_view line, bool version2) {
  // The observation reader's own epoch patterns, so that the scan and the read agree.
  const auto m = version2 ? match_v2_epoch_line(line) : match_v3_epoch_line(line);
  if (!m) return std::nullopt;
  return m->time;
}

std::optional<GPSTime> _last_epoch_in_text_at(std::string_view text, bool version2, bool first_line_partial,
                                              std::size_t& line_at) {
  // Backwards over lines ending at "\n", "\r\n" or a lone "\r" ("\r\n" leaves an empty line
  // between the two, which matches nothing).
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] != '\n' && text[begin - 1] != '\r') --begin;
    const std::size_t nl = begin == 0 ? std::string_view::npos : begin - 1;
    const std::string_view line = text.substr(begin, end - begin);
    if (begin == 0 && first_line_partial) break;
    // Cheap gate before the pattern: a version-3 epoch holds ">"; a version-2 one starts with
    // a blank or a digit.
    const bool candidate = version2 ? (!line.empty() && (is_space(line[0]) || is_digit(line[0])))
                                    : line.find('>') != std::string_view::npos;
    if (candidate) {
      // A line that matches but holds an impossible date is passed over for an earlier one.
      if (auto t = _epoch_line_time(line, version2)) {
        line_at = begin;
        return t;
      }
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return std::nullopt;
}

std::optional<GPSTime> _last_epoch_in_text(std::string_view text, bool version2,
                                           bool first_line_partial) {
  std::size_t at = 0;
  return _last_epoch_in_text_at(text, version2, first_line_partial, at);
}

bool _is_skipped_path(const fs::path& path) {
  const std::string output_name = DEFAULT_OUTPUT_NAME;
  const std::string output_suffix = output_name + std::string(kOutputSuffix);
  for (const auto& part : path) {
    const std::string s = part.string();
    if (s == output_name || s == RTCM_CACHE_NAME) return true;
    if (s.size() >= output_suffix.size() &&
        s.compare(s.size() - output_suffix.size(), output_suffix.size(), output_suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace detail

std::optional<char> sniff_rinex_type(const fs::path& path) {
  try {
    // Through any compression and compact RINEX: the decoded first lines decide.
    const auto src = open_input(path);
    std::string head(kSniffBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
      const std::size_t n = src->read(head.data() + got, head.size() - got);
      if (n == 0) break;
      got += n;
    }
    head.resize(got);
    return detail::_sniff_rinex_text(head);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

FileKind classify_file(const fs::path& path) {
  const std::string file_name = path.filename().string();
  const bool compressed = has_compression_suffix(file_name);
  // The name inside the compression: "x.21o.Z" -> "x.21o".
  const fs::path inner = compressed ? fs::path(strip_compression_suffix(file_name)) : path.filename();
  const std::string ext = lower(inner.extension().string());
  if (!compressed) {
    if (in_table(kPhotoExt, ext)) return FileKind::PHOTO;
    if (in_table(kMrkExt, ext)) return FileKind::MRK;
    // Raw rover before LiDAR: a LiDAR payload's .RTK is its raw GNSS log.
    if (in_table(kRawRoverExt, ext)) return FileKind::RAW_ROVER;
    if (in_table(kLidarExt, ext)) return FileKind::LIDAR;
  }
  // Classic short names: .26O observation, .26D its Hatanaka compact form, .26N/.25g/...
  // navigation and other RINEX types.
  if (ext.size() == 4 && is_digit(ext[1]) && is_digit(ext[2]) &&
      std::string_view("ondglcpehm").find(ext[3]) != std::string_view::npos) {
    return (ext[3] == 'o' || ext[3] == 'd') ? FileKind::RINEX_OBS : FileKind::RINEX_NAV;
  }
  // Generic extensions decide by content; so does any compressed file whose inner name is
  // not one of the other kinds ("york0440.zip", "x.o.gz"): only RINEX is read compressed.
  const bool other_kind = in_table(kPhotoExt, ext) || in_table(kMrkExt, ext) || in_table(kRawRoverExt, ext) ||
                          in_table(kLidarExt, ext);
  if (in_table(kGenericRinexExt, ext) || (compressed && !other_kind)) {
    if (const auto type = sniff_rinex_type(path)) {
      return *type == 'O' ? FileKind::RINEX_OBS : FileKind::RINEX_NAV;
    }
  }
  return FileKind::UNKNOWN;
}

ScannedFile inspect_rinex(const fs::path& path, FileKind kind) {
  ScannedFile out;
  out.path = path;
  out.kind = kind;
  const std::string name = path.filename().string();
  try {
    // The line reader decodes compression and compact RINEX; its first reads are small, so
    // the cost follows what is read, not a fixed large block per file.
    LineReader lines = LineReader::open_file(path);
    const bool plain = lines.layers().empty();
    RinexHeader header = parse_header(lines);
    if (kind == FileKind::RINEX_OBS) {
      // A version that is not given reads as 3.0, like the observation reader.
      const bool version2 = header.version > 0.0 && header.version < 3.0;
      if (!header.time_first) header.time_first = first_epoch_in_lines(lines, version2);
      if (looks_like_base(header)) out.note = "base";
      out.time_first = header.time_first;
      // A span needs its start: a last time alone (a header that names only its last epoch,
      // over data whose first epoch cannot be read) would pair the file on a made-up span.
      if (out.time_first) {
        if (header.time_last) {
          out.time_last = header.time_last;
        } else {
          std::optional<TailResult> tail;
          if (plain) tail = last_epoch_in_tail(path, version2, name);
          if (!tail) {
            // Compressed, or a plain file whose tail search met no epoch line: read on.
            tail = last_epoch_forward(lines, version2, name);
          }
          out.time_last = tail->last;
          out.warnings = std::move(tail->warnings);
        }
      }
    }
    for (auto& w : lines.warnings()) out.warnings.push_back(std::move(w));
    out.header = std::move(header);
  } catch (const std::exception& e) {
    out.note = std::string("error: ") + e.what();
  }
  for (const InputWarning& w : out.warnings) logger("ingest.scan")->warn("{}", w.message);
  return out;
}

FlightFolder scan_folder(const fs::path& root, bool recursive, std::size_t max_files) {
  FlightFolder out;
  out.root = root;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    out.warnings.push_back("not a directory: " + root.string());
    return out;
  }
  // A root inside an earlier output folder or the conversion cache holds nothing to scan.
  if (detail::_is_skipped_path(root)) return out;

  std::vector<fs::path> files = list_files(root, recursive);
  if (files.size() > max_files) {
    files.resize(max_files);
    out.warnings.push_back("file limit reached; scan truncated");
  }

  for (auto& file : files) {
    switch (classify_file(file)) {
      case FileKind::PHOTO: out.photos.push_back(std::move(file)); break;
      case FileKind::MRK: out.mrk_files.push_back(std::move(file)); break;
      case FileKind::RAW_ROVER: out.raw_rover_files.push_back(std::move(file)); break;
      case FileKind::LIDAR: out.lidar_files.push_back(std::move(file)); break;
      case FileKind::RINEX_OBS: out.obs_files.push_back(inspect_rinex(file, FileKind::RINEX_OBS)); break;
      case FileKind::RINEX_NAV: out.nav_files.push_back(inspect_rinex(file, FileKind::RINEX_NAV)); break;
      case FileKind::UNKNOWN: out.other_files.push_back(std::move(file)); break;
    }
  }

  // Rover noting: a DJI trigger file "101_Timestamp.MRK" names its rover "101.26O".
  std::vector<std::string> stems;
  for (const auto& m : out.mrk_files) {
    std::string stem = lower(m.stem().string());
    for (std::size_t p = 0; (p = stem.find("_timestamp", p)) != std::string::npos;) stem.erase(p, 10);
    if (!stem.empty()) stems.push_back(std::move(stem));
  }
  bool any_rover = false;
  for (auto& obs : out.obs_files) {
    // An error note stays: the user needs to see why the file could not be read.
    if (!obs.note.empty()) continue;
    const std::string stem = lower(obs.path.stem().string());
    for (const auto& s : stems) {
      if (stem.find(s) != std::string::npos) {
        obs.note = "rover";
        any_rover = true;
        break;
      }
    }
  }
  if (!out.raw_rover_files.empty() && !any_rover) out.warnings.push_back("raw_rover_needs_conversion");

  logger("ingest.scan")
      ->info("{}: {} photos, {} trigger files, {} observation, {} navigation, {} raw logs, {} LiDAR, "
             "{} other files",
             root.string(), out.photos.size(), out.mrk_files.size(), out.obs_files.size(),
             out.nav_files.size(), out.raw_rover_files.size(), out.lidar_files.size(),
             out.other_files.size());
  return out;
}

}  // namespace trv
