#include "ppk/base_align.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace trv {
namespace {

struct BaseTable {
  std::vector<EpochObs> epochs;
  std::vector<double> seconds;  // continuous seconds of each epoch
  double tolerance = 0.05;      // s
  double bridge = 60.0;         // s

  BaseMatch lookup(const GPSTime& t) const {
    const double ts = t.total_seconds();
    // First epoch strictly after t; the one before it is the last at or before t.
    const auto it = std::upper_bound(seconds.begin(), seconds.end(), ts);
    const auto idx = static_cast<std::size_t>(it - seconds.begin());
    const EpochObs* earlier = idx > 0 ? &epochs[idx - 1] : nullptr;
    const EpochObs* later = idx < epochs.size() ? &epochs[idx] : nullptr;
    return detail::_match_or_nearest_base(t, earlier, later, tolerance, bridge);
  }
};

}  // namespace

double base_bridge_limit(double base_interval) { return std::max(2.0 * base_interval, 60.0); }

namespace detail {

BaseMatch _match_or_nearest_base(const GPSTime& time, const EpochObs* earlier, const EpochObs* later,
                                 double match_tolerance, double bridge_limit) {
  if (earlier != nullptr && std::fabs(time - earlier->time) <= match_tolerance) return {earlier, nullptr};
  if (later != nullptr && std::fabs(time - later->time) <= match_tolerance) return {later, nullptr};
  if (earlier != nullptr && later != nullptr) {
    const double te = earlier->time.total_seconds();
    const double tl = later->time.total_seconds();
    const double t = time.total_seconds();
    if (te <= t && t <= tl && tl - te <= bridge_limit)
      return t - te <= tl - t ? BaseMatch{earlier, later} : BaseMatch{later, earlier};
  }
  return {};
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
