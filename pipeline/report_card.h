// The job's side of the field report card: the environment query (centre and window of all
// flights) and the card's flight summary, built from the job's results.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "online/telemetri.h"
#include "pipeline/job.h"

namespace trv {

// The "ucus" summary: tagged photos, solution epochs, the longest airborne time, the status
// shares and the RMS of the solved events' sigmas (cm).
nlohmann::ordered_json karne_ucus(const std::vector<FlightResult>& flights, const StatusCounts& counts,
                                  std::size_t tagged_photos);

// The UTC date (YYYY-MM-DD) of the first solved epoch of the first flight that has one; "".
std::string karne_date(const std::vector<FlightResult>& flights);

// The whole card of a finished job. `env` none: an empty, unavailable environment.
nlohmann::ordered_json job_karne(const std::vector<FlightResult>& flights, const StatusCounts& counts,
                                 std::size_t tagged_photos, const std::optional<EnvData>& env, bool tg20);

// Where and when to ask for the environment: (centre latitude, longitude in degrees, window);
// none when there is no solved camera event or no epoch.
std::optional<std::pair<std::pair<double, double>, online::UtcWindow>> env_query(
    const std::vector<FlightResult>& flights);

}  // namespace trv
