#include "pipeline/process_pool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/error.h"
#include "core/log.h"

extern char** environ;

namespace trv::pipeline {
namespace {

constexpr int kTaskFd = 3;
constexpr int kProgressFd = 5;
constexpr std::size_t kMaxProgressFrame = 3584;  // below PIPE_BUF: atomic writes

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TaskHandler>& registry() {
  static std::map<std::string, TaskHandler> r;
  return r;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
std::uint64_t get_le(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(int fd, char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

class PipeSink final : public ProgressSink {
 public:
  PipeSink(int fd, std::uint32_t index) : fd_(fd), index_(index) {}
  void put(std::string_view bytes) override {
    if (fd_ < 0 || bytes.size() + 8 > kMaxProgressFrame) return;
    // The caller reads the channel every 0.2 s: items closer than that in time would only cost
    // the solver a system call and the caller a wake-up each (one per epoch adds up to a
    // quarter of a flight's solving time).
    const auto now = std::chrono::steady_clock::now();
    if (sent_any_ && now - last_sent_ < kMinProgressGap) return;
    sent_any_ = true;
    last_sent_ = now;
    std::string frame;
    frame.reserve(bytes.size() + 8);
    put_u32(frame, static_cast<std::uint32_t>(bytes.size()));
    put_u32(frame, index_);
    frame.append(bytes);
    // Non-blocking: a full or closed channel drops the item.
    (void)!::write(fd_, frame.data(), frame.size());
  }

 private:
  static constexpr std::chrono::milliseconds kMinProgressGap{50};
  int fd_;
  std::uint32_t index_;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_sent_{};
};

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown status";
}

struct Running {
  int task = -1;
  pid_t pid = -1;
  int sock = -1;
  std::string buffer;
};

// Parses a complete result frame from a worker's buffer.
std::optional<PoolOutcome> parse_result(const std::string& buf) {
  if (buf.size() < 9) return std::nullopt;
  const std::uint64_t n = get_le(buf.data() + 1, 8);
  if (buf.size() - 9 < n) return std::nullopt;
  return PoolOutcome{buf[0] == 1, buf.substr(9, n)};
}

std::string self_executable() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) throw Error("cannot locate the program's own executable for worker processes");
  path.resize(static_cast<std::size_t>(n));
  return path;
}

}  // namespace

void register_task_handler(const std::string& kind, TaskHandler handler) {
  std::lock_guard lock(registry_mutex());
  registry()[kind] = std::move(handler);
}

const TaskHandler* find_task_handler(const std::string& kind) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(kind);
  return it == registry().end() ? nullptr : &it->second;
}

int pool_worker_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint32_t index = argc >= 3 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
  char len4[4];
  if (!read_exact(kTaskFd, len4, 4)) return 3;
  const std::uint64_t kind_len = get_le(len4, 4);
  if (kind_len > 4096) return 3;
  std::string kind(kind_len, '\0');
  char len8[8];
  if (!read_exact(kTaskFd, kind.data(), kind.size()) || !read_exact(kTaskFd, len8, 8)) return 3;
  const std::uint64_t payload_len = get_le(len8, 8);
  std::string payload;
  try {
    payload.resize(payload_len);
  } catch (const std::exception&) {
    return 3;
  }
  if (!read_exact(kTaskFd, payload.data(), payload.size())) return 3;

  PipeSink sink(kProgressFd, index);
  bool ok = false;
  std::string out;
  if (const TaskHandler* handler = find_task_handler(kind)) {
    try {
      out = (*handler)(payload, sink);
      ok = true;
    } catch (const std::exception& e) {
      out = e.what();
    } catch (...) {
      out = "unknown error in worker process";
    }
  } else {
    out = "unknown worker task '" + kind + "'";
  }
  std::string frame;
  frame.push_back(ok ? 1 : 0);
  put_u64(frame, out.size());
  frame += out;
  const bool sent = write_all(kTaskFd, frame.data(), frame.size());
  ::close(kTaskFd);
  return sent ? 0 : 3;
}

PoolRun run_in_processes(const std::vector<PoolTask>& tasks, const PoolOptions& options, const PoolPoll& poll) {
  PoolRun run;
  run.outcomes.resize(tasks.size());
  if (tasks.empty()) return run;
  const std::string exe = options.executable.empty() ? self_executable() : options.executable;
  const int parallel = std::max(1, options.parallelism);

  int progress[2];
  if (::pipe2(progress, O_CLOEXEC) != 0) throw Error("cannot create the worker progress channel");
  ::fcntl(progress[0], F_SETFL, O_NONBLOCK);
  ::fcntl(progress[1], F_SETFL, O_NONBLOCK);

  // The environment and arguments are prepared before fork: the child may only call
  // async-signal-safe functions until exec.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TRV_POOL_WORKER=", 16) != 0) env_store.emplace_back(*e);
  }
  env_store.emplace_back(std::string(POOL_WORKER_ENV) + "=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t parent_pid = ::getpid();

  std::vector<Running> running;
  std::size_t next = 0;
  std::size_t finished = 0;
  std::string progress_buf;
  bool failed = false;

  auto start = [&](std::size_t index) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      run.outcomes[index] = {false, "cannot create a worker channel"};
      failed = true;
      ++finished;
      return;
    }
    std::string index_text = std::to_string(index);
    std::string arg0 = exe, arg1 = POOL_WORKER_ARG;
    char* argv[] = {arg0.data(), arg1.data(), index_text.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A worker must not outlive the job that started it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent_pid) ::_exit(127);
      // Move both ends out of the way first so neither target clobbers the other's source.
      const int task_fd = ::fcntl(sv[1], F_DUPFD, 10);
      const int progress_fd = ::fcntl(progress[1], F_DUPFD, 10);
      if (task_fd < 0 || progress_fd < 0) ::_exit(127);
      ::dup2(task_fd, kTaskFd);
      ::dup2(progress_fd, kProgressFd);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      run.outcomes[index] = {false, "cannot start a worker process"};
      failed = true;
      ++finished;
      return;
    }
    const PoolTask& task = tasks[index];
    std::string head;
    put_u32(head, static_cast<std::uint32_t>(task.kind.size()));
    head += task.kind;
    put_u64(head, task.payload.size());
    // A worker that dies before reading makes these writes fail; its exit is reported below.
    if (write_all(sv[0], head.data(), head.size())) write_all(sv[0], task.payload.data(), task.payload.size());
    ::shutdown(sv[0], SHUT_WR);
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    running.push_back(Running{static_cast<int>(index), pid, sv[0], {}});
  };

  auto drain_progress = [&] {
    char buf[8192];
    for (;;) {
      const ssize_t r = ::read(progress[0], buf, sizeof buf);
      if (r <= 0) break;
      progress_buf.append(buf, static_cast<std::size_t>(r));
    }
    std::size_t pos = 0;
    while (progress_buf.size() - pos >= 8) {
      const std::uint64_t n = get_le(progress_buf.data() + pos, 4);
      const auto index = static_cast<int>(get_le(progress_buf.data() + pos + 4, 4));
      if (progress_buf.size() - pos - 8 < n) break;
      if (!run.stopped && poll && !poll(index, std::string_view(progress_buf).substr(pos + 8, n))) run.stopped = true;
      pos += 8 + n;
    }
    progress_buf.erase(0, pos);
  };

  auto kill_all = [&](const char* reason) {
    for (auto& r : running) {
      ::kill(r.pid, SIGKILL);
      int status = 0;
      while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(r.sock);
      run.outcomes[r.task] = {false, reason};
    }
    running.clear();
  };

  auto poll_deadline = std::chrono::steady_clock::now() + options.poll;
  while (finished < tasks.size()) {
    while (!failed && !run.stopped && next < tasks.size() && static_cast<int>(running.size()) < parallel) start(next++);
    if (failed) break;
    if (running.empty()) {
      // Stopped before every task started: the rest never run.
      for (std::size_t i = next; i < tasks.size(); ++i) run.outcomes[i] = {false, "not started"};
      break;
    }
    std::vector<pollfd> fds;
    fds.push_back({progress[0], POLLIN, 0});
    for (auto& r : running) fds.push_back({r.sock, POLLIN, 0});
    const auto now = std::chrono::steady_clock::now();
    const int wait_ms = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(poll_deadline - now).count()));
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents) drain_progress();
    for (std::size_t k = 0; k < running.size();) {
      Running& r = running[k];
      bool closed = false;
      if (fds[k + 1].revents) {
        char buf[65536];
        for (;;) {
          const ssize_t got = ::read(r.sock, buf, sizeof buf);
          if (got > 0) {
            r.buffer.append(buf, static_cast<std::size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
          break;
        }
      }
      if (!closed) {
        ++k;
        continue;
      }
      int status = 0;
      while (::waitpid(r.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(r.sock);
      auto outcome = parse_result(r.buffer);
      if (!outcome) {
        outcome = PoolOutcome{false, "worker process ended unexpectedly (" + describe_status(status) + ")"};
      }
      if (!outcome->ok) failed = true;
      run.outcomes[r.task] = std::move(*outcome);
      ++finished;
      fds.erase(fds.begin() + static_cast<long>(k) + 1);
      running.erase(running.begin() + static_cast<long>(k));
    }
    if (std::chrono::steady_clock::now() >= poll_deadline) {
      drain_progress();
      if (!run.stopped && poll && !poll(-1, {})) run.stopped = true;
      poll_deadline = std::chrono::steady_clock::now() + options.poll;
    }
    if (failed) break;
    if (run.stopped && options.kill_running_on_stop) break;
  }
  if (failed || (run.stopped && options.kill_running_on_stop)) {
    kill_all(failed ? "stopped after another flight failed" : "stopped");
    for (std::size_t i = next; i < tasks.size(); ++i) run.outcomes[i] = {false, "not started"};
  }
  drain_progress();
  ::close(progress[0]);
  ::close(progress[1]);
  return run;
}

}  // namespace trv::pipeline
