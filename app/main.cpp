#include "app/cli.h"

int main(int argc, char** argv) {
  // A pool worker is recognised before anything else: reaching option parsing or the desktop
  // would make every worker open its own window and multiply the application.
  if (trv::app::is_pool_worker_launch(argc, argv)) return trv::app::run_pool_worker(argc, argv);
  trv::app::bind_missing_std_streams();

  const auto parsed = trv::app::parse_command_line(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  const auto& opts = *parsed.options;
  if (opts.selftest) return trv::app::run_selftest(opts);
  if (opts.process) return trv::app::run_process(opts);
  return trv::app::run_desktop(argc > 0 ? 1 : 0, argv);  // the desktop gets no arguments of its own
}
