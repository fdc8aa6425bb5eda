// Base epoch alignment: every rover epoch gets a real base epoch, the one that coincides with it
// within the match tolerance, otherwise the nearer of the two real base epochs that bracket it.
// A genuine gap in the base data (longer than the bridge limit) is never bridged: the rover
// epoch then gets none.
//
// Raw observations are never interpolated between base epochs: the geometric range is not
// linear in time (range accelerations reach ~0.2 m/s^2, so a straight line across a 30 s span
// errs by metres at its middle, and even across 1 s by centimetres against a 10 Hz rover). The
// engine instead computes the base's satellite geometry and satellite clock at the base epoch's
// own time; the double difference then carries only what changes slowly (the residual of the
// broadcast clock model, atmosphere).
//
// A loss-of-lock flag on a base epoch marks a new ambiguity since the previous base epoch; the
// engine applies it when it moves from one base epoch to the other, in either direction of
// time, so the flags of the returned epochs are passed through unchanged.
#pragma once

#include <functional>
#include <vector>

#include "core/gps_time.h"
#include "rinex/types.h"

namespace trv {

// The real base epoch for a rover time, and the other real epoch of its bracket (for
// diagnostics and tests; the engine observes the base at `epoch`'s own time). Pointers stay
// valid as long as the lookup (or any copy of it) lives.
struct BaseMatch {
  const EpochObs* epoch = nullptr;  // nullptr: no base epoch for this time
  const EpochObs* other = nullptr;  // the far end of the bracket; nullptr when matched
};
using BaseEpochLookup = std::function<BaseMatch(const GPSTime& t)>;

// The longest span between two real base epochs across which a rover epoch still gets one of
// them: max(2 x base interval, 60 s). `base_interval` in seconds.
double base_bridge_limit(double base_interval);

namespace detail {

// First rule that applies: the earlier epoch when within `match_tolerance` (s) of `time`; the
// later epoch when within it; when both exist, earlier <= time <= later and
// later - earlier <= `bridge_limit` (s), the nearer of the two (the earlier on a tie) with the
// other as `other`; otherwise none.
BaseMatch _match_or_nearest_base(const GPSTime& time, const EpochObs* earlier, const EpochObs* later,
                                 double match_tolerance, double bridge_limit);

// A lookup from a time to its base epoch over `base_epochs` (sorted into time order here when
// they are not), built from plain copyable inputs only so that a worker process can build an
// identical one. For a time t the earlier epoch is the last one at or before t, the later one
// the first after t (binary search over continuous seconds); then the matching rules apply.
// The returned function is cheap to copy (the epochs are shared, read-only) and safe to call
// from several threads. `base_interval` and `match_tolerance` in seconds.
BaseEpochLookup _base_lookup_fn(std::vector<EpochObs> base_epochs, double base_interval, double match_tolerance);

}  // namespace detail
}  // namespace trv
