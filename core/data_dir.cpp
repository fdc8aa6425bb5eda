#include "core/data_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>
#include <cstdint>
#endif

namespace trv {
namespace fs = std::filesystem;

fs::path executable_dir() {
#if defined(_WIN32)
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return fs::path(buf).parent_path();
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(buf), ec);
  return (ec ? fs::path(buf) : real).parent_path();
#else
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path();
#endif
}

std::vector<fs::path> data_dirs() {
  if (const char* env = std::getenv("TRV_DATA_DIR"); env != nullptr && *env != '\0') {
    return {fs::path(env)};
  }
  const fs::path exe = executable_dir();
  if (exe.empty()) return {};
  return {(exe / ".." / "share" / "trevana" / "data").lexically_normal(), exe / "data",
          (exe / ".." / "Resources" / "data").lexically_normal()};
}

fs::path find_data_file(std::string_view name) {
  const auto dirs = data_dirs();
  for (const auto& dir : dirs) {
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
