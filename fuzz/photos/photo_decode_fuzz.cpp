// Any byte string as a photo to screen: the reduced grayscale decode either refuses it or
// gives an image within the size limit, whole grey levels, and a finite non-negative blur
// score. TIFF-looking input goes through libtiff from a file, as photos do.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include <unistd.h>

#include "photos/photo_quality.h"

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int kMaxDim = 64;  // small, so each run stays fast

void check(const std::optional<trv::GrayImage>& g) {
  if (!g) return;
  require(g->width >= 1 && g->height >= 1 && g->width <= kMaxDim && g->height <= kMaxDim);
  require(g->pixels.size() == static_cast<std::size_t>(g->width) * static_cast<std::size_t>(g->height));
  for (float v : g->pixels) require(v >= 0.0f && v <= 255.0f && v == std::floor(v));
  const double score = trv::laplacian_variance(*g);
  require(std::isfinite(score) && score >= 0.0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(trv::detail::decode_gray_jpeg(std::span<const std::uint8_t>(data, size), kMaxDim));
  if (size >= 4 && (data[0] == 'I' || data[0] == 'M')) {
    static const std::filesystem::path tmp =
        std::filesystem::temp_directory_path() / ("trv_fuzz_photo_" + std::to_string(::getpid()) + ".tif");
    std::ofstream(tmp, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
    check(trv::decode_gray(tmp, kMaxDim));
  }
  return 0;
}
