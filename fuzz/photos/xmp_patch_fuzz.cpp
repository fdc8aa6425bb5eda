// Any byte string as a camera's XMP packet: patching never reads out of bounds, keeps the text
// outside the first description's opening tag, and always yields a packet within the limit.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "photos/geotag.h"

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The camera may already carry our attribute with white space around "=" (valid XML); the
// patch keeps that spacing and replaces only the value.
bool has_processor_attribute(const std::string& s) {
  static constexpr std::string_view kName = "trvpp:Processor";
  for (std::size_t at = s.find(kName); at != std::string::npos; at = s.find(kName, at + 1)) {
    std::size_t j = at + kName.size();
    auto skip = [&] {
      // The patcher also passes over form feeds and vertical tabs (not XML, but seen in damaged
      // packets); the check follows it so that it judges the same attribute.
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f' ||
                              s[j] == '\v'))
        ++j;
    };
    skip();
    if (j >= s.size() || s[j] != '=') continue;
    ++j;
    skip();
    if (j < s.size() && (s[j] == '"' || s[j] == '\'') && s.compare(j + 1, 7, "Trevana") == 0 &&
        s.size() > j + 8 && s[j + 8] == s[j])
      return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  trv::GeotagValues v;
  v.lat = -12.5;
  v.lon = 170.25;
  v.alt_ell = -3.25;
  v.status = size % 2 ? "fixed" : "a&<\">";
  v.sigma_h = 0.01;

  const std::string text = trv::detail::utf8_with_replacement(packet);
  require(trv::detail::utf8_with_replacement(text) == text);  // the output is valid UTF-8

  if (const auto patched = trv::detail::patch_xmp_packet(text, v)) {
    const std::size_t start = text.find("<rdf:Description");
    require(start != std::string::npos);
    require(patched->compare(0, start, text, 0, start) == 0);
    require(has_processor_attribute(*patched));
  }
  const std::string chosen = trv::detail::choose_xmp_packet(packet, v, "fuzz");
  require(chosen.size() <= trv::XMP_PACKET_LIMIT);
  return 0;
}
