/*
 * Builds the ordered list of candidate folders afresh on each call and probes it for a regular
 * file. Asset folders are derived from the data folders, so an override moves both together.
 */
#include "core/data_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "core/platform.h"

namespace trv {
namespace fs = std::filesystem;

fs::path executable_dir() {
  const fs::path self = platform::executable_path();
  return self.empty() ? fs::path{} : self.parent_path();
}

std::vector<fs::path> data_dirs() {
  if (const char* env = std::getenv("TRV_DATA_DIR"); env != nullptr && *env != '\0') {
    return {fs::path(env)};
  }
  const fs::path exe = executable_dir();
  // Without this test the joins below would start from an empty path and become relative to the
  // current directory.
  if (exe.empty()) return {};
  return {(exe / ".." / "share" / "trevana" / "data").lexically_normal(), exe / "data",
          (exe / ".." / "Resources" / "data").lexically_normal()};
}

fs::path find_data_file(std::string_view name) {
  const auto dirs = data_dirs();
  for (const auto& dir : dirs) {
    // The error_code overload returns false for an absent or unreadable folder instead of
    // throwing, so the search goes on.
    std::error_code ec;
    const fs::path candidate = dir / fs::path(std::string(name));
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return dirs.empty() ? fs::path() : dirs.front() / fs::path(std::string(name));
}

std::vector<fs::path> asset_dirs() {
  std::vector<fs::path> out;
  for (const auto& dir : data_dirs()) out.push_back((dir / ".." / "assets").lexically_normal());
  return out;
}

fs::path find_asset_file(std::string_view name) {
  for (const auto& dir : asset_dirs()) {
    std::error_code ec;
    const fs::path candidate = dir / fs::path(std::string(name));
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return {};
}

}  // namespace trv
