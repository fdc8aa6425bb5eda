// Output coordinate systems and geoid heights through PROJ.
//
// A surveyor delivers in a projected system (UTM, a national or state grid) with orthometric
// heights; the solver works in WGS 84 ECEF. `CrsTransform` carries WGS 84 positions into any
// system PROJ knows (EPSG code, WKT or PROJ string), in the system's own axis order and units;
// `GeoidHeights` gives the undulation N of EGM96 (the grid egm96_15.gtx of proj-data), of any
// grid file PROJ reads (GTX, GeoTIFF) or of a grid in the cache form of core/geoid.h (TG20).
//
// Both hold one PROJ context and one prepared operation: create them once per job and reuse
// them for every point (creating an operation reads the EPSG database, milliseconds each).
// Neither is safe to use from two threads at once; each thread needs its own object.
//
// Accuracy: the operation is the one `cs2cs EPSG:4979 <system>` picks for the point, so results
// agree with cs2cs to far below a millimetre (tested on a table of systems); a grid height is
// PROJ's bilinear interpolation of the grid.
//
// Missing is not zero: a point PROJ cannot carry (outside a grid, no operation for that place)
// gives no value, never a placeholder.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trv {

class GeoidModel;

// One horizontal axis of a system, as the system defines it.
struct CrsAxis {
  std::string name;       // "easting", "northing", "geodetic latitude" (lower case)
  std::string direction;  // "east", "north", ...
  std::string unit;       // "metre", "US survey foot", "degree"
  std::string column;     // CSV column name: name with "_" for blanks plus a unit suffix, "easting_m"
};

// A system's area of use, WGS 84 degrees; west > east when it crosses the antimeridian.
struct CrsArea {
  std::string name;  // "Japan - onshore ..." as the EPSG database words it
  double west_deg = -180.0, south_deg = -90.0, east_deg = 180.0, north_deg = 90.0;
  bool contains(double lat_deg, double lon_deg) const;
};

struct CrsDescription {
  std::string code;            // "EPSG:32654"; the definition as given when it has no identifier
  std::string name;            // "WGS 84 / UTM zone 54N"
  std::array<CrsAxis, 2> axes; // horizontal axes in the system's order
  std::optional<CrsArea> area; // absent when the system declares none
  // Code as a file-name part: "EPSG32654" (letters, digits, "-" and "_" only).
  std::string file_tag() const;
};

// WGS 84 (EPSG:4979, latitude, longitude, ellipsoidal height) to a horizontal system.
class CrsTransform {
 public:
  // `definition`: "EPSG:32654", a WKT or PROJ string of a horizontal system (a compound system
  // contributes its horizontal part; heights come from `GeoidHeights`). Throws trv::Error with
  // key "crs.unknown" and parameter "crs" when PROJ does not know it or it has no two axes.
  explicit CrsTransform(std::string_view definition);
  ~CrsTransform();
  CrsTransform(CrsTransform&&) noexcept;
  CrsTransform& operator=(CrsTransform&&) noexcept;

  const CrsDescription& description() const;

  // The two coordinates of a WGS 84 position (degrees, metres) in the system's axis order and
  // units; absent when PROJ cannot carry the point.
  std::optional<std::array<double, 2>> forward(double lat_deg, double lon_deg, double height = 0.0) const;
  // Many at once (one PROJ call): out_a/out_b get the first/second axis value, NaN where the
  // point cannot be carried. All spans have the same length.
  void forward(std::span<const double> lat_deg, std::span<const double> lon_deg, std::span<const double> height,
               std::span<double> out_a, std::span<double> out_b) const;
  // The WGS 84 latitude and longitude (degrees) of a coordinate pair in the system's axis
  // order; absent when PROJ cannot carry it back.
  std::optional<std::array<double, 2>> inverse(double a, double b, double height = 0.0) const;

  // Whether a WGS 84 position lies in the system's area of use (true without a declared area).
  bool in_area(double lat_deg, double lon_deg) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The UTM zone code of WGS 84 for a position: "EPSG:326zz" north of the equator, "EPSG:327zz"
// south (the standard zones; Norway's and Svalbard's exceptions are not applied).
std::string utm_code(double lat_deg, double lon_deg);
// The TUREF TM3 grid code (EPSG:5253..5259) of a central meridian 27..45.
std::string tm3_code(int central_meridian_deg);
// The system a survey at this place delivers in by default: the TM3 zone nearest to it inside
// Türkiye's area, the UTM zone elsewhere.
std::string default_crs_code(double lat_deg, double lon_deg);

// Horizontal systems of the EPSG database for a searchable choice: code, name, area name,
// sorted by code; deprecated ones left out.
struct CrsListEntry {
  std::string code;  // "EPSG:32654"
  std::string name;
  std::string area;
};
std::vector<CrsListEntry> list_crs();

// Geoid undulations from EGM96, a grid file or a grid model.
class GeoidHeights {
 public:
  // The global EGM96 grid egm96_15.gtx from PROJ's data (proj-data). Throws trv::Error
  // "geoid.unusable" when PROJ cannot open it.
  static GeoidHeights egm96();
  // A grid file: ".npz" in the grid cache form, anything else through PROJ (GTX, GeoTIFF).
  // The name is the file's stem. Throws trv::Error "geoid.unusable" naming the file.
  static GeoidHeights file(const std::filesystem::path& path);
  // A loaded grid model (TG20); the name is the model's.
  static GeoidHeights model(std::shared_ptr<const GeoidModel> model);
  // The user's choice "egm96", "tg20" or a file path (case-insensitive words). "tg20" uses the
  // packaged grid and is absent when it is missing; other failures throw as above.
  static std::optional<GeoidHeights> from_choice(std::string_view choice);

  ~GeoidHeights();
  GeoidHeights(GeoidHeights&&) noexcept;
  GeoidHeights& operator=(GeoidHeights&&) noexcept;

  const std::string& name() const;  // "EGM96", "TG20", the file stem
  // N (m) at a WGS 84 position, absent outside the grid or where it holds no data.
  std::optional<double> undulation(double lat_deg, double lon_deg) const;
  // h - N (m), absent when N is.
  std::optional<double> orthometric(double lat_deg, double lon_deg, double h_ellipsoidal) const;

 private:
  GeoidHeights();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trv
