// Standalone data-quality check of one observation file (a base or rover recording made before a
// flight), with optional navigation files: objective GNSS metrics, two verdicts (RTK suitability
// and PPK suitability) with short data-specific reasons, and a chart-heavy self-contained HTML
// report in the processing report's look (same stylesheet, chart functions and status colours).
//
// The differential engine is never run. The observation file is streamed once with the flat
// reader, so memory stays small whatever the file size: what grows with the file is a few
// numbers per epoch (the chart series) and one sky sample per satellite every 15 s. Single point
// positioning runs at most once per 30 s of data, for DOP and an approximate position.
//
// Every text of this check (reasons, notes, report labels) comes from the string catalogue in the
// language asked for; the verdict values themselves are language-free identifiers (their display
// text comes from the catalogue too).
//
// Multipath indicator: the MP1 code-minus-carrier combination of the two lowest bands that have
// both a code and a phase, MP1 = P1 - L1 - 2 / (alpha - 1) (L1 - L2), alpha = (f1 / f2)^2, with
// the constant ambiguity part removed by the mean of the satellite's running arc. An arc ends at
// a loss-of-lock flag and restarts when a sample leaves its mean by more than 5 m. It is an
// experimental estimate: code noise and multipath together, in metres RMS.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"
#include "i18n/translator.h"
#include "report/diagnostics.h"
#include "rinex/types.h"

namespace trv {

// Thresholds: (good, risky) pairs and their direction (see _score_verdicts).
inline constexpr double RTK_SATS_GOOD = 8, RTK_SATS_RISK = 5;            // 5th percentile of the count, higher is better
inline constexpr double PPK_SATS_GOOD = 20, PPK_SATS_RISK = 10;          // mean count, higher is better
inline constexpr double PPK_SATS_EXCELLENT = 35;                         // mean count for the "excellent" sentences
inline constexpr double PDOP_GOOD = 4.0, PDOP_RISK = 6.0;                // mean PDOP, lower is better
inline constexpr double SNR_GOOD = 40.0, SNR_RISK = 35.0;                // mean SNR (dB-Hz), higher is better
inline constexpr double SLIP_OBS_GOOD = 500.0, SLIP_OBS_RISK = 200.0;    // observations per slip, higher is better
inline constexpr double COMPLETE_GOOD = 95.0, COMPLETE_RISK = 90.0;      // completeness (%), higher is better
inline constexpr double PPK_DURATION_GOOD = 15.0, PPK_DURATION_RISK = 5.0;  // recording length (min), higher is better
inline constexpr double MP_GOOD = 0.5, MP_RISK = 1.0;                    // multipath RMS (m), lower is better
inline constexpr int KP_STORM_THRESHOLD = 5;                             // Kp quoted in the space-weather tip
inline constexpr double DUAL_FREQ_GOOD = 80.0, DUAL_FREQ_RISK = 20.0;    // satellite-epochs with phase on 2+ bands (%), higher is better
inline constexpr double RTK_INTERVAL_GOOD = 1.0, RTK_INTERVAL_RISK = 2.0;  // logging interval (s), lower is better
inline constexpr double PPK_INTERVAL_GOOD = 1.0, PPK_INTERVAL_RISK = 5.0;  // logging interval (s), lower is better
// Shorter recordings get no verdict: a few epochs show neither the sky's changes nor the slips.
inline constexpr double RINEX_MIN_JUDGE_MIN = 2.0;

// Hard rules that make a verdict "uygun değil" whatever the ratio says.
inline constexpr double RTK_PDOP_HARD = 8.0;            // mean PDOP above this with a PDOP score of 0
inline constexpr double PPK_DURATION_HARD_MIN = 2.0;    // recording shorter than this (minutes)
inline constexpr double PPK_COMPLETE_HARD_PCT = 70.0;   // known completeness below this (%)

// Verdict texts, ranked 0 (best) to 2.
inline constexpr std::string_view VERDICT_OK = "uygun";
inline constexpr std::string_view VERDICT_RISKY = "riskli";
inline constexpr std::string_view VERDICT_BAD = "uygun değil";
// No verdict: the recording is shorter than RINEX_MIN_JUDGE_MIN.
inline constexpr std::string_view VERDICT_SHORT = "değerlendirmek için çok kısa";

// The catalogue key of a verdict's display text ("rq.verdict_ok", ...).
std::string_view verdict_key(std::string_view verdict);

// The report's file name beside the observation file: its stem followed by this.
inline constexpr std::string_view RINEX_REPORT_SUFFIX = "_RINEX_Analizi.html";
inline constexpr std::string_view RINEX_REPORT_TITLE = "RINEX Veri Kalite Analizi";

namespace detail {

inline constexpr double _MP_OUTLIER_M = 5.0;           // a sample this far (m) from its arc mean restarts the arc
inline constexpr double _DOP_SAMPLE_INTERVAL_S = 30.0;  // at most one SPP attempt per this much data (s)
inline constexpr double _SKY_SAMPLE_INTERVAL_S = 15.0;  // at most one round of satellite positions per this (s)
inline constexpr int _MAX_DT_SAMPLES = 500;            // epoch steps kept to estimate the nominal interval
inline constexpr int _MAX_CHART_POINTS = 2500;         // about this many epochs are drawn
inline constexpr int _MP_MIN_SAMPLES = 30;             // multipath RMS needs this many samples

// Score of one metric: weight, and 2 good / 1 risky / 0 poor, absent when not measured.
struct _Metric {
  int weight = 1;
  std::optional<int> score;
};

// Score of a value against a (good, risky) pair; absent value: absent score.
std::optional<int> _score_higher(std::optional<double> value, double good, double risky);
std::optional<int> _score_lower(std::optional<double> value, double good, double risky);

// Sum of weight x score over twice the weight of the scored metrics; 0.5 when none is scored.
double _ratio(std::span<const _Metric> metrics);
// "uygun" from 0.8 on, "riskli" from 0.45 on, else "uygun değil".
std::string_view _verdict_of_ratio(double ratio);

// One multipath sample of a satellite in one epoch, metres before the arc mean is removed; none
// when fewer than two bands carry both a code and a phase, or a wavelength is unknown (0), or
// the two bands share one frequency. `glo_channel`: the GLONASS frequency channel (0 when
// unknown).
std::optional<double> _try_multipath(char system, std::span<const CodedObs> observables, int glo_channel = 0);

// Running multipath arc of one satellite (see the file comment).
struct _MpArc {
  double mean = 0.0;  // arc mean, m
  int n = 0;          // samples in the arc; 0: no arc
};
// Feeds one sample; adds resid^2 to `sum_sq` and 1 to `samples` when it counts.
void _feed_arc(_MpArc& arc, double sample, double& sum_sq, int& samples);

// Upper case of a verdict for the card, letter by letter ("uygun değil" -> "UYGUN DEĞIL").
std::string _upper_letters(std::string_view text);

}  // namespace detail

// The result of one analysis. Absent values were not measurable; `warnings` says why.
struct RinexQuality {
  std::string lang = "tr";                         // language of the reasons and warnings ("tr" or "en")
  std::filesystem::path obs_path;                  // the observation file
  std::vector<std::filesystem::path> nav_paths;    // navigation files given
  std::string marker_name, receiver_type, antenna_type;  // from the observation header
  std::string systems_present;                     // letters with a non-zero count, order G R E C J I S
  std::optional<GPSTime> time_first, time_last;    // first and last epoch
  double duration_min = 0.0;                       // last - first (minutes), never negative
  std::optional<double> interval_s;                // nominal interval (s): header's, else median of the first 500 steps
  int n_epochs = 0;                                // epochs read
  std::optional<long long> expected_epochs;        // round(span / interval) + 1 (halves to even)
  std::optional<double> completeness_pct;          // 100 n_epochs / expected_epochs (may exceed 100)
  int gap_count = 0;                               // steps longer than 1.5 interval + 0.05 s
  double max_gap_s = 0.0;                          // longest step between consecutive epochs (s)
  double mean_sats = 0.0, p05_sats = 0.0;          // mean and 5th percentile of the per-epoch count
  int min_sats = 0;                                // smallest per-epoch count
  int distinct_sats = 0;                           // satellites of the selected systems seen at least once
  std::map<char, double> sats_by_sys_mean;         // mean count per constellation with a non-zero count
  bool snr_available = false;                      // some epoch had a positive mean SNR
  std::optional<double> snr_mean, snr_min, snr_median;  // over the per-epoch SNR values above 0 (dB-Hz)
  bool nav_available = false;                      // the navigation files gave at least one ephemeris
  std::optional<double> pdop_mean, pdop_max, hdop_mean, vdop_mean;  // over the DOP samples
  int dop_samples = 0;                             // number of DOP samples
  int total_slips = 0;                             // satellite-epochs with loss-of-lock bit 0 set
  double slips_per_min = 0.0;                      // total_slips / duration_min (0 when the duration is 0)
  std::optional<double> obs_per_slip;              // satellite-epochs / total_slips; absent without slips
  std::optional<double> multipath_rms;             // m, present from 30 samples
  int mp_samples = 0;                              // multipath samples used
  std::optional<double> dual_freq_pct;             // satellite-epochs with phase on two or more bands, % of those with phase
  std::string rtk_verdict = std::string(VERDICT_RISKY);  // "uygun", "riskli" or "uygun değil"
  double rtk_score = 0.5;                          // 0..1
  std::vector<std::string> rtk_reasons;
  std::string ppk_verdict = std::string(VERDICT_RISKY);
  double ppk_score = 0.5;
  std::vector<std::string> ppk_reasons;
  std::vector<std::string> warnings;               // what could not be computed, and why
  Diagnostics diagnostics;                         // per-epoch series and per-satellite statistics
  std::vector<double> dop_t;                       // DOP sample times, minutes since the first epoch
  std::vector<double> pdop_series, hdop_series, vdop_series;
};

// Analyses one observation file. `nav_paths` may be empty (no DOP, no sky plot); `systems`: the
// constellation letters counted; `mask_deg`: elevation mask of the SPP solves (degrees; counting
// and sky samples ignore it); `lang`: the language of reasons and warnings ("tr"; any other code
// gives English). Throws trv::Error when the observation file cannot be opened or
// has no observation types; thin or bad content never throws.
RinexQuality analyze_rinex(const std::filesystem::path& obs_path,
                           const std::vector<std::filesystem::path>& nav_paths = {},
                           std::string_view systems = "GREC", double mask_deg = 10.0,
                           std::string_view lang = "tr");

namespace detail {
// Scores the measured figures of `q` into its verdicts, scores and reasons.
void _score_verdicts(RinexQuality& q);
}  // namespace detail

// The report as text in the language `lang` ("tr"; any other code gives English); an empty
// `title` takes the catalogue's; `now_text` replaces the generation time ("YYYY-MM-DD HH:MM").
std::string render_rinex_report(const RinexQuality& q, std::string_view lang, std::string_view title = {},
                                std::optional<std::string> now_text = std::nullopt);

// Writes the report (UTF-8 HTML) to `out_path`, creating its folder, and returns the path, in the
// translator's language. The path is taken as given: the caller makes it unique. Throws
// trv::Error when the file cannot be written.
std::filesystem::path build_rinex_report(const RinexQuality& q, const std::filesystem::path& out_path,
                                         const Translator& translator, std::string_view title = {});

// The report path the desktop and the check tool use by default: beside the observation file,
// its stem followed by "_RINEX_Analizi.html".
std::filesystem::path default_rinex_report_path(const std::filesystem::path& obs_path);

// Navigation files that go with an observation file: every other file of its folder whose
// extension is ".nav" or ".rnx" (any case), or is four characters long, dot included, and ends
// in n, p, g, l, e or h (RINEX 2 style: a two-digit year and a type letter). Sorted by name.
std::vector<std::filesystem::path> sibling_nav_files(const std::filesystem::path& obs_path);

}  // namespace trv
