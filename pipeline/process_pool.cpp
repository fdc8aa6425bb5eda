/*
 * Hands tasks to child processes and collects their results, with the parent and child sides of
 * the exchange in one place. The parent loop starts workers up to the limit, waits on the shared
 * progress channel and the workers' streams together, and stores outcomes by task index. In the
 * child, pool_worker_main reads one task, runs the handler registered for its kind and writes back
 * one result frame, so handlers must be registered in the child before that lookup. Workers still
 * running when the loop ends early are killed before the progress channel is closed.
 */
#include "pipeline/process_pool.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/error.h"
#include "core/log.h"
#include "core/platform.h"

namespace trv::pipeline {
namespace {

constexpr std::size_t kMaxProgressFrame = 3584;  // below platform::ATOMIC_WRITE_BYTES
static_assert(kMaxProgressFrame <= platform::ATOMIC_WRITE_BYTES);

// A function-local static is built on first use, so static initialisers in other source files can
// register handlers whatever order they run in.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, TaskHandler>& registry() {
  static std::map<std::string, TaskHandler> r;
  return r;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Each byte goes through unsigned char first; a plain signed char of 0x80 or more would
// sign-extend and set all the higher bits. Bytes 2c 01 00 00 give 0x2c + (0x01 << 8) = 300.
std::uint64_t get_le(const char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

class PipeSink final : public ProgressSink {
 public:
  PipeSink(platform::Handle channel, std::uint32_t index) : channel_(channel), index_(index) {}
  void put(std::string_view bytes) override {
    // The 8 bytes are the length and index header, so a payload of 3576 bytes still fits and one
    // of 3577 is dropped.
    if (channel_ == platform::NO_HANDLE || bytes.size() + 8 > kMaxProgressFrame) return;
    // The caller reads the channel every 0.2 s: items closer than that in time would only cost
    // the solver a system call and the caller a wake-up each (one per epoch adds up to a
    // quarter of a flight's solving time).
    const auto now = std::chrono::steady_clock::now();
    // An item inside the gap is discarded, not queued, so the last item a task puts may never
    // arrive; completion has to be read from the result frame.
    if (sent_any_ && now - last_sent_ < kMinProgressGap) return;
    sent_any_ = true;
    last_sent_ = now;
    // Header and payload go out in a single write, which keeps frames from different workers whole
    // on the shared channel.
    std::string frame;
    frame.reserve(bytes.size() + 8);
    put_u32(frame, static_cast<std::uint32_t>(bytes.size()));
    put_u32(frame, index_);
    frame.append(bytes);
    // Non-blocking: a full or closed channel drops the item.
    (void)platform::write_frame(channel_, frame);
  }

 private:
  static constexpr std::chrono::milliseconds kMinProgressGap{50};
  platform::Handle channel_;
  std::uint32_t index_;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_sent_{};
};

struct Running {
  int task = -1;
  platform::WorkerProcess process;
  std::string buffer;
};

// Parses a complete result frame from a worker's buffer.
std::optional<PoolOutcome> parse_result(const std::string& buf) {
  // Nine bytes are the ok flag plus the u64 length.
  if (buf.size() < 9) return std::nullopt;
  const std::uint64_t n = get_le(buf.data() + 1, 8);
  // Subtracting from the size avoids the overflow that 9 + n could have with a corrupt length.
  // With n = 5, a 14-byte buffer is complete, while a 12-byte one leaves 3 and yields no result.
  if (buf.size() - 9 < n) return std::nullopt;
  return PoolOutcome{buf[0] == 1, buf.substr(9, n)};
}

std::string self_executable() {
  const auto path = platform::executable_path();
  if (path.empty()) throw Error("cannot locate the program's own executable for worker processes");
  return path.string();
}

}  // namespace

void register_task_handler(const std::string& kind, TaskHandler handler) {
  std::lock_guard lock(registry_mutex());
  registry()[kind] = std::move(handler);
}

// The pointer is used after the lock is released. Map nodes stay put when other kinds are added,
// but registering the same kind again replaces the function behind it, so register before tasks
// run.
const TaskHandler* find_task_handler(const std::string& kind) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(kind);
  return it == registry().end() ? nullptr : &it->second;
}

// Exit status 0 means only that the result frame was written, even if it carries an error; 3 means
// that the set-up or the exchange with the parent failed.
int pool_worker_main(int argc, char** argv) {
  if (!platform::stay_with_parent()) return 3;
  platform::ignore_broken_pipe();
  const platform::WorkerEnds ends = platform::worker_ends();
  const std::uint32_t index = argc >= 3 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
  char len4[4];
  if (!platform::read_exact(ends.task, len4, 4)) return 3;
  const std::uint64_t kind_len = get_le(len4, 4);
  if (kind_len > 4096) return 3;
  std::string kind(kind_len, '\0');
  char len8[8];
  if (!platform::read_exact(ends.task, kind.data(), kind.size()) || !platform::read_exact(ends.task, len8, 8)) return 3;
  const std::uint64_t payload_len = get_le(len8, 8);
  std::string payload;
  // The length comes from the stream, so the allocation itself may throw; that ends the worker
  // with status 3 and no result frame.
  try {
    payload.resize(payload_len);
  } catch (const std::exception&) {
    return 3;
  }
  if (!platform::read_exact(ends.task, payload.data(), payload.size())) return 3;

  PipeSink sink(ends.progress, index);
  bool ok = false;
  std::string out;
  if (const TaskHandler* handler = find_task_handler(kind)) {
    try {
      out = (*handler)(payload, sink);
      ok = true;
    } catch (const std::exception& e) {
      out = e.what();
    } catch (...) {
      out = "unknown error in worker process";
    }
  } else {
    out = "unknown worker task '" + kind + "'";
  }
  std::string frame;
  frame.push_back(ok ? 1 : 0);
  put_u64(frame, out.size());
  frame += out;
  const bool sent = platform::write_all(ends.task, frame);
  platform::Handle task = ends.task;
  platform::close_handle(task);
  return sent ? 0 : 3;
}

PoolRun run_in_processes(const std::vector<PoolTask>& tasks, const PoolOptions& options, const PoolPoll& poll) {
  PoolRun run;
  run.outcomes.resize(tasks.size());
  if (tasks.empty()) return run;
  const std::string exe = options.executable.empty() ? self_executable() : options.executable;
  const int parallel = std::max(1, options.parallelism);

  platform::ProgressChannel progress = platform::open_progress_channel();
  const std::string marker = std::string(POOL_WORKER_ENV) + "=1";

  std::vector<Running> running;
  std::size_t next = 0;
  std::size_t finished = 0;
  std::string progress_buf;
  bool failed = false;

  // With keep_going a failed task does not set `failed`, unless run.error is already filled. That
  // is why start() sets run.error before calling this: being unable to launch a worker ends the
  // run in either mode.
  auto fail = [&](std::size_t index, PoolOutcome outcome) {
    run.outcomes[index] = std::move(outcome);
    if (!run.first_failure) run.first_failure = index;
    if (!options.keep_going || !run.error.empty()) failed = true;
    ++finished;
  };

  auto start = [&](std::size_t index) {
    std::string why;
    auto worker = platform::start_worker(exe, {POOL_WORKER_ARG, std::to_string(index)}, marker, progress, &why);
    if (!worker) {
      run.error = "cannot start a worker process" + (why.empty() ? std::string() : ": " + why);
      fail(index, {false, run.error});
      return;
    }
    const PoolTask& task = tasks[index];
    std::string head;
    put_u32(head, static_cast<std::uint32_t>(task.kind.size()));
    head += task.kind;
    put_u64(head, task.payload.size());
    // A worker that dies before reading makes these writes fail; its exit is reported below.
    if (platform::write_all(worker->stream, head)) platform::write_all(worker->stream, task.payload);
    // Only the sending direction ends here; the result comes back on the same stream. Non-blocking
    // mode follows the writes, so that the payload goes out whole and later reads cannot stall the
    // loop.
    platform::end_writing(worker->stream);
    platform::set_non_blocking(worker->stream);
    running.push_back(Running{static_cast<int>(index), *worker, {}});
  };

  auto drain_progress = [&] {
    (void)platform::read_available(progress.read_end, progress_buf);
    std::size_t pos = 0;
    // Handles several frames per read and keeps a partial one for the next. With 30 bytes buffered
    // and a first length of 10, 18 are consumed; if the next length is 6, only 4 of its payload
    // bytes are there, so 12 bytes stay.
    while (progress_buf.size() - pos >= 8) {
      const std::uint64_t n = get_le(progress_buf.data() + pos, 4);
      const auto index = static_cast<int>(get_le(progress_buf.data() + pos + 4, 4));
      if (progress_buf.size() - pos - 8 < n) break;
      // Once stopped, frames are still consumed but the callback is not called again.
      if (!run.stopped && poll && !poll(index, std::string_view(progress_buf).substr(pos + 8, n))) run.stopped = true;
      pos += 8 + n;
    }
    progress_buf.erase(0, pos);
  };

  // Stops every running worker; `why` becomes their outcome.
  auto kill_all = [&](const std::string& why) {
    for (auto& r : running) {
      platform::kill_and_reap(r.process);
      platform::close_handle(r.process.stream);
      run.outcomes[r.task] = {false, why};
    }
    running.clear();
  };

  auto poll_deadline = std::chrono::steady_clock::now() + options.poll;
  while (finished < tasks.size()) {
    while (!failed && !run.stopped && next < tasks.size() && static_cast<int>(running.size()) < parallel) start(next++);
    if (failed) break;
    if (running.empty()) {
      // Stopped before every task started: the rest never run.
      for (std::size_t i = next; i < tasks.size(); ++i) run.outcomes[i] = {false, "not started"};
      break;
    }
    // Slot 0 is the progress channel and slot k + 1 belongs to running[k]; the loop over the
    // workers below relies on this order.
    std::vector<platform::Handle> handles{progress.read_end};
    for (const auto& r : running) handles.push_back(r.process.stream);
    const auto now = std::chrono::steady_clock::now();
    // This is negative once the deadline has passed, hence the clamp to zero in the wait.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(poll_deadline - now);
    const platform::WaitResult ready = platform::wait_readable(handles, std::max(wait, std::chrono::milliseconds(0)));
    if (!ready.error.empty()) {
      // Without a working wait the workers can be neither heard nor left running.
      run.error = "waiting for the worker processes failed: " + ready.error;
      failed = true;
      break;
    }
    if (ready.ready[0]) drain_progress();
    // `h` follows the handle list, which keeps its size, while `k` stays put after an erase. If
    // the second of three workers ends at k = 1, h = 2, the third is next at k = 1, h = 3.
    for (std::size_t k = 0, h = 1; k < running.size(); ++h) {
      Running& r = running[k];
      // A worker counts as finished when its stream ends, not when a full frame has arrived; until
      // then the bytes collect in its buffer.
      const bool ended = ready.ready[h] && platform::read_available(r.process.stream, r.buffer).ended;
      if (!ended) {
        ++k;
        continue;
      }
      const std::string status = platform::reap(r.process);
      platform::close_handle(r.process.stream);
      auto outcome = parse_result(r.buffer);
      if (!outcome) outcome = PoolOutcome{false, "worker process ended unexpectedly (" + status + ")"};
      // Copied because `r` refers to the element that the erase removes.
      const int task = r.task;
      running.erase(running.begin() + static_cast<long>(k));
      if (outcome->ok) {
        run.outcomes[static_cast<std::size_t>(task)] = std::move(*outcome);
        ++finished;
      } else {
        fail(static_cast<std::size_t>(task), std::move(*outcome));
      }
    }
    if (std::chrono::steady_clock::now() >= poll_deadline) {
      drain_progress();
      if (!run.stopped && poll && !poll(-1, {})) run.stopped = true;
      poll_deadline = std::chrono::steady_clock::now() + options.poll;
    }
    // Checked only after the pass over all workers, so results that arrived in the same round as a
    // failure are kept.
    if (failed) break;
    if (run.stopped && options.kill_running_on_stop) break;
  }
  if (failed || (run.stopped && options.kill_running_on_stop)) {
    std::string why = failed ? "stopped after another flight failed" : "stopped";
    // A pool error takes precedence over both other reasons in the outcome text.
    if (!run.error.empty()) why = "stopped: " + run.error;
    kill_all(why);
    for (std::size_t i = next; i < tasks.size(); ++i) run.outcomes[i] = {false, "not started"};
  }
  // Picks up items written just before the workers ended, so the callback can still run, and still
  // set `stopped`, after the last outcome is stored.
  drain_progress();
  platform::close_progress_channel(progress);
  return run;
}

}  // namespace trv::pipeline
