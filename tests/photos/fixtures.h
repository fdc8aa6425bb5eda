// Test fixtures for the photo module: small generated JPEG and TIFF files, file hashes and the
// exiftool witness.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trv::test {

struct JpegFixture {
  int width = 64;
  int height = 48;
  std::optional<std::string> date_time_original = "2024:05:01 10:20:30";  // EXIF 36867
  std::optional<std::string> subsec;                                      // EXIF 37521
  std::optional<std::string> date_time = "2024:05:01 10:20:30";           // main directory 306
  bool big_endian = false;
  bool exif = true;          // write an EXIF segment at all
  bool thumbnail = true;     // a JPEG thumbnail in IFD1
  bool old_gps = true;       // camera GPS tags (incl. GPSSpeed) the copy must drop
  std::optional<std::string> xmp;  // raw XMP packet in its own APP1 segment after the EXIF one
  unsigned seed = 1;         // pixel noise
  int quality = 90;
  std::vector<std::uint8_t> rgb;  // width * height * 3 pixels to encode instead of the noise pattern
};

// A baseline JPEG (turbojpeg, with its JFIF APP0) carrying the requested EXIF and XMP.
std::vector<std::uint8_t> make_jpeg(const JpegFixture& f);
// Pixels of a real photo: RGB, width * height * 3.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
RgbImage decode_rgb(const std::filesystem::path& jpeg);
// The image box-blurred `passes` times with a (2 * radius + 1)-pixel window (edges clamped).
RgbImage box_blur(const RgbImage& img, int radius, int passes = 1);
// A crop of the image.
RgbImage crop(const RgbImage& img, int x0, int y0, int width, int height);

// A small RGB TIFF written with libtiff.
void write_tiff(const std::filesystem::path& path, int width = 16, int height = 8);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
// Hex SHA-256 of a file's bytes.
std::string sha256_file(const std::filesystem::path& path);

// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// exiftool -j -n -G1 on a file: the first object of its answer, or null when exiftool is not
// installed.
bool have_exiftool();
nlohmann::json exiftool(const std::filesystem::path& path);
// exiftool -b -TAG: the raw bytes of one tag (an embedded preview image, for example).
std::string exiftool_binary(const std::filesystem::path& path, const std::string& tag);

// The photos of the shared real-data folder (empty when it is absent).
std::vector<std::filesystem::path> shared_photos();

}  // namespace trv::test
