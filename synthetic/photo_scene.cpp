/*
 * Renders views of a flat, coloured ground and writes them as JPEG files with camera metadata.
 * write_event_photos drives the rest: for each event it works out a position and heading, has
 * render_ground_photo cast one ray per pixel into the texture, builds the XMP text with
 * drone_dji_packet and passes both to encode_photo. The texture is a plain function of ground
 * position, and farmland draws its variety from a hash of grid cells instead of a random stream.
 * Overlapping photos therefore show the same ground without sharing any state.
 */
#include "synthetic/photo_scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <turbojpeg.h>

// Exiv2 0.27 still spells its owning pointers with std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "core/constants.h"
#include "core/gps_time.h"

namespace trv::synthetic {
namespace {

// A 2-D integer hash to [0, 1): the same ground at the same place in every photo.
double hash01(std::int64_t x, std::int64_t y, std::uint64_t salt = 0) {
  // Negative cells wrap to large unsigned values, which is well defined. A different salt gives
  // the same cell another draw, so farmland can choose crop, row direction and house separately.
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(y) + 0x632BE59BD9B4E019ULL + salt) * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 29;
  // The shift keeps 53 bits, which a double holds exactly, and the factor is 2 to the power -53,
  // so the result stays below 1.
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// With yaw 0 and pitch -90 the forward axis is (0, 0, -1), right is east and down comes out as (0,
// -1, 0), south, so the image top faces north. right depends on yaw alone, which keeps the axes
// defined when looking straight down, where forward has no horizontal part.
std::array<Vec3, 3> scene_camera_axes(double yaw_deg, double pitch_deg, double roll_deg) {
  const double psi = yaw_deg * DEG2RAD, theta = pitch_deg * DEG2RAD, phi = roll_deg * DEG2RAD;
  const Vec3 forward(std::sin(psi) * std::cos(theta), std::cos(psi) * std::cos(theta), std::sin(theta));
  const Vec3 right(std::cos(psi), -std::sin(psi), 0.0);  // level, to the right of the heading
  const Vec3 down = forward.cross(right);                 // image rows: x cross y is the optical axis
  const Vec3 x = std::cos(phi) * right + std::sin(phi) * down;
  const Vec3 y = -std::sin(phi) * right + std::cos(phi) * down;
  return {x, y, forward};
}

std::vector<std::uint8_t> render_ground_photo(const GroundTexture& texture, const SceneCamera& cam,
                                              const ScenePose& pose, double ground_up, Rgb sky) {
  const auto [ax, ay, az] = scene_camera_axes(pose.yaw_deg, pose.pitch_deg, pose.roll_deg);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(cam.width) * static_cast<std::size_t>(cam.height) * 3);
  // Plain scalars stepped along each row: this runs for every pixel of every demo photo, also
  // in unoptimised builds.
  const double sx[3] = {ax.x() / cam.fx, ax.y() / cam.fx, ax.z() / cam.fx};
  // drop is negative for a camera above the plane, as it should be here: divided by a negative rz
  // it gives a positive distance along the ray.
  const double ce = pose.centre.x(), cn = pose.centre.y(), drop = ground_up - pose.centre.z();
  std::uint8_t* out = rgb.data();
  for (int r = 0; r < cam.height; ++r) {
    // The 0.5 aims at pixel centres. The ray is computed afresh for each row, so rounding from the
    // column steps does not build up down the image.
    const double b = (r + 0.5 - cam.cy) / cam.fy, a0 = (0.5 - cam.cx) / cam.fx;
    double rx = ax.x() * a0 + ay.x() * b + az.x();
    double ry = ax.y() * a0 + ay.y() * b + az.y();
    double rz = ax.z() * a0 + ay.z() * b + az.z();
    for (int c = 0; c < cam.width; ++c, rx += sx[0], ry += sx[1], rz += sx[2], out += 3) {
      Rgb px = sky;
      // Level and rising rays keep the sky colour, and the small margin avoids dividing by an rz
      // near zero.
      if (rz < -1e-9) {
        // The ray has length 1 along the optical axis, not overall. From 100 m up, looking
        // straight down, drop is -100 and rz is -1, so t is 100 and a sideways part of 0.5 lands
        // 50 m off.
        const double t = drop / rz;
        px = texture(ce + t * rx, cn + t * ry);
      }
      out[0] = px[0];
      out[1] = px[1];
      out[2] = px[2];
    }
  }
  return rgb;
}

// Names and values are written as given, without XML escaping, so the caller must pass text that
// is already valid in that place.
std::string drone_dji_packet(const std::vector<std::pair<std::string, std::string>>& fields, bool as_elements) {
  std::string body;
  if (as_elements) {
    body = "  <rdf:Description rdf:about=\"\" xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\">\n";
    for (const auto& [k, v] : fields) body += fmt::format("   <drone-dji:{0}>{1}</drone-dji:{0}>\n", k, v);
    body += "  </rdf:Description>\n";
  } else {
    body = "  <rdf:Description rdf:about=\"\" xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n";
    for (const auto& [k, v] : fields) body += fmt::format("   drone-dji:{}=\"{}\"\n", k, v);
    body += "  />\n";
  }
  return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n" +
         body + " </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

std::vector<std::uint8_t> encode_photo(const std::vector<std::uint8_t>& rgb, int width, int height,
                                       const PhotoMeta& meta) {
  // The encoder gets a bare pointer and reads width x height x 3 bytes from it, so the size has to
  // be right before the call.
  if (rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    throw std::invalid_argument("encode_photo: pixel count does not match the size");
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The null buffer lets TurboJPEG allocate the output, which is then released with tjFree after
  // the copy; the 0 after width means rows without padding.
  if (tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, meta.quality, 0) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("JPEG encoding failed");
  }
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);

  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = meta.make;
  exif["Exif.Image.Model"] = meta.model;
  exif["Exif.Photo.DateTimeOriginal"] = meta.date_time;
  // The tag holds decimal digits of the second, so the zeros matter: 40 ms must be "040", as "40"
  // would read as 0.40 s.
  if (meta.subsec_ms) exif["Exif.Photo.SubSecTimeOriginal"] = fmt::format("{:03d}", *meta.subsec_ms);
  // Stored as a fraction in hundredths of a millimetre: 8.8 mm becomes 880/100.
  if (meta.focal_mm) exif["Exif.Photo.FocalLength"] = Exiv2::URational(static_cast<std::uint32_t>(std::lround(*meta.focal_mm * 100)), 100);
  if (meta.focal_35mm) exif["Exif.Photo.FocalLengthIn35mmFilm"] = static_cast<std::uint16_t>(*meta.focal_35mm);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const auto data = io.read(static_cast<long>(io.size()));
  std::vector<std::uint8_t> bytes(data.pData_, data.pData_ + data.size_);
  if (meta.xmp.empty()) return bytes;

  // The XMP segment after the leading application segments, where cameras put it.
  static const std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
  // The segment length counts its own two bytes but not the marker. The identifier is 29 bytes
  // because it includes the closing NUL, which leaves at most 65504 bytes for the packet.
  const std::size_t len = kXmpId.size() + meta.xmp.size() + 2;
  if (len > 0xFFFF) throw std::invalid_argument("encode_photo: XMP packet too large for one segment");
  // An APP1 marker, then the length with its high byte first: 1000 is written as 03 E8.
  std::vector<std::uint8_t> seg = {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len & 0xFF)};
  seg.insert(seg.end(), kXmpId.begin(), kXmpId.end());
  seg.insert(seg.end(), meta.xmp.begin(), meta.xmp.end());
  // Starts after the two-byte start-of-image marker and hops over the APP0 to APP15 segments by
  // their stated lengths; a length of 16 moves on by 18.
  std::size_t at = 2;
  while (at + 4 <= bytes.size() && bytes[at] == 0xFF && bytes[at + 1] >= 0xE0 && bytes[at + 1] <= 0xEF)
    at += 2 + ((static_cast<std::size_t>(bytes[at + 2]) << 8) | bytes[at + 3]);
  // A stated length can point past the end of the data, so the insert position is capped.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())), seg.begin(), seg.end());
  return bytes;
}

// Layers are painted in order and later ones cover earlier ones: track or crop, then house and
// yard, then tree, then grain.
Rgb farmland(double east, double north, int grain) {
  // Fields on a grid turned by 17 degrees, 60 x 45 m, each with its own crop colour and rows.
  const double a = 17.0 * DEG2RAD;
  const double u = east * std::cos(a) - north * std::sin(a);
  const double v = east * std::sin(a) + north * std::cos(a);
  const double fw = 60.0, fh = 45.0;
  // floor, not a cast, keeps cells equal in size across zero: u = -5 falls in field -1 with lu =
  // 55, where truncation would put it in field 0.
  const auto fi = static_cast<std::int64_t>(std::floor(u / fw));
  const auto fj = static_cast<std::int64_t>(std::floor(v / fh));
  const double lu = u - static_cast<double>(fi) * fw, lv = v - static_cast<double>(fj) * fh;
  double r = 0, g = 0, b = 0;
  // Farm tracks along the field edges.
  if (lu < 3.0 || lv < 2.5) {
    r = 168, g = 150, b = 120;
  } else {
    static constexpr std::array<std::array<double, 3>, 6> kCrops = {{
        {96, 128, 52}, {140, 150, 70}, {190, 168, 96}, {72, 104, 48}, {150, 110, 72}, {110, 140, 80}}};
    const double pick = hash01(fi, fj);
    const auto& crop = kCrops[static_cast<std::size_t>(pick * kCrops.size()) % kCrops.size()];
    r = crop[0], g = crop[1], b = crop[2];
    // Crop rows every 1.5 m, across or along the field.
    const double row = (hash01(fi, fj, 7) < 0.5 ? lu : lv) / 1.5;
    // Brightness swings between 0.76 and 1 once per row spacing.
    const double shade = 0.88 + 0.12 * std::cos(2.0 * PI * row);
    r *= shade, g *= shade, b *= shade;
    // A farmstead in some fields: a house with a red roof and a yard.
    if (hash01(fi, fj, 11) < 0.25) {
      // hx lies in 12 to 32 and hy in 10 to 25, so the yard stays within 6 to 52 m by 5 to 39 m of
      // the field, clear of the tracks. A point looks at its own field alone, so larger ranges
      // could cut the yard off at the edge.
      const double hx = 12.0 + 20.0 * hash01(fi, fj, 12), hy = 10.0 + 15.0 * hash01(fi, fj, 13);
      if (lu > hx && lu < hx + 14.0 && lv > hy && lv < hy + 9.0) {
        const bool ridge = std::abs(lv - (hy + 4.5)) < 0.3;
        r = ridge ? 120 : (lv < hy + 4.5 ? 178 : 150), g = ridge ? 50 : 64, b = ridge ? 40 : 48;
      } else if (lu > hx - 6.0 && lu < hx + 20.0 && lv > hy - 5.0 && lv < hy + 14.0) {
        r = 132, g = 128, b = 122;
      }
    }
  }
  // Trees scattered on a 9 m lattice, each a dark crown of 2-3 m.
  {
    const auto ti = static_cast<std::int64_t>(std::floor(east / 9.0)), tj = static_cast<std::int64_t>(std::floor(north / 9.0));
    if (hash01(ti, tj, 21) < 0.06) {
      const double tx = (static_cast<double>(ti) + 0.2 + 0.6 * hash01(ti, tj, 22)) * 9.0;
      const double ty = (static_cast<double>(tj) + 0.2 + 0.6 * hash01(ti, tj, 23)) * 9.0;
      const double d = std::hypot(east - tx, north - ty), rad = 2.0 + hash01(ti, tj, 24);
      if (d < rad) {
        // Crowns are brighter towards the south-east and darker towards the north-west.
        const double lit = 0.75 + 0.25 * ((east - tx) - (north - ty)) / (2.0 * rad);
        r = 40 * lit, g = 72 * lit, b = 36 * lit;
      }
    }
  }
  if (grain > 0) {
    // Noise cells are 5 cm wide and fixed to the ground. With grain 4 a hash of 0.75 adds 2 to all
    // three channels, which changes brightness and not balance.
    const double n = (hash01(static_cast<std::int64_t>(std::floor(east * 20.0)), static_cast<std::int64_t>(std::floor(north * 20.0)), 99) - 0.5) * 2.0 * grain;
    r += n, g += n, b += n;
  }
  return {clamp8(r), clamp8(g), clamp8(b)};
}

std::vector<std::filesystem::path> write_event_photos(const Scenario& scenario, const std::filesystem::path& folder,
                                                      const std::function<std::string(int seq)>& name,
                                                      const GroundTexture& texture, int width, int height) {
  std::filesystem::create_directories(folder);
  const Geodetic base = ecef_to_geodetic(scenario.base_pos);
  // The base is the origin of this frame, so the ground lies at up = 0, the default plane of
  // render_ground_photo.
  const auto enu_of = [&](const Vec3& ecef) { return ecef_to_enu(ecef - scenario.base_pos, base.lat, base.lon); };
  // 24 mm on a 36 mm wide frame, as the EXIF says (the height follows the 4:3 image).
  SceneCamera cam;
  cam.width = width;
  cam.height = height;
  // A width of 640 gives about 426.7 pixels; the same value for both axes makes the pixels square.
  cam.fx = cam.fy = 24.0 / 36.0 * width;
  cam.cx = width / 2.0;
  cam.cy = height / 2.0;
  std::vector<std::filesystem::path> out;
  const auto& ev = scenario.events;
  for (std::size_t i = 0; i < ev.size(); ++i) {
    const Vec3 c = enu_of(ev[i].pos);
    // Along the track: towards the next exposure (from the previous one for the last).
    const Vec3 a = enu_of(ev[i > 0 && i + 1 == ev.size() ? i - 1 : i].pos);
    // With three events the headings run from first to second, second to third, and second to
    // third again. A lone event gets heading 0.
    const Vec3 b = enu_of(ev[i + 1 < ev.size() ? i + 1 : i].pos);
    // East comes first in atan2, so the angle runs clockwise from north: a track due east gives
    // 90.
    const double yaw = ev.size() > 1 ? std::atan2(b.x() - a.x(), b.y() - a.y()) * RAD2DEG : 0.0;
    const auto rgb = render_ground_photo(texture, cam, {c, yaw, -90.0, 0.0});
    const Geodetic g = ecef_to_geodetic(ev[i].pos);
    PhotoMeta meta;
    const GPSTime when = GPSTime::from_week_tow(WEEK, ev[i].tow);
    // The cut drops any fraction of a second, which goes in its own tag, and the two dashes of the
    // date then become the colons EXIF uses.
    std::string stamp = format_calendar(when.to_utc_datetime()).substr(0, 19);  // "YYYY-MM-DD HH:MM:SS"
    stamp[4] = ':';
    stamp[7] = ':';
    meta.date_time = stamp;
    // Rounding absorbs binary error: 5.3 s leaves slightly under 0.3, which truncation would turn
    // into 299 instead of 300.
    meta.subsec_ms = static_cast<int>(std::lround(std::fmod(ev[i].tow, 1.0) * 1000.0)) % 1000;
    meta.focal_mm = 24.0;
    meta.focal_35mm = 24;
    meta.quality = 88;
    // The rangefinder altitude is the base's height, the same ground the pixels were rendered on,
    // so metadata and image agree.
    meta.xmp = drone_dji_packet({{"AbsoluteAltitude", fmt::format("{:+.3f}", g.height)},
                                 {"RelativeAltitude", fmt::format("{:+.3f}", c.z())},
                                 {"GimbalRollDegree", "+0.00"},
                                 {"GimbalYawDegree", fmt::format("{:+.2f}", yaw)},
                                 {"GimbalPitchDegree", "-90.00"},
                                 {"LRFStatus", "Normal"},
                                 {"LRFTargetAbsAlt", fmt::format("{:.3f}", base.height)}});
    const auto jpeg = encode_photo(rgb, width, height, meta);
    // name must give a different file name for each event, because opening with trunc replaces an
    // earlier photo of the same name.
    const std::filesystem::path path = folder / name(ev[i].seq);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
    out.push_back(path);
  }
  return out;
}

}  // namespace trv::synthetic
