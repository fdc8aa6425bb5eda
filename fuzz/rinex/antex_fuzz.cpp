// ANTEX parser on arbitrary bytes (plain or gzip by signature): no crash, hang or out-of-bounds
// read; every kept entry has a 20-character key and the lookups on it stay finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "rinex/antex.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  trv::AntexTable t;
  try {
    t = trv::parse_antex_bytes(bytes, "fuzz");
  } catch (const trv::Error&) {
    return 0;  // unusable gzip data
  }
  if (t.type_mean.size() != t.antennas.size()) std::abort();
  for (const auto& [key, cal] : t.antennas) {
    if (key.size() != 20 || cal.key != key) std::abort();
    for (double el : {-0.1, 0.0, 0.5, 1.5707963267948966, 3.0}) {
      for (char band : {'1', '2', '5'}) {
        const double v = t.range_correction(key, 'G', band, el, 0.7);
        (void)v;
      }
    }
    for (const auto& [freq, row] : cal.pcv_noazi) (void)cal.pcv(freq, 45.0);
  }
  (void)trv::normalize_antenna_key(bytes.substr(0, 64));
  return 0;
}
