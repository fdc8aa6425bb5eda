// Linux forms of the platform interface (see the header for what a port must supply).
#include "core/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <vector>

#if defined(_WIN32)
// Only the functions that already carry their Windows form compile here (see the header).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <cstdint>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <sys/types.h>
#endif
extern char** environ;
#endif

#include "core/error.h"

namespace trv::platform {
namespace fs = std::filesystem;

namespace {

// Where a worker finds its two ends: fixed descriptors set up by the spawn.
constexpr int kTaskFd = 3;
constexpr int kProgressFd = 5;
// The process that started a worker, for the worker to die with it.
constexpr const char* kParentEnv = "TRV_WORKER_PARENT";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A path as UTF-8 text for messages (path::string() can throw on Windows for names outside
// the ANSI code page).
std::string display(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

constexpr double kBytesPerGiB = 1073741824.0;  // 2^30

#if defined(__APPLE__)
// A sysctl query by name; the library call answers at once, so no time-out is needed.
template <class T>
std::optional<T> sysctl_value(const char* name) {
  T value{};
  size_t size = sizeof(value);
  if (sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof(value)) return std::nullopt;
  return value;
}
#endif

}  // namespace

long long current_process_id() { return static_cast<long long>(::getpid()); }

fs::path executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(buf), ec);
  return ec ? fs::path(buf) : real;
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path{} : self;
#endif
}

SystemIdentity system_identity() {
  SystemIdentity info;
#if defined(_WIN32)
  info.system = "Windows";
  SYSTEM_INFO si;
  GetNativeSystemInfo(&si);
  switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: info.machine = "AMD64"; break;
    case PROCESSOR_ARCHITECTURE_ARM64: info.machine = "ARM64"; break;
    case PROCESSOR_ARCHITECTURE_INTEL: info.machine = "x86"; break;
    default: info.machine = ""; break;
  }
#else
  struct utsname u {};
  if (uname(&u) == 0) {
    info.system = u.sysname;
    info.machine = u.machine;
  }
#endif
  return info;
}

double total_memory_gib() {
#if defined(__APPLE__)
  if (auto bytes = sysctl_value<int64_t>("hw.memsize")) return static_cast<double>(*bytes) / kBytesPerGiB;
  return 0.0;
#elif defined(_WIN32)
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 0.0;
  return static_cast<double>(status.ullTotalPhys) / kBytesPerGiB;
#else
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) != 0) continue;
    std::istringstream fields(line.substr(9));
    double kib = 0.0;
    if (fields >> kib) return kib / 1048576.0;  // KiB / 2^20
    return 0.0;
  }
  return 0.0;
#endif
}

std::optional<int> physical_cpu_count() {
#if defined(__APPLE__)
  if (auto n = sysctl_value<int32_t>("hw.physicalcpu")) return *n;
#endif
  return std::nullopt;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

void bind_missing_std_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) continue;
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

bool is_writable_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  // The permission bits do not tell everything: a privileged process passes the check on a
  // read-only mount, and pseudo file systems (/proc, /sys) refuse new entries whatever they
  // say. Creating and removing an empty folder asks the file system itself.
  static std::atomic<unsigned long> counter{0};
  const fs::path probe = dir / (".trv-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  if (::mkdir(probe.c_str(), 0700) != 0) return false;
  ::rmdir(probe.c_str());
  return true;
}

bool move_no_replace(const fs::path& from, const fs::path& to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Some file systems do not know the flag (EINVAL); the hard link below is as safe.
#endif
  // A hard link fails when the name is taken, whatever the entry is; then the temporary name
  // goes. Some file systems (FAT) have no hard links.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  const int link_errno = errno;
  if (link_errno == EEXIST) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return false;
  // Last resort without any exclusive primitive: a plain rename right after the check.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  throw Error(fmt::format("{}: cannot move into place: {}", to.string(), errno_text(errno)));
}

std::optional<std::string> sync_file(const fs::path& path) {
#ifdef _WIN32
  const int fd = _wopen(path.c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return "cannot open " + display(path) + ": " + errno_text(errno);
  const int rc = _commit(fd);
  const int err = errno;
  _close(fd);
  if (rc != 0) return "cannot flush " + display(path) + ": " + errno_text(err);
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + display(path) + ": " + errno_text(errno);
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  // EINVAL: a special file or a file system that has nothing to flush.
  if (rc != 0 && err != EINVAL) return "cannot flush " + display(path) + ": " + errno_text(err);
#endif
  return std::nullopt;
}

void sync_folder(const fs::path& dir) {
#ifndef _WIN32
  // Windows makes a rename durable with the file itself; POSIX needs the folder flushed.
  const fs::path folder = dir.empty() ? fs::path(".") : dir;
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#else
  (void)dir;
#endif
}

std::string host_name() {
#ifdef _WIN32
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameW(buf, &n)) return {};
  return fs::path(std::wstring(buf, n)).string();
#else
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
#endif
}

std::string process_start_mark(long long pid) {
#if defined(__linux__)
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return {};
  // The command name in parentheses may hold blanks; the fields after its closing one are
  // fixed: state is field 3, the start time field 22.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int k = 3; k <= 22 && fields >> field; ++k) {
    if (k == 22) return field;
  }
  return {};
#else
  (void)pid;
  return {};
#endif
}

bool process_exists(long long pid) {
  if (pid <= 0) return false;
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
#else
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // someone else's process, alive
#endif
}

void copy_times_and_permissions(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, dst.c_str(), times, 0);
  (void)::chmod(dst.c_str(), st.st_mode & 07777);
}

fs::path home_folder() {
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
  const wchar_t* drive = _wgetenv(L"HOMEDRIVE");
  const wchar_t* path = _wgetenv(L"HOMEPATH");
  if (drive && path) return fs::path(std::wstring(drive) + path);
#else
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  // Services and some sandboxes run without HOME; the password database still knows.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return fs::path(result->pw_dir);
  }
#endif
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

std::optional<std::string> write_new_file_durably(const fs::path& tmp, std::string_view text) {
#ifdef _WIN32
  const int fd = _wopen(tmp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return "cannot create " + display(tmp) + ": " + errno_text(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - done, 1u << 20));
    const int n = _write(fd, text.data() + done, chunk);
    if (n <= 0) {
      const int err = errno;
      _close(fd);
      return "cannot write " + display(tmp) + ": " + errno_text(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (_commit(fd) != 0) {
    const int err = errno;
    _close(fd);
    return "cannot flush " + display(tmp) + ": " + errno_text(err);
  }
  if (_close(fd) != 0) return "cannot close " + display(tmp) + ": " + errno_text(errno);
#else
  const int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return "cannot create " + display(tmp) + ": " + errno_text(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return "cannot write " + display(tmp) + ": " + errno_text(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return "cannot flush " + display(tmp) + ": " + errno_text(err);
  }
  if (::close(fd) != 0) return "cannot close " + display(tmp) + ": " + errno_text(errno);
#endif
  return std::nullopt;
}

std::optional<std::string> replace_file_durably(const fs::path& tmp, const fs::path& file) {
#ifdef _WIN32
  // A reader that has the file open (a load on the pipeline thread) blocks the replacement
  // for a moment on Windows; a few short retries ride that out.
  DWORD err = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return std::nullopt;
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    Sleep(20);
  }
  return "cannot replace " + display(file) + ": error " + std::to_string(err);
#else
  if (::rename(tmp.c_str(), file.c_str()) != 0) return "cannot replace " + display(file) + ": " + errno_text(errno);
  // Make the rename itself durable; a failure here does not undo it.
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#endif
  return std::nullopt;
}

ProgressChannel open_progress_channel() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw Error("cannot create the worker progress channel: " + errno_text(errno));
  }
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  return {fds[0], fds[1]};
}

void close_progress_channel(ProgressChannel& channel) {
  close_handle(channel.read_end);
  close_handle(channel.write_end);
}

std::string resource_limit_hint(int err) {
  rlimit lim{};
  if (err == EMFILE && ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    return fmt::format(" (the open-file limit, ulimit -n, is {})", static_cast<unsigned long long>(lim.rlim_cur));
  }
  if (err == EAGAIN || err == ENOMEM) {
    std::string hint = " (not enough memory, or too many processes";
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      hint += fmt::format("; the memory limit, ulimit -v, is {} KiB", static_cast<unsigned long long>(lim.rlim_cur / 1024));
    }
    if (::getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && err == EAGAIN) {
      hint += fmt::format("; the process limit, ulimit -u, is {}", static_cast<unsigned long long>(lim.rlim_cur));
    }
    return hint + ")";
  }
  return {};
}

std::string describe_failure(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
      return fmt::format("not enough memory (the memory limit, ulimit -v, is {} KiB)",
                         static_cast<unsigned long long>(lim.rlim_cur / 1024));
    }
    return "not enough memory";
  }
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_condition c = se->code().default_error_condition();
    if (c.category() == std::generic_category()) {
      if (c.value() == EAGAIN || c.value() == ENOMEM) {
        return std::string("the system refused a new thread, process or memory: ") + e.what() +
               resource_limit_hint(c.value());
      }
      if (c.value() == EMFILE || c.value() == ENFILE) {
        return std::string("too many open files: ") + e.what() + resource_limit_hint(EMFILE);
      }
    }
  }
  return e.what();
}

std::optional<WorkerProcess> start_worker(const fs::path& executable, const std::vector<std::string>& args,
                                          const std::string& env_marker, const ProgressChannel& progress,
                                          std::string* error) {
  const std::string marker_name = env_marker.substr(0, env_marker.find('=') + 1);
  const std::string parent_name = std::string(kParentEnv) + "=";
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (!marker_name.empty() && std::strncmp(*e, marker_name.c_str(), marker_name.size()) == 0) continue;
    if (std::strncmp(*e, parent_name.c_str(), parent_name.size()) == 0) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back(env_marker);
  env_store.push_back(parent_name + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable.string();
  std::vector<std::string> arg_store{exe};
  arg_store.insert(arg_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : arg_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  auto failed = [&](const char* step, int err) -> std::optional<WorkerProcess> {
    if (error) *error = fmt::format("{}: {}{}", step, errno_text(err), resource_limit_hint(err));
    return std::nullopt;
  };
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return failed("cannot create its channel", errno);
  // Both ends the worker gets are first copied above the two fixed numbers (close-on-exec), so
  // putting one in place never clobbers the other's source.
  const int task_src = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  const int progress_src = task_src < 0 ? -1 : ::fcntl(progress.write_end, F_DUPFD_CLOEXEC, 10);
  if (task_src < 0 || progress_src < 0) {
    const int err = errno;
    for (int fd : {sv[0], sv[1], task_src}) {
      if (fd >= 0) ::close(fd);
    }
    return failed("cannot hand it its channels", err);
  }
  // posix_spawn, not fork: the caller has other threads (the desktop's, the sanitizer's), and a
  // forked copy of a threaded process may run nothing but async-signal-safe calls before exec,
  // which interposed libraries do not promise. The spawn also reports a failed exec itself.
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, task_src, kTaskFd);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, progress_src, kProgressFd);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(task_src);
  ::close(progress_src);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return failed(rc == EAGAIN || rc == ENOMEM ? "cannot create a process" : "cannot run the program", rc);
  }
  return WorkerProcess{static_cast<long long>(pid), sv[0]};
}

bool stay_with_parent() {
  // The parent is named by the environment it gave: a parent that died before this line ran
  // has left the worker to another process, and the check below sees it.
  const char* named = std::getenv(kParentEnv);
  if (!named) return true;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return std::to_string(::getppid()) == named;
}

WorkerEnds worker_ends() { return {kTaskFd, kProgressFd}; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

bool write_all(Handle h, std::string_view data) {
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    // send() on the socket stream: no SIGPIPE when the other side has gone.
    ssize_t w = ::send(h, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(h, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{h, POLLOUT, 0};
        (void)::poll(&pfd, 1, 100);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_exact(Handle h, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t r = ::read(h, data, size);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    size -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_frame(Handle h, std::string_view frame) {
  if (h < 0) return false;
  const ssize_t w = ::write(h, frame.data(), frame.size());
  return w == static_cast<ssize_t>(frame.size());
}

ReadNow read_available(Handle h, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(h, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {false};
    return {true};
  }
}

void end_writing(Handle h) { ::shutdown(h, SHUT_WR); }

void set_non_blocking(Handle h) {
  const int flags = ::fcntl(h, F_GETFL);
  if (flags >= 0) ::fcntl(h, F_SETFL, flags | O_NONBLOCK);
}

void close_handle(Handle& h) {
  if (h >= 0) ::close(h);
  h = NO_HANDLE;
}

WaitResult wait_readable(const std::vector<Handle>& handles, std::chrono::milliseconds timeout) {
  WaitResult out;
  out.ready.assign(handles.size(), false);
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (Handle h : handles) fds.push_back({h, POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout.count())));
  if (n < 0) {
    if (errno != EINTR) out.error = errno_text(errno);
    return out;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) out.ready[i] = fds[i].revents != 0;
  return out;
}

namespace {

std::string describe_status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "unknown status";
}

}  // namespace

std::string reap(WorkerProcess& worker) {
  if (worker.id <= 0) return "unknown status";
  int status = 0;
  pid_t r = -1;
  while ((r = ::waitpid(static_cast<pid_t>(worker.id), &status, 0)) < 0 && errno == EINTR) {
  }
  worker.id = -1;
  return r < 0 ? "unknown status" : describe_status(status);
}

std::string kill_and_reap(WorkerProcess& worker) {
  if (worker.id > 0) ::kill(static_cast<pid_t>(worker.id), SIGKILL);
  return reap(worker);
}

}  // namespace trv::platform
