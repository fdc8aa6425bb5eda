/*
 * Asks the update service for a newer version, fetches an installer, checks its SHA-256 digest and
 * starts it. The steps are separate functions for a caller to chain: the answer becomes an
 * UpdateInfo, resolve_url and file_name_for turn its address into a full URL and a local name, and
 * download writes to a partial file that gets its final name only after the checks pass. File,
 * network, server, digest and cancel failures of a download arrive as UpdateError with a short
 * code, whereas a failed update check is told through the reason field.
 */
#include "online/update.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hardware.h"
#include "core/log.h"
#include "core/version.h"
#include "online/http.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#elif defined(__APPLE__)
#include <spawn.h>
#include <sys/wait.h>
// POSIX leaves it to the program to declare environ; posix_spawn below passes it on so that the
// child inherits the environment.
extern char** environ;
#endif
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace trv::online {
namespace fs = std::filesystem;
namespace {

auto log() { return logger("update"); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which bytes above 0x7F can be in a plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Collects the runs of digits and treats everything else as a separator: "v1.10.2" gives {1, 10,
// 2}. Text without digits gives {0}, so the result is never empty.
std::vector<unsigned long long> numbers_of(std::string_view text) {
  std::vector<unsigned long long> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    unsigned long long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      // A run too long for the integer saturates; versions never get there.
      const unsigned d = static_cast<unsigned>(text[i] - '0');
      // The test is the overflow condition of v * 10 + d rearranged so that it cannot overflow
      // itself. Once saturated, v stays at the maximum for the rest of the run.
      v = v > (~0ull - d) / 10 ? ~0ull : v * 10 + d;
      ++i;
    }
    out.push_back(v);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// Incremental digest: add() may be called any number of times, then hex() once. hex() finalises
// the context, so no data may be added after it.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw UpdateError("file", "SHA-256 unavailable");
  }
  void add(std::string_view data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

}  // namespace

bool is_newer(std::string_view latest, std::string_view current) {
  auto a = numbers_of(latest);
  auto b = numbers_of(current);
  const std::size_t n = std::max(a.size(), b.size());
  // Padding with zeros makes "1.2" and "1.2.0" equal; without it the longer list would compare as
  // greater. Numbers are compared from the left, so "1.10" is newer than "1.9".
  a.resize(n, 0);
  b.resize(n, 0);
  return a > b;
}

// Returns absolute http(s) addresses unchanged and places everything else below the base, even
// with a leading slash: base path "/app" and "/files/a.exe" give "/app/files/a.exe".
std::string resolve_url(std::string_view base, std::string_view url) {
  const std::string u(url);
  const std::string lu = lower(u);
  if (lu.rfind("http://", 0) == 0 || lu.rfind("https://", 0) == 0) return u;
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Exactly one trailing slash marks the base as a folder. Without it, relative resolution would
  // replace the last path segment instead of extending it.
  b += '/';
  std::string rel(url);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  // Setting a URL on a handle that already holds one makes libcurl resolve the second against the
  // first. If either is refused, plain joining is the fallback.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, b.c_str(), 0) != CURLUE_OK ||
      curl_url_set(h.get(), CURLUPART_URL, rel.c_str(), 0) != CURLUE_OK) {
    return b + rel;
  }
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return b + rel;
  std::string text(out);
  // The string was allocated by libcurl and has to be released with its own function, after the
  // copy is made.
  curl_free(out);
  return text;
}

std::string file_name_for(std::string_view url) {
  // Query and fragment go first, so that a slash inside them is not taken for the last path
  // separator.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path = path.substr(scheme + 3);
    const auto slash = path.find('/');
    // The host is cut off too; an address with no path would otherwise yield the host as a file
    // name. The empty path leads to the fallback name below.
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  const auto last = path.rfind('/');
  const std::string_view segment = last == std::string_view::npos ? path : path.substr(last + 1);
  std::string name;
  for (char c : segment) {
    // Drops separators, control characters and the characters Windows forbids in names, so the
    // result is a single path component. Bytes from 0x80 up are kept, which preserves UTF-8 names.
    if (std::string_view("<>:\"/\\|?*").find(c) == std::string_view::npos && static_cast<unsigned char>(c) >= 0x20) {
      name += c;
    }
  }
  // "." and ".." would name the folder itself or its parent, not a file in it.
  if (name.empty() || name == "." || name == "..") return FALLBACK_INSTALLER;
  return name;
}

std::string platform_name() { return detect().system; }

// An empty system means the running one. Windows and Darwin accept listed endings only, while
// other systems accept whatever is not an .exe. Letter case is ignored.
bool installer_matches_platform(std::string_view name, std::string_view system) {
  const std::string sys = system.empty() ? platform_name() : std::string(system);
  const std::string n = lower(name);
  if (sys == "Windows") return ends_with(n, ".exe");
  if (sys == "Darwin") return ends_with(n, ".dmg") || ends_with(n, ".pkg") || ends_with(n, ".app");
  return !ends_with(n, ".exe");
}

fs::path download_dir() {
  const fs::path dir = fs::temp_directory_path() / DOWNLOAD_FOLDER;
  std::error_code ec;
  // The error is held back in ec and examined at the end, since an existing folder is no failure.
  fs::create_directories(dir, ec);
#ifndef _WIN32
  // In a shared temporary folder the name could have been taken by someone else (a link to
  // elsewhere, another user's folder); an installer must never be written through it.
  struct stat st {};
  // lstat does not follow links, so a link to a folder is seen as a link and fails the S_ISDIR
  // test; stat would report its target.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw UpdateError("file", "download folder is not ours: " + dir.string());
  }
  ::chmod(dir.c_str(), 0700);
#endif
  if (ec && !fs::is_directory(dir)) throw UpdateError("file", "cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

std::string sha256_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UpdateError("file", "cannot read " + path.string());
  Sha256 sha;
  std::vector<char> block(UPDATE_BLOCK);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const std::streamsize n = in.gcount();
    // The last read usually comes up short and sets the stream's fail state although it delivered
    // data, so the count is used before the loop tests the stream again.
    if (n > 0) sha.add(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  // Reaching the end also sets failbit; only badbit tells a real read error.
  if (in.bad()) throw UpdateError("file", "cannot read " + path.string());
  return sha.hex();
}

std::string normalised_digest(std::string_view expected) { return lower(trimmed(expected)); }

// An empty expected digest is a failure here, whereas download() skips its comparison for one. An
// unreadable file gives false too, not an exception.
bool verify(const fs::path& path, std::string_view expected) {
  const std::string want = normalised_digest(expected);
  if (want.empty()) return false;
  try {
    return sha256_of(path) == want;
  } catch (const UpdateError&) {
    return false;
  }
}

fs::path download(const std::string& url, const fs::path& destination, const DownloadProgress& progress,
                  std::string_view expected_sha256, double timeout_s, const std::atomic<bool>* stop,
                  std::uint64_t max_bytes) {
  // The partial file lies beside the destination, so the final rename stays within one folder.
  const fs::path partial = fs::path(destination.string() + PARTIAL_SUFFIX);
  std::error_code ec;
  // A leftover of an interrupted download would make the exclusive creation below fail.
  fs::remove(partial, ec);
  // Created exclusively: an entry that appeared under the name in the meantime is not reused.
  std::FILE* f = std::fopen(partial.string().c_str(), "wbx");
  if (!f) throw UpdateError("file", "cannot create " + partial.string());
  // Cleans up and returns the error for the caller to throw. The file is closed before it is
  // removed, because Windows does not normally delete an open one.
  auto fail = [&](const std::string& code, const std::string& message) -> UpdateError {
    if (f) std::fclose(f);
    f = nullptr;
    std::error_code ignored;
    fs::remove(partial, ignored);
    return UpdateError(code, message);
  };
  try {
    Sha256 sha;
    // total remains 0 until a size is announced, so progress must take 0 as "unknown".
    std::uint64_t done = 0, total = 0;
    bool stopped_by_user = false, write_failed = false;
    DownloadRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "Trevana/guncelleme"}};
    req.stall_timeout_s = timeout_s;
    req.stop = stop;
    // Zero keeps the default limit of DownloadRequest.
    if (max_bytes) req.max_bytes = max_bytes;
    const HttpResponse res = http_download(
        req, [&](std::uint64_t announced) { total = announced; },
        [&](std::string_view piece) {
          if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) {
            write_failed = true;
            return false;
          }
          // Hashes the same bytes that were just written, so the file need not be read again for
          // the digest.
          sha.add(piece);
          done += piece.size();
          if (progress && !progress(done, total)) {
            stopped_by_user = true;
            return false;
          }
          return true;
        });
    // The two flags are tested before the general error, so that a transfer ended by the callback
    // is reported by its cause and not as a network fault.
    if (stopped_by_user || res.error == "stopped") throw fail("stopped", "download cancelled");
    if (write_failed) throw fail("file", "cannot write " + partial.string());
    if (!res.error.empty()) {
      throw fail(res.status >= 400 ? "server" : "network",
                 res.status ? fmt::format("{} (status {})", res.error, res.status) : res.error);
    }
    // Buffered data may reach the disk only now, so a full disk can show up here. The file also
    // has to be closed before it is renamed.
    if (std::fflush(f) != 0 || std::fclose(f) != 0) {
      f = nullptr;
      throw fail("file", "cannot write " + partial.string());
    }
    f = nullptr;
    const std::string digest = sha.hex();
    if (!expected_sha256.empty() && digest != normalised_digest(expected_sha256)) {
      throw fail("digest", "digest mismatch");
    }
    // The outcome of this removal does not matter: the rename overwrites ec, and only its result
    // is tested.
    fs::remove(destination, ec);
    fs::rename(partial, destination, ec);
    if (ec) throw fail("file", "cannot rename " + partial.string() + ": " + ec.message());
    return destination;
  } catch (const UpdateError&) {
    // After fail() the handle is already null. It is still open when the error came from
    // elsewhere, such as the Sha256 constructor.
    if (f) std::fclose(f);
    fs::remove(partial, ec);
    throw;
  } catch (const std::exception& e) {
    throw fail("file", e.what());
  }
}

// Lenient reader: a field that is missing or of the wrong type becomes empty or false. Only a body
// that is not a JSON object is reported, as reason "server" with this program's version as
// current.
UpdateInfo parse_update_info(std::string_view body) {
  UpdateInfo info;
  const auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    info.reason = "server";
    info.current = PROGRAM_VERSION;
    return info;
  }
  auto text = [&](const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) return std::string{};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();  // a version may come as a number (1.3)
    return std::string{};
  };
  const auto avail = j.find("available");
  // Requires the JSON literal true; the string "true" or the number 1 does not announce an update.
  info.available = avail != j.end() && avail->is_boolean() && avail->get<bool>();
  info.latest = text("latest");
  info.current = text("current");
  info.url = text("url");
  info.notes = text("notes");
  info.reason = text("reason");
  info.sha256 = text("sha256");
  const auto size = j.find("size");
  // Zero, negative or fractional sizes are ignored and info.size keeps its default.
  if (size != j.end() && size->is_number_integer() && size->get<std::int64_t>() > 0) info.size = size->get<std::int64_t>();
  return info;
}

UpdateInfo check_for_update(const ServiceAddresses& services, const std::atomic<bool>* stop) {
  UpdateInfo failed;
  failed.current = PROGRAM_VERSION;
  if (!services.enabled) {
    // Switched-off services are reported like an unreachable network, and no request goes out.
    failed.reason = "network";
    return failed;
  }
  HttpRequest req;
  req.url = services.update_url() + "?surum=" + PROGRAM_VERSION + "&os=" + platform_name();
  req.headers = {{"User-Agent", "Trevana/guncelleme"}, {"Accept", "application/json"}};
  req.timeout_s = CHECK_TIMEOUT_S;
  req.max_body_bytes = 256 * 1024;
  req.stop = stop;
  const HttpResponse res = http_request(req);
  // No usable answer is "network"; an answer with a status other than 200, even another 2xx, is
  // "server".
  if (!res.error.empty() || res.status == 0) {
    log()->debug("update check: {}", res.error);
    failed.reason = "network";
    return failed;
  }
  if (res.status != 200) {
    failed.reason = "server";
    return failed;
  }
  return parse_update_info(res.body);
}

bool installer_runs_here() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

bool launch_installer(const fs::path& path, bool silent) {
#ifdef _WIN32
  const std::wstring file = path.wstring();
  if (silent) {
    // "runas" asks for elevation and "/S" is passed to the installer. A refusal shows as false
    // here, whereas the interactive path below throws.
    const HINSTANCE r = ShellExecuteW(nullptr, L"runas", file.c_str(), L"/S", nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns a value above 32 on success; the handle type is historical and only
    // its number matters.
    return reinterpret_cast<INT_PTR>(r) > 32;
  }
  const HINSTANCE r = ShellExecuteW(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (reinterpret_cast<INT_PTR>(r) <= 32) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot start the installer");
  }
  return true;
#elif defined(__APPLE__)
  (void)silent;
  // The path goes to "open" as one argument; no shell sees it.
  const std::string p = path.string();
  // argv points into p, so p must live until the spawn returns. The casts satisfy the char*
  // signature; the strings are not modified.
  char* argv[] = {const_cast<char*>("/usr/bin/open"), const_cast<char*>(p.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/usr/bin/open", nullptr, nullptr, argv, environ);
  // posix_spawn returns the error number itself instead of setting errno, so rc goes straight into
  // the exception.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start the installer");
  return true;
#else
  // Software here comes through the package manager: the verified file is the user's to install.
  (void)path;
  (void)silent;
  return false;
#endif
}

}  // namespace trv::online
