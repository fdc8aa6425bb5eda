// The persistent record of the user's choices, one JSON file "settings.json" in the per-user
// configuration folder. No UI toolkit: headless runs read the same file (the report-card
// upload decision loads it in every run).
//
// Loading never fails: a missing, unreadable or malformed file gives the defaults, and a key
// whose value has the wrong JSON type keeps its default without spoiling the other keys.
// Saving replaces the file in one step (temporary file in the same folder, flushed to disk,
// renamed over the old one), so a reader on another thread sees the old or the new content,
// never a mix, and a failed save leaves the previous file as it was. A malformed file is
// never overwritten: the first save after it moves it aside as "settings_bad.json" (then
// "settings_bad_2.json", ...) so a hand edit gone wrong can still be recovered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trv {

inline constexpr const char* SETTINGS_FILE_NAME = "settings.json";
inline constexpr const char* BAD_SETTINGS_FILE_NAME = "settings_bad.json";

// Fields in file order.
struct AppSettings {
  std::string language = "tr";          // interface language code ("tr", "en"; kept as stored)
  std::string theme = "dark";           // "dark", "light" or "ocean"
  bool ortho_preview = true;            // Preview option of the processing panel
  bool kml = false;                     // KML option
  bool separate_by_flight = true;       // one output subfolder per flight (false: all in one)
  bool apply_tg20 = false;              // TG-20 option: orthometric heights
  std::string last_flight_folder;       // folder added last (start of the RINEX-analysis picker)
  bool quality_filter = false;          // Cull Photos option
  double blur_floor = 25.0;             // lowest blur threshold of photo screening (variance)
  std::string systems = "GREC";         // constellation letters in the order G, R, E, C, J, I, S
  double elevation_mask_deg = 10.0;     // stored elevation mask (degrees); no job reads it
  double ratio_threshold = 1.5;         // stored ratio threshold; no job reads it
  bool ratio_dynamic = false;           // dynamic ratio threshold (experimental)
  std::string antex_path;               // ANTEX file replacing the built-in calibrations; "" = built-in
  bool onboarding_done = false;         // the first-run language dialog has been shown
  std::string telemetry_server;         // report-card server address; "" = default endpoint
  bool telemetry_enabled = true;        // share the report card after each job
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // free-form flags (an object)

  // From settings_path() (creates the configuration folder).
  static AppSettings load();
  // From an explicit file (tests, tools).
  static AppSettings load(const std::filesystem::path& file);

  // Writes every field to settings_path() / `file`; false when the file could not be replaced
  // (logged). The in-memory values stay in force either way.
  bool save() const;
  bool save(const std::filesystem::path& file) const;

  bool operator==(const AppSettings&) const = default;
};

// The record from the text of a settings file, with the one-time migrations applied; absent
// when the text is not a JSON object.
std::optional<AppSettings> parse_settings(std::string_view json_text);
// The file text: one JSON object, the fields in order, two-space indentation, UTF-8 as is.
std::string settings_to_json(const AppSettings& settings);

// The per-user configuration folder followed by "Velmora/Trevana", created with its missing
// parents on every call. Root: APPDATA (else AppData/Roaming under the home folder) on
// Windows, Library/Application Support under the home folder on macOS, XDG_CONFIG_HOME (else
// .config under the home folder) elsewhere.
std::filesystem::path config_dir();
// config_dir() / "settings.json".
std::filesystem::path settings_path();

}  // namespace trv
