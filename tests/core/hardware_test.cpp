/*
 * Checks how worker and batch sizes follow from core count and device name, how physical cores are
 * estimated, and how machine detection is cached. The first two tests use fixed inputs, while the
 * last probes the real machine and captures its log output. That test needs a build without a GPU
 * backend, since it expects the plain-CPU device.
 */
#include <gtest/gtest.h>

#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "core/hardware.h"
#include "core/log.h"

namespace trv {
namespace {

TEST(Hardware, Recommendations) {
  struct Case {
    const char* name;
    int cpu_count;
    const char* device;
    int io_workers;
    int gpu_batch;
  };
  // Workers are cores plus two within limits: 8 gives 10, while 32 would give 34 and is held at
  // 16.
  const Case cases[] = {
      {"two cores floor at four", 2, PLAIN_CPU_DEVICE, 4, 16},
      {"eight cores plus two", 8, PLAIN_CPU_DEVICE, 10, 16},
      {"thirty-two cores capped", 32, "cuda", 16, 32},
      {"apple gpu small batches", 8, "mps", 10, 8},
      {"cpu backend is no gpu", 8, "cpu", 10, 16},
  };
  for (const auto& c : cases) {
    HardwareInfo h;
    h.cpu_count = c.cpu_count;
    h.device = c.device;
    EXPECT_EQ(h.io_workers(), c.io_workers) << c.name;
    EXPECT_EQ(h.gpu_batch(), c.gpu_batch) << c.name;
    EXPECT_EQ(h.has_gpu(), std::string(c.device) == "cuda" || std::string(c.device) == "mps") << c.name;
  }
}

TEST(Hardware, PhysicalCores) {
  // Without a queried value, 16 logical cores count as 8 physical; a single core stays 1, where
  // integer halving would give 0.
  EXPECT_EQ(detail::physical_cores_for("Linux", 16, std::nullopt), 8);
  EXPECT_EQ(detail::physical_cores_for("Windows", 1, std::nullopt), 1);
  EXPECT_EQ(detail::physical_cores_for("Darwin", 10, 8), 8);
  EXPECT_EQ(detail::physical_cores_for("Darwin", 10, std::nullopt), 10);  // query failed
}

TEST(Hardware, DetectCachesAndLogsEachProbe) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  auto log = logger("core.hardware");
  log->sinks().push_back(sink);

  const HardwareInfo first = detect(true);
  // Read after the forced probe, so the checks compare differences and hold even if something
  // probed earlier.
  const int probes = detail::probe_count();
  const HardwareInfo again = detect();
  EXPECT_EQ(detail::probe_count(), probes);  // cached, no probe
  EXPECT_EQ(again.cpu_count, first.cpu_count);
  EXPECT_EQ(again.machine, first.machine);
  detect(true);
  EXPECT_EQ(detail::probe_count(), probes + 1);
  // The logger is shared and outlives this test, but the sink writes to the local stream, so it
  // must come off before that stream is destroyed.
  log->sinks().pop_back();

  // Without a GPU backend the device is the plain-CPU token and nothing counts as a GPU.
  EXPECT_EQ(first.device, PLAIN_CPU_DEVICE);
  EXPECT_FALSE(gpu::device().has_value());
  EXPECT_FALSE(gpu::has_gpu());
  EXPECT_EQ(gpu_batch(), 16);
  EXPECT_EQ(io_workers(), first.io_workers());
  EXPECT_GE(first.cpu_count, 1);
  EXPECT_GE(first.physical_cores, 1);
#if defined(__linux__)
  EXPECT_EQ(first.system, "Linux");
  EXPECT_GT(first.total_mem_gb, 0.0);
#endif

  const std::regex line(R"(hardware: \S+ \S+ \| \d+ cores \(\d+ phys\) \| \d+ GB RAM \| cpu-plain)");
  std::istringstream lines(out.str());
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    if (l.rfind("hardware:", 0) != 0) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  EXPECT_EQ(n, 2);  // one line per probe
}

}  // namespace
}  // namespace trv
