// trevana-demo FOLDER: leaves a small demo survey on disk — two flights, each with its rover
// observations, trigger file and small JPEG photos carrying EXIF capture times, one base
// station and one navigation file — made with the synthetic scenario generator.
#include <cmath>
#include <exiv2/exiv2.hpp>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <iostream>
#include <turbojpeg.h>
#include <vector>

#include "core/gps_time.h"
#include "synthetic/scenario.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

// A 160x120 JPEG of a gradient with a seam that moves with the index, so copies differ.
std::vector<unsigned char> make_jpeg(int index) {
  const int w = 160, h = 120;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w * h * 3));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[static_cast<std::size_t>((y * w + x) * 3)];
      p[0] = static_cast<unsigned char>(60 + (x * 120) / w);
      p[1] = static_cast<unsigned char>(90 + (y * 100) / h);
      p[2] = static_cast<unsigned char>(((x + index * 7) % 40) < 3 ? 230 : 70);
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0) != 0) {
    tjDestroy(tj);
    throw std::runtime_error("JPEG encoding failed");
  }
  std::vector<unsigned char> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

void write_photo(const fs::path& path, int index, const GPSTime& when) {
  const auto jpeg = make_jpeg(index);
  auto image = Exiv2::ImageFactory::open(jpeg.data(), static_cast<long>(jpeg.size()));
  image->readMetadata();
  // The camera clock shows local time; the demo camera runs on UTC.
  // "YYYY-MM-DD HH:MM:SS.ffffff" -> EXIF's "YYYY:MM:DD HH:MM:SS".
  std::string stamp = format_calendar(when.to_utc_datetime()).substr(0, 19);
  stamp[4] = ':';
  stamp[7] = ':';
  const int subsec = static_cast<int>(std::lround(std::fmod(when.tow, 1.0) * 1000.0)) % 1000;
  Exiv2::ExifData& exif = image->exifData();
  exif["Exif.Image.Make"] = "Velmora";
  exif["Exif.Image.Model"] = "DEMO-CAM";
  // A 24 mm lens on a full frame: the KML export sizes the photos' ground footprints from it.
  exif["Exif.Photo.FocalLength"] = Exiv2::URational(24, 1);
  exif["Exif.Photo.FocalLengthIn35mmFilm"] = static_cast<std::uint16_t>(24);
  exif["Exif.Photo.DateTimeOriginal"] = stamp;
  exif["Exif.Photo.SubSecTimeOriginal"] = fmt::format("{:03d}", subsec);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  const auto data = io.read(static_cast<long>(io.size()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.pData_), static_cast<std::streamsize>(data.size_));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("demo_survey");
  if (fs::exists(root) && !fs::is_empty(root)) {
    std::cerr << "trevana-demo: " << root.string() << " exists and is not empty\n";
    return 2;
  }
  const fs::path scratch = root / ".scratch";
  fs::create_directories(root / "base");
  fs::create_directories(root / "nav");
  int photos = 0;
  for (int k = 1; k <= 2; ++k) {
    synthetic::ScenarioParams params;
    params.seed = 7 + 100 * static_cast<std::uint64_t>(k - 1);
    const auto scenario = synthetic::generate(scratch / std::to_string(k), params);
    const fs::path flight = root / fmt::format("flight_{}", k);
    fs::create_directories(flight);
    fs::rename(scenario.folder / "ROVER.obs", flight / fmt::format("ROVER{}.obs", k));
    fs::rename(scenario.folder / "FLIGHT_Timestamp.MRK", flight / fmt::format("FLIGHT{}_Timestamp.MRK", k));
    if (k == 1) {
      fs::rename(scenario.folder / "BASE.obs", root / "base" / "BASE.obs");
      fs::rename(scenario.folder / "BRDC.nav", root / "nav" / "BRDC.nav");
    }
    for (const auto& e : scenario.events) {
      write_photo(flight / fmt::format("DJI_{:04d}.JPG", e.seq), e.seq + 50 * k,
                  GPSTime::from_week_tow(synthetic::WEEK, e.tow));
      ++photos;
    }
  }
  fs::remove_all(scratch);
  std::cout << fmt::format("demo survey in {}: 2 flights, 1 base, {} photos", root.string(), photos) << "\n";
  return 0;
}
