// The analysis half of the RINEX quality check: one streaming pass, the summary figures and the
// scoring. The report half is in rinex_report.cpp.
//
// Departures from the plain description of the check, each for a reason:
// - RINEX 2 "P1"/"P2" pseudoranges count as codes for the multipath combination, like "C"
//   codes: dual-frequency RINEX 2 files usually carry C1 + P2 and would otherwise never give a
//   multipath figure.
// - A GLONASS satellite whose frequency channel is not in the navigation data takes the channel
//   from the observation header's "GLONASS SLOT / FRQ #" when it has one; without either it
//   gives no multipath sample at all (a warning says so): a guessed channel scales the phases by
//   the wrong wavelength and the arcs then drift by metres.
// - Both verdicts also weigh what the use needs besides the sky: a second frequency and a logging
//   interval fit for the use; and a recording shorter than RINEX_MIN_JUDGE_MIN gets no verdict
//   at all ("too short to judge") instead of one that a few epochs cannot carry.
#include "report/rinex_quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/constants.h"
#include "core/coords.h"
#include "core/log.h"
#include "i18n/translator.h"
#include "ppk/orbits.h"
#include "ppk/spp.h"
#include "rinex/byte_source.h"
#include "rinex/nav.h"
#include "rinex/obs_reader.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

// A catalogue text in the analysis' language.
std::string text(const RinexQuality& q, std::string_view key, const TrParams& params = {}) {
  const Translator tr(q.lang == "tr" ? "tr" : "en");
  return tr.tr(key, params);
}

// The LLI warning only makes sense on a recording long enough to expect a slip.
constexpr int kNoSlipWarnEpochs = 500;

// Per-satellite state of the pass beside its SatStat.
struct SatTrack {
  detail::_MpArc arc;
  int glo_channel = 0;
  // A GLONASS satellite whose frequency channel neither the navigation data nor the header
  // gives has unknown wavelengths: its code-minus-carrier would be computed on the wrong
  // frequencies, so it gives no multipath sample.
  bool channel_known = true;
  double last_snr_sample_s = -std::numeric_limits<double>::infinity();
};
// The heat map's SNR is kept per satellite once per this many seconds (or per epoch when the
// recording is sparser).
constexpr double kSnrTrackStepS = 5.0;

std::string f0(double v) { return fmt::format("{:.0f}", v); }
std::string f1(double v) { return fmt::format("{:.1f}", v); }
std::string f2(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

namespace detail {

std::optional<int> _score_higher(std::optional<double> value, double good, double risky) {
  if (!value || std::isnan(*value)) return std::nullopt;
  if (*value >= good) return 2;
  if (*value >= risky) return 1;
  return 0;
}

std::optional<int> _score_lower(std::optional<double> value, double good, double risky) {
  if (!value || std::isnan(*value)) return std::nullopt;
  if (*value <= good) return 2;
  if (*value <= risky) return 1;
  return 0;
}

double _ratio(std::span<const _Metric> metrics) {
  double num = 0.0, den = 0.0;
  for (const _Metric& m : metrics) {
    if (!m.score) continue;
    num += m.weight * *m.score;
    den += 2.0 * m.weight;
  }
  return den > 0.0 ? num / den : 0.5;
}

std::string_view _verdict_of_ratio(double ratio) {
  if (ratio >= 0.8) return VERDICT_OK;
  if (ratio >= 0.45) return VERDICT_RISKY;
  return VERDICT_BAD;
}

std::optional<double> _try_multipath(char system, std::span<const CodedObs> observables, int glo_channel) {
  // One code and one phase per band digit; a later observable of the same band and kind
  // replaces an earlier one.
  std::array<const CodedObs*, 10> code{}, phase{};
  for (const CodedObs& o : observables) {
    const char band = o.code.band();
    if (band < '0' || band > '9') continue;
    const auto b = static_cast<std::size_t>(band - '0');
    const char kind = o.code.type();
    if (kind == 'C' || kind == 'P') {
      code[b] = &o;
    } else if (kind == 'L') {
      phase[b] = &o;
    }
  }
  std::array<std::size_t, 2> bands{};
  int found = 0;
  for (std::size_t b = 0; b < code.size() && found < 2; ++b) {
    if (code[b] && phase[b]) bands[static_cast<std::size_t>(found++)] = b;
  }
  if (found < 2) return std::nullopt;
  const double lam1 = wavelength(system, static_cast<char>('0' + bands[0]), glo_channel);
  const double lam2 = wavelength(system, static_cast<char>('0' + bands[1]), glo_channel);
  if (!(lam1 > 0.0) || !(lam2 > 0.0) || lam1 == lam2) return std::nullopt;
  const double f1 = CLIGHT / lam1, f2 = CLIGHT / lam2;
  const double alpha = (f1 / f2) * (f1 / f2);
  if (std::abs(alpha - 1.0) < 1e-6) return std::nullopt;
  const double P1 = code[bands[0]]->value;
  const double L1 = phase[bands[0]]->value * lam1;
  const double L2 = phase[bands[1]]->value * lam2;
  const double mp1 = P1 - L1 - 2.0 / (alpha - 1.0) * (L1 - L2);
  if (!std::isfinite(mp1)) return std::nullopt;
  return mp1;
}

void _feed_arc(_MpArc& arc, double sample, double& sum_sq, int& samples) {
  if (arc.n == 0) {
    arc = {sample, 1};
    return;
  }
  const double resid = sample - arc.mean;
  if (std::abs(resid) > _MP_OUTLIER_M) {
    arc = {sample, 1};
    return;
  }
  // The first samples of an arc only settle its mean: their residuals are mostly the mean's
  // own error.
  if (arc.n >= 3) {
    sum_sq += resid * resid;
    ++samples;
  }
  arc.mean += resid / (arc.n + 1);
  ++arc.n;
}

std::string _upper_letters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      continue;
    }
    // The Turkish lower-case letters outside ASCII, each upper-cased on its own: ç ğ ı ö ş ü.
    if (i + 1 < text.size()) {
      const std::string_view two = text.substr(i, 2);
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUpper = {{
          {"ç", "Ç"}, {"ğ", "Ğ"}, {"ı", "I"}, {"ö", "Ö"}, {"ş", "Ş"}, {"ü", "Ü"}}};
      const auto it = std::find_if(kUpper.begin(), kUpper.end(), [&](const auto& p) { return p.first == two; });
      if (it != kUpper.end()) {
        out += it->second;
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void _score_verdicts(RinexQuality& q) {
  using M = _Metric;
  const auto T = [&](std::string_view key, const TrParams& params = {}) { return text(q, key, params); };
  const std::optional<double> p05 = q.n_epochs > 0 ? std::optional<double>(q.p05_sats) : std::nullopt;
  const std::optional<double> mean = q.n_epochs > 0 ? std::optional<double>(q.mean_sats) : std::nullopt;
  const std::optional<double> duration = q.n_epochs > 0 ? std::optional<double>(q.duration_min) : std::nullopt;
  const std::optional<int> s_slip =
      q.n_epochs == 0 ? std::nullopt
      : q.total_slips == 0 ? std::optional<int>(2)
                           : _score_higher(q.obs_per_slip, SLIP_OBS_GOOD, SLIP_OBS_RISK);
  const std::optional<int> s_pdop = _score_lower(q.pdop_mean, PDOP_GOOD, PDOP_RISK);
  const std::optional<int> s_snr = _score_higher(q.snr_mean, SNR_GOOD, SNR_RISK);
  const std::optional<int> s_complete = _score_higher(q.completeness_pct, COMPLETE_GOOD, COMPLETE_RISK);
  const std::optional<int> s_mp = _score_lower(q.multipath_rms, MP_GOOD, MP_RISK);
  const std::optional<int> s_rtk_sats = _score_higher(p05, RTK_SATS_GOOD, RTK_SATS_RISK);
  const std::optional<int> s_ppk_sats = _score_higher(mean, PPK_SATS_GOOD, PPK_SATS_RISK);
  const std::optional<int> s_duration = _score_higher(duration, PPK_DURATION_GOOD, PPK_DURATION_RISK);
  const std::optional<int> s_freq = _score_higher(q.dual_freq_pct, DUAL_FREQ_GOOD, DUAL_FREQ_RISK);
  const std::optional<int> s_rtk_iv = _score_lower(q.interval_s, RTK_INTERVAL_GOOD, RTK_INTERVAL_RISK);
  const std::optional<int> s_ppk_iv = _score_lower(q.interval_s, PPK_INTERVAL_GOOD, PPK_INTERVAL_RISK);
  const bool too_short = q.n_epochs > 0 && q.duration_min < RINEX_MIN_JUDGE_MIN;

  const auto is0 = [](const std::optional<int>& s) { return s && *s == 0; };
  const auto below2 = [](const std::optional<int>& s) { return s && *s < 2; };
  const auto freq_reason = [&](std::vector<std::string>& r) {
    if (!s_freq) return;
    const std::string pct = f0(*q.dual_freq_pct);
    r.push_back(T(*s_freq == 2 ? "rq.freq_2" : *s_freq == 1 ? "rq.freq_1" : "rq.freq_0", {{"pct", pct}}));
  };
  const std::string too_short_reason =
      T("rq.too_short", {{"dur", T("rq.seconds", {{"s", f0(q.duration_min * 60.0)}})},
                         {"min", f0(RINEX_MIN_JUDGE_MIN)}});

  // RTK.
  {
    const std::array<M, 8> metrics = {M{3, s_rtk_sats}, M{3, s_pdop}, M{2, s_snr}, M{1, s_slip},
                                      M{1, s_complete}, M{1, s_mp},   M{3, s_freq}, M{2, s_rtk_iv}};
    const double ratio = _ratio(metrics);
    std::string_view verdict = _verdict_of_ratio(ratio);
    // A robust metric at its worst: the good ones cannot make the file "uygun".
    if ((is0(s_rtk_sats) || is0(s_pdop) || is0(s_snr) || is0(s_slip) || is0(s_freq) || is0(s_rtk_iv)) &&
        verdict == VERDICT_OK) {
      verdict = VERDICT_RISKY;
    }
    if (is0(s_rtk_sats) || (is0(s_pdop) && q.pdop_mean && *q.pdop_mean > RTK_PDOP_HARD)) verdict = VERDICT_BAD;
    if (too_short) verdict = VERDICT_SHORT;
    q.rtk_score = ratio;
    q.rtk_verdict = std::string(verdict);

    auto& r = q.rtk_reasons;
    r.clear();
    if (too_short) r.push_back(too_short_reason);
    if (s_rtk_sats) {
      const TrParams p = {{"weakest", f0(q.p05_sats)}, {"good", f0(RTK_SATS_GOOD)}, {"risk", f0(RTK_SATS_RISK)}};
      r.push_back(T(*s_rtk_sats == 2 ? "rq.rtk_sats_2" : *s_rtk_sats == 1 ? "rq.rtk_sats_1" : "rq.rtk_sats_0", p));
    }
    freq_reason(r);
    if (below2(s_rtk_iv)) r.push_back(T("rq.rtk_interval", {{"iv", f1(*q.interval_s)}}));
    if (s_pdop) {
      r.push_back(T(*s_pdop == 2 ? "rq.pdop_2" : *s_pdop == 1 ? "rq.pdop_1" : "rq.pdop_0", {{"pdop", f1(*q.pdop_mean)}}));
    } else if (!q.nav_available) {
      r.push_back(T("rq.pdop_no_nav"));
    }
    if (s_snr) {
      r.push_back(T(*s_snr == 2 ? "rq.rtk_snr_2" : *s_snr == 1 ? "rq.rtk_snr_1" : "rq.rtk_snr_0", {{"snr", f0(*q.snr_mean)}}));
    } else {
      r.push_back(T("rq.snr_none"));
    }
    if (below2(s_slip)) r.push_back(T("rq.rtk_slips", {{"spm", f1(q.slips_per_min)}}));
    if (below2(s_mp)) r.push_back(T("rq.rtk_mp", {{"mp", f2(*q.multipath_rms)}}));
  }

  // PPK.
  {
    const std::array<M, 9> metrics = {M{2, s_ppk_sats}, M{1, s_pdop}, M{2, s_snr},      M{2, s_slip}, M{2, s_complete},
                                      M{1, s_mp},       M{3, s_duration}, M{2, s_freq}, M{2, s_ppk_iv}};
    const double ratio = _ratio(metrics);
    std::string_view verdict = _verdict_of_ratio(ratio);
    if ((is0(s_ppk_sats) || is0(s_snr) || is0(s_slip) || is0(s_complete) || is0(s_duration) || is0(s_freq) ||
         is0(s_ppk_iv)) &&
        verdict == VERDICT_OK) {
      verdict = VERDICT_RISKY;
    }
    if ((duration && *duration < PPK_DURATION_HARD_MIN) ||
        (q.completeness_pct && *q.completeness_pct < PPK_COMPLETE_HARD_PCT)) {
      verdict = VERDICT_BAD;
    }
    if (too_short) verdict = VERDICT_SHORT;
    q.ppk_score = ratio;
    q.ppk_verdict = std::string(verdict);

    auto& r = q.ppk_reasons;
    r.clear();
    if (too_short) r.push_back(too_short_reason);
    if (s_ppk_sats) {
      const std::string v = f0(q.mean_sats);
      if (q.mean_sats >= PPK_SATS_EXCELLENT) {
        std::string names;
        for (char c : q.systems_present) names += (names.empty() ? "" : "+") + std::string(sys_name(c));
        r.push_back(T("rq.ppk_sats_excellent", {{"mean", v}, {"names", names}}));
      } else {
        r.push_back(T(*s_ppk_sats == 2 ? "rq.ppk_sats_2" : *s_ppk_sats == 1 ? "rq.ppk_sats_1" : "rq.ppk_sats_0",
                      {{"mean", v}, {"good", f0(PPK_SATS_GOOD)}}));
      }
    }
    freq_reason(r);
    if (below2(s_ppk_iv)) r.push_back(T("rq.ppk_interval", {{"iv", f1(*q.interval_s)}}));
    if (s_duration && !too_short) {
      r.push_back(T(*s_duration == 2 ? "rq.duration_2" : *s_duration == 1 ? "rq.duration_1" : "rq.duration_0",
                    {{"dur", f1(q.duration_min)}}));
    }
    if (below2(s_complete)) r.push_back(T("rq.ppk_complete", {{"pct", f1(*q.completeness_pct)}}));
    if (below2(s_slip)) r.push_back(T("rq.ppk_slips", {{"spm", f1(q.slips_per_min)}}));
    if (below2(s_snr)) r.push_back(T("rq.ppk_snr", {{"snr", f0(*q.snr_mean)}}));
    if (below2(s_mp)) r.push_back(T("rq.ppk_mp", {{"mp", f2(*q.multipath_rms)}}));
  }
}

}  // namespace detail

std::string_view verdict_key(std::string_view verdict) {
  if (verdict == VERDICT_OK) return "rq.verdict_ok";
  if (verdict == VERDICT_RISKY) return "rq.verdict_risky";
  if (verdict == VERDICT_SHORT) return "rq.verdict_short";
  return "rq.verdict_bad";
}

RinexQuality analyze_rinex(const fs::path& obs_path, const std::vector<fs::path>& nav_paths,
                           std::string_view systems, double mask_deg, std::string_view lang) {
  RinexQuality q;
  q.lang = lang == "tr" ? "tr" : "en";
  q.obs_path = obs_path;
  q.nav_paths = nav_paths;
  Diagnostics& d = q.diagnostics;
  for (char c : detail::_SYS_ORDER) d.nsat_by_sys[c];

  // 1. Navigation.
  NavData nav;
  if (!nav_paths.empty()) {
    nav = read_nav_files(nav_paths);
    q.nav_available = !nav.kepler.empty() || !nav.glonass.empty();
    if (!q.nav_available) q.warnings.push_back(text(q, "rq.warn_nav"));
  }
  const std::map<SatId, int> nav_channels = q.nav_available ? nav.glonass_fcn_map() : std::map<SatId, int>{};

  // 2. The observation file (throws when unusable).
  ObsReader reader(obs_path);
  const RinexHeader& header = reader.header();
  q.marker_name = header.marker_name;
  q.receiver_type = header.receiver_type;
  q.antenna_type = header.antenna_type;
  std::optional<Vec3> start = header.approx_xyz;
  const double mask = mask_deg * DEG2RAD;

  std::array<bool, 256> selected{};
  for (char c : systems) selected[static_cast<unsigned char>(c)] = true;

  // 3. The pass.
  std::vector<SatStat> stats;  // in order of first sight; moved into the id map at the end
  std::vector<SatTrack> tracks;
  std::unordered_map<SatId, std::size_t> stat_of;
  std::unordered_set<SatId> unused_seen;  // satellites of systems not assessed
  std::vector<double> steps_kept;
  std::vector<double> rel_s;  // seconds since the first epoch, one per epoch
  std::array<std::vector<int>, 7> by_sys;
  std::vector<double> epoch_snr;  // SNR of each satellite of the current epoch (0: none/unselected)
  double mp_sum_sq = 0.0;
  long long sat_epochs_phase = 0, sat_epochs_dual = 0;  // satellite-epochs with a phase / with phases on two bands
  double t0 = 0.0, prev = 0.0;
  std::optional<double> last_dop, last_sky;

  for (const EpochObs& e : reader.epochs()) {
    const double ts = e.time.total_seconds();
    if (q.n_epochs == 0) {
      t0 = ts;
      q.time_first = e.time;
    } else {
      const double step = ts - prev;
      if (steps_kept.size() < static_cast<std::size_t>(detail::_MAX_DT_SAMPLES) && step > 0.0) {
        steps_kept.push_back(step);
      }
    }
    prev = ts;
    q.time_last = e.time;
    ++q.n_epochs;
    const double rel = ts - t0;
    const double minutes = rel / 60.0;
    rel_s.push_back(rel);

    int total = 0;
    std::array<int, 7> count{};
    double snr_sum = 0.0, snr_min = std::numeric_limits<double>::infinity();
    int snr_n = 0;
    epoch_snr.assign(e.sats.size(), 0.0);
    for (std::size_t k = 0; k < e.sats.size(); ++k) {
      const SatObs& so = e.sats[k];
      const char sys = so.sat.sys;
      if (!selected[static_cast<unsigned char>(sys)]) {
        if (unused_seen.insert(so.sat).second) ++d.unused_sats[sys];
        continue;
      }
      const auto obs = e.obs_of(so);
      ++total;
      if (const int si = detail::_sys_index(sys); si >= 0) ++count[static_cast<std::size_t>(si)];

      auto [it, fresh] = stat_of.try_emplace(so.sat, stats.size());
      if (fresh) {
        stats.emplace_back();
        stats.back().sat = so.sat.to_string();
        SatTrack track;
        if (sys == 'R') {
          if (const auto ch = nav_channels.find(so.sat); ch != nav_channels.end()) {
            track.glo_channel = ch->second;
          } else if (const auto hc = header.glonass_fcn.find(stats.back().sat); hc != header.glonass_fcn.end()) {
            track.glo_channel = hc->second;
          } else {
            track.channel_known = false;
          }
        }
        tracks.push_back(track);
      }
      SatStat& st = stats[it->second];
      SatTrack& tr = tracks[it->second];
      ++st.epochs;
      {
        unsigned bands = 0;  // bit per band digit with a carrier phase
        for (const CodedObs& o : obs) {
          const char band = o.code.band();
          if (o.code.type() == 'L' && band >= '0' && band <= '9' && std::isfinite(o.value) && o.value != 0.0) {
            bands |= 1u << (band - '0');
          }
        }
        if (bands) ++sat_epochs_phase;
        if (bands & (bands - 1)) ++sat_epochs_dual;
      }
      const double snr = detail::_snr_of(obs);
      if (snr > 0.0) {
        st.snr_sum += snr;
        ++st.snr_n;
        snr_sum += snr;
        ++snr_n;
        snr_min = std::min(snr_min, snr);
        epoch_snr[k] = snr;
        if (rel - tr.last_snr_sample_s >= kSnrTrackStepS - 1e-6) {
          tr.last_snr_sample_s = rel;
          st.track.push_back({minutes, snr});
        }
      }
      // One slip per satellite and epoch, however many observables carry the flag; a slip
      // ends the multipath arc (the ambiguity changed).
      if (std::any_of(obs.begin(), obs.end(), [](const CodedObs& o) { return (o.lli & 1) != 0; })) {
        ++st.slips;
        ++q.total_slips;
        d.slip_t.push_back(minutes);
        tr.arc = {};
      } else if (!tr.channel_known) {
        // No sample: see SatTrack.
      } else if (const auto mp = detail::_try_multipath(sys, obs, tr.glo_channel)) {
        detail::_feed_arc(tr.arc, *mp, mp_sum_sq, q.mp_samples);
      }
    }

    d.t_rel.push_back(minutes);
    d.nsat_total.push_back(total);
    for (std::size_t i = 0; i < by_sys.size(); ++i) by_sys[i].push_back(count[i]);
    d.snr_mean.push_back(snr_n > 0 ? snr_sum / snr_n : 0.0);
    d.snr_min.push_back(snr_n > 0 ? snr_min : 0.0);

    if (!q.nav_available) continue;
    // DOP: one SPP attempt per 30 s of data; a valid solution is the next starting position.
    if (!last_dop || ts - *last_dop >= detail::_DOP_SAMPLE_INTERVAL_S) {
      last_dop = ts;
      const SppSolution sol = solve_spp(e, nav, start, mask, systems);
      if (sol.valid) {
        start = sol.position;
        q.dop_t.push_back(minutes);
        q.pdop_series.push_back(sol.pdop);
        q.hdop_series.push_back(sol.hdop);
        q.vdop_series.push_back(sol.vdop);
      }
    }
    // Sky samples: every satellite with a pseudorange, no elevation mask.
    if (start && (!last_sky || ts - *last_sky >= detail::_SKY_SAMPLE_INTERVAL_S)) {
      last_sky = ts;
      for (std::size_t k = 0; k < e.sats.size(); ++k) {
        const SatObs& so = e.sats[k];
        if (!selected[static_cast<unsigned char>(so.sat.sys)]) continue;
        const auto obs = e.obs_of(so);
        const auto code = select_code(so.sat.sys, obs);
        if (!code) continue;
        const auto pr = std::find_if(obs.begin(), obs.end(), [&](const CodedObs& o) { return o.code == *code; });
        if (pr == obs.end()) continue;
        const auto state = transmit_state(nav, so.sat, e.time, pr->value);
        if (!state) continue;
        const ElevAz ea = elevation_azimuth(*start, state->pos);
        const double el = ea.elevation * RAD2DEG;
        if (!(el > 0.0) || !std::isfinite(ea.azimuth)) continue;
        SatStat& st = stats[stat_of.at(so.sat)];
        st.el_max = std::max(st.el_max, el);
        double az = std::fmod(ea.azimuth * RAD2DEG, 360.0);
        if (az < 0.0) az += 360.0;
        st.samples.push_back({el, az, epoch_snr[k]});
      }
    }
  }
  if (reader.skipped_epochs() > 0) {
    logger("rinex_quality")->info("{}: {} unreadable epochs skipped", obs_path.filename().string(),
                                  reader.skipped_epochs());
  }
  // A damaged tail or a cut compressed file: the figures describe the readable part, and the
  // report's notes say what was left out (in the check's own language, like its other notes).
  if (const auto damage = reader.warnings(); !damage.empty()) {
    const Translator turkish("tr");
    for (const InputWarning& w : damage) {
      logger("rinex_quality")->warn("{}", w.message);
      q.warnings.push_back(turkish.tr(w.key, to_params(w.params)));
    }
  }

  // Per-satellite statistics into the id map; the overall mean SNR.
  {
    double sum = 0.0;
    long long cnt = 0;
    long long sat_epochs = 0;
    for (auto& st : stats) {
      sat_epochs += st.epochs;
      if (st.snr_n > 0) {
        sum += st.snr_sum;
        cnt += st.snr_n;
      }
      std::string id = st.sat;
      d.sats.insert_or_assign(std::move(id), std::move(st));
    }
    d.mean_snr_overall = cnt > 0 ? sum / static_cast<double>(cnt) : 0.0;
    if (q.total_slips > 0) q.obs_per_slip = static_cast<double>(sat_epochs) / q.total_slips;
  }
  d.total_slips = q.total_slips;
  for (std::size_t i = 0; i < by_sys.size(); ++i) {
    const char c = detail::_SYS_ORDER[i];
    const auto& v = by_sys[i];
    if (std::any_of(v.begin(), v.end(), [](int x) { return x != 0; })) {
      d.used_systems.push_back(c);
      double s = 0.0;
      for (int x : v) s += x;
      q.sats_by_sys_mean[c] = s / static_cast<double>(v.size());
    }
    d.nsat_by_sys[c] = std::move(by_sys[i]);
  }
  q.systems_present = d.used_systems;
  q.distinct_sats = static_cast<int>(d.sats.size());

  // 4. Nothing to judge.
  if (q.n_epochs == 0) {
    q.warnings.push_back(text(q, "rq.warn_no_epoch"));
    q.rtk_verdict = std::string(VERDICT_BAD);
    q.ppk_verdict = std::string(VERDICT_BAD);
    q.rtk_reasons = {text(q, "rq.no_observation")};
    q.ppk_reasons = {text(q, "rq.no_observation")};
    return q;
  }

  // 5. Duration, interval, gaps, completeness.
  q.duration_min = std::max(0.0, rel_s.back() / 60.0);
  d.duration_min = q.duration_min;
  if (header.interval && *header.interval > 0.0) {
    q.interval_s = *header.interval;
  } else if (!steps_kept.empty()) {
    q.interval_s = detail::_median_of(steps_kept);
  }
  if (q.interval_s && *q.interval_s > 0.0) {
    const double interval = *q.interval_s;
    const double gap_limit = 1.5 * interval + 0.05;
    double longest = 0.0;
    for (std::size_t i = 1; i < rel_s.size(); ++i) {
      const double step = rel_s[i] - rel_s[i - 1];
      if (step > gap_limit) ++q.gap_count;
      longest = std::max(longest, step);
    }
    q.max_gap_s = longest;
    // nearbyint rounds a half to the even neighbour in the default rounding mode.
    const double expected = std::nearbyint(rel_s.back() / interval) + 1.0;
    // Epochs out of time order can give a span below zero, and a garbled time a span no
    // count can hold: no meaningful share then.
    if (expected > 0.0 && expected < 1e15) {
      q.expected_epochs = static_cast<long long>(expected);
      q.completeness_pct = 100.0 * q.n_epochs / expected;
    }
  } else {
    q.interval_s.reset();
    q.warnings.push_back(text(q, "rq.warn_no_interval"));
  }
  d.interval_s = q.interval_s;
  d.track_step_min = std::max(kSnrTrackStepS, q.interval_s.value_or(0.0)) / 60.0;
  d.gap_count = q.gap_count;
  d.max_gap_s = q.max_gap_s;
  d.completeness_pct = q.completeness_pct;
  rel_s = {};

  // 6. Satellite counts: the 5th percentile interpolates between the sorted counts, read from
  // a histogram (counts are small integers).
  {
    const auto& n = d.nsat_total;
    std::vector<long long> hist;
    double sum = 0.0;
    for (int c : n) {
      const auto k = static_cast<std::size_t>(std::max(c, 0));
      if (hist.size() <= k) hist.resize(k + 1, 0);
      ++hist[k];
      sum += c;
    }
    q.mean_sats = sum / static_cast<double>(n.size());
    q.min_sats = *std::min_element(n.begin(), n.end());
    const auto value_at = [&](long long rank) {
      long long seen = 0;
      for (std::size_t k = 0; k < hist.size(); ++k) {
        seen += hist[k];
        if (seen > rank) return static_cast<double>(k);
      }
      return static_cast<double>(hist.size() - 1);
    };
    const double pos = 0.05 * static_cast<double>(n.size() - 1);
    const auto lo = static_cast<long long>(std::floor(pos));
    const double frac = pos - static_cast<double>(lo);
    const double a = value_at(lo);
    const double b = frac > 0.0 ? value_at(lo + 1) : a;
    q.p05_sats = a + frac * (b - a);
  }

  // 7. SNR.
  {
    std::vector<double> means;
    double min_of_minima = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < d.snr_mean.size(); ++i) {
      if (d.snr_mean[i] > 0.0) means.push_back(d.snr_mean[i]);
      if (d.snr_min[i] > 0.0) min_of_minima = std::min(min_of_minima, d.snr_min[i]);
    }
    if (!means.empty()) {
      q.snr_available = true;
      double s = 0.0;
      for (double v : means) s += v;
      q.snr_mean = s / static_cast<double>(means.size());
      q.snr_median = detail::_median_of(means);
      q.snr_min = min_of_minima;
    } else {
      q.warnings.push_back(text(q, "rq.warn_no_snr"));
    }
  }

  // 8. DOP.
  q.dop_samples = static_cast<int>(q.pdop_series.size());
  if (q.dop_samples > 0) {
    const auto mean = [](const std::vector<double>& v) {
      double s = 0.0;
      for (double x : v) s += x;
      return s / static_cast<double>(v.size());
    };
    q.pdop_mean = mean(q.pdop_series);
    q.hdop_mean = mean(q.hdop_series);
    q.vdop_mean = mean(q.vdop_series);
    q.pdop_max = *std::max_element(q.pdop_series.begin(), q.pdop_series.end());
  } else if (q.nav_available) {
    q.warnings.push_back(text(q, "rq.warn_no_dop"));
  }

  // Frequencies: the share of satellite-epochs with carrier phase on two or more bands.
  if (sat_epochs_phase > 0) {
    q.dual_freq_pct = 100.0 * static_cast<double>(sat_epochs_dual) / static_cast<double>(sat_epochs_phase);
  }
  {
    const auto unknown = std::count_if(tracks.begin(), tracks.end(), [](const SatTrack& t) { return !t.channel_known; });
    if (unknown > 0) q.warnings.push_back(text(q, "rq.warn_glonass_mp", {{"n", static_cast<long long>(unknown)}}));
  }

  if (!d.unused_sats.empty()) {
    std::string list;
    for (const auto& [letter, n] : d.unused_sats) {
      const auto name = sys_name(letter);
      list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", name.empty() ? std::string(1, letter) : std::string(name), n);
    }
    q.warnings.push_back(text(q, "rq.warn_unused_systems", {{"list", list}}));
  }

  // 9. Slips.
  q.slips_per_min = q.duration_min > 0.0 ? q.total_slips / q.duration_min : 0.0;
  if (q.total_slips == 0 && q.n_epochs > kNoSlipWarnEpochs) q.warnings.push_back(text(q, "rq.warn_no_slips"));

  // 10. Multipath.
  if (q.mp_samples >= detail::_MP_MIN_SAMPLES) q.multipath_rms = std::sqrt(mp_sum_sq / q.mp_samples);

  // 11. Verdicts.
  detail::_score_verdicts(q);
  return q;
}

fs::path default_rinex_report_path(const fs::path& obs_path) {
  fs::path out = obs_path.parent_path() / obs_path.stem();
  out += std::string(RINEX_REPORT_SUFFIX);
  return out;
}

std::vector<fs::path> sibling_nav_files(const fs::path& obs_path) {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path folder = obs_path.has_parent_path() ? obs_path.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    const fs::path& p = it->path();
    if (fs::equivalent(p, obs_path, fec)) continue;
    // Navigation files arrive compressed too ("brdc2420.18n.gz"): the name inside counts.
    std::string ext = fs::path(strip_compression_suffix(p.filename().string())).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool rinex2_nav = ext.size() == 4 && std::string_view("npgleh").find(ext[3]) != std::string_view::npos;
    if (ext == ".nav" || ext == ".rnx" || rinex2_nav) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace trv
