// Navigation reader on arbitrary bytes (from memory): no crash, hang or out-of-bounds read,
// nothing thrown; every list sorted by toc; and the orbit code fed with whatever the reader
// accepted returns either no state or a finite one with a sub-second clock.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "ppk/orbits.h"
#include "rinex/nav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const trv::NavData nav = trv::read_nav(in, "fuzz.nav");

  auto check_sorted = [](const auto& list) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      if ((list[i].toc - list[i - 1].toc) < 0.0) std::abort();
    }
  };
  for (const auto& [sat, list] : nav.kepler) {
    if (!sat.valid() || list.empty()) std::abort();
    check_sorted(list);
    for (const auto& e : list) {
      if (!(e.sqrt_a >= 1000.0) || !e.toe_gps) std::abort();
      for (double dt : {-300.0, 0.0, 3600.0}) {
        const auto st = trv::satellite_state(nav, sat, e.toe_gps->add_seconds(dt));
        if (st && !(std::isfinite(st->pos.norm()) && std::fabs(st->clock) < 1.0)) std::abort();
        (void)trv::transmit_state(nav, sat, e.toe_gps->add_seconds(dt), 2.2e7);
      }
    }
  }
  for (const auto& [sat, list] : nav.glonass) {
    if (!sat.valid() || list.empty()) std::abort();
    check_sorted(list);
    for (const auto& g : list) {
      const auto st = trv::satellite_state(nav, sat, g.toc.add_seconds(-1000.0));
      if (st && !(std::isfinite(st->pos.norm()) && std::fabs(st->clock) < 1.0)) std::abort();
      (void)trv::transmit_state(nav, sat, g.toc, 2.0e7);
    }
  }
  (void)nav.glonass_fcn_map();
  (void)nav.time_range();
  return 0;
}
