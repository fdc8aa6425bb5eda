// Processor time of the finished child processes of this process, s: what an external solver
// run through std::system costs, comparable with the CPU column of the in-process benchmarks
// on a loaded machine, where wall-clock times mislead.
#pragma once

#include <sys/resource.h>

namespace trv::bench {

inline double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

}  // namespace trv::bench
