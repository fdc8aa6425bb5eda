// Single point positioning: a receiver position from one epoch's pseudoranges by iterated
// weighted least squares, one receiver clock per constellation, and the pseudorange code
// choice (`select_code`) the whole system shares.
//
// Model: pseudorange + c * satellite clock = range + receiver clock (per system) + Saastamoinen
// troposphere + Klobuchar ionosphere (GPS only); weight sin^2(max(elevation, 5 deg)). No group
// delays, no earth-tide or antenna terms. Typical accuracy with broadcast orbits: a few metres
// horizontally, twice that vertically.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "core/gps_time.h"
#include "ppk/orbits.h"
#include "rinex/nav.h"
#include "rinex/types.h"

namespace trv {

struct SppSolution {
  GPSTime time;                        // epoch time
  Vec3 position = Vec3::Zero();        // ECEF (m); (0,0,0) unless the solve converged
  std::map<char, double> clock;        // receiver clock per system letter, as a range (m)
  int nsats = 0;                       // satellites in the final solve
  std::vector<SatId> used;             // those satellites, in epoch order
  double sigma = 0.0;                  // a-posteriori standard deviation of unit weight (m)
  bool valid = false;                  // converged and sigma < 30 m
  double pdop = 0.0, hdop = 0.0, vdop = 0.0;  // dilution of precision (valid solutions only)
};

// The preferred pseudorange code present among a satellite's observations (see the table in
// spp.cpp), else the first code starting with 'C' or 'P'; none when there is no code at all.
std::optional<ObsCode> select_code(char system, std::span<const CodedObs> obs);

// Solves one epoch. `initial`: linearisation start (else the earth's centre); `mask`:
// elevation mask (radians), applied from the third iteration on; `systems`: letters of the
// constellations to use; `states`: the receiver's transmit-state cache, if it keeps one.
// Never throws: failures give `valid` false.
SppSolution solve_spp(const EpochObs& epoch, const NavData& nav,
                      const std::optional<Vec3>& initial = std::nullopt,
                      double mask = 10.0 * DEG2RAD, std::string_view systems = "GREC",
                      TransmitStateCache* states = nullptr);

}  // namespace trv
