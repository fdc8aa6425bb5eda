#include "pipeline/kml_export.h"

#include "photos/camera.h"
#include "pipeline/ortho_preview.h"
#include "report/kml.h"

namespace trv {

std::optional<FootprintMap> job_footprints(const MultiJob& job, std::span<const FlightResult> flights) {
  std::vector<FlightReport> reports;
  std::vector<std::vector<std::filesystem::path>> photos;
  std::vector<FlightSpec> specs;
  for (std::size_t i = 0; i < flights.size(); ++i) {
    FlightReport r;  // only what the footprints read: no copy of the solution
    r.name = flights[i].name;
    r.events = flights[i].events;
    r.base_ecef = flights[i].base_ecef;
    reports.push_back(std::move(r));
    FlightSpec spec;
    if (i < job.flights.size()) spec.photos = job.flights[i].photos;
    photos.push_back(spec.photos);
    specs.push_back(std::move(spec));
  }
  // The outlines the orthomosaic preview is drawn from, so that both show the same ground.
  const auto outlines = photo_footprints(reports, specs);
  // Circles sized from the camera and the height above the base, for a flight whose photos give
  // no outline (not JPEG, no readable header).
  const FootprintSizer sizer = [](const std::filesystem::path& first_photo, std::span<const EventSolution> solved,
                                  double base_height) -> std::optional<std::vector<FootprintCircle>> {
    const auto camera = resolve_camera_params(first_photo);
    if (!camera) return std::nullopt;
    std::vector<FootprintCircle> out;
    for (const auto& c : footprint_circles(solved, base_height, *camera)) out.push_back({c.lat, c.lon, c.radius_m, {}});
    return out;
  };
  std::optional<std::optional<FootprintMap>> circles;  // made once, when first needed
  FootprintMap out;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].events.empty()) continue;
    if (!outlines[i].empty()) {
      out[reports[i].name] = outlines[i];
      continue;
    }
    if (!circles) circles = kml_footprints(reports, photos, sizer);
    if (!*circles) return std::nullopt;
    const auto it = (*circles)->find(reports[i].name);
    if (it == (*circles)->end() || it->second.empty()) return std::nullopt;
    out[reports[i].name] = it->second;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::filesystem::path write_job_kml(const MultiJob& job, std::span<const FlightResult> flights, const Translator& tr) {
  std::vector<KmlFlight> kml;
  for (const auto& f : flights) kml.push_back({f.name, f.color, f.events});
  return build_kml(kml, job.output_dir, job.project_name, &tr, job_footprints(job, flights));
}

}  // namespace trv
