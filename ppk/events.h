// Camera exposures placed on the solved antenna track: linear interpolation between the two
// bracketing usable epochs, the worse of their statuses, linearly interpolated sigmas, the
// antenna-to-camera lever arm from the trigger file and, optionally, the orthometric height.
//
// Rules:
// - epochs with status "none" are not part of the track, so they widen the gaps around them;
// - an event between two usable epochs more than `max_gap` apart, or more than `max_gap` before
//   the first or after the last usable epoch, still gets a record (with the earlier epoch's
//   position plus lever arm) but its status is "none";
// - an event up to `max_gap` outside the track takes the end epoch's position and status as is;
// - sigmas are interpolated linearly, (1 - f) * left + f * right, not in quadrature;
// - the lever arm (north, east, vertical; vertical positive DOWN) is applied in the local
//   east-north-up frame at the antenna's position.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/geoid.h"
#include "mark/mrk.h"
#include "ppk/solution.h"

namespace trv {

// One positioned camera exposure.
struct EventSolution {
  int seq = 0;                          // sequence number from the trigger file
  double time_tow = 0.0;                // exposure instant, seconds of GPS week (week not kept)
  double lat = 0.0;                     // WGS-84 latitude of the camera sensor centre, degrees
  double lon = 0.0;                     // WGS-84 longitude, degrees
  double height_ell = 0.0;              // ellipsoidal height, m
  std::optional<double> height_ortho;   // orthometric height, m; absent without a geoid or outside it
  SolutionStatus status = SolutionStatus::NONE;
  double sigma_h = 0.0;                 // horizontal 1-sigma, hypot(east, north), m
  double sigma_v = 0.0;                 // vertical (up) 1-sigma, m
  double interpolation_gap = 0.0;       // time between the two track epochs used, s (0: one epoch)
  double sigma_e = 0.0;                 // east 1-sigma, m
  double sigma_n = 0.0;                 // north 1-sigma, m

  std::string_view status_text() const { return to_string(status); }

  template <class Archive>
  void serialize(Archive& ar) {
    ar(seq, time_tow, lat, lon, height_ell, height_ortho, status, sigma_h, sigma_v, interpolation_gap,
       sigma_e, sigma_n);
  }
};

// Positions every event on the track. `solutions` must be in ascending time order; `events` are
// normally time-sorted but any order works and the output follows it. The output is empty only
// when no solution is usable (all "none" or none at all). `geoid` may be null. `max_gap` in s.
std::vector<EventSolution> solve_events(const std::vector<SolutionEpoch>& solutions,
                                        const std::vector<TriggerEvent>& events,
                                        const GeoidModel* geoid = nullptr, double max_gap = 4.0,
                                        bool apply_lever_arm = true);

// Overall accuracy over the events whose status is not "none": (root mean square of sigma_h,
// root mean square of sigma_v) in metres; (0, 0) when there are none.
std::pair<double, double> rmse_estimate(const std::vector<EventSolution>& events);

}  // namespace trv
