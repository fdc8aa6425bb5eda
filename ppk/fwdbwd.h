// Epoch-by-epoch merge of the forward and the backward pass of the double-difference filter.
//
// Not a covariance-blending smoother: each merged epoch is one of the two passes' solutions
// (or, when two fixes disagree, the float shadow of one of them), chosen by fixed rules that
// start with a code-only arbiter, because two independently fixed passes that disagree mean
// one of them holds a wrong integer set despite its ratio test. The sequential run of the two
// passes is `PPKEngine::_run_forward_backward_sequential` (ppk/engine.h).
#pragma once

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

// The merged solution of one epoch from its forward and backward solutions.
SolutionEpoch _pick_better(const SolutionEpoch& fwd, const SolutionEpoch& bwd);

}  // namespace detail

// Merges two passes (both in time order) epoch by epoch. Lists of equal length are merged
// index by index; when a pass was stopped early the epochs are paired by time, so the result
// holds only epochs that both passes solved.
std::vector<SolutionEpoch> merge_passes(const std::vector<SolutionEpoch>& forward,
                                        const std::vector<SolutionEpoch>& backward);

}  // namespace trv
