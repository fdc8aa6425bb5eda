/*
 * Works out a photo's focal length and sensor size from its metadata, and turns event positions
 * into ground circles. resolve_camera_params is the guarded entry: it starts the XMP toolkit once,
 * calls resolve, and turns a thrown std::exception into an absent result with a debug line.
 * resolve reads the tags through tag_number and tag_text, which give an absent or empty value for
 * a missing tag, then tries its rules in order and keeps the first that yields a camera.
 * footprint_circles stands apart and needs a camera with a positive focal length, since its factor
 * divides by it.
 */
#include "photos/camera.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <string>

// Exiv2 0.27 still spells its owning pointers with std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include "core/log.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

// Payloads whose EXIF lacks the focal-plane tags, or whose 35 mm equivalent is off.
struct KnownCamera {
  const char* make;
  const char* model;
  CameraParams params;
};
constexpr KnownCamera KNOWN_CAMERAS[] = {
    {"dji", "l3", {14.45, 17.3, 10.85}},
};

// The NUL cut comes first so that blanks in front of NUL padding are trimmed too: "DJI \0\0" gives
// "dji".
std::string lower_trimmed(std::string s) {
  if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && space(static_cast<unsigned char>(s[first]))) ++first;
  s.erase(0, first);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// The first component of a tag as a number: rationals as numerator / denominator (absent with
// a zero denominator), text parsed as a decimal, other types as they are. Unreadable: absent.
std::optional<double> tag_number(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return std::nullopt;
  const Exiv2::Value& value = it->value();
  std::optional<double> out;
  switch (value.typeId()) {
    case Exiv2::unsignedRational: {
      const auto* v = dynamic_cast<const Exiv2::URationalValue*>(&value);
      if (!v || v->value_.empty() || v->value_[0].second == 0) return std::nullopt;
      out = static_cast<double>(v->value_[0].first) / static_cast<double>(v->value_[0].second);
      break;
    }
    case Exiv2::signedRational: {
      const auto* v = dynamic_cast<const Exiv2::RationalValue*>(&value);
      if (!v || v->value_.empty() || v->value_[0].second == 0) return std::nullopt;
      out = static_cast<double>(v->value_[0].first) / static_cast<double>(v->value_[0].second);
      break;
    }
    case Exiv2::asciiString:
    case Exiv2::string: {
      // Exiv2 would give the first character's code for a text value.
      std::string text = lower_trimmed(value.toString());
      double d = 0.0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      // A leading number is enough, so "24 mm" gives 24, while "mm 24" is absent.
      if (ec != std::errc() || end == text.data()) return std::nullopt;
      out = d;
      break;
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
      out = static_cast<double>(value.toFloat(0));
      if (!value.ok()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // from_chars accepts "inf" and "nan", and float tags can hold them too, so both are dropped here
  // for all types.
  if (!out || !std::isfinite(*out)) return std::nullopt;
  return out;
}

std::string tag_text(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end()) return {};
  return lower_trimmed(it->toString());
}

// A zero, negative or non-finite size gives an absent result, which lets resolve go on to its next
// rule.
std::optional<CameraParams> valid(double focal, double w, double h) {
  if (positive(focal) && positive(w) && positive(h)) return CameraParams{focal, w, h};
  return std::nullopt;
}

std::optional<CameraParams> resolve(const fs::path& path) {
  auto image = Exiv2::ImageFactory::open(path.string());
  if (!image.get()) return std::nullopt;
  image->readMetadata();
  // The size comes from the image itself, not from EXIF tags; a size of 0 makes the focal-plane
  // rule fail in valid.
  const double w = image->pixelWidth();
  const double h = image->pixelHeight();
  const Exiv2::ExifData& exif = image->exifData();
  const std::string make = tag_text(exif, "Exif.Image.Make");
  const std::string model = tag_text(exif, "Exif.Image.Model");
  const auto focal = tag_number(exif, "Exif.Photo.FocalLength");
  const auto focal35 = tag_number(exif, "Exif.Photo.FocalLengthIn35mmFilm");
  const auto xres = tag_number(exif, "Exif.Photo.FocalPlaneXResolution");
  const auto yres = tag_number(exif, "Exif.Photo.FocalPlaneYResolution");
  const auto unit = tag_number(exif, "Exif.Photo.FocalPlaneResolutionUnit");

  if (focal && xres && yres && *xres != 0.0 && *yres != 0.0) {
    // Resolutions are pixels per unit: 2 is the inch, which is also assumed when the tag is
    // missing, 3 the centimetre, and other codes count as millimetres. For example 6000 px at
    // 10000 px per inch is 0.6 in, a 15.24 mm wide sensor.
    const double mm_per_unit = (!unit || *unit == 2.0) ? 25.4 : *unit == 3.0 ? 10.0 : 1.0;
    if (auto c = valid(*focal, w / *xres * mm_per_unit, h / *yres * mm_per_unit)) return c;
  }
  // Both names must match exactly after lower_trimmed, so table entries have to be lower case
  // without outer blanks. No focal length tag is needed for a match.
  for (const auto& known : KNOWN_CAMERAS) {
    if (make == known.make && model == known.model) return known.params;
  }
  if (focal && focal35 && *focal35 != 0.0) {
    // Example: 8.8 mm with an equivalent of 24 mm gives 36 x 8.8 / 24 = 13.2 mm, and a 5472 x 3648
    // image then makes the height 8.8 mm.
    const double sensor_w = 36.0 * *focal / *focal35;
    const double sensor_h = w != 0.0 ? sensor_w * h / w : sensor_w;
    if (auto c = valid(*focal, sensor_w, sensor_h)) return c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CameraParams> resolve_camera_params(const fs::path& photo_path) {
  static std::once_flag once;
  std::call_once(once, [] { Exiv2::XmpParser::initialize(); });
  try {
    return resolve(photo_path);
  } catch (const std::exception& e) {
    logger("photos.camera")->debug("{}: no camera parameters: {}", photo_path.filename().string(), e.what());
    return std::nullopt;
  }
}

std::vector<GroundCircle> footprint_circles(std::span<const EventSolution> events, double base_height_ell,
                                            const CameraParams& camera, double min_agl, double max_agl) {
  std::vector<GroundCircle> out;
  const double factor = camera.footprint_factor();
  // Skipped events leave no gap, so the result can be shorter than the input and its indices need
  // not match. With a base of 100 m and the default limits, an event at 102 m counts as 5 m above
  // ground.
  for (const auto& e : events) {
    if (!std::isfinite(e.height_ell)) continue;
    const double agl = std::clamp(e.height_ell - base_height_ell, min_agl, max_agl);
    out.push_back({e.lat, e.lon, agl * factor});
  }
  return out;
}

}  // namespace trv

#pragma GCC diagnostic pop
