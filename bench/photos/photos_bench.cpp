// Tagging throughput against a plain copy: 200 copies of a 20 MB JPEG in the temporary folder,
// tagged into a fresh output folder per iteration, and the same files copied with cp. Each
// timed run ends with sync(), and starts after one, so both pay for getting their bytes to
// the disk rather than racing the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "photos/tagging.h"

namespace {
namespace fs = std::filesystem;

// After lowering this, empty the src folder: cp takes every JPG there by wildcard, while the byte
// count and the tagging cover only this many.
constexpr int kPhotos = 200;

fs::path bench_root() { return fs::temp_directory_path() / "trv-bench-photos"; }

// Builds a JPEG APP1 segment. The big-endian length counts its own two bytes but not the marker,
// so a 6-byte id with a 100-byte body gives 108, stored as 00 6C. It must fit in 16 bits, which
// limits id and body together to 65533 bytes.
std::vector<unsigned char> app1(std::string_view id, const std::string& body) {
  std::vector<unsigned char> s = {0xFF, 0xE1};
  const std::size_t len = id.size() + body.size() + 2;
  s.push_back(static_cast<unsigned char>(len >> 8));
  s.push_back(static_cast<unsigned char>(len & 0xFF));
  s.insert(s.end(), id.begin(), id.end());
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// A 20-megapixel camera-like JPEG of about 20 MB: fine noise at high quality, EXIF with a
// thumbnail-free IFD0/Exif directory and a DJI-style XMP packet with padding.
std::vector<unsigned char> make_photo() {
  const int w = 5472, h = 3648;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(7);
  // The column adds a ramp from 0 to 170 and the noise up to 127; sums above 255 wrap, so 297
  // becomes 41. Noise compresses badly, which keeps the file large, and the fixed seed makes the
  // pixels repeatable.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i / 3 % w) / 32 + (rng() & 0x7F));
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size TurboJPEG allocates the output itself, so it is copied into a
  // vector and then released with tjFree.
  tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 96, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);

  Exiv2::ExifData ex;
  ex["Exif.Image.Make"] = "DJI";
  ex["Exif.Image.Model"] = "FC6310R";
  ex["Exif.Photo.DateTimeOriginal"] = "2024:05:01 10:20:30";
  ex["Exif.Photo.FocalLength"] = Exiv2::URational(88, 10);
  Exiv2::Blob blob;
  Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, ex);
  std::string packet =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"DJI Meta Data\"\n    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"\n"
      "   drone-dji:GimbalYawDegree=\"+6.00\"\n   drone-dji:RtkFlag=\"16\">\n  </rdf:Description>\n </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  // Adds 2000 bytes of whitespace, the usual XMP padding that leaves room to edit a packet without
  // resizing it.
  for (int i = 0; i < 20; ++i) packet += std::string(99, ' ') + "\n";
  packet += "<?xpacket end=\"w\"?>";
  // The lengths are given explicitly because both ids contain null bytes, at which a plain literal
  // conversion would stop.
  std::vector<unsigned char> segments = app1(std::string_view("Exif\0\0", 6), std::string(blob.begin(), blob.end()));
  const auto x = app1(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), packet);
  segments.insert(segments.end(), x.begin(), x.end());
  // The APP0 length at bytes 4 and 5 counts itself, so adding it to 4 lands just past the segment:
  // a length of 16 gives offset 20.
  const std::size_t at = 4 + ((jpeg[4] << 8) | jpeg[5]);  // after the JFIF APP0
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
  return jpeg;
}

// Photos and events are parallel lists: entry i of one belongs to entry i of the other.
struct Inputs {
  std::vector<fs::path> photos;
  std::vector<trv::EventSolution> events;
  std::uintmax_t bytes = 0;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    const fs::path src = bench_root() / "src";
    fs::create_directories(src);
    const fs::path first = src / "DJI_0001.JPG";
    // Only existence is checked, so delete the folder after changing make_photo or the old image
    // stays in use.
    if (!fs::exists(first)) {
      const auto jpeg = make_photo();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // it is copied below.
      std::ofstream(first, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                    static_cast<std::streamsize>(jpeg.size()));
    }
    for (int i = 1; i <= kPhotos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "DJI_%04d.JPG", i);
      const fs::path p = src / name;
      if (!fs::exists(p)) fs::copy_file(first, p);
      r.photos.push_back(p);
      r.bytes += fs::file_size(p);
      trv::EventSolution e;
      e.seq = i;
      e.time_tow = 300000.0 + 2.0 * i;
      e.lat = 39.9;
      e.lon = 32.8;
      e.height_ell = 950.0;
      e.status = trv::SolutionStatus::FIXED;
      e.sigma_h = 0.01;
      e.sigma_v = 0.02;
      r.events.push_back(e);
    }
    return r;
  }();
  return in;
}

void BM_CopyWithCp(benchmark::State& state) {
  const Inputs& in = inputs();
  const fs::path out = bench_root() / "cp_out";
  for (auto _ : state) {
    // Deleting the previous output and flushing it happen off the clock, so an iteration doesn't
    // pay for the one before.
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    ::sync();
    state.ResumeTiming();
    // The shell expands the wildcard and the paths are unquoted, so the temporary directory's path
    // must not contain spaces.
    const std::string cmd = "cp " + (bench_root() / "src").string() + "/*.JPG " + out.string() + "/";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    ::sync();
  }
  fs::remove_all(out);
  // This flag multiplies the value by the iterations and divides by the elapsed time: 3 runs of
  // 200 photos in 12 s give 50 per second.
  state.counters["photos_per_s"] = benchmark::Counter(kPhotos, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(in.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["photo_MB"] = static_cast<double>(in.bytes) / kPhotos / 1e6;
}

void BM_TagPhotos(benchmark::State& state) {
  const Inputs& in = inputs();
  const fs::path out = bench_root() / "tag_out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    ::sync();
    state.ResumeTiming();
    const trv::TagResult r = trv::tag_photos(in.photos, in.events, out);
    // A run that skipped photos would look faster, so it is marked as an error.
    if (r.tagged.size() != in.photos.size()) state.SkipWithError("not every photo was tagged");
    ::sync();
  }
  fs::remove_all(out);
  state.counters["photos_per_s"] = benchmark::Counter(kPhotos, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(in.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall-clock time is needed because cp works in a child process and sync waits on the disk,
// neither of which shows up in this process's CPU time.
BENCHMARK(BM_CopyWithCp)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TagPhotos)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
