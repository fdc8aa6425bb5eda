#include "photos/photo_quality.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <tiffio.h>
#include <turbojpeg.h>

#include "core/hardware.h"
#include "core/log.h"

namespace trv {
namespace {

namespace fs = std::filesystem;

auto quality_log() { return logger("photos.quality"); }

// Neither JPEG nor TIFF allows a side beyond 65535 pixels (TIFF could, but no camera writes
// one); a larger claim is a broken header, and a row of it could not even be buffered.
constexpr std::uint32_t kMaxSide = 65535;

// Rows of a TIFF read per band: at most 4M RGBA pixels (16 MB) at once.
constexpr std::size_t kBandPixels = std::size_t{1} << 22;

// Area-averaging shrinker fed one 8-bit row at a time. Every output pixel is the mean of the
// source area it covers (fractional overlaps weighted), which is what a thumbnail needs: no
// aliasing of fine texture into false sharpness, and a uniform image stays uniform.
class AreaShrinker {
 public:
  AreaShrinker(int src_w, int src_h, int dst_w, int dst_h)
      : src_w_(src_w), src_h_(src_h), dst_w_(dst_w), dst_h_(dst_h),
        sy_(static_cast<double>(src_h) / dst_h),
        acc_(static_cast<std::size_t>(dst_w) * static_cast<std::size_t>(dst_h), 0.0f),
        hrow_(static_cast<std::size_t>(dst_w), 0.0f), srow_(static_cast<std::size_t>(src_w), 0.0f) {
    // Horizontal taps: output column x covers source [x * sx, (x + 1) * sx).
    const double sx = static_cast<double>(src_w) / dst_w;
    first_.resize(static_cast<std::size_t>(dst_w) + 1);
    for (int x = 0; x < dst_w; ++x) {
      const double a = x * sx, b = (x + 1) * sx;
      const int i0 = static_cast<int>(std::floor(a));
      const int i1 = std::min(src_w, static_cast<int>(std::ceil(b)));
      first_[static_cast<std::size_t>(x)] = static_cast<int>(taps_.size());
      for (int i = i0; i < i1; ++i) {
        const double w = (std::min<double>(b, i + 1) - std::max<double>(a, i)) / sx;
        if (w > 0) taps_.push_back({i, static_cast<float>(w)});
      }
    }
    first_[static_cast<std::size_t>(dst_w)] = static_cast<int>(taps_.size());
  }

  void add_row(const std::uint8_t* row) {
    if (y_ >= src_h_) return;
    for (int i = 0; i < src_w_; ++i) srow_[static_cast<std::size_t>(i)] = row[i];
    for (int x = 0; x < dst_w_; ++x) {
      float s = 0.0f;
      for (int t = first_[static_cast<std::size_t>(x)]; t < first_[static_cast<std::size_t>(x) + 1]; ++t)
        s += taps_[static_cast<std::size_t>(t)].w * srow_[static_cast<std::size_t>(taps_[static_cast<std::size_t>(t)].i)];
      hrow_[static_cast<std::size_t>(x)] = s;
    }
    // Source row y covers [y, y + 1); it overlaps at most two output rows when shrinking.
    const double a = y_, b = y_ + 1.0;
    for (int oy = static_cast<int>(a / sy_); oy < dst_h_; ++oy) {
      const double lo = oy * sy_, hi = (oy + 1) * sy_;
      if (lo >= b) break;
      const auto w = static_cast<float>((std::min(b, hi) - std::max(a, lo)) / sy_);
      if (w <= 0) continue;
      float* out = acc_.data() + static_cast<std::size_t>(oy) * static_cast<std::size_t>(dst_w_);
      const float* in = hrow_.data();
      for (int x = 0; x < dst_w_; ++x) out[x] += w * in[x];
    }
    ++y_;
  }

  // Rows not delivered (a short read) leave the image incomplete: no image then.
  std::optional<GrayImage> finish() {
    if (y_ != src_h_) return std::nullopt;
    GrayImage g;
    g.width = dst_w_;
    g.height = dst_h_;
    g.pixels = std::move(acc_);
    // The scored copy is an 8-bit image: whole grey levels.
    for (float& v : g.pixels) v = std::clamp(std::nearbyint(v), 0.0f, 255.0f);
    return g;
  }

 private:
  struct Tap {
    int i;    // source column
    float w;  // share of the output pixel
  };
  int src_w_, src_h_, dst_w_, dst_h_;
  double sy_;
  int y_ = 0;
  std::vector<float> acc_;
  std::vector<float> hrow_, srow_;
  std::vector<Tap> taps_;
  std::vector<int> first_;
};

// Whole files and decoded frames go into buffers kept per thread from photo to photo: a
// fresh buffer of several megabytes per photo costs a zero fill and page faults that add up
// to a fifth of the decode. A buffer grown for an exceptional photo is let go afterwards.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

void release_if_large(std::vector<std::uint8_t>& buf) {
  if (buf.capacity() > kKeptBufferBytes) std::vector<std::uint8_t>().swap(buf);
}

// Reads the whole file into `buf` (grown, never shrunk below what it holds); its size, or none.
std::optional<std::size_t> read_bytes(const fs::path& path, std::vector<std::uint8_t>& buf) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return std::nullopt;
  in.seekg(0);
  const auto n = static_cast<std::size_t>(size);
  if (buf.size() < n) buf.resize(n);
  if (!in.read(reinterpret_cast<char*>(buf.data()), size)) return std::nullopt;
  return n;
}

bool is_tiff(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return false;
  return (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) || (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42) ||
         (b[0] == 'I' && b[1] == 'I' && b[2] == 43 && b[3] == 0) || (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 43);
}

int quiet_tiff_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// The directories a TIFF or DNG offers: the main chain and the sub-images of each (a DNG keeps
// its raw frame in a sub-image and a preview in the first directory). The largest one that
// libtiff can deliver as RGBA is scored; raw sensor data (CFA, linear raw) cannot be, as an
// image viewer would not show it either.
std::optional<GrayImage> decode_gray_tiff(const fs::path& path, int max_dim) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return std::nullopt;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet_tiff_handler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet_tiff_handler, nullptr);
  // A lying strip or tile size must not make libtiff ask for gigabytes.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t{256} << 20);
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "r", opts));
  TIFFOpenOptionsFree(opts);
  if (!tif) return std::nullopt;

  struct Candidate {
    tdir_t dir;                                  // main-chain directory
    std::optional<toff_t> sub;                   // sub-image offset within it
    std::uint64_t pixels;
  };
  std::optional<Candidate> best;
  auto consider = [&](tdir_t dir, std::optional<toff_t> sub) {
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    char emsg[1024] = "";
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || !TIFFRGBAImageOK(tif.get(), emsg)) return;
    const std::uint64_t px = std::uint64_t{w} * h;
    if (!best || px > best->pixels) best = Candidate{dir, sub, px};
  };
  // Bounded walks: a directory chain that loops is cut by libtiff, a sub-image list by the cap.
  for (tdir_t dir = 0; dir < 64; ++dir) {
    if (!TIFFSetDirectory(tif.get(), dir)) break;
    consider(dir, std::nullopt);
    std::uint16_t n_sub = 0;
    toff_t* subs = nullptr;
    std::vector<toff_t> offsets;
    if (TIFFGetField(tif.get(), TIFFTAG_SUBIFD, &n_sub, &subs) && subs) offsets.assign(subs, subs + std::min<int>(n_sub, 16));
    for (toff_t off : offsets) {
      if (TIFFSetSubDirectory(tif.get(), off)) consider(dir, off);
      if (!TIFFSetDirectory(tif.get(), dir)) break;
    }
  }
  if (!best) return std::nullopt;
  if (!TIFFSetDirectory(tif.get(), best->dir)) return std::nullopt;
  if (best->sub && !TIFFSetSubDirectory(tif.get(), *best->sub)) return std::nullopt;

  char emsg[1024] = "";
  TIFFRGBAImage img{};
  if (!TIFFRGBAImageBegin(&img, tif.get(), 0, emsg)) return std::nullopt;
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  img.req_orientation = ORIENTATION_TOPLEFT;
  const auto [dw, dh] = detail::fit_within(w, h, max_dim);
  AreaShrinker shrink(w, h, dw, dh);
  const std::size_t band = std::max<std::size_t>(1, kBandPixels / static_cast<std::size_t>(w));
  std::vector<std::uint32_t> raster;
  std::vector<std::uint8_t> gray(static_cast<std::size_t>(w));
  bool ok = true;
  for (int y0 = 0; y0 < h && ok; y0 += static_cast<int>(band)) {
    const int rows = std::min<int>(static_cast<int>(band), h - y0);
    raster.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(rows), 0);
    img.row_offset = y0;
    img.col_offset = 0;
    if (!TIFFRGBAImageGet(&img, raster.data(), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(rows))) {
      ok = false;
      break;
    }
    for (int r = 0; r < rows; ++r) {
      const std::uint32_t* px = raster.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
      for (int x = 0; x < w; ++x) {
        // ITU-R 601 luma, as a grayscale JPEG decode gives it.
        const std::uint32_t p = px[x];
        gray[static_cast<std::size_t>(x)] =
            static_cast<std::uint8_t>((TIFFGetR(p) * 299 + TIFFGetG(p) * 587 + TIFFGetB(p) * 114 + 500) / 1000);
      }
      shrink.add_row(gray.data());
    }
  }
  TIFFRGBAImageEnd(&img);
  if (!ok) return std::nullopt;
  return shrink.finish();
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};

// Decoder warnings that leave the picture whole: stray bytes between segments, which some
// cameras write. Every other warning (above all "Premature end of JPEG file" for a truncated
// photo, or a bad Huffman code) means pixels were invented by the decoder.
bool harmless_jpeg_warning(const char* message) {
  return message && std::strstr(message, "extraneous bytes before marker") != nullptr;
}

}  // namespace

namespace detail {

// Power-of-two reductions only: the decoder has SIMD code for them (3/8 and the like are
// plain C and no faster than 1/2), and entropy decoding, which no scale avoids, is the same.
// Keeping both sides at least max_dim means the shrink afterwards still averages every pixel
// it needs instead of the decoder's coarser blocks standing in for them.
int jpeg_scale_denom(int w, int h, int max_dim) {
  int denom = 1;
  for (int d : {2, 4, 8}) {
    const tjscalingfactor f{1, d};
    if (TJSCALED(w, f) >= std::min(w, max_dim) && TJSCALED(h, f) >= std::min(h, max_dim)) denom = d;
  }
  return denom;
}

std::pair<int, int> fit_within(int w, int h, int max_dim) {
  if (w <= max_dim && h <= max_dim) return {w, h};
  const double scale = std::min(static_cast<double>(max_dim) / w, static_cast<double>(max_dim) / h);
  const int dw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, max_dim);
  const int dh = std::clamp(static_cast<int>(std::lround(h * scale)), 1, max_dim);
  return {dw, dh};
}

GrayImage shrink_area(const std::uint8_t* src, int src_w, int src_h, std::size_t stride, int dst_w, int dst_h) {
  AreaShrinker s(src_w, src_h, dst_w, dst_h);
  for (int y = 0; y < src_h; ++y) s.add_row(src + static_cast<std::size_t>(y) * stride);
  return *s.finish();
}

std::optional<GrayImage> decode_gray_jpeg(std::span<const std::uint8_t> bytes, int max_dim) {
  if (bytes.size() < 4 || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
  std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
  if (!tj) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  const auto size = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(tj.get(), bytes.data(), size, &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
  if (w <= 0 || h <= 0 || static_cast<std::uint32_t>(w) > kMaxSide || static_cast<std::uint32_t>(h) > kMaxSide)
    return std::nullopt;

  const tjscalingfactor chosen{1, jpeg_scale_denom(w, h, max_dim)};
  const int sw = TJSCALED(w, chosen), sh = TJSCALED(h, chosen);
  thread_local std::vector<std::uint8_t> gray;
  const std::size_t frame = static_cast<std::size_t>(sw) * static_cast<std::size_t>(sh);
  if (gray.size() < frame) gray.resize(frame);
  std::optional<GrayImage> out;
  if (tjDecompress2(tj.get(), bytes.data(), size, gray.data(), sw, sw, sh, TJPF_GRAY, 0) == 0 ||
      (tjGetErrorCode(tj.get()) == TJERR_WARNING && harmless_jpeg_warning(tjGetErrorStr2(tj.get())))) {
    const auto [dw, dh] = fit_within(sw, sh, max_dim);
    out = shrink_area(gray.data(), sw, sh, static_cast<std::size_t>(sw), dw, dh);
  }
  release_if_large(gray);
  return out;
}

void apply_series_rule(std::vector<PhotoQuality>& results, double blur_floor, double relative_fraction) {
  std::vector<double> scores;
  for (const auto& r : results)
    if (r.blur_score) scores.push_back(*r.blur_score);
  if (scores.empty()) return;
  std::sort(scores.begin(), scores.end());
  const std::size_t n = scores.size();
  const double median = n % 2 ? scores[n / 2] : 0.5 * (scores[n / 2 - 1] + scores[n / 2]);
  const double threshold = std::max(blur_floor, median * relative_fraction);
  for (auto& r : results) {
    if (r.blur_score && *r.blur_score < threshold) {
      r.ok = false;
      r.reasons.emplace_back(PHOTO_BLURRED);
    }
  }
}

}  // namespace detail

double laplacian_variance(const GrayImage& gray) {
  const int w = gray.width, h = gray.height;
  if (w < 3 || h < 3 || gray.pixels.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) return 0.0;
  // Row by row: the Laplacian of one interior row into a float buffer (a plain loop over
  // three source rows that the compiler vectorises), then its sums in double, so that a
  // megapixel of squares keeps its precision.
  std::vector<float> lap(static_cast<std::size_t>(w - 2));
  double sum = 0.0, sum_sq = 0.0;
  for (int y = 1; y < h - 1; ++y) {
    const float* up = gray.pixels.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(w);
    const float* mid = up + w;
    const float* down = mid + w;
    float* out = lap.data();
    for (int x = 1; x < w - 1; ++x) out[x - 1] = up[x] + down[x] + mid[x - 1] + mid[x + 1] - 4.0f * mid[x];
    for (int x = 0; x < w - 2; ++x) {
      const double v = out[x];
      sum += v;
      sum_sq += v * v;
    }
  }
  const double n = static_cast<double>(w - 2) * static_cast<double>(h - 2);
  const double mean = sum / n;
  return std::max(0.0, sum_sq / n - mean * mean);
}

std::optional<GrayImage> decode_gray(const fs::path& path, int max_dim) {
  try {
    std::ifstream probe(path, std::ios::binary);
    std::uint8_t magic[4] = {};
    if (!probe.read(reinterpret_cast<char*>(magic), 4)) return std::nullopt;
    probe.close();
    if (is_tiff(magic)) return decode_gray_tiff(path, max_dim);
    if (magic[0] != 0xFF || magic[1] != 0xD8) return std::nullopt;
    thread_local std::vector<std::uint8_t> file;
    const auto n = read_bytes(path, file);
    std::optional<GrayImage> out;
    if (n) out = detail::decode_gray_jpeg(std::span<const std::uint8_t>(file.data(), *n), max_dim);
    release_if_large(file);
    return out;
  } catch (const std::exception& e) {  // out of memory on an absurd header, for one
    quality_log()->warn("{}: cannot decode: {}", path.filename().string(), e.what());
    return std::nullopt;
  }
}

PhotoQuality analyse_photo(const fs::path& path, int max_dim) {
  PhotoQuality q;
  q.path = path;
  auto fail = [&](const char* reason) {
    q.ok = false;
    q.reasons.emplace_back(reason);
    return q;
  };
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail(PHOTO_UNREADABLE);
  if (size == 0) return fail(PHOTO_ZERO_BYTE);
  const auto gray = decode_gray(path, max_dim);
  if (!gray) return fail(PHOTO_CORRUPT);
  q.blur_score = laplacian_variance(*gray);
  q.capture_time = read_capture_time(path);
  if (!q.capture_time) return fail(PHOTO_NO_EXIF_TIME);
  return q;
}

std::optional<std::vector<std::optional<double>>> blur_scores_accelerated(const std::vector<fs::path>&, int, int,
                                                                           const ScreenProgress&) {
  quality_log()->info("GPU blur scoring: not available (no GPU compute backend in this build)");
  return std::nullopt;
}

std::vector<PhotoQuality> screen_photos(const std::vector<fs::path>& paths, double blur_floor,
                                        double relative_fraction, const ScreenProgress& progress) {
  std::vector<PhotoQuality> results(paths.size());
  const int total = static_cast<int>(paths.size());
  bool report = static_cast<bool>(progress);

  // A GPU backend would score the whole series in batches; this build has none, so the
  // accelerated path is only asked when a real GPU is present and the CPU path is complete.
  std::optional<std::vector<std::optional<double>>> accelerated;
  if (gpu::has_gpu()) accelerated = blur_scores_accelerated(paths, QUALITY_DECODE_LIMIT, gpu_batch(), progress);
  if (accelerated && accelerated->size() == paths.size()) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      PhotoQuality& q = results[i];
      q.path = paths[i];
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(paths[i], ec);
      const char* reason = ec ? PHOTO_UNREADABLE : size == 0 ? PHOTO_ZERO_BYTE : nullptr;
      if (!reason) {
        q.blur_score = (*accelerated)[i];
        if (!q.blur_score) reason = PHOTO_CORRUPT;
      }
      if (!reason) {
        q.capture_time = read_capture_time(paths[i]);
        if (!q.capture_time) reason = PHOTO_NO_EXIF_TIME;
      }
      if (reason) {
        q.ok = false;
        q.reasons.emplace_back(reason);
      }
    }
  } else if (!paths.empty()) {
    // Each task fills its own slot; this thread takes them in photo order for the progress.
    std::vector<char> done(paths.size(), 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::size_t> next{0};
    const std::size_t workers = std::min<std::size_t>(paths.size(), static_cast<std::size_t>(std::max(1, io_workers())));
    std::vector<std::jthread> pool;  // joined on scope exit, also when progress throws
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < paths.size(); i = next++) {
          PhotoQuality q;
          try {
            q = analyse_photo(paths[i]);
          } catch (const std::exception& e) {
            // analyse_photo does not throw on bad content; anything else leaves the photo undecided.
            quality_log()->warn("{}: screening failed: {}", paths[i].filename().string(), e.what());
            q = PhotoQuality{};
            q.path = paths[i];
            q.ok = false;
            q.reasons = {PHOTO_CORRUPT};
          }
          {
            std::lock_guard lock(mutex);
            results[i] = std::move(q);
            done[i] = 1;
          }
          cv.notify_all();
        }
      });
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done[i] != 0; });
      }
      if (report && !progress(static_cast<int>(i) + 1, total)) report = false;
    }
  }
  detail::apply_series_rule(results, blur_floor, relative_fraction);
  return results;
}

}  // namespace trv
