// Where the online services live and who we are to them.
//
// The two public environment services and the maker's host have built-in addresses; each can
// be replaced in the settings file's "extra" object (for a local relay, or a test server):
//   "kp_service"      base of the planetary K-index product
//   "weather_service" base of the historical weather archive
//   "maker_service"   base of the maker's report-card, survey and update endpoints
//   "network_services": false  switches every network request of the program off
// The client credential is read from the file "client_token" in the configuration folder
// (written when the installation is registered; never built into the program). Without it
// nothing is sent to the maker. The maker's host names end in ".invalid" until the real ones are
// known: such a name never resolves, so those features stay dormant rather than reach a stranger.
#pragma once

#include <string>

#include "i18n/settings.h"

namespace trv::online {

inline constexpr const char* DEFAULT_KP_SERVICE = "https://services.swpc.noaa.gov";
inline constexpr const char* DEFAULT_WEATHER_SERVICE = "https://archive-api.open-meteo.com";
inline constexpr const char* DEFAULT_MAKER_SERVICE = "https://services.velmora.invalid";

inline constexpr const char* KP_PATH = "/products/noaa-planetary-k-index-forecast.json";
inline constexpr const char* WEATHER_PATH = "/v1/archive";
inline constexpr const char* CARD_PATH = "/api/v1/gelisim/yukle";
inline constexpr const char* SURVEY_REPORT_PATH = "/api/v1/anket/rapor";
inline constexpr const char* UPDATE_PATH = "/api/v1/guncelleme";
inline constexpr const char* ROUTEWISE_PAGE = "https://routewise.velmora.invalid";
inline constexpr const char* CLIENT_TOKEN_FILE = "client_token";

struct ServiceAddresses {
  std::string kp = DEFAULT_KP_SERVICE;            // base address, no trailing "/"
  std::string weather = DEFAULT_WEATHER_SERVICE;  // base address
  std::string maker = DEFAULT_MAKER_SERVICE;      // base address
  bool enabled = true;                            // false: no request leaves the machine

  std::string kp_url() const { return kp + KP_PATH; }
  std::string weather_url() const { return weather + WEATHER_PATH; }
  std::string card_url() const { return maker + CARD_PATH; }
  std::string survey_report_url() const { return maker + SURVEY_REPORT_PATH; }
  std::string update_url() const { return maker + UPDATE_PATH; }
};

// The addresses of a settings record (built-ins where it gives nothing usable).
ServiceAddresses service_addresses(const AppSettings& settings);
// The same from the settings file, freshly loaded.
ServiceAddresses service_addresses();

// The installation's credential: the first line of config_dir()/client_token, trimmed; empty
// when the file is missing or unreadable.
std::string client_credential();

// The text without leading and trailing blanks.
std::string trimmed(std::string_view text);

}  // namespace trv::online
