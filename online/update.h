// Software update: asking the maker's update service for a newer version, downloading the
// installer with progress and cancel, and verifying its SHA-256 digest before anything else
// touches the file.
//
// The download streams into "<destination>.indiriliyor" while the digest is computed on the
// fly; only a file whose digest matches the announced one takes the destination's name. Any
// failure, a cancel or a mismatch removes the partial file, so neither it nor a destination
// file is left behind. An installer is started only on Windows and macOS; on other systems the
// package manager installs software, so the verified file is only handed to the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "online/services.h"

namespace trv::online {

inline constexpr std::size_t UPDATE_BLOCK = 262144;        // download chunk and digest block, bytes
inline constexpr double DOWNLOAD_TIMEOUT_S = 30.0;         // longest silence of a download, s
inline constexpr double CHECK_TIMEOUT_S = 10.0;            // the update check, s
inline constexpr const char* DOWNLOAD_FOLDER = "Trevana_guncelleme";
inline constexpr const char* FALLBACK_INSTALLER = "Trevana_Setup.exe";
inline constexpr const char* PARTIAL_SUFFIX = ".indiriliyor";

struct UpdateInfo {
  bool available = false;   // the service offers a version
  std::string latest;       // the offered version
  std::string current;      // the version the service considers current (may be empty)
  std::string url;          // installer address, absolute or relative to the service's base
  std::string notes;        // release notes, plain text
  std::string reason;       // "" or "ok" for a normal answer; else an error code
  std::string sha256;       // expected digest, hexadecimal, any case, blanks allowed around
  std::int64_t size = 0;    // installer size in bytes, 0 when unknown
};

// A failed download or check: `code` is "network", "server", "stopped", "digest" or "file".
class UpdateError : public std::runtime_error {
 public:
  UpdateError(std::string code, const std::string& message) : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// True when `latest` is strictly newer: every run of digits is a number (a text without digits
// is the single number 0), the shorter list is padded with zeros, lists compared in order.
bool is_newer(std::string_view latest, std::string_view current);

// The address unchanged when it starts with http:// or https://; otherwise resolved against
// the base with exactly one trailing "/" and the address without its leading "/".
std::string resolve_url(std::string_view base, std::string_view url);
// Last path segment of the address (query ignored), without the characters <>:"/\|?*;
// FALLBACK_INSTALLER when that leaves nothing usable.
std::string file_name_for(std::string_view url);
// Windows takes ".exe"; macOS ".dmg", ".pkg" or ".app"; other systems any name but ".exe".
bool installer_matches_platform(std::string_view name, std::string_view system = {});
// The system name as the hardware snapshot reports it ("Windows", "Darwin", "Linux").
std::string platform_name();

// The download folder in the temporary folder, created when missing, owned by this user.
std::filesystem::path download_dir();

// Lower-case hexadecimal SHA-256 of a file, read in UPDATE_BLOCK blocks. Throws UpdateError
// ("file") when it cannot be read.
std::string sha256_of(const std::filesystem::path& path);
// False when `expected` is empty; else whether the file's digest equals it trimmed and
// lower-cased.
bool verify(const std::filesystem::path& path, std::string_view expected);
// `expected` trimmed and lower-cased.
std::string normalised_digest(std::string_view expected);

// (bytes so far, announced total or 0) -> false stops the download.
using DownloadProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Downloads `url` to `destination` through the partial file. When `expected_sha256` is given
// (not empty), the digest of the received bytes is compared before the partial file is
// renamed; a mismatch removes it and throws UpdateError("digest"). Throws UpdateError on every
// failure, always after removing the partial file. Returns the destination.
std::filesystem::path download(const std::string& url, const std::filesystem::path& destination,
                               const DownloadProgress& progress, std::string_view expected_sha256 = {},
                               double timeout_s = DOWNLOAD_TIMEOUT_S, const std::atomic<bool>* stop = nullptr,
                               std::uint64_t max_bytes = 0);

// Asks the update service; never throws: a failure gives reason "network" or "server" and
// current = the running version.
UpdateInfo check_for_update(const ServiceAddresses& services, const std::atomic<bool>* stop = nullptr);
// The check's answer body as an UpdateInfo (reason "server" when it is not a JSON object).
UpdateInfo parse_update_info(std::string_view body);

// True where this program starts installers itself (Windows, macOS).
bool installer_runs_here();
// Starts a verified installer: Windows elevated with "/S" when silent (false when elevation
// was refused) or with its default handler; macOS with "open". Elsewhere nothing is run and
// the result is false. Throws std::system_error when the installer cannot be started.
bool launch_installer(const std::filesystem::path& path, bool silent);

}  // namespace trv::online
