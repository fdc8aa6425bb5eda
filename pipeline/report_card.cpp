/*
 * Condenses the results of a job's flights into one JSON card. job_karne assembles it from
 * karne_date, karne_ucus and the summaries of the flights' diagnostics, while env_query separately
 * derives the place and time for an environment lookup. The functions share no state; the
 * environment reaches the card only through job_karne's `env` argument.
 */
#include "pipeline/report_card.h"

#include <cmath>
#include <span>

#include "core/hardware.h"
#include "core/version.h"
#include "ppk/events.h"

namespace trv {
using Json = nlohmann::ordered_json;

Json karne_ucus(const std::vector<FlightResult>& flights, const StatusCounts& counts, std::size_t tagged_photos) {
  std::size_t epochs = 0;
  double longest = 0.0;
  std::vector<EventSolution> events;
  for (const FlightResult& f : flights) {
    epochs += f.solutions.size();
    longest = std::max(longest, f.airborne_min);
    // Events of all flights are pooled, so rmse_estimate runs once over the whole job instead of
    // per-flight values being averaged.
    events.insert(events.end(), f.events.begin(), f.events.end());
  }
  // With nothing counted the divisor becomes 1, so the shares come out as 0 instead of dividing by
  // zero.
  const int total = counts.total() > 0 ? counts.total() : 1;
  const auto [rms_h, rms_v] = rmse_estimate(events);
  Json out;
  out["foto"] = tagged_photos;
  out["epok"] = epochs;
  out["sure_dk"] = online::round_to(longest, 1);
  // The cast keeps the fraction: 850 of 1000 gives 0.85, where integer division would give 0.
  out["sabit_oran"] = online::round_to(static_cast<double>(counts[SolutionStatus::FIXED]) / total, 3);
  out["kayan_oran"] = online::round_to(static_cast<double>(counts[SolutionStatus::FLOAT]) / total, 3);
  out["tekil_oran"] = online::round_to(static_cast<double>(counts[SolutionStatus::SINGLE]) / total, 3);
  out["rmse_h_cm"] = online::round_to(rms_h * 100.0, 1);
  out["rmse_v_cm"] = online::round_to(rms_v * 100.0, 1);
  return out;
}

std::string karne_date(const std::vector<FlightResult>& flights) {
  for (const FlightResult& f : flights) {
    for (const SolutionEpoch& s : f.solutions) {
      // Flights are taken in vector order, not sorted by time.
      if (s.status != SolutionStatus::NONE) return online::iso_utc(s.time.to_utc_datetime()).substr(0, 10);
    }
  }
  return {};
}

Json job_karne(const std::vector<FlightResult>& flights, const StatusCounts& counts, std::size_t tagged_photos,
               const std::optional<EnvData>& env, bool tg20) {
  std::vector<const Diagnostics*> diagnosed;
  for (const FlightResult& f : flights) {
    // These pointers borrow from `flights`, which must stay unchanged while they are used.
    if (f.diagnostics) diagnosed.push_back(&*f.diagnostics);
  }
  const auto samples = online::geometry_samples(diagnosed);
  // Detected once, so the system name and the hardware summary describe the same result.
  const HardwareInfo hw = detect();
  return online::build_karne(karne_date(flights), PROGRAM_VERSION, hw.system, karne_ucus(flights, counts, tagged_photos),
                             online::gnss_summary(diagnosed), online::geometry_summary(samples),
                             env.value_or(EnvData{}), tg20, online::hardware_summary(hw));
}

std::optional<std::pair<std::pair<double, double>, online::UtcWindow>> env_query(
    const std::vector<FlightResult>& flights) {
  std::vector<std::span<const EventSolution>> events;
  std::vector<std::span<const SolutionEpoch>> epochs;
  // The loop variable must stay a reference: the spans view each flight's own vectors, and a
  // per-iteration copy would leave them dangling.
  for (const FlightResult& f : flights) {
    events.emplace_back(f.events);
    epochs.emplace_back(f.solutions);
  }
  const auto centre = online::center_lat_lon(events);
  if (!centre) return std::nullopt;
  const auto window = online::flight_window_utc(epochs);
  if (!window) return std::nullopt;
  return std::pair{*centre, *window};
}

}  // namespace trv
