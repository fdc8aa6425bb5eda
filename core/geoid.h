// Geoid undulation grid (TG20 for Türkiye): N by bilinear interpolation on a regular
// latitude/longitude grid and orthometric heights H = h - N.
//
// Outside the grid, or in a cell that touches a node without data (the TG20 grid holds NaN over
// open sea), there is no answer, so callers keep the ellipsoidal height instead of a false one.
// Interpolation is exact at the nodes and linear along each axis; its accuracy is that of the
// grid (TG20 is given on a 1' x 1' grid).
//
// Grid cache form (.npz): a zip archive of standard NumPy .npy members (format 1.0, 2.0 or 3.0,
// little-endian, C order) named "lats.npy", "lons.npy", "grid.npy" and, optionally, "name.npy":
//   lats  '<f8' or '<f4', shape (rows,)        ascending, degrees
//   lons  '<f8' or '<f4', shape (cols,)        ascending, degrees
//   grid  '<f8' or '<f4', shape (rows, cols)   metres, NaN where there is no data
//   name  '<U..' (or '|S..'), shape () or (1,) model name; "TG20" when the member is absent
// numpy.savez("tg20_geoid.npz", lats=..., lons=..., grid=..., name="TG20") writes exactly this;
// trevana-geoid-pack writes it from a plain-text grid.
//
// The packaged grid is the file "tg20_geoid.npz" in the program's data folder (see
// core/data_dir.h for where that is). It is not distributed with the sources.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trv {

inline constexpr const char* BUNDLED_GEOID_FILE = "tg20_geoid.npz";

class GeoidModel {
 public:
  GeoidModel() = default;  // an empty grid: every query is absent
  // `grid` is row-major: grid[i * lons.size() + j] is the node (lats[i], lons[j]). Throws
  // trv::Error "grid shape does not match axis lengths" when the sizes disagree, and an error
  // when an axis is not ascending or holds a non-finite value.
  GeoidModel(std::vector<double> lats, std::vector<double> lons, std::vector<double> grid,
             std::string name = "TG20");

  // Reads a grid cache file. Throws trv::Error naming the file when it cannot be opened, is no
  // zip archive, lacks a member, holds a malformed .npy member or has mismatched shapes.
  static GeoidModel load(const std::filesystem::path& path);
  // The same from the bytes of a cache file (`label` names it in error messages).
  static GeoidModel load_bytes(std::string_view bytes, std::string_view label = "<memory>");
  // Writes the grid cache form. Never overwrites: throws trv::Error when `path` exists.
  void save(const std::filesystem::path& path) const;

  // Undulation N (m) at a point, or absent outside the grid (bounds inclusive) or when any of the
  // four surrounding nodes has no data.
  std::optional<double> undulation(double lat_deg, double lon_deg) const;
  // h_ellipsoidal - N (m), or absent when N is.
  std::optional<double> orthometric(double lat_deg, double lon_deg, double h_ellipsoidal) const;

  const std::vector<double>& lats() const { return lats_; }  // degrees, ascending
  const std::vector<double>& lons() const { return lons_; }  // degrees, ascending
  const std::vector<double>& grid() const { return grid_; }  // metres, row-major (lat, lon)
  double at(std::size_t i, std::size_t j) const { return grid_[i * lons_.size() + j]; }
  const std::string& name() const { return name_; }

 private:
  std::vector<double> lats_;
  std::vector<double> lons_;
  std::vector<double> grid_;
  std::string name_ = "TG20";
};

// The packaged grid, loaded on the first successful call and shared, read-only, for the rest of
// the process. Null when the file is missing (warning "bundled TG20 grid missing at <path>") or
// unusable (warning "bundled TG20 grid unusable: <error>"); a later call then tries again.
// Safe to call from several threads.
std::shared_ptr<const GeoidModel> load_bundled_geoid();

// Plain-text grids for trevana-geoid-pack. Two forms are recognised:
//  - point lines "lat lon N" (blanks, tabs or commas between), one node per line, in any order;
//    the nodes must lie on a regular set of latitudes and longitudes; nodes not given are NaN;
//  - an ISG-style header of "key = value" lines up to "end_of_head" (keys lat_min, lat_max,
//    lon_min, lon_max, delta_lat, delta_lon, nrows, ncols, nodata, optional node_offset and
//    coord_units "deg" or "dms"), then nrows rows of ncols values from north to south, each
//    row from west to east; the nodata value becomes NaN.
// Lines starting with "#" and blank lines are skipped in the point form. Throws trv::Error
// naming `label` and the line on malformed input.
GeoidModel parse_geoid_text(std::string_view text, std::string name = "TG20",
                            std::string_view label = "<text>");

}  // namespace trv
