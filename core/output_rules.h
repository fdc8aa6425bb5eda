// Where a job's outputs go, and names that never overwrite an existing file.
#pragma once

#include <filesystem>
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

}  // namespace trv
