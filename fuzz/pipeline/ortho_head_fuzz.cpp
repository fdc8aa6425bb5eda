// Any byte string as the head of a photo for the mosaic preview: the header walk stays inside
// the data (lengths past the end, truncated segments, missing SOI), reports only a positive
// frame size, and the drone-dji fields it finds turn into intrinsics, attitude and a height
// above ground that are finite (the height within its clamp).
#include <cmath>
#include <cstdint>
#include <span>

#include "pipeline/ortho_preview.h"

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto head = trv::detail::_read_jpeg_head(std::span<const std::uint8_t>(data, size));
  if (head.size) require(head.size->first > 0 && head.size->second > 0);
  const int w = head.size ? head.size->first : 4000, h = head.size ? head.size->second : 3000;
  const auto in = trv::detail::_intrinsics(head.xmp, w, h, trv::ORTHO_DEFAULT_CAMERA);
  require(std::isfinite(in.fx) && std::isfinite(in.fy) && std::isfinite(in.cx) && std::isfinite(in.cy) && in.fx > 0);
  const auto att = trv::detail::_attitude(head.xmp, 12.0);
  require(std::isfinite(att.yaw) && std::isfinite(att.pitch) && std::isfinite(att.roll));
  const double agl = trv::detail::_height_above_ground(head.xmp, 200.0, 100.0);
  require(agl >= trv::ORTHO_MIN_AGL_M && agl <= trv::ORTHO_MAX_AGL_M);
  return 0;
}
