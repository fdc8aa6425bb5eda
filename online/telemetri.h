// The field report card and the environment of a flight window.
//
// Environment: the planetary K index (space weather) and the hourly weather at the flight's
// centre, fetched from two public services, both at once, each bounded by its timeout and by
// an optional stop flag. An unreachable service only marks its part unavailable.
//
// Report card: a small parametric record of a job's outcome and environment, one JSON line
// appended to a monthly pool file in the configuration folder and uploaded to the maker when
// sharing is on and a credential exists. It never carries raw data or an absolute position:
// the centre only addresses the weather query and is not stored.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/gps_time.h"
#include "core/hardware.h"
#include "online/services.h"
#include "ppk/events.h"
#include "ppk/solution.h"
#include "report/diagnostics.h"
#include "report/env.h"

namespace trv::online {

using Json = nlohmann::ordered_json;

inline constexpr double ENV_TIMEOUT_S = 10.0;     // each environment request
inline constexpr double UPLOAD_TIMEOUT_S = 8.0;   // report-card upload
inline constexpr double KP_STORM = 5.0;           // geomagnetic storm from this Kp on
// A planetary K value stands for the three hours that start at its time tag.
inline constexpr double KP_INTERVAL_S = 3 * 3600.0;
inline constexpr const char* USER_AGENT = "Trevana/telemetri";
inline constexpr const char* POOL_FOLDER = "gelisim";

// A UTC time window, ends included.
struct UtcWindow {
  CalendarTime start, end;
};

// "YYYY-MM-DDTHH:MM:SS" of a UTC instant.
std::string iso_utc(CalendarTime t);

// --- environment ---------------------------------------------------------------------------

// The K-index product's answer as a series; empty for an answer that is not a JSON array.
std::vector<KpValue> parse_kp_series(std::string_view body);
std::vector<KpValue> fetch_kp_series(const ServiceAddresses& services, const std::atomic<bool>* stop = nullptr);

// The values whose three-hour interval overlaps the window. (A flight is usually shorter than
// one interval: taking only the time tags inside the window would find nothing for most.)
KpWindow kp_window(const std::vector<KpValue>& series, const UtcWindow& window);

// The weather archive's query for the window's UTC dates, hourly values in UTC.
std::string weather_query_url(const ServiceAddresses& services, double lat_deg, double lon_deg,
                              const UtcWindow& window);
// The hourly rows of the archive's answer that fall in the window's hours.
WeatherWindow weather_window(std::string_view body, const UtcWindow& window);
WeatherWindow fetch_weather(const ServiceAddresses& services, double lat_deg, double lon_deg,
                            const UtcWindow& window, const std::atomic<bool>* stop = nullptr);

// Both sources at once; `fetched` is set. Logs one line saying what was available.
EnvData collect_env(const ServiceAddresses& services, double lat_deg, double lon_deg, const UtcWindow& window,
                    const std::atomic<bool>* stop = nullptr);

// collect_env on a thread of its own, so that a slow or absent network overlaps the job's
// other work instead of adding to it. Destroying it stops a transfer still running and waits.
class EnvFetch {
 public:
  EnvFetch() = default;
  EnvFetch(const EnvFetch&) = delete;
  EnvFetch& operator=(const EnvFetch&) = delete;
  ~EnvFetch();
  void start(ServiceAddresses services, double lat_deg, double lon_deg, UtcWindow window);
  bool started() const { return thread_.joinable() || done_; }
  // Waits for the fetch; none when it was not started or failed (logged as a warning).
  std::optional<EnvData> get();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::optional<EnvData> result_;
  bool done_ = false;
};

// Earliest and latest UTC time of all epochs of all flights (one second long when they
// coincide); none without epochs.
std::optional<UtcWindow> flight_window_utc(std::span<const std::span<const SolutionEpoch>> flights);
// Mean latitude and longitude (degrees) of the events whose status is not "none"; none
// without such events.
std::optional<std::pair<double, double>> center_lat_lon(std::span<const std::span<const EventSolution>> flights);

// --- report card ---------------------------------------------------------------------------

// Rounded to `decimals`, to nearest with ties to even on the decimal text.
double round_to(double value, int decimals);
// One line of JSON: members separated by ", ", keys followed by ": ", non-ASCII as is.
std::string json_line(const Json& value);

// The "uydu_geometri" summary of (elevation degrees, constellation letter) samples; an empty
// object without samples.
Json geometry_summary(std::span<const std::pair<double, char>> samples);
// Every sky sample of every satellite of the diagnosed flights.
std::vector<std::pair<double, char>> geometry_samples(std::span<const Diagnostics* const> flights);
// The "gnss" summary of the diagnosed flights.
Json gnss_summary(std::span<const Diagnostics* const> flights);
// The "ortam" summary; all values null for an unavailable environment.
Json ortam_summary(const EnvData& env);
// {"cpu", "ram_gb", "gpu"} of the machine snapshot.
Json hardware_summary(const HardwareInfo& hw);

Json build_karne(const std::string& date, const std::string& version, const std::string& os, const Json& ucus,
                 const Json& gnss, const Json& geometry, const EnvData& env, bool tg20, const Json& hardware);

// --- pool ----------------------------------------------------------------------------------

// config_dir()/gelisim, created when missing.
std::filesystem::path pool_dir();
// "trevana_gelisim_YYYY-MM.txt" of the local month of `now`.
std::string pool_file_name(std::chrono::system_clock::time_point now);
// Appends the record as one line to this month's pool file in `dir` (pool_dir() when empty),
// starting a new file with its two comment lines. Safe against other processes appending at
// the same time: the file is locked and every line goes out in one write. Returns the file.
// Throws std::runtime_error when the file cannot be written.
std::filesystem::path save_pool(const Json& record, const std::filesystem::path& dir = {});

// --- upload --------------------------------------------------------------------------------

// The upload address: TRV_SUNUCU, else nothing when TRV_TELEMETRI is "0", else from the
// settings (sharing off: nothing; else telemetry_server or the maker's endpoint).
std::string server_address();
std::string server_address(const AppSettings& settings);

// {"tamam": bool, "kod": status} after an answer, {"tamam": false, "neden": text} without one.
// No connection is opened without an address or without a credential.
Json upload(const Json& card, std::optional<std::string> address = std::nullopt,
            double timeout_s = UPLOAD_TIMEOUT_S, std::optional<std::string> credential = std::nullopt);

}  // namespace trv::online
