// Drift and lever fit of an RPOS trajectory against the PPK antenna track, and its application
// to every record. See lidar.h for the model.
//
// Departures from a plain reading of the method, each for robustness on damaged files:
// - a record counts as valid only with a plausible position (|lat| <= 90, |lon| <= 360,
//   |relative height| <= 100 km) and a time that increases (a lone time spike or a repeated or
//   backward time is left out), so that corrupt records can neither steer the fit nor be changed;
// - a valid record's time must also lie in the GPS time range (0 to the end of week 65535), so
//   that time spans and knot counts stay finite;
// - PPK epochs with a non-finite time or weight, or an antenna position not within 6000 to
//   7000 km of the Earth's centre, are not used;
// - knot spacings below 1 ms are refused, and a span that would need more than 20 000 knots
//   gets a proportionally wider spacing (with a warning): a real set spans at most a few hours,
//   and this keeps time and memory bounded on any input;
// - the new start height takes the median of the up drift over the valid records only.
//
// The least-squares systems are solved through their normal equations, which are pentadiagonal
// in the knots (every row touches neighbouring knots only): a banded LDLᵀ factorisation costs
// time linear in the knot count.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <Eigen/Dense>

#include "core/error.h"
#include "core/log.h"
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
constexpr double MIN_KNOT_S = 1.0e-3;       // s; finer knots than the record spacing make no sense
constexpr double MAX_GPS_TIME = 65536.0 * 604800.0;  // s; the end of the 16-bit week count
// Antenna positions nearer to or farther from the Earth's centre than these are corrupt (m).
constexpr double MIN_ECEF_RADIUS = 6.0e6;
constexpr double MAX_ECEF_RADIUS = 7.0e6;
// Knots per fit at most. A set is one flight: battery-powered flights last well under the
// 5.5 hours this allows at 1 s; a longer span gets a proportionally wider spacing, so that time
// and memory stay bounded on any input.
constexpr std::size_t MAX_KNOTS = 20000;
// Added to the normal matrix diagonal, relative to its largest entry: keeps knots that no row
// determines (zero weights, no smoothing) at zero drift instead of failing the factorisation,
// far below the data's own weight otherwise.
constexpr double RIDGE = 1.0e-10;
// Lever directions whose information is below this share of the lever columns' own weight
// (a flight that never turns cannot separate a forward lever from a constant drift) stay zero.
constexpr double LEVER_RANK_TOL = 1.0e-9;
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

// The hat of time t given `first_not_below`, the index of the first knot not below t.
Hat hat_from(const std::vector<double>& knots, std::size_t first_not_below, double t) {
  const auto i = static_cast<std::size_t>(
      std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(first_not_below) - 1, 0,
                                 static_cast<std::ptrdiff_t>(knots.size()) - 2));
  const double f = std::clamp((t - knots[i]) / (knots[i + 1] - knots[i]), 0.0, 1.0);
  return {static_cast<Eigen::Index>(i), f};
}

Hat hat(const std::vector<double>& knots, double t) {
  const auto first_not_below = std::lower_bound(knots.begin(), knots.end(), t) - knots.begin();
  return hat_from(knots, static_cast<std::size_t>(first_not_below), t);
}

// Derivative dy/dt at index i of a series with strictly increasing times: second-order central
// difference on the actual (uneven) steps inside, one-sided at the ends. n >= 2.
double gradient_at(std::size_t i, std::size_t n, const auto& y, const std::vector<double>& t) {
  if (i == 0) return (y(1) - y(0)) / (t[1] - t[0]);
  if (i + 1 == n) return (y(n - 1) - y(n - 2)) / (t[n - 1] - t[n - 2]);
  const double hs = t[i] - t[i - 1];
  const double hd = t[i + 1] - t[i];
  return (hs * hs * y(i + 1) + (hd * hd - hs * hs) * y(i) - hd * hd * y(i - 1)) / (hs * hd * (hd + hs));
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
  // Knots from t0 in steps of knot_s while below t1 + knot_s. Times are bounded (valid record
  // times lie in the GPS time range), so the span is finite.
  double step = knot_s;
  const double span = t1 - t0;
  if (span / step > static_cast<double>(MAX_KNOTS - 3)) {
    step = span / static_cast<double>(MAX_KNOTS - 3);
    logger("lidar")->warn("trajectory span {:.0f} s: drift knots every {:.3f} s instead of {} s", span, step,
                          knot_s);
  }
  const double count = std::ceil((t1 + step - t0) / step);
  std::vector<double> knots;
  if (count >= 2) {
    const auto n = static_cast<std::size_t>(count);
    knots.reserve(n);
    for (std::size_t i = 0; i < n; ++i) knots.push_back(t0 + static_cast<double>(i) * step);
  }
  if (knots.size() < 2) knots = {t0, t1 + 1.0};
  return knots;
}

// LDLᵀ factor of a symmetric positive definite pentadiagonal matrix: unit lower band l1 (first
// subdiagonal), l2 (second) and the diagonal d. Eigen has no banded factorisation, and its
// general sparse one spends an ordering, a symmetric copy and an elimination tree per call on a
// structure that is always the same; the band recurrences cost a few operations per knot.
struct PentaLdlt {
  std::vector<double> d, l1, l2;
};

// Right-hand sides of the drift systems, one row per knot: east, north, up, then the lever
// columns of the east rows (forward, right) and of the north rows. Fixed width, row-major: the
// band recurrences run along rows.
using KnotRows = Eigen::Matrix<double, Eigen::Dynamic, 7, Eigen::RowMajor>;

// Factorises the normal matrix of one drift component: a row (w (1 - f), w f) on knots i, i + 1
// per epoch, and a row (1, -2, 1) x smooth on every three neighbouring knots. Every row touches
// neighbouring knots only, so the matrix is pentadiagonal and its factor free of fill: the cost
// grows linearly with the knots.
PentaLdlt factor_normal(const std::vector<Hat>& hats, const std::vector<double>& w, Eigen::Index k, double smooth) {
  // Lower bands of the normal matrix: diagonal, first and second subdiagonal.
  const auto n = static_cast<std::size_t>(k);
  std::vector<double> a0(n, 0.0), a1(n, 0.0), a2(n, 0.0);
  for (std::size_t e = 0; e < hats.size(); ++e) {
    const double w2 = w[e] * w[e];
    const double a = 1.0 - hats[e].f;
    const double b = hats[e].f;
    const auto i = static_cast<std::size_t>(hats[e].i);
    a0[i] += w2 * a * a;
    a0[i + 1] += w2 * b * b;
    a1[i] += w2 * a * b;
  }
  const double s2 = smooth * smooth;
  for (std::size_t j = 1; j + 1 < n; ++j) {
    a0[j - 1] += s2;
    a0[j] += 4.0 * s2;
    a0[j + 1] += s2;
    a1[j - 1] -= 2.0 * s2;
    a1[j] -= 2.0 * s2;
    a2[j - 1] += s2;
  }
  const double top = *std::max_element(a0.begin(), a0.end());
  const double ridge = top > 0.0 ? RIDGE * top : 1.0;

  PentaLdlt f{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) {
    double dj = a0[j] + ridge;
    double off = a1[j];
    if (j >= 1) {
      dj -= f.l1[j - 1] * f.l1[j - 1] * f.d[j - 1];
      off -= f.l2[j - 1] * f.l1[j - 1] * f.d[j - 1];
    }
    if (j >= 2) dj -= f.l2[j - 2] * f.l2[j - 2] * f.d[j - 2];
    if (!(dj > 0.0) || !std::isfinite(dj)) throw Error("trajectory drift least squares failed");
    f.d[j] = dj;
    f.l1[j] = off / dj;
    f.l2[j] = a2[j] / dj;
  }
  return f;
}

// Solves the factored system for every column of b, in place.
void solve_normal(const PentaLdlt& f, KnotRows& b) {
  const auto n = f.d.size();
  for (std::size_t j = 1; j < n; ++j) {
    const auto r = static_cast<Eigen::Index>(j);
    b.row(r) -= f.l1[j - 1] * b.row(r - 1);
    if (j >= 2) b.row(r) -= f.l2[j - 2] * b.row(r - 2);
  }
  for (std::size_t j = 0; j < n; ++j) b.row(static_cast<Eigen::Index>(j)) /= f.d[j];
  for (std::size_t j = n - 1; j-- > 0;) {
    const auto r = static_cast<Eigen::Index>(j);
    b.row(r) -= f.l1[j] * b.row(r + 1);
    if (j + 2 < n) b.row(r) -= f.l2[j] * b.row(r + 2);
  }
}

// Least-squares drift of east, north and up (and, without a given lever, the lever, jointly with
// the horizontal drift). Each row is multiplied by the epoch weight itself. Solved through the
// normal equations: the three components share one matrix; an estimated lever is eliminated by
// its 2 x 2 Schur complement.
Fit fit_drift(const Epochs& ep, double knot_s, double smooth, const std::optional<Eigen::Vector2d>& lever) {
  const auto [tmin, tmax] = std::minmax_element(ep.t.begin(), ep.t.end());
  Fit fit;
  fit.knots = make_knots(*tmin, *tmax, knot_s);
  const auto k = static_cast<Eigen::Index>(fit.knots.size());
  const std::size_t m = ep.t.size();
  std::vector<Hat> hats;
  hats.reserve(m);
  for (double t : ep.t) hats.push_back(hat(fit.knots, t));

  const PentaLdlt factor = factor_normal(hats, ep.w, k, smooth);

  // Right-hand sides (the lever columns stay zero with a fixed lever).
  KnotRows rhs = KnotRows::Zero(k, 7);
  Eigen::Matrix2d c_ll = Eigen::Matrix2d::Zero();  // lever normal block
  Eigen::Vector2d c_l = Eigen::Vector2d::Zero();   // lever right-hand side
  const Eigen::Vector2d fixed = lever.value_or(Eigen::Vector2d::Zero());
  for (std::size_t e = 0; e < m; ++e) {
    const double w2 = ep.w[e] * ep.w[e];
    const Eigen::Index i = hats[e].i;
    const double a = w2 * (1.0 - hats[e].f);
    const double b = w2 * hats[e].f;
    Eigen::Vector3d d = ep.d[e];
    d.head<2>() -= ep.fwd[e] * fixed.x() + ep.right[e] * fixed.y();
    rhs.block<1, 3>(i, 0) += a * d.transpose();
    rhs.block<1, 3>(i + 1, 0) += b * d.transpose();
    if (!lever) {
      const Eigen::Vector4d g(ep.fwd[e].x(), ep.right[e].x(), ep.fwd[e].y(), ep.right[e].y());
      rhs.block<1, 4>(i, 3) += a * g.transpose();
      rhs.block<1, 4>(i + 1, 3) += b * g.transpose();
      Eigen::Matrix2d g2;
      g2 << ep.fwd[e], ep.right[e];  // columns: forward, right (east/north)
      c_ll += w2 * g2.transpose() * g2;
      c_l += w2 * g2.transpose() * ep.d[e].head<2>();
    }
  }
  KnotRows x = rhs;
  solve_normal(factor, x);
  fit.drift = x.leftCols<3>();

  if (lever) {
    fit.lever = *lever;
  } else {
    // Schur complement of the drift: S lever = r, with S = C - Bᵀ N⁻¹ B and r = c - Bᵀ N⁻¹ b
    // summed over the east and north blocks.
    Eigen::Matrix2d s = c_ll;
    Eigen::Vector2d r = c_l;
    for (int comp = 0; comp < 2; ++comp) {
      const auto b_blk = rhs.middleCols<2>(3 + 2 * comp);
      s -= b_blk.transpose() * x.middleCols<2>(3 + 2 * comp);
      r -= b_blk.transpose() * x.col(comp);
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> eig(0.5 * (s + s.transpose()));
    const double scale = c_ll.diagonal().maxCoeff();
    Eigen::Vector2d lev = Eigen::Vector2d::Zero();
    for (int j = 0; j < 2; ++j) {
      const double lambda = eig.eigenvalues()[j];
      if (scale > 0.0 && lambda > LEVER_RANK_TOL * scale) {
        lev += eig.eigenvectors().col(j) * (eig.eigenvectors().col(j).dot(r) / lambda);
      }
    }
    fit.lever = lev;
    for (int comp = 0; comp < 2; ++comp) fit.drift.col(comp) -= x.middleCols<2>(3 + 2 * comp) * lev;
  }
  if (!fit.drift.allFinite() || !fit.lever.allFinite()) throw Error("trajectory drift least squares failed");
  return fit;
}

Eigen::Vector3d drift_of(const Fit& fit, const Hat& h) {
  return (fit.drift.row(h.i) * (1.0 - h.f) + fit.drift.row(h.i + 1) * h.f).transpose();
}

}  // namespace

CorrectionStats correct_trajectory_in_place(std::span<RposRecord> records, std::span<const double> sol_t,
                                            std::span<const Vec3> sol_ecef, std::span<const std::uint8_t> sol_ok,
                                            const CorrectionOptions& options, std::span<const double> sol_w) {
  if (sol_ecef.size() != sol_t.size() || sol_ok.size() != sol_t.size() ||
      (!sol_w.empty() && sol_w.size() != sol_t.size())) {
    throw Error("trajectory correction: solution arrays differ in length");
  }
  if (!(options.knot_s >= MIN_KNOT_S) || !std::isfinite(options.knot_s) || !(options.lever_knot_s >= MIN_KNOT_S) ||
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
    const double t = r.time();
    if (t >= 0.0 && t < MAX_GPS_TIME && lat > 1e-6 && lat <= 90.0 && std::abs(r.lon) <= 360.0 &&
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
    const double radius = sol_ecef[j].norm();
    if (!sol_ok[j] || !(sol_t[j] >= first && sol_t[j] <= last) || !(radius >= MIN_ECEF_RADIUS) ||
        !(radius <= MAX_ECEF_RADIUS) || !std::isfinite(w) || w < 0.0) {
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

  // 6. Heading from the RPOS velocities: local east/north differentiated in time. Only the
  // records around each PPK epoch are needed (the derivative at the two bracketing records uses
  // their neighbours), so only those are converted.
  auto local_en = [&](std::size_t k) {
    const Vec3 enu = rot * (_geodetic_to_ecef(vlat[k], vlon[k], vh[k] + h0e) - origin);
    return Eigen::Vector2d(enu.x(), enu.y());
  };
  std::vector<Eigen::Vector2d> en_cache(nv);
  std::vector<std::uint8_t> en_done(nv, 0);
  auto en_at = [&](std::size_t k) -> const Eigen::Vector2d& {
    if (!en_done[k]) {
      en_cache[k] = local_en(k);
      en_done[k] = 1;
    }
    return en_cache[k];
  };
  auto east_of = [&](std::size_t k) { return en_at(k).x(); };
  auto north_of = [&](std::size_t k) { return en_at(k).y(); };
  auto velocity_at = [&](std::size_t k) {
    return Eigen::Vector2d(gradient_at(k, nv, east_of, tv), gradient_at(k, nv, north_of, tv));
  };
  ep.fwd.resize(m);
  ep.right.resize(m);
  ep.w.resize(m);
  ep.moving.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    const Eigen::Vector2d v = velocity_at(at[e].j) * (1.0 - at[e].f) + velocity_at(at[e].j + 1) * at[e].f;
    // Times closer than the arithmetic resolves give no velocity; treat such an epoch as standing.
    const double speed = v.allFinite() ? v.norm() : 0.0;
    ep.fwd[e] = v.allFinite() ? Eigen::Vector2d(v / std::max(speed, 1e-6)) : Eigen::Vector2d::Zero();
    ep.right[e] = Eigen::Vector2d(ep.fwd[e].y(), -ep.fwd[e].x());
    ep.moving[e] = speed > MOVING_SPEED;
    // 8. Moving epochs carry the heading; standing ones keep a small say in the drift.
    ep.w[e] = ((ep.moving[e] ? 1.0 : 0.0) + 0.2) * psw[e];
  }

  // 9-11. Lever from a coarse pass unless given, then the final drift.
  std::optional<Eigen::Vector2d> lever = options.lever;
  if (!lever && options.knot_s < options.lever_knot_s) {
    lever = fit_drift(ep, options.lever_knot_s, 1.0, std::nullopt).lever;
  }
  const Fit fit = fit_drift(ep, options.knot_s, options.smooth, lever);

  // 12. Statistics.
  CorrectionStats st;
  st.epochs = static_cast<int>(m);
  st.lever_fwd_right_m = fit.lever;
  Eigen::Vector3d sq = Eigen::Vector3d::Zero();
  int n_moving = 0;
  std::array<std::vector<double>, 3> comp;
  for (auto& c : comp) c.resize(m);
  for (std::size_t e = 0; e < m; ++e) {
    for (int c = 0; c < 3; ++c) comp[static_cast<std::size_t>(c)][e] = ep.d[e][c];
    if (!ep.moving[e]) continue;
    Eigen::Vector3d model = drift_of(fit, hat(fit.knots, ep.t[e]));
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

  // 13. Drift at every valid record (clamped to the knot span) and the new start height. The
  // record times increase, so the knot interval is found by walking forward.
  std::vector<Eigen::Vector3d> drift(nv);
  std::vector<double> up(nv);
  {
    std::size_t first_not_below = 0;
    const std::size_t nk = fit.knots.size();
    for (std::size_t k = 0; k < nv; ++k) {
      const double t = std::clamp(tv[k], fit.knots.front(), fit.knots.back());
      while (first_not_below < nk && fit.knots[first_not_below] < t) ++first_not_below;
      drift[k] = drift_of(fit, hat_from(fit.knots, first_not_below, t));
      up[k] = drift[k].z();
    }
  }
  const double h0 = h0e + median(up);
  st.origin_h_ell = h0;

  // 14. New positions of the valid records; everything else stays as recorded.
  const Mat3 rot_t = rot.transpose();
  for (std::size_t k = 0; k < nv; ++k) {
    RposRecord& r = records[vidx[k]];
    const Vec3 p = _geodetic_to_ecef(r.lat, r.lon, r.height + h0e) + rot_t * drift[k];
    const Vec3 g = _ecef_to_geodetic(p);
    r.lat = g.x();
    r.lon = g.y();
    r.height = g.z() - h0;
    r.north += drift[k].y();
    r.east += drift[k].x();
    r.down = -r.height;
  }
  return st;
}

CorrectionResult correct_trajectory(std::span<const RposRecord> records, std::span<const double> sol_t,
                                    std::span<const Vec3> sol_ecef, std::span<const std::uint8_t> sol_ok,
                                    const CorrectionOptions& options, std::span<const double> sol_w) {
  CorrectionResult result;
  result.records.assign(records.begin(), records.end());
  result.stats = correct_trajectory_in_place(result.records, sol_t, sol_ecef, sol_ok, options, sol_w);
  return result;
}

}  // namespace trv
