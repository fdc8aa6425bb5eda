#include "ppk/base_align.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace trv {
namespace {

// Position of `sat` in `e.sats`, searching from `hint` first (both epochs usually list their
// satellites in the same order), or -1.
long find_sat(const EpochObs& e, SatId sat, std::size_t hint) {
  const std::size_t n = e.sats.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (hint + k) % n;
    if (e.sats[i].sat == sat) return static_cast<long>(i);
  }
  return -1;
}

struct BaseTable {
  std::vector<EpochObs> epochs;
  std::vector<double> seconds;  // continuous seconds of each epoch
  double tolerance = 0.05;      // s
  double bridge = 60.0;         // s

  std::optional<EpochObs> lookup(const GPSTime& t) const {
    const double ts = t.total_seconds();
    // First epoch strictly after t; the one before it is the last at or before t.
    const auto it = std::upper_bound(seconds.begin(), seconds.end(), ts);
    const auto idx = static_cast<std::size_t>(it - seconds.begin());
    const EpochObs* earlier = idx > 0 ? &epochs[idx - 1] : nullptr;
    const EpochObs* later = idx < epochs.size() ? &epochs[idx] : nullptr;
    return detail::_match_or_interpolate_base(t, earlier, later, tolerance, bridge);
  }
};

}  // namespace

double base_bridge_limit(double base_interval) { return std::max(2.0 * base_interval, 60.0); }

namespace detail {

EpochObs _interpolate_base(const EpochObs& earlier, const EpochObs& later, const GPSTime& time) {
  EpochObs out;
  out.time = time;
  out.flag = 0;
  const double span = later.time - earlier.time;
  const double f = span > 0.0 ? (time - earlier.time) / span : 0.0;
  out.sats.reserve(earlier.sats.size());
  out.obs.reserve(earlier.obs.size());
  std::size_t hint = 0;
  for (const SatObs& se : earlier.sats) {
    const long li = find_sat(later, se.sat, hint);
    if (li < 0) continue;
    hint = static_cast<std::size_t>(li) + 1;
    const auto lobs = later.obs_of(later.sats[static_cast<std::size_t>(li)]);
    const std::size_t first = out.obs.size();
    std::size_t chint = 0;
    for (const CodedObs& a : earlier.obs_of(se)) {
      // The code at the later end (same order expected; any order accepted).
      const CodedObs* b = nullptr;
      for (std::size_t k = 0; k < lobs.size(); ++k) {
        const std::size_t i = (chint + k) % lobs.size();
        if (lobs[i].code == a.code) {
          b = &lobs[i];
          chint = i + 1;
          break;
        }
      }
      if (b == nullptr) continue;
      // A slip at either end: the ambiguity changed inside the window.
      if ((a.lli & 1) != 0 || (b->lli & 1) != 0) continue;
      CodedObs o;
      o.code = a.code;
      o.value = a.value + (b->value - a.value) * f;
      o.lli = 0;
      o.snr = std::min(a.snr, b->snr);
      out.obs.push_back(o);
    }
    if (out.obs.size() > first) {
      out.sats.push_back(SatObs{se.sat, static_cast<std::uint32_t>(first),
                                static_cast<std::uint32_t>(out.obs.size() - first)});
    }
  }
  return out;
}

std::optional<EpochObs> _match_or_interpolate_base(const GPSTime& time, const EpochObs* earlier, const EpochObs* later,
                                                   double match_tolerance, double bridge_limit) {
  if (earlier != nullptr && std::fabs(time - earlier->time) <= match_tolerance) return *earlier;
  if (later != nullptr && std::fabs(time - later->time) <= match_tolerance) return *later;
  if (earlier != nullptr && later != nullptr) {
    const double te = earlier->time.total_seconds();
    const double tl = later->time.total_seconds();
    const double t = time.total_seconds();
    if (te <= t && t <= tl && tl - te <= bridge_limit) return _interpolate_base(*earlier, *later, time);
  }
  return std::nullopt;
}

BaseEpochLookup _base_lookup_fn(std::vector<EpochObs> base_epochs, double base_interval, double match_tolerance) {
  auto table = std::make_shared<BaseTable>();
  table->epochs = std::move(base_epochs);
  // The binary search needs time order; a file with an epoch out of order must not make the
  // lookup pick wrong brackets.
  const auto by_time = [](const EpochObs& a, const EpochObs& b) { return a.time.total_seconds() < b.time.total_seconds(); };
  if (!std::is_sorted(table->epochs.begin(), table->epochs.end(), by_time)) {
    std::stable_sort(table->epochs.begin(), table->epochs.end(), by_time);
  }
  table->seconds.reserve(table->epochs.size());
  for (const EpochObs& e : table->epochs) table->seconds.push_back(e.time.total_seconds());
  table->tolerance = match_tolerance;
  table->bridge = base_bridge_limit(base_interval);
  return [table = std::shared_ptr<const BaseTable>(std::move(table))](const GPSTime& t) { return table->lookup(t); };
}

}  // namespace detail
}  // namespace trv
