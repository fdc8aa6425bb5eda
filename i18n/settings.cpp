#include "i18n/settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "core/log.h"
#include "core/output_rules.h"
#include "core/platform.h"
#include "core/version.h"

namespace fs = std::filesystem;

namespace trv {
namespace {

// A settings file is a few hundred bytes; anything this large is not one of ours.
constexpr std::uintmax_t MAX_SETTINGS_BYTES = 16u << 20;

std::shared_ptr<spdlog::logger> settings_log() {
  static const auto l = logger("i18n.settings");
  return l;
}

// A path as UTF-8 text for messages (path::string() can throw on Windows for names outside
// the ANSI code page).
std::string display(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// ---------------------------------------------------------------- folders

fs::path home_dir() { return platform::home_folder(); }

fs::path config_root() {
#ifdef _WIN32
  if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata && *appdata) return fs::path(appdata);
  return home_dir() / "AppData" / "Roaming";
#elif defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#else
  // The base-directory rules ask to ignore an empty or relative value.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  return home_dir() / ".config";
#endif
}

// ---------------------------------------------------------------- reading

// The whole file, absent when it is missing, unreadable or too large to be a settings file.
// Read from the one open handle up to its end: the name may be replaced by a save meanwhile,
// and a size taken from the name beforehand could belong to the other file.
std::optional<std::string> read_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_SETTINGS_BYTES) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that a settings file may hold. The parser itself
// copes with any depth, but writing and comparing values recurse, so a hand-edited file with
// thousands of brackets must not get that far.
constexpr int MAX_JSON_DEPTH = 64;

bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Each field keeps its default when the file's value has another JSON type; an integer is
// accepted for a real field (JSON does not tell 25 from 25.0).
void take(const Json& obj, const char* name, std::string& field) {
  const auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_string()) {
    field = it->get<std::string>();
  } else {
    settings_log()->warn("\"{}\" is not a text; default kept", name);
  }
}
void take(const Json& obj, const char* name, bool& field) {
  const auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_boolean()) {
    field = it->get<bool>();
  } else {
    settings_log()->warn("\"{}\" is not true/false; default kept", name);
  }
}
void take(const Json& obj, const char* name, double& field) {
  const auto it = obj.find(name);
  if (it == obj.end()) return;
  if (it->is_number()) {
    field = it->get<double>();
  } else {
    settings_log()->warn("\"{}\" is not a number; default kept", name);
  }
}

// ---------------------------------------------------------------- writing

// A temporary name in the settings folder that no other writer uses.
fs::path temp_name(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const long long pid = platform::current_process_id();
  fs::path name = ".";  // hidden where the platform hides dot files
  name += file.filename();
  name += ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++) + "-" + std::to_string(rd());
  return file.parent_path() / name;
}

// Writes `text` into a new file and forces it to disk; an error text on failure.
std::optional<std::string> write_durably(const fs::path& tmp, const std::string& text) {
  return platform::write_new_file_durably(tmp, text);
}

// Puts `tmp` in the place of `file` in one step; an error text on failure.
std::optional<std::string> replace_file(const fs::path& tmp, const fs::path& file) {
  return platform::replace_file_durably(tmp, file);
}

// The current file when it is present but not a settings object: moved aside under a name
// that does not exist yet, so the save that follows cannot destroy it.
void keep_bad_file_aside(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const auto size = fs::file_size(file, ec);
  if (ec || size == 0) return;  // nothing worth keeping
  if (size <= MAX_SETTINGS_BYTES) {
    const std::optional<std::string> text = read_file(file);
    if (!text || parse_settings(*text)) return;  // unreadable (leave it) or healthy
  }
  const fs::path aside = unique_path(file.parent_path() / BAD_SETTINGS_FILE_NAME);
  fs::rename(file, aside, ec);
  if (ec) {
    settings_log()->warn("could not move the unreadable {} aside: {}", display(file), ec.message());
  } else {
    settings_log()->warn("unreadable {} kept as {}", display(file), display(aside));
  }
}

}  // namespace

std::optional<AppSettings> parse_settings(std::string_view json_text) {
  if (!nesting_within_limit(json_text)) return std::nullopt;
  const Json obj = Json::parse(json_text.begin(), json_text.end(), nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;

  AppSettings s;
  take(obj, "language", s.language);
  take(obj, "theme", s.theme);
  take(obj, "ortho_preview", s.ortho_preview);
  take(obj, "kml", s.kml);
  take(obj, "separate_by_flight", s.separate_by_flight);
  take(obj, "apply_tg20", s.apply_tg20);
  take(obj, "last_flight_folder", s.last_flight_folder);
  take(obj, "quality_filter", s.quality_filter);
  take(obj, "blur_floor", s.blur_floor);
  take(obj, "systems", s.systems);
  take(obj, "elevation_mask_deg", s.elevation_mask_deg);
  take(obj, "ratio_threshold", s.ratio_threshold);
  take(obj, "ratio_dynamic", s.ratio_dynamic);
  take(obj, "antex_path", s.antex_path);
  take(obj, "onboarding_done", s.onboarding_done);
  take(obj, "telemetry_server", s.telemetry_server);
  take(obj, "telemetry_enabled", s.telemetry_enabled);
  if (const auto it = obj.find("extra"); it != obj.end()) {
    if (it->is_object()) {
      s.extra = *it;
    } else {
      settings_log()->warn("\"extra\" is not an object; default kept");
    }
  }

  // Until version 1.3 the stored ratio threshold defaulted to 3.0; such files move to 1.5
  // once, and the flag keeps a later deliberate 3.0.
  const auto flag = s.extra.find("ratio_migrated_v13");
  const bool migrated = flag != s.extra.end() && flag->is_boolean() && flag->get<bool>();
  if (!migrated && std::abs(s.ratio_threshold - 3.0) <= 1e-9) {
    s.ratio_threshold = 1.5;
    s.extra["ratio_migrated_v13"] = true;
  }
  return s;
}

std::string settings_to_json(const AppSettings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["ortho_preview"] = s.ortho_preview;
  j["kml"] = s.kml;
  j["separate_by_flight"] = s.separate_by_flight;
  j["apply_tg20"] = s.apply_tg20;
  j["last_flight_folder"] = s.last_flight_folder;
  j["quality_filter"] = s.quality_filter;
  j["blur_floor"] = s.blur_floor;
  j["systems"] = s.systems;
  j["elevation_mask_deg"] = s.elevation_mask_deg;
  j["ratio_threshold"] = s.ratio_threshold;
  j["ratio_dynamic"] = s.ratio_dynamic;
  j["antex_path"] = s.antex_path;
  j["onboarding_done"] = s.onboarding_done;
  j["telemetry_server"] = s.telemetry_server;
  j["telemetry_enabled"] = s.telemetry_enabled;
  j["extra"] = s.extra.is_object() ? s.extra : nlohmann::ordered_json::object();
  // Invalid UTF-8 (a path from a non-UTF-8 file system) becomes U+FFFD rather than an
  // exception: a save must never throw.
  return j.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

fs::path config_dir() {
  const fs::path dir = config_root() / VENDOR_NAME / APPLICATION_NAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) settings_log()->warn("cannot create {}: {}", display(dir), ec.message());
  return dir;
}

fs::path settings_path() { return config_dir() / SETTINGS_FILE_NAME; }

AppSettings AppSettings::load() { return load(settings_path()); }

AppSettings AppSettings::load(const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::exists(file, ec)) return AppSettings{};
    const std::optional<std::string> text = read_file(file);
    if (!text) {
      settings_log()->warn("cannot read {}; defaults used", display(file));
      return AppSettings{};
    }
    std::optional<AppSettings> s = parse_settings(*text);
    if (!s) {
      settings_log()->warn("{} is not a settings object; defaults used", display(file));
      return AppSettings{};
    }
    return *std::move(s);
  } catch (const std::exception& e) {
    settings_log()->warn("cannot load {}: {}; defaults used", display(file), e.what());
    return AppSettings{};
  }
}

bool AppSettings::save() const { return save(settings_path()); }

bool AppSettings::save(const fs::path& file) const {
  try {
    const std::string text = settings_to_json(*this);
    std::error_code ec;
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = temp_name(file);
    std::optional<std::string> error = write_durably(tmp, text);
    if (!error) {
      keep_bad_file_aside(file);
      error = replace_file(tmp, file);
    }
    if (error) {
      fs::remove(tmp, ec);
      settings_log()->error("settings not saved: {}", *error);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Allocation failure or a file-system exception: the in-memory values stay in force.
    settings_log()->error("settings not saved: {}", e.what());
    return false;
  }
}

}  // namespace trv
