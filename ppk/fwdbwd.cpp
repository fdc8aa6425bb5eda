// Forward-backward merge rules and the sequential run of the two passes.
#include "ppk/fwdbwd.h"

#include <fmt/format.h>

#include "ppk/base_align.h"
#include "ppk/engine.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace trv {
namespace detail {

namespace {
double sum_sq(const Vec3& v) { return v.squaredNorm(); }
}  // namespace

double _float_variance(const SolutionEpoch& s) { return sum_sq(s.float_std_enu); }

const SolutionEpoch& _pick_float(const SolutionEpoch& fwd, const SolutionEpoch& bwd) {
  // The ratio measures how cleanly the float ambiguities cluster at integers; the covariance
  // alone is no safe tie-break because it shrinks fast right after a restart while the
  // ambiguities are still unconverged. An infinite ratio beats any finite one; two infinite
  // ratios differ by NaN, which is no margin, so the variance decides.
  if (std::abs(fwd.ratio - bwd.ratio) > _RATIO_MARGIN)
    return fwd.ratio > bwd.ratio ? fwd : bwd;
  return _float_variance(bwd) < _float_variance(fwd) ? bwd : fwd;
}

const SolutionEpoch& _spp_arbitrate(const SolutionEpoch& fwd, const SolutionEpoch& bwd) {
  const Vec3 ref = (fwd.spp_position + bwd.spp_position) / 2.0;
  return (bwd.position - ref).norm() < (fwd.position - ref).norm() ? bwd : fwd;
}

SolutionEpoch _float_shadow(const SolutionEpoch& w) {
  SolutionEpoch s = SolutionEpoch::make(w.time, w.float_position, SolutionStatus::FLOAT, w.nsats, w.ratio,
                                        w.float_std_enu, w.pdop, w.hdop, w.vdop);
  s.spp_position = w.spp_position;
  s.sys_sats = w.sys_sats;
  return s;
}

SolutionEpoch _pick_better(const SolutionEpoch& fwd, const SolutionEpoch& bwd) {
  const bool any_none = fwd.status == SolutionStatus::NONE || bwd.status == SolutionStatus::NONE;
  const double apart = (fwd.position - bwd.position).norm();
  // 1. Code arbiter: a wrong fix routinely reports a smaller uncertainty than the right one,
  //    so neither status nor covariance takes part here.
  // A fix is only as good as the other pass allows: a fixed pass beside another fix more than
  // _FIX_AGREE_TOL away, or beside a float pass further away than that float's own uncertainty
  // explains, holds a wrong integer set as likely as not.
  const auto contradicted = [apart](const SolutionEpoch& fix, const SolutionEpoch& other) {
    if (fix.status != SolutionStatus::FIXED) return false;
    if (other.status == SolutionStatus::FIXED) return apart > _FIX_AGREE_TOL;
    if (other.status == SolutionStatus::FLOAT) return apart > _FIX_AGREE_TOL + other.float_std_enu.norm();
    return false;
  };
  if (!any_none && apart > _ARBITER_TOL) {
    const SolutionEpoch& w = _spp_arbitrate(fwd, bwd);
    // The code arbiter decides with metre-noisy positions: the winner may stand, but not as
    // "fixed" when the other pass contradicts it.
    const SolutionEpoch& l = &w == &fwd ? bwd : fwd;
    if (contradicted(w, l)) return _float_shadow(w);
    return w;
  }

  // 2. Both fixed, within the arbiter tolerance of each other.
  if (fwd.status == SolutionStatus::FIXED && bwd.status == SolutionStatus::FIXED) {
    if (apart > _FIX_AGREE_TOL) {
      // Two fixes that disagree by more than a few centimetres cannot both be right: fall
      // back to the float shadow of the more trustworthy pass.
      return _float_shadow(_pick_float(fwd, bwd));
    }
    return sum_sq(bwd.std_enu) < sum_sq(fwd.std_enu) ? bwd : fwd;
  }
  // 3. Different statuses: the better rank, unless it is a fix the float pass contradicts.
  if (fwd.status != bwd.status) {
    const SolutionEpoch& w = rank(bwd.status) < rank(fwd.status) ? bwd : fwd;
    const SolutionEpoch& l = &w == &fwd ? bwd : fwd;
    if (contradicted(w, l)) return _float_shadow(w);
    return w;
  }
  // 4. Both float.
  if (fwd.status == SolutionStatus::FLOAT) return _pick_float(fwd, bwd);
  // 5. Both single or both none.
  return sum_sq(bwd.std_enu) < sum_sq(fwd.std_enu) ? bwd : fwd;
}

}  // namespace detail

namespace detail {

std::vector<std::uint8_t> _untrusted_fixes(std::span<const SolutionEpoch* const> pass,
                                           std::span<const SolutionEpoch* const> other) {
  // A run of consecutive fixed epochs of one pass stands for one integer set. Where the other
  // pass fixes too and lands more than _FIX_AGREE_TOL away, one of the two sets is wrong, and
  // nothing in that run shows which of its epochs are still right.
  const std::size_t n = std::min(pass.size(), other.size());
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t start = 0; start < n;) {
    if (pass[start]->status != SolutionStatus::FIXED) {
      ++start;
      continue;
    }
    std::size_t end = start;
    bool disputed = false;
    for (; end < n && pass[end]->status == SolutionStatus::FIXED; ++end)
      disputed = disputed || (other[end]->status == SolutionStatus::FIXED &&
                              (pass[end]->position - other[end]->position).norm() > _FIX_AGREE_TOL);
    if (disputed) std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(end), 1);
    start = end;
  }
  return out;
}

}  // namespace detail

std::vector<SolutionEpoch> merge_passes(const std::vector<SolutionEpoch>& forward,
                                        const std::vector<SolutionEpoch>& backward) {
  // Pair the epochs: index by index for lists of equal length; when a pass was stopped early
  // (it then covers only part of the flight, the backward one its end) by time, so that no
  // epoch is merged with another epoch's solution.
  std::vector<const SolutionEpoch*> f, b;
  f.reserve(std::min(forward.size(), backward.size()));
  b.reserve(f.capacity());
  if (forward.size() == backward.size()) {
    for (std::size_t i = 0; i < forward.size(); ++i) {
      f.push_back(&forward[i]);
      b.push_back(&backward[i]);
    }
  } else {
    std::size_t i = 0, j = 0;
    while (i < forward.size() && j < backward.size()) {
      if (forward[i].time < backward[j].time) {
        ++i;
      } else if (backward[j].time < forward[i].time) {
        ++j;
      } else {
        f.push_back(&forward[i++]);
        b.push_back(&backward[j++]);
      }
    }
  }
  const std::vector<std::uint8_t> f_bad = detail::_untrusted_fixes(f, b);
  const std::vector<std::uint8_t> b_bad = detail::_untrusted_fixes(b, f);
  std::vector<SolutionEpoch> out;
  out.reserve(f.size());
  for (std::size_t k = 0; k < f.size(); ++k) {
    // Where both passes fix and agree the epoch stands whatever the runs around it; a fix of
    // a disputed run is otherwise its float shadow.
    const bool agree = f[k]->status == SolutionStatus::FIXED && b[k]->status == SolutionStatus::FIXED &&
                       (f[k]->position - b[k]->position).norm() <= detail::_FIX_AGREE_TOL;
    if (!agree && (f_bad[k] || b_bad[k])) {
      const SolutionEpoch fs = f_bad[k] ? detail::_float_shadow(*f[k]) : *f[k];
      const SolutionEpoch bs = b_bad[k] ? detail::_float_shadow(*b[k]) : *b[k];
      out.push_back(detail::_pick_better(fs, bs));
    } else {
      out.push_back(detail::_pick_better(*f[k], *b[k]));
    }
  }
  return out;
}

PassAgreement pass_agreement(const std::vector<SolutionEpoch>& forward, const std::vector<SolutionEpoch>& backward,
                             std::size_t max_points) {
  PassAgreement out;
  struct Sep {
    double t;      // seconds from the first compared epoch
    double apart;  // m
    bool fixed;    // both passes fixed
  };
  std::vector<Sep> series;
  std::optional<GPSTime> t0;
  std::size_t i = 0, j = 0;
  while (i < forward.size() && j < backward.size()) {
    const SolutionEpoch& f = forward[i];
    const SolutionEpoch& b = backward[j];
    if (f.time < b.time) {
      ++i;
      continue;
    }
    if (b.time < f.time) {
      ++j;
      continue;
    }
    ++i;
    ++j;
    if (!t0) t0 = f.time;
    ++out.epochs;
    const double apart = (f.position - b.position).norm();
    const bool fixed = f.status == SolutionStatus::FIXED && b.status == SolutionStatus::FIXED;
    if (fixed) {
      ++out.both_fixed;
      out.agreeing += apart <= PASS_AGREE_M;
    }
    if (f.status == SolutionStatus::NONE || b.status == SolutionStatus::NONE) continue;
    series.push_back({f.time - *t0, apart, fixed});
  }
  if (!series.empty()) {
    std::vector<double> sep;
    sep.reserve(series.size());
    for (const Sep& p : series) sep.push_back(p.apart);
    out.separation_max_m = *std::max_element(sep.begin(), sep.end());
    const auto mid = sep.begin() + static_cast<std::ptrdiff_t>(sep.size() / 2);
    std::nth_element(sep.begin(), mid, sep.end());
    out.separation_median_m = sep.size() % 2 ? *mid : 0.5 * (*mid + *std::max_element(sep.begin(), mid));
  }
  const std::size_t n = series.size();
  const std::size_t keep = std::max<std::size_t>(max_points, 1);
  const std::size_t stride = (n + keep - 1) / keep;
  for (std::size_t k = 0; k < n; k += std::max<std::size_t>(stride, 1)) {
    // The largest separation of the stretch, at its own time.
    std::size_t best = k;
    for (std::size_t m = k; m < std::min(n, k + stride); ++m)
      if (series[m].apart > series[best].apart) best = m;
    out.t_min.push_back(series[best].t / 60.0);
    out.separation_m.push_back(series[best].apart);
    out.both_fixed_at.push_back(series[best].fixed ? 1 : 0);
  }
  return out;
}

std::pair<std::vector<SolutionEpoch>, std::vector<SolutionEpoch>> PPKEngine::_run_forward_backward_sequential(
    std::span<const EpochObs> rovers, const std::vector<EpochObs>& bases, double base_interval,
    std::optional<std::size_t> total, const EngineProgress& progress) {
  // One lookup serves both passes; it holds its own shared copy of the base epochs.
  const BaseEpochLookup lookup = detail::_base_lookup_fn(bases, base_interval, cfg_.match_tolerance);
  bool stopped = false;
  auto scaled = [&](double offset) -> EngineProgress {
    if (!progress) return {};
    return [&progress, &stopped, offset](double f, const StatusCounts& c, const SolutionEpoch& s) {
      const bool go_on = progress(offset + 0.5 * f, c, s);
      if (!go_on) stopped = true;
      return go_on;
    };
  };
  std::vector<SolutionEpoch> forward = _run_epochs(rovers, lookup, total, scaled(0.0));
  std::vector<SolutionEpoch> backward;
  if (stopped) return {std::move(forward), std::move(backward)};
  // The backward pass gets a fresh engine with the same inputs; the rover list is walked in
  // reverse instead of being copied.
  PPKEngine back(*nav_, base_pos_, cfg_, channels_, calibration_, rover_antenna_, base_antenna_);
  backward = back._run_epochs(rovers, lookup, total, scaled(0.5), /*reversed=*/true);
  std::reverse(backward.begin(), backward.end());
  return {std::move(forward), std::move(backward)};
}

std::vector<SystemSatsStats> system_sats_stats(std::span<const SolutionStatus> status,
                                               std::span<const SystemSats> sats) {
  std::vector<SystemSatsStats> out;
  const std::size_t n = std::min(status.size(), sats.size());
  std::vector<int> values;
  values.reserve(n);
  for (std::size_t k = 0; k < SOLUTION_SYSTEMS.size(); ++k) {
    values.clear();
    int most = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (status[i] != SolutionStatus::FIXED && status[i] != SolutionStatus::FLOAT) continue;
      values.push_back(sats[i][k]);
      most = std::max(most, static_cast<int>(sats[i][k]));
    }
    if (most == 0) continue;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    SystemSatsStats st;
    st.sys = SOLUTION_SYSTEMS[k];
    st.median = *mid;
    st.min = *std::min_element(values.begin(), values.end());
    st.max = most;
    out.push_back(st);
  }
  return out;
}

std::vector<SystemSatsStats> system_sats_stats(std::span<const SolutionEpoch> solutions) {
  std::vector<SolutionStatus> status;
  std::vector<SystemSats> sats;
  status.reserve(solutions.size());
  sats.reserve(solutions.size());
  for (const SolutionEpoch& s : solutions) {
    status.push_back(s.status);
    sats.push_back(s.sys_sats);
  }
  return system_sats_stats(status, sats);
}

std::string system_sats_text(const std::vector<SystemSatsStats>& stats) {
  std::string out;
  for (const SystemSatsStats& s : stats) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", s.sys, s.median);
  }
  return out;
}

}  // namespace trv
