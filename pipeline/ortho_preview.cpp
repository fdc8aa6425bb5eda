#include "pipeline/ortho_preview.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <memory>
#include <map>
#include <new>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "core/constants.h"
#include "core/error.h"
#include "core/hardware.h"
#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "photos/geotag.h"
#include "photos/tagging.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

auto ortho_log() { return logger("ortho"); }

// JPEG allows no side beyond 65535 pixels; a larger claim is a broken header.
constexpr int kMaxSide = 65535;

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A finite real from text, all of it (a leading '+' as DJI writes it is accepted).
std::optional<double> parse_real(std::string_view s) {
  s = trimmed(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string field_text(const XmpFields& xmp, const std::string& name, std::string_view fallback) {
  const auto it = xmp.find(name);
  return std::string(trimmed(it == xmp.end() ? fallback : std::string_view(it->second)));
}

bool is_frame_marker(std::uint8_t m) {
  // Start-of-frame markers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The header walk over a byte source: `fetch(offset, n, out)` fills `out` with n bytes from
// `offset` and answers false on a short read. Shared by the file reader (which seeks past
// segments it does not need) and the in-memory form the fuzz harness and tests drive.
template <class Fetch>
detail::JpegHeadInfo walk_head(Fetch&& fetch, std::size_t scan_limit) {
  detail::JpegHeadInfo out;
  std::vector<std::uint8_t> buf;
  if (!fetch(0, 2, buf) || buf[0] != 0xFF || buf[1] != 0xD8) return out;
  bool have_xmp = false;
  std::size_t off = 2;
  while (off < scan_limit && !(have_xmp && out.size)) {
    if (!fetch(off, 4, buf) || buf[0] != 0xFF) break;
    const std::uint8_t marker = buf[1];
    if (marker == 0xDA || marker == 0xD9) break;  // image data or end: nothing more in the header
    const std::size_t len = (static_cast<std::size_t>(buf[2]) << 8) | buf[3];
    if (len < 2) break;
    const std::size_t payload = len - 2;
    if (marker == 0xE1 && !have_xmp && payload >= XMP_APP1_ID.size()) {
      if (!fetch(off + 4, payload, buf)) break;
      const std::string_view body(reinterpret_cast<const char*>(buf.data()), buf.size());
      if (body.starts_with(XMP_APP1_ID)) {
        out.xmp = detail::_parse_drone_dji(detail::utf8_with_replacement(body.substr(XMP_APP1_ID.size())));
        have_xmp = true;
      }
    } else if (is_frame_marker(marker) && !out.size && payload >= 5) {
      if (!fetch(off + 4, 5, buf)) break;
      const int h = (buf[1] << 8) | buf[2];
      const int w = (buf[3] << 8) | buf[4];
      if (w > 0 && h > 0) out.size = std::pair{w, h};
    }
    off += 2 + len;
  }
  return out;
}

detail::JpegHeadInfo read_file_head(const fs::path& path, std::size_t scan_limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  auto fetch = [&](std::size_t off, std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    in.clear();
    in.seekg(static_cast<std::streamoff>(off));
    return in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n)) &&
           static_cast<std::size_t>(in.gcount()) == n;
  };
  return walk_head(fetch, scan_limit);
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0 || size > std::streamoff{0xFFFFFFFF}) return std::nullopt;  // turbojpeg takes 32-bit sizes
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};

// An RGB image as decoded.
struct Rgb {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
};

// Power-of-two DCT reductions only (the decoder has SIMD code for them; entropy decoding, which
// no scale avoids, is the same): the largest whose longer side still reaches `want` pixels.
std::optional<Rgb> decode_scaled(const fs::path& path, int want_long_side) {
  const auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const auto size = static_cast<unsigned long>(bytes->size());
  if (tjDecompressHeader3(tj.get(), bytes->data(), size, &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  const int full_long = std::max(w, h);
  const int want = std::clamp(want_long_side, 1, full_long);
  int denom = 1;
  for (int d : {2, 4, 8}) {
    const tjscalingfactor f{1, d};
    if (std::max(TJSCALED(w, f), TJSCALED(h, f)) >= want) denom = d;
  }
  const tjscalingfactor f{1, denom};
  Rgb img;
  img.width = TJSCALED(w, f);
  img.height = TJSCALED(h, f);
  img.px.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3);
  if (tjDecompress2(tj.get(), bytes->data(), size, img.px.data(), img.width, img.width * 3, img.height, TJPF_RGB,
                    TJFLAG_FASTUPSAMPLE) != 0) {
    // A warning leaves the picture whole only for stray bytes between segments, which some
    // cameras write; any other (a truncated or corrupt photo) means the decoder made pixels
    // up, and those do not go into the preview.
    const char* message = tjGetErrorStr2(tj.get());
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING || !message ||
        std::string_view(message).find("extraneous bytes before marker") == std::string_view::npos)
      return std::nullopt;
  }
  return img;
}

// What one render job hands back: its window and, per window pixel, weight and weighted colour.
struct JobOut {
  int c0 = 0, r0 = 0, cols = 0, rows = 0;
  std::vector<float> weight;  // cols * rows
  std::vector<float> colour;  // cols * rows * 3, already multiplied by the weight
  bool decoded = false;       // the photo was decoded
  bool used = false;          // it contributed
  std::string error;          // why it failed, when it did
};

// Photos left out of the preview for a failure, as (photo name, reason) in photo order: one
// line per distinct reason, however many photos share it (a machine out of memory would
// otherwise say the same thing once per photo).
void warn_left_out(const std::vector<std::pair<std::string, std::string>>& failures) {
  std::vector<std::string> reasons;
  std::map<std::string, std::pair<int, std::string>> by_reason;  // reason -> (count, first photo)
  for (const auto& [photo, reason] : failures) {
    auto [it, fresh] = by_reason.try_emplace(reason, 0, photo);
    if (fresh) reasons.push_back(reason);
    ++it->second.first;
  }
  for (const auto& r : reasons) {
    const auto& [n, first] = by_reason[r];
    ortho_log()->warn("{} photo(s) left out of the preview: {} (first: {})", n, r, first);
  }
}

struct Window {
  int c0 = 0, c1 = 0, r0 = 0, r1 = 0;  // [c0, c1) x [r0, r1)
  int cols() const { return c1 - c0; }
  int rows() const { return r1 - r0; }
};

std::vector<std::uint8_t> encode_jpeg(const Mosaic& m, int quality) {
  std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  if (!tj) throw Error("ortho preview: JPEG encoder unavailable");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), m.rgb.data(), m.width, m.width * 3, m.height, TJPF_RGB, &out, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), 0) != 0) {
    if (out) tjFree(out);
    throw Error(std::string("ortho preview: JPEG encoding failed: ") + tjGetErrorStr2(tj.get()));
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
    throw Error(path.string() + ": cannot write");
}

fs::path temp_beside(const fs::path& target) { return temp_output_path(target); }

fs::path with_ext(const fs::path& p, const char* ext) {
  fs::path q = p;
  q.replace_extension(ext);
  return q;
}

// The JPEG under the first free name whose sidecars are free too, then the sidecars. Nothing
// existing is replaced: a sidecar name taken in between is left alone and logged.
fs::path aux_of(const fs::path& p) { return fs::path(p.string() + ".aux.xml"); }

fs::path write_preview_files(const fs::path& wanted, const std::vector<std::uint8_t>& jpeg, const std::string& jgw,
                             const std::string& prj) {
  // GDAL-based tools (QGIS among them) take a JPEG's projection from its ".aux.xml", not from
  // a ".prj"; ESRI tools read the ".prj". Both say the same.
  const std::string aux = "<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping=\"1,2\">" + prj + "</SRS>\n</PAMDataset>\n";
  const fs::path tmp = temp_beside(wanted);
  std::error_code ec;
  fs::path target;
  try {
    write_all(tmp, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    std::set<fs::path> taken;
    bool placed = false;
    for (int attempt = 0; attempt < 10000 && !placed; ++attempt) {
      target = unique_path(wanted, &taken);
      if (fs::exists(with_ext(target, ".jgw"), ec) || fs::exists(with_ext(target, ".prj"), ec) ||
          fs::exists(aux_of(target), ec))
        continue;
      placed = publish_no_replace(tmp, target);
    }
    if (!placed) throw Error(wanted.string() + ": no free name found");
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  for (const auto& [side, text] : {std::pair{with_ext(target, ".jgw"), &jgw}, std::pair{with_ext(target, ".prj"), &prj},
                                   std::pair{aux_of(target), &aux}}) {
    const fs::path side_tmp = temp_beside(side);
    try {
      write_all(side_tmp, *text);
      if (!publish_no_replace(side_tmp, side)) {
        fs::remove(side_tmp, ec);
        ortho_log()->warn("{}: exists, left as it is", side.filename().string());
      }
    } catch (const std::exception& e) {
      fs::remove(side_tmp, ec);
      ortho_log()->warn("{}: {}", side.filename().string(), e.what());
    }
  }
  return target;
}

// Projects the pixel centres [c0, c1) of one canvas row into a view, calling
// fn(c, u, v, off_nadir) for every valid one. The same arithmetic as OrthoView::project_point,
// stepped along the row in plain scalars: the seam and render passes run it for every pixel of
// every window, also in unoptimised builds.
template <class Fn>
void project_row(const OrthoView& view, double north, double x_min, double m_px, int c0, int c1, Fn&& fn) {
  const Mat3& r = view.rot;
  const double dy = north - view.centre.y(), dz = view.ground - view.centre.z();
  double dx = x_min + (c0 + 0.5) * m_px - view.centre.x();
  // Camera coordinates are the rotation's transpose applied to d; one column step adds m_px
  // times the first row of the rotation.
  double kx = r(0, 0) * dx + r(1, 0) * dy + r(2, 0) * dz;
  double ky = r(0, 1) * dx + r(1, 1) * dy + r(2, 1) * dz;
  double kz = r(0, 2) * dx + r(1, 2) * dy + r(2, 2) * dz;
  const double sx = r(0, 0) * m_px, sy = r(0, 1) * m_px, sz = r(0, 2) * m_px;
  const double fx = view.fx, fy = view.fy, cx = view.cx, cy = view.cy;
  const double w = view.width, h = view.height, dyz2 = dy * dy + dz * dz;
  for (int c = c0; c < c1; ++c, dx += m_px, kx += sx, ky += sy, kz += sz) {
    if (kz <= 1e-6) continue;
    const double u = fx * kx / kz + cx, v = fy * ky / kz + cy;
    if (!(u >= 0.0 && u < w && v >= 0.0 && v < h)) continue;
    const double len = std::max(std::sqrt(dx * dx + dyz2), 1e-9);
    fn(c, u, v, std::acos(std::clamp(-dz / len, -1.0, 1.0)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// XMP fields

namespace detail {

XmpFields _parse_drone_dji(std::string_view text) {
  static constexpr std::string_view kPrefix = "drone-dji:";
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  };
  XmpFields elements, attributes;
  // Elements: <drone-dji:Name>text</drone-dji:Name>, the text holding no markup.
  for (std::size_t at = text.find("<drone-dji:"); at != std::string_view::npos;
       at = text.find("<drone-dji:", at + 1)) {
    std::size_t p = at + 1 + kPrefix.size();
    const std::size_t name_start = p;
    while (p < text.size() && name_char(text[p])) ++p;
    if (p == name_start || p >= text.size() || text[p] != '>') continue;
    const std::string_view name = text.substr(name_start, p - name_start);
    const std::size_t value_start = p + 1;
    const std::size_t lt = text.find('<', value_start);
    if (lt == std::string_view::npos) break;
    const std::string close = "</" + std::string(kPrefix) + std::string(name) + ">";
    if (text.compare(lt, close.size(), close) != 0) continue;
    elements[std::string(name)] = std::string(text.substr(value_start, lt - value_start));
  }
  // Attributes: drone-dji:Name="value" (white space around '=' allowed, as XML does).
  for (std::size_t at = text.find(kPrefix); at != std::string_view::npos; at = text.find(kPrefix, at + 1)) {
    if (at > 0 && (text[at - 1] == '<' || text[at - 1] == '/' || name_char(text[at - 1]))) continue;
    std::size_t p = at + kPrefix.size();
    const std::size_t name_start = p;
    while (p < text.size() && name_char(text[p])) ++p;
    if (p == name_start) continue;
    const std::string_view name = text.substr(name_start, p - name_start);
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p >= text.size() || text[p] != '=') continue;
    ++p;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    if (p >= text.size() || text[p] != '"') continue;
    const std::size_t end = text.find('"', p + 1);
    if (end == std::string_view::npos) break;
    attributes[std::string(name)] = std::string(text.substr(p + 1, end - p - 1));
  }
  for (auto& [k, v] : attributes) elements[k] = std::move(v);
  return elements;
}

JpegHeadInfo _read_jpeg_head(std::span<const std::uint8_t> head, std::size_t scan_limit) {
  auto fetch = [&](std::size_t off, std::size_t n, std::vector<std::uint8_t>& out) {
    if (off > head.size() || n > head.size() - off) return false;
    out.assign(head.begin() + static_cast<std::ptrdiff_t>(off), head.begin() + static_cast<std::ptrdiff_t>(off + n));
    return true;
  };
  return walk_head(fetch, scan_limit);
}

std::optional<double> _num(const XmpFields& xmp, const std::string& name) {
  const auto it = xmp.find(name);
  if (it == xmp.end()) return std::nullopt;
  return parse_real(it->second);
}

Intrinsics _intrinsics(const XmpFields& xmp, int width, int height, const CameraParams& camera) {
  const double mid_x = width / 2.0, mid_y = height / 2.0;
  // 1. The payload's own calibration, unless the photo was already undistorted with it.
  if (const auto dw = xmp.find("DewarpData");
      dw != xmp.end() && dw->second.find(';') != std::string::npos && field_text(xmp, "DewarpFlag", "0") != "1") {
    std::string_view rest = std::string_view(dw->second).substr(dw->second.find(';') + 1);
    std::vector<double> values;
    bool ok = true;
    while (ok) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = rest.substr(0, comma);
      if (!trimmed(piece).empty()) {
        std::string_view t = trimmed(piece);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        double v = 0.0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || end != t.data() + t.size()) ok = false;
        else values.push_back(v);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (ok && values.size() >= 4 && std::all_of(values.begin(), values.begin() + 4, [](double v) { return std::isfinite(v); }) &&
        values[0] > 0.0)
      return {values[0], values[1], mid_x + values[2], mid_y + values[3], true};
  }
  // 2. Calibrated focal length and optical centre (0 or missing: the image centre).
  if (const auto f = _num(xmp, "CalibratedFocalLength"); f && *f > 0.0) {
    const auto ox = _num(xmp, "CalibratedOpticalCenterX");
    const auto oy = _num(xmp, "CalibratedOpticalCenterY");
    return {*f, *f, ox && *ox != 0.0 ? *ox : mid_x, oy && *oy != 0.0 ? *oy : mid_y, true};
  }
  // 3. The camera model.
  return {camera.focal_mm / camera.sensor_w_mm * width, camera.focal_mm / camera.sensor_h_mm * height, mid_x, mid_y,
          false};
}

Attitude _attitude(const XmpFields& xmp, std::optional<double> heading_deg) {
  for (const char* prefix : {"Camera", "Gimbal"}) {
    const std::string p(prefix);
    const auto yaw = _num(xmp, p + "YawDegree");
    const auto pitch = _num(xmp, p + "PitchDegree");
    const auto roll = _num(xmp, p + "RollDegree");
    if (yaw && pitch && roll) return {*yaw, *pitch, *roll};
  }
  return {heading_deg.value_or(0.0), -90.0, 0.0};
}

double _height_above_ground(const XmpFields& xmp, double event_height, double base_height) {
  double agl = event_height - base_height;
  const auto abs_alt = _num(xmp, "AbsoluteAltitude");
  const auto target = _num(xmp, "LRFTargetAbsAlt");
  if (abs_alt && target && field_text(xmp, "LRFStatus", "Normal") == "Normal") agl = *abs_alt - *target;
  // A take-off photo or a garbled height must neither put the plane through the camera nor
  // stretch one photo over the whole map.
  if (!std::isfinite(agl)) agl = ORTHO_MIN_AGL_M;
  return std::clamp(agl, ORTHO_MIN_AGL_M, ORTHO_MAX_AGL_M);
}

std::vector<std::optional<double>> _headings(std::span<const std::array<double, 2>> pos) {
  const auto n = static_cast<std::ptrdiff_t>(pos.size());
  using Seg = std::optional<std::array<double, 2>>;
  const auto seg = [&](std::ptrdiff_t a, std::ptrdiff_t b) -> Seg {
    if (a < 0 || b < 0 || a >= n || b >= n) return std::nullopt;
    const std::array<double, 2> d{pos[static_cast<std::size_t>(b)][0] - pos[static_cast<std::size_t>(a)][0],
                                  pos[static_cast<std::size_t>(b)][1] - pos[static_cast<std::size_t>(a)][1]};
    if (std::hypot(d[0], d[1]) <= 1e-6) return std::nullopt;
    return d;
  };
  const auto agree = [](const Seg& a, const Seg& b) {
    if (!a || !b) return -2.0;
    return ((*a)[0] * (*b)[0] + (*a)[1] * (*b)[1]) / (std::hypot((*a)[0], (*a)[1]) * std::hypot((*b)[0], (*b)[1]));
  };
  std::vector<std::optional<double>> out(pos.size());
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const Seg back = seg(i - 1, i), fwd = seg(i, i + 1);
    Seg use;
    if (!back || !fwd) {
      use = back ? back : fwd;
    } else if (agree(back, fwd) > 0.7) {
      use = std::array<double, 2>{(*back)[0] + (*fwd)[0], (*back)[1] + (*fwd)[1]};
    } else {
      // At a turn: the side whose own strip goes on straight, so the first and last photo of a
      // strip take their strip's direction rather than the diagonal of the turn.
      use = agree(fwd, seg(i + 1, i + 2)) >= agree(back, seg(i - 2, i - 1)) ? fwd : back;
    }
    if (use) out[static_cast<std::size_t>(i)] = std::atan2((*use)[0], (*use)[1]) * RAD2DEG;
  }
  return out;
}

std::string _world_file(const Mosaic& m) {
  // Pixel size in x, two rotation terms, negative pixel size in y, then the centre of the
  // upper-left pixel.
  return fmt::format("{:.6f}\n0.000000\n0.000000\n{:.6f}\n{:.6f}\n{:.6f}\n", m.m_px, -m.m_px, m.x_min + 0.5 * m.m_px,
                     m.y_max - 0.5 * m.m_px);
}

std::string _prj_text(double lat, double lon) {
  return fmt::format(
      "PROJCS[\"Trevana local plane\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
      "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Orthographic\"],"
      "PARAMETER[\"latitude_of_origin\",{:.10f}],PARAMETER[\"central_meridian\",{:.10f}],"
      "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1]]",
      lat, lon);
}

}  // namespace detail

XmpFields read_head_xmp(const fs::path& path, std::size_t scan_limit) {
  try {
    return read_file_head(path, scan_limit).xmp;
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Camera model

Mat3 cam_to_enu(double yaw_deg, double pitch_deg, double roll_deg) {
  const double a = yaw_deg * DEG2RAD, b = pitch_deg * DEG2RAD, c = roll_deg * DEG2RAD;
  Mat3 rz, ry, rx, m0, s;
  rz << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
  ry << std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b);
  rx << 1, 0, 0, 0, std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c);
  m0 << 0, 0, 1, 1, 0, 0, 0, 1, 0;  // camera x -> NED east, y -> down, z -> north
  s << 0, 1, 0, 1, 0, 0, 0, 0, -1;   // north-east-down -> east-north-up
  return s * rz * ry * rx * m0;
}

ProjectedPoint OrthoView::project_point(double east, double north) const {
  const Vec3 d(east - centre.x(), north - centre.y(), ground - centre.z());
  const Vec3 cam = rot.transpose() * d;
  ProjectedPoint p;
  const double len = std::max(d.norm(), 1e-9);
  p.off_nadir = std::acos(std::clamp(-d.z() / len, -1.0, 1.0));
  if (cam.z() > 1e-6) {
    p.u = fx * cam.x() / cam.z() + cx;
    p.v = fy * cam.y() / cam.z() + cy;
    p.valid = p.u >= 0.0 && p.u < width && p.v >= 0.0 && p.v < height;
  }
  return p;
}

std::vector<ProjectedPoint> OrthoView::project(std::span<const double> east, std::span<const double> north) const {
  std::vector<ProjectedPoint> out(std::min(east.size(), north.size()));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = project_point(east[i], north[i]);
  return out;
}

std::optional<std::vector<std::array<double, 2>>> OrthoView::footprint() const {
  const double w = width, h = height;
  std::vector<std::array<double, 2>> border;
  for (int k = 0; k < 4; ++k) border.push_back({w * k / 4.0, 0.0});      // top, left to right
  for (int k = 0; k < 4; ++k) border.push_back({w, h * k / 4.0});        // right side, down
  for (int k = 0; k < 4; ++k) border.push_back({w - w * k / 4.0, h});    // bottom, right to left
  for (int k = 0; k < 4; ++k) border.push_back({0.0, h - h * k / 4.0});  // left side, up
  std::vector<std::array<double, 2>> out;
  out.reserve(border.size());
  for (const auto& [u, v] : border) {
    const Vec3 ray = rot * Vec3((u - cx) / fx, (v - cy) / fy, 1.0);
    if (ray.z() >= -1e-6) return std::nullopt;  // towards or above the horizon: no bounded footprint
    const double t = (ground - centre.z()) / ray.z();
    out.push_back({centre.x() + t * ray.x(), centre.y() + t * ray.y()});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Views

OrthoViews collect_views(std::span<const FlightReport> flights, std::span<const FlightSpec> specs, int workers,
                         const std::function<bool()>& stop) {
  struct Pair {
    fs::path photo;
    EventSolution event;
    CameraParams camera;
    double base_height = 0.0;
    int flight = 0;
    bool camera_known = false;  // resolved from the photo, not the default camera
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < std::min(flights.size(), specs.size()); ++i) {
    std::vector<fs::path> photos;
    for (const auto& p : specs[i].photos) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) photos.push_back(p);
    }
    const auto& events = flights[i].events;
    if (photos.empty() || events.empty()) continue;
    const auto resolved = resolve_camera_params(photos.front());
    const CameraParams camera = resolved.value_or(ORTHO_DEFAULT_CAMERA);
    const double base_height = ecef_to_geodetic(flights[i].base_ecef).height;
    for (const auto& [photo, event] : match_photos_to_events(photos, events).matched) {
      if (event.status != SolutionStatus::NONE)
        pairs.push_back({photo, event, camera, base_height, static_cast<int>(i), resolved.has_value()});
    }
  }
  OrthoViews out;
  if (pairs.empty()) return out;
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.event.time_tow < b.event.time_tow; });

  // The plane: east and north of every event at height 0 from the mean position.
  double lat = 0.0, lon = 0.0;
  for (const auto& p : pairs) {
    lat += p.event.lat;
    lon += p.event.lon;
  }
  out.origin_lat_deg = lat / static_cast<double>(pairs.size());
  out.origin_lon_deg = lon / static_cast<double>(pairs.size());
  const double olat = out.origin_lat_deg * DEG2RAD, olon = out.origin_lon_deg * DEG2RAD;
  const Vec3 origin = geodetic_to_ecef(olat, olon, 0.0);
  const Mat3 to_enu = enu_matrix(olat, olon);
  std::vector<std::array<double, 2>> plane(pairs.size());
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const Vec3 enu = to_enu * (geodetic_to_ecef(pairs[k].event.lat * DEG2RAD, pairs[k].event.lon * DEG2RAD, 0.0) - origin);
    plane[k] = {enu.x(), enu.y()};
  }
  const auto headings = detail::_headings(plane);

  std::vector<std::optional<OrthoView>> views(pairs.size());
  std::vector<std::string> errors(pairs.size());  // each slot written by its own task only
  detail::_run_pool(pairs.size(), workers, [&](std::size_t k) {
    if (stop && stop()) return;
    try {
      const Pair& p = pairs[k];
      const detail::JpegHeadInfo head = read_file_head(p.photo, ORTHO_XMP_SCAN_LIMIT);
      if (!head.size) return;  // not a readable JPEG
      OrthoView v;
      v.path = p.photo;
      v.width = head.size->first;
      v.height = head.size->second;
      const auto in = detail::_intrinsics(head.xmp, v.width, v.height, p.camera);
      v.fx = in.fx;
      v.fy = in.fy;
      v.cx = in.cx;
      v.cy = in.cy;
      v.camera_known = in.from_xmp || p.camera_known;
      const auto att = detail::_attitude(head.xmp, headings[k]);
      v.rot = cam_to_enu(att.yaw, att.pitch, att.roll);
      v.centre = Vec3(plane[k][0], plane[k][1], p.event.height_ell);
      v.ground = p.event.height_ell - detail::_height_above_ground(head.xmp, p.event.height_ell, p.base_height);
      v.order = static_cast<int>(k);
      v.flight = p.flight;
      views[k] = std::move(v);
    } catch (const std::exception& e) {
      errors[k] = platform::describe_failure(e);
    }
  });
  std::string unreadable;  // the first photo whose header gave no image size
  int n_unreadable = 0;
  std::vector<std::pair<std::string, std::string>> failures;
  for (std::size_t k = 0; k < views.size(); ++k) {
    if (views[k]) {
      out.views.push_back(std::move(*views[k]));
    } else if (!errors[k].empty()) {
      failures.emplace_back(pairs[k].photo.filename().string(), errors[k]);
    } else if (n_unreadable++ == 0) {
      unreadable = pairs[k].photo.filename().string();
    }
  }
  warn_left_out(failures);
  if (n_unreadable > 0)
    ortho_log()->warn("{} photo(s) could not be read as JPEG and were left out of the preview (first: {})",
                      n_unreadable, unreadable);
  return out;
}

std::vector<std::vector<FootprintCircle>> photo_footprints(std::span<const FlightReport> flights,
                                                           std::span<const FlightSpec> specs, int workers) {
  std::vector<std::vector<FootprintCircle>> out(flights.size());
  if (workers <= 0) workers = io_workers();
  const OrthoViews views = collect_views(flights, specs, workers);
  if (views.views.empty()) return out;
  // Back from the views' plane to latitude and longitude: the plane point at height 0 above the
  // origin, then geodetic (its height, a few millimetres at most, is dropped).
  const double olat = views.origin_lat_deg * DEG2RAD, olon = views.origin_lon_deg * DEG2RAD;
  const Vec3 origin = geodetic_to_ecef(olat, olon, 0.0);
  const Mat3 from_enu = enu_matrix(olat, olon).transpose();
  const auto to_lat_lon = [&](double e, double n) {
    const Geodetic g = ecef_to_geodetic(origin + from_enu * Vec3(e, n, 0.0));
    return std::array<double, 2>{g.lat_deg(), g.lon_deg()};
  };
  for (const OrthoView& v : views.views) {
    // A guessed camera draws a usable preview but would pass a guess off as the covered area.
    if (!v.camera_known || v.flight < 0 || static_cast<std::size_t>(v.flight) >= out.size()) continue;
    const auto fp = v.footprint();
    if (!fp) continue;
    FootprintCircle c;
    double radius = 0.0;
    bool finite = true;
    for (const auto& [e, n] : *fp) {
      finite = finite && std::isfinite(e) && std::isfinite(n);
      radius = std::max(radius, std::hypot(e - v.centre.x(), n - v.centre.y()));
      c.outline.push_back(to_lat_lon(e, n));
    }
    if (!finite || !(radius > 0.0)) continue;
    const auto centre = to_lat_lon(v.centre.x(), v.centre.y());
    c.lat = centre[0];
    c.lon = centre[1];
    c.radius_m = radius;
    out[static_cast<std::size_t>(v.flight)].push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Rendering

std::optional<Mosaic> render_mosaic(const std::vector<OrthoView>& all_views, int max_dim, int workers,
                                    const std::function<bool()>& abandon) {
  max_dim = std::max(1, max_dim);
  // 1. Views with a finite footprint.
  struct Kept {
    const OrthoView* view;
    double e0, e1, n0, n1;  // footprint bounds, m
    Window win;
  };
  std::vector<Kept> kept;
  for (const auto& v : all_views) {
    if (!(v.fx > 0.0) || !(v.fy > 0.0) || v.width <= 0 || v.height <= 0) continue;
    const auto fp = v.footprint();
    if (!fp) continue;
    Kept k{&v, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), {}};
    bool finite = true;
    for (const auto& [e, n] : *fp) {
      finite = finite && std::isfinite(e) && std::isfinite(n);
      k.e0 = std::min(k.e0, e);
      k.e1 = std::max(k.e1, e);
      k.n0 = std::min(k.n0, n);
      k.n1 = std::max(k.n1, n);
    }
    if (finite) kept.push_back(k);
  }
  if (kept.empty()) return std::nullopt;

  // 2. Canvas over all footprints, north up.
  Mosaic m;
  double e0 = kept[0].e0, e1 = kept[0].e1, n0 = kept[0].n0, n1 = kept[0].n1;
  for (const auto& k : kept) {
    e0 = std::min(e0, k.e0);
    e1 = std::max(e1, k.e1);
    n0 = std::min(n0, k.n0);
    n1 = std::max(n1, k.n1);
  }
  const double span = std::max({e1 - e0, n1 - n0, 1.0});
  m.m_px = span / max_dim;
  m.x_min = e0;
  m.y_max = n1;
  m.width = std::clamp(static_cast<int>(std::ceil((e1 - e0) / m.m_px)), 1, max_dim);
  m.height = std::clamp(static_cast<int>(std::ceil((n1 - n0) / m.m_px)), 1, max_dim);
  const std::size_t npx = static_cast<std::size_t>(m.width) * static_cast<std::size_t>(m.height);

  // 3. Each view's window on the canvas.
  std::vector<Kept> windowed;
  for (auto& k : kept) {
    k.win.c0 = std::max(0, static_cast<int>(std::floor((k.e0 - m.x_min) / m.m_px)));
    k.win.c1 = std::min(m.width, static_cast<int>(std::ceil((k.e1 - m.x_min) / m.m_px)));
    k.win.r0 = std::max(0, static_cast<int>(std::floor((m.y_max - k.n1) / m.m_px)));
    k.win.r1 = std::min(m.height, static_cast<int>(std::ceil((m.y_max - k.n0) / m.m_px)));
    if (k.win.cols() > 0 && k.win.rows() > 0) windowed.push_back(k);
  }

  const auto north_of = [&](int r) { return m.y_max - (r + 0.5) * m.m_px; };

  // 4. Seam pass: the smallest off-nadir angle any view sees each pixel with. One thread, so
  //    the render jobs below only read it.
  std::vector<float> best(npx, std::numeric_limits<float>::infinity());
  std::vector<Kept> seen;
  for (const auto& k : windowed) {
    if (abandon && abandon()) return std::nullopt;
    bool any = false;
    for (int r = k.win.r0; r < k.win.r1; ++r) {
      float* row = best.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(m.width);
      project_row(*k.view, north_of(r), m.x_min, m.m_px, k.win.c0, k.win.c1, [&](int c, double, double, double angle) {
        any = true;
        row[c] = std::min(row[c], static_cast<float>(angle));
      });
    }
    if (any) seen.push_back(k);
  }
  if (seen.empty()) return std::nullopt;

  // 5. Blend band: about 2.5 canvas pixels seen from nadir at the typical height.
  std::vector<double> heights;
  for (const auto& k : seen) heights.push_back(k.view->centre.z() - k.view->ground);
  std::sort(heights.begin(), heights.end());
  const std::size_t nh = heights.size();
  const double median = nh % 2 ? heights[nh / 2] : 0.5 * (heights[nh / 2 - 1] + heights[nh / 2]);
  const double tau = 2.5 * m.m_px / std::max(median, 1.0);
  const double cut = 6.0 * tau;
  const double n_views = static_cast<double>(all_views.size());

  // 6. One render job per view.
  const auto run_job = [&](const Kept& k) {
    JobOut out;
    out.c0 = k.win.c0;
    out.r0 = k.win.r0;
    out.cols = k.win.cols();
    out.rows = k.win.rows();
    const std::size_t wpx = static_cast<std::size_t>(out.cols) * static_cast<std::size_t>(out.rows);
    const OrthoView& v = *k.view;
    if (abandon && abandon()) return out;  // the caller drops the whole mosaic
    // Weights first: a photo that wins nothing within the band is never decoded.
    std::vector<float> u(wpx), vv(wpx);
    out.weight.assign(wpx, 0.0f);
    const double tie = 1.0 + 0.0001 * v.order / std::max(n_views, 1.0);  // towards later exposures
    bool any = false;
    for (int r = 0; r < out.rows; ++r) {
      const float* brow = best.data() + static_cast<std::size_t>(out.r0 + r) * static_cast<std::size_t>(m.width);
      const std::size_t jrow = static_cast<std::size_t>(r) * static_cast<std::size_t>(out.cols);
      project_row(v, north_of(out.r0 + r), m.x_min, m.m_px, out.c0, out.c0 + out.cols,
                  [&](int c, double pu, double pv, double angle) {
                    const double rel = angle - brow[c];
                    if (rel > cut) return;
                    const std::size_t i = jrow + static_cast<std::size_t>(c - out.c0);
                    out.weight[i] = static_cast<float>(std::exp(-std::max(rel, 0.0) / tau) * tie);
                    u[i] = static_cast<float>(pu);
                    vv[i] = static_cast<float>(pv);
                    any = any || out.weight[i] > 0.0f;
                  });
    }
    if (!any) return out;
    out.decoded = true;
    const auto img = decode_scaled(v.path, 2 * std::max(out.cols, out.rows));
    if (!img) return out;  // counted and named once by the caller
    const double su = static_cast<double>(img->width) / v.width, sv = static_cast<double>(img->height) / v.height;
    const double xmax = std::max(0.0, img->width - 1.001), ymax = std::max(0.0, img->height - 1.001);
    const std::size_t stride = static_cast<std::size_t>(img->width) * 3;
    out.colour.assign(wpx * 3, 0.0f);
    for (std::size_t i = 0; i < wpx; ++i) {
      const float w = out.weight[i];
      if (w <= 0.0f) continue;
      const double x = std::clamp(u[i] * su - 0.5, 0.0, xmax), y = std::clamp(vv[i] * sv - 0.5, 0.0, ymax);
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const int x1 = std::min(x0 + 1, img->width - 1), y1 = std::min(y0 + 1, img->height - 1);
      const double ax = x - x0, ay = y - y0;
      const std::uint8_t* p00 = img->px.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x0) * 3;
      const std::uint8_t* p01 = img->px.data() + static_cast<std::size_t>(y0) * stride + static_cast<std::size_t>(x1) * 3;
      const std::uint8_t* p10 = img->px.data() + static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x0) * 3;
      const std::uint8_t* p11 = img->px.data() + static_cast<std::size_t>(y1) * stride + static_cast<std::size_t>(x1) * 3;
      for (int ch = 0; ch < 3; ++ch) {
        const double top = p00[ch] + ax * (p01[ch] - p00[ch]);
        const double bottom = p10[ch] + ax * (p11[ch] - p10[ch]);
        out.colour[i * 3 + static_cast<std::size_t>(ch)] = static_cast<float>((top + ay * (bottom - top)) * w);
      }
    }
    out.used = true;
    return out;
  };

  // 7. Jobs run on the pool and are added to the accumulators here, in job order. Workers run
  //    at most a few jobs ahead of the one being added, so finished windows never pile up.
  std::vector<float> acc(npx * 3, 0.0f), wsum(npx, 0.0f);
  const std::size_t n_jobs = seen.size();
  const std::size_t threads = std::min<std::size_t>(n_jobs, static_cast<std::size_t>(std::max(1, workers)));
  const std::size_t ahead = 2 * threads;
  std::vector<std::optional<JobOut>> slots(n_jobs);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t next = 0, consumed = 0;
  bool stop = false;
  std::string undecodable;  // the first photo that did not decode
  int n_undecodable = 0;
  std::vector<std::pair<std::string, std::string>> failures;  // (photo, reason) of failed jobs
  {
    std::vector<std::jthread> pool;
    // Whatever leaves this block (an exception while adding) stops the workers first.
    struct StopGuard {
      std::mutex& m;
      std::condition_variable& cv;
      bool& stop;
      ~StopGuard() {
        {
          std::lock_guard lock(m);
          stop = true;
        }
        cv.notify_all();
      }
    };
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (;;) {
          std::size_t i = 0;
          {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return stop || next >= n_jobs || next < consumed + ahead; });
            if (stop || next >= n_jobs) return;
            i = next++;
          }
          JobOut out;
          try {
            out = run_job(seen[i]);
          } catch (const std::exception& e) {
            out = JobOut{};
            try {
              out.error = platform::describe_failure(e);
            } catch (...) {
              // Not even the reason fits in memory; the photo is still counted as failed.
            }
            if (out.error.empty()) out.error = "not enough memory";
          }
          {
            std::lock_guard lock(mutex);
            slots[i] = std::move(out);
          }
          cv.notify_all();
        }
      });
    }
    StopGuard guard{mutex, cv, stop};
    for (std::size_t i = 0; i < n_jobs; ++i) {
      JobOut job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return slots[i].has_value(); });
        job = std::move(*slots[i]);
        slots[i].reset();
        consumed = i + 1;
      }
      cv.notify_all();
      if (!job.error.empty()) failures.emplace_back(seen[i].view->path.filename().string(), std::move(job.error));
      if (job.decoded) ++m.decoded;
      if (job.decoded && !job.used) {
        if (undecodable.empty()) undecodable = seen[i].view->path.filename().string();
        ++n_undecodable;
      }
      if (!job.used) continue;
      ++m.used;
      for (int r = 0; r < job.rows; ++r) {
        const std::size_t base = static_cast<std::size_t>(job.r0 + r) * static_cast<std::size_t>(m.width) +
                                 static_cast<std::size_t>(job.c0);
        const std::size_t jrow = static_cast<std::size_t>(r) * static_cast<std::size_t>(job.cols);
        for (int c = 0; c < job.cols; ++c) {
          const float w = job.weight[jrow + static_cast<std::size_t>(c)];
          if (w <= 0.0f) continue;
          wsum[base + static_cast<std::size_t>(c)] += w;
          for (int ch = 0; ch < 3; ++ch)
            acc[(base + static_cast<std::size_t>(c)) * 3 + static_cast<std::size_t>(ch)] +=
                job.colour[(jrow + static_cast<std::size_t>(c)) * 3 + static_cast<std::size_t>(ch)];
        }
      }
    }
  }
  warn_left_out(failures);
  if (n_undecodable > 0)
    ortho_log()->warn("{} photo(s) could not be decoded and were left out of the preview (first: {})", n_undecodable,
                      undecodable);
  if (m.used == 0) return std::nullopt;

  // 8. Covered pixels get their blended colour, the rest the background.
  m.rgb.resize(npx * 3);
  m.covered.assign(npx, 0);
  for (std::size_t i = 0; i < npx; ++i) {
    if (wsum[i] > 1e-6f) {
      m.covered[i] = 1;
      for (std::size_t ch = 0; ch < 3; ++ch)
        m.rgb[i * 3 + ch] = static_cast<std::uint8_t>(std::clamp(acc[i * 3 + ch] / wsum[i] + 0.5f, 0.0f, 255.0f));
    } else {
      for (std::size_t ch = 0; ch < 3; ++ch) m.rgb[i * 3 + ch] = ORTHO_BG[ch];
    }
  }
  return m;
}

std::optional<fs::path> build_ortho_preview(std::span<const FlightReport> flights, std::span<const FlightSpec> specs,
                                            const fs::path& out_path, int max_dim, int workers, int quality,
                                            const std::function<bool()>& stop) {
  if (workers <= 0) workers = io_workers();
  const OrthoViews views = collect_views(flights, specs, workers, stop);
  if (stop && stop()) return std::nullopt;
  if (views.views.empty()) {
    ortho_log()->info("ortho preview: none made (no solved photo with a readable image)");
    return std::nullopt;
  }
  const auto mosaic = render_mosaic(views.views, max_dim, workers, stop);
  if (stop && stop()) return std::nullopt;
  if (!mosaic) {
    ortho_log()->info("ortho preview: none made ({} views, no usable footprint or readable image)",
                      views.views.size());
    return std::nullopt;
  }
  const auto jpeg = encode_jpeg(*mosaic, quality);
  if (!out_path.parent_path().empty()) fs::create_directories(out_path.parent_path());
  const fs::path written = write_preview_files(out_path, jpeg, detail::_world_file(*mosaic),
                                               detail::_prj_text(views.origin_lat_deg, views.origin_lon_deg));
  ortho_log()->info("ortho preview: {}x{} px, {} of {} photos used, {:.3f} m/px, {}", mosaic->width, mosaic->height,
                    mosaic->used, views.views.size(), mosaic->m_px, written.filename().string());
  return written;
}

}  // namespace trv
