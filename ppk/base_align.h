// Base epoch alignment: every rover epoch gets a base epoch, the real one when it coincides
// within the match tolerance, otherwise a synthetic one interpolated linearly between the two
// real base epochs that bracket it. A genuine gap in the base data (longer than the bridge
// limit) is never bridged: the rover epoch then gets none.
//
// Interpolating raw carrier phase is sound within an unbroken lock, where the phase is
// (range + a constant integer ambiguity) / wavelength: interpolating the value interpolates the
// range and carries the same ambiguity. A loss-of-lock flag (bit 0) at either end means the
// ambiguity changed somewhere inside the window, so that signal is left out of the synthetic
// epoch rather than splicing two ambiguities together. Synthetic epochs never carry
// loss-of-lock flags; real (matched) epochs are passed through unchanged, flags included.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/gps_time.h"
#include "rinex/types.h"

namespace trv {

// Base epoch aligned to a rover time (real or interpolated), or none.
using BaseEpochLookup = std::function<std::optional<EpochObs>(const GPSTime& t)>;

// The longest span between two real base epochs across which interpolation is allowed:
// max(2 x base interval, 60 s). `base_interval` in seconds.
double base_bridge_limit(double base_interval);

namespace detail {

// Synthetic epoch at `time` between two real base epochs: satellites of `earlier` (in its order)
// that `later` also has, codes of each (in `earlier`'s order) present at both ends and without
// a slip flag (lli bit 0) at either end; value = earlier + (later - earlier) * f with
// f = (time - earlier) / span (0 when span <= 0), lli 0, snr the smaller of the two. A
// satellite without any interpolated code is left out. Flag 0.
EpochObs _interpolate_base(const EpochObs& earlier, const EpochObs& later, const GPSTime& time);

// First rule that applies: the earlier epoch when within `match_tolerance` (s) of `time`; the
// later epoch when within it; the interpolated epoch when both exist, earlier <= time <= later
// and later - earlier <= `bridge_limit` (s); otherwise none.
std::optional<EpochObs> _match_or_interpolate_base(const GPSTime& time, const EpochObs* earlier, const EpochObs* later,
                                                   double match_tolerance, double bridge_limit);

// A lookup from a time to its base epoch over `base_epochs` (sorted by time), built from plain
// copyable inputs only so that a worker process can build an identical one. For a time t the
// earlier epoch is the last one at or before t, the later one the first after t (binary search
// over continuous seconds); then the matching rules apply. The returned function is cheap to
// copy (the epochs are shared, read-only) and safe to call from several threads.
// `base_interval` and `match_tolerance` in seconds.
BaseEpochLookup _base_lookup_fn(std::vector<EpochObs> base_epochs, double base_interval, double match_tolerance);

}  // namespace detail
}  // namespace trv
