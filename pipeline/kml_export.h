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

// Footprint circles of every flight with events (solved events only, sized by the camera of
// its first existing photo and the base's ellipsoidal height), or none when any such flight
// lacks photos or a camera: the KML file then falls back to the hull of the photo positions.
// `flights[i]` is the result of `job.flights[i]`.
std::optional<FootprintMap> job_footprints(const MultiJob& job, std::span<const FlightResult> flights);

// Writes "<project>_kapsama.kml" into the job's output folder and returns its path. Throws on
// failure; the pipeline catches it, as the file is optional.
std::filesystem::path write_job_kml(const MultiJob& job, std::span<const FlightResult> flights, const Translator& tr);

}  // namespace trv
