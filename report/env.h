// Environment data of a flight window: the planetary K index (space weather) and the local
// hourly weather. The records are filled by the environment fetcher after a job; the report's
// environment section and the field report card read them. Every figure may be missing: the
// services are best effort.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trv {

// One planetary K index value.
struct KpValue {
  std::string time_utc;   // ISO 8601 UTC time, "2024-05-10T12:00:00" (a trailing "Z" or offset allowed)
  double kp = 0.0;        // 0..9
  bool observed = false;  // false: a forecast/estimate value
};

// Planetary K index over the flight window.
struct KpWindow {
  bool available = false;
  std::optional<double> mean;  // mean Kp of the window
  std::optional<double> max;   // largest Kp of the window
  bool storm = false;          // some value >= 5.0
  int n = 0;                   // number of values in the window
  std::vector<KpValue> series; // the values in the window, in time order
};

// Hourly weather over the flight window.
struct WeatherWindow {
  bool available = false;
  std::optional<double> wind_mean_ms;  // wind speed at 10 m, m/s
  std::optional<double> wind_max_ms;   // m/s
  std::optional<double> gust_max_ms;   // gusts at 10 m, m/s
  std::optional<double> temp_min_c;    // temperature at 2 m, deg C
  std::optional<double> temp_max_c;    // deg C
  std::optional<double> precip_mm;     // precipitation sum, mm
  int n_hours = 0;                     // hourly rows in the whole answer
};

struct EnvData {
  double lat = 0.0;                       // query centre, degrees
  double lon = 0.0;                       // degrees
  std::optional<std::string> start_utc;   // flight window start, ISO 8601 UTC
  std::optional<std::string> end_utc;     // flight window end, ISO 8601 UTC
  KpWindow kp;
  WeatherWindow weather;
  bool fetched = false;

  bool any_available() const { return kp.available || weather.available; }
};

}  // namespace trv
