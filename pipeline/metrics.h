// Per-flight figures for the report, derived from the positioned trigger events: airborne
// time, mean distance and height above the base, and rough forward/side overlap estimates
// (estimates for the report, not metrology).
#pragma once

#include "pipeline/job.h"

namespace trv {

inline constexpr double OVERLAP_FOV_DEG = 74.0;       // nominal full camera field of view
inline constexpr double OVERLAP_MIN_STEP_M = 0.1;     // shorter steps are hovering, not flying
inline constexpr double OVERLAP_STRIP_FACTOR = 3.0;   // a step this many spacings long is a strip change
inline constexpr double OVERLAP_MIN_AGL_M = 1.0;      // below this the flight is a ground test
inline constexpr int OVERLAP_MIN_EVENTS = 3;

// Fills airborne_min, baseline_m, mean_agl, fwd_overlap and side_overlap from the result's
// events and the base antenna position (ECEF m).
void compute_flight_metrics(FlightResult& result, const Vec3& base_ecef);

}  // namespace trv
