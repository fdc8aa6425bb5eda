/*
 * Carries out HTTP transfers on libcurl, either collecting the whole answer in memory or handing
 * pieces to the caller's sink as they arrive. Both ways pass the address check first, then share
 * common options and a Transfer record that the callbacks receive as a raw pointer. A callback
 * that ends a transfer sets a flag in that record and returns an abort value; once
 * curl_easy_perform returns, the flag decides the error text. Each call uses its own handle and
 * blocks its thread until the transfer ends.
 */
#include "online/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace trv::online {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct UrlParts {
  std::string scheme, host;
};

// Uses libcurl's own URL parser, so the address check reads the host as the later transfer does.
// Both parts come back in lower case, ready for plain comparison.
std::optional<UrlParts> split_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return std::nullopt;
  const std::string text(url);
  // No default scheme: "example.org/x" is not an address we guess at.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* value = nullptr;
    if (curl_url_get(h.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    *out = lower(value);
    curl_free(value);
  }
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

// State shared between one request and its callbacks. write_body needs the body fields and
// write_stream the streaming ones, so the write function installed must match the fields filled
// in. The pointers are borrowed and must stay valid until curl_easy_perform returns.
struct Transfer {
  std::string* body = nullptr;
  std::size_t max_body = 0;
  bool too_large = false;
  const std::atomic<bool>* stop = nullptr;
  bool stopped = false;
  // Streamed downloads only.
  CURL* handle = nullptr;
  const std::function<void(std::uint64_t)>* total = nullptr;
  const std::function<bool(std::string_view)>* chunk = nullptr;
  bool started = false;
  bool bad_status = false;
  bool refused_by_sink = false;
  std::uint64_t received = 0;
  std::uint64_t max_bytes = 0;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  // Checked before the append, so the body never grows past the cap; exactly max_body is still
  // accepted. With a cap of 65536 and 60000 bytes held, a piece of 6000 would make 66000 and ends
  // the transfer.
  if (t->body->size() + bytes > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body->append(data, bytes);
  return bytes;
}

size_t write_stream(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  // The headers are in by the first piece, so a non-2xx answer is refused here before total or
  // chunk sees anything of it.
  if (!t->started) {
    t->started = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      t->bad_status = true;
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl reports an unknown length as -1, which the caller gets as 0. An empty std::function
    // is skipped, since calling one throws.
    if (*t->total) (*t->total)(length > 0 ? static_cast<std::uint64_t>(length) : 0);
  }
  if (bytes == 0) return 0;
  t->received += bytes;
  if (t->received > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!(*t->chunk)(std::string_view(data, bytes))) {
    t->refused_by_sink = true;
    return 0;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop && t->stop->load()) {
    t->stopped = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Headers header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    // curl_slist_append returns null on failure and leaves the list as it was; assigning that
    // straight to list would lose the entries already held.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) break;
    list = next;
  }
  return Headers(list, &curl_slist_free_all);
}

// Settings every transfer shares: verification on, no signals (we run on worker threads), only
// HTTP(S), and the stop check.
void common_options(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Progress reports are off by default in libcurl; without this line on_progress would never run
  // and the stop flag would do nothing.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

std::string failure_text(CURLcode code, const Transfer& t, const char* detail) {
  // The flags come before the curl code, because an abort from a callback arrives only as a
  // general write or callback error that does not tell the reason.
  if (t.stopped) return "stopped";
  if (t.too_large) return "answer too large";
  if (t.bad_status) return "bad status";
  if (t.refused_by_sink) return "refused by the receiver";
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return text;
}

}  // namespace

bool address_allowed(std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return !parts->host.empty();
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

std::string without_query(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

// A transfer handle for `url`, or none with the reason in `out.error`: an address outside the
// allowed ones is refused before anything is sent.
static Handle open_transfer(const std::string& url, HttpResponse& out) {
  if (!address_allowed(url)) {
    out.error = "address refused (HTTPS, or HTTP to loopback only)";
    return Handle(nullptr, &curl_easy_cleanup);
  }
  global_init();
  Handle h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) out.error = "cannot start an HTTP transfer";
  return h;
}

HttpResponse http_request(const HttpRequest& request) {
  HttpResponse out;
  Handle h = open_transfer(request.url, out);
  if (!h) return out;
  Transfer t;
  t.body = &out.body;
  t.max_body = request.max_body_bytes;
  t.stop = request.stop;
  common_options(h.get(), t);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  // At least 1 ms, because libcurl takes 0 as no limit on the whole transfer. 10.0 s gives 10000,
  // while 0.0004 s truncates to 0 and is raised to 1.
  const long timeout_ms = std::max(1L, static_cast<long>(request.timeout_s * 1000.0));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // A service answering with a redirect is not followed: the answers we read are small JSON
  // documents served where we asked.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  if (request.method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // libcurl keeps only this pointer, so request.body must stay unchanged until the transfer
    // ends. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  Headers headers = header_list(request.headers);
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  const CURLcode code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (code != CURLE_OK) {
    out.error = failure_text(code, t, detail);
    // A partial body is dropped so that no caller parses half an answer. The status stays, and can
    // read 200 beside a set error when the transfer broke off after the headers.
    out.body.clear();
  }
  return out;
}

HttpResponse http_download(const DownloadRequest& request, const std::function<void(std::uint64_t)>& total,
                           const std::function<bool(std::string_view)>& chunk) {
  HttpResponse out;
  Handle h = open_transfer(request.url, out);
  if (!h) return out;
  Transfer t;
  t.stop = request.stop;
  t.handle = h.get();
  t.total = &total;
  t.chunk = &chunk;
  t.max_bytes = request.max_bytes;
  common_options(h.get(), t);
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  // Rounded to whole seconds with a floor of 1, since a low-speed time of 0 turns the stall check
  // off: 29.6 gives 30 and 0.2 gives 1.
  const long stall_s = std::max(1L, static_cast<long>(request.stall_timeout_s + 0.5));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, stall_s);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, stall_s);
  // Installers are often served through a redirect to a mirror; those hops must stay on HTTPS.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &write_stream);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  Headers headers = header_list(request.headers);
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  const CURLcode code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &out.status);
  if (code != CURLE_OK) {
    out.error = failure_text(code, t, detail);
  } else if (out.status < 200 || out.status > 299) {
    // write_stream sees the status only when data arrives; an answer without a body, such as an
    // empty 404, is caught here.
    out.error = "bad status";
  }
  return out;
}

}  // namespace trv::online
