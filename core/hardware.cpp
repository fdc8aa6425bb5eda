#include "core/hardware.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/utsname.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "core/log.h"

namespace trv {
namespace {

std::mutex g_mutex;
std::optional<HardwareInfo> g_cached;
std::atomic<int> g_probes{0};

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

void probe_system(HardwareInfo& info) {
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
}

double probe_memory_gb() {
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

HardwareInfo probe() {
  HardwareInfo info;
  probe_system(info);
  info.is_apple_silicon = info.system == "Darwin" && info.machine == "arm64";
  const unsigned logical = std::thread::hardware_concurrency();
  info.cpu_count = logical > 0 ? static_cast<int>(logical) : 4;
  std::optional<int> mac_physical;
#if defined(__APPLE__)
  if (auto n = sysctl_value<int32_t>("hw.physicalcpu")) mac_physical = *n;
#endif
  info.physical_cores = detail::physical_cores_for(info.system, info.cpu_count, mac_physical);
  info.total_mem_gb = probe_memory_gb();
  info.device = gpu::device().value_or(PLAIN_CPU_DEVICE);
  ++g_probes;
  logger("core.hardware")
      ->info("hardware: {} {} | {} cores ({} phys) | {:.0f} GB RAM | {}", info.system, info.machine,
             info.cpu_count, info.physical_cores, info.total_mem_gb, info.device);
  return info;
}

}  // namespace

int HardwareInfo::io_workers() const { return std::max(4, std::min(16, cpu_count + 2)); }

int HardwareInfo::gpu_batch() const {
  if (device == "mps") return 8;
  if (device == "cuda") return 32;
  return 16;
}

HardwareInfo detect(bool force) {
  std::lock_guard lock(g_mutex);
  if (force || !g_cached) g_cached = probe();
  return *g_cached;
}

int io_workers() { return detect().io_workers(); }
int gpu_batch() { return detect().gpu_batch(); }

namespace gpu {

std::optional<std::string> device() {
  // No GPU tensor backend is built into this program: blur scoring always takes the CPU path.
  static const bool logged = [] {
    logger("core.hardware")->info("no GPU backend; using the plain CPU image path");
    return true;
  }();
  (void)logged;
  return std::nullopt;
}

bool has_gpu() {
  const auto d = device();
  return d && (*d == "cuda" || *d == "mps");
}

}  // namespace gpu

namespace detail {

int physical_cores_for(const std::string& system, int logical, std::optional<int> mac_physical) {
  if (system == "Darwin") return mac_physical && *mac_physical > 0 ? *mac_physical : logical;
  return std::max(1, logical / 2);
}

int probe_count() { return g_probes.load(); }

}  // namespace detail

}  // namespace trv
