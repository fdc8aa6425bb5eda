// Adapter from antenna calibrations to the double-difference filter's correction seam.
#pragma once

#include <memory>
#include <string_view>

#include "ppk/engine.h"
#include "rinex/antex.h"

namespace trv {

// The engine's antenna correction backed by a copy of `table` (so the functor may outlive the
// caller's table and be copied freely across passes). An empty table gives an empty functor,
// which the engine treats as "no calibrations" (every correction 0).
inline AntennaCorrection make_antenna_correction(const AntexTable& table) {
  if (table.empty()) return {};
  auto shared = std::make_shared<const AntexTable>(table);
  return [shared](std::string_view antenna_type, char system, char band, double elevation, double azimuth) {
    return shared->range_correction(antenna_type, system, band, elevation, azimuth);
  };
}

}  // namespace trv
