/*
 * Generates small JPEG and TIFF files for the photo tests and reads files back for comparison.
 * make_jpeg encodes pixels first and then splices hand-built EXIF and XMP segments into the
 * finished stream, so the metadata can be controlled independently of the encoder. decode_rgb
 * turns a file into an RgbImage, which box_blur and crop transform into new images without
 * touching their input. Failures surface in two ways: the writers, the encoder and the decoder
 * throw, while read_file and the exiftool helpers return something empty or null.
 */
#include "fixtures.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace trv::test {
namespace fs = std::filesystem;

namespace {

// Uses the given pixels only if their count fits the size exactly, and otherwise draws a gradient
// with noise. The generator is seeded and drawn from in a fixed loop order, so equal arguments
// give equal pixels. Values wrap at 256: x = 63, y = 47, c = 2 gives 466 plus noise, stored as 210
// plus noise.
std::vector<std::uint8_t> encode_jpeg(int w, int h, unsigned seed, int quality,
                                      const std::vector<std::uint8_t>& pixels = {}) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  if (pixels.size() == rgb.size()) {
    rgb.assign(pixels.begin(), pixels.end());
  } else {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          rgb[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
              static_cast<unsigned char>((x * 4 + y * 2 + c * 60 + (rng() % 32)) & 0xFF);
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means rows are packed without padding. With a null output pointer turbojpeg
  // allocates the buffer itself, which is why it is copied and then released with tjFree.
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, quality, 0) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("turbojpeg encode failed");
  }
  std::vector<std::uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

void add_ascii(Exiv2::ExifData& ex, const char* key, const std::string& v) { ex[key] = v; }

// The big-endian length counts its own two bytes, the id and the body, but not the marker: a
// 6-byte id with a 100-byte body gives 108, written as 00 6C. The field has 16 bits, so id and
// body together may take at most 65,533 bytes.
std::vector<std::uint8_t> app1(std::string_view id, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> s = {0xFF, 0xE1};
  const std::size_t len = id.size() + body.size() + 2;
  s.push_back(static_cast<std::uint8_t>(len >> 8));
  s.push_back(static_cast<std::uint8_t>(len & 0xFF));
  s.insert(s.end(), id.begin(), id.end());
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

}  // namespace

std::vector<std::uint8_t> make_jpeg(const JpegFixture& f) {
  // Checked here because encode_jpeg would quietly fall back to the noise pattern on a wrong size,
  // and a test would then run on pixels it did not ask for.
  if (!f.rgb.empty() && f.rgb.size() != static_cast<std::size_t>(f.width) * f.height * 3)
    throw std::runtime_error("fixture pixels do not match the size");
  std::vector<std::uint8_t> jpeg = encode_jpeg(f.width, f.height, f.seed, f.quality, f.rgb);
  std::vector<std::uint8_t> segments;
  if (f.exif) {
    Exiv2::ExifData ex;
    add_ascii(ex, "Exif.Image.Make", "TestMaker");
    add_ascii(ex, "Exif.Image.Model", "FC-Test");
    // The explicit 16-bit type makes Exiv2 store an unsigned short; a plain int would give the tag
    // another type.
    ex["Exif.Image.Orientation"] = uint16_t(1);
    if (f.date_time) add_ascii(ex, "Exif.Image.DateTime", *f.date_time);
    if (f.date_time_original) add_ascii(ex, "Exif.Photo.DateTimeOriginal", *f.date_time_original);
    if (f.subsec) add_ascii(ex, "Exif.Photo.SubSecTimeOriginal", *f.subsec);
    ex["Exif.Photo.FocalLength"] = Exiv2::URational(88, 10);
    add_ascii(ex, "Exif.Photo.BodySerialNumber", "SN-0042");
    add_ascii(ex, "Exif.Iop.InteroperabilityIndex", "R98");
    if (f.old_gps) {
      add_ascii(ex, "Exif.GPSInfo.GPSLatitudeRef", "S");
      // Parsed as three rationals: degrees, minutes and seconds.
      ex["Exif.GPSInfo.GPSLatitude"] = "1/1 2/1 3/1";
      ex["Exif.GPSInfo.GPSSpeed"] = Exiv2::URational(5, 1);
      add_ascii(ex, "Exif.GPSInfo.GPSSpeedRef", "K");
    }
    if (f.thumbnail) {
      const std::vector<std::uint8_t> thumb = encode_jpeg(16, 12, f.seed + 7, 70);
      // The thumbnail is stored inside the EXIF data, so this must happen before the data is
      // encoded below.
      Exiv2::ExifThumb t(ex);
      t.setJpegThumbnail(thumb.data(), static_cast<long>(thumb.size()));
    }
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, f.big_endian ? Exiv2::bigEndian : Exiv2::littleEndian, ex);
    // The encoded blob starts at the TIFF header, so the id has to be put in front. Its length is
    // given explicitly because the id contains zero bytes, and a view built from the bare literal
    // would stop after four characters.
    const auto seg = app1(std::string_view("Exif\0\0", 6), std::vector<std::uint8_t>(blob.begin(), blob.end()));
    segments.insert(segments.end(), seg.begin(), seg.end());
  }
  if (f.xmp) {
    // 28 characters plus the terminating zero, which belongs to the XMP id; hence the explicit 29.
    const auto seg = app1(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29),
                          std::vector<std::uint8_t>(f.xmp->begin(), f.xmp->end()));
    segments.insert(segments.end(), seg.begin(), seg.end());
  }
  // turbojpeg writes SOI then a JFIF APP0: the APP1 segments follow the APP0.
  std::size_t at = 2;
  // The segment length at offsets 4 and 5 includes itself, so adding it to 4 gives the first byte
  // after the APP0: a length of 16 leads to offset 20. Without an APP0 the segments go right after
  // the two-byte SOI.
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
  return jpeg;
}

// The layout tags must be set before the first scanline, since libtiff sizes its strips from them.
// One strip holds the whole image.
void write_tiff(const fs::path& path, int width, int height) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) throw std::runtime_error("cannot write tiff");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    // x counts bytes, not pixels, so the three channels of a pixel differ by one. Values wrap at
    // 256.
    for (int x = 0; x < width * 3; ++x) row[x] = static_cast<unsigned char>(x + y * 7);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open already sets the stream's error state and turns the write into a no-op, so this
  // one check covers both.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  // Opening at the end makes tellg() the file size. A file that cannot be opened gives the same
  // empty result as a file of zero bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

std::string read_text(const fs::path& path) {
  const auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string sha256_file(const fs::path& path) {
  const auto bytes = read_file(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0xBA becomes "ba".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

TempDir::TempDir(const std::string& tag) {
  static std::atomic<int> n{0};
  path_ = fs::temp_directory_path() / ("trv-photos-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++n));
  // Removes what an earlier process with the same id may have left, so the folder really starts
  // empty.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is needed: an exception leaving a destructor would end the
  // test program.
  fs::remove_all(path_, ec);
}

bool have_exiftool() {
  // The command runs once per process and the answer is kept. Only its exit status counts, so its
  // output is discarded.
  static const bool have = std::system("exiftool -ver >/dev/null 2>&1") == 0;
  return have;
}

namespace {
// Collects the command's standard output by byte count, so zero bytes in binary data survive. The
// exit status is not passed on: a failed command shows only as empty or shortened output.
std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}
}  // namespace

std::string exiftool_binary(const fs::path& path, const std::string& tag) {
  if (!have_exiftool()) return {};
  return run("exiftool -b -" + tag + " '" + path.string() + "' 2>/dev/null");
}

nlohmann::json exiftool(const fs::path& path) {
  if (!have_exiftool()) return nullptr;
  // Numeric values (-n) and group names in the keys (-G1) keep the answer independent of
  // exiftool's wording for readers.
  const std::string out = run("exiftool -j -n -G1 '" + path.string() + "' 2>/dev/null");
  // Parsing without exceptions yields a discarded value on bad output. That is not an array, so
  // the function ends in null, as it does without exiftool.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_array() && !j.empty()) return j[0];
  return nullptr;
}

RgbImage decode_rgb(const fs::path& jpeg) {
  const std::vector<std::uint8_t> bytes = read_file(jpeg);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, ss = 0, cs = 0;
  RgbImage img;
  if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &ss, &cs) == 0) {
    img.rgb.resize(static_cast<std::size_t>(w) * h * 3);
    if (tjDecompress2(tj, bytes.data(), bytes.size(), img.rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
      img.width = w;
      img.height = h;
    }
  }
  tjDestroy(tj);
  // The width is set only after both the header and the pixels were decoded, so a zero here covers
  // either failure, including a missing file. The handle is already released when this throws.
  if (img.width == 0) throw std::runtime_error("cannot decode " + jpeg.string());
  return img;
}

RgbImage box_blur(const RgbImage& img, int radius, int passes) {
  // Running sums along rows, then along columns; edges repeat the border pixel.
  RgbImage cur = img;
  const int w = img.width, h = img.height, n = 2 * radius + 1;
  std::vector<std::uint8_t> tmp(cur.rgb.size());
  auto blur_line = [&](const std::uint8_t* src, std::uint8_t* dst, int len, std::size_t step) {
    int s = 0;
    for (int k = -radius; k <= radius; ++k) s += src[static_cast<std::size_t>(std::clamp(k, 0, len - 1)) * step];
    for (int i = 0; i < len; ++i) {
      dst[static_cast<std::size_t>(i) * step] = static_cast<std::uint8_t>((s + n / 2) / n);
      s += src[static_cast<std::size_t>(std::min(i + radius + 1, len - 1)) * step];
      s -= src[static_cast<std::size_t>(std::max(i - radius, 0)) * step];
    }
  };
  // Rows go from cur to tmp and columns back from tmp to cur, so every pass ends with its result
  // in cur. Zero passes return a plain copy.
  for (int p = 0; p < passes; ++p) {
    for (int y = 0; y < h; ++y)
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = static_cast<std::size_t>(y) * w * 3 + c;
        blur_line(cur.rgb.data() + at, tmp.data() + at, w, 3);
      }
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // A step of one full row walks down the column within one colour channel.
        const std::size_t at = static_cast<std::size_t>(x) * 3 + c;
        blur_line(tmp.data() + at, cur.rgb.data() + at, h, static_cast<std::size_t>(w) * 3);
      }
  }
  return cur;
}

// The rectangle must lie inside the image, as nothing is clamped here. In an image 64 pixels wide,
// x0 = 10 and y0 = 2 start at byte (2 * 64 + 10) * 3 = 414.
RgbImage crop(const RgbImage& img, int x0, int y0, int width, int height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    std::copy_n(img.rgb.begin() + static_cast<std::ptrdiff_t>(((static_cast<std::size_t>(y0 + y) * img.width) + x0) * 3),
                static_cast<std::size_t>(width) * 3, out.rgb.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * width * 3));
  return out;
}

std::vector<fs::path> shared_photos() {
  std::vector<fs::path> out;
  const fs::path root = fs::path(TRV_SHARED_DATA_DIR) / "photos";
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    std::string ext = e.path().extension().string();
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast to unsigned char.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) out.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting makes test runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trv::test

#pragma GCC diagnostic pop
