// Geotagged copies of photos: the capture time a camera wrote, and a copy of a photo that
// carries a post-processed position.
//
// JPEG copies get a new EXIF GPS directory (every other EXIF directory and the thumbnail are
// kept) and the camera's own XMP packet with only the position attributes replaced or added,
// so gimbal angles, serial numbers and the RTK flag that photogrammetry suites read survive.
// TIFF, DNG and any other file are copied unchanged and get an XMP sidecar beside the copy.
//
// Originals are only ever opened for reading. A copy is written to a temporary name in the
// destination folder and then moved into place without replacing an existing file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trv {

// A camera clock reading: date and time as written, without time zone (microseconds).
using CaptureTime = std::chrono::local_time<std::chrono::microseconds>;

// DateTimeOriginal (+ SubSecTimeOriginal) of the EXIF directory, else DateTime of the main
// directory. Absent when there is none, it does not parse, or the file cannot be read.
std::optional<CaptureTime> read_capture_time(const std::filesystem::path& path);

// What a geotag carries. Designated initialisers keep call sites readable:
// write_geotag(src, dst, {.lat = 38.9, .lon = 32.8, .alt_ell = 950.0, .status = "float"}).
struct GeotagValues {
  double lat = 0.0;                  // WGS-84 latitude (degrees), [-90, 90]
  double lon = 0.0;                  // WGS-84 longitude (degrees), [-180, 180]
  double alt_ell = 0.0;              // ellipsoidal height (metres)
  std::optional<double> alt_ortho;   // orthometric height (metres), when a geoid was applied
  std::string status = "fixed";      // "fixed", "float", "single" (or "none")
  double sigma_h = 0.0;              // horizontal one-sigma (metres)
  double sigma_v = 0.0;              // vertical one-sigma (metres)
  double sigma_e = 0.0;              // east one-sigma (metres)
  double sigma_n = 0.0;              // north one-sigma (metres)
  // The geoid of `alt_ortho`. The XMP attribute named after TG20 carries the orthometric
  // height only when it is a TG20 height; any other geoid's (EGM96, a user grid) goes to the
  // EXIF altitude alone, so no figure sits under another model's name.
  std::string geoid = "TG20";
};

// Writes the geotagged copy of `src` to `dst` (parent folders are created). Returns "exif"
// when the tags were embedded in a JPEG copy (suffix .jpg/.jpeg in any case), "sidecar" when
// the file was copied and `dst` + ".xmp" written. Throws trv::Error when the source cannot be
// read, it is named .jpg but is no JPEG, a position is not finite, or the destination (or its
// sidecar) already exists or cannot be written. Keeps no shared state: safe to call
// concurrently for distinct destinations.
std::string write_geotag(const std::filesystem::path& src, const std::filesystem::path& dst,
                         const GeotagValues& values);

// XMP namespaces and identifiers written by this module.
inline constexpr std::string_view XMP_APP1_ID{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr const char* PRODUCT_XMP_NS = "http://trevana.app/ns/trevana/1.0/";
inline constexpr const char* EXIF_XMP_NS = "http://ns.adobe.com/exif/1.0/";
inline constexpr std::size_t XMP_PACKET_LIMIT = 65502;  // bytes, for a packet built here

// The DJI RTK quality flag of a solution status: fixed "50", float "34", anything else "16".
const char* dji_rtk_flag(std::string_view status);

namespace detail {

// One JPEG marker segment of the header, as bytes [offset, offset + size) of the file,
// marker byte included (FF xx ...).
struct JpegSegment {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint8_t marker = 0;
};

// The header walk from byte 2: segments up to and including start-of-scan. `tail` is where
// the walk stopped; everything from there on is copied unchanged. `is_jpeg` is false when
// the data does not begin with FF D8 (then nothing else is set).
struct JpegLayout {
  bool is_jpeg = false;
  std::vector<JpegSegment> segments;
  std::size_t tail = 0;
};
JpegLayout walk_jpeg(std::span<const std::uint8_t> data);

// The packet of the first APP1 segment that carries the XMP identifier, raw bytes.
std::optional<std::string_view> find_xmp_packet(std::span<const std::uint8_t> data);
// The TIFF structure of the first APP1 segment that begins "Exif\0\0".
std::optional<std::span<const std::uint8_t>> find_exif_tiff(std::span<const std::uint8_t> data);

// Text decoded as UTF-8 with every invalid sequence replaced by U+FFFD (valid text unchanged).
std::string utf8_with_replacement(std::string_view bytes);
// "&", "<", ">" and the double quote escaped for an XML attribute value.
std::string xml_escape(std::string_view value);

// The attributes to set, in order, as (name, value) pairs; the DJI ones only when `dji`.
std::vector<std::pair<std::string, std::string>> xmp_attributes(const GeotagValues& v, bool dji);

// The camera's packet with the position attributes set on its first rdf:Description;
// absent when that description or the end of its opening tag cannot be found.
std::optional<std::string> patch_xmp_packet(std::string_view packet, const GeotagValues& v);
// The packet that stands in when there is none to patch (also the sidecar content).
std::string plain_xmp_packet(const GeotagValues& v);
// The packet to embed: the patched camera packet, without its padding lines when that
// brings it within XMP_PACKET_LIMIT, else the plain packet.
std::string choose_xmp_packet(std::optional<std::string_view> camera_packet, const GeotagValues& v,
                              const std::string& file_label);

// Header bytes of the new JPEG: the walked segments with the EXIF APP1 replaced by
// `exif_app1_payload` ("Exif\0\0" + TIFF; inserted after SOI and a leading APP0 when the
// source has none) and the XMP segment replaced or inserted. The copy is `head` followed by
// the source from `tail` on. `xmp_error` is set (and the source's XMP segments are kept)
// when the XMP segment could not be placed.
struct JpegHead {
  std::vector<std::uint8_t> head;
  std::size_t tail = 0;
  std::string xmp_error;
};
// Throws trv::Error when the data is no JPEG or the EXIF block does not fit one segment.
JpegHead build_jpeg_head(std::span<const std::uint8_t> data, const JpegLayout& layout,
                         std::span<const std::uint8_t> exif_app1_payload, std::string_view xmp_packet);

// Degrees, minutes and seconds of |v| as three rationals (numerator, denominator): seconds
// rounded to the nearest millionth (ties to even) and reduced; no carry into the minutes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> dms_rationals(double v);

// The EXIF block "Exif\0\0" + TIFF of the source (possibly empty) with its GPS directory
// replaced by the geotag; an unreadable source block gives one holding only the GPS data.
std::vector<std::uint8_t> build_exif_block(std::optional<std::span<const std::uint8_t>> source_tiff,
                                           const GeotagValues& v, const std::string& file_label);

}  // namespace detail
}  // namespace trv
