// A snapshot of the machine (system, cores, memory, image compute device) and the thread-pool
// and batch sizes derived from it. Every recommendation is a hint callers may clamp.
#pragma once

#include <optional>
#include <string>

namespace trv {

// The device token of the plain CPU image path, used when no GPU compute backend is present.
// It differs from "cpu", which names a loaded backend that runs on the CPU.
inline constexpr const char* PLAIN_CPU_DEVICE = "cpu-plain";

struct HardwareInfo {
  std::string system;            // "Darwin", "Windows", "Linux", ...
  std::string machine;           // processor architecture as the system reports it (x86_64, arm64)
  bool is_apple_silicon = false; // macOS on arm64
  int cpu_count = 4;             // logical CPUs; 4 when unknown
  int physical_cores = 2;        // macOS: hw.physicalcpu; elsewhere max(1, cpu_count / 2)
  double total_mem_gb = 0.0;     // physical memory (GiB, 2^30 bytes); 0.0 when unknown
  std::string device = PLAIN_CPU_DEVICE;  // "cuda", "mps", "cpu" or PLAIN_CPU_DEVICE

  bool is_mac() const { return system == "Darwin"; }
  bool has_gpu() const { return device == "mps" || device == "cuda"; }
  // Threads for I/O-bound work (JPEG decoding, file copies): max(4, min(16, cpu_count + 2)).
  int io_workers() const;
  // Images per GPU batch: small on unified-memory Apple GPUs (8), 32 on CUDA, 16 otherwise.
  int gpu_batch() const;
};

// The cached snapshot: probed on the first call, or again when `force` is set. Each probe logs
// one "hardware: ..." line. Thread-safe.
HardwareInfo detect(bool force = false);

// Recommendations of the cached snapshot.
int io_workers();
int gpu_batch();

namespace gpu {
// The GPU compute backend's device ("cuda", "mps", "cpu"), absent when no backend is loaded.
// This build ships no GPU backend, so it is always absent and the plain CPU path is used.
std::optional<std::string> device();
// True for "cuda" and "mps" only: a backend running on the CPU is no GPU.
bool has_gpu();
}  // namespace gpu

namespace detail {
// Physical cores from the logical count: macOS takes the system's own answer when it has one.
int physical_cores_for(const std::string& system, int logical, std::optional<int> mac_physical);
// Number of probes run so far (for tests of the cache).
int probe_count();
}  // namespace detail

}  // namespace trv
