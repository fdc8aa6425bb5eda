// Runs tasks in worker processes: the same executable relaunched with a hidden first argument
// and an environment marker, so a worker never reaches option parsing or the desktop.
//
// Protocol (all little-endian, one task per worker process; the channels themselves come from
// core/platform.h):
//   parent -> worker, task stream:      u32 kind length, kind, u64 payload length, payload
//   worker -> parent, same stream:      u8 ok, u64 length, bytes (result, or the error text)
//   worker -> parent, progress channel (shared by every worker): frames of
//       u32 length, u32 task index, bytes; each frame is smaller than the channel's atomic
//       write size so writes from several workers never interleave. A full channel drops the
//       item: progress is best effort.
// A worker that dies, is killed or ends without a complete result becomes that task's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trv::pipeline {

inline constexpr const char* POOL_WORKER_ARG = "--trv-pool-worker";
inline constexpr const char* POOL_WORKER_ENV = "TRV_POOL_WORKER";

// The worker side's channel for progress items; never blocks.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Small payloads only (< 3.5 KiB); larger ones are dropped.
  virtual void put(std::string_view bytes) = 0;
};

// A task handler turns a payload into a result; throwing reports the exception text as error.
using TaskHandler = std::function<std::string(const std::string& payload, ProgressSink& progress)>;

// Handlers are registered by kind in every process (static registration at start-up).
void register_task_handler(const std::string& kind, TaskHandler handler);
const TaskHandler* find_task_handler(const std::string& kind);

// Entry of a worker process launched by the pool; returns the process exit status.
int pool_worker_main(int argc, char** argv);

struct PoolTask {
  std::string kind;
  std::string payload;
};

struct PoolOutcome {
  bool ok = false;
  std::string bytes;  // result, or the error text when !ok
};

struct PoolOptions {
  int parallelism = 1;                       // at most this many worker processes at once
  std::string executable;                    // empty: this process's own executable
  std::chrono::milliseconds poll{200};       // progress polling period
  // A stop also kills the running workers (a user's cancel must not wait for a long solve;
  // workers only compute, so killing one loses nothing but its own result).
  bool kill_running_on_stop = false;
  // A failed task only fails itself: the others are started and run to their end (flights are
  // independent; one bad input must not cost the others their results). Without it the first
  // failure stops the run.
  bool keep_going = false;
};

// Called on the calling thread for every progress item (task index, bytes) and after every
// poll period (index -1, empty) so the caller can report and check cancellation. Returning
// false asks the pool to stop: tasks not yet started are not started, running ones finish
// (or, with `kill_running_on_stop`, are killed and reaped at once, their outcome "stopped").
using PoolPoll = std::function<bool(int task_index, std::string_view bytes)>;

struct PoolRun {
  std::vector<PoolOutcome> outcomes;  // in submission order
  bool stopped = false;               // the poll callback asked to stop
  // The task whose failure ended the run (the first to fail in time, not in submission
  // order): the others were stopped because of it.
  std::optional<std::size_t> first_failure;
  // Set when the pool itself failed (waiting on the workers, creating a channel or a
  // process); every running worker was then stopped and reaped.
  std::string error;
};

// Runs every task, at most `parallelism` at once. When a task fails (error result, crash,
// kill) or the pool itself fails, the remaining workers are killed and reaped at once, so a
// failed job ends within a poll period and leaves no orphans; the failed task is named in
// `first_failure` and the outcomes of those stopped or never run are marked failed.
PoolRun run_in_processes(const std::vector<PoolTask>& tasks, const PoolOptions& options,
                         const PoolPoll& poll);

}  // namespace trv::pipeline
