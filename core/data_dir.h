// Where the program finds its read-only data files (the geoid grid "tg20_geoid.npz", antenna
// calibrations).
//
// Lookup rule, in this order:
//   1. the folder named by the environment variable TRV_DATA_DIR, when it is set and not empty;
//      it is then the only place looked at, so an override can never be shadowed by an install;
//   2. <folder of the executable>/../share/trevana/data   (installed layout: bin/ beside share/)
//   3. <folder of the executable>/data                    (portable layout, e.g. Windows zip)
//   4. <folder of the executable>/../Resources/data       (macOS application bundle)
// A file is taken from the first of these folders that holds it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace trv {

// Folder of the running executable; empty when the platform cannot tell.
std::filesystem::path executable_dir();

// The candidate data folders of the rule above, in order (they need not exist).
std::vector<std::filesystem::path> data_dirs();

// The first candidate folder that holds `name`, joined with it; when none does, the path the file
// would have in the first candidate (for the "missing at ..." message). Empty only when there is
// no candidate at all.
std::filesystem::path find_data_file(std::string_view name);

// The program's images (icon, splash, ...) sit in an "assets" folder beside each data folder:
// <share/trevana>/assets, <folder of the executable>/assets, <Resources>/assets, or
// TRV_DATA_DIR/../assets under the override.
std::vector<std::filesystem::path> asset_dirs();

// The first asset folder that holds `name`, joined with it; empty when none does.
std::filesystem::path find_asset_file(std::string_view name);

}  // namespace trv
