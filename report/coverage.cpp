/*
 * Outlines the ground covered by photos as plane polygons with their areas in square metres.
 * position_cluster_areas averages points that share a sequence number, groups the points by
 * distance and draws a concave hull around each group, tracing marked grid cells when no usable
 * hull comes out. footprint_cluster_areas marks the cells under circles or given outlines, traces
 * the union and thins its staircase edges. Both paths share _boundary_from_cells and the signed
 * area from ring_area, so a counter-clockwise ring is an exterior and a clockwise one a hole.
 * Rings do not repeat their first vertex; loops close them with a modulo.
 */
#include "report/coverage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "core/constants.h"

namespace trv {
namespace {

using Cell = std::pair<std::int64_t, std::int64_t>;

// Also hashes keys that are not grid cells: millimetre coordinates in rounded_unique and the bit
// patterns of coordinates in _douglas_peucker. Only one half is multiplied, so the swapped pairs
// (i, j) and (j, i) do not collide systematically; negative indices simply wrap to unsigned.
struct CellHash {
  std::size_t operator()(const Cell& c) const {
    return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(c.first) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(c.second));
  }
};

constexpr double ORIENT_EPS = 1e-9;  // cross products this small count as collinear (m²)

// Twice the signed area of the triangle o, a, b: positive when it turns counter-clockwise. For
// (0,0), (1,0), (0,1) it is 1; with the last two swapped it is -1.
double cross(const PlaneXY& o, const PlaneXY& a, const PlaneXY& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

int orientation(const PlaneXY& a, const PlaneXY& b, const PlaneXY& c) {
  const double v = cross(a, b, c);
  if (v > ORIENT_EPS) return 1;
  if (v < -ORIENT_EPS) return -1;
  return 0;
}

// Segments p1p2 and p3p4 cross when each separates the other's ends. A shared end counts, so
// callers leave out the edges a new edge is attached to.
bool segments_cross(const PlaneXY& p1, const PlaneXY& p2, const PlaneXY& p3, const PlaneXY& p4) {
  // A collinear end gives 0, which differs from 1 or -1, so touching counts as crossing:
  // (0,0)-(2,0) and (1,0)-(1,1) yield 0 against 1, then 1 against -1. Segments lying on one line
  // give 0 four times and do not count, even when they overlap.
  return orientation(p1, p2, p3) != orientation(p1, p2, p4) && orientation(p3, p4, p1) != orientation(p3, p4, p2);
}

double dist2(const PlaneXY& a, const PlaneXY& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  return dx * dx + dy * dy;
}

// Squared distance from p to the segment a-b, projection clamped to the segment.
double segment_dist2(const PlaneXY& p, const PlaneXY& a, const PlaneXY& b) {
  const double ex = b.x - a.x, ey = b.y - a.y;
  const double len2 = ex * ex + ey * ey;
  // An edge with equal ends has no direction to project on, and the division below would be 0/0.
  if (len2 == 0.0) return dist2(p, a);
  const double t = std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / len2, 0.0, 1.0);
  return dist2(p, {a.x + t * ex, a.y + t * ey});
}

// p strictly on the interior (left) side of a->b.
bool left_of(const PlaneXY& a, const PlaneXY& b, const PlaneXY& p) { return cross(a, b, p) > 0.0; }

// floor rather than a plain cast: with a cell of 1, x = -0.5 must land in cell -1, not share cell
// 0 with x = 0.5.
Cell cell_of(const PlaneXY& p, double cell) {
  return {static_cast<std::int64_t>(std::floor(p.x / cell)), static_cast<std::int64_t>(std::floor(p.y / cell))};
}

// Points rounded to 1 mm, repeats dropped (first kept).
std::vector<PlaneXY> rounded_unique(std::span<const PlaneXY> points) {
  std::vector<PlaneXY> out;
  std::unordered_set<Cell, CellHash> seen;
  out.reserve(points.size());
  for (const auto& p : points) {
    const double x = std::round(p.x * 1000.0) / 1000.0, y = std::round(p.y * 1000.0) / 1000.0;
    // Dropping non-finite points here protects the hull code, which sizes its grid from the
    // extremes and sorts by coordinate. The key holds whole millimetres, so 1.0004 and 0.9996 both
    // become 1.000 and only the first is kept.
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    if (seen.insert({std::llround(x * 1000.0), std::llround(y * 1000.0)}).second) out.push_back({x, y});
  }
  return out;
}

// Convex hull of the points as indices into them (see _convex_hull).
std::vector<int> convex_hull_indices(std::span<const PlaneXY> pts) {
  std::vector<int> order(pts.size());
  std::iota(order.begin(), order.end(), 0);
  // Monotone chain: after sorting by x, then y, one pass builds the lower chain from left to right
  // and a second the upper chain back, giving a counter-clockwise hull. The tests pop on <= 0, so
  // points in the middle of a straight side are not hull vertices, and points that all lie on one
  // line leave only two indices.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return pts[a].x < pts[b].x || (pts[a].x == pts[b].x && pts[a].y < pts[b].y);
  });
  if (order.size() < 3) return order;
  std::vector<int> h(2 * order.size());
  std::size_t k = 0;
  for (int i : order) {
    while (k >= 2 && cross(pts[h[k - 2]], pts[h[k - 1]], pts[i]) <= 0.0) --k;
    h[k++] = i;
  }
  // Keeps the second pass from popping into the finished lower chain, whose last point is also the
  // first of the upper one.
  const std::size_t lower = k + 1;
  for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
    while (k >= lower && cross(pts[h[k - 2]], pts[h[k - 1]], pts[*it]) <= 0.0) --k;
    h[k++] = *it;
  }
  // The upper chain ends on the starting point again, so the last entry is dropped.
  h.resize(k - 1);
  return h;
}

PlaneRing ring_of(std::span<const PlaneXY> pts, const std::vector<int>& idx) {
  PlaneRing r;
  r.reserve(idx.size());
  for (int i : idx) r.push_back(pts[i]);
  return r;
}

// ---------------------------------------------------------------------------------------------
// A dense bucket grid over the points' bounding box, used by the fast concave hull.

class BucketGrid {
 public:
  // Needs at least one point and finite coordinates, since the box starts at infinity. Memory
  // grows with the box area divided by the cell area, so the caller has to choose a cell that
  // suits the extent. The buckets start empty; the caller decides what index they hold.
  BucketGrid(std::span<const PlaneXY> pts, double cell) : cell_(cell) {
    min_x_ = min_y_ = std::numeric_limits<double>::infinity();
    double max_x = -min_x_, max_y = -min_y_;
    for (const auto& p : pts) {
      min_x_ = std::min(min_x_, p.x);
      min_y_ = std::min(min_y_, p.y);
      max_x = std::max(max_x, p.x);
      max_y = std::max(max_y, p.y);
    }
    // The extra column holds the largest coordinate: a box 8 wide with cells of 4 gets 3 columns,
    // because offset 8 falls in column 2.
    nx_ = static_cast<int>((max_x - min_x_) / cell_) + 1;
    ny_ = static_cast<int>((max_y - min_y_) / cell_) + 1;
    cells_.resize(static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_));
  }

  std::vector<int>& at(int ix, int iy) { return cells_[static_cast<std::size_t>(iy) * nx_ + ix]; }
  std::vector<int>& at(const PlaneXY& p) { return at(col(p.x), row(p.y)); }

  // Calls f(bucket) for every bucket within Chebyshev distance `margin` of the segment a-b,
  // each once: per column, the rows the segment spans over the column's (widened) x range.
  template <class F>
  void along(const PlaneXY& a, const PlaneXY& b, double margin, F&& f) {
    const double x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
    const int c0 = col(x0 - margin), c1 = col(x1 + margin);
    for (int c = c0; c <= c1; ++c) {
      // The part of the segment that can come within the margin of this column. Sloping segments
      // therefore visit a band of buckets instead of their whole bounding box.
      const double lo = std::max(x0, min_x_ + c * cell_ - margin);
      const double hi = std::min(x1, min_x_ + (c + 1) * cell_ + margin);
      double y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);  // a vertical segment spans all
      if (a.x != b.x) {
        const double ya = y_at(a, b, lo), yb = y_at(a, b, hi);
        y0 = std::min(ya, yb);
        y1 = std::max(ya, yb);
      }
      // Clamping in row and col sends whatever lies outside the box to the border buckets, so the
      // callback never gets an index outside cells_.
      const int r0 = row(y0 - margin), r1 = row(y1 + margin);
      for (int r = r0; r <= r1; ++r) f(at(c, r));
    }
  }

 private:
  int col(double x) const { return std::clamp(static_cast<int>(std::floor((x - min_x_) / cell_)), 0, nx_ - 1); }
  int row(double y) const { return std::clamp(static_cast<int>(std::floor((y - min_y_) / cell_)), 0, ny_ - 1); }
  // y of the (not vertical) segment at x, with x clamped to the segment.
  static double y_at(const PlaneXY& a, const PlaneXY& b, double x) {
    const double t = std::clamp((x - a.x) / (b.x - a.x), 0.0, 1.0);
    return a.y + t * (b.y - a.y);
  }

  double cell_, min_x_, min_y_;
  int nx_ = 1, ny_ = 1;
  std::vector<std::vector<int>> cells_;
};

// Order labels of ring vertices: a new vertex between a and b gets the midpoint; the ring is
// relabelled when a gap is used up. Comparing labels compares positions from the start vertex.
constexpr std::uint64_t LABEL_END = std::uint64_t{1} << 62;

// Digs a convex hull inward: the closest interior candidate below the bridging distance is spliced
// into its edge, again and again. Each live edge remembers its best candidate and queues it in a
// heap, so a step only revisits edges whose choice was used up instead of scanning everything as
// _concave_hull_plain does. Edges are never erased, only marked dead, so their ids stay valid in
// the buckets, the watchers and the heap.
struct FastHull {
  struct Edge {
    int a = 0, b = 0;     // vertex (point) indices
    bool alive = true;
    int best = -1;        // best candidate, -1: none
    double best_d = 0.0;  // its squared distance
    // Raised on each search for a candidate. A heap entry carries the value it was queued with, so
    // outdated entries are recognised when popped and need not be removed from the middle of the
    // heap.
    std::uint32_t version = 0;
  };
  struct Entry {
    double d;
    int edge;
    int cand;
    std::uint32_t version;
  };

  // A view, not a copy: the points must outlive this object.
  std::span<const PlaneXY> pts;
  double bridge2;
  BucketGrid cand_grid, edge_grid;
  // 1 while a point may still be spliced in; cleared for hull points and for each candidate once
  // it is taken, whether it was inserted or blocked.
  std::vector<char> is_cand;
  std::vector<int> next, prev, edge_from;  // per point; edge_from: the live edge leaving it
  std::vector<std::uint64_t> label;
  std::vector<Edge> edges;
  std::vector<std::vector<int>> watchers;  // candidate -> edges that chose it (may be stale)
  std::vector<std::uint32_t> stamp;        // per edge, for de-duplicating bucket visits
  std::uint32_t stamp_now = 0;
  int start = 0, ring_size = 0;

  // Equal distances go to the edge nearer the ring's start, then to the lower point index, the
  // same choice _concave_hull_plain makes by scanning edges and candidates in order. Labels may be
  // respread while entries wait in the heap; that keeps their relative order, so the heap stays
  // valid.
  bool before(const Entry& x, const Entry& y) const {  // x is taken before y
    if (x.d != y.d) return x.d < y.d;
    const std::uint64_t lx = label[edges[x.edge].a], ly = label[edges[y.edge].a];
    if (lx != ly) return lx < ly;
    return x.cand < y.cand;
  }
  // priority_queue puts the largest element on top, so the comparison is turned round to make the
  // entry that comes first the top one.
  struct Later {
    const FastHull* h;
    bool operator()(const Entry& x, const Entry& y) const { return h->before(y, x); }
  };
  // The comparator stores this object's address, so a copied or moved FastHull would compare
  // through the old object. Build it in place and use it there.
  std::priority_queue<Entry, std::vector<Entry>, Later> heap{Later{this}};

  FastHull(std::span<const PlaneXY> p, double bridge, double cell)
      : pts(p), bridge2(bridge * bridge), cand_grid(p, cell), edge_grid(p, cell),
        is_cand(p.size(), 1), next(p.size(), -1), prev(p.size(), -1), edge_from(p.size(), -1),
        label(p.size(), 0), watchers(p.size()) {}

  int add_edge(int a, int b) {
    const int id = static_cast<int>(edges.size());
    edges.push_back({a, b});
    // stamp is indexed by edge id and must grow together with edges; crosses_ring reads it for
    // every id found in a bucket.
    stamp.push_back(0);
    edge_from[a] = id;
    // The small margin also registers the edge in buckets it only just touches, so rounding at a
    // bucket border cannot hide it from crosses_ring.
    edge_grid.along(pts[a], pts[b], 1e-3, [&](std::vector<int>& bucket) { bucket.push_back(id); });
    find_best(id);
    return id;
  }

  // The edge's closest candidate on its interior side below the bridging distance (lowest
  // index on equal distances), queued.
  void find_best(int id) {
    Edge& e = edges[id];
    ++e.version;
    e.best = -1;
    const PlaneXY a = pts[e.a], b = pts[e.b];
    // Starting at the limit with a strict comparison means a candidate exactly at the bridging
    // distance is refused. The best >= 0 test below keeps the tie rule from letting it in.
    double best_d = bridge2;
    int best = -1;
    cand_grid.along(a, b, std::sqrt(bridge2), [&](std::vector<int>& bucket) {
      for (int c : bucket) {
        if (!is_cand[c] || !left_of(a, b, pts[c])) continue;
        const double d = segment_dist2(pts[c], a, b);
        if (d < best_d || (d == best_d && best >= 0 && c < best)) {
          best_d = d;
          best = c;
        }
      }
    });
    if (best < 0) return;
    e.best = best;
    e.best_d = best_d;
    // Records which edges depend on this candidate, so that run can send them searching again once
    // it is gone. Entries are not withdrawn when an edge dies or chooses anew; run checks for
    // that.
    watchers[best].push_back(id);
    heap.push({best_d, id, best, e.version});
  }

  // Whether s-t crosses a live ring edge other than `skip1` and `skip2`.
  bool crosses_ring(int s, int t, int skip1, int skip2) {
    // A fresh number per query marks the edges already tested, since one edge sits in many
    // buckets; no array has to be cleared in between.
    ++stamp_now;
    bool hit = false;
    edge_grid.along(pts[s], pts[t], 1e-3, [&](std::vector<int>& bucket) {
      // along cannot be stopped early, so once a crossing is known the remaining buckets return at
      // once.
      if (hit) return;
      for (int id : bucket) {
        if (stamp[id] == stamp_now) continue;
        stamp[id] = stamp_now;
        const Edge& e = edges[id];
        if (!e.alive || id == skip1 || id == skip2) continue;
        if (segments_cross(pts[s], pts[t], pts[e.a], pts[e.b])) {
          hit = true;
          return;
        }
      }
    });
    return hit;
  }

  void relabel() {
    // Even gaps with room left after the last vertex: a ring of 6 gets a step of LABEL_END / 8 and
    // labels from 0 to 5 steps. The start vertex gets 0.
    const std::uint64_t step = LABEL_END / (static_cast<std::uint64_t>(ring_size) + 2);
    std::uint64_t l = 0;
    int v = start;
    do {
      label[v] = l;
      l += step;
      v = next[v];
    } while (v != start);
  }

  void insert(int e_id, int p) {
    const int a = edges[e_id].a, b = edges[e_id].b;
    edges[e_id].alive = false;
    // The closing edge ends at the start vertex, whose label 0 would lie below label[a]; the end
    // of the label range stands in for it.
    std::uint64_t hi = b == start ? LABEL_END : label[b];
    // A gap of 1 has no whole number strictly inside. Between 0 and 8 repeated halving gives 4, 2
    // and 1; the next insertion after 0 finds only 1 left and respreads the labels first.
    if (hi - label[a] < 2) {
      relabel();
      hi = b == start ? LABEL_END : label[b];
    }
    label[p] = label[a] + (hi - label[a]) / 2;
    next[a] = p;
    prev[p] = a;
    next[p] = b;
    prev[b] = p;
    ++ring_size;
    // The label of p has to be set before this point: add_edge may queue an entry for the edge
    // leaving p, and the heap orders equal distances by that label.
    add_edge(a, p);
    add_edge(p, b);
  }

  // Expects a counter-clockwise hull of at least 3 indices into pts, and a freshly built object.
  // Each accepted heap entry uses up one candidate for good, so the loop ends.
  PlaneRing run(const std::vector<int>& hull) {
    for (int i : hull) is_cand[i] = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (is_cand[i]) cand_grid.at(pts[i]).push_back(static_cast<int>(i));
    }
    start = hull[0];
    ring_size = static_cast<int>(hull.size());
    for (std::size_t k = 0; k < hull.size(); ++k) {
      next[hull[k]] = hull[(k + 1) % hull.size()];
      prev[hull[(k + 1) % hull.size()]] = hull[k];
    }
    // Labels must exist before the first edges are added, because queuing their candidates already
    // compares them.
    relabel();
    for (std::size_t k = 0; k < hull.size(); ++k) add_edge(hull[k], hull[(k + 1) % hull.size()]);

    while (!heap.empty()) {
      const Entry top = heap.top();
      heap.pop();
      const Edge& e = edges[top.edge];
      if (!e.alive || e.version != top.version) continue;
      // Copies, because insert appends to edges, which may move its storage and leave e dangling.
      const int p = top.cand, a = e.a, b = e.b, edge_id = top.edge;
      // Cleared before anything searches again; otherwise the edges that look for a new candidate
      // below could choose p once more.
      is_cand[p] = 0;
      // The ring neighbours of the edge being split. They share a or b with the two new edges, and
      // a shared end would count as a crossing.
      const int before_a = edge_from[prev[a]], after_b = edge_from[b];
      const bool blocked =
          crosses_ring(a, p, before_a, edge_id) || crosses_ring(p, b, edge_id, after_b);
      if (!blocked) insert(edge_id, p);
      // Edges that had chosen p look again (a blocked p is dropped for good).
      for (int w : watchers[p]) {
        // A watcher may be dead or may have moved to another candidate since; only edges still
        // holding p search again. As p is no longer a candidate, find_best appends to other lists
        // and not to the one being walked.
        if (edges[w].alive && edges[w].best == p) find_best(w);
      }
      watchers[p].clear();
      watchers[p].shrink_to_fit();
    }

    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(ring_size));
    int v = start;
    do {
      order.push_back(v);
      v = next[v];
    } while (v != start);
    return ring_of(pts, order);
  }
};

// No two non-adjacent edges of the ring cross: every pair sharing a bucket is tested.
bool is_simple_fast(const PlaneRing& ring, double cell) {
  const int m = static_cast<int>(ring.size());
  // With fewer than 4 edges, all of them are neighbours of one another.
  if (m < 4) return true;
  BucketGrid grid(ring, cell);
  // Pointers into the grid stay valid because its bucket array keeps its size after construction.
  // Only these filled buckets are examined afterwards.
  std::vector<std::vector<int>*> touched;
  for (int i = 0; i < m; ++i) {
    grid.along(ring[i], ring[(i + 1) % m], 1e-3, [&](std::vector<int>& bucket) {
      if (bucket.empty()) touched.push_back(&bucket);
      bucket.push_back(i);
    });
  }
  for (auto* bucket : touched) {
    const auto& b = *bucket;
    for (std::size_t u = 0; u < b.size(); ++u) {
      for (std::size_t w = u + 1; w < b.size(); ++w) {
        const int i = std::min(b[u], b[w]), j = std::max(b[u], b[w]);
        // Skips an edge paired with its successor, including the last edge with the first, as they
        // meet at a common vertex. Since i < j, ring[i + 1] below needs no modulo.
        if (j - i <= 1 || (i == 0 && j == m - 1)) continue;
        if (segments_cross(ring[i], ring[i + 1], ring[j], ring[(j + 1) % m])) return false;
      }
    }
  }
  return true;
}

// The same test over all pairs without a grid; its cost grows with the square of the ring size.
bool is_simple_plain(const PlaneRing& ring) {
  const int m = static_cast<int>(ring.size());
  for (int i = 0; i < m; ++i) {
    for (int j = i + 2; j < m; ++j) {
      if (i == 0 && j == m - 1) continue;
      if (segments_cross(ring[i], ring[i + 1], ring[j], ring[(j + 1) % m])) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Open-polyline Douglas–Peucker over ring[lo..hi] (indices into `pts`), both ends kept.

void dp_open(const std::vector<PlaneXY>& pts, double tol, std::vector<char>& keep) {
  if (pts.size() < 3) return;
  // An explicit stack instead of recursion, so a long arc cannot exhaust the call stack.
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, pts.size() - 1}};
  while (!stack.empty()) {
    const auto [lo, hi] = stack.back();
    stack.pop_back();
    if (hi <= lo + 1) continue;
    double best = -1.0;
    std::size_t at = lo;
    for (std::size_t i = lo + 1; i < hi; ++i) {
      const double d = std::sqrt(segment_dist2(pts[i], pts[lo], pts[hi]));
      if (d > best) {
        best = d;
        at = i;
      }
    }
    // A part whose farthest point is within the tolerance collapses to its chord. With a tolerance
    // of 0.75, (0,0), (1,0.2), (2,0) loses its middle point, while (1,2) in its place is kept and
    // splits the part.
    if (best > tol) {
      keep[at] = 1;
      // The second half is pushed first so the first half is processed first.
      stack.push_back({at, hi});
      stack.push_back({lo, at});
    }
  }
}

std::vector<PlaneXY> dp_arc(const std::vector<PlaneXY>& arc, double tol) {
  std::vector<char> keep(arc.size(), 0);
  if (!arc.empty()) keep.front() = keep.back() = 1;
  dp_open(arc, tol, keep);
  std::vector<PlaneXY> out;
  for (std::size_t i = 0; i < arc.size(); ++i) {
    if (keep[i]) out.push_back(arc[i]);
  }
  return out;
}

// The first ring is the exterior and counts with its sign, so a clockwise one makes the result
// negative; the others are holes, subtracted whatever their direction. A 10 x 10 square with a 2 x
// 2 hole gives 96.
double polygon_area(const PlanePolygon& poly) {
  if (poly.empty()) return 0.0;
  double a = ring_area(poly[0]);
  for (std::size_t i = 1; i < poly.size(); ++i) a -= std::abs(ring_area(poly[i]));
  return a;
}

// The average of the points, not the centroid of an area. Needs at least one point, as it divides
// by their number.
PlaneXY mean_of(std::span<const PlaneXY> pts) {
  PlaneXY m;
  for (const auto& p : pts) {
    m.x += p.x;
    m.y += p.y;
  }
  m.x /= static_cast<double>(pts.size());
  m.y /= static_cast<double>(pts.size());
  return m;
}

}  // namespace

// Shoelace sum, positive for a counter-clockwise ring: the square (0,0), (1,0), (1,1), (0,1) sums
// to 2 and gives 1. Fewer than 3 points enclose nothing and give 0.
double ring_area(std::span<const PlaneXY> ring) {
  const std::size_t n = ring.size();
  if (n < 3) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const PlaneXY& a = ring[i];
    const PlaneXY& b = ring[(i + 1) % n];
    s += a.x * b.y - b.x * a.y;
  }
  return 0.5 * s;
}

namespace detail {

// Points sharing a sequence number become their mean, so (0,0) and (2,0) under one number give
// (1,0). Numbered groups come first, in order of first appearance, followed by the points without
// a number, unchanged.
std::vector<PlaneXY> _dedup_stereo(std::span<const SeqPoint> points) {
  std::vector<PlaneXY> out, loose;
  std::unordered_map<int, std::size_t> group;  // seq -> index into sums
  std::vector<std::pair<PlaneXY, int>> sums;
  for (const auto& sp : points) {
    if (!sp.seq) {
      loose.push_back(sp.p);
      continue;
    }
    auto [it, fresh] = group.try_emplace(*sp.seq, sums.size());
    if (fresh) sums.push_back({{0.0, 0.0}, 0});
    auto& [sum, n] = sums[it->second];
    sum.x += sp.p.x;
    sum.y += sp.p.y;
    ++n;
  }
  out.reserve(sums.size() + loose.size());
  for (const auto& [sum, n] : sums) out.push_back({sum.x / n, sum.y / n});
  out.insert(out.end(), loose.begin(), loose.end());
  return out;
}

double _median_nn_spacing(std::span<const PlaneXY> points) {
  const std::size_t n = points.size();
  if (n < 2) return 1.0;
  double min_x = points[0].x, max_x = min_x, min_y = points[0].y, max_y = min_y;
  for (const auto& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const double extent = std::max({max_x - min_x, max_y - min_y, 1.0});
  // About one point per cell if they were spread evenly: 100 points over 200 m give cells of 20 m.
  // That keeps the search of the 3 x 3 surrounding cells short.
  double cell = std::max(extent / std::sqrt(static_cast<double>(n)), 0.5);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::unordered_map<Cell, std::vector<std::size_t>, CellHash> buckets;
    for (std::size_t i = 0; i < n; ++i) buckets[cell_of(points[i], cell)].push_back(i);
    std::vector<double> nearest;
    nearest.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Cell c = cell_of(points[i], cell);
      double best = std::numeric_limits<double>::infinity();
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
          const auto it = buckets.find({c.first + dx, c.second + dy});
          if (it == buckets.end()) continue;
          for (std::size_t j : it->second) {
            if (j != i) best = std::min(best, dist2(points[i], points[j]));
          }
        }
      }
      // A point with nobody in the surrounding cells has no distance to offer and is left out of
      // the median.
      if (std::isfinite(best)) nearest.push_back(std::sqrt(best));
    }
    if (!nearest.empty()) {
      const auto mid = nearest.begin() + static_cast<std::ptrdiff_t>(nearest.size() / 2);
      std::nth_element(nearest.begin(), mid, nearest.end());
      // For an even count this is the upper of the two middle values. A median of practically zero
      // means coinciding points dominate; larger cells then let isolated points find neighbours
      // and contribute.
      if (*mid > 1e-6) return *mid;
    }
    cell *= 2.0;
  }
  return cell;
}

// Points are joined through chains of neighbours: at 0, 40 and 80 m with a distance of 50, all
// three form one cluster although the ends are 80 m apart. Clusters come out ordered by their
// smallest index, with their members ascending.
std::vector<std::vector<std::size_t>> _cluster_points(std::span<const PlaneXY> points, double distance) {
  const std::size_t n = points.size();
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];  // path halving
      i = parent[i];
    }
    return i;
  };
  auto unite = [&](std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    // The smaller index always becomes the root, so the outcome does not depend on the order in
    // which the hash map is walked.
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  const double d2 = distance * distance;
  // With cells as wide as the distance, two points in range are at most one cell apart on each
  // axis, so the 3 x 3 block finds every pair. The value 1 only avoids dividing by zero.
  const double cell = distance > 0.0 ? distance : 1.0;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> buckets;
  for (std::size_t i = 0; i < n; ++i) buckets[cell_of(points[i], cell)].push_back(i);
  for (const auto& [c, members] : buckets) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dy = -1; dy <= 1; ++dy) {
        const auto it = buckets.find({c.first + dx, c.second + dy});
        if (it == buckets.end()) continue;
        for (std::size_t i : members) {
          for (std::size_t j : it->second) {
            if (i < j && dist2(points[i], points[j]) <= d2) unite(i, j);
          }
        }
      }
    }
  }
  std::vector<std::vector<std::size_t>> clusters;
  std::unordered_map<std::size_t, std::size_t> slot;  // root -> cluster
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = slot.try_emplace(find(i), clusters.size());
    if (fresh) clusters.emplace_back();
    clusters[it->second].push_back(i);
  }
  return clusters;
}

PlaneRing _convex_hull(std::span<const PlaneXY> points) { return ring_of(points, convex_hull_indices(points)); }

// The direct form of the concave hull: every round scans all edges against all candidates. Three
// or fewer distinct points are returned as they are, so the caller must check for a ring without
// area; an empty ring means the points lie on one line or the result was unusable.
PlaneRing _concave_hull_plain(std::span<const PlaneXY> points, double bridge) {
  const std::vector<PlaneXY> pts = rounded_unique(points);
  if (pts.size() <= 3) return pts;
  std::vector<int> hull = convex_hull_indices(pts);
  if (hull.size() < 3) return {};
  std::vector<char> on_hull(pts.size(), 0);
  for (int i : hull) on_hull[i] = 1;
  std::vector<int> cand;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (!on_hull[i]) cand.push_back(static_cast<int>(i));
  }
  const double bridge2 = bridge * bridge;
  while (!cand.empty()) {
    const std::size_t m = hull.size();
    double best_d = bridge2;
    std::size_t best_k = m, best_c = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const PlaneXY& a = pts[hull[k]];
      const PlaneXY& b = pts[hull[(k + 1) % m]];
      for (std::size_t c = 0; c < cand.size(); ++c) {
        const PlaneXY& p = pts[cand[c]];
        if (!left_of(a, b, p)) continue;
        const double d = segment_dist2(p, a, b);
        if (d < best_d) {
          best_d = d;
          best_k = k;
          best_c = c;
        }
      }
    }
    if (best_k == m) break;
    const int p = cand[best_c];
    // Removed before the crossing test, so a blocked candidate is not tried again and every round
    // shortens the list.
    cand.erase(cand.begin() + static_cast<std::ptrdiff_t>(best_c));
    const PlaneXY& a = pts[hull[best_k]];
    const PlaneXY& b = pts[hull[(best_k + 1) % m]];
    bool blocked = false;
    for (std::size_t j = 0; j < m && !blocked; ++j) {
      const PlaneXY& s = pts[hull[j]];
      const PlaneXY& t = pts[hull[(j + 1) % m]];
      // The new edge a-p touches the edge before it at a, and p-b in the next line touches the one
      // after it at b; these and the edge being replaced are exempt.
      if (j != (best_k + m - 1) % m && j != best_k && segments_cross(a, pts[p], s, t)) blocked = true;
      if (j != best_k && j != (best_k + 1) % m && segments_cross(pts[p], b, s, t)) blocked = true;
    }
    if (!blocked) hull.insert(hull.begin() + static_cast<std::ptrdiff_t>(best_k + 1), p);
  }
  PlaneRing ring = ring_of(pts, hull);
  if (ring_area(ring) <= 0.0 || !is_simple_plain(ring)) return {};
  return ring;
}

PlaneRing _concave_hull(std::span<const PlaneXY> points, double bridge) {
  const std::vector<PlaneXY> pts = rounded_unique(points);
  if (pts.size() <= 3) return pts;
  const std::vector<int> hull = convex_hull_indices(pts);
  if (hull.size() < 3) return {};
  // Buckets of the bridging distance, but never so small that the grid outgrows the points.
  double min_x = pts[0].x, max_x = min_x, min_y = pts[0].y, max_y = min_y;
  for (const auto& p : pts) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const double extent = std::max(max_x - min_x, max_y - min_y);
  // For 400 points over 1000 m and a bridge of 20 m, the second term gives 50 m and thus a grid of
  // about 21 x 21 cells, in proportion to the number of points.
  const double cell = std::max({std::abs(bridge), extent / std::sqrt(static_cast<double>(pts.size())), 1e-3});
  FastHull fast(pts, bridge, cell);
  PlaneRing ring = fast.run(hull);
  // A ring that is clockwise, has no area or crosses itself is reported as empty, which sends
  // position_cluster_areas to its raster trace.
  if (ring_area(ring) <= 0.0 || !is_simple_fast(ring, cell)) return {};
  return ring;
}

std::vector<PlanePolygon> _boundary_from_cells(std::vector<Cell> cells, double cell) {
  // occupied uses a binary search, so the cells must be sorted; removing repeats keeps a cell
  // marked several times from recording its edges twice.
  std::sort(cells.begin(), cells.end());
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  auto occupied = [&](std::int64_t i, std::int64_t j) { return std::binary_search(cells.begin(), cells.end(), Cell{i, j}); };

  // Boundary edges in recording order: each cell's four edges counter-clockwise; an edge whose
  // reverse belongs to the neighbouring cell is inside.
  struct DirEdge {
    Cell from, to;
  };
  std::vector<DirEdge> edges;
  // Each recorded edge has its occupied cell on the left, so outer boundaries run
  // counter-clockwise and holes clockwise. A lone cell records four edges and becomes one square.
  for (const auto& [i, j] : cells) {
    if (!occupied(i, j - 1)) edges.push_back({{i, j}, {i + 1, j}});
    if (!occupied(i + 1, j)) edges.push_back({{i + 1, j}, {i + 1, j + 1}});
    if (!occupied(i, j + 1)) edges.push_back({{i + 1, j + 1}, {i, j + 1}});
    if (!occupied(i - 1, j)) edges.push_back({{i, j + 1}, {i, j}});
  }
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> starting;
  for (std::size_t e = 0; e < edges.size(); ++e) starting[edges[e].from].push_back(e);
  std::vector<char> used(edges.size(), 0);
  std::unordered_map<Cell, std::size_t, CellHash> cursor;  // first possibly unused edge per vertex

  std::vector<PlaneRing> exteriors, holes;
  std::vector<double> exterior_areas;
  const std::size_t max_steps = edges.size() + 4;
  for (std::size_t e0 = 0; e0 < edges.size(); ++e0) {
    if (used[e0]) continue;
    used[e0] = 1;
    const Cell start = edges[e0].from;
    std::vector<Cell> loop{start};
    Cell at = edges[e0].to;
    std::size_t steps = 1;
    while (at != start && steps < max_steps) {
      // Where two cells touch only at a corner, two edges leave the same vertex; the first unused
      // one in recording order is followed.
      auto& list = starting[at];
      std::size_t& k = cursor[at];
      while (k < list.size() && used[list[k]]) ++k;
      if (k == list.size()) break;
      const std::size_t e = list[k];
      used[e] = 1;
      loop.push_back(at);
      at = edges[e].to;
      ++steps;
    }
    if (at != start || loop.size() < 3) continue;
    PlaneRing ring;
    ring.reserve(loop.size());
    // Vertices appear at every cell corner, also along straight sides; _douglas_peucker can thin
    // them out later.
    for (const auto& [i, j] : loop) ring.push_back({static_cast<double>(i) * cell, static_cast<double>(j) * cell});
    const double a = ring_area(ring);
    if (a > 0.0) {
      exteriors.push_back(std::move(ring));
      exterior_areas.push_back(a);
    } else if (a < 0.0) {
      holes.push_back(std::move(ring));
    }
  }
  if (exteriors.empty()) return {};
  std::vector<std::size_t> order(exteriors.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return exterior_areas[x] > exterior_areas[y]; });
  std::vector<PlanePolygon> out;
  for (std::size_t k = 0; k < order.size(); ++k) {
    PlanePolygon poly{std::move(exteriors[order[k]])};
    if (k == 0) {
      for (auto& h : holes) poly.push_back(std::move(h));
    }
    out.push_back(std::move(poly));
  }
  return out;
}

PlaneRing _douglas_peucker(const PlaneRing& ring, double tol) {
  const std::size_t n = ring.size();
  if (n <= 4 || tol <= 0.0) return ring;
  // The farthest pair lies on the convex hull; the first such pair in index order is found
  // among the ring positions whose point is a hull vertex.
  const PlaneRing hull = _convex_hull(ring);
  double far2 = -1.0;
  for (std::size_t u = 0; u < hull.size(); ++u) {
    for (std::size_t w = u + 1; w < hull.size(); ++w) far2 = std::max(far2, dist2(hull[u], hull[w]));
  }
  std::vector<std::size_t> on_hull;
  {
    std::unordered_set<Cell, CellHash> keys;
    // Hull points are copies of ring points, so comparing their exact bits is enough to find their
    // positions.
    for (const auto& h : hull) keys.insert({std::bit_cast<std::int64_t>(h.x), std::bit_cast<std::int64_t>(h.y)});
    for (std::size_t i = 0; i < n; ++i) {
      if (keys.count({std::bit_cast<std::int64_t>(ring[i].x), std::bit_cast<std::int64_t>(ring[i].y)})) on_hull.push_back(i);
    }
  }
  std::size_t fi = 0, fj = 1;
  bool found = false;
  for (std::size_t u = 0; u < on_hull.size() && !found; ++u) {
    for (std::size_t w = u + 1; w < on_hull.size(); ++w) {
      // Exact equality works here because far2 came from the same formula on the same coordinates.
      if (dist2(ring[on_hull[u]], ring[on_hull[w]]) == far2) {
        fi = on_hull[u];
        fj = on_hull[w];
        found = true;
        break;
      }
    }
  }
  if (!found) return ring;
  std::vector<PlaneXY> arc1(ring.begin() + static_cast<std::ptrdiff_t>(fi), ring.begin() + static_cast<std::ptrdiff_t>(fj) + 1);
  // The second arc runs on past the end of the ring back to fi, so both arcs contain both split
  // points.
  std::vector<PlaneXY> arc2(ring.begin() + static_cast<std::ptrdiff_t>(fj), ring.end());
  arc2.insert(arc2.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(fi) + 1);
  const auto s1 = dp_arc(arc1, tol);
  const auto s2 = dp_arc(arc2, tol);
  PlaneRing joined = s1;
  // The second arc starts with the point the first one ends on, so it is skipped; the repeat of
  // the starting point at the very end is removed below.
  joined.insert(joined.end(), s2.begin() + 1, s2.end());
  PlaneRing out;
  for (const auto& p : joined) {
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  }
  while (out.size() > 1 && out.back() == out.front()) out.pop_back();
  // A thin ring can collapse to its two split points; the unsimplified ring is then returned
  // instead of a line.
  if (out.size() < 3) return ring;
  return out;
}

}  // namespace detail

std::vector<CoverageArea> position_cluster_areas(const std::vector<std::vector<SeqPoint>>& flights) {
  std::vector<PlaneXY> pts;
  for (const auto& f : flights) {
    // Done flight by flight, so equal sequence numbers in different flights are not averaged
    // together.
    const auto collapsed = detail::_dedup_stereo(f);
    pts.insert(pts.end(), collapsed.begin(), collapsed.end());
  }
  if (pts.empty()) return {};
  // Besides the cluster distance, this sizes the raster cells and margins below. A spacing of 30 m
  // gives a cluster distance of 60 m; 10 m is raised to 50 and 200 m limited to 300.
  const double spacing = detail::_median_nn_spacing(pts);
  // Twice the spacing bridges the across-track gap between one flight's strips, so one flight
  // is one area, while genuinely separate flights stay apart.
  const double cluster_dist = std::min(std::max(2.0 * spacing, 50.0), 300.0);
  std::vector<CoverageArea> areas;
  for (const auto& members : detail::_cluster_points(pts, cluster_dist)) {
    std::vector<PlaneXY> cp;
    cp.reserve(members.size());
    for (std::size_t i : members) cp.push_back(pts[i]);
    CoverageArea area;
    PlaneRing hull = detail::_concave_hull(cp, cluster_dist);
    // A degenerate ring (three photos in a line) would drop the cluster; it takes the raster
    // trace like any other cluster without a hull.
    if (hull.size() >= 3 && ring_area(hull) != 0.0) {
      area.polygons.push_back({std::move(hull)});
    } else {
      // Three photos at x = 5, 15 and 25 on one row have a spacing of 10 m; they mark three cells
      // and become a strip of 30 x 10 m.
      const double cell = std::max(spacing, 1.0);
      std::vector<Cell> cells;
      for (const auto& p : cp) cells.push_back(cell_of(p, cell));
      area.polygons = detail::_boundary_from_cells(std::move(cells), cell);
    }
    for (const auto& poly : area.polygons) area.area_m2 += polygon_area(poly);
    // Written as a negated comparison so that a NaN area also takes this branch. The outline is
    // then built from the points: a 16-sided ring around the mean of one or two, otherwise a
    // widened convex hull.
    if (area.polygons.empty() || !(area.area_m2 > 0.0)) {
      area.polygons.clear();
      PlaneRing ring;
      if (cp.size() < 3) {
        const PlaneXY c = mean_of(cp);
        const double r = std::max(spacing, 5.0);
        for (int k = 0; k < 16; ++k) {
          const double t = 2.0 * PI * k / 16.0;
          ring.push_back({c.x + r * std::cos(t), c.y + r * std::sin(t)});
        }
      } else {
        ring = detail::_convex_hull(cp);
        if (ring.size() < 3) continue;  // all photos on one line
        // Pushed outward from the hull's centre so the photos sit inside the area.
        const PlaneXY c = mean_of(ring);
        const double push = std::max(spacing / 2.0, 1.0);
        for (auto& p : ring) {
          const double dx = p.x - c.x, dy = p.y - c.y, len = std::hypot(dx, dy);
          if (len > 0.0) p = {p.x + push * dx / len, p.y + push * dy / len};
        }
      }
      area.area_m2 = std::abs(ring_area(ring));
      area.polygons.push_back({std::move(ring)});
    }
    areas.push_back(std::move(area));
  }
  return areas;
}

namespace {

// Marks the cells whose centre lies inside `ring` (even-odd rule); a ring with a point that is not
// finite marks nothing.
void mark_ring_cells(const PlaneRing& ring, double cell, std::vector<Cell>& cells) {
  double x0 = ring[0].x, x1 = ring[0].x, y0 = ring[0].y, y1 = ring[0].y;
  for (const auto& p : ring) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  const auto i0 = static_cast<std::int64_t>(std::floor(x0 / cell));
  const auto i1 = static_cast<std::int64_t>(std::floor(x1 / cell));
  const auto j0 = static_cast<std::int64_t>(std::floor(y0 / cell));
  const auto j1 = static_cast<std::int64_t>(std::floor(y1 / cell));
  std::vector<double> xs;
  for (std::int64_t j = j0; j <= j1; ++j) {
    // The crossings of this row's centre line with the ring, left to right; a cell centre is
    // inside between the first and second, the third and fourth, ...
    const double y = (static_cast<double>(j) + 0.5) * cell;
    xs.clear();
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const PlaneXY& a = ring[k];
      const PlaneXY& b = ring[(k + 1) % ring.size()];
      // A vertex exactly on the line belongs to one side only, so a boundary passing through it is
      // counted once. Horizontal edges fail the test, which keeps the divisor from being zero.
      if ((a.y > y) != (b.y > y)) xs.push_back(a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
      // Turns crossings into the cells whose centres lie between them. With a cell of 1, crossings
      // at 2.2 and 5.6 give cells 2 to 5, with centres 2.5 to 5.5. A centre exactly on the left
      // crossing is taken, one on the right crossing is not.
      const auto first = std::max(i0, static_cast<std::int64_t>(std::ceil(xs[k] / cell - 0.5)));
      const auto last = std::min(i1, static_cast<std::int64_t>(std::ceil(xs[k + 1] / cell - 0.5)) - 1);
      for (std::int64_t i = first; i <= last; ++i) cells.push_back({i, j});
    }
  }
}

}  // namespace

std::vector<CoverageArea> footprint_cluster_areas(std::span<const PlaneCircle> circles) {
  if (circles.empty()) return {};
  std::vector<double> radii;
  radii.reserve(circles.size());
  for (const auto& c : circles) {
    if (std::isfinite(c.radius_m)) radii.push_back(c.radius_m);
  }
  if (radii.empty()) return {};
  // The median radius sets the raster, so a few extreme circles hardly move it: 80 m gives cells
  // of 10 m, and the limits apply below 16 m and above 400 m.
  const auto mid = radii.begin() + static_cast<std::ptrdiff_t>(radii.size() / 2);
  std::nth_element(radii.begin(), mid, radii.end());
  // Bounded so that the cell count stays moderate whatever the heights.
  double cell = std::min(std::max(*mid / 8.0, 2.0), 50.0);
  // A camera with an absurd field of view (garbled EXIF) gives circles kilometres wide: beyond
  // a budget of marked cells the raster coarsens instead of running for minutes.
  double marks = 0.0;
  for (double r : radii) marks += r > 0.0 ? PI * (r / cell + 1.0) * (r / cell + 1.0) : 0.0;
  constexpr double MAX_MARKS = 2.0e7;
  // The number of marks falls with the square of the cell size, hence the root: four times the
  // budget doubles the cell.
  if (marks > MAX_MARKS) cell *= std::sqrt(marks / MAX_MARKS);
  // The corners of a 45 degree staircase lie about 0.71 cells off the line through the opposite
  // corners, so this tolerance is just enough to flatten them.
  const double tol = 0.75 * cell;

  std::vector<Cell> cells;
  for (const auto& c : circles) {
    const double r = c.radius_m;
    if (!(r > 0.0) || !std::isfinite(r) || !std::isfinite(c.centre.x) || !std::isfinite(c.centre.y)) continue;
    // An outline replaces the circle, but only after the radius and centre have passed the check
    // above.
    if (c.outline.size() >= 3) {
      mark_ring_cells(c.outline, cell, cells);
      continue;
    }
    const auto i0 = static_cast<std::int64_t>(std::floor((c.centre.x - r) / cell));
    const auto i1 = static_cast<std::int64_t>(std::floor((c.centre.x + r) / cell));
    const auto j0 = static_cast<std::int64_t>(std::floor((c.centre.y - r) / cell));
    const auto j1 = static_cast<std::int64_t>(std::floor((c.centre.y + r) / cell));
    for (std::int64_t i = i0; i <= i1; ++i) {
      const double dx = (static_cast<double>(i) + 0.5) * cell - c.centre.x;
      for (std::int64_t j = j0; j <= j1; ++j) {
        const double dy = (static_cast<double>(j) + 0.5) * cell - c.centre.y;
        // A cell belongs to the circle when its centre does. Overlapping shapes push the same cell
        // repeatedly; _boundary_from_cells merges them, so shared ground is counted once.
        if (dx * dx + dy * dy <= r * r) cells.push_back({i, j});
      }
    }
  }
  std::vector<CoverageArea> areas;
  for (auto& poly : detail::_boundary_from_cells(std::move(cells), cell)) {
    for (auto& ring : poly) ring = detail::_douglas_peucker(ring, tol);
    // Measured after simplification so that the area matches the polygon returned. The areas may
    // change rank in the process, which is why they are sorted again below.
    const double a = polygon_area(poly);
    if (a > 0.0) areas.push_back({{std::move(poly)}, a});
  }
  std::stable_sort(areas.begin(), areas.end(), [](const CoverageArea& x, const CoverageArea& y) { return x.area_m2 > y.area_m2; });
  return areas;
}

}  // namespace trv
