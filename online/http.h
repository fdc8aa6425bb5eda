// The one HTTP client of the online services, on libcurl. Every call is bounded: a timeout, a
// cap on the answer's size, no retries, and an optional stop flag that ends a transfer within
// a fraction of a second. Failures are values (`error` set), never exceptions, because every
// caller treats the network as best effort.
//
// Addresses: HTTPS with certificate and host verification, or plain HTTP to the loopback
// interface only (tests and local relays). Anything else is refused before a connection is
// opened, so a mistyped or injected address can never send a credential in the clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trv::online {

struct HttpRequest {
  std::string method = "GET";                               // "GET" or "POST"
  std::string url;                                          // absolute address
  std::vector<std::pair<std::string, std::string>> headers; // (name, value)
  std::string body;                                         // POST body
  double timeout_s = 10.0;                                  // whole transfer, s (> 0)
  std::size_t max_body_bytes = 8u << 20;                    // larger answers are refused
  const std::atomic<bool>* stop = nullptr;                  // set: abort the transfer
};

struct HttpResponse {
  long status = 0;     // HTTP status; 0 without an answer
  std::string body;    // answer body (complete only when `error` is empty)
  std::string error;   // empty on a complete transfer (any status); otherwise why it failed
  bool ok() const { return error.empty() && status == 200; }
};

// True for an address this client may contact: "https://host..." or "http://" to 127.0.0.0/8,
// [::1] or localhost.
bool address_allowed(std::string_view url);

// The address without its query and fragment (for log lines: a query may carry a position).
std::string without_query(std::string_view url);

HttpResponse http_request(const HttpRequest& request);

// A streamed download. `chunk` receives every non-empty piece (false aborts); `total` is called
// once with the announced Content-Length (0 when absent) before the first chunk. The transfer
// fails when no byte arrives for `stall_timeout_s` (a slow but moving download is not cut
// off), when the status is not 2xx, when it exceeds `max_bytes`, or when `stop` is set.
struct DownloadRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  double stall_timeout_s = 30.0;
  std::uint64_t max_bytes = 2ull << 30;
  const std::atomic<bool>* stop = nullptr;
};
HttpResponse http_download(const DownloadRequest& request, const std::function<void(std::uint64_t)>& total,
                           const std::function<bool(std::string_view)>& chunk);

}  // namespace trv::online
