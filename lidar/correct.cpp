// Drift and lever fit of an RPOS trajectory against the PPK antenna track, and its application
// to every record. See lidar.h for the model.
//
// Departures from a plain reading of the method, each for robustness on damaged files:
// - a record counts as valid only with a plausible position (|lat| <= 90, |lon| <= 360,
//   |relative height| <= 100 km) and a time that increases (a lone time spike or a repeated or
//   backward time is left out), so that corrupt records can neither steer the fit nor be changed;
// - PPK epochs with a non-finite time, position or weight are not used;
// - the new start height takes the median of the up drift over the valid records only.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Dense>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <Eigen/SparseQR>
#include <fmt/format.h>

#include "core/error.h"
#include "lidar/lidar.h"

namespace trv {

namespace detail {

// WGS 84 as the RPOS producer uses it.
constexpr double A_WGS84 = 6378137.0;
constexpr double E2_WGS84 = 0.0066943799901413165;
constexpr double DEG = std::numbers::pi / 180.0;

Vec3 _geodetic_to_ecef(double lat_deg, double lon_deg, double h) {
  const double lat = lat_deg * DEG;
  const double lon = lon_deg * DEG;
  const double sl = std::sin(lat);
  const double cl = std::cos(lat);
  const double n = A_WGS84 / std::sqrt(1.0 - E2_WGS84 * sl * sl);
  return {(n + h) * cl * std::cos(lon), (n + h) * cl * std::sin(lon), (n * (1.0 - E2_WGS84) + h) * sl};
}

Vec3 _ecef_to_geodetic(const Vec3& xyz) {
  const double p = std::hypot(xyz.x(), xyz.y());
  double lat = std::atan2(xyz.z(), p * (1.0 - E2_WGS84));
  auto radius = [](double phi) {
    const double s = std::sin(phi);
    return A_WGS84 / std::sqrt(1.0 - E2_WGS84 * s * s);
  };
  // A fixed count rather than a tolerance: six rounds reach far below a micrometre at drone
  // heights and keep results identical across platforms.
  for (int k = 0; k < 6; ++k) {
    const double n = radius(lat);
    const double h = p / std::cos(lat) - n;
    lat = std::atan2(xyz.z(), p * (1.0 - E2_WGS84 * n / (n + h)));
  }
  const double h = p / std::cos(lat) - radius(lat);
  return {lat / DEG, std::atan2(xyz.y(), xyz.x()) / DEG, h};
}

}  // namespace detail

namespace {

using detail::_ecef_to_geodetic;
using detail::_geodetic_to_ecef;

constexpr int MIN_PPK_EPOCHS = 20;
constexpr double MOVING_SPEED = 2.0;        // m/s; slower epochs carry little heading information
constexpr double MAX_REL_HEIGHT = 1.0e5;    // m; beyond this a relative height is corrupt
constexpr double MAX_KNOTS = 5.0e6;         // bounds memory on absurd time spans (58 days at 1 s)
const char* const TOO_FEW = "yörünge düzeltmesi için yeterli PPK epoku yok";

// Median of the finite values; NaN when there are none (the median of an even count is the
// mean of the two middle values).
double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return !std::isfinite(x); });
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  const double hi = v[mid];
  if (v.size() % 2 == 1) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
  return 0.5 * (lo + hi);
}

// q-th percentile (0..100) of the finite values with linear interpolation between ranks.
double percentile(std::vector<double> v, double q) {
  std::erase_if(v, [](double x) { return !std::isfinite(x); });
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  const double pos = q / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (pos - static_cast<double>(lo)) * (v[hi] - v[lo]);
}

// Linear interpolation position of xq in the strictly increasing x: value = y[j] (1 - f) + y[j+1] f.
// Outside the range the end value is taken. x has at least two entries.
struct Bracket {
  std::size_t j = 0;
  double f = 0.0;
};

Bracket bracket(const std::vector<double>& x, double xq) {
  const auto it = std::upper_bound(x.begin(), x.end(), xq);
  std::size_t j = static_cast<std::size_t>(it - x.begin());
  j = std::clamp<std::size_t>(j, 1, x.size() - 1) - 1;
  const double f = std::clamp((xq - x[j]) / (x[j + 1] - x[j]), 0.0, 1.0);
  return {j, f};
}

template <class Y>
auto lerp_at(const Y& y, const Bracket& b) {
  return y[b.j] * (1.0 - b.f) + y[b.j + 1] * b.f;
}

// Hat basis on the knots: weight 1 - f on knot i and f on knot i + 1.
struct Hat {
  Eigen::Index i = 0;
  double f = 0.0;
};

Hat hat(const std::vector<double>& knots, double t) {
  const auto first_not_below = std::lower_bound(knots.begin(), knots.end(), t) - knots.begin();
  const auto i = std::clamp<std::ptrdiff_t>(first_not_below - 1, 0, static_cast<std::ptrdiff_t>(knots.size()) - 2);
  const double f = std::clamp((t - knots[static_cast<std::size_t>(i)]) /
                                  (knots[static_cast<std::size_t>(i) + 1] - knots[static_cast<std::size_t>(i)]),
                              0.0, 1.0);
  return {static_cast<Eigen::Index>(i), f};
}

// Numerical derivative dy/dt: second-order central differences on the actual (uneven) steps
// inside, one-sided differences at the ends. t strictly increasing, at least two entries.
std::vector<double> gradient(const std::vector<double>& y, const std::vector<double>& t) {
  const std::size_t n = y.size();
  std::vector<double> g(n);
  g[0] = (y[1] - y[0]) / (t[1] - t[0]);
  g[n - 1] = (y[n - 1] - y[n - 2]) / (t[n - 1] - t[n - 2]);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double hs = t[i] - t[i - 1];
    const double hd = t[i + 1] - t[i];
    g[i] = (hs * hs * y[i + 1] + (hd * hd - hs * hs) * y[i] - hd * hd * y[i - 1]) / (hs * hd * (hd + hs));
  }
  return g;
}

// The per-epoch inputs of the least-squares fit.
struct Epochs {
  std::vector<double> t;               // continuous GPS s
  std::vector<Eigen::Vector3d> d;      // PPK - RPOS, east/north/up m
  std::vector<Eigen::Vector2d> fwd;    // forward unit vector, east/north
  std::vector<Eigen::Vector2d> right;  // right unit vector, east/north
  std::vector<double> w;               // row weight
  std::vector<bool> moving;
};

struct Fit {
  std::vector<double> knots;                               // s
  Eigen::Matrix<double, Eigen::Dynamic, 3> drift;          // east, north, up per knot, m
  Eigen::Vector2d lever = Eigen::Vector2d::Zero();         // forward, right, m
};

std::vector<double> make_knots(double t0, double t1, double knot_s) {
  // Knots from t0 in steps of knot_s while below t1 + knot_s.
  const double count = std::ceil((t1 + knot_s - t0) / knot_s);
  if (!std::isfinite(count) || count > MAX_KNOTS) {
    throw Error(fmt::format("trajectory span {:.0f} s too long for knots every {} s", t1 - t0, knot_s));
  }
  std::vector<double> knots;
  if (count >= 2) {
    const auto n = static_cast<std::size_t>(count);
    knots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) knots.push_back(t0 + static_cast<double>(i) * knot_s);
  }
  if (knots.size() < 2) knots = {t0, t1 + 1.0};
  return knots;
}

Eigen::MatrixXd solve_sparse(std::vector<Eigen::Triplet<double>>& triplets, Eigen::Index rows, Eigen::Index cols,
                             const Eigen::MatrixXd& rhs) {
  Eigen::SparseMatrix<double> a(rows, cols);
  a.setFromTriplets(triplets.begin(), triplets.end());
  a.makeCompressed();
  // The unknowns are knots in time order and every row touches neighbouring knots only, so the
  // natural column order is already banded and keeps the factor free of fill.
  Eigen::SparseQR<Eigen::SparseMatrix<double>, Eigen::NaturalOrdering<int>> qr;
  qr.compute(a);
  if (qr.info() != Eigen::Success) throw Error("trajectory drift least squares failed");
  Eigen::MatrixXd x = qr.solve(rhs);
  if (qr.info() != Eigen::Success) throw Error("trajectory drift least squares failed");
  return x;
}

// Adds the second-difference rows (1, -2, 1) x smooth of one drift component whose knot
// unknowns start at column `col0`.
void add_smoothing(std::vector<Eigen::Triplet<double>>& tr, Eigen::Index& row, Eigen::Index col0, Eigen::Index k,
                   double smooth) {
  for (Eigen::Index j = 1; j + 1 < k; ++j, ++row) {
    tr.emplace_back(row, col0 + j - 1, smooth);
    tr.emplace_back(row, col0 + j, -2.0 * smooth);
    tr.emplace_back(row, col0 + j + 1, smooth);
  }
}

// Least-squares drift (and, without a given lever, the lever). Each row is multiplied by the
// epoch weight itself. `with_up` adds the vertical drift (no lever term).
Fit fit_drift(const Epochs& ep, double knot_s, double smooth, const std::optional<Eigen::Vector2d>& lever,
              bool with_up) {
  const auto [tmin, tmax] = std::minmax_element(ep.t.begin(), ep.t.end());
  Fit fit;
  fit.knots = make_knots(*tmin, *tmax, knot_s);
  const auto k = static_cast<Eigen::Index>(fit.knots.size());
  const auto m = static_cast<Eigen::Index>(ep.t.size());
  std::vector<Hat> hats;
  hats.reserve(ep.t.size());
  for (double t : ep.t) hats.push_back(hat(fit.knots, t));
  fit.drift.setZero(k, 3);

  if (lever) {
    // Fixed lever: east, north and up share one design matrix; solve the three at once.
    fit.lever = *lever;
    std::vector<Eigen::Triplet<double>> tr;
    tr.reserve(static_cast<std::size_t>(2 * m + 3 * k));
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(m + std::max<Eigen::Index>(k - 2, 0), with_up ? 3 : 2);
    for (Eigen::Index e = 0; e < m; ++e) {
      const auto s = static_cast<std::size_t>(e);
      const double w = ep.w[s];
      tr.emplace_back(e, hats[s].i, w * (1.0 - hats[s].f));
      tr.emplace_back(e, hats[s].i + 1, w * hats[s].f);
      const Eigen::Vector2d lev = ep.fwd[s] * fit.lever.x() + ep.right[s] * fit.lever.y();
      rhs(e, 0) = w * (ep.d[s].x() - lev.x());
      rhs(e, 1) = w * (ep.d[s].y() - lev.y());
      if (with_up) rhs(e, 2) = w * ep.d[s].z();
    }
    Eigen::Index row = m;
    add_smoothing(tr, row, 0, k, smooth);
    const Eigen::MatrixXd x = solve_sparse(tr, row, k, rhs);
    fit.drift.leftCols(x.cols()) = x;
    return fit;
  }

  // Lever estimated jointly: unknowns east drift (k), north drift (k), lever forward, right.
  std::vector<Eigen::Triplet<double>> tr;
  tr.reserve(static_cast<std::size_t>(8 * m + 6 * k));
  const Eigen::Index smooth_rows = 2 * std::max<Eigen::Index>(k - 2, 0);
  Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(2 * m + smooth_rows, 1);
  for (Eigen::Index e = 0; e < m; ++e) {
    const auto s = static_cast<std::size_t>(e);
    const double w = ep.w[s];
    for (int c = 0; c < 2; ++c) {
      const Eigen::Index row = 2 * e + c;
      const Eigen::Index col0 = c * k;
      tr.emplace_back(row, col0 + hats[s].i, w * (1.0 - hats[s].f));
      tr.emplace_back(row, col0 + hats[s].i + 1, w * hats[s].f);
      tr.emplace_back(row, 2 * k, w * ep.fwd[s][c]);
      tr.emplace_back(row, 2 * k + 1, w * ep.right[s][c]);
      rhs(row, 0) = w * ep.d[s][c];
    }
  }
  Eigen::Index row = 2 * m;
  add_smoothing(tr, row, 0, k, smooth);
  add_smoothing(tr, row, k, k, smooth);
  const Eigen::MatrixXd x = solve_sparse(tr, row, 2 * k + 2, rhs);
  fit.drift.col(0) = x.col(0).segment(0, k);
  fit.drift.col(1) = x.col(0).segment(k, k);
  fit.lever = x.col(0).tail<2>();
  if (with_up) {
    Fit up = fit_drift(ep, knot_s, smooth, Eigen::Vector2d::Zero(), true);
    fit.drift.col(2) = up.drift.col(2);
  }
  return fit;
}

Eigen::Vector3d drift_at(const Fit& fit, double t) {
  const Hat h = hat(fit.knots, std::clamp(t, fit.knots.front(), fit.knots.back()));
  return (fit.drift.row(h.i) * (1.0 - h.f) + fit.drift.row(h.i + 1) * h.f).transpose();
}

}  // namespace

CorrectionResult correct_trajectory(std::span<const RposRecord> records, std::span<const double> sol_t,
                                    std::span<const Vec3> sol_ecef, std::span<const std::uint8_t> sol_ok,
                                    const CorrectionOptions& options, std::span<const double> sol_w) {
  if (sol_ecef.size() != sol_t.size() || sol_ok.size() != sol_t.size() ||
      (!sol_w.empty() && sol_w.size() != sol_t.size())) {
    throw Error("trajectory correction: solution arrays differ in length");
  }
  if (!(options.knot_s > 0.0) || !std::isfinite(options.knot_s) || !(options.lever_knot_s > 0.0) ||
      !std::isfinite(options.lever_knot_s) || !std::isfinite(options.smooth) ||
      (options.lever && !options.lever->allFinite())) {
    throw Error("trajectory correction: invalid knot spacing, smoothing or lever");
  }

  // 1. Valid records, in time order.
  std::vector<std::size_t> cand;
  cand.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RposRecord& r = records[i];
    const double lat = std::abs(r.lat);
    if (std::isfinite(r.time()) && lat > 1e-6 && lat <= 90.0 && std::abs(r.lon) <= 360.0 &&
        std::abs(r.height) <= MAX_REL_HEIGHT) {
      cand.push_back(i);
    }
  }
  std::vector<std::size_t> vidx;
  std::vector<double> tv;
  vidx.reserve(cand.size());
  tv.reserve(cand.size());
  for (std::size_t k = 0; k < cand.size(); ++k) {
    const double t = records[cand[k]].time();
    if (!tv.empty() && t <= tv.back()) continue;  // repeated or backward time
    if (k + 1 < cand.size()) {
      const double next = records[cand[k + 1]].time();
      // A lone spike: later than its successor while the successor still follows the last kept one.
      if (next < t && (tv.empty() || next > tv.back())) continue;
    }
    vidx.push_back(cand[k]);
    tv.push_back(t);
  }
  if (vidx.size() < 2) throw Error(TOO_FEW);
  const double first = tv.front();
  const double last = tv.back();
  const std::size_t nv = vidx.size();
  std::vector<double> vlat(nv), vlon(nv), vh(nv);
  for (std::size_t k = 0; k < nv; ++k) {
    const RposRecord& r = records[vidx[k]];
    vlat[k] = r.lat;
    vlon[k] = r.lon;
    vh[k] = r.height;
  }

  // 2. PPK epochs inside the valid span.
  std::vector<std::size_t> pidx;
  std::vector<double> psw;
  for (std::size_t j = 0; j < sol_t.size(); ++j) {
    const double w = sol_w.empty() ? 1.0 : sol_w[j];
    if (!sol_ok[j] || !std::isfinite(sol_t[j]) || sol_t[j] < first || sol_t[j] > last || !sol_ecef[j].allFinite() ||
        !std::isfinite(w) || w < 0.0) {
      continue;
    }
    pidx.push_back(j);
    psw.push_back(w);
  }
  if (pidx.size() < static_cast<std::size_t>(MIN_PPK_EPOCHS)) throw Error(TOO_FEW);
  const std::size_t m = pidx.size();

  // 3. Reference point and its east-north-up rotation.
  const double lat0 = median(vlat);
  const double lon0 = median(vlon);
  const Vec3 origin = _geodetic_to_ecef(lat0, lon0, 0.0);
  const Mat3 rot = enu_matrix(lat0 * detail::DEG, lon0 * detail::DEG);

  // 4. Start height.
  std::vector<Bracket> at(m);
  std::vector<double> dh(m);
  for (std::size_t e = 0; e < m; ++e) {
    at[e] = bracket(tv, sol_t[pidx[e]]);
    dh[e] = _ecef_to_geodetic(sol_ecef[pidx[e]]).z() - lerp_at(vh, at[e]);
  }
  const double h0e = median(dh);
  if (!std::isfinite(h0e)) throw Error(TOO_FEW);

  // 5. Differences PPK - RPOS in the local frame.
  Epochs ep;
  ep.t.resize(m);
  ep.d.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    ep.t[e] = sol_t[pidx[e]];
    const Vec3 rpos = rot * (_geodetic_to_ecef(lerp_at(vlat, at[e]), lerp_at(vlon, at[e]), lerp_at(vh, at[e]) + h0e) - origin);
    const Vec3 ppk = rot * (sol_ecef[pidx[e]] - origin);
    ep.d[e] = ppk - rpos;
  }

  // 6. Heading from the RPOS velocities.
  std::vector<double> ve, vn;
  {
    std::vector<double> east(nv), north(nv);
    for (std::size_t k = 0; k < nv; ++k) {
      const Vec3 enu = rot * (_geodetic_to_ecef(vlat[k], vlon[k], vh[k] + h0e) - origin);
      east[k] = enu.x();
      north[k] = enu.y();
    }
    ve = gradient(east, tv);
    vn = gradient(north, tv);
  }
  ep.fwd.resize(m);
  ep.right.resize(m);
  ep.w.resize(m);
  ep.moving.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    const Eigen::Vector2d v(lerp_at(ve, at[e]), lerp_at(vn, at[e]));
    const double speed = v.norm();
    ep.fwd[e] = v / std::max(speed, 1e-6);
    ep.right[e] = Eigen::Vector2d(ep.fwd[e].y(), -ep.fwd[e].x());
    ep.moving[e] = speed > MOVING_SPEED;
    // 8. Moving epochs carry the heading; standing ones keep a small say in the drift.
    ep.w[e] = ((ep.moving[e] ? 1.0 : 0.0) + 0.2) * psw[e];
  }

  // 9-11. Lever from a coarse pass unless given, then the final drift.
  std::optional<Eigen::Vector2d> lever = options.lever;
  if (!lever && options.knot_s < options.lever_knot_s) {
    lever = fit_drift(ep, options.lever_knot_s, 1.0, std::nullopt, false).lever;
  }
  const Fit fit = fit_drift(ep, options.knot_s, options.smooth, lever, true);

  // 12. Statistics.
  CorrectionResult result;
  CorrectionStats& st = result.stats;
  st.epochs = static_cast<int>(m);
  st.lever_fwd_right_m = fit.lever;
  Eigen::Vector3d sq = Eigen::Vector3d::Zero();
  int n_moving = 0;
  std::array<std::vector<double>, 3> comp;
  for (auto& c : comp) c.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    for (int c = 0; c < 3; ++c) comp[static_cast<std::size_t>(c)][e] = ep.d[e][c];
    if (!ep.moving[e]) continue;
    const Hat h = hat(fit.knots, ep.t[e]);
    Eigen::Vector3d model = (fit.drift.row(h.i) * (1.0 - h.f) + fit.drift.row(h.i + 1) * h.f).transpose();
    model.head<2>() += ep.fwd[e] * fit.lever.x() + ep.right[e] * fit.lever.y();
    sq += (ep.d[e] - model).cwiseAbs2();
    ++n_moving;
  }
  if (n_moving > 0) st.resid_rms_m = (sq / n_moving).cwiseSqrt();
  for (int c = 0; c < 3; ++c) {
    const auto& v = comp[static_cast<std::size_t>(c)];
    st.shift_median_m[c] = median(v);
    st.shift_range_m[c] = percentile(v, 95.0) - percentile(v, 5.0);
  }

  // 13. Drift at every valid record (clamped to the knot span) and the new start height.
  std::vector<Eigen::Vector3d> drift(nv);
  std::vector<double> up(nv);
  for (std::size_t k = 0; k < nv; ++k) {
    drift[k] = drift_at(fit, tv[k]);
    up[k] = drift[k].z();
  }
  const double h0 = h0e + median(up);
  st.origin_h_ell = h0;

  // 14. New positions of the valid records; everything else stays as recorded.
  result.records.assign(records.begin(), records.end());
  const Mat3 rot_t = rot.transpose();
  for (std::size_t k = 0; k < nv; ++k) {
    RposRecord& r = result.records[vidx[k]];
    const Vec3 p = _geodetic_to_ecef(r.lat, r.lon, r.height + h0e) + rot_t * drift[k];
    const Vec3 g = _ecef_to_geodetic(p);
    r.lat = g.x();
    r.lon = g.y();
    r.height = g.z() - h0;
    r.north += drift[k].y();
    r.east += drift[k].x();
    r.down = -r.height;
  }
  return result;
}

}  // namespace trv
