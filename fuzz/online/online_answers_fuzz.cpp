// Any bytes as an answer of the K-index, weather or update service: never crash, and what is
// read stays inside what the answer held.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "online/telemetri.h"
#include "online/update.h"

// One answer body goes through all three parsers unchanged, so each must cope with text meant for
// another service. No exception is caught, so a throw counts as a failure too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const trv::online::UtcWindow window{trv::make_calendar(2026, 5, 10, 10), trv::make_calendar(2026, 5, 10, 12)};

  const auto series = trv::online::parse_kp_series(body);
  const trv::KpWindow kp = trv::online::kp_window(series, window);
  if (kp.available != (kp.n > 0) || kp.n > static_cast<int>(series.size())) std::abort();
  // The 1e-9 slack allows for rounding: the mean of equal readings may land a hair above their
  // maximum.
  if (kp.available && (!kp.mean || !kp.max || *kp.mean > *kp.max + 1e-9)) std::abort();

  const trv::WeatherWindow w = trv::online::weather_window(body, window);
  if (w.available && !w.wind_mean_ms && !w.temp_min_c) std::abort();
  if (w.wind_mean_ms && (!w.wind_max_ms || *w.wind_mean_ms > *w.wind_max_ms + 1e-9)) std::abort();

  // The calls below discard their results; they only have to survive whatever version and url the
  // body yielded.
  const trv::online::UpdateInfo info = trv::online::parse_update_info(body);
  (void)trv::online::is_newer(info.latest, info.current);
  (void)trv::online::file_name_for(info.url);
  (void)trv::online::resolve_url("https://u.example/api", info.url);
  return 0;
}
