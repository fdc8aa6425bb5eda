#include "pipeline/kml_export.h"

#include "photos/camera.h"
#include "report/kml.h"

namespace trv {

std::optional<FootprintMap> job_footprints(const MultiJob& job, std::span<const FlightResult> flights) {
  std::vector<FlightReport> reports;
  std::vector<std::vector<std::filesystem::path>> photos;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    FlightReport r;  // only what the footprints read: no copy of the solution
    r.name = flights[i].name;
    r.events = flights[i].events;
    r.base_ecef = flights[i].base_ecef;
    reports.push_back(std::move(r));
    photos.push_back(i < job.flights.size() ? job.flights[i].photos : std::vector<std::filesystem::path>{});
  }
  const FootprintSizer sizer = [](const std::filesystem::path& first_photo, std::span<const EventSolution> solved,
                                  double base_height) -> std::optional<std::vector<FootprintCircle>> {
    const auto camera = resolve_camera_params(first_photo);
    if (!camera) return std::nullopt;
    std::vector<FootprintCircle> out;
    for (const auto& c : footprint_circles(solved, base_height, *camera)) out.push_back({c.lat, c.lon, c.radius_m});
    return out;
  };
  return kml_footprints(reports, photos, sizer);
}

std::filesystem::path write_job_kml(const MultiJob& job, std::span<const FlightResult> flights, const Translator& tr) {
  std::vector<KmlFlight> kml;
  for (const auto& f : flights) kml.push_back({f.name, f.color, f.events});
  return build_kml(kml, job.output_dir, job.project_name, &tr, job_footprints(job, flights));
}

}  // namespace trv
