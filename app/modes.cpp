// Modes whose subsystems have not joined this build yet say so plainly and fail.
#include <iostream>

#include "app/cli.h"

namespace trv::app {

namespace {
int unavailable(const char* what) {
  std::cerr << "trevana: " << what << " is not available in this build\n";
  return 3;
}
}  // namespace

int run_selftest(const CliOptions&) { return unavailable("--selftest"); }
int run_process(const CliOptions&) { return unavailable("--process"); }
int run_desktop(int, char**) { return unavailable("the desktop application"); }
int run_pool_worker(int, char**) { return unavailable("the pool worker"); }

}  // namespace trv::app
