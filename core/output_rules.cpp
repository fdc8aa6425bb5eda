#include "core/output_rules.h"

#include <atomic>
#include <system_error>

#include "core/error.h"
#include "core/platform.h"

namespace trv {
namespace fs = std::filesystem;

std::optional<fs::path> input_root(const std::vector<fs::path>& scan_roots) {
  if (scan_roots.empty()) return std::nullopt;
  if (scan_roots.size() == 1) return scan_roots.front();
  std::vector<fs::path> common(scan_roots.front().begin(), scan_roots.front().end());
  for (std::size_t i = 1; i < scan_roots.size(); ++i) {
    std::vector<fs::path> parts(scan_roots[i].begin(), scan_roots[i].end());
    std::size_t n = 0;
    while (n < common.size() && n < parts.size() && common[n] == parts[n]) ++n;
    common.resize(n);
  }
  // No shared root name/root directory (different drives, or relative vs absolute): the first.
  if (common.empty()) return scan_roots.front();
  fs::path out;
  for (const auto& p : common) out /= p;
  if (out == out.root_path() && !out.has_root_directory()) return scan_roots.front();
  return out;
}

std::optional<fs::path> default_output_dir(const std::vector<fs::path>& scan_roots) {
  auto root = input_root(scan_roots);
  if (!root) return std::nullopt;
  return *root / DEFAULT_OUTPUT_NAME;
}

OutputDirCheck check_output_dir(const fs::path& path) {
  std::error_code ec;
  const fs::path root = path.root_path();
  if (!root.empty() && !fs::exists(root, ec)) {
    const std::string drive = path.has_root_name() ? path.root_name().string() : root.string();
    return {false, "drive", drive};
  }
  fs::path probe = path.empty() ? fs::path(".") : path;
  while (!fs::exists(probe, ec)) {
    fs::path parent = probe.parent_path();
    // A relative path ("results", "sub dir/results") lies below the current folder: its walk
    // ends there, not at an empty parent that exists nowhere.
    if (parent.empty() && probe.is_relative() && !probe.has_root_name()) parent = ".";
    if (parent.empty() || parent == probe) return {false, "folder", path.string()};
    probe = parent;
  }
  if (!platform::is_writable_folder(probe)) {
    return {false, "folder", path.string()};
  }
  return {true, "", ""};
}

fs::path unique_path(const fs::path& path, std::set<fs::path>* reserved) {
  std::error_code ec;
  fs::path candidate = path;
  const fs::path folder = path.parent_path();
  const std::string stem = path.stem().string();
  const std::string ext = path.extension().string();
  for (long counter = 2; fs::exists(candidate, ec) || (reserved && reserved->count(candidate)); ++counter) {
    candidate = folder / (stem + "_" + std::to_string(counter) + ext);
  }
  if (reserved) reserved->insert(candidate);
  return candidate;
}

fs::path write_new_output(const fs::path& wanted, const std::function<void(const fs::path&)>& write,
                          std::set<fs::path>* reserved) {
  static std::atomic<unsigned long> counter{0};
  const fs::path tmp = wanted.parent_path() / ("." + wanted.filename().string() + "." +
                                               std::to_string(platform::current_process_id()) + "-" +
                                               std::to_string(++counter) + ".part");
  std::error_code ec;
  try {
    write(tmp);
    std::set<fs::path> local;
    std::set<fs::path>& taken = reserved ? *reserved : local;
    // A name taken after it was chosen (another program, a second job into the same folder)
    // stays reserved, so the next attempt moves on to the following number.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const fs::path target = unique_path(wanted, &taken);
      if (platform::move_no_replace(tmp, target)) return target;
    }
    throw Error(wanted.string() + ": no free name found");
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
}

}  // namespace trv
