// A tiny HTTP/1.1 server on 127.0.0.1 for the online services' tests: one thread per
// connection, one request per connection, answers built by the test. It can answer late, drip
// a body slowly, or announce more bytes than it sends (a truncated body).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trv::testing {

// An aggregate with defaults, so Reply{200, "{}"} is already a full JSON answer, sent at once and
// in one piece.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;                          // before the status line
  std::optional<std::size_t> announced;      // Content-Length sent (larger than the body: truncated)
  std::size_t chunk = 0;                     // > 0: send the body in pieces of this size ...
  int chunk_delay_ms = 0;                    // ... with this pause between them
};

struct Seen {
  std::string method, target, body;          // target: path and query
  std::map<std::string, std::string> headers;  // names in lower case
};

// The handler runs on the connection's own worker thread and outside mutex_, so two connections
// can run it at the same time. A handler that changes shared state must guard it itself.
class LoopbackServer {
 public:
  // The socket is bound and listening before the constructor returns, so base() can be used at
  // once; early clients wait in the listen backlog.
  explicit LoopbackServer(std::function<Reply(const Seen&)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reads back below. Tests that run
    // side by side therefore do not fight over a number.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    // The acceptor is joined first: after that nothing adds to workers_, so the swap below takes
    // the complete list.
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      // The lock covers only the swap. A worker needs mutex_ to record its request, so joining
      // while holding it could deadlock.
      std::lock_guard lock(mutex_);
      threads.swap(workers_);
    }
    for (auto& t : threads) t.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Returns a copy, as workers may still be appending. The order is that in which requests were
  // completely read, not that of connecting.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Counted at accept, before a byte is read, so a connection that never completes a request shows
  // here but not in requests().
  std::size_t connections() const { return connections_.load(); }

  // A loopback port nobody listens on (bound, then released).
  static int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so stop_ is noticed without a client; a blocking accept would hang
      // the destructor's join. Timeout (0) and error (negative) both lead back to the check.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Sleeps in small steps so that the server's end is never held up.
  bool pause(int ms) {
    // False means the server is stopping and the rest of the answer must be dropped. With 0 ms the
    // loop is not entered and the result is true.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // already hung up into an error return; otherwise SIGPIPE would end the test process.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    Seen seen;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        // The whole buffer is searched after each read, so a blank line split between two reads is
        // still found.
        header_end = in.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        const std::string head = in.substr(0, header_end);
        const std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
        // 4: "/ok".
        const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        seen.method = first.substr(0, sp1);
        seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
          std::size_t e = head.find("\r\n", pos);
          // The last header line has no line break of its own, because head was cut just before
          // the blank line.
          if (e == std::string::npos) e = head.size();
          const std::string line = head.substr(pos, e - pos);
          const std::size_t colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            seen.headers[name] = value;
          }
          pos = e + 2;
        }
        if (auto it = seen.headers.find("content-length"); it != seen.headers.end()) need = std::stoul(it->second);
      }
      // The 4 is the length of the blank-line marker: with header_end 100 and need 20, reading
      // ends at 124 bytes.
      if (in.size() - (header_end + 4) >= need) break;
    }
    if (header_end != std::string::npos && !stop_) {
      seen.body = in.substr(header_end + 4, need);
      {
        // Recorded before the handler runs and before any byte is sent, so a client that has its
        // answer can rely on finding the request in requests().
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      const Reply r = handler_(seen);
      if (pause(r.delay_ms)) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: " + r.content_type +
                           "\r\nContent-Length: " + std::to_string(r.announced.value_or(r.body.size())) +
                           "\r\nConnection: close\r\n\r\n";
        if (send_all(c, head)) {
          if (r.chunk == 0) {
            send_all(c, r.body);
          } else {
            // substr shortens the last piece: a 10-byte body with chunk 4 goes out as 4, 4 and 2
            // bytes.
            for (std::size_t at = 0; at < r.body.size(); at += r.chunk) {
              if (!send_all(c, std::string_view(r.body).substr(at, r.chunk))) break;
              if (!pause(r.chunk_delay_ms)) break;
            }
          }
        }
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  std::function<Reply(const Seen&)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  // Guards workers_ and seen_; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

}  // namespace trv::testing
