/*
 * Works out the base addresses of the online services and reads the installation's credential.
 * Each address falls back to its built-in value on its own, so one unusable entry leaves the
 * others in force. Standard exceptions while loading the settings or the token end in defaults or
 * an empty string, so callers need no error handling for them.
 */
#include "online/services.h"

#include <fstream>

namespace trv::online {
namespace {

std::string base_from(const nlohmann::ordered_json& extra, const char* key, const char* fallback) {
  if (!extra.is_object()) return fallback;
  const auto it = extra.find(key);
  if (it == extra.end() || !it->is_string()) return fallback;
  // Trailing slashes go because the paths appended later begin with one. A value of only blanks or
  // slashes ends up empty and gives the fallback.
  std::string value = trimmed(it->get<std::string>());
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

ServiceAddresses service_addresses(const AppSettings& settings) {
  ServiceAddresses a;
  a.kp = base_from(settings.extra, "kp_service", DEFAULT_KP_SERVICE);
  a.weather = base_from(settings.extra, "weather_service", DEFAULT_WEATHER_SERVICE);
  a.maker = base_from(settings.extra, "maker_service", DEFAULT_MAKER_SERVICE);
  if (settings.extra.is_object()) {
    const auto it = settings.extra.find("network_services");
    if (it != settings.extra.end() && it->is_boolean()) a.enabled = it->get<bool>();
  }
  return a;
}

ServiceAddresses service_addresses() {
  try {
    return service_addresses(AppSettings::load());
  } catch (const std::exception&) {
    return {};
  }
}

std::string client_credential() {
  try {
    std::ifstream in(config_dir() / CLIENT_TOKEN_FILE, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    // A credential is a short opaque text; anything long is not one.
    if (line.size() > 4096) return {};
    // Trimming also removes the "\r" that getline leaves when the file has Windows line ends.
    return trimmed(line);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace trv::online
