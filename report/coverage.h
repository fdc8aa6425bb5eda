// Plane geometry of the KML coverage area: photo spacing, clustering, the concave hull of a
// cluster, the boundary of a set of raster cells, closed-ring simplification, and the two ways
// of turning photos into covered areas (footprint circles, or photo positions).
//
// Everything works in one local east-north plane in metres; areas are shoelace areas.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace trv {

struct PlaneXY {
  double x = 0.0;  // east, m
  double y = 0.0;  // north, m
  bool operator==(const PlaneXY&) const = default;
};

using PlaneRing = std::vector<PlaneXY>;         // open ring: the first point is not repeated
using PlanePolygon = std::vector<PlaneRing>;    // exterior first, then holes

// One covered area: its polygons and its size.
struct CoverageArea {
  std::vector<PlanePolygon> polygons;
  double area_m2 = 0.0;
};

// A photo position of one flight; exposures sharing a trigger number are one stereo pair.
struct SeqPoint {
  PlaneXY p;
  std::optional<int> seq;  // trigger number
};

// A footprint in the plane: a circle, or an outline when one is known.
struct PlaneCircle {
  PlaneXY centre;
  double radius_m = 0.0;  // with an outline: its farthest point from the centre
  PlaneRing outline;      // open ring; fewer than 3 points: the circle
};

// Signed shoelace area of an open ring, m² (counter-clockwise positive).
double ring_area(std::span<const PlaneXY> ring);

// Position path: solved photo positions per flight -> areas in cluster order. Stereo pairs are
// collapsed, the photo spacing sets the cluster and bridging distance, each cluster is wrapped
// by the concave hull (raster trace and expanded convex hull as fallbacks).
std::vector<CoverageArea> position_cluster_areas(const std::vector<std::vector<SeqPoint>>& flights);

// Footprint path: the union of the footprints (outlines where given, else circles), rasterised,
// traced and simplified -> areas, largest first.
std::vector<CoverageArea> footprint_cluster_areas(std::span<const PlaneCircle> circles);

namespace detail {

// Within one flight, points sharing a seq become their mean (in order of first appearance),
// followed by the points without a seq.
std::vector<PlaneXY> _dedup_stereo(std::span<const SeqPoint> points);

// Median nearest-neighbour distance, m, found with square-cell buckets (1.0 with < 2 points).
double _median_nn_spacing(std::span<const PlaneXY> points);

// Connected components under `distance` (m): lists of point indices, each ascending, ordered by
// their lowest index.
std::vector<std::vector<std::size_t>> _cluster_points(std::span<const PlaneXY> points, double distance);

// Monotone-chain convex hull: open counter-clockwise ring from the smallest (x, y) point,
// collinear points left out.
PlaneRing _convex_hull(std::span<const PlaneXY> points);

// Concave hull bridging gaps up to `bridge` m: from the convex hull, repeatedly the closest
// (candidate, edge) pair below `bridge` is dug in unless a new edge would cross the ring.
// Points are rounded to 1 mm first; with 3 points or fewer they come back as they are; a
// result that is not a simple ring of positive area is empty.
// Spatial buckets for candidates and crossing tests make it about O(n log n) for photo
// clusters of thousands of points.
PlaneRing _concave_hull(std::span<const PlaneXY> points, double bridge);
// The same result with all-pairs scans (cubic): the reference for tests.
PlaneRing _concave_hull_plain(std::span<const PlaneXY> points, double bridge);

// Boundary of occupied raster cells (i, j) of size `cell` m: the largest exterior carries every
// hole, other exteriors follow without holes in decreasing area. Cells may repeat.
std::vector<PlanePolygon> _boundary_from_cells(std::vector<std::pair<std::int64_t, std::int64_t>> cells,
                                               double cell);

// Closed-ring Douglas–Peucker with tolerance `tol` m; rings of 4 points or fewer and results of
// fewer than 3 points give the ring unchanged.
PlaneRing _douglas_peucker(const PlaneRing& ring, double tol);

}  // namespace detail
}  // namespace trv
