// Satellite positions and clocks from broadcast ephemerides, signal travel time with earth
// rotation, and the broadcast atmosphere models.
//
// Sources:
// - IS-GPS-200 (20.3.3.4.3, user algorithm for ephemeris determination; 20.3.3.3.3.1, clock
//   correction with the relativistic term; 20.3.3.5.2.5, the Klobuchar single-frequency model),
//   used for every Keplerian system with its own gravitational constant and earth rotation rate.
// - BeiDou ICD (B1I, 5.2.4.12): the geostationary satellites' -5 degree frame rotation.
// - GLONASS ICD (A.3.1.2): the equations of motion in the rotating PZ-90 frame with the J2
//   term, integrated by classical fourth-order Runge-Kutta.
// - RTCA DO-229 (A.4.4.11): SBAS state-vector propagation as a second-order Taylor step.
// - Saastamoinen (1972) zenith delays mapped by 1/cos z, standard atmosphere.
//
// Departures from these documents:
// - GLONASS positions stay in PZ-90 as broadcast (no datum shift; the difference is
//   decimetres and cancels in double differences).
// - The clock offset never includes a group delay (tgd/BGD).
// - A result that is not finite (garbage eccentricity, overflowing state) or a clock offset
//   of a second or more (damaged clock terms) is treated by `satellite_state` and
//   `transmit_state` as "no ephemeris"; so is a pseudorange of a light-second or more.
//
// Accuracy: with a valid broadcast record the formulas reproduce the broadcast orbit to the
// millimetre level (checked against an independent implementation in tests); the broadcast
// orbit itself is good to about 1-2 m.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/coords.h"
#include "core/gps_time.h"
#include "rinex/nav.h"

namespace trv {

// Position and clock of one satellite at one instant.
struct SatState {
  Vec3 pos = Vec3::Zero();  // ECEF (m)
  double clock = 0.0;       // satellite clock offset (s), relativistic term included
};

// True when a BeiDou satellite number belongs to a geostationary satellite (<= 5 or >= 59).
bool is_beidou_geo(int prn);

// IS-GPS-200 Keplerian orbit (with the BeiDou GEO case) at GPS time t. The Kepler equation
// is iterated at most 30 times; an eccentricity outside [0, 1) gives a non-finite result.
SatState kepler_position(const KeplerEphemeris& eph, const GPSTime& t);

// GLONASS state vector integrated from toc to t in 60 s Runge-Kutta steps (PZ-90 frame).
SatState glonass_position(const GlonassEphemeris& eph, const GPSTime& t);

// SBAS state vector propagated from toc to t (second-order Taylor step).
SatState sbas_position(const GlonassEphemeris& eph, const GPSTime& t);

// Position and clock of a satellite at GPS time t from the pool, or none when no ephemeris
// applies (or the result is not finite, or the clock offset is 1 s or more).
std::optional<SatState> satellite_state(const NavData& nav, const SatId& sat, const GPSTime& t);

// Satellite state at signal transmission for a pseudorange (m) received at `rx`, rotated into
// the earth-fixed frame of the reception time; none when no ephemeris applies.
std::optional<SatState> transmit_state(const NavData& nav, const SatId& sat, const GPSTime& rx,
                                       double pseudorange);

// Transmit states of one receiver, one per satellite, handed out again when the same
// satellite is asked for the same reception time and pseudorange: the position solve and the
// double differences of an epoch share them, and a base epoch serves every rover epoch
// around it. Bound to one navigation pool for its whole life.
class TransmitStateCache {
 public:
  explicit TransmitStateCache(const NavData& nav) : nav_(&nav), entries_(kSlots) {}
  std::optional<SatState> get(const SatId& sat, const GPSTime& rx, double pseudorange);

 private:
  struct Entry {
    SatId sat;
    GPSTime rx;
    double pseudorange = 0.0;
    std::optional<SatState> state;
  };
  static constexpr std::size_t kSlots = 8 * 256;
  const NavData* nav_;
  std::vector<Entry> entries_;
};

// Slant tropospheric delay (m) for an elevation (radians; below 1 degree taken as 1 degree)
// and an ellipsoidal height (m; clamped to [0, 11000]). Standard atmosphere, 70 % humidity.
double tropo_saastamoinen(double elevation, double height);

// Klobuchar L1 slant ionospheric delay (m). alpha and beta need 4 coefficients each, otherwise
// the delay is 0. Angles in radians; azimuth clockwise from north.
double iono_klobuchar(std::span<const double> alpha, std::span<const double> beta, const GPSTime& t,
                      double lat, double lon, double elevation, double azimuth);

}  // namespace trv
