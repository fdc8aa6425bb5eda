// Where a job's outputs go, and names that never overwrite an existing file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trv {

inline constexpr const char* DEFAULT_OUTPUT_NAME = "Trevana";

// One input folder: itself; several: their longest common parent, or the first when they
// share none (different drives). Absent when there is no folder.
std::optional<std::filesystem::path> input_root(const std::vector<std::filesystem::path>& scan_roots);

// input_root / "Trevana", absent without an input folder.
std::optional<std::filesystem::path> default_output_dir(const std::vector<std::filesystem::path>& scan_roots);

struct OutputDirCheck {
  bool usable = false;
  std::string kind;  // "" when usable, "drive" or "folder"
  std::string name;  // the missing drive/root, or the path as text
};
OutputDirCheck check_output_dir(const std::filesystem::path& path);

// A path that does not exist yet and is not in `reserved`: Report.html, Report_2.html, ...
// The chosen path is added to `reserved` when given.
std::filesystem::path unique_path(const std::filesystem::path& path,
                                  std::set<std::filesystem::path>* reserved = nullptr);

// A hidden temporary name beside `final_path` for an output being written: ".trv<pid>-<n>.part".
// It does not repeat the final name, so a final name close to the file system's 255-byte limit
// still has a temporary one; the process id lets a later job tell a leftover of a process that
// no longer exists from a file another running job is still writing.
std::filesystem::path temp_output_path(const std::filesystem::path& final_path);

// The process id in a temporary output name (temp_output_path, or ".<name>.<pid>-<n>.part" of
// earlier versions); absent for any other name.
std::optional<long long> temp_output_owner(const std::string& file_name);

// Moves the finished temporary file `tmp` to `target` without replacing anything
// (platform::move_no_replace), after forcing its content to disk, and makes the new name
// durable. False when the name is taken.
bool publish_no_replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Writes a new output named `wanted`, or the next free numbered name (unique_path), and returns
// the path written. `write` fills a temporary file in the same folder; that file then takes the
// name in one step that never replaces an entry, so a file appearing between choosing the name
// and writing it is kept and the output takes the following number. The temporary file is
// removed when `write` or the move fails (the error is passed on). `reserved` as for
// unique_path; the written name is added to it.
std::filesystem::path write_new_output(const std::filesystem::path& wanted,
                                       const std::function<void(const std::filesystem::path& tmp)>& write,
                                       std::set<std::filesystem::path>* reserved = nullptr);

// A running job's marker in its output folder. The marker is a hidden file named after the
// machine and the process; a kill leaves it behind, and the next job into the same folder
// finds it there: the earlier job did not finish, and what it left is probably incomplete or
// beside this job's outputs under numbered names.
inline constexpr const char* JOB_MARKER_PREFIX = ".trevana-job-";

struct UnfinishedJob {
  std::string host;
  long long pid = 0;
  std::string started;  // the marker's start time, UTC, ISO 8601 ("" when unreadable)
};

struct OutputFolderClaim {
  std::filesystem::path marker;                // this job's marker; empty when none could be written
  std::vector<UnfinishedJob> unfinished;        // earlier jobs that ended without finishing
  std::vector<UnfinishedJob> running;           // other jobs writing into the folder now
  std::size_t removed_temporaries = 0;          // leftovers of processes that no longer exist
  bool created_folder = false;                  // the folder did not exist before
};

// Creates `dir` when missing, looks at the markers found there and leaves this job's own.
// Markers of processes on this machine that no longer exist are reported as unfinished jobs and
// removed, with the temporary outputs (temp_output_path) those processes left in `dir`, its
// subfolders and the folders in `extra_dirs` (the culled-photo folder). Temporaries of a live
// process, or of any process while a job of another machine writes into the folder (its ids
// mean nothing here), are never touched. Never throws: a folder that cannot be written gives an
// empty marker.
OutputFolderClaim claim_output_folder(const std::filesystem::path& dir,
                                      const std::vector<std::filesystem::path>& extra_dirs = {});

// Removes this job's marker (the job ended, finished or failed without being killed), and the
// folder itself when the claim created it and the job left it empty.
void release_output_folder(const OutputFolderClaim& claim);

}  // namespace trv
