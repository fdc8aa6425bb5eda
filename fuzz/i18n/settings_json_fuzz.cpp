// Any bytes as a settings file: never crash, and whatever loads must save and load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "i18n/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = trv::parse_settings(text);
  if (!settings) return 0;
  const auto again = trv::parse_settings(trv::settings_to_json(*settings));
  if (!again) std::abort();
  // Texts and switches survive the round trip exactly (reals may not: JSON has no infinity).
  if (again->language != settings->language || again->systems != settings->systems ||
      again->kml != settings->kml || again->telemetry_enabled != settings->telemetry_enabled) {
    std::abort();
  }
  return 0;
}
