// LiDAR recording sets: finding them in a folder and their derived properties.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "lidar/lidar.h"

namespace trv {

namespace fs = std::filesystem;

namespace {

// Groups the files of one folder into recording sets that share a 25-character stem, keeping just
// the sets that hold both an .LDR and an .RPOS file. find_sets passes the name of each regular
// file through _split_set_name, whose upper-case extension becomes the key in the set's files map.
// get folds its argument the same way, so lookups ignore case. model and size_bytes read the disk
// on each call, so their results follow the files as they are then.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "DJI_" 14 digits "_" 4 digits "_L" "." letters -> (stem, upper-case ".EXT"), else none.
std::optional<std::pair<std::string, std::string>> _split_set_name(std::string_view name) {
  constexpr std::size_t STEM_LEN = 4 + 14 + 1 + 4 + 2;  // DJI_yyyymmddhhmmss_nnnn_L
  // At least one letter must follow the dot, hence STEM_LEN + 2 = 27 characters. This check comes
  // first because the fixed indexes below, up to name[25], rely on it.
  if (name.size() < STEM_LEN + 2 || name.substr(0, 4) != "DJI_") return std::nullopt;
  for (std::size_t i = 4; i < 18; ++i) {
    if (!is_digit(name[i])) return std::nullopt;
  }
  if (name[18] != '_') return std::nullopt;
  for (std::size_t i = 19; i < 23; ++i) {
    if (!is_digit(name[i])) return std::nullopt;
  }
  if (name.substr(23, 2) != "_L" || name[STEM_LEN] != '.') return std::nullopt;
  const std::string_view letters = name.substr(STEM_LEN + 1);
  if (!std::all_of(letters.begin(), letters.end(), is_letter)) return std::nullopt;
  std::string ext = "." + upper(letters);
  if (std::find(LIDAR_SET_EXTENSIONS.begin(), LIDAR_SET_EXTENSIONS.end(), ext) == LIDAR_SET_EXTENSIONS.end()) {
    return std::nullopt;
  }
  return std::make_pair(std::string(name.substr(0, STEM_LEN)), std::move(ext));
}

}  // namespace

std::optional<fs::path> LidarSet::get(std::string_view extension) const {
  std::string key = upper(extension);
  // The dot is optional for callers: "ldr", ".ldr" and "LDR" all look up ".LDR".
  if (key.empty() || key.front() != '.') key.insert(key.begin(), '.');
  const auto it = files.find(key);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

std::uintmax_t LidarSet::size_bytes() const {
  std::uintmax_t total = 0;
  for (const auto& [ext, p] : files) {
    std::error_code ec;
    const std::uintmax_t n = fs::file_size(p, ec);
    // A file that is gone or can't be queried adds nothing, so the total may be partial but the
    // call still succeeds.
    if (!ec) total += n;
  }
  return total;
}

std::string LidarSet::model() const {
  const auto ldr = get(".LDR");
  if (!ldr) return {};
  std::ifstream in(*ldr, std::ios::binary);
  if (!in) return {};
  char buf[24] = {};
  in.read(buf, sizeof buf);
  const auto n = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  if (n < 3 || std::string_view(buf, 3) != "LDR") return {};
  std::string code;
  // The code sits in bytes 22 and 23. A file cut off after 23 bytes yields one character, a
  // shorter one an empty string.
  for (std::size_t i = 22; i < std::min<std::size_t>(n, 24); ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    if (b < 0x80) {
      code.push_back(static_cast<char>(b));
    } else {
      code += "\xEF\xBF\xBD";  // U+FFFD: the code is shown as text and must stay valid UTF-8
    }
  }
  return code;
}

std::vector<LidarSet> find_sets(const fs::path& folder) {
  std::vector<fs::path> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an unreadable entry ends the listing; what was read still counts
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    names.push_back(it->path());
  }
  // Listing order differs between file systems; the name order keeps jobs reproducible.
  std::sort(names.begin(), names.end());

  std::vector<LidarSet> sets;
  // Maps a stem to a position in sets, not to a pointer, because push_back may move the elements.
  std::map<std::string, std::size_t> index;
  for (const fs::path& p : names) {
    const auto split = _split_set_name(p.filename().string());
    if (!split) continue;
    // sets.size() is taken before the push_back, so a new stem gets the position its set is about
    // to occupy.
    auto [pos, inserted] = index.try_emplace(split->first, sets.size());
    if (inserted) sets.push_back(LidarSet{.stem = split->first, .folder = folder, .files = {}});
    // emplace keeps the first entry: if both X.LDR and X.ldr exist, the upper-case name sorts
    // first and wins.
    sets[pos->second].files.emplace(split->second, p);
  }
  // Erasing shifts positions and makes index stale, so this has to come after the grouping loop.
  std::erase_if(sets, [](const LidarSet& s) { return !s.files.contains(".LDR") || !s.files.contains(".RPOS"); });
  return sets;
}

}  // namespace trv
