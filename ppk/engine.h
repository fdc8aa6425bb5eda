// The double-difference kinematic filter: rover antenna positions relative to a base station
// of known position, epoch by epoch, from both receivers' carrier phase and code.
//
// An extended Kalman filter whose state is the rover ECEF position and one single-difference
// (rover minus base) carrier ambiguity per satellite and band, in cycles. Measurements are
// double-differenced phase and code against the highest satellite of each constellation and
// band, with a populated measurement covariance. After each update the double-difference
// ambiguities are resolved with LAMBDA and accepted on a ratio test and a test of the fixed
// solution's residuals, with partial resolution when the full set fails.
//
// Ambiguity continuity: once the same integers have passed those tests over several epochs in
// a row, the accepted double-difference integers are held in the filter as tight
// pseudo-measurements. Without it the float states keep the centimetres of atmosphere and
// multipath they absorbed, and the ratio dips below the threshold again and again while nothing
// happened. The hold ends with the first epoch whose fix fails, and a slip restarts the
// ambiguity whatever it held. Single-frequency fix sets are never held.
//
// Slips: the loss-of-lock flag, a jump of the phase-minus-code value (metres) and, where a
// satellite has two bands, a jump of the single-difference geometry-free phase (centimetres,
// a cycle on either band).
//
// Model choices:
// - Differential ionosphere neglected (drone baselines are short, under about 15 km).
// - Differential troposphere modelled (Saastamoinen at rover height minus base height, each
//   receiver at its own elevation of the satellite): the rover flies far above the base and
//   the height-dependent difference otherwise biases the ambiguities by decimetres at low
//   elevations; over a few kilometres the elevations themselves differ enough (1-2 cm of
//   slant delay at 10-15 degrees) to matter as well.
// - Satellite positions for each receiver come from transmit_state and are then rotated back
//   by the earth rotation during that receiver's clock offset (from the rover's SPP solve and
//   from the base's known position): the pseudorange travel time includes the receiver clock,
//   and receivers commonly run hundreds of microseconds off, which would otherwise shift the
//   rover by OMEGA_E * clock difference * distance from the earth's axis (about 0.2 m per
//   0.5 ms).
// - Antenna phase-centre corrections come through an optional `AntennaCorrection` functor;
//   without one they are zero.
//
// Cost: the state has 3 + (tracked satellite-bands) entries, all matrices dense; buffers are
// sized once and reused, so a running engine does not allocate per epoch beyond the SPP
// solve and the returned solutions.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "core/gps_time.h"
#include "ppk/base_align.h"
#include "ppk/lambda.h"
#include "ppk/orbits.h"
#include "ppk/solution.h"
#include "ppk/spp.h"
#include "rinex/nav.h"
#include "rinex/types.h"

namespace trv {

// GLONASS frequency channel per satellite (k in -7..+6).
using GlonassChannelMap = std::map<SatId, int>;

// Range correction (m, added to the modelled geometric range) of an antenna type for a system
// letter, band digit, elevation and azimuth (radians). An empty functor means no calibrations.
using AntennaCorrection =
    std::function<double(std::string_view antenna_type, char system, char band, double elevation, double azimuth)>;

// Progress after each epoch: (fraction done 0..1, the engine's counts, that epoch's solution);
// answering false stops the run after that epoch.
using EngineProgress = std::function<bool(double fraction, const StatusCounts& counts, const SolutionEpoch& solution)>;

namespace detail {

// One satellite and band of one epoch, as collected for the filter.
struct _SatBandObs {
  SatId sat;
  char band = 0;                  // RINEX band digit
  double lam = 0.0;               // wavelength (m), GLONASS with the satellite's channel
  double sd_phase = 0.0;          // lam * (rover phase - base phase), m
  double sd_code = 0.0;           // rover code - base code, m
  Vec3 unit = Vec3::Zero();       // unit vector satellite -> rover linearisation point
  double rho_base = 0.0;          // base-satellite range; after linearisation the SD model range, m
  Vec3 sat_pos_rover = Vec3::Zero();  // satellite position for the rover (transmit time, rotated), ECEF m
  double elevation = 0.0;         // at the rover, rad
  double azimuth = 0.0;           // at the rover, rad
  bool slip = false;              // a new ambiguity since this signal's previous epoch (see process_pair)
  std::uint8_t rover_lli = 0;     // loss-of-lock value of the rover phase
  std::uint8_t base_lli = 0;      // loss-of-lock value of the base phase
  double clock_diff = 0.0;        // c * (satellite clock at the rover's transmit time - at the base's), m
  double age_var = 0.0;           // variance of what the base epoch's age leaves unmodelled, m^2
  double trop_diff = 0.0;         // troposphere rover minus base (each at its own elevation), m
  double ant_diff = 0.0;          // antenna correction rover minus base, m
  bool half_cycle = false;        // loss-of-lock bit 1 on rover or base phase
  int state = -1;                 // index of its ambiguity in x after bookkeeping
};

// One tracked single-difference ambiguity.
struct _AmbState {
  SatId sat;
  char band = 0;
  int index = 0;       // position in x (>= 3)
  GPSTime last_seen;   // last epoch with this satellite and band
  double gf = 0.0;     // last phase-minus-code value, m
  int lock = 0;        // epochs tracked since the state was created
  std::uint8_t rover_lli = 0;  // loss-of-lock values of the last epoch with this signal
  std::uint8_t base_lli = 0;
  // Geometry-free phase of this satellite: this band's single-difference phase minus that of
  // the satellite's other collected band, m; valid only when `has_gf_phase`.
  double gf_phase = 0.0;
  bool has_gf_phase = false;
  // Integer anchor of a validated fix: within one constellation and band, the difference of
  // two anchors is the double-difference integer the fixes agreed on.
  double anchor = 0.0;
  bool anchored = false;
};

// Elevation-dependent variance 2 (s^2 + (s / sin(max(el, 5 deg)))^2), m^2.
double _dd_sigma(double elevation, double s);

// Required ratio for the next fix given the ratio history (oldest first).
double _required_ratio(const EngineConfig& cfg, std::span<const double> history);

}  // namespace detail

class PPKEngine {
 public:
  // `nav` must outlive the engine (it is shared read-only with the backward pass). An empty
  // channel map means the pool's own (`glonass_fcn_map`).
  PPKEngine(const NavData& nav, const Vec3& base_pos, EngineConfig config = {}, GlonassChannelMap channels = {},
            AntennaCorrection calibration = {}, std::string rover_antenna = {}, std::string base_antenna = {});

  // Solves one rover epoch against its aligned base epoch (nullptr when there is none). The
  // base epoch may lie up to the bridge limit away from the rover epoch: its satellite geometry
  // and clocks are evaluated at its own time. Epochs must come in the time order of the pass
  // (forwards or backwards); a pass is backward when an epoch comes earlier than the last one.
  SolutionEpoch process_pair(const EpochObs& rover, const EpochObs* base);

  // Runs the epochs in list order (or reversed), looking up each one's base epoch; progress
  // fraction = min(done / total, 1) with total = `total` or the list length. Stops early when
  // progress answers false. Solutions come in processing order.
  std::vector<SolutionEpoch> _run_epochs(std::span<const EpochObs> rovers, const BaseEpochLookup& lookup,
                                         std::optional<std::size_t> total = std::nullopt,
                                         const EngineProgress& progress = {}, bool reversed = false);

  // Forward pass with this engine, then a backward pass with a fresh engine of the same
  // inputs, over one shared base lookup; both lists in time order. Progress fractions of the
  // passes map to 0..0.5 and 0.5..1; a stop answer ends the running pass (the lists may then
  // differ in length and the backward pass is not started).
  std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> _run_forward_backward_sequential(
      std::span<const EpochObs> rovers, const std::vector<EpochObs>& bases, double base_interval,
      std::optional<std::size_t> total = std::nullopt, const EngineProgress& progress = {});

  const StatusCounts& counts() const { return counts_; }
  const EngineConfig& config() const { return cfg_; }

  // Introspection for tests and diagnostics.
  int state_size() const { return n_; }
  Vec3 float_position() const { return x_.head<3>(); }
  std::span<const detail::_AmbState> ambiguities() const { return ambs_; }
  std::optional<GPSTime> last_time() const { return last_time_; }
  std::span<const double> ratio_history() const { return ratio_hist_; }
  Eigen::MatrixXd covariance() const { return P_.topLeftCorner(n_, n_); }

 private:
  // A double-difference row: position part, up to two ambiguity columns, residual, variance.
  struct Row {
    Vec3 h = Vec3::Zero();
    int ai = -1, ar = -1;       // state indices of the ambiguities (phase rows only)
    double li = 0.0, lr = 0.0;  // their wavelengths
    double v = 0.0;             // innovation, m
    double y = 0.0;             // observed minus modelled range at the linearisation point, m
    double w = 0.0;             // elevation-dependent variance, m^2
    int key = 0;                // 2 g (phase) or 2 g + 1 (code)
  };
  struct DDPair {
    int obs_i = 0, obs_r = 0;   // indices into obs_
    bool fixable = true;
  };

  SolutionEpoch single_fallback(const GPSTime& t, const SppSolution& spp);
  void init_position(const Vec3& spp_pos);
  void predict_position(double dt, const Vec3& spp_pos);
  // A satellite seen by both receivers, with both transmit-time states.
  struct SatPair {
    const SatObs* rover = nullptr;
    const SatObs* base = nullptr;
    Vec3 rover_sat = Vec3::Zero();      // satellite ECEF for the rover, m
    Vec3 base_sat = Vec3::Zero();       // satellite ECEF for the base, m
    double base_pr_plus_sat_clock = 0;  // base pseudorange + c * satellite clock, m
    double clock_diff = 0;              // c * (satellite clock for the rover - for the base), m
  };
  void collect(const EpochObs& rover, const EpochObs& base, const SppSolution& spp);
  // The change of phase minus code since the last epoch that most continuing signals share
  // (within `tol`, m), or 0 when there is none.
  double common_code_phase_jump(double tol);
  template <class Pred>
  void drop_ambiguities_if(Pred drop);
  int append_ambiguity(const SatId& sat, char band, double value, double variance, const GPSTime& t, double gf);
  void ensure_capacity(int n);
  void build_rows();
  bool kalman_update();
  bool code_update();
  bool phase_update();
  // Checks a fix that passed the ratio test; `members` index fix_set_, `fixed` their integers;
  // `continuing`: the integers of a fix confirmed over the last epochs.
  bool fix_is_plausible(const Vec3& pos, std::span<const int> members, const Eigen::VectorXd& fixed,
                        bool continuing);
  struct FixOutcome {
    SolutionStatus status = SolutionStatus::FLOAT;
    Vec3 pos = Vec3::Zero();
    Mat3 cov = Mat3::Zero();
    double ratio = 0.0;
  };
  Vec3 lin_point_ = Vec3::Zero();  // linearisation point of the rows of this epoch
  FixOutcome fix_ambiguities();
  void push_ratio(double r);
  // Compares a fix candidate (`members` index fix_set_) with the anchors of earlier fixes:
  // true when no anchored pair contradicts it. Anchors the members that have none.
  bool anchors_agree(std::span<const int> members, const Eigen::VectorXd& fixed);
  void anchor_fix(std::span<const int> members, const Eigen::VectorXd& fixed);
  void clear_anchors();
  // Holds the last accepted integers: each fixed double difference becomes a tight
  // pseudo-measurement of the float filter.
  void hold_fix();

  const NavData* nav_;
  TransmitStateCache rover_states_;
  TransmitStateCache base_states_;
  Vec3 base_pos_;
  double base_height_ = 0.0;
  Mat3 base_enu_ = Mat3::Identity();  // ECEF -> ENU rotation at the base
  EngineConfig cfg_;
  GlonassChannelMap channels_;
  AntennaCorrection calibration_;
  std::string rover_antenna_, base_antenna_;

  // Filter state: x_ and P_ are capacity-sized; the live part is the leading n_ entries.
  Eigen::VectorXd x_;
  Eigen::MatrixXd P_;
  int n_ = 3;
  std::vector<detail::_AmbState> ambs_;  // in state order: ambs_[i].index == 3 + i
  std::optional<GPSTime> last_time_;
  std::optional<GPSTime> last_base_time_;  // base epoch of the last epoch that reached bookkeeping
  double code_phase_offset_ = 0.0;         // receiver clock steps seen in phase minus code, m
  StatusCounts counts_;
  std::vector<double> ratio_hist_;  // the last 25 epoch ratios, oldest first
  int fix_streak_ = 0;              // consecutive epochs whose fix candidates agreed with the anchors
  std::vector<int> held_members_;   // fix_set_ indices of the last accepted fix (for hold_fix)
  Eigen::VectorXd held_fixed_;      // their integers
  Eigen::VectorXd hold_work_;

  // Per-epoch work buffers (cleared, never shrunk).
  std::vector<detail::_SatBandObs> obs_;
  std::vector<SatPair> sats_;
  std::vector<double> clock_work_;
  std::vector<double> jump_work_;
  std::vector<Row> rows_;
  std::vector<DDPair> pairs_;
  std::vector<int> members_;
  std::vector<int> upd_rows_;  // rows of the current update stage
  std::vector<int> fix_set_, fix_sub_, keep_old_;
  Eigen::MatrixXd PHt_, S_, W_, Qb_, Qs_, Qxb_, V_;
  Eigen::MatrixXd P_keep_, C_, Rg_, Yg_;  // filter backup and code-stage work
  Eigen::VectorXd x_keep_;
  Eigen::VectorXd z_, b_, bs_, db_;
  LambdaWorkspace lambda_ws_;
};

}  // namespace trv
