/*
 * Probes the machine, keeps the result under a mutex and derives pool and batch sizes from it. The
 * free io_workers and gpu_batch functions go through detect, so either of them may trigger the
 * first probe.
 */
#include "core/hardware.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/platform.h"

namespace trv {
namespace {

std::mutex g_mutex;
std::optional<HardwareInfo> g_cached;
std::atomic<int> g_probes{0};

HardwareInfo probe() {
  HardwareInfo info;
  const platform::SystemIdentity id = platform::system_identity();
  info.system = id.system;
  info.machine = id.machine;
  info.is_apple_silicon = info.system == "Darwin" && info.machine == "arm64";
  const unsigned logical = std::thread::hardware_concurrency();
  // The standard library may return 0 when it cannot tell the count.
  info.cpu_count = logical > 0 ? static_cast<int>(logical) : 4;
  info.physical_cores = detail::physical_cores_for(info.system, info.cpu_count, platform::physical_cpu_count());
  info.total_mem_gb = platform::total_memory_gib();
  info.device = gpu::device().value_or(PLAIN_CPU_DEVICE);
  ++g_probes;
  logger("core.hardware")
      ->info("hardware: {} {} | {} cores ({} phys) | {:.0f} GB RAM | {}", info.system, info.machine,
             info.cpu_count, info.physical_cores, info.total_mem_gb, info.device);
  return info;
}

}  // namespace

// 2 CPUs give 4 threads, 8 give 10 and 32 give 16.
int HardwareInfo::io_workers() const { return std::max(4, std::min(16, cpu_count + 2)); }

int HardwareInfo::gpu_batch() const {
  if (device == "mps") return 8;
  if (device == "cuda") return 32;
  return 16;
}

HardwareInfo detect(bool force) {
  std::lock_guard lock(g_mutex);
  // The lock is held through the probe, so concurrent first callers share one result. probe must
  // therefore not call detect, which would lock the same mutex again.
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

// Outside macOS two logical CPUs per core are assumed: 12 give 6, and 1 gives 1 rather than 0. A
// missing or zero macOS answer falls back to the logical count.
int physical_cores_for(const std::string& system, int logical, std::optional<int> mac_physical) {
  if (system == "Darwin") return mac_physical && *mac_physical > 0 ? *mac_physical : logical;
  return std::max(1, logical / 2);
}

int probe_count() { return g_probes.load(); }

}  // namespace detail

}  // namespace trv
