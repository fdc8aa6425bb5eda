// Screening speed on a series of 20-megapixel photos against decoding the same photos at full
// size. The photos are made once in the temporary folder from a real aerial photo of the
// shared data (mirrored tiles at its own resolution, so the detail per pixel is a camera's,
// plus a little sensor-like noise that differs per photo), encoded at quality 90 with 4:2:0
// chroma and an EXIF capture time, as a drone camera writes them.
//
// Every variant runs on the same I/O pool (io_workers threads) over the whole series:
//   BM_ScreenPhotos           screen_photos: reduced-size decode, shrink, score, capture time
//   BM_DecodeFullSize         full-size RGB decode of every photo, nothing else
//   BM_ScreenAtFullSize       the same screening with the photo first decoded at full size
//                             (grey), i.e. without the decoder's DCT scaling
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <turbojpeg.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "core/hardware.h"
#include "photos/photo_quality.h"
#include "photos/tagging.h"

namespace {
namespace fs = std::filesystem;

constexpr int kWidth = 5472, kHeight = 3648;  // 20 MP, the common 1" drone sensor
constexpr int kPhotos = 24;

fs::path bench_root() { return fs::temp_directory_path() / "trv-bench-quality"; }

std::vector<unsigned char> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Mirrored tiling of the source at its own resolution, plus Gaussian noise (sigma 3 grey levels).
std::vector<unsigned char> make_photo(const std::vector<unsigned char>& src, int w, int h, unsigned seed) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 3.0f);
  auto mirror = [](int v, int n) {
    const int p = v % (2 * n);
    return p < n ? p : 2 * n - 1 - p;
  };
  for (int y = 0; y < kHeight; ++y) {
    const int sy = mirror(y + static_cast<int>(seed) * 37, h);
    for (int x = 0; x < kWidth; ++x) {
      const int sx = mirror(x + static_cast<int>(seed) * 53, w);
      for (int c = 0; c < 3; ++c) {
        const float v = src[(static_cast<std::size_t>(sy) * w + sx) * 3 + c] + noise(rng);
        rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + c] = static_cast<unsigned char>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

struct Series {
  std::vector<fs::path> photos;
  double mb_per_photo = 0.0;
  std::string error;
};

const Series& series() {
  static const Series s = [] {
    Series r;
    const fs::path source = fs::path(TRV_SHARED_DATA_DIR) / "photos/mini2-macuil/DJI_0001.JPG";
    const fs::path dir = bench_root();
    fs::create_directories(dir);
    std::vector<unsigned char> src_rgb;
    int w = 0, h = 0;
    std::uintmax_t bytes = 0;
    for (int i = 1; i <= kPhotos; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "DJI_%04d.JPG", i);
      const fs::path p = dir / name;
      if (!fs::exists(p)) {
        if (src_rgb.empty()) {
          const auto jpeg = read_all(source);
          if (jpeg.empty()) {
            r.error = "shared photo not available: " + source.string();
            return r;
          }
          tjhandle tj = tjInitDecompress();
          int ss = 0, cs = 0;
          tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs);
          src_rgb.resize(static_cast<std::size_t>(w) * h * 3);
          tjDecompress2(tj, jpeg.data(), jpeg.size(), src_rgb.data(), w, 0, h, TJPF_RGB, 0);
          tjDestroy(tj);
        }
        const auto jpeg = make_photo(src_rgb, w, h, static_cast<unsigned>(i));
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                  static_cast<std::streamsize>(jpeg.size()));
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        Exiv2::ExifData ex;
        ex["Exif.Image.Make"] = "DJI";
        ex["Exif.Image.Model"] = "FC6310R";
        char when[32];
        std::snprintf(when, sizeof when, "2024:05:01 10:%02d:%02d", i / 60, i % 60);
        ex["Exif.Photo.DateTimeOriginal"] = std::string(when);
        image->setExifData(ex);
        image->writeMetadata();
      }
      r.photos.push_back(p);
      bytes += fs::file_size(p);
    }
    r.mb_per_photo = static_cast<double>(bytes) / kPhotos / 1e6;
    return r;
  }();
  return s;
}

// CPU seconds of the whole process (all pool threads), the figure that does not depend on how
// busy the machine's other processes keep its cores.
double process_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// photos_per_s: wall-clock rate on this machine as it is; cpu_ms_per_photo: processor time
// per photo summed over threads; photos_per_s_2_idle_cores: 2000 / cpu_ms_per_photo, the
// rate two otherwise idle cores sustain.
void counters(benchmark::State& state, const Series& s, double cpu_s) {
  const double per_photo_ms = cpu_s * 1e3 / (static_cast<double>(state.iterations()) * kPhotos);
  state.counters["cpu_ms_per_photo"] = per_photo_ms;
  state.counters["photos_per_s_2_idle_cores"] = 2000.0 / per_photo_ms;
  state.counters["photos_per_s"] = benchmark::Counter(kPhotos, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["photo_MB"] = s.mb_per_photo;
  state.counters["threads"] = trv::io_workers();
}

void BM_ScreenPhotos(benchmark::State& state) {
  const Series& s = series();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    const auto q = trv::screen_photos(s.photos);
    benchmark::DoNotOptimize(q.data());
    if (q.size() != s.photos.size() || !q.front().blur_score) state.SkipWithError("screening failed");
  }
  counters(state, s, process_cpu_s() - cpu0);
}
BENCHMARK(BM_ScreenPhotos)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_DecodeFullSize(benchmark::State& state) {
  const Series& s = series();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    trv::detail::_run_pool(s.photos.size(), trv::io_workers(), [&](std::size_t i) {
      const auto jpeg = read_all(s.photos[i]);
      tjhandle tj = tjInitDecompress();
      int w = 0, h = 0, ss = 0, cs = 0;
      tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs);
      std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
      tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
      tjDestroy(tj);
      benchmark::DoNotOptimize(rgb.data());
    });
  }
  counters(state, s, process_cpu_s() - cpu0);
}
BENCHMARK(BM_DecodeFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_ScreenAtFullSize(benchmark::State& state) {
  const Series& s = series();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    std::vector<double> scores(s.photos.size());
    trv::detail::_run_pool(s.photos.size(), trv::io_workers(), [&](std::size_t i) {
      const auto jpeg = read_all(s.photos[i]);
      tjhandle tj = tjInitDecompress();
      int w = 0, h = 0, ss = 0, cs = 0;
      tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs);
      std::vector<unsigned char> gray(static_cast<std::size_t>(w) * h);
      tjDecompress2(tj, jpeg.data(), jpeg.size(), gray.data(), w, 0, h, TJPF_GRAY, 0);
      tjDestroy(tj);
      const auto [dw, dh] = trv::detail::fit_within(w, h, trv::QUALITY_DECODE_LIMIT);
      scores[i] = trv::laplacian_variance(trv::detail::shrink_area(gray.data(), w, h, static_cast<std::size_t>(w), dw, dh));
      benchmark::DoNotOptimize(trv::read_capture_time(s.photos[i]));
    });
    benchmark::DoNotOptimize(scores.data());
  }
  counters(state, s, process_cpu_s() - cpu0);
}
BENCHMARK(BM_ScreenAtFullSize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

namespace {
// The parts of one photo's screening, one thread: where the time goes.
void BM_OnePhotoStage(benchmark::State& state) {
  const Series& s = series();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const fs::path& p = s.photos.front();
  const auto gray = trv::decode_gray(p);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(read_all(p).data()); break;
      case 1: benchmark::DoNotOptimize(trv::decode_gray(p)); break;
      case 2: benchmark::DoNotOptimize(trv::laplacian_variance(*gray)); break;
      case 3: benchmark::DoNotOptimize(trv::read_capture_time(p)); break;
      default: benchmark::DoNotOptimize(trv::analyse_photo(p)); break;
    }
  }
  static const char* names[] = {"read file", "decode_gray", "laplacian_variance", "read_capture_time", "analyse_photo"};
  state.SetLabel(names[std::min<std::int64_t>(state.range(0), 4)]);
}
BENCHMARK(BM_OnePhotoStage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
}  // namespace
