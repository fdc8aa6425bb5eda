#include "report/inputs.h"

#include <system_error>

namespace trv {

std::optional<FootprintMap> kml_footprints(std::span<const FlightReport> flights,
                                           std::span<const std::vector<std::filesystem::path>> photos,
                                           const FootprintSizer& sizer) {
  if (!sizer) return std::nullopt;
  FootprintMap out;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    const FlightReport& f = flights[i];
    if (f.events.empty()) continue;
    // The camera comes from the first photo that is still on disk.
    std::optional<std::filesystem::path> first;
    if (i < photos.size()) {
      for (const auto& p : photos[i]) {
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) {
          first = p;
          break;
        }
      }
    }
    if (!first) return std::nullopt;
    std::vector<EventSolution> solved;
    for (const auto& e : f.events) {
      if (e.status != SolutionStatus::NONE) solved.push_back(e);
    }
    const double base_height = ecef_to_geodetic(f.base_ecef).height;
    auto circles = sizer(*first, solved, base_height);
    if (!circles || circles->empty()) return std::nullopt;
    out[f.name] = std::move(*circles);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace trv
