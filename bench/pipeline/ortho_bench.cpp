// The orthomosaic preview of one flight of 300 photos of 20 megapixels (5472 x 3648, a 1-inch
// sensor behind 8.8 mm, 100 m above ground): ten strips of 30 exposures in alternating
// directions, 80 % forward and 70 % side overlap. The photos are hard links to four rendered
// frames (the decode work is the same whatever each one shows), made once under the temporary
// folder and reused by later runs. Counters: photos used, photos decoded, canvas pixels.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/coords.h"
#include "pipeline/ortho_preview.h"
#include "synthetic/photo_scene.h"

namespace fs = std::filesystem;
using namespace trv;

namespace {

constexpr int kStrips = 10, kPerStrip = 30;
constexpr double kAgl = 100.0, kGround = 120.0;
constexpr double kLat0 = 39.45, kLon0 = 27.88;

struct Flight {
  std::vector<FlightReport> flights;
  std::vector<FlightSpec> specs;
};

const Flight& flight() {
  static const Flight f = [] {
    const fs::path root = fs::temp_directory_path() / "trv_bench_ortho_300x20mp";
    const fs::path frames = root / "frames", photos = root / "photos";
    fs::create_directories(frames);
    fs::create_directories(photos);
    synthetic::SceneCamera cam{5472, 3648, 3648.0, 3648.0, 2736.0, 1824.0};
    for (int k = 0; k < 4; ++k) {
      const fs::path frame = frames / fmt::format("frame_{}.JPG", k);
      if (fs::exists(frame)) continue;
      const auto rgb = synthetic::render_ground_photo(
          [](double e, double n) { return synthetic::farmland(e, n, 10); }, cam, {Vec3(60.0 * k, 0, kAgl), 0, -90, 0});
      synthetic::PhotoMeta meta;
      meta.quality = 92;
      const auto jpeg = synthetic::encode_photo(rgb, cam.width, cam.height, meta);
      std::ofstream(frame, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                   static_cast<std::streamsize>(jpeg.size()));
    }
    Flight out;
    FlightReport r;
    r.name = "bench";
    r.base_ecef = geodetic_to_ecef(kLat0 * DEG2RAD, kLon0 * DEG2RAD, kGround);
    FlightSpec spec;
    spec.name = "bench";
    const Vec3 origin = geodetic_to_ecef(kLat0 * DEG2RAD, kLon0 * DEG2RAD, 0.0);
    for (int s = 0; s < kStrips; ++s) {
      for (int i = 0; i < kPerStrip; ++i) {
        const int k = s * kPerStrip + i;
        const double e = 45.0 * s;  // 150 m wide footprints, 70 % side overlap
        const double n = 20.0 * (s % 2 == 0 ? i : kPerStrip - 1 - i);  // 100 m long, 80 % forward
        const fs::path photo = photos / fmt::format("DJI_{:04d}.JPG", k);
        if (!fs::exists(photo)) fs::create_hard_link(frames / fmt::format("frame_{}.JPG", k % 4), photo);
        spec.photos.push_back(photo);
        const Geodetic g = ecef_to_geodetic(origin + enu_to_ecef(Vec3(e, n, 0.0), kLat0 * DEG2RAD, kLon0 * DEG2RAD));
        EventSolution ev;
        ev.seq = k + 1;
        ev.time_tow = 18000.0 + 2.0 * k;
        ev.lat = g.lat_deg();
        ev.lon = g.lon_deg();
        ev.height_ell = kGround + kAgl;
        ev.status = SolutionStatus::FIXED;
        r.events.push_back(ev);
      }
    }
    out.flights.push_back(r);
    out.specs.push_back(spec);
    return out;
  }();
  return f;
}

// The whole preview: views (header reads), seam pass, decode and render, JPEG and sidecars.
void BM_OrthoPreview300x20MP(benchmark::State& state) {
  const Flight& f = flight();
  const fs::path out = fs::temp_directory_path() / "trv_bench_ortho_out";
  for (auto _ : state) {
    fs::remove_all(out);
    if (!build_ortho_preview(f.flights, f.specs, out / ORTHO_PREVIEW_FILE_NAME)) state.SkipWithError("no preview");
  }
  // The counts of one render, outside the timed runs.
  int used = 0, decoded = 0;
  const OrthoViews v = collect_views(f.flights, f.specs, 4);
  const int views = static_cast<int>(v.views.size());
  if (const auto m = render_mosaic(v.views)) {
    used = m->used;
    decoded = m->decoded;
  }
  state.counters["views"] = views;
  state.counters["used"] = used;
  state.counters["decoded"] = decoded;
  fs::remove_all(out);
}
BENCHMARK(BM_OrthoPreview300x20MP)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The header read alone: size and XMP of the 300 photos without touching their image data.
void BM_OrthoCollectViews300(benchmark::State& state) {
  const Flight& f = flight();
  for (auto _ : state) benchmark::DoNotOptimize(collect_views(f.flights, f.specs, 4));
}
BENCHMARK(BM_OrthoCollectViews300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
