// Epoch-by-epoch merge of the forward and the backward pass of the double-difference filter.
//
// Not a covariance-blending smoother: each merged epoch is one of the two passes' solutions
// (or, when two fixes disagree, the float shadow of one of them), chosen by fixed rules that
// start with a code-only arbiter, because two independently fixed passes that disagree mean
// one of them holds a wrong integer set despite its ratio test. Two fixes more than
// `_FIX_AGREE_TOL` apart never give a "fixed" epoch, whichever of them wins. The sequential run of the two
// passes is `PPKEngine::_run_forward_backward_sequential` (ppk/engine.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ppk/solution.h"

namespace trv {
namespace detail {

inline constexpr double _ARBITER_TOL = 0.5;     // m: disagreement above which the code arbiter decides
inline constexpr double _FIX_AGREE_TOL = 0.15;  // m: largest distance at which two fixes agree
inline constexpr double _RATIO_MARGIN = 0.05;   // ratio difference that decides between two floats

// Sum of the squared float standard deviations (east, north, up), m^2.
double _float_variance(const SolutionEpoch& s);

// The float rule: the higher ratio when the ratios differ by more than the margin, otherwise
// the smaller float variance; the forward solution on a tie. Returns the chosen one unchanged.
const SolutionEpoch& _pick_float(const SolutionEpoch& fwd, const SolutionEpoch& bwd);

// The code arbiter: the solution whose position lies nearer to the mean of the two SPP
// positions (the forward one at equal distance).
const SolutionEpoch& _spp_arbitrate(const SolutionEpoch& fwd, const SolutionEpoch& bwd);

// A "float" solution built from `w`'s float shadow: its float position and uncertainties, with
// its time, satellites, ratio, DOPs and SPP position.
SolutionEpoch _float_shadow(const SolutionEpoch& w);

// The merged solution of one epoch from its forward and backward solutions.
SolutionEpoch _pick_better(const SolutionEpoch& fwd, const SolutionEpoch& bwd);

// Per epoch of `pass` (paired epoch by epoch with `other`): 1 where it is fixed inside a run
// of fixed epochs at some epoch of which the other pass is fixed more than _FIX_AGREE_TOL
// away. Such a fix is not reported as fixed unless both passes agree at that very epoch.
std::vector<std::uint8_t> _untrusted_fixes(std::span<const SolutionEpoch* const> pass,
                                           std::span<const SolutionEpoch* const> other);

}  // namespace detail

// How far the two passes of a flight agree: the evidence a surveyor checks first. Two passes
// that both fix and agree to a few centimetres converged independently on the same integers.
inline constexpr double PASS_AGREE_M = 0.03;  // m: both fixed and this close count as agreeing

struct PassAgreement {
  int epochs = 0;            // epochs compared (paired by time)
  int both_fixed = 0;        // epochs where both passes are fixed
  int agreeing = 0;          // both fixed and within PASS_AGREE_M
  std::vector<double> t_min;         // minutes from the first compared epoch (thinned series)
  std::vector<double> separation_m;  // distance between the passes' positions at those times, m;
                                     // epochs where either pass is "none" are left out
  std::vector<std::uint8_t> both_fixed_at;  // per sample: 1 when both passes were fixed, 0 when a
                                            // float (or single) position took part
  // Over every epoch where both passes have a position (not thinned): the median and the
  // largest separation, m; 0 without such epochs.
  double separation_median_m = 0.0;
  double separation_max_m = 0.0;

  // Share of compared epochs where both passes are fixed and agree, percent (0 without epochs).
  double agreeing_pct() const { return epochs > 0 ? 100.0 * agreeing / epochs : 0.0; }
  // Share of the both-fixed epochs that agree, percent (0 without both-fixed epochs).
  double agreeing_of_fixed_pct() const { return both_fixed > 0 ? 100.0 * agreeing / both_fixed : 0.0; }

  template <class Archive>
  void serialize(Archive& ar) {
    ar(epochs, both_fixed, agreeing, t_min, separation_m, both_fixed_at, separation_median_m, separation_max_m);
  }
};

// Compares the passes epoch by epoch (paired by time, both in time order). The separation
// series keeps at most `max_points` samples, evenly thinned, and always the largest separation
// of each thinned stretch so that a short disagreement stays visible.
PassAgreement pass_agreement(const std::vector<SolutionEpoch>& forward, const std::vector<SolutionEpoch>& backward,
                             std::size_t max_points = 1500);

// How many satellites of one constellation the double differences held over the fixed and
// float epochs of a solution (the systems that never took part are left out).
struct SystemSatsStats {
  char sys = 'G';
  int median = 0, min = 0, max = 0;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(sys, median, min, max);
  }
  friend bool operator==(const SystemSatsStats&, const SystemSatsStats&) = default;
};
std::vector<SystemSatsStats> system_sats_stats(std::span<const SolutionStatus> status,
                                               std::span<const SystemSats> sats);
std::vector<SystemSatsStats> system_sats_stats(std::span<const SolutionEpoch> solutions);
// "G 10, E 9" (median per epoch); empty without any system.
std::string system_sats_text(const std::vector<SystemSatsStats>& stats);

// Merges two passes (both in time order) epoch by epoch. Lists of equal length are merged
// index by index; when a pass was stopped early the epochs are paired by time, so the result
// holds only epochs that both passes solved. A fix from a run of fixes that the other pass's
// fixes contradict somewhere is merged as its float shadow (see _untrusted_fixes).
std::vector<SolutionEpoch> merge_passes(const std::vector<SolutionEpoch>& forward,
                                        const std::vector<SolutionEpoch>& backward);

}  // namespace trv
