// Double-difference kinematic filter; see engine.h for the model.
#include "ppk/engine.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/constants.h"
#include "ppk/orbits.h"

namespace trv {
namespace detail {

double _dd_sigma(double elevation, double s) {
  // Below 5 degrees the 1/sin growth is capped; such satellites are masked out anyway with
  // the default settings.
  const double sin_el = std::sin(std::max(elevation, 5.0 * DEG2RAD));
  const double se = s / sin_el;
  return 2.0 * (s * s + se * se);
}

double _required_ratio(const EngineConfig& cfg, std::span<const double> history) {
  if (!cfg.ratio_dynamic || history.size() < 5) return cfg.ratio_threshold;
  const double limit = 2.0 * cfg.ratio_threshold;
  const auto marginal = std::count_if(history.begin(), history.end(), [limit](double r) { return r < limit; });
  // Only ever raises the threshold, to at most twice its setting.
  return cfg.ratio_threshold * (1.0 + static_cast<double>(marginal) / static_cast<double>(history.size()));
}

}  // namespace detail

namespace {

using detail::_AmbState;
using detail::_SatBandObs;

constexpr std::size_t RATIO_HISTORY = 25;
// Smallest bootstrapped success rate of an ambiguity set that may be fixed.
constexpr double kMinSuccessRate = 0.999;
constexpr double kSatClockStability = 5e-12;  // s/s: unmodelled satellite clock and atmosphere drift
// Largest epoch-to-epoch change of a satellite's single-difference geometry-free phase (m)
// without a slip: range, clocks and troposphere cancel in it, the differential ionosphere
// moves it by millimetres; a slip of one cycle on either band moves it by 5 cm or more.
constexpr double kGfSlipJump = 0.05;
// With a second band the geometry-free phase sees every slip of a cycle or more; phase minus
// code is left only the slips it cannot see (both bands by nearly the same metres) and must
// not take the code multipath of a moving receiver, metres from one epoch to the next at low
// elevation, for slips: its threshold then is this many times the single-band one.
constexpr double kDualBandJumpFactor = 5.0;
// Fix candidates in a row whose integers must agree before they are held in the filter and
// before a fix may move the position by a metre or more from the float solution.
constexpr int kHoldEpochs = 10;
constexpr double kHoldVariance = 0.001;  // cycles^2 of a held double-difference integer
constexpr double kHoldSlack = 0.05;      // cycles a held float value may drift before it is held again
constexpr double kMaxFixMove = 5.0;      // m: no fix ever moves the float solution further
// Single-frequency fix sets: a wrong integer set slips through a plain ratio test far more
// often, so they need more satellites, longer lock and a clearer ratio.
constexpr int kSingleFreqMinAmbiguities = 6;
constexpr int kSingleFreqLockFactor = 2;
constexpr double kSingleFreqRatioFactor = 2.0;

// Bands of a system in order of preference.
std::string_view band_preference(char sys) {
  switch (sys) {
    case 'G': return "125";
    case 'R': return "12";
    case 'E': return "175";
    case 'C': return "2761";
    case 'J': return "125";
    case 'I': return "59";
    case 'S': return "15";
    default: return "";
  }
}

// Tracking-attribute preference within a band, for phase and code alike; the bare
// two-character (version 2) code comes after all of them. -1 for an attribute not listed.
int attribute_rank(char attr) {
  constexpr std::string_view order = "CWPQXIBSLADZ";
  if (attr == 0) return static_cast<int>(order.size());
  const auto p = order.find(attr);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

struct BandSignals {
  const CodedObs* phase = nullptr;
  const CodedObs* code = nullptr;
};

// The preferred phase and code of one band among a satellite's observations. For code, when
// no C code exists, the version-2 P code of the band (P1, P2) is taken.
BandSignals pick_band(std::span<const CodedObs> obs, char band) {
  BandSignals out;
  const CodedObs* pcode = nullptr;
  int best_l = 1000, best_c = 1000;
  for (const CodedObs& o : obs) {
    if (o.code.band() != band) continue;
    const char type = o.code.type();
    if (type == 'L' || type == 'C') {
      const int r = attribute_rank(o.code.attribute());
      if (r < 0) continue;
      if (type == 'L' && r < best_l) {
        best_l = r;
        out.phase = &o;
      } else if (type == 'C' && r < best_c) {
        best_c = r;
        out.code = &o;
      }
    } else if (type == 'P' && o.code.attribute() == 0 && !pcode) {
      pcode = &o;
    }
  }
  if (!out.code) out.code = pcode;
  return out;
}

const CodedObs* find_code(std::span<const CodedObs> obs, ObsCode code) {
  for (const CodedObs& o : obs)
    if (o.code == code) return &o;
  return nullptr;
}

bool has_letter(std::string_view letters, char c) { return letters.find(c) != std::string_view::npos; }

// Rotation about the z axis by `angle` (rad), in the sense of the earth-rotation correction.
Vec3 rotate_z(const Vec3& p, double angle) {
  const double c = std::cos(angle), s = std::sin(angle);
  return Vec3(c * p.x() + s * p.y(), -s * p.x() + c * p.y(), p.z());
}

Vec3 std_enu_of(const Vec3& pos, const Mat3& cov) {
  const Geodetic g = ecef_to_geodetic(pos);
  const Mat3 r = enu_matrix(g.lat, g.lon);
  const Mat3 c = r * cov * r.transpose();
  return Vec3(std::sqrt(std::max(c(0, 0), 0.0)), std::sqrt(std::max(c(1, 1), 0.0)),
              std::sqrt(std::max(c(2, 2), 0.0)));
}

}  // namespace

PPKEngine::PPKEngine(const NavData& nav, const Vec3& base_pos, EngineConfig config, GlonassChannelMap channels,
                     AntennaCorrection calibration, std::string rover_antenna, std::string base_antenna)
    : nav_(&nav),
      rover_states_(nav),
      base_states_(nav),
      base_pos_(base_pos),
      base_height_(ecef_to_geodetic(base_pos).height),
      base_enu_(enu_matrix(ecef_to_geodetic(base_pos).lat, ecef_to_geodetic(base_pos).lon)),
      cfg_(std::move(config)),
      channels_(channels.empty() ? nav.glonass_fcn_map() : std::move(channels)),
      calibration_(std::move(calibration)),
      rover_antenna_(std::move(rover_antenna)),
      base_antenna_(std::move(base_antenna)) {
  ensure_capacity(64);
  x_.head<3>().setZero();
  P_.topLeftCorner<3, 3>().setZero();
  ratio_hist_.reserve(RATIO_HISTORY + 1);
  obs_.reserve(64);
  sats_.reserve(64);
  clock_work_.reserve(64);
  jump_work_.reserve(128);
  rows_.reserve(128);
  pairs_.reserve(64);
  members_.reserve(64);
  fix_set_.reserve(64);
  fix_sub_.reserve(64);
  held_members_.reserve(64);
  held_fixed_.resize(64);
  hold_work_.resize(64);
}

void PPKEngine::ensure_capacity(int n) {
  const Eigen::Index cap = x_.size();
  if (n <= cap) return;
  const Eigen::Index grown = std::max<Eigen::Index>(n, 2 * cap);
  x_.conservativeResize(grown);
  P_.conservativeResize(grown, grown);
}

int PPKEngine::append_ambiguity(const SatId& sat, char band, double value, double variance, const GPSTime& t,
                                double gf) {
  ensure_capacity(n_ + 1);
  const int idx = n_;
  x_[idx] = value;
  // A new ambiguity is uncorrelated with every other state.
  P_.row(idx).head(idx + 1).setZero();
  P_.col(idx).head(idx + 1).setZero();
  P_(idx, idx) = variance;
  ++n_;
  ambs_.push_back(_AmbState{.sat = sat, .band = band, .index = idx, .last_seen = t, .gf = gf, .lock = 1});
  return idx;
}

double PPKEngine::common_code_phase_jump(double tol) {
  // A receiver that keeps its clock within a millisecond of GPS time steps it now and then,
  // and with it every pseudorange (or every phase) by about 300 km at once. Such a step is
  // the same for every signal of the receiver and cancels in the double differences, so it
  // must not read as a slip on every satellite and throw the fix away; it is carried in
  // code_phase_offset_ so that ambiguities started later agree with those started before.
  // Only a step that at least three signals in four share, and that is larger than a slip
  // test would let pass, counts; a signal that also slipped still stands out from it.
  jump_work_.clear();
  for (const _SatBandObs& o : obs_)
    for (const _AmbState& a : ambs_)
      if (a.sat == o.sat && a.band == o.band) {
        jump_work_.push_back(o.sd_phase - o.sd_code - code_phase_offset_ - a.gf);
        break;
      }
  if (jump_work_.size() < 4) return 0.0;
  const auto mid = jump_work_.begin() + static_cast<std::ptrdiff_t>(jump_work_.size() / 2);
  std::nth_element(jump_work_.begin(), mid, jump_work_.end());
  const double step = *mid;
  if (std::abs(step) <= tol) return 0.0;
  const auto sharing = std::count_if(jump_work_.begin(), jump_work_.end(),
                                     [&](double d) { return std::abs(d - step) <= tol; });
  return 4 * sharing >= 3 * static_cast<std::ptrdiff_t>(jump_work_.size()) ? step : 0.0;
}

template <class Pred>
void PPKEngine::drop_ambiguities_if(Pred drop) {
  // Compact in place: kept states move to lower (or equal) indices in order, so a source is
  // always read before anything overwrites it. Columns first over the old height, then rows
  // over the new width.
  keep_old_.clear();
  std::size_t kept = 0;
  for (std::size_t a = 0; a < ambs_.size(); ++a) {
    if (drop(ambs_[a])) continue;
    keep_old_.push_back(ambs_[a].index);
    ambs_[kept] = ambs_[a];
    ambs_[kept].index = 3 + static_cast<int>(kept);
    ++kept;
  }
  if (kept == ambs_.size()) return;
  const int n_new = 3 + static_cast<int>(kept);
  for (std::size_t k = 0; k < kept; ++k) {
    const int from = keep_old_[k], to = 3 + static_cast<int>(k);
    if (from == to) continue;
    x_[to] = x_[from];
    P_.col(to).head(n_) = P_.col(from).head(n_);
  }
  for (std::size_t k = 0; k < kept; ++k) {
    const int from = keep_old_[k], to = 3 + static_cast<int>(k);
    if (from == to) continue;
    P_.row(to).head(n_new) = P_.row(from).head(n_new);
  }
  ambs_.resize(kept);
  n_ = n_new;
}

void PPKEngine::init_position(const Vec3& spp_pos) {
  // Hard start: position from the SPP, uncorrelated with the ambiguities and across axes.
  x_.head<3>() = spp_pos;
  P_.block(0, 3, 3, n_ - 3).setZero();
  P_.block(3, 0, n_ - 3, 3).setZero();
  P_.topLeftCorner<3, 3>() = Mat3::Identity() * (cfg_.pos_reset_sigma * cfg_.pos_reset_sigma);
}

void PPKEngine::predict_position(double dt, const Vec3& spp_pos) {
  // A per-second random walk: one setting behaves alike at 10 Hz, 1 Hz or 30 s rates.
  const double span = std::max(dt, 0.001);
  if ((spp_pos - x_.head<3>()).norm() > 6.0 * cfg_.pos_dyn_sigma * std::sqrt(span)) {
    init_position(spp_pos);
    return;
  }
  const double q = cfg_.pos_dyn_sigma * cfg_.pos_dyn_sigma * span;
  // Position-ambiguity covariances are kept so that the phase information about the
  // ambiguities accumulates from epoch to epoch.
  for (int i = 0; i < 3; ++i) P_(i, i) += q;
}

void PPKEngine::collect(const EpochObs& rover, const EpochObs& base, const SppSolution& spp) {
  obs_.clear();
  sats_.clear();
  const double mask = cfg_.elevation_mask_deg * DEG2RAD;
  const Vec3 p0 = x_.head<3>();
  const Geodetic g0 = ecef_to_geodetic(p0);
  const double rover_height = g0.height;
  const Mat3 enu = enu_matrix(g0.lat, g0.lon);

  // Pass 1: satellites present at both receivers with a common code and both states.
  for (const SatObs& rs : rover.sats) {
    const char sys = rs.sat.sys;
    if (!has_letter(cfg_.systems, sys)) continue;
    const SatObs* bs = base.find(rs.sat);
    if (!bs) continue;
    // Each receiver's own preferred code: the pseudorange only dates the transmission, and two
    // receivers commonly track different attributes of one signal (C1C at one, C1X at the
    // other); demanding the same code dropped whole constellations.
    const std::span<const CodedObs> robs = rover.obs_of(rs);
    const std::span<const CodedObs> bobs = base.obs_of(*bs);
    const std::optional<ObsCode> rcode = select_code(sys, robs);
    const std::optional<ObsCode> bcode = select_code(sys, bobs);
    if (!rcode || !bcode) continue;
    const CodedObs* rpr = find_code(robs, *rcode);
    const CodedObs* bpr = find_code(bobs, *bcode);
    if (!rpr || !bpr) continue;
    const auto rstate = rover_states_.get(rs.sat, rover.time, rpr->value);
    if (!rstate) continue;
    // The base epoch may lie seconds away from the rover epoch: its geometry and satellite
    // clock are those of its own time.
    const auto bstate = base_states_.get(rs.sat, base.time, bpr->value);
    if (!bstate) continue;
    sats_.push_back(SatPair{&rs, bs, rstate->pos, bstate->pos, bpr->value + CLIGHT * bstate->clock,
                            CLIGHT * (rstate->clock - bstate->clock)});
  }
  if (sats_.empty()) return;

  // The earth-rotation correction of transmit_state spans the pseudorange travel time, which
  // includes the receiver clock offset: each receiver's satellite positions come out rotated
  // by OMEGA_E * (its clock offset). Uncorrected, the difference of the two receivers' clocks
  // (often hundreds of microseconds) shifts the rover by OMEGA_E * dt_r * (distance from the
  // earth's axis), about 0.2 m for 0.5 ms, and the fix absorbs it. The rover clock comes
  // from its SPP solve; the base clock from the base's known position.
  double rover_clock_m = 0.0;
  if (!spp.clock.empty()) rover_clock_m = spp.clock.begin()->second;
  clock_work_.clear();
  for (const SatPair& sp : sats_) clock_work_.push_back(sp.base_pr_plus_sat_clock - (sp.base_sat - base_pos_).norm());
  const auto mid = clock_work_.begin() + static_cast<std::ptrdiff_t>(clock_work_.size() / 2);
  std::nth_element(clock_work_.begin(), mid, clock_work_.end());
  const double base_clock_m = *mid;  // median: robust to a bad pseudorange
  // A base epoch seconds away from the rover epoch leaves in the double difference what the
  // models do not predict over that time: the satellite clocks' departure from their broadcast
  // polynomial and the change of the atmosphere. Its variance grows with the square of the age
  // (a stability of 5e-12 s/s, about 1.5 mm per second); at matched epochs it vanishes.
  const double age_sigma = CLIGHT * kSatClockStability * std::abs(rover.time - base.time);
  const double age_var = 2.0 * age_sigma * age_sigma;

  const int nb = std::max(cfg_.nbands, 0);
  for (const SatPair& sp : sats_) {
    const SatObs& rs = *sp.rover;
    const char sys = rs.sat.sys;
    const double omega = sys == 'C' ? OMEGA_E_BDS : OMEGA_E_GPS;
    const auto it = spp.clock.find(sys);
    const double rclk = it != spp.clock.end() ? it->second : rover_clock_m;
    const Vec3 rpos = rotate_z(sp.rover_sat, -omega * rclk / CLIGHT);
    const Vec3 bpos = rotate_z(sp.base_sat, -omega * base_clock_m / CLIGHT);

    // Elevation and azimuth from the linearisation point (the formulas of
    // elevation_azimuth, with the local frame computed once per epoch).
    const Vec3 l = enu * (rpos - p0);
    const double el = std::atan2(l.z(), std::hypot(l.x(), l.y()));
    if (el < mask) continue;
    double az = std::atan2(l.x(), l.y());
    if (az < 0.0) az += 2.0 * PI;
    const double rho_b = (bpos - base_pos_).norm();
    // Each receiver's troposphere at its own elevation: across a few kilometres the elevation
    // changes by some 1e-4 rad, which at 10-15 degrees moves the slant delay by 1-2 cm, an
    // elevation-dependent error that would otherwise bias the ambiguities and the fix.
    const Vec3 lb = base_enu_ * (bpos - base_pos_);
    const double el_b = std::atan2(lb.z(), std::hypot(lb.x(), lb.y()));
    const double trop = tropo_saastamoinen(el, rover_height) - tropo_saastamoinen(el_b, base_height_);
    int k = 0;
    if (sys == 'R') {
      const auto ch = channels_.find(rs.sat);
      if (ch != channels_.end()) k = ch->second;
    }
    const std::span<const CodedObs> robs = rover.obs_of(rs);
    const std::span<const CodedObs> bobs = base.obs_of(*sp.base);
    const std::string_view prefs = band_preference(sys);
    const std::string_view bands = prefs.substr(0, std::min(prefs.size(), static_cast<std::size_t>(nb)));
    for (const char band : bands) {
      const double lam = wavelength(sys, band, k);
      if (lam == 0.0) continue;
      const BandSignals r = pick_band(robs, band);
      const BandSignals b = pick_band(bobs, band);
      if (!r.phase || !r.code || !b.phase || !b.code) continue;
      _SatBandObs o;
      const unsigned lli = static_cast<unsigned>(r.phase->lli) | static_cast<unsigned>(b.phase->lli);
      o.rover_lli = r.phase->lli;
      o.base_lli = b.phase->lli;
      o.clock_diff = sp.clock_diff;
      o.sat = rs.sat;
      o.band = band;
      o.lam = lam;
      o.age_var = age_var;
      o.sd_phase = lam * (r.phase->value - b.phase->value);
      o.sd_code = r.code->value - b.code->value;
      o.rho_base = rho_b;
      o.sat_pos_rover = rpos;
      o.elevation = el;
      o.azimuth = az;
      o.half_cycle = (lli & 2u) != 0;
      o.trop_diff = trop;
      o.ant_diff = calibration_ ? calibration_(rover_antenna_, sys, band, el, az) -
                                      calibration_(base_antenna_, sys, band, el, az)
                                : 0.0;
      obs_.push_back(o);
    }
  }
}

void PPKEngine::build_rows() {
  rows_.clear();
  pairs_.clear();

  // Groups by (system, band) in order of first appearance; obs_ is small, so a quadratic
  // scan beats any map.
  int g = 0;
  const std::size_t nobs = obs_.size();
  for (std::size_t first = 0; first < nobs; ++first) {
    const char sys = obs_[first].sat.sys, band = obs_[first].band;
    bool seen = false;
    for (std::size_t j = 0; j < first && !seen; ++j) seen = obs_[j].sat.sys == sys && obs_[j].band == band;
    if (seen) continue;
    members_.clear();
    for (std::size_t j = first; j < nobs; ++j)
      if (obs_[j].sat.sys == sys && obs_[j].band == band) members_.push_back(static_cast<int>(j));
    if (members_.size() < 2) continue;
    // Highest elevation first; equal elevations keep collection order (stable insertion sort,
    // no temporary buffer).
    for (std::size_t a = 1; a < members_.size(); ++a) {
      const int v = members_[a];
      std::size_t b = a;
      while (b > 0 && obs_[static_cast<std::size_t>(members_[b - 1])].elevation < obs_[static_cast<std::size_t>(v)].elevation) {
        members_[b] = members_[b - 1];
        --b;
      }
      members_[b] = v;
    }
    // Reference: the highest satellite without a half-cycle ambiguity, else the highest.
    int ref = members_[0];
    for (const int mbr : members_)
      if (!obs_[static_cast<std::size_t>(mbr)].half_cycle) {
        ref = mbr;
        break;
      }
    const _SatBandObs& r = obs_[static_cast<std::size_t>(ref)];
    const double code_s = sys == 'R' ? cfg_.glonass_code_sigma : cfg_.code_sigma;
    for (const int mi : members_) {
      if (mi == ref) continue;
      const _SatBandObs& o = obs_[static_cast<std::size_t>(mi)];
      const Vec3 h = o.unit - r.unit;
      const double d = o.rho_base - r.rho_base;  // difference of the SD model ranges
      Row ph;
      ph.h = h;
      ph.ai = o.state;
      ph.ar = r.state;
      ph.li = o.lam;
      ph.lr = r.lam;
      ph.y = (o.sd_phase - r.sd_phase) - d;
      ph.v = ph.y - (o.lam * x_[o.state] - r.lam * x_[r.state]);
      ph.w = detail::_dd_sigma(o.elevation, cfg_.phase_sigma) + o.age_var;
      ph.key = 2 * g;
      rows_.push_back(ph);
      pairs_.push_back(DDPair{mi, ref, !(o.half_cycle || r.half_cycle)});
      Row cd;
      cd.h = h;
      cd.v = (o.sd_code - r.sd_code) - d;
      cd.w = detail::_dd_sigma(o.elevation, code_s) + o.age_var;
      cd.key = 2 * g + 1;
      rows_.push_back(cd);
    }
    ++g;
  }
}

namespace {
// Copies the lower triangle of a covariance onto the upper one after an update that wrote
// (or rounded) only the lower half.
template <class M>
void mirror_lower(M&& P) {
  for (Eigen::Index j = 1; j < P.cols(); ++j)
    for (Eigen::Index i = 0; i < j; ++i) P(i, j) = P(j, i);
}
}  // namespace

bool PPKEngine::kalman_update() {
  // All or nothing: the two stages below each change the filter, so keep what it was.
  const int n = n_;
  if (P_keep_.rows() < n) P_keep_.resize(n + 16, n + 16);
  if (x_keep_.size() < n) x_keep_.resize(n + 16);
  P_keep_.topLeftCorner(n, n) = P_.topLeftCorner(n, n);
  x_keep_.head(n) = x_.head(n);
  if (code_update() && phase_update()) return true;
  P_.topLeftCorner(n, n) = P_keep_.topLeftCorner(n, n);
  x_.head(n) = x_keep_.head(n);
  return false;
}

// Code rows touch only the position, so together they tell the filter no more than a single
// three-dimensional position measurement with information A = G^T R^-1 G and right-hand side
// b = G^T R^-1 v. Applying that as a rank-3 update, and the phase rows after it on their own,
// gives the same posterior as one update with every row (code and phase noise are
// uncorrelated) for a fraction of the work: the dense part grows with the square of the
// number of rows, and the code rows are half of them.
bool PPKEngine::code_update() {
  const int n = n_;
  Mat3 A = Mat3::Zero();
  Vec3 b = Vec3::Zero();
  const std::size_t m = rows_.size();
  // A group's rows are contiguous (phase and code of each pair side by side); its code rows
  // share one key and are correlated through the reference satellite.
  for (std::size_t k = 0; k < m;) {
    const int code_key = rows_[k].key | 1;
    upd_rows_.clear();
    std::size_t e = k;
    for (; e < m && (rows_[e].key | 1) == code_key; ++e)
      if (rows_[e].key == code_key) upd_rows_.push_back(static_cast<int>(e));
    k = e;
    const int mg = static_cast<int>(upd_rows_.size());
    if (mg == 0) continue;
    if (Rg_.rows() < mg) Rg_.resize(mg + 16, mg + 16);
    if (Yg_.rows() < mg) Yg_.resize(mg + 16, 4);
    auto R = Rg_.topLeftCorner(mg, mg);
    auto Y = Yg_.topRows(mg);
    for (int i = 0; i < mg; ++i) {
      const Row& ri = rows_[static_cast<std::size_t>(upd_rows_[static_cast<std::size_t>(i)])];
      for (int j = 0; j < i; ++j) {
        const Row& rj = rows_[static_cast<std::size_t>(upd_rows_[static_cast<std::size_t>(j)])];
        R(i, j) = R(j, i) = std::min(ri.w, rj.w);
      }
      R(i, i) = 2.0 * ri.w;
      Y.row(i).head<3>() = ri.h.transpose();
      Y(i, 3) = ri.v;
    }
    Eigen::Ref<Eigen::MatrixXd> Rref(R);
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(Rref);
    if (llt.info() != Eigen::Success) return false;
    llt.matrixL().solveInPlace(Y);  // L^-1 [G v]: then Y^T Y holds A and b
    A.noalias() += Y.leftCols<3>().transpose() * Y.leftCols<3>();
    b.noalias() += Y.leftCols<3>().transpose() * Y.col(3);
  }
  if (A.isZero(0.0)) return true;
  // Gain for the position measurement in information form, valid whatever the rank of A:
  // (Ppp + A^-1)^-1 = (I + A Ppp)^-1 A, and the update x += C (I + A Ppp)^-1 b with
  // C = P[:, 0:3], P -= C T C^T.
  auto P = P_.topLeftCorner(n, n);
  if (C_.rows() < n) C_.resize(n + 16, 3);
  auto C = C_.topRows(n);
  C = P.leftCols<3>();
  const Eigen::FullPivLU<Mat3> lu(Mat3::Identity() + A * P.topLeftCorner<3, 3>());
  if (!lu.isInvertible()) return false;
  Mat3 T = lu.solve(A);
  T = (0.5 * (T + T.transpose())).eval();
  const Vec3 g = lu.solve(b);
  if (!T.allFinite() || !g.allFinite()) return false;
  x_.head(n).noalias() += C * g;
  P.noalias() -= (C * T) * C.transpose();
  mirror_lower(P);
  return true;
}

bool PPKEngine::phase_update() {
  const int n = n_;
  upd_rows_.clear();
  for (std::size_t k = 0; k < rows_.size(); ++k)
    if (rows_[k].key % 2 == 0) upd_rows_.push_back(static_cast<int>(k));
  const int m = static_cast<int>(upd_rows_.size());
  if (m == 0) return true;
  const auto row = [&](int k) -> const Row& {
    return rows_[static_cast<std::size_t>(upd_rows_[static_cast<std::size_t>(k)])];
  };
  // Work matrices only ever grow.
  if (PHt_.rows() < n || PHt_.cols() < m)
    PHt_.resize(std::max<Eigen::Index>(n + 16, PHt_.rows()), std::max<Eigen::Index>(m + 32, PHt_.cols()));
  if (S_.rows() < m) S_.resize(m + 32, m + 32);
  if (W_.rows() < m || W_.cols() < n)
    W_.resize(std::max<Eigen::Index>(m + 32, W_.rows()), std::max<Eigen::Index>(n + 16, W_.cols()));
  if (z_.size() < m) z_.resize(m + 32);

  auto P = P_.topLeftCorner(n, n);
  auto PHt = PHt_.topLeftCorner(n, m);
  // P H^T, exploiting the sparsity of H (three position columns, two ambiguities).
  for (int k = 0; k < m; ++k) {
    const Row& r = row(k);
    PHt.col(k).noalias() = P.leftCols<3>() * r.h;
    if (r.ai >= 0) PHt.col(k) += r.li * P.col(r.ai) - r.lr * P.col(r.ar);
  }
  // S = H P H^T + R; R: 2 w on the diagonal, min(w_i, w_j) between rows of the same group.
  auto S = S_.topLeftCorner(m, m);
  for (int j = 0; j < m; ++j) {
    const Row& rj = row(j);
    for (int k = 0; k <= j; ++k) {
      double s = rj.h.dot(PHt.col(k).head<3>());
      if (rj.ai >= 0) s += rj.li * PHt(rj.ai, k) - rj.lr * PHt(rj.ar, k);
      const Row& rk = row(k);
      if (j == k)
        s += 2.0 * rj.w;
      else if (rj.key == rk.key)
        s += std::min(rj.w, rk.w);
      S(j, k) = s;
      S(k, j) = s;
    }
  }
  Eigen::Ref<Eigen::MatrixXd> Sref(S);
  Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(Sref);
  if (llt.info() != Eigen::Success) return false;
  // With S = L L^T: W = L^-1 (P H^T)^T, so K v = W^T L^-1 v and K H P = W^T W.
  auto W = W_.topLeftCorner(m, n);
  W = PHt.transpose();
  llt.matrixL().solveInPlace(W);
  // Innovations at the state the code stage left: the rows were linearised at lin_point_.
  auto z = z_.head(m);
  const Vec3 dpos = x_.head<3>() - lin_point_;
  for (int k = 0; k < m; ++k) {
    const Row& r = row(k);
    z[k] = r.y - r.h.dot(dpos) - (r.li * x_[r.ai] - r.lr * x_[r.ar]);
  }
  llt.matrixL().solveInPlace(z);
  if (!W.allFinite() || !z.allFinite()) return false;
  x_.head(n).noalias() += W.transpose() * z;
  P.selfadjointView<Eigen::Lower>().rankUpdate(W.transpose(), -1.0);
  mirror_lower(P);
  return true;
}

void PPKEngine::push_ratio(double r) {
  ratio_hist_.push_back(r);
  if (ratio_hist_.size() > RATIO_HISTORY) ratio_hist_.erase(ratio_hist_.begin());
}

PPKEngine::FixOutcome PPKEngine::fix_ambiguities() {
  FixOutcome out;
  out.pos = x_.head<3>();
  out.cov = P_.topLeftCorner<3, 3>();

  // Fix set: double differences in row order, without excluded systems, unfixable pairs and
  // duplicates.
  fix_set_.clear();
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    const DDPair& dd = pairs_[p];
    if (!dd.fixable) continue;
    if (has_letter(cfg_.exclude_from_fix, obs_[static_cast<std::size_t>(dd.obs_i)].sat.sys)) continue;
    // An ambiguity just (re)started is known only to code precision; with many satellites such
    // a set still passes the ratio test now and then on a wrong integer. It joins the fix once
    // it has been tracked for a few epochs.
    const int si = obs_[static_cast<std::size_t>(dd.obs_i)].state, sr = obs_[static_cast<std::size_t>(dd.obs_r)].state;
    if (ambs_[static_cast<std::size_t>(si - 3)].lock < cfg_.min_lock_epochs ||
        ambs_[static_cast<std::size_t>(sr - 3)].lock < cfg_.min_lock_epochs)
      continue;
    bool dup = false;
    for (const int q : fix_set_) {
      const DDPair& o = pairs_[static_cast<std::size_t>(q)];
      dup = dup || (obs_[static_cast<std::size_t>(o.obs_i)].state == obs_[static_cast<std::size_t>(dd.obs_i)].state &&
                    obs_[static_cast<std::size_t>(o.obs_r)].state == obs_[static_cast<std::size_t>(dd.obs_r)].state);
    }
    if (!dup) fix_set_.push_back(static_cast<int>(p));
  }
  held_members_.clear();
  const bool had_fix_set = !fix_set_.empty();
  // A fix set with no satellite on two bands is single-frequency: longer lock, more
  // ambiguities and a clearer ratio before it is fixed, and never held.
  bool single_freq = true;
  for (std::size_t a = 0; a < fix_set_.size() && single_freq; ++a)
    for (std::size_t b = a + 1; b < fix_set_.size() && single_freq; ++b) {
      const _SatBandObs& oa = obs_[static_cast<std::size_t>(pairs_[static_cast<std::size_t>(fix_set_[a])].obs_i)];
      const _SatBandObs& ob = obs_[static_cast<std::size_t>(pairs_[static_cast<std::size_t>(fix_set_[b])].obs_i)];
      single_freq = !(oa.sat == ob.sat && oa.band != ob.band);
    }
  if (single_freq) {
    const int lock = kSingleFreqLockFactor * cfg_.min_lock_epochs;
    std::erase_if(fix_set_, [&](int p) {
      const DDPair& dd = pairs_[static_cast<std::size_t>(p)];
      return ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_i)].state - 3)].lock < lock ||
             ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_r)].state - 3)].lock < lock;
    });
    if (static_cast<int>(fix_set_.size()) < kSingleFreqMinAmbiguities) fix_set_.clear();
  }
  if (fix_set_.empty()) {
    fix_streak_ = 0;
    // A fix set that only the single-frequency rule emptied still records its (zero) ratio.
    if (had_fix_set) push_ratio(0.0);
    return out;
  }

  double required = detail::_required_ratio(cfg_, ratio_hist_);
  if (single_freq) required = std::max(required, kSingleFreqRatioFactor * cfg_.ratio_threshold);
  const int nf = static_cast<int>(fix_set_.size());
  if (Qb_.rows() < nf) Qb_.resize(nf + 16, nf + 16);
  if (Qs_.rows() < nf) Qs_.resize(nf + 16, nf + 16);
  if (Qxb_.cols() < nf) Qxb_.resize(3, nf + 16);
  if (V_.rows() < nf) V_.resize(nf + 16, 3);
  if (b_.size() < nf) b_.resize(nf + 16);
  if (bs_.size() < nf) bs_.resize(nf + 16);
  if (db_.size() < nf) db_.resize(nf + 16);
  const auto ai = [&](int f) {
    return obs_[static_cast<std::size_t>(pairs_[static_cast<std::size_t>(fix_set_[static_cast<std::size_t>(f)])].obs_i)].state;
  };
  const auto ar = [&](int f) {
    return obs_[static_cast<std::size_t>(pairs_[static_cast<std::size_t>(fix_set_[static_cast<std::size_t>(f)])].obs_r)].state;
  };
  // Float double-difference ambiguities b = T x and Qb = T P T^T over the full fix set.
  for (int i = 0; i < nf; ++i) {
    b_[i] = x_[ai(i)] - x_[ar(i)];
    for (int j = 0; j <= i; ++j) {
      const double q = P_(ai(i), ai(j)) - P_(ai(i), ar(j)) - P_(ar(i), ai(j)) + P_(ar(i), ar(j));
      Qb_(i, j) = q;
      Qb_(j, i) = q;
    }
  }

  fix_sub_.clear();
  for (int i = 0; i < nf; ++i) fix_sub_.push_back(i);
  double last_ratio = 0.0;
  // Partial resolution may shed the worst members, but not down to a handful out of many: a
  // small subset passes the ratio test easily and says little about the rest.
  const int min_subset = std::max(single_freq ? kSingleFreqMinAmbiguities : cfg_.min_fix_ambiguities, (nf + 1) / 2);
  bool candidate = false;
  while (!fix_sub_.empty() && static_cast<int>(fix_sub_.size()) >= min_subset) {
    const int k = static_cast<int>(fix_sub_.size());
    auto bs = bs_.head(k);
    auto Qs = Qs_.topLeftCorner(k, k);
    for (int i = 0; i < k; ++i) {
      bs[i] = b_[fix_sub_[static_cast<std::size_t>(i)]];
      for (int j = 0; j < k; ++j) Qs(i, j) = Qb_(fix_sub_[static_cast<std::size_t>(i)], fix_sub_[static_cast<std::size_t>(j)]);
    }
    const auto res = lambda_resolve(bs, Qs, 2, lambda_ws_);
    if (!res) break;
    last_ratio = res->ratio;
    // A search cut short by its step bound has no trustworthy second-best candidate, so its
    // ratio proves nothing.
    // Bootstrapped success rate from the decorrelated conditional variances: a ratio test on
    // float ambiguities known to a cycle or worse passes by chance (single-frequency receivers
    // in motion, the first epochs after a restart); such sets are not fixed at all.
    double success = 1.0;
    for (int i = 0; i < k; ++i) success *= std::erf(0.5 / std::sqrt(2.0 * lambda_ws_.D[static_cast<std::size_t>(i)]));
    if (res->ratio >= required && res->search_complete && success >= kMinSuccessRate) {
      // Qxb = P[0..2][all] T^T; fixed position x - Qxb Qb^-1 (b - b_fixed), covariance
      // Ppos - Qxb Qb^-1 Qxb^T. The loop ends here whether or not the fix is accepted.
      auto qxb = Qxb_.leftCols(k);
      for (int i = 0; i < k; ++i) {
        const int f = fix_sub_[static_cast<std::size_t>(i)];
        qxb.col(i) = P_.block<3, 1>(0, ai(f)) - P_.block<3, 1>(0, ar(f));
      }
      Eigen::Ref<Eigen::MatrixXd> Qref(Qs);
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(Qref);
      if (llt.info() == Eigen::Success) {
        auto db = db_.head(k);
        db = bs - res->fixed;
        llt.solveInPlace(db);
        const Vec3 pos = x_.head<3>() - qxb * db;
        const double move = (pos - x_.head<3>()).norm();
        // A candidate: its residuals fit and it stays near the float solution. The integers of
        // a fix confirmed over the last epochs face the statistical bound of the residual test;
        // new integers the stricter fixed one.
        const bool agree = anchors_agree(fix_sub_, res->fixed);
        const bool continuing = agree && fix_streak_ >= kHoldEpochs;
        candidate =
            pos.allFinite() && move < kMaxFixMove && fix_is_plausible(pos, fix_sub_, res->fixed, continuing);
        if (candidate) {
          if (agree) {
            ++fix_streak_;
          } else {
            // Other integers than the last fixes held: start over from this set.
            clear_anchors();
            anchor_fix(fix_sub_, res->fixed);
            fix_streak_ = 1;
          }
        } else {
          clear_anchors();
        }
        const bool confirmed = !single_freq && fix_streak_ >= kHoldEpochs;
        // A fix that moves the position by a metre or more is no fix of this float solution,
        // unless the same integers have won the ratio test epoch after epoch: code multipath
        // that lasts tens of seconds can hold the float solution that far off.
        if (candidate && (move < 1.0 || confirmed)) {
          // Held only once the float values have drifted off their integers: each held
          // double difference costs a rank-one update of the whole covariance.
          if (confirmed && (bs - res->fixed).cwiseAbs().maxCoeff() > kHoldSlack) {
            held_members_.assign(fix_sub_.begin(), fix_sub_.end());
            if (held_fixed_.size() < k) held_fixed_.resize(k + 16);
            held_fixed_.head(k) = res->fixed;
          }
          auto v = V_.topRows(k);
          v = qxb.transpose();
          llt.matrixL().solveInPlace(v);
          out.pos = pos;
          out.cov = P_.topLeftCorner<3, 3>() - v.transpose() * v;
          out.status = SolutionStatus::FIXED;
        }
      }
      break;
    }
    // Partial resolution: drop the member farthest from its nearest integer (the first on a
    // tie) and try the smaller set.
    std::size_t worst = 0;
    double worst_d = -1.0;
    for (int i = 0; i < k; ++i) {
      const double d = std::abs(bs[i] - std::nearbyint(bs[i]));
      if (d > worst_d) {
        worst_d = d;
        worst = static_cast<std::size_t>(i);
      }
    }
    fix_sub_.erase(fix_sub_.begin() + static_cast<std::ptrdiff_t>(worst));
  }
  if (!candidate) fix_streak_ = 0;
  out.ratio = last_ratio;
  push_ratio(last_ratio);
  return out;
}

bool PPKEngine::anchors_agree(std::span<const int> members, const Eigen::VectorXd& fixed) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    const DDPair& dd = pairs_[static_cast<std::size_t>(fix_set_[static_cast<std::size_t>(members[i])])];
    const _AmbState& ai = ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_i)].state - 3)];
    const _AmbState& ar = ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_r)].state - 3)];
    if (ai.anchored && ar.anchored && ai.anchor - ar.anchor != fixed[static_cast<Eigen::Index>(i)]) return false;
  }
  anchor_fix(members, fixed);
  return true;
}

void PPKEngine::anchor_fix(std::span<const int> members, const Eigen::VectorXd& fixed) {
  // Members come grouped by constellation and band with one reference each: the first pair of
  // a group anchors its reference (at its rounded float value when it has no anchor yet).
  for (std::size_t i = 0; i < members.size(); ++i) {
    const DDPair& dd = pairs_[static_cast<std::size_t>(fix_set_[static_cast<std::size_t>(members[i])])];
    _AmbState& ai = ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_i)].state - 3)];
    _AmbState& ar = ambs_[static_cast<std::size_t>(obs_[static_cast<std::size_t>(dd.obs_r)].state - 3)];
    const double n = fixed[static_cast<Eigen::Index>(i)];
    if (!ar.anchored && ai.anchored) {
      ar.anchor = ai.anchor - n;
      ar.anchored = true;
    }
    if (!ar.anchored) {
      ar.anchor = std::nearbyint(x_[ar.index]);
      ar.anchored = true;
    }
    if (!ai.anchored) {
      ai.anchor = ar.anchor + n;
      ai.anchored = true;
    }
  }
}

void PPKEngine::clear_anchors() {
  for (_AmbState& a : ambs_) a.anchored = false;
  fix_streak_ = 0;
}

void PPKEngine::hold_fix() {
  // One scalar update per held double difference: x_i - x_r = integer, variance
  // kHoldVariance. The float solution then follows the fixed one, so the next epochs' ratio
  // does not dip on the centimetres of atmosphere and multipath the float states carry.
  const int n = n_;
  if (hold_work_.size() < n) hold_work_.resize(n + 16);
  auto P = P_.topLeftCorner(n, n);
  auto w = hold_work_.head(n);
  for (std::size_t i = 0; i < held_members_.size(); ++i) {
    const DDPair& dd = pairs_[static_cast<std::size_t>(fix_set_[static_cast<std::size_t>(held_members_[i])])];
    const int si = obs_[static_cast<std::size_t>(dd.obs_i)].state, sr = obs_[static_cast<std::size_t>(dd.obs_r)].state;
    w = P.col(si) - P.col(sr);
    const double sv = w[si] - w[sr] + kHoldVariance;
    if (!(sv > 0.0)) continue;
    const double v = held_fixed_[static_cast<Eigen::Index>(i)] - (x_[si] - x_[sr]);
    x_.head(n).noalias() += w * (v / sv);
    P.noalias() -= (w / sv) * w.transpose();
  }
  for (Eigen::Index j = 1; j < n; ++j)
    for (Eigen::Index i = 0; i < j; ++i) P(i, j) = P(j, i) = 0.5 * (P(i, j) + P(j, i));
}

namespace {

// Bound on the sum of squared normalised residuals of a fix with `dof` degrees of freedom:
// the 99.9 % point of the chi-square distribution (Wilson-Hilferty), and never below 1.5 per
// degree of freedom. With many satellites the two agree; with few, a fixed 1.5 per degree of
// freedom refuses one correct fix in eight and a fixed run breaks into flickering epochs.
// Only integers already confirmed face this bound: on a 15 km baseline with centimetres of
// atmosphere per satellite it would let new wrong integers through with few satellites.
double continuing_chi2_bound(double dof) {
  constexpr double kZ = 3.090232;  // standard normal 99.9 % point
  const double c = 2.0 / (9.0 * dof);
  const double q = dof * std::pow(1.0 - c + kZ * std::sqrt(c), 3);
  return std::max(q, 1.5 * dof);
}

}  // namespace

bool PPKEngine::fix_is_plausible(const Vec3& pos, std::span<const int> members, const Eigen::VectorXd& fixed,
                                 bool continuing) {
  // Post-fit phase residuals of the fixed double differences at the fixed position: none
  // beyond four of its standard deviations (a wrong integer leaves a residual of a sizeable
  // part of a wavelength that the position cannot absorb on every satellite at once). A test of
  // the fixed position against the float covariance was tried and dropped: the float solution
  // is precise to millimetres but carries centimetres of code multipath and atmosphere, so it
  // refused most correct fixes.
  //
  // Together, too: residuals each within bounds but all of them several standard deviations
  // large mean the integers absorb an error the model lacks (the differential atmosphere of a
  // long baseline), and such a fix lands decimetres off. Correct fixes stay well below the
  // bound (real pairs under 0.4 per degree of freedom, a generated 5 km baseline with 5 mm per
  // satellite under 1.5 in 999 of 1000); 15 km with 2.5 cm per satellite sits at 2 to 20.
  constexpr double kResidualSigmas = 4.0;
  constexpr double kMaxResidualChi2 = 1.5;  // mean squared normalised residual per degree of freedom
  double chi2 = 0.0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const int p = fix_set_[static_cast<std::size_t>(members[i])];
    const Row& row = rows_[2 * static_cast<std::size_t>(p)];  // phase row of that double difference
    // lam_i x_i - lam_r x_r = lam_i (x_i - x_r) + (lam_i - lam_r) x_r: the second term is non-zero
    // only between GLONASS channels, and there the float reference ambiguity serves.
    const double res = row.y - row.h.dot(pos - lin_point_) - row.li * fixed[static_cast<Eigen::Index>(i)] -
                       (row.li - row.lr) * x_[row.ar];
    const double q = res * res / (2.0 * row.w);
    if (q > kResidualSigmas * kResidualSigmas) return false;
    chi2 += q;
  }
  const double dof = std::max(1.0, static_cast<double>(members.size()) - 3.0);
  return chi2 <= (continuing ? continuing_chi2_bound(dof) : kMaxResidualChi2 * dof);
}

SolutionEpoch PPKEngine::single_fallback(const GPSTime& t, const SppSolution& spp) {
  ++counts_[SolutionStatus::SINGLE];
  return SolutionEpoch::make(t, spp.position, SolutionStatus::SINGLE, spp.nsats, 0.0, Vec3::Constant(spp.sigma),
                             spp.pdop, spp.hdop, spp.vdop);
}

SolutionEpoch PPKEngine::process_pair(const EpochObs& rover, const EpochObs* base) {
  const GPSTime t = rover.time;
  // 1. SPP, from the filter position once the filter runs; always its own 10 degree mask.
  std::optional<Vec3> start;
  if (last_time_) start = x_.head<3>();
  const SppSolution spp = solve_spp(rover, *nav_, start, 10.0 * DEG2RAD, cfg_.systems, &rover_states_);
  // 2. No position at all; the filter is untouched.
  if (!spp.valid) {
    ++counts_[SolutionStatus::NONE];
    return SolutionEpoch::make(t, Vec3::Zero(), SolutionStatus::NONE);
  }
  // 3. No base data: code-only fallback; the filter is untouched.
  if (!base) return single_fallback(t, spp);

  // 4.-6. Gap handling, then hard start or prediction. Epoch times carry the receiver's clock
  // (a clock-steering receiver tags an epoch a millisecond late now and then): a log at the
  // state age's own interval must not restart on such a tag, so the age allows the tolerance
  // of one epoch's time.
  const double max_age = cfg_.max_state_age + cfg_.match_tolerance;
  const double dt = last_time_ ? std::abs(t - *last_time_) : 0.0;
  const bool fresh = !last_time_ || dt > max_age;
  const bool backward = last_time_ && t < *last_time_;
  if (last_time_ && dt > max_age) drop_ambiguities_if([](const _AmbState&) { return true; });
  last_time_ = t;
  if (fresh)
    init_position(spp.position);
  else
    predict_position(dt, spp.position);

  // 7. Collection.
  collect(rover, *base, spp);
  if (obs_.size() < 4) return single_fallback(t, spp);

  // 8. Ambiguity process noise.
  if (dt > 0.0)
    for (int i = 3; i < n_; ++i) P_(i, i) += cfg_.amb_process_noise * dt;
  // 9. Ambiguities not seen for too long (either direction of time: the backward pass).
  drop_ambiguities_if([&](const _AmbState& a) { return std::abs(t - a.last_seen) > max_age; });

  // 10. Bookkeeping: slips and phase-minus-code jumps restart an ambiguity.
  //
  // A loss-of-lock flag says the ambiguity changed between the receiver's previous epoch and
  // the flagged one. Forwards that is the epoch being processed; backwards the change lies
  // between this epoch and the one processed before it (later in time), so the flag to apply
  // is the one remembered from that epoch. A base epoch serves many rover epochs when the base
  // logs slower than the rover: its flags count once, when the filter moves to it forwards or
  // away from it backwards.
  const bool base_changed = !last_base_time_ || !(base->time == *last_base_time_);
  last_base_time_ = base->time;
  const double jump = std::max(2.0, 20.0 * cfg_.slip_phase_jump);
  const double init_var = cfg_.amb_init_sigma * cfg_.amb_init_sigma;
  code_phase_offset_ += common_code_phase_jump(jump);
  for (_SatBandObs& o : obs_) {
    const double gf = o.sd_phase - o.sd_code - code_phase_offset_;
    _AmbState* a = nullptr;
    for (_AmbState& s : ambs_)
      if (s.sat == o.sat && s.band == o.band) {
        a = &s;
        break;
      }
    if (!backward)
      o.slip = (o.rover_lli & 1u) != 0 || (base_changed && (o.base_lli & 1u) != 0);
    else
      o.slip = a != nullptr && ((a->rover_lli & 1u) != 0 || (base_changed && (a->base_lli & 1u) != 0));
    // Geometry-free phase against the satellite's other band: an unflagged slip of a cycle or
    // more on either band shows as a jump of several centimetres.
    const _SatBandObs* other = nullptr;
    for (const _SatBandObs& q : obs_)
      if (q.sat == o.sat && q.band != o.band) {
        other = &q;
        break;
      }
    const double gfp = other ? o.sd_phase - other->sd_phase : 0.0;
    const bool gf_slip = a && other && a->has_gf_phase && std::abs(gfp - a->gf_phase) > kGfSlipJump;
    const double code_jump = a && other && a->has_gf_phase ? kDualBandJumpFactor * jump : jump;
    if (a && (o.slip || gf_slip || std::abs(gf - a->gf) > code_jump)) {
      const SatId sat = o.sat;
      const char band = o.band;
      drop_ambiguities_if([&](const _AmbState& s) { return s.sat == sat && s.band == band; });
      a = nullptr;
    }
    if (!a) {
      append_ambiguity(o.sat, o.band, gf / o.lam, init_var, t, gf);
      a = &ambs_.back();
    } else {
      a->last_seen = t;
      a->gf = gf;
      ++a->lock;
    }
    a->rover_lli = o.rover_lli;
    a->base_lli = o.base_lli;
    a->gf_phase = gfp;
    a->has_gf_phase = other != nullptr;
  }
  for (_SatBandObs& o : obs_)
    for (const _AmbState& a : ambs_)
      if (a.sat == o.sat && a.band == o.band) {
        o.state = a.index;
        break;
      }

  // 11. Linearise at the current position.
  const Vec3 p0 = x_.head<3>();
  lin_point_ = p0;
  for (_SatBandObs& o : obs_) {
    const Vec3 los = p0 - o.sat_pos_rover;
    const double rho_r = los.norm();
    o.unit = los / rho_r;
    o.rho_base = rho_r - o.rho_base + o.trop_diff + o.ant_diff - o.clock_diff;  // now the SD model range
  }

  // 12. Double-difference rows.
  build_rows();
  if (rows_.empty()) return single_fallback(t, spp);

  // 13. Kalman update (x and P untouched on failure).
  if (!kalman_update()) return single_fallback(t, spp);

  // 14. Distinct satellites in any double difference, in all and per constellation.
  int nsats = 0;
  SystemSats sys_sats{};
  for (std::size_t i = 0; i < obs_.size(); ++i) {
    bool first = true;
    for (std::size_t j = 0; j < i && first; ++j) first = !(obs_[j].sat == obs_[i].sat);
    if (!first) continue;
    for (const DDPair& p : pairs_) {
      if (obs_[static_cast<std::size_t>(p.obs_i)].sat == obs_[i].sat ||
          obs_[static_cast<std::size_t>(p.obs_r)].sat == obs_[i].sat) {
        ++nsats;
        if (const int k = solution_system_index(obs_[i].sat.sys); k >= 0) ++sys_sats[static_cast<std::size_t>(k)];
        break;
      }
    }
  }

  // 15.-17. Ambiguity fixing, uncertainties, solution.
  const FixOutcome fix = fix_ambiguities();
  const Vec3 fpos = x_.head<3>();
  const Mat3 fcov = P_.topLeftCorner<3, 3>();
  SolutionEpoch s = SolutionEpoch::make(t, fix.pos, fix.status, nsats, fix.ratio, std_enu_of(fix.pos, fix.cov),
                                        spp.pdop, spp.hdop, spp.vdop);
  s.float_position = fpos;
  s.float_std_enu = std_enu_of(fpos, fcov);
  s.spp_position = spp.position;
  s.sys_sats = sys_sats;
  ++counts_[fix.status];
  if (!held_members_.empty()) hold_fix();
  return s;
}

std::vector<SolutionEpoch> PPKEngine::_run_epochs(std::span<const EpochObs> rovers, const BaseEpochLookup& lookup,
                                                  std::optional<std::size_t> total, const EngineProgress& progress,
                                                  bool reversed) {
  std::vector<SolutionEpoch> out;
  out.reserve(rovers.size());
  const std::size_t n = rovers.size();
  const std::size_t tot = total.value_or(n);
  for (std::size_t done = 0; done < n; ++done) {
    const EpochObs& rover = rovers[reversed ? n - 1 - done : done];
    const BaseMatch base = lookup ? lookup(rover.time) : BaseMatch{};
    out.push_back(process_pair(rover, base.epoch));
    if (progress) {
      const double frac = tot == 0 ? 1.0 : std::min(static_cast<double>(done + 1) / static_cast<double>(tot), 1.0);
      if (!progress(frac, counts_, out.back())) break;
    }
  }
  return out;
}

}  // namespace trv
