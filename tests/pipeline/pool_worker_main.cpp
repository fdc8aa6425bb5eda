// A stand-in executable for the process-pool tests: registers a few task kinds and behaves
// like the real program's worker launch.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "pipeline/process_pool.h"

using namespace trv::pipeline;

int main(int argc, char** argv) {
  register_task_handler("echo", [](const std::string& payload, ProgressSink& progress) {
    progress.put("half");
    return "echo:" + payload;
  });
  // A solver reporting every epoch: 300 items over about 0.3 s.
  register_task_handler("chatty", [](const std::string&, ProgressSink& progress) {
    for (int i = 0; i < 300; ++i) {
      progress.put("item");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string("done");
  });
  register_task_handler("fail", [](const std::string& payload, ProgressSink&) -> std::string {
    throw std::runtime_error("failed on " + payload);
  });
  register_task_handler("crash", [](const std::string&, ProgressSink&) -> std::string { std::abort(); });
  register_task_handler("sleep", [](const std::string& payload, ProgressSink& progress) {
    progress.put("pid:" + std::to_string(::getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(payload)));
    return std::string("slept");
  });
  if (argc >= 2 && std::string(argv[1]) == POOL_WORKER_ARG && std::getenv(POOL_WORKER_ENV)) {
    return pool_worker_main(argc, argv);
  }
  return 64;  // never started without the marker
}
