// The processing report: one self-contained HTML file for all flights of a job. The stylesheet
// is inline, every chart is inline SVG, the logo and the optional orthomosaic preview are data
// URIs, so the file opens offline and prints to PDF without loss. GNSS signal quality from the
// raw rover observations stands beside the PPK solution quality on the same time axis, so a
// GNSS-side problem can be told from a platform-side one.
//
// Every text comes from the string catalogue in the translator's language, the charts' own words
// and the duration units included.
// Every text that comes from data (names, file names, error texts) is HTML-escaped. Thin data
// never stops the report: a section with nothing to show is left out or replaced by its note.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "i18n/translator.h"
#include "ppk/solution.h"
#include "report/charts.h"
#include "report/env.h"
#include "report/inputs.h"

namespace trv {

inline constexpr const char* REPORT_FILE_NAME = "Trevana_Report.html";
// The maker's web site (footer link) and the glossary entry behind the "GZK" links.
inline constexpr const char* MAKER_WEBSITE = "https://velmora.example/";
inline constexpr const char* GZK_GLOSSARY_URL = "https://velmora.example/sozluk/gzk";

// What the report reads of the processing job.
struct ReportJob {
  std::string project_name = "Survey";
  EngineConfig engine;  // systems, elevation_mask_deg and ratio_threshold are shown
};

// A photo that was not tagged.
struct SkippedPhoto {
  std::string file_name;  // the photo's file name
  std::string reason;     // reason code: "zero_byte", "unreadable", ... (a "photo_" prefix is allowed)
};

// Something the job could not do or found wrong: a flight not processed, an output not
// written, an input that changed while it was read, a warning. The text is a catalogue key
// with its parameters.
struct ReportNote {
  std::string flight;  // empty: the whole job
  std::string key;
  std::map<std::string, std::string> params;
  bool incomplete = false;  // the job did not do all it was asked (not a mere warning)
};

// Everything the report shows besides the flights.
struct ReportExtras {
  std::optional<std::string> tg20_name;             // geoid model name when TG20 heights were applied
  std::optional<std::string> crs_text;              // output system of the exports ("EPSG:32654 — name")
  std::size_t tagged_count = 0;                     // tagged photos
  std::vector<SkippedPhoto> skipped;                // photos not tagged, in order
  std::size_t culled_count = 0;                     // culled (blurred, tagged anyway) photos
  double duration_s = 0.0;                          // the job's run time, s
  std::optional<std::filesystem::path> preview_path;  // orthomosaic preview JPEG
  std::optional<EnvData> env;                       // environment data of the flight window
  std::vector<ReportNote> job_notes;                // shown near the top, in order
};

// Writes the report to `out_path` (its folder is created when missing) and returns the path.
// The path is taken as given: the caller makes it unique. A write failure throws trv::Error.
std::filesystem::path build_report(std::span<const FlightReport> flights, const ReportJob& job,
                                   const Translator& translator, const std::filesystem::path& out_path,
                                   const ReportExtras& extras = {});

// The report as text (what build_report writes); `now_text` replaces the generation time.
std::string render_report(std::span<const FlightReport> flights, const ReportJob& job, const Translator& translator,
                          const ReportExtras& extras = {}, std::optional<std::string> now_text = std::nullopt);

namespace detail {

// Writes a rendered page to `out_path` (its folder created when missing) and logs it under
// `stage`; throws trv::Error naming the stage and the file when it cannot.
std::filesystem::path _write_html(const std::filesystem::path& out_path, std::string_view html, std::string_view stage);

// The stylesheet shared by the processing report and the RINEX quality report.
extern const std::string_view _CSS;

// Minutes as "—" (0 or less), "2 sa 10 dk" (an hour or more) or "45.3 dk", with the units of
// the translator's language (Turkish without one).
std::string _fmt_dur(double minutes, const Translator* translator = nullptr);
// Seconds as "—" (0 or less), "0.4 sn" (under a minute, one decimal) or "2 dk 5 sn" (a minute or
// more, cut to whole seconds), with the units of the translator's language (Turkish without one).
std::string _fmt_dur_s(double seconds, const Translator* translator = nullptr);

// The charts' own words in the translator's language.
ChartWords _chart_words(const Translator& translator);

// Satellites a receiver tracking `n_systems` constellations sees at least (`enough`) and in a
// very solid sky (`solid`): about 4 per constellation plus 2 for redundancy, 8 per
// constellation plus 3. Four constellations give 18 and 35.
struct SatExpectation {
  double enough = 0.0, solid = 0.0;
};
SatExpectation _sat_expectation(std::size_t n_systems);

// The program icon as "data:image/png;base64,..."; empty when the file is missing or unreadable.
// Without an argument the icon is looked up as "icon.png" in the program's asset folders.
std::string _logo_data_uri();
std::string _logo_data_uri(const std::filesystem::path& icon_png);

// Status counts summed over all flights.
StatusCounts _counts_total(std::span<const FlightReport> flights);

// Catalogue text made safe to place in HTML: a "<" that starts no tag and an "&" that starts no
// character reference are escaped; the markup the catalogue carries on purpose stays.
std::string _html_text(std::string_view catalogue_text);

// Section builders; each gives an empty text when it has nothing to show (the environment
// section always shows at least its note).
std::string _gnss_section(const FlightReport& flight, bool with_heading, const Translator& translator);
std::string _env_section(const std::optional<EnvData>& env, const Translator& translator);
std::string _lidar_section(std::span<const FlightReport> flights, const Translator& translator);

// The data assessment: up to six note blocks whose sentences depend on the job's numbers.
// `lang` "tr" gives Turkish, any other code English.
std::string _interpretations(std::span<const FlightReport> flights, const StatusCounts& counts,
                             std::string_view lang = "tr");

// Minutes between two ISO 8601 UTC times "YYYY-MM-DDTHH:MM[:SS[.fff]][Z|+hh:mm]"; none when
// either does not parse.
std::optional<double> _minutes_between(std::string_view from_iso, std::string_view to_iso);

}  // namespace detail
}  // namespace trv
