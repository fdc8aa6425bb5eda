/*
 * Reads a photo's capture time and writes a geotagged copy of a photo without changing the source.
 * For a JPEG name, write_geotag loads the whole file, has walk_jpeg split it into header segments
 * and an untouched tail, builds a new XMP packet and EXIF block from the old ones, and joins them
 * in build_jpeg_head. Other formats are copied as they are, with an XMP sidecar beside them. Both
 * paths write under a temporary name and publish it without replacing an existing file. init_exiv2
 * has to run before metadata is read, and both public entry points that touch photo files call it
 * themselves.
 */
#include "photos/geotag.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>


#include <fmt/format.h>

// Exiv2 0.27 still spells its owning pointers with std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::span<const std::uint8_t>;

auto geo_log() { return logger("photos.geotag"); }

// Exiv2 keeps a process-wide message handler and an XMP toolkit that must be initialised once
// before images are read from several threads.
// Nothing may be thrown through the once-call: the XMP toolkit throws its own error type when
// memory runs short, and unwinding through the system's once-routine then ends the process.
// A failed start is kept and said to every caller instead.
void init_exiv2() {
  // The flag is written inside the once-call and read after it; call_once orders the two, so other
  // threads see the final value without a lock.
  static std::once_flag once;
  static bool xmp_ok = false;
  std::call_once(once, [] {
    try {
      xmp_ok = Exiv2::XmpParser::initialize();
    } catch (...) {
      xmp_ok = false;
    }
    // The handler takes the place of the library's own message output, and trailing line ends are
    // cut so that each message stays one log entry.
    Exiv2::LogMsg::setHandler([](int level, const char* msg) {
      std::string text(msg ? msg : "");
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      logger("photos.exif")->debug("exiv2 ({}): {}", level, text);
    });
  });
  // The once-call has completed even when the start failed, so it is not tried again: later
  // callers get the same error.
  if (!xmp_ok) throw Error("the photo metadata library could not start: " + platform::describe_failure(std::bad_alloc()));
}

std::string label_of(const fs::path& p) { return p.filename().string(); }

// A fixed ASCII set, independent of the locale. Bytes above 127 can be passed as they are, whereas
// std::isspace is undefined for negative char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the argument's storage, so that storage has to outlive it.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// JPEG lengths are big-endian: the bytes 01 02 give 258. The caller makes sure that at + 1 is
// inside the data.
std::uint16_t be16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]); }

bool starts_with(Bytes d, std::size_t at, std::string_view prefix) {
  return at + prefix.size() <= d.size() && std::memcmp(d.data() + at, prefix.data(), prefix.size()) == 0;
}

// The length is spelled out because the identifier ends in two NULs; built from the bare literal,
// the view would stop after four characters.
constexpr std::string_view kExifId{"Exif\0\0", 6};
constexpr std::size_t kMaxSegmentPayload = 65533;  // 65535 minus the length field

// EXIF and XMP share the APP1 marker, so the identifier after the four bytes of marker and length
// tells them apart. The size test comes before the subtraction, which would otherwise wrap for the
// shorter segments walk_jpeg records.
bool is_xmp_segment(Bytes d, const detail::JpegSegment& s) {
  return s.marker == 0xE1 && s.size >= 4 && starts_with(d.subspan(s.offset + 4, s.size - 4), 0, XMP_APP1_ID);
}
bool is_exif_segment(Bytes d, const detail::JpegSegment& s) {
  return s.marker == 0xE1 && s.size >= 4 && starts_with(d.subspan(s.offset + 4, s.size - 4), 0, kExifId);
}

// ---------------------------------------------------------------------------------------------
// Capture time

// A date-time value cut at its first NUL (ASCII values carry one; some cameras pad with more).
std::string datum_text(const Exiv2::Exifdatum& d) {
  // The raw bytes are copied instead of a formatted value, so that the cut at the first NUL works
  // on what the camera stored.
  std::string raw(d.size(), '\0');
  if (!raw.empty()) d.copy(reinterpret_cast<Exiv2::byte*>(raw.data()), Exiv2::littleEndian);
  if (auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
  return raw;
}

// The caller guarantees that at + n lies within the text. On failure `out` holds the digits read
// so far and must not be used.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The result carries no time zone: it is the camera's clock reading as written. Text that does not
// fit the layout is absent, whereas an unusable sub-second text merely loses the fraction.
std::optional<CaptureTime> parse_capture_time(std::string_view text, std::string_view subsec) {
  std::string t(strip(text));
  // Some cameras write 2024-05-01 10:20:30: the first two dashes are the date separators.
  for (int n = 0, i = 0; n < 2 && i < static_cast<int>(t.size()); ++i) {
    if (t[i] == '-') {
      t[i] = ':';
      ++n;
    }
  }
  // "2024:05:01 10:20:30" has 19 characters. The check keeps the fixed positions below in range;
  // text after them, such as a zone suffix, is ignored.
  if (t.size() < 19) return std::nullopt;
  const std::string_view s(t.data(), 19);
  if (s[4] != ':' || s[7] != ':' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hour) ||
      !digits(s, 14, 2, minute) || !digits(s, 17, 2, second))
    return std::nullopt;
  using namespace std::chrono;
  // ok() knows month lengths and leap years, so 2023:02:29 is rejected while 2024:02:29 passes.
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // An unset camera clock writes 0000:00:00 00:00:00; leap seconds (60) are no valid clock time.
  if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  CaptureTime result = local_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  // Sub-seconds are the digits of a decimal fraction ("25" is 0.25 s), truncated to microseconds.
  const std::string_view sub = strip(subsec);
  if (!sub.empty() && std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    long micros = 0;
    // Missing digits count as zeros and digits after the sixth are dropped: "25" becomes 250000
    // and "1234567" becomes 123456.
    for (std::size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < sub.size() ? sub[i] - '0' : 0);
    result += microseconds(micros);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Files

struct FileCloser {
  // The result of fclose is lost here, which is fine for reading; write_new_file closes its file
  // itself to see late write errors.
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::FILE* open_file(const fs::path& p, const char* mode) {
#if defined(_WIN32)
  // The mode strings are plain ASCII, so widening them character by character is enough. The path
  // goes in as wide text, which keeps names outside the system's code page usable.
  std::wstring wmode(mode, mode + std::strlen(mode));
  return _wfopen(p.c_str(), wmode.c_str());
#else
  return std::fopen(p.c_str(), mode);
#endif
}

// A byte whose default construction leaves it uninitialised, so that a file buffer is not
// zero-filled before fread overwrites it.
struct RawByte {
  std::uint8_t v;
  RawByte() {}
};
// read_all fills these elements as raw bytes and bytes() views them as std::uint8_t, which works
// only with one byte per element.
static_assert(sizeof(RawByte) == 1);

struct FileBytes {
  std::vector<RawByte> raw;
  std::size_t size = 0;
  // The view ends at `size`, not at the end of the buffer, whose remaining bytes may be
  // uninitialised. It is valid while this object lives and `raw` is not resized.
  Bytes bytes() const { return Bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), size); }
};

// The whole file, read through a read-only handle straight into its buffer. A file that
// grows while it is read is still read to its end.
FileBytes read_all(const fs::path& p) {
  FilePtr f(open_file(p, "rb"));
  if (!f) throw Error(fmt::format("{}: cannot open for reading: {}", p.string(), std::strerror(errno)));
  std::error_code ec;
  const auto expected = fs::file_size(p, ec);
  FileBytes out;
  // The extra byte lets the first read come up short at the end of the file: 1000 bytes read into
  // 1001 stop the loop without growing the buffer. When the size cannot be asked, reading starts
  // with 64 KiB.
  out.raw.resize(ec ? std::size_t{1} << 16 : static_cast<std::size_t>(expected) + 1);
  for (;;) {
    out.size += std::fread(out.raw.data() + out.size, 1, out.raw.size() - out.size, f.get());
    // A short fread means end of file or an error; ferror after the loop tells which. A full
    // buffer may hide more data, so it is doubled and reading goes on behind what is already
    // there.
    if (out.size < out.raw.size()) break;
    out.raw.resize(out.raw.size() * 2);
  }
  if (std::ferror(f.get())) throw Error(fmt::format("{}: read error", p.string()));
  return out;
}

// A short hidden temporary name beside the destination (a photo name close to the 255-byte
// limit still has one).
fs::path temp_name(const fs::path& dst) { return temp_output_path(dst); }

// Moves `from` onto `to` only when `to` does not exist: an existing output is never replaced,
// even one that appeared after the destination name was chosen. The copy is on disk before its
// final name appears.
void rename_no_replace(const fs::path& from, const fs::path& to) {
  if (!publish_no_replace(from, to)) {
    throw Error(fmt::format("{}: already exists, not overwritten", to.string()));
  }
}

// Access and modification times and permission bits of `src` onto `dst`; errors ignored.
void copy_stat(const fs::path& src, const fs::path& dst) { platform::copy_times_and_permissions(src, dst); }

// Writes a new file at `dst` through a temporary name; `fill` writes the content. On any
// failure the temporary file is removed and the error raised.
template <class Fill>
void write_new_file(const fs::path& dst, const fs::path* stat_source, Fill&& fill) {
  const fs::path tmp = temp_name(dst);
  // The "x" makes creation fail when the name exists. Opening stands before the try block, so in
  // that case the cleanup does not remove a file this call did not create.
  FilePtr f(open_file(tmp, "wbx"));
  if (!f) throw Error(fmt::format("{}: cannot create a temporary file beside it: {}", dst.string(), std::strerror(errno)));
  try {
    fill(f.get());
    if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
      throw Error(fmt::format("{}: write error: {}", dst.string(), std::strerror(errno)));
    // Buffered data can still fail to reach the disk at close, so the result counts. release()
    // gives up ownership first, because the handle must not be closed a second time even when
    // fclose reports an error.
    if (std::fclose(f.release()) != 0) throw Error(fmt::format("{}: write error", dst.string()));
    // The times are set after the last write, which would change them again, and before the
    // rename, so that the final name appears with them in place.
    if (stat_source) copy_stat(*stat_source, tmp);
    rename_no_replace(tmp, dst);
  } catch (...) {
    // The file is closed before removal because Windows does not delete a file opened this way.
    // After a release() the reset does nothing.
    f.reset();
    // The error code keeps a failed removal from throwing and hiding the original error.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

// A zero length skips the call, as fwrite would return 0 anyway; this happens when nothing follows
// the walked segments.
void put(std::FILE* f, const void* data, std::size_t n, const fs::path& dst) {
  if (n && std::fwrite(data, 1, n, f) != n)
    throw Error(fmt::format("{}: write error: {}", dst.string(), std::strerror(errno)));
}

// The decision rests on the name alone; write_geotag checks the content afterwards through
// walk_jpeg.
bool is_jpeg_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg";
}

// ---------------------------------------------------------------------------------------------
// EXIF GPS directory

std::uint32_t scaled_u32(double v) {
  // Round to the nearest integer, ties to even (the default floating-point rounding mode);
  // out-of-range values are pinned rather than wrapped.
  const double r = std::nearbyint(v);
  // The negated comparison also catches NaN, for which the cast below would be undefined.
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

// The text is parsed according to the type: "2 3 0 0" as unsignedByte becomes four bytes. The
// metadata container stores its own clone, so the local value may be destroyed on return.
void add_value(Exiv2::ExifData& exif, std::uint16_t tag, Exiv2::TypeId type, const std::string& text) {
  auto value = Exiv2::Value::create(type);
  value->read(text);
  exif.add(Exiv2::ExifKey(tag, "GPSInfo"), value.get());
}

void add_rationals(Exiv2::ExifData& exif, std::uint16_t tag,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values) {
  Exiv2::URationalValue value;
  for (const auto& [num, den] : values) value.value_.emplace_back(num, den);
  exif.add(Exiv2::ExifKey(tag, "GPSInfo"), &value);
}

// Replaces the whole GPS directory. The source's GPS tags go first, since add() does not replace
// an existing key, and leftovers from the camera's own fix would otherwise mix with the new
// position.
void set_gps_directory(Exiv2::ExifData& exif, const GeotagValues& v) {
  for (auto it = exif.begin(); it != exif.end();) {
    it = it->groupName() == "GPSInfo" ? exif.erase(it) : std::next(it);
  }
  // The height above the geoid is preferred here when there is one, while xmp_attributes writes
  // the ellipsoidal height. Tags 5 and 6 must use the same value, as one holds the sign of the
  // other.
  const double alt = v.alt_ortho.value_or(v.alt_ell);
  add_value(exif, 0, Exiv2::unsignedByte, "2 3 0 0");
  add_value(exif, 1, Exiv2::asciiString, v.lat >= 0 ? "N" : "S");
  // The rationals are unsigned, so the sign lives in the letter written before them: -33.5 becomes
  // "S" with 33/1, 30/1, 0/1.
  add_rationals(exif, 2, detail::dms_rationals(v.lat));
  add_value(exif, 3, Exiv2::asciiString, v.lon >= 0 ? "E" : "W");
  add_rationals(exif, 4, detail::dms_rationals(v.lon));
  add_value(exif, 5, Exiv2::unsignedByte, alt >= 0 ? "0" : "1");
  // Steps of 0.1 mm: an altitude of -12.3456 m is stored as 123456/10000 with the reference "1".
  add_rationals(exif, 6, {{scaled_u32(std::fabs(alt) * 10000.0), 10000u}});
  add_value(exif, 9, Exiv2::asciiString, "A");
  add_value(exif, 18, Exiv2::asciiString, "WGS-84");
  {
    // EXIF puts an eight-byte character code in front of this kind of text, hence the three zeros
    // after "ASCII". The value is binary with an explicit length and has no closing NUL.
    static const Exiv2::byte method[11] = {'A', 'S', 'C', 'I', 'I', 0, 0, 0, 'P', 'P', 'K'};
    Exiv2::DataValue value(Exiv2::undefined);
    value.read(method, sizeof method);
    exif.add(Exiv2::ExifKey(27, "GPSInfo"), &value);
  }
  add_value(exif, 30, Exiv2::unsignedShort, "1");
  add_rationals(exif, 31, {{scaled_u32(v.sigma_h * 10000.0), 10000u}});
}

// The fmt library formats with a decimal point whatever the locale, which the XMP values rely on.
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }
std::string signed_fixed(double v, int decimals) { return fmt::format("{:+.{}f}", v, decimals); }

// ---------------------------------------------------------------------------------------------
// XMP

// Position of the attribute `name` in an opening tag: white space, the exact name, optional
// white space, "=", optional white space and a quoted value (which may span lines). Only
// positions outside quoted values count. Returns the value's [begin, end) and quote.
struct AttrMatch {
  // The range excludes the quotes, so replacing it leaves them in place; an empty value gives
  // equal ends.
  std::size_t value_begin = 0, value_end = 0;
};
std::optional<AttrMatch> find_attribute(std::string_view tag, std::string_view name) {
  char quote = 0;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    // Text inside a value is skipped up to its own kind of quote, so a name that merely occurs in
    // some other attribute's value is not taken for an attribute.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // White space before the name and "=" after it make the match exact: a search for
    // exif:GPSAltitude passes over exif:GPSAltitudeRef because "R" follows instead of "=".
    if (!is_space(c) || tag.compare(i + 1, name.size(), name) != 0) continue;
    std::size_t j = i + 1 + name.size();
    while (j < tag.size() && is_space(tag[j])) ++j;
    if (j >= tag.size() || tag[j] != '=') continue;
    ++j;
    while (j < tag.size() && is_space(tag[j])) ++j;
    if (j >= tag.size() || (tag[j] != '"' && tag[j] != '\'')) continue;
    const std::size_t close = tag.find(tag[j], j + 1);
    if (close == std::string_view::npos) continue;
    return AttrMatch{j + 1, close};
  }
  return std::nullopt;
}

void rstrip_in_place(std::string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
}

// Drops lines that are empty or hold just blanks and tabs, and joins the rest without a final line
// end: "a\n  \n\nb\n" becomes "a\nb". A line with a carriage return counts as content and stays.
std::string remove_padding_lines(const std::string& packet) {
  std::string out;
  out.reserve(packet.size());
  std::size_t start = 0;
  bool first = true;
  while (start <= packet.size()) {
    std::size_t end = packet.find('\n', start);
    if (end == std::string::npos) end = packet.size();
    const std::string_view line(packet.data() + start, end - start);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

const char* dji_rtk_flag(std::string_view status) {
  if (status == "fixed") return "50";
  if (status == "float") return "34";
  return "16";
}

std::optional<CaptureTime> read_capture_time(const fs::path& path) {
  // This stands outside the try block, so a library that cannot start raises an error instead of
  // passing for a photo without EXIF.
  init_exiv2();
  std::string text, subsec;
  try {
    auto image = Exiv2::ImageFactory::open(path.string());
    if (image.get()) {
      image->readMetadata();
      const Exiv2::ExifData& exif = image->exifData();
      const auto original = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
      // The sub-seconds belong to DateTimeOriginal and are read just with it. When that tag
      // exists, DateTime is not consulted, even if the original time turns out to be unreadable.
      if (original != exif.end()) {
        text = datum_text(*original);
        const auto sub = exif.findKey(Exiv2::ExifKey("Exif.Photo.SubSecTimeOriginal"));
        if (sub != exif.end()) subsec = datum_text(*sub);
      } else if (const auto dt = exif.findKey(Exiv2::ExifKey("Exif.Image.DateTime")); dt != exif.end()) {
        text = datum_text(*dt);
      }
    }
  } catch (const std::exception& e) {
    // An unreadable file or EXIF block counts as "no EXIF".
    geo_log()->debug("{}: no EXIF read: {}", label_of(path), e.what());
  } catch (...) {
    // The XMP toolkit can throw types that do not derive from std::exception, so the handler above
    // would miss them.
    geo_log()->debug("{}: no EXIF read", label_of(path));
  }
  if (text.empty()) return std::nullopt;
  return parse_capture_time(text, subsec);
}

// The return value tells where the tags went: "exif" for inside the copy, "sidecar" for a separate
// file beside it.
std::string write_geotag(const fs::path& src, const fs::path& dst, const GeotagValues& v) {
  // scaled_u32 would quietly turn NaN into 0 and pin infinity, giving a copy with a plausible but
  // false position, so such input is refused before anything is created.
  if (!std::isfinite(v.lat) || !std::isfinite(v.lon) || !std::isfinite(v.alt_ell) ||
      (v.alt_ortho && !std::isfinite(*v.alt_ortho)))
    throw Error(fmt::format("{}: position is not a number, no copy written", src.string()));
  init_exiv2();
  const std::string label = label_of(src);
  std::error_code ec;
  if (dst.has_parent_path()) fs::create_directories(dst.parent_path(), ec);
  if (ec) throw Error(fmt::format("{}: cannot create folder: {}", dst.parent_path().string(), ec.message()));

  if (is_jpeg_name(dst)) {
    // `bytes` and the tail written below refer to this buffer, and `layout` holds offsets into it,
    // so it has to live until the copy is written.
    const FileBytes file = read_all(src);
    const Bytes bytes = file.bytes();
    const detail::JpegLayout layout = detail::walk_jpeg(bytes);
    if (!layout.is_jpeg) throw Error(fmt::format("{}: not a JPEG", src.string()));
    // Both blocks are finished before the output is opened, so a failure in building them leaves
    // no file behind.
    const std::string packet = detail::choose_xmp_packet(detail::find_xmp_packet(bytes), v, label);
    const std::vector<std::uint8_t> exif = detail::build_exif_block(detail::find_exif_tiff(bytes), v, label);
    const detail::JpegHead head = detail::build_jpeg_head(bytes, layout, exif, packet);
    // A packet that does not fit is a warning, not an error: the copy still carries the position
    // in its EXIF block.
    if (!head.xmp_error.empty()) geo_log()->warn("{}: XMP packet not written: {}", label, head.xmp_error);
    write_new_file(dst, &src, [&](std::FILE* f) {
      put(f, head.head.data(), head.head.size(), dst);
      put(f, bytes.data() + head.tail, bytes.size() - head.tail, dst);
    });
    return "exif";
  }

  // Other containers are not rewritten: the copy is byte-identical and the tags go beside it.
  fs::path sidecar = dst;
  // The suffix is added to the full name, not swapped for the extension: photo.dng gets
  // photo.dng.xmp.
  sidecar += ".xmp";
  // Both names are checked before copying, so an old sidecar stops the work before a copy without
  // its own tags appears. The no-replace rename still covers a file that turns up later.
  if (fs::exists(dst, ec) || fs::exists(sidecar, ec))
    throw Error(fmt::format("{}: destination already exists, not overwritten", dst.string()));
  {
    const fs::path tmp = temp_name(dst);
    try {
      fs::copy_file(src, tmp, fs::copy_options::none);
      copy_stat(src, tmp);
      rename_no_replace(tmp, dst);
    } catch (const fs::filesystem_error& e) {
      fs::remove(tmp, ec);
      throw Error(fmt::format("{}: copy failed: {}", src.string(), e.code().message()));
    } catch (...) {
      fs::remove(tmp, ec);
      throw;
    }
  }
  const std::string packet = detail::plain_xmp_packet(v);
  write_new_file(sidecar, nullptr, [&](std::FILE* f) { put(f, packet.data(), packet.size(), sidecar); });
  return "sidecar";
}

namespace detail {

// The segments lie end to end from offset 2 up to `tail`, each with the size the walk advanced by.
// Start marker, segments and tail together thus give back every source byte, which build_jpeg_head
// depends on.
JpegLayout walk_jpeg(Bytes d) {
  JpegLayout out;
  if (d.size() < 2 || d[0] != 0xFF || d[1] != 0xD8) return out;
  out.is_jpeg = true;
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) break;
    const std::uint8_t m = d[i + 1];
    if (m == 0xFF) {  // fill byte before a marker
      // Fill bytes are recorded as one-byte segments so that the rebuilt header keeps them.
      out.segments.push_back({i, 1, 0xFF});
      i += 1;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      out.segments.push_back({i, 2, m});
      i += 2;
      continue;
    }
    if (m == 0xD9) break;  // end of image before any scan: nothing more to walk
    const std::size_t len = be16(d, i + 2);
    // A length below its own two bytes or past the end ends the walk; the rest is copied as is.
    if (len < 2 || i + 2 + len > d.size()) break;
    // The stored length counts its own two bytes but not the marker: a length of 16 makes a
    // segment of 18 bytes.
    out.segments.push_back({i, 2 + len, m});
    i += 2 + len;
    // Compressed image data without a length follows the scan header, so the walk cannot go on.
    // The scan header itself is still a segment and the tail starts right behind it.
    if (m == 0xDA) break;
  }
  out.tail = i;
  return out;
}

// Gives the first XMP segment's packet as a view into the photo's bytes, which must outlive it.
// The identifier is known to fit, so the length cannot go below zero.
std::optional<std::string_view> find_xmp_packet(Bytes d) {
  const JpegLayout layout = walk_jpeg(d);
  for (const auto& s : layout.segments) {
    if (!is_xmp_segment(d, s)) continue;
    const std::size_t begin = s.offset + 4 + XMP_APP1_ID.size();
    return std::string_view(reinterpret_cast<const char*>(d.data()) + begin, s.offset + s.size - begin);
  }
  return std::nullopt;
}

// The identifier is skipped because offsets inside the block count from the TIFF header, where the
// decoder has to start.
std::optional<Bytes> find_exif_tiff(Bytes d) {
  const JpegLayout layout = walk_jpeg(d);
  for (const auto& s : layout.segments) {
    if (!is_exif_segment(d, s)) continue;
    const std::size_t begin = s.offset + 4 + kExifId.size();
    return d.subspan(begin, s.offset + s.size - begin);
  }
  return std::nullopt;
}

// Valid text comes back unchanged. Otherwise the valid start is kept and each broken piece is
// replaced, so the result can be longer than the input, as a replacement takes three bytes.
std::string utf8_with_replacement(std::string_view in) {
  auto seq_len = [&](std::size_t i) -> std::size_t {  // length of a valid sequence at i, 0 if none
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // The range of the second byte is narrowed for some lead bytes to refuse overlong forms,
    // surrogates and values above U+10FFFF: E0 80 80 fails because E0 needs at least A0 next.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= in.size()) return 0;
      const unsigned char t = b(i + k);
      if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    }
    return n;
  };
  // Fast path: camera packets are valid UTF-8 and come back byte for byte.
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t n = seq_len(i);
    if (n == 0) break;
    i += n;
  }
  if (i == in.size()) return std::string(in);

  std::string out(in.substr(0, i));
  while (i < in.size()) {
    const std::size_t n = seq_len(i);
    if (n) {
      out.append(in.substr(i, n));
      i += n;
      continue;
    }
    // Replace the maximal prefix of a valid sequence (or one stray byte) by U+FFFD.
    const unsigned char c = static_cast<unsigned char>(in[i]);
    // Example: in E2 82 41 the first two bytes begin a valid sequence and 41 breaks it, so skip
    // becomes 2, one replacement is written, and "A" is read as normal text. At least one byte is
    // skipped, so the loop moves on.
    std::size_t skip = 1;
    std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    for (std::size_t k = 1; k < want && i + k < in.size(); ++k) {
      const unsigned char t = static_cast<unsigned char>(in[i + k]);
      if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
      ++skip;
    }
    out += "\xEF\xBF\xBD";
    i += skip;
  }
  return out;
}

// Expects raw text: working character by character does not escape its own output again, but an
// input of "&amp;" would become "&amp;amp;".
std::string xml_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The one list of names and values behind both the patched and the plain packet. Values are still
// unescaped, and the reserve covers the 12 common entries and the 9 for `dji`.
std::vector<std::pair<std::string, std::string>> xmp_attributes(const GeotagValues& v, bool dji) {
  std::vector<std::pair<std::string, std::string>> a;
  a.reserve(21);
  a.emplace_back("xmlns:exif", EXIF_XMP_NS);
  a.emplace_back("xmlns:trvpp", PRODUCT_XMP_NS);
  // Decimal degrees without a sign, the hemisphere as a letter: -33.5 becomes "33.5000000000S".
  // The drone-dji entries below keep the sign instead.
  a.emplace_back("exif:GPSLatitude", fixed(std::fabs(v.lat), 10) + (v.lat >= 0 ? "N" : "S"));
  a.emplace_back("exif:GPSLongitude", fixed(std::fabs(v.lon), 10) + (v.lon >= 0 ? "E" : "W"));
  a.emplace_back("exif:GPSAltitude", fixed(std::fabs(v.alt_ell), 4));
  a.emplace_back("exif:GPSAltitudeRef", v.alt_ell >= 0 ? "0" : "1");
  a.emplace_back("trvpp:EllipsoidalHeight", fixed(v.alt_ell, 4));
  // Written even when empty, so that patching a packet with an older height clears that value
  // instead of leaving it beside the new position.
  a.emplace_back("trvpp:OrthometricHeightTG20",
                 v.alt_ortho && v.geoid == "TG20" ? fixed(*v.alt_ortho, 4) : std::string());
  a.emplace_back("trvpp:SolutionStatus", v.status);
  a.emplace_back("trvpp:HorizontalAccuracy", fixed(v.sigma_h, 4));
  a.emplace_back("trvpp:VerticalAccuracy", fixed(v.sigma_v, 4));
  a.emplace_back("trvpp:Processor", "Trevana");
  if (dji) {
    // Without per-axis sigmas the horizontal one is split evenly between east and north.
    double se = v.sigma_e, sn = v.sigma_n;
    // Dividing by the square root of 2 keeps the combined error: 0.02 m becomes about 0.01414 m on
    // each axis, and their hypotenuse is 0.02 m again. One positive axis is enough to keep both as
    // given.
    if (se <= 0.0 && sn <= 0.0) se = sn = v.sigma_h / std::sqrt(2.0);
    a.emplace_back("drone-dji:GpsLatitude", signed_fixed(v.lat, 9));
    a.emplace_back("drone-dji:GpsLongitude", signed_fixed(v.lon, 9));
    a.emplace_back("drone-dji:AbsoluteAltitude", signed_fixed(v.alt_ell, 3));
    a.emplace_back("drone-dji:AltitudeType", "RtkAlt");
    a.emplace_back("drone-dji:GpsStatus", "RTK");
    a.emplace_back("drone-dji:RtkFlag", dji_rtk_flag(v.status));
    a.emplace_back("drone-dji:RtkStdLon", fixed(se, 5));
    a.emplace_back("drone-dji:RtkStdLat", fixed(sn, 5));
    a.emplace_back("drone-dji:RtkStdHgt", fixed(v.sigma_v, 5));
  }
  return a;
}

// Changes the attributes of the first rdf:Description tag and leaves the text before and after
// that tag as it was. Absent when there is no such tag or it does not end, and choose_xmp_packet
// then writes a plain packet.
std::optional<std::string> patch_xmp_packet(std::string_view packet, const GeotagValues& v) {
  static constexpr std::string_view kOpen = "<rdf:Description";
  const std::size_t start = packet.find(kOpen);
  if (start == std::string_view::npos) return std::nullopt;
  // The opening tag ends at the first ">" outside a quoted attribute value.
  std::size_t end = start + kOpen.size();
  // Quotes are tracked because XML allows a bare ">" inside an attribute value, which would
  // otherwise cut the tag short.
  for (char quote = 0; end < packet.size(); ++end) {
    const char c = packet[end];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (end >= packet.size()) return std::nullopt;

  std::string tag(packet.substr(start, end - start));
  bool self_closing = false;
  {
    // The closing slash is taken off so that new attributes are appended in front of it; it is put
    // back together with the ">" below.
    std::string trimmed = tag;
    rstrip_in_place(trimmed);
    if (!trimmed.empty() && trimmed.back() == '/') {
      trimmed.pop_back();
      tag = std::move(trimmed);
      self_closing = true;
    }
  }
  // A prefix is only written where this very tag declares it.
  const bool dji = tag.find("xmlns:drone-dji") != std::string::npos;
  for (const auto& [name, value] : xmp_attributes(v, dji)) {
    const std::string escaped = xml_escape(value);
    // The search runs anew for each attribute, since every replacement or addition can shift the
    // positions in the tag. Replacing in place also avoids a duplicate attribute, which would make
    // the XML invalid.
    if (const auto m = find_attribute(tag, name)) {
      tag.replace(m->value_begin, m->value_end - m->value_begin, escaped);
    } else {
      rstrip_in_place(tag);
      tag += "\n   ";
      tag += name;
      tag += "=\"";
      tag += escaped;
      tag += '"';
    }
  }
  std::string out;
  out.reserve(packet.size() + 1024);
  out.append(packet.substr(0, start));
  out += tag;
  out += self_closing ? "/>" : ">";
  out.append(packet.substr(end + 1));
  return out;
}

// Called without the drone-dji entries, because this packet declares no such prefix and an
// undeclared one would make the XML invalid.
std::string plain_xmp_packet(const GeotagValues& v) {
  const auto attrs = xmp_attributes(v, false);
  std::string out;
  out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  out += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  out += "  <rdf:Description rdf:about=\"\"";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    out += "\n    ";
    out += attrs[i].first;
    out += "=\"";
    out += xml_escape(attrs[i].second);
    out += '"';
  }
  out += "/>\n";
  out += " </rdf:RDF>\n";
  out += "</x:xmpmeta>\n";
  out += "<?xpacket end=\"w\"?>";
  return out;
}

// Tries the camera's packet with patched values, then the same without blank lines, and last a
// plain packet that drops the camera's other properties. The size limit is applied to the patched
// forms.
std::string choose_xmp_packet(std::optional<std::string_view> camera_packet, const GeotagValues& v,
                              const std::string& file_label) {
  if (camera_packet) {
    // Broken bytes are repaired before patching, so that the rewritten packet is valid UTF-8 as a
    // whole.
    const std::string text = utf8_with_replacement(*camera_packet);
    if (auto patched = patch_xmp_packet(text, v)) {
      if (patched->size() <= XMP_PACKET_LIMIT) return std::move(*patched);
      // XMP packets often carry blank lines as room for later edits; dropping them can bring the
      // packet under the limit without losing a property.
      std::string compact = remove_padding_lines(*patched);
      if (compact.size() <= XMP_PACKET_LIMIT) return compact;
      geo_log()->warn("{}: XMP packet too large after patching ({} bytes); writing a plain packet", file_label,
                     compact.size());
    } else {
      geo_log()->debug("{}: no rdf:Description to patch; writing a plain packet", file_label);
    }
  }
  return plain_xmp_packet(v);
}

// `d` must be the bytes that `layout` was walked from, as the segment offsets are used on it
// unchecked. The head replaces everything in front of `tail`, start marker included.
JpegHead build_jpeg_head(Bytes d, const JpegLayout& layout, Bytes exif_app1_payload, std::string_view xmp_packet) {
  if (!layout.is_jpeg) throw Error("not a JPEG");
  if (exif_app1_payload.size() > kMaxSegmentPayload) throw Error("EXIF block does not fit one APP1 segment");

  // A piece of the new header: a walked source segment or a new segment.
  struct Piece {
    // Exactly one of the two pointers is set. They point into the layout and the local segment
    // buffers, which have to stay in place until the head is put together.
    const JpegSegment* source = nullptr;
    const std::vector<std::uint8_t>* fresh = nullptr;
  };
  auto make_segment = [](std::uint8_t marker, std::string_view a, Bytes b) {
    std::vector<std::uint8_t> s;
    // The length field counts itself but not the marker: a payload of 300 bytes gives 302, stored
    // as 01 2E.
    const std::size_t len = a.size() + b.size() + 2;
    s.reserve(len + 2);
    s.push_back(0xFF);
    s.push_back(marker);
    s.push_back(static_cast<std::uint8_t>(len >> 8));
    s.push_back(static_cast<std::uint8_t>(len & 0xFF));
    s.insert(s.end(), a.begin(), a.end());
    s.insert(s.end(), b.begin(), b.end());
    return s;
  };
  const std::vector<std::uint8_t> exif_segment = make_segment(0xE1, {}, exif_app1_payload);

  // EXIF: in place of the first EXIF segment, or after SOI and a leading JFIF APP0.
  std::vector<Piece> pieces;
  pieces.reserve(layout.segments.size() + 2);
  bool exif_placed = false;
  for (const auto& s : layout.segments) {
    if (!exif_placed && is_exif_segment(d, s)) {
      pieces.push_back({nullptr, &exif_segment});
      exif_placed = true;
      continue;
    }
    pieces.push_back({&s, nullptr});
  }
  if (!exif_placed) {
    // JFIF wants its APP0 segment directly after the start marker, so the new EXIF segment goes
    // behind a leading one.
    const bool app0_first = !layout.segments.empty() && layout.segments.front().marker == 0xE0;
    pieces.insert(pieces.begin() + (app0_first ? 1 : 0), Piece{nullptr, &exif_segment});
  }

  // XMP: in place of the first XMP segment (later ones dropped), else after the first other
  // APP1 segment, else right after SOI.
  JpegHead out;
  out.tail = layout.tail;
  std::vector<std::uint8_t> xmp_segment;
  std::vector<Piece> result;
  const std::size_t payload = XMP_APP1_ID.size() + xmp_packet.size();
  // The 2 is the length field itself, which shares the 16-bit limit. On this path the source's own
  // XMP segments stay as they were, and the caller learns of it through xmp_error.
  if (payload + 2 > 65535) {
    out.xmp_error = "XMP packet does not fit one APP1 segment";
    result = pieces;
  } else {
    xmp_segment = make_segment(0xE1, XMP_APP1_ID,
                               Bytes(reinterpret_cast<const std::uint8_t*>(xmp_packet.data()), xmp_packet.size()));
    bool placed = false;
    result.reserve(pieces.size() + 1);
    for (const auto& p : pieces) {
      // This test has to precede the APP1 test below, since an XMP segment carries that marker
      // too. For APP0, EXIF, XMP the new packet goes in right after EXIF, and the old XMP segment
      // is then dropped because `placed` is set.
      if (p.source && is_xmp_segment(d, *p.source)) {
        if (!placed) result.push_back({nullptr, &xmp_segment});
        placed = true;
        continue;
      }
      result.push_back(p);
      const bool app1 = p.fresh == &exif_segment || (p.source && p.source->marker == 0xE1);
      if (app1 && !placed) {
        result.push_back({nullptr, &xmp_segment});
        placed = true;
      }
    }
    if (!placed) result.insert(result.begin(), Piece{nullptr, &xmp_segment});
  }

  // Starts at 2 for the start-of-image marker, so the reserve is exact.
  std::size_t size = 2;
  for (const auto& p : result) size += p.source ? p.source->size : p.fresh->size();
  out.head.reserve(size);
  out.head.push_back(0xFF);
  out.head.push_back(0xD8);
  for (const auto& p : result) {
    if (p.source) {
      out.head.insert(out.head.end(), d.begin() + p.source->offset, d.begin() + p.source->offset + p.source->size);
    } else {
      out.head.insert(out.head.end(), p.fresh->begin(), p.fresh->end());
    }
  }
  return out;
}

// Degrees, minutes and seconds of the absolute value; the caller keeps the sign. 39.5125 gives
// 39/1, 30/1 and 45000000/1000000, which the common divisor reduces to 45/1.
std::vector<std::pair<std::uint32_t, std::uint32_t>> dms_rationals(double v) {
  const double a = std::fabs(v);
  const double deg = std::floor(a);
  const double min = std::floor((a - deg) * 60.0);
  const double sec = (a - deg - min / 60.0) * 3600.0;
  std::uint32_t micro = scaled_u32(sec * 1e6);  // nearest millionth, ties to even
  std::uint32_t den = 1000000;
  const std::uint32_t g = std::gcd(micro, den);
  if (g > 1) micro /= g, den /= g;
  if (micro == 0) den = 1;
  return {{scaled_u32(deg), 1u}, {scaled_u32(min), 1u}, {micro, den}};
}

// Keeps the camera's tags, replaces the GPS directory, and returns the payload with its identifier
// in front, ready for an APP1 segment. Unreadable EXIF costs the old tags but not the copy, while
// a block that is too large is an error.
std::vector<std::uint8_t> build_exif_block(std::optional<Bytes> source_tiff, const GeotagValues& v,
                                           const std::string& file_label) {
  Exiv2::ExifData exif;
  // Used when there is no readable block; otherwise the decoder's answer is kept, so the tags are
  // written back in the source's byte order.
  Exiv2::ByteOrder order = Exiv2::littleEndian;
  if (source_tiff && !source_tiff->empty()) {
    try {
      order = Exiv2::ExifParser::decode(exif, source_tiff->data(), static_cast<std::uint32_t>(source_tiff->size()));
      if (order == Exiv2::invalidByteOrder) {
        exif.clear();
        order = Exiv2::littleEndian;
        geo_log()->warn("{}: EXIF block unreadable; the copy carries only the new GPS data", file_label);
      }
    } catch (const std::bad_alloc&) {
      throw;  // memory ran out: no copy at all rather than one without the camera's tags
    } catch (const std::exception& e) {
      // Decoding may have stored some tags before it failed; they are dropped so that the copy
      // does not carry half a block.
      exif.clear();
      order = Exiv2::littleEndian;
      geo_log()->warn("{}: EXIF block unreadable ({}); the copy carries only the new GPS data", file_label, e.what());
    }
  }
  set_gps_directory(exif, v);
  Exiv2::Blob blob;
  try {
    // With no original data passed in, the encoder builds the block from the tags alone instead of
    // updating an existing one in place.
    Exiv2::ExifParser::encode(blob, nullptr, 0, order, exif);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    geo_log()->warn("{}: EXIF block could not be rewritten ({}); the copy carries only the new GPS data",
                   file_label, e.what());
    Exiv2::ExifData gps_only;
    set_gps_directory(gps_only, v);
    // The failed attempt may have left partial output in the blob. An error from the second
    // encoding is not caught here and ends the copy.
    blob.clear();
    Exiv2::ExifParser::encode(blob, nullptr, 0, order, gps_only);
  }
  std::vector<std::uint8_t> out;
  out.reserve(kExifId.size() + blob.size());
  out.insert(out.end(), kExifId.begin(), kExifId.end());
  out.insert(out.end(), blob.begin(), blob.end());
  if (out.size() > kMaxSegmentPayload)
    throw Error(fmt::format("{}: EXIF block of {} bytes does not fit one APP1 segment", file_label, out.size()));
  return out;
}

}  // namespace detail
}  // namespace trv

#pragma GCC diagnostic pop
