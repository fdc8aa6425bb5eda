// What the program needs from the operating system beyond the C++ standard library: its own
// executable and the machine, the console, the home folder, durable and no-replace file
// moves, worker processes and their channels. The rest of
// the code calls these functions and includes no system header for these needs.
//
// This file's .cpp is the Linux form (POSIX plus a few Linux calls). A port supplies the same
// functions with the same meaning:
//   - Windows: `executable_path` from GetModuleFileNameW; `stdout_is_terminal` from
//     GetConsoleMode; `bind_missing_std_streams` opens "NUL" for a missing handle (a windowed
//     build has none); `is_writable_folder` probes with a folder as here (ACLs make access
//     checks unreliable); `move_no_replace` is MoveFileExW without MOVEFILE_REPLACE_EXISTING
//     (ERROR_ALREADY_EXISTS / ERROR_FILE_EXISTS = name taken); `copy_times_and_permissions`
//     uses SetFileTime; worker processes are CreateProcessW with inherited pipe handles whose
//     values travel on the command line, placed in a job object with
//     JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (a worker must not outlive its parent); the progress
//     channel is one anonymous pipe (writes below its buffer size are not split);
//     `wait_readable` is a PeekNamedPipe/WaitForMultipleObjects loop; `kill_and_reap` is
//     TerminateProcess plus WaitForSingleObject. `system_identity`, `total_memory_gib`,
//     `home_folder`, `write_new_file_durably` and `replace_file_durably` carry their Windows
//     forms already.
//   - macOS: as Linux except `executable_path`, `total_memory_gib` and `physical_cpu_count`
//     (present, with _NSGetExecutablePath and sysctl), the worker's death with its parent (no
//     PR_SET_PDEATHSIG: the worker watches its parent with kqueue NOTE_EXIT), the no-replace
//     move (renamex_np with RENAME_EXCL instead of renameat2) and channel creation (no pipe2
//     or SOCK_CLOEXEC: fcntl after creation).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trv::platform {

// ---- This process -------------------------------------------------------------------------

long long current_process_id();

// The running program's own executable; empty when the system cannot tell.
std::filesystem::path executable_path();

// The operating system's name and the machine type as the system spells them ("Linux" /
// "x86_64", "Darwin" / "arm64", "Windows" / "AMD64"); empty when unknown.
struct SystemIdentity {
  std::string system;
  std::string machine;
};
SystemIdentity system_identity();

// Installed memory, GiB; 0 when unknown.
double total_memory_gib();

// Physical CPU cores where the system tells them directly (macOS); absent elsewhere.
std::optional<int> physical_cpu_count();

// True when standard output is an interactive terminal (not a file, a pipe or a scheduler).
bool stdout_is_terminal();

// Binds standard output and standard error to the null device when they are missing (a
// windowed build has no console): writes to them then never fail.
void bind_missing_std_streams();

// ---- Files ----------------------------------------------------------------------------------

// True when `dir` is an existing folder in which this process can create entries (tried with
// an empty probe folder that is removed at once).
bool is_writable_folder(const std::filesystem::path& dir);

// Moves the file `from` to the name `to` only when no directory entry (file, folder, link,
// even a dangling one) has that name, in one step: an output that appears between choosing a
// name and moving into it is never replaced. Returns false when the name is taken (`from` is
// left in place); throws trv::Error on any other failure.
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces the file's content to disk (before it takes its final name, so that a crash never
// leaves a final name on an empty or partial file). An error text on failure.
std::optional<std::string> sync_file(const std::filesystem::path& path);

// Forces the folder's entries (names just moved in) to disk; errors are ignored, a file system
// without the notion (FAT, network shares) has nothing to do.
void sync_folder(const std::filesystem::path& dir);

// This machine's name as the system tells it; empty when unknown.
std::string host_name();

// Something that tells this process apart from a later one that gets the same id: its start
// time as the system counts it. Empty when the process does not exist (or the system cannot
// tell, then `process_exists` decides alone).
std::string process_start_mark(long long pid);

// True when a process with this id exists on this machine (whoever owns it).
bool process_exists(long long pid);

// Access and modification times and permission bits of `src` onto `dst`; errors are ignored.
void copy_times_and_permissions(const std::filesystem::path& src, const std::filesystem::path& dst);

// The user's home folder (HOME, else the account database); the temporary folder when
// neither tells.
std::filesystem::path home_folder();

// Creates the file `path` (which must not exist), writes `text` and forces it to disk. An error
// text on failure.
std::optional<std::string> write_new_file_durably(const std::filesystem::path& path, std::string_view text);

// Puts the file `from` in the place of `to` in one step (an existing `to` is replaced) and makes
// the change durable. An error text on failure.
std::optional<std::string> replace_file_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Worker processes ---------------------------------------------------------------------
// A worker is this program (or a stand-in) started again with a task stream to its parent and
// the write end of one progress channel shared by all workers. Handles are the system's
// (file descriptors here); -1 is none.

using Handle = int;
inline constexpr Handle NO_HANDLE = -1;

// Frames written to the progress channel up to this size are never split or interleaved.
inline constexpr std::size_t ATOMIC_WRITE_BYTES = 4096;

struct ProgressChannel {
  Handle read_end = NO_HANDLE;   // parent side, non-blocking
  Handle write_end = NO_HANDLE;  // handed to every worker, non-blocking
};
// Throws trv::Error when the system refuses.
ProgressChannel open_progress_channel();
void close_progress_channel(ProgressChannel& channel);

struct WorkerProcess {
  long long id = -1;          // process id
  Handle stream = NO_HANDLE;  // parent's end of the task/result stream
};

// What ran out, for an error that says only that something did ("Resource temporarily
// unavailable"): " (<the limit in force>)" for EAGAIN, ENOMEM and EMFILE, empty otherwise.
std::string resource_limit_hint(int err);

// An exception's text for a user: running out of memory, threads, processes or descriptors is
// said as such, with the limit in force, instead of "std::bad_alloc" or the system's bare words.
std::string describe_failure(const std::exception& e);

// Starts `executable` with `args` (argv[1..]) and this process's environment with
// `env_marker` ("NAME=VALUE") set, handing it the other end of a new task stream and the
// progress channel's write end. The worker dies when this process dies (once it has called
// `stay_with_parent`). Empty on failure, with what went wrong in `error` when given (the
// system's reason: too many open files, not enough memory, a process limit, a missing
// executable).
std::optional<WorkerProcess> start_worker(const std::filesystem::path& executable,
                                          const std::vector<std::string>& args, const std::string& env_marker,
                                          const ProgressChannel& progress, std::string* error = nullptr);

// Inside a worker, first of all: ties its life to the process that started it (it is killed
// when that process dies). False when that process has died already: the worker should end.
bool stay_with_parent();

// Inside a worker: its task stream and the progress channel's write end.
struct WorkerEnds {
  Handle task = NO_HANDLE;
  Handle progress = NO_HANDLE;
};
WorkerEnds worker_ends();

// A worker's writes to a parent that has gone away fail with an error instead of ending it.
void ignore_broken_pipe();

// Blocking: all of `data`, or false when the stream fails or is closed.
bool write_all(Handle h, std::string_view data);
// Blocking: exactly `size` bytes, or false at the end of the stream or on an error.
bool read_exact(Handle h, char* data, std::size_t size);
// Non-blocking, one write of a small frame; false when it was not written whole (full or
// closed channel).
bool write_frame(Handle h, std::string_view frame);

// Appends what can be read now without waiting. `ended` is set when the stream is finished
// (end of stream or an error).
struct ReadNow {
  bool ended = false;
};
ReadNow read_available(Handle h, std::string& into);

// No more writes on this stream; the other side sees the end of its input. Reading goes on.
void end_writing(Handle h);
// Makes later reads on `h` return at once when nothing is waiting.
void set_non_blocking(Handle h);
void close_handle(Handle& h);

// Waits until one of `handles` has something to read (or has ended), at most `timeout`.
// `ready[i]` tells which. `error` is set when the wait itself failed (then nothing is ready).
struct WaitResult {
  std::vector<bool> ready;
  std::string error;
};
WaitResult wait_readable(const std::vector<Handle>& handles, std::chrono::milliseconds timeout);

// Waits for the worker to end and says how: "exit status N" or "killed by signal N".
std::string reap(WorkerProcess& worker);
// Kills the worker at once and reaps it.
std::string kill_and_reap(WorkerProcess& worker);

}  // namespace trv::platform
