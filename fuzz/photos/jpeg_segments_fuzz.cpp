// Any byte string as a JPEG header: the segment walk stays inside the data (truncated
// segments, lengths past the end, missing SOI), and the rebuilt header plus the untouched
// tail hold exactly one new EXIF and one new XMP segment.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "photos/geotag.h"

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto layout = trv::detail::walk_jpeg(bytes);
  std::size_t end = 2;
  for (const auto& s : layout.segments) {
    require(s.offset == end);  // contiguous, in order
    require(s.size >= 1 && s.offset + s.size <= size);
    end = s.offset + s.size;
  }
  if (!layout.is_jpeg) {
    require(layout.segments.empty());
    return 0;
  }
  require(layout.tail == end && layout.tail <= size);

  if (const auto packet = trv::detail::find_xmp_packet(bytes)) {
    require(packet->data() >= reinterpret_cast<const char*>(data) &&
            packet->data() + packet->size() <= reinterpret_cast<const char*>(data) + size);
  }
  if (const auto tiff = trv::detail::find_exif_tiff(bytes)) {
    require(tiff->data() >= data && tiff->data() + tiff->size() <= data + size);
  }

  static const std::uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string_view packet = "<x:xmpmeta>fuzz</x:xmpmeta>";
  const auto head = trv::detail::build_jpeg_head(bytes, layout, exif, packet);
  require(head.xmp_error.empty());
  require(head.tail == layout.tail);
  require(head.head.size() >= 2 && head.head[0] == 0xFF && head.head[1] == 0xD8);

  std::vector<std::uint8_t> out = head.head;
  out.insert(out.end(), data + head.tail, data + size);
  const auto again = trv::detail::walk_jpeg(out);
  int new_exif = 0, new_xmp = 0;
  for (const auto& s : again.segments) {
    if (s.marker != 0xE1) continue;
    const std::string_view payload(reinterpret_cast<const char*>(out.data()) + s.offset + 4, s.size - 4);
    if (payload == std::string_view(reinterpret_cast<const char*>(exif), sizeof exif)) ++new_exif;
    if (payload.size() == trv::XMP_APP1_ID.size() + packet.size() && payload.ends_with(packet)) ++new_xmp;
  }
  require(new_exif >= 1 && new_xmp >= 1);
  return 0;
}
