// The job's KML coverage file: the flights' positioned events and, when every flight with
// photos has a resolvable camera, their ground footprints.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "i18n/translator.h"
#include "pipeline/job.h"
#include "report/inputs.h"

namespace trv {

// Footprints of every flight with events: the ground outlines of its solved photos, the same
// the orthomosaic preview is drawn from (attitude, intrinsics and rangefinder height from each
// photo); for a flight whose photos give none, circles sized by the camera of its first
// existing photo and the height above the base's ellipsoidal height. None when such a flight
// lacks photos or a camera: the KML file then falls back to the hull of the photo positions.
// `flights[i]` is the result of `job.flights[i]`.
std::optional<FootprintMap> job_footprints(const MultiJob& job, std::span<const FlightResult> flights);

// Writes "<project>_kapsama.kml" into the job's output folder and returns its path. Throws on
// failure; the pipeline catches it, as the file is optional.
std::filesystem::path write_job_kml(const MultiJob& job, std::span<const FlightResult> flights, const Translator& tr);

}  // namespace trv
