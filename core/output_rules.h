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

// Writes a new output named `wanted`, or the next free numbered name (unique_path), and returns
// the path written. `write` fills a temporary file in the same folder; that file then takes the
// name in one step that never replaces an entry, so a file appearing between choosing the name
// and writing it is kept and the output takes the following number. The temporary file is
// removed when `write` or the move fails (the error is passed on). `reserved` as for
// unique_path; the written name is added to it.
std::filesystem::path write_new_output(const std::filesystem::path& wanted,
                                       const std::function<void(const std::filesystem::path& tmp)>& write,
                                       std::set<std::filesystem::path>* reserved = nullptr);

}  // namespace trv
