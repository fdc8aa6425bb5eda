// Coverage geometry of the KML file: the fast concave hull against the plain all-pairs one,
// spacing and clustering of photo positions, raster boundaries and ring simplification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "report/coverage.h"

namespace trv {
namespace {

using detail::_boundary_from_cells;
using detail::_cluster_points;
using detail::_concave_hull;
using detail::_concave_hull_plain;
using detail::_convex_hull;
using detail::_douglas_peucker;
using detail::_median_nn_spacing;

// A lawnmower survey: `strips` strips `gap` m apart, photos every `step` m along them, with
// optional jitter (m) so distances are not all equal.
std::vector<PlaneXY> strips(int strips, int per_strip, double gap, double step, double jitter = 0.0,
                            unsigned seed = 1, PlaneXY at = {}) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-jitter, jitter);
  std::vector<PlaneXY> out;
  for (int s = 0; s < strips; ++s) {
    for (int k = 0; k < per_strip; ++k) {
      const int kk = s % 2 == 0 ? k : per_strip - 1 - k;  // flown back and forth
      out.push_back({at.x + kk * step + u(rng), at.y + s * gap + u(rng)});
    }
  }
  return out;
}

std::vector<SeqPoint> numbered(const std::vector<PlaneXY>& pts) {
  std::vector<SeqPoint> out;
  for (std::size_t i = 0; i < pts.size(); ++i) out.push_back({pts[i], static_cast<int>(i + 1)});
  return out;
}

TEST(ConcaveHull, FastAndPlainAgree) {
  struct Case {
    const char* name;
    std::vector<PlaneXY> pts;
    double bridge;
  };
  std::vector<Case> cases;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 400.0);
    std::vector<PlaneXY> cloud;
    const int n = 20 + static_cast<int>(seed) * 15;
    for (int i = 0; i < n; ++i) cloud.push_back({u(rng), u(rng)});
    cases.push_back({"random cloud", cloud, 30.0 + 10.0 * seed});
  }
  // Exact lattices: many equal distances, so the tie-breaks must match too.
  cases.push_back({"lattice", strips(8, 15, 30.0, 20.0), 60.0});
  cases.push_back({"lattice, bridge below the strip gap", strips(6, 12, 80.0, 30.0), 60.0});
  cases.push_back({"jittered strips", strips(8, 25, 60.0, 25.0, 3.0, 5), 60.0});
  // A U shape: the hull must dig into the notch.
  std::vector<PlaneXY> u_shape;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      if (i >= 6 && i <= 13 && j >= 5) continue;
      u_shape.push_back({i * 10.0, j * 10.0});
    }
  }
  cases.push_back({"U shape", u_shape, 25.0});
  cases.push_back({"points in a line", {{0, 0}, {10, 0}, {20, 0}, {30, 0}, {40, 0}}, 50.0});
  cases.push_back({"repeated points", {{0, 0}, {0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}, {5, 5.0004}}, 50.0});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlaneRing fast = _concave_hull(c.pts, c.bridge);
    const PlaneRing plain = _concave_hull_plain(c.pts, c.bridge);
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].x, plain[i].x) << i;
      EXPECT_EQ(fast[i].y, plain[i].y) << i;
    }
  }
}

bool inside(const PlaneRing& ring, const PlaneXY& q) {
  bool in = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const PlaneXY& a = ring[i];
    const PlaneXY& b = ring[j];
    if ((a.y > q.y) != (b.y > q.y) && q.x < (b.x - a.x) * (q.y - a.y) / (b.y - a.y) + a.x) in = !in;
  }
  return in;
}

TEST(ConcaveHull, DigsIntoNotchesOnlyWithinTheBridgingDistance) {
  // A U of photos 10 m apart (with 1 m jitter); the notch is 90 m wide and 150 m deep.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<PlaneXY> u_shape;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      if (i >= 6 && i <= 13 && j >= 5) continue;
      u_shape.push_back({i * 10.0 + u(rng), j * 10.0 + u(rng)});
    }
  }
  const double convex = ring_area(_convex_hull(u_shape));
  const PlaneRing ring = _concave_hull(u_shape, 25.0);
  ASSERT_GE(ring.size(), 3u);
  // Most of the notch is left out; the ring runs through photos only and keeps the base of the U.
  EXPECT_LT(ring_area(ring), convex - 0.7 * 90.0 * 150.0);
  EXPECT_TRUE(inside(ring, {95.0, 20.0}));
  for (const auto& v : ring) {
    EXPECT_TRUE(std::any_of(u_shape.begin(), u_shape.end(),
                            [&](const PlaneXY& p) { return std::abs(p.x - v.x) <= 5e-4 && std::abs(p.y - v.y) <= 5e-4; }));
  }
  // On an exact lattice every photo off the hull is 10 m from its edges: a 5 m bridge digs nothing.
  std::vector<PlaneXY> lattice;
  for (const auto& p : u_shape) lattice.push_back({std::round(p.x / 10.0) * 10.0, std::round(p.y / 10.0) * 10.0});
  EXPECT_NEAR(ring_area(_concave_hull(lattice, 5.0)), 190.0 * 190.0, 1e-6);
  // Three points come back as they are; collinear points give no hull.
  EXPECT_EQ(_concave_hull(std::vector<PlaneXY>{{0, 0}, {1, 0}, {0, 1}}, 10.0).size(), 3u);
  EXPECT_TRUE(_concave_hull(std::vector<PlaneXY>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 10.0).empty());
}

TEST(PositionAreas, SpacingAndClusterDistance) {
  // Photos every 30 m along strips: spacing 30 m, cluster distance 60 m, and a distance equal to
  // it joins. Strips 80 m apart stay one area each.
  EXPECT_NEAR(_median_nn_spacing(strips(5, 20, 60.0, 30.0)), 30.0, 1e-9);
  EXPECT_EQ(position_cluster_areas({numbered(strips(5, 20, 60.0, 30.0))}).size(), 1u);
  EXPECT_EQ(position_cluster_areas({numbered(strips(5, 20, 80.0, 30.0))}).size(), 5u);
  // 20 m spacing: the 50 m floor joins strips 50 m apart but not 55 m apart.
  EXPECT_EQ(position_cluster_areas({numbered(strips(4, 20, 50.0, 20.0))}).size(), 1u);
  EXPECT_EQ(position_cluster_areas({numbered(strips(4, 20, 55.0, 20.0))}).size(), 4u);
  // 200 m spacing: the 300 m cap joins strips 300 m apart but not 310 m apart.
  EXPECT_EQ(position_cluster_areas({numbered(strips(3, 10, 300.0, 200.0))}).size(), 1u);
  EXPECT_EQ(position_cluster_areas({numbered(strips(3, 10, 310.0, 200.0))}).size(), 3u);
  // Clusters come in order of their lowest point and list their points in order.
  const std::vector<PlaneXY> pts{{1000, 0}, {0, 0}, {1010, 0}, {10, 0}};
  const auto clusters = _cluster_points(pts, 50.0);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0], (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(clusters[1], (std::vector<std::size_t>{1, 3}));
  EXPECT_DOUBLE_EQ(_median_nn_spacing(std::vector<PlaneXY>{{5, 5}}), 1.0);
}

TEST(PositionAreas, StereoPairsCollapsePerFlightOnly) {
  // Two exposures 5 cm apart with one trigger number are one photo position.
  const std::vector<SeqPoint> stereo{{{0, 0}, 1}, {{0.05, 0}, 1}, {{30, 0}, 2}, {{30.05, 0}, 2}, {{7, 7}, std::nullopt}};
  const auto collapsed = detail::_dedup_stereo(stereo);
  ASSERT_EQ(collapsed.size(), 3u);
  EXPECT_NEAR(collapsed[0].x, 0.025, 1e-12);
  EXPECT_NEAR(collapsed[1].x, 30.025, 1e-12);
  EXPECT_EQ(collapsed[2], (PlaneXY{7, 7}));
  // Two flights both numbered from 1 are not merged into midpoints: two separate areas.
  const auto a = strips(4, 10, 40.0, 20.0, 0.0, 1, {0, 0});
  const auto b = strips(4, 10, 40.0, 20.0, 0.0, 1, {5000, 0});
  const auto areas = position_cluster_areas({numbered(a), numbered(b)});
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_GT(areas[0].area_m2, 0.3 * 180.0 * 120.0);
  EXPECT_NEAR(areas[1].area_m2, areas[0].area_m2, 1e-6) << "the same shape twice";
}

TEST(PositionAreas, DegenerateClusters) {
  // A lone photo: the raster trace gives a square of side max(spacing, 1 m) = 1 m.
  const auto lone = position_cluster_areas({{{{12.3, 45.6}, 1}}});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_NEAR(lone[0].area_m2, 1.0, 1e-9);
  ASSERT_EQ(lone[0].polygons.size(), 1u);
  EXPECT_EQ(lone[0].polygons[0][0].size(), 4u);
  // Photos in one straight line still cover something (the cells along the line), three of them
  // as well as four.
  for (int n : {2, 3, 4, 7}) {
    std::vector<SeqPoint> line;
    for (int i = 0; i < n; ++i) line.push_back({{i * 20.0, 0.0}, i + 1});
    const auto areas = position_cluster_areas({line});
    ASSERT_EQ(areas.size(), 1u) << n;
    EXPECT_NEAR(areas[0].area_m2, n * 20.0 * 20.0, 1e-6) << n;
  }
  EXPECT_TRUE(position_cluster_areas({}).empty());
  EXPECT_TRUE(position_cluster_areas({{}, {}}).empty());
}

TEST(RasterBoundary, HolesAndSeparateParts) {
  // A 5 x 5 block with its centre cell missing, and a lone cell far away.
  std::vector<std::pair<std::int64_t, std::int64_t>> cells;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      if (i != 2 || j != 2) cells.push_back({i, j});
    }
  }
  cells.push_back({20, 20});
  cells.push_back({0, 0});  // repeats are harmless
  const auto polys = _boundary_from_cells(cells, 2.0);
  ASSERT_EQ(polys.size(), 2u);
  ASSERT_EQ(polys[0].size(), 2u) << "the largest exterior carries the hole";
  EXPECT_NEAR(ring_area(polys[0][0]), 100.0, 1e-9);
  EXPECT_NEAR(ring_area(polys[0][1]), -4.0, 1e-9);
  ASSERT_EQ(polys[1].size(), 1u);
  EXPECT_NEAR(ring_area(polys[1][0]), 4.0, 1e-9);
  EXPECT_TRUE(_boundary_from_cells({}, 1.0).empty());
}

TEST(RingSimplification, DouglasPeuckerKeepsCornersAndSmallRings) {
  // A 100 m square traced with a vertex every metre, plus a 0.2 m bump.
  PlaneRing ring;
  for (int i = 0; i < 100; ++i) ring.push_back({double(i), 0.0});
  for (int i = 0; i < 100; ++i) ring.push_back({100.0, double(i)});
  for (int i = 0; i < 100; ++i) ring.push_back({100.0 - i, 100.0});
  for (int i = 0; i < 100; ++i) ring.push_back({0.0, 100.0 - i});
  ring[50].y = -0.2;
  const PlaneRing simple = _douglas_peucker(ring, 0.5);
  ASSERT_EQ(simple.size(), 4u);
  EXPECT_NEAR(ring_area(simple), 10000.0, 1e-9);
  // A bump above the tolerance stays, with its two neighbours (0.196 m off the tilted chord).
  EXPECT_EQ(_douglas_peucker(ring, 0.1).size(), 7u);
  const PlaneRing four{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_EQ(_douglas_peucker(four, 10.0), four);
  EXPECT_EQ(_douglas_peucker(ring, 0.0), ring);
}

TEST(FootprintAreas, UnionOfCirclesIsTracedAndSortedBySize) {
  // Two rows of overlapping 50 m circles, and one lone circle far away.
  std::vector<PlaneCircle> circles;
  for (int i = 0; i < 20; ++i) circles.push_back({{i * 30.0, 0.0}, 50.0});
  circles.push_back({{5000.0, 5000.0}, 50.0});
  const auto areas = footprint_cluster_areas(circles);
  ASSERT_EQ(areas.size(), 2u);
  // The union: a 570 m long band 100 m wide with round ends, about 570 x 100 + pi 50^2 minus the
  // scallops between circles; the raster (cells of 6.25 m) and simplification stay within 3 %.
  const double band = 570.0 * 100.0 + M_PI * 2500.0;
  EXPECT_NEAR(areas[0].area_m2, band, 0.05 * band);
  EXPECT_NEAR(areas[1].area_m2, M_PI * 2500.0, 0.05 * M_PI * 2500.0);
  EXPECT_GT(areas[0].area_m2, areas[1].area_m2);
  EXPECT_TRUE(footprint_cluster_areas({}).empty());
}

TEST(FootprintAreas, OutlinesAreFilledAsDrawn) {
  // Footprints given as outlines cover what the outline encloses, not a circle around it.
  const auto rotated = [](double w, double h, double deg, PlaneXY at) {
    const double c = std::cos(deg * M_PI / 180.0), s = std::sin(deg * M_PI / 180.0);
    PlaneRing ring;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}})
      ring.push_back({at.x + c * x - s * y, at.y + s * x + c * y});
    return ring;
  };
  struct Case {
    const char* name;
    std::vector<PlaneCircle> footprints;
    double want_m2;
    std::size_t areas;
  };
  // An L: a 60 x 20 bar and a 20 x 40 leg (concave: its notch stays empty).
  const PlaneRing ell{{0, 0}, {60, 0}, {60, 20}, {20, 20}, {20, 60}, {0, 60}};
  const Case cases[] = {
      {"a rectangle turned 30 degrees", {{{0, 0}, 25.0, rotated(40, 30, 30, {0, 0})}}, 1200.0, 1},
      {"a concave outline", {{{30, 30}, 43.0, ell}}, 60 * 20 + 20 * 40, 1},
      {"overlapping strip of outlines", {{{0, 0}, 25.0, rotated(40, 30, 0, {0, 0})}, {{0, 10}, 25.0, rotated(40, 30, 0, {0, 10})}},
       40.0 * 40.0, 1},
      {"an outline and a circle far apart", {{{0, 0}, 25.0, rotated(40, 30, 0, {0, 0})}, {{900, 900}, 20.0, {}}},
       1200.0 + M_PI * 400.0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto areas = footprint_cluster_areas(c.footprints);
    ASSERT_EQ(areas.size(), c.areas);
    double total = 0.0;
    for (const auto& a : areas) total += a.area_m2;
    // Cells of 3.1 .. 5.4 m (an eighth of the radius) on shapes of 40 m: within 8 %.
    EXPECT_NEAR(total, c.want_m2, 0.08 * c.want_m2);
  }
}

}  // namespace
}  // namespace trv
