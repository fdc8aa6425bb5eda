#include "core/output_rules.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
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

fs::path temp_output_path(const fs::path& final_path) {
  static std::atomic<unsigned long> counter{0};
  return final_path.parent_path() /
         fmt::format(".trv{}-{}.part", platform::current_process_id(), ++counter);
}

std::optional<long long> temp_output_owner(const std::string& name) {
  // A writer that itself writes through a ".tmp" beside its target adds that to the name.
  std::string_view body = name;
  if (body.ends_with(".tmp")) body.remove_suffix(4);
  if (body.size() < 8 || body.front() != '.' || !body.ends_with(".part")) return std::nullopt;
  body.remove_suffix(5);
  // "<pid>-<n>" at the end of the body, after ".trv" or after ".<final name>.".
  const std::size_t dash = body.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= body.size()) return std::nullopt;
  for (char c : body.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::size_t start = dash;
  while (start > 0 && body[start - 1] >= '0' && body[start - 1] <= '9') --start;
  if (start == dash) return std::nullopt;
  const std::string_view lead = body.substr(0, start);
  if (lead != ".trv" && !(lead.size() > 2 && lead.back() == '.')) return std::nullopt;
  long long pid = 0;
  const auto digits = body.substr(start, dash - start);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

bool publish_no_replace(const fs::path& tmp, const fs::path& target) {
  if (auto err = platform::sync_file(tmp)) throw Error(*err);
  if (!platform::move_no_replace(tmp, target)) return false;
  platform::sync_folder(target.parent_path());
  return true;
}

fs::path write_new_output(const fs::path& wanted, const std::function<void(const fs::path&)>& write,
                          std::set<fs::path>* reserved) {
  const fs::path tmp = temp_output_path(wanted);
  std::error_code ec;
  try {
    write(tmp);
    std::set<fs::path> local;
    std::set<fs::path>& taken = reserved ? *reserved : local;
    // A name taken after it was chosen (another program, a second job into the same folder)
    // stays reserved, so the next attempt moves on to the following number.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      const fs::path target = unique_path(wanted, &taken);
      if (publish_no_replace(tmp, target)) return target;
    }
    throw Error(wanted.string() + ": no free name found");
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
}

namespace {

struct Marker {
  fs::path path;
  UnfinishedJob job;
  std::string start_mark;  // the process's start time as the system counts it
};

std::optional<Marker> read_marker(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Marker m;
  m.path = path;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "host") m.job.host = value;
    if (key == "pid") std::from_chars(value.data(), value.data() + value.size(), m.job.pid);
    if (key == "started") m.job.started = value;
    if (key == "process_start") m.start_mark = value;
  }
  if (m.job.pid <= 0) return std::nullopt;
  return m;
}

// Alive as far as this machine can tell: a process with the id exists and, where the system
// tells start times, it is the same process and not a later one that got the id again.
bool marker_process_alive(const Marker& m) {
  if (!platform::process_exists(m.job.pid)) return false;
  if (m.start_mark.empty()) return true;
  const std::string now = platform::process_start_mark(m.job.pid);
  return now.empty() || now == m.start_mark;
}

// Temporary outputs of the given dead processes in `dir` and one level of subfolders.
std::size_t remove_stale_temporaries(const fs::path& dir, const std::set<long long>& dead_pids, int depth) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code ec2;
    const auto st = it->symlink_status(ec2);
    if (ec2) continue;
    if (fs::is_directory(st)) {
      if (depth > 0) removed += remove_stale_temporaries(p, dead_pids, depth - 1);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const auto owner = temp_output_owner(p.filename().string());
    if (!owner || !dead_pids.count(*owner)) continue;
    if (fs::remove(p, ec2)) ++removed;
  }
  return removed;
}

}  // namespace

OutputFolderClaim claim_output_folder(const fs::path& dir, const std::vector<fs::path>& extra_dirs) {
  OutputFolderClaim claim;
  std::error_code ec;
  claim.created_folder = fs::create_directories(dir, ec);
  const std::string host = platform::host_name();
  const long long self = platform::current_process_id();

  std::vector<Marker> markers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(JOB_MARKER_PREFIX)) continue;
    if (auto m = read_marker(it->path())) markers.push_back(std::move(*m));
  }

  bool foreign_running = false;
  std::set<long long> dead;
  for (const Marker& m : markers) {
    if (m.job.host != host) {
      // Another machine's job (a shared network folder): whether it still runs cannot be
      // told from here, so it is taken as running.
      foreign_running = true;
      claim.running.push_back(m.job);
      continue;
    }
    if (m.job.pid == self || marker_process_alive(m)) {
      if (m.job.pid != self) claim.running.push_back(m.job);
      continue;
    }
    claim.unfinished.push_back(m.job);
    dead.insert(m.job.pid);
    fs::remove(m.path, ec);
  }
  if (!foreign_running && !dead.empty()) {
    claim.removed_temporaries += remove_stale_temporaries(dir, dead, 2);
    for (const auto& extra : extra_dirs) claim.removed_temporaries += remove_stale_temporaries(extra, dead, 1);
  }

  const std::string started =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::string safe_host;
  for (char c : host) safe_host += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  const fs::path marker = dir / fmt::format("{}{}-{}", JOB_MARKER_PREFIX, safe_host.substr(0, 64), self);
  const std::string text = fmt::format("host={}\npid={}\nstarted={}\nprocess_start={}\n", host, self, started,
                                       platform::process_start_mark(self));
  fs::remove(marker, ec);  // one of this process's own earlier jobs
  if (!platform::write_new_file_durably(marker, text)) claim.marker = marker;
  return claim;
}

void release_output_folder(const OutputFolderClaim& claim) {
  if (claim.marker.empty()) return;
  std::error_code ec;
  fs::remove(claim.marker, ec);
  if (claim.created_folder && fs::is_empty(claim.marker.parent_path(), ec) && !ec) {
    fs::remove(claim.marker.parent_path(), ec);
  }
}

}  // namespace trv
