// Geoid grid cache loader on arbitrary bytes: a zip archive or .npy member that lies about its
// sizes must end in a clean trv::Error, never a crash, an out-of-bounds read or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/geoid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const trv::GeoidModel g =
        trv::GeoidModel::load_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.npz");
    // Query the loaded grid at its corners, centre and outside.
    if (!g.lats().empty() && !g.lons().empty()) {
      const double la[] = {g.lats().front(), g.lats().back(), (g.lats().front() + g.lats().back()) / 2, 1e9};
      const double lo[] = {g.lons().front(), g.lons().back(), (g.lons().front() + g.lons().back()) / 2, -1e9};
      for (double a : la) {
        for (double b : lo) (void)g.orthometric(a, b, 100.0);
      }
    }
  } catch (const trv::Error&) {
  }
  return 0;
}
