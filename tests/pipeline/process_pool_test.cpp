/*
 * Runs batches of tasks through `run_in_processes`, which hands them to child processes of a
 * separate worker executable, and checks the outcomes, the stop and failure handling, and the
 * cleanup. Progress reaches the callback as a task index and bytes, with a negative index for
 * calls that belong to no task; returning false asks the run to stop. Long sleeps paired with
 * short time limits tell a worker that was ended from one that was waited for. Many cases finish
 * by scanning `/proc` for leftover children, so each must reap whatever it starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pipeline/process_pool.h"

namespace trv::pipeline {
namespace {

PoolOptions options(int parallel) {
  PoolOptions o;
  o.parallelism = parallel;
  // The macro must come from the build and name a program that registers the task kinds used
  // below: echo, chatty, fail, crash and sleep.
  o.executable = TRV_POOL_TEST_WORKER;
  o.poll = std::chrono::milliseconds(50);
  return o;
}

// No child of this test process may be left behind.
bool has_children() {
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only all-digit entries are processes; the rest of `/proc` is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state, ppid;
    // The parent's pid is the fourth field of `stat`. An exited child that was not reaped keeps
    // its entry and so still counts, while a process that vanishes during the scan just fails to
    // read.
    if (stat >> pid >> comm >> state >> ppid && ppid == self) return true;
  }
  return false;
}

TEST(ProcessPool, ResultsInSubmissionOrderWithProgress) {
  std::vector<PoolTask> tasks;
  // Task 2 carries 1 MiB of 'c' and the others three letters each ("aaa", "bbb"), so a large
  // payload has to survive the trip both ways.
  for (int i = 0; i < 5; ++i) tasks.push_back({"echo", std::string(i == 2 ? 1 << 20 : 3, 'a' + i)});
  int progress_items = 0;
  const auto run = run_in_processes(tasks, options(2), [&](int index, std::string_view bytes) {
    // Calls with a negative index would spoil the exact count: echo reports "half" once, so five
    // tasks give five items.
    if (index >= 0) {
      EXPECT_EQ(bytes, "half");
      ++progress_items;
    }
    return true;
  });
  ASSERT_EQ(run.outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(run.outcomes[i].ok) << run.outcomes[i].bytes;
    EXPECT_EQ(run.outcomes[i].bytes, "echo:" + tasks[i].payload);
  }
  EXPECT_EQ(progress_items, 5);
  EXPECT_FALSE(run.stopped);
  EXPECT_FALSE(has_children());
}

// Progress closer together than the caller can show is thinned in the worker, so reporting
// every epoch costs neither side a system call per item; the first item always arrives.
TEST(ProcessPool, ChattyProgressIsThinned) {
  int items = 0;
  const auto run = run_in_processes({{"chatty", ""}}, options(1), [&](int index, std::string_view) {
    if (index >= 0) ++items;
    return true;
  });
  ASSERT_TRUE(run.outcomes.at(0).ok) << run.outcomes[0].bytes;
  EXPECT_GE(items, 1);
  // The worker puts 300 items about 1 ms apart, so at most one in ten may arrive.
  EXPECT_LE(items, 30);
}

TEST(ProcessPool, FailuresBecomeErrors) {
  struct Case { const char* name; const char* kind; const char* want; };
  const Case cases[] = {
      {"exception text travels back", "fail", "failed on x"},
      {"a crash is reported, not hung on", "crash", "worker process ended unexpectedly (killed by signal 6)"},
      {"unknown kind", "nope", "unknown worker task 'nope'"},
  };
  for (const auto& c : cases) {
    // A null callback is allowed: the run then simply reports no progress.
    const auto run = run_in_processes({{c.kind, "x"}}, options(1), nullptr);
    ASSERT_EQ(run.outcomes.size(), 1u) << c.name;
    EXPECT_FALSE(run.outcomes[0].ok) << c.name;
    // `bytes` holds the result of a task that succeeded and the error text of one that failed.
    EXPECT_EQ(run.outcomes[0].bytes, c.want) << c.name;
  }
  EXPECT_FALSE(has_children());
}

TEST(ProcessPool, KilledWorkerEndsTheRunQuicklyWithoutOrphans) {
  const auto t0 = std::chrono::steady_clock::now();
  bool killed = false;
  const auto run = run_in_processes({{"sleep", "30000"}, {"sleep", "30000"}}, options(2),
                                    [&](int index, std::string_view bytes) {
                                      // The sleep handler reports its pid before it sleeps, so
                                      // "pid:1234" yields 1234 while that worker is still running.
                                      // The flag limits this to one signal.
                                      if (index == 0 && bytes.substr(0, 4) == "pid:" && !killed) {
                                        ::kill(std::stoi(std::string(bytes.substr(4))), SIGKILL);
                                        killed = true;
                                      }
                                      return true;
                                    });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(killed);
  // Far below the 30 s sleep, so the second worker must have been stopped, not waited for.
  EXPECT_LT(seconds, 5.0);
  EXPECT_FALSE(run.outcomes[0].ok);
  EXPECT_NE(run.outcomes[0].bytes.find("killed by signal 9"), std::string::npos) << run.outcomes[0].bytes;
  EXPECT_FALSE(run.outcomes[1].ok);
  EXPECT_FALSE(has_children());
}

TEST(ProcessPool, StopLetsRunningTasksFinishAndStartsNoMore) {
  const auto run = run_in_processes({{"sleep", "300"}, {"sleep", "300"}, {"sleep", "300"}}, options(1),
                                    [](int, std::string_view) { return false; });
  EXPECT_TRUE(run.stopped);
  // With one worker and no kill on stop, the task already running completes its 300 ms; the two
  // behind it never succeed.
  EXPECT_TRUE(run.outcomes[0].ok);
  EXPECT_FALSE(run.outcomes[1].ok);
  EXPECT_FALSE(run.outcomes[2].ok);
  EXPECT_FALSE(has_children());
}

// The task that fails while another is still running is the one named: the other was only
// stopped because of it, whatever the submission order.
TEST(ProcessPool, FirstFailureInTimeIsNamed) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = run_in_processes({{"sleep", "30000"}, {"fail", "B"}}, options(2), nullptr);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  ASSERT_TRUE(run.first_failure.has_value());
  EXPECT_EQ(*run.first_failure, 1u);
  EXPECT_EQ(run.outcomes[1].bytes, "failed on B");
  EXPECT_FALSE(run.outcomes[0].ok);
  EXPECT_EQ(run.outcomes[0].bytes, "stopped after another flight failed");
  // `error` is for a failure of the pool itself; a failing task leaves it empty.
  EXPECT_TRUE(run.error.empty());
  EXPECT_FALSE(has_children());
}

#if defined(__linux__)
// When waiting on the workers fails, the pool stops and reaps them and says what failed. A
// descriptor limit below the number of waited-on channels makes the wait itself fail (EINVAL).
TEST(ProcessPool, FailedWaitStopsAndReapsTheWorkers) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool lowered = false;
  const auto t0 = std::chrono::steady_clock::now();
  const auto run = run_in_processes({{"sleep", "30000"}, {"sleep", "30000"}}, options(2),
                                    [&](int index, std::string_view) {
                                      if (index < 0 && !lowered) {
                                        rlimit low = saved;
                                        // Only the soft limit drops. The hard limit stays, so the
                                        // process may raise the soft one again afterwards.
                                        low.rlim_cur = 1;
                                        lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
                                      }
                                      return true;
                                    });
  // Restored before any check, since `has_children` needs to open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(lowered);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  EXPECT_NE(run.error.find("waiting for the worker processes failed: "), std::string::npos) << run.error;
  for (const auto& o : run.outcomes) {
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.bytes.find(run.error), std::string::npos) << o.bytes;
  }
  EXPECT_FALSE(has_children());
}
#endif

#if defined(__linux__)
// A worker must not outlive the process that started it: a job killed from outside leaves no
// solver running on. The job here is a forked copy of this test, killed once its worker runs.
TEST(ProcessPool, WorkerDiesWithItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t job = ::fork();
  ASSERT_GE(job, 0);
  // The forked copy must leave through `_exit`, or it would return into the test runner and carry
  // on with the remaining tests.
  if (job == 0) {
    ::close(report[0]);
    run_in_processes({{"sleep", "30000"}}, options(1), [&](int index, std::string_view bytes) {
      if (index == 0 && bytes.substr(0, 4) == "pid:") {
        const int pid = std::stoi(std::string(bytes.substr(4)));
        (void)!::write(report[1], &pid, sizeof pid);
      }
      return true;
    });
    ::_exit(0);
  }
  ::close(report[1]);
  int worker = 0;
  const bool heard = ::read(report[0], &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
  ::close(report[0]);
  ::kill(job, SIGKILL);
  ::waitpid(job, nullptr, 0);
  // Without a pid, `worker` is still 0, and `kill(0, ...)` would signal this process's whole
  // group. The job is already killed and reaped by now, so stopping here leaves no child.
  ASSERT_TRUE(heard);
  // Gone, or a zombie waiting for whichever process inherited it.
  auto alive = [&] {
    // The worker is a grandchild, which `waitpid` cannot watch, so its state is read from `/proc`;
    // a missing file fails the read and counts as gone.
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string pid, comm, state;
    return static_cast<bool>(stat >> pid >> comm >> state) && state != "Z";
  };
  const auto t0 = std::chrono::steady_clock::now();
  // Ten seconds is well short of the 30 s sleep, so a worker seen to go did not just finish its
  // task.
  while (alive() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive()) << "worker " << worker << " outlived its parent";
  if (alive()) ::kill(worker, SIGKILL);
}
#endif

TEST(ProcessPool, StopWithKillEndsRunningTasksAtOnce) {
  PoolOptions o = options(2);
  o.kill_running_on_stop = true;
  const auto t0 = std::chrono::steady_clock::now();
  bool started = false;
  const auto run = run_in_processes({{"sleep", "30000"}, {"sleep", "30000"}, {"sleep", "30000"}}, o,
                                    [&](int index, std::string_view) {
                                      if (index >= 0) started = true;
                                      // Stays true through calls without a task, so the run is not
                                      // stopped before a sleep has begun.
                                      return !started;  // stop once a worker is surely running
                                    });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(run.stopped);
  EXPECT_LT(seconds, 5.0);
  ASSERT_EQ(run.outcomes.size(), 3u);
  for (const auto& outcome : run.outcomes) EXPECT_FALSE(outcome.ok);
  // Two workers take the first two tasks, so the third is still queued when the stop arrives.
  EXPECT_EQ(run.outcomes[2].bytes, "not started");
  EXPECT_FALSE(has_children());
}

}  // namespace
}  // namespace trv::pipeline
