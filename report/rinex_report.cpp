// The report half of the RINEX quality check: one self-contained HTML page in the processing
// report's stylesheet, drawn with the same chart functions. Every text comes from the catalogue in
// the report's language; data texts (file names, header fields, reasons) pass through _esc.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#include "core/error.h"
#include "core/log.h"
#include "report/charts.h"
#include "report/report.h"
#include "report/rinex_quality.h"

namespace trv {
namespace fs = std::filesystem;

namespace {

using detail::_esc;

// The public site of NOAA's Space Weather Prediction Center, quoted in the Kp tip.
constexpr std::string_view kSpaceWeatherUrl = "https://www.swpc.noaa.gov/";

// Appends to `s` in place, so the page is built in one growing string instead of many temporaries.
// The format string must be a literal that matches its arguments, and a literal brace in it has to
// be doubled. Text that holds braces of its own, such as the stylesheet, is therefore passed as an
// argument and not as part of the format.
template <class... T>
void put(std::string& s, fmt::format_string<T...> f, T&&... args) {
  fmt::format_to(std::back_inserter(s), f, std::forward<T>(args)...);
}

// A number fit for a label: non-finite values show as 0.
double fin(double v) { return std::isfinite(v) ? v : 0.0; }

// Local wall-clock time as "YYYY-MM-DD HH:MM". The footer takes its year from the first four
// characters, so the year has to stay in front.
std::string local_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  // The two platform calls take their arguments in opposite order: result first here, time first
  // in the other branch.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// 12345 -> "12.345".
std::string thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A dot goes before a digit when the digits left, that one included, are a multiple of three.
    // For 12345 this holds at i = 2, with 3 left. The test on i keeps 123 from becoming ".123".
    if (i > 0 && (n - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return v < 0 ? "-" + out : out;
}

// Compares the language-free verdict identifier, not the translated text, so the colour is the
// same in both languages. The last colour serves "uygun değil" and also any text that matches none
// of the constants.
std::string_view verdict_color(std::string_view verdict) {
  if (verdict == VERDICT_OK) return detail::_COLORS[0];
  if (verdict == VERDICT_RISKY) return detail::_COLORS[1];
  if (verdict == VERDICT_SHORT) return detail::_COLORS[3];
  return detail::_COLORS[2];
}

// Catalogue text for HTML.
std::string T(const Translator& tr, std::string_view key, const TrParams& params = {}) {
  // The result goes into the page as it is. Text that passes through _esc later, such as card
  // titles and comment notes, is fetched with tr.tr instead, so that it is not converted twice.
  return detail::_html_text(tr.tr(key, params));
}

// Inserts both texts unescaped: callers hand over numbers or text already made fit for HTML.
std::string kpi_box(std::string_view value, std::string_view label) {
  return fmt::format(R"(<div class="box"><div class="v">{}</div><div class="l">{}</div></div>)", value, label);
}

// Zero, negative and NaN values become absent, since a mean SNR of 0 is no measurement. The length
// is kept, so that element i still belongs to time i of the chart.
std::vector<std::optional<double>> positive_only(const std::vector<double>& v) {
  std::vector<std::optional<double>> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(x > 0 ? std::optional<double>(x) : std::nullopt);
  return out;
}

// Every `stride`-th element, from the first.
template <class T>
std::vector<T> every(const std::vector<T>& v, std::size_t stride) {
  // A stride of 0 or 1 returns the whole series, which also keeps the loop below from standing
  // still on a zero step.
  if (stride <= 1) return v;
  std::vector<T> out;
  // Enough room for the elements kept: 10 elements with stride 3 keep 0, 3, 6 and 9, which is 10 /
  // 3 + 1 = 4.
  out.reserve(v.size() / stride + 1);
  for (std::size_t i = 0; i < v.size(); i += stride) out.push_back(v[i]);
  return out;
}

// The diagnostics as charted: above 2500 epochs the time, count and SNR series keep every
// (epochs / 2500)-th element; satellite statistics and totals stay whole.
Diagnostics chart_data(const Diagnostics& d) {
  const std::size_t n = d.t_rel.size();
  const auto limit = static_cast<std::size_t>(detail::_MAX_CHART_POINTS);
  // Whole-number division, so the limit is approximate: 6000 epochs give stride 2 and 3000 points,
  // while 4999 still give stride 1 and are all drawn.
  const std::size_t stride = n > limit ? n / limit : 1;
  Diagnostics c;
  // Time, counts and SNR must share one stride, otherwise a value would be drawn at another
  // epoch's time.
  c.t_rel = every(d.t_rel, stride);
  c.nsat_total = every(d.nsat_total, stride);
  for (const auto& [letter, v] : d.nsat_by_sys) c.nsat_by_sys[letter] = every(v, stride);
  c.snr_mean = every(d.snr_mean, stride);
  c.snr_min = every(d.snr_min, stride);
  c.sats = d.sats;
  c.used_systems = d.used_systems;
  c.mean_snr_overall = d.mean_snr_overall;
  c.duration_min = d.duration_min;
  // Each SNR sample of the heat map stands for this long; without it the samples would be
  // drawn one column wide, with empty columns between them.
  c.track_step_min = d.track_step_min;
  c.interval_s = d.interval_s;
  return c;
}

// Changes only the bytes a to z, so the multi-byte letters of UTF-8 text pass through unbroken.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Title and reasons arrive as plain text and are escaped here. `score` is a ratio from 0 to 1 and
// is shown as a percentage, 0.8 as 80; a non-finite one shows as 0.
std::string verdict_card(const Translator& tr, std::string_view title, std::string_view verdict, double score,
                         const std::vector<std::string>& reasons) {
  const std::string_view color = verdict_color(verdict);
  std::string s;
  put(s, R"(<div class="card" style="border-top:5px solid {}"><h3>{}</h3>)", color, _esc(title));
  const std::string shown = tr.tr(verdict_key(verdict));
  // Turkish goes through its own upper-casing because its letters lie partly outside ASCII. Upper
  // case comes before escaping: the other way round, an entity such as &amp; would have its name
  // changed as well.
  put(s,
      R"(<div style="color:{};font-size:23px;font-weight:800">{} <span class="muted" style="font-size:12px">({})</span></div>)",
      color, _esc(tr.language() == "tr" ? detail::_upper_letters(shown) : upper_ascii(shown)),
      T(tr, "rq.score", {{"pct", fmt::format("{:.0f}", fin(score * 100.0))}}));
  s += R"(<ul style="font-size:12.5px;line-height:1.7;padding-left:18px">)";
  // A verdict without reasons still gets one list entry, so the card does not end in an empty
  // list.
  if (reasons.empty()) {
    put(s, "<li>{}</li>", T(tr, "rq.no_data_reason"));
  } else {
    for (const auto& r : reasons) put(s, "<li>{}</li>", _esc(r));
  }
  s += "</ul></div>";
  return s;
}

// Returns plain text that the caller escapes. The Kp and pre-check notes are added without a
// condition, so the list is not empty even for a file without epochs.
std::vector<std::string> comment_notes(const RinexQuality& q, const Translator& tr) {
  std::vector<std::string> notes;
  if (q.n_epochs > 0 && q.mean_sats >= PPK_SATS_EXCELLENT) {
    notes.push_back(tr.tr("rq.note_excellent", {{"n", fmt::format("{:.0f}", fin(q.mean_sats))}}));
  }
  // The weakest constellation, the first of equals in the report order.
  std::optional<std::pair<char, double>> weakest;
  // Walks the report order rather than the map's letter order, and the strict comparison keeps the
  // earlier of two equals: of means 9.2, 2.4 and 2.4, the first 2.4 wins. Constellations without
  // an entry in the map are skipped, so one that was not seen is not reported as weak.
  for (char c : detail::_SYS_ORDER) {
    const auto it = q.sats_by_sys_mean.find(c);
    if (it == q.sats_by_sys_mean.end()) continue;
    if (!weakest || it->second < weakest->second) weakest = {c, it->second};
  }
  if (weakest && weakest->second < 3.0) {
    notes.push_back(tr.tr("rq.note_weak_system", {{"name", std::string(sys_name(weakest->first))},
                                                  {"n", fmt::format("{:.1f}", fin(weakest->second))}}));
  }
  // Exactly 5 minutes gives no note. The limit is a literal of its own, so a change to the PPK
  // duration thresholds does not move it.
  if (q.duration_min < 5.0) {
    notes.push_back(tr.tr("rq.note_short", {{"dur", fmt::format("{:.1f}", fin(q.duration_min))}}));
  }
  if (!q.nav_available) notes.push_back(tr.tr("rq.note_no_nav"));
  notes.push_back(tr.tr("rq.note_kp", {{"url", std::string(kSpaceWeatherUrl)}, {"kp", KP_STORM_THRESHOLD}}));
  notes.push_back(tr.tr("rq.note_precheck"));
  // The "too short" verdict also differs from VERDICT_OK, so a recording that was not judged gets
  // this note too.
  if (q.rtk_verdict != VERDICT_OK || q.ppk_verdict != VERDICT_OK) notes.push_back(tr.tr("rq.note_postpone"));
  return notes;
}

// Already escapes non-empty text, so the result must not go through _esc again.
std::string or_dash(std::string_view text) { return text.empty() ? std::string("—") : _esc(text); }

}  // namespace

// Builds the page from top to bottom in one string. Charts come back as empty strings when there
// is nothing to draw, and the section then shows a note or is left out.
std::string render_rinex_report(const RinexQuality& q, std::string_view lang, std::string_view title,
                                std::optional<std::string> now_text) {
  using namespace detail;
  // Thinned copy for the charts only; the satellite table below reads the full diagnostics from
  // `q`.
  const Diagnostics c = chart_data(q.diagnostics);
  const std::string file_name = q.obs_path.filename().string();
  // A caller that passes `now_text` gets output that does not depend on the clock. The value is
  // kept because the footer needs its year.
  const std::string generated = now_text ? *now_text : local_now_text();
  const std::string logo = _logo_data_uri();
  const Translator tr(lang == "tr" ? "tr" : "en");
  const std::string title_text = title.empty() ? tr.tr("rq.title") : std::string(title);
  const ChartWords words = _chart_words(tr);

  std::string s;
  // Room reserved ahead to spare repeated regrowth; it is not a limit on the page size.
  s.reserve(256 * 1024);
  put(s, "<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n", _esc(lang));
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  put(s, "<title>{} — {}</title>\n<style>\n{}</style>\n</head>\n<body>\n", _esc(title_text), _esc(file_name), _CSS);

  // Header.
  s += "<div class=\"wrap\">\n<header>";
  if (!logo.empty()) put(s, R"(<img class="logo" src="{}" width="46" height="46" alt="">)", logo);
  put(s, "<h1><small>VELMORA · TREVANA</small>{}</h1>", _esc(title_text));
  put(s,
      R"(<div style="margin-left:auto;text-align:right;font-size:12.5px;opacity:.95">{}: <b>{}</b><br>)"
      R"({}: {}</div>)",
      T(tr, "rq.file"), _esc(file_name), T(tr, "rq.generated"), _esc(generated));
  s += "</header>\n";

  // Verdicts.
  put(s, "<h2>{}</h2>\n<div class=\"grid2\">", T(tr, "rq.verdicts"));
  s += verdict_card(tr, tr.tr("rq.rtk_card"), q.rtk_verdict, q.rtk_score, q.rtk_reasons);
  s += verdict_card(tr, tr.tr("rq.ppk_card"), q.ppk_verdict, q.ppk_score, q.ppk_reasons);
  s += "</div>\n";

  // Overview.
  put(s, "<h2>{}</h2>\n<div class=\"kpi\">", T(tr, "rq.overview"));
  s += kpi_box(_fmt_dur(q.duration_min, &tr), T(tr, "rq.kpi_duration"));
  s += kpi_box(q.interval_s ? T(tr, "rq.seconds", {{"s", fmt::format("{:.1f}", fin(*q.interval_s))}}) : std::string("—"),
               T(tr, "rq.kpi_interval"));
  s += kpi_box(thousands(q.n_epochs), T(tr, "rq.kpi_epochs"));
  s += kpi_box(q.completeness_pct ? fmt::format("{:.1f}%", fin(*q.completeness_pct)) : std::string("—"),
               T(tr, "rq.kpi_complete"));
  s += kpi_box(fmt::format("{:.0f}", fin(q.mean_sats)), T(tr, "rq.kpi_mean_sats"));
  s += kpi_box(std::to_string(q.distinct_sats), T(tr, "rq.kpi_distinct"));
  s += kpi_box(fmt::format("{:.0f}", fin(q.p05_sats)), T(tr, "rq.kpi_p05"));
  s += kpi_box(q.snr_mean ? fmt::format("{:.0f} dB-Hz", fin(*q.snr_mean)) : T(tr, "rep.no_snr_short"), T(tr, "rq.kpi_snr"));
  s += kpi_box(q.pdop_mean ? fmt::format("{:.1f}", fin(*q.pdop_mean)) : std::string("—"), T(tr, "rq.kpi_pdop"));
  // An absent value here means that no slip was counted, so the box says so instead of showing the
  // dash used for figures that were not measured.
  s += kpi_box(q.obs_per_slip ? fmt::format("{:.0f}", fin(*q.obs_per_slip)) : T(tr, "rq.kpi_no_slip"),
               T(tr, "rq.kpi_obs_slip"));
  s += kpi_box(q.multipath_rms ? fmt::format("{:.2f} m", fin(*q.multipath_rms)) : std::string("—"), T(tr, "rq.kpi_mp"));
  s += kpi_box(q.dual_freq_pct ? fmt::format("{:.0f}%", fin(*q.dual_freq_pct)) : std::string("—"), T(tr, "rq.kpi_freq"));
  s += "</div>\n";
  put(s, "<div class=\"card\"><div class=\"note\" style=\"margin-top:0\">{}</div></div>\n", T(tr, "rq.sats_note"));
  {
    std::string systems;
    for (char letter : q.systems_present) {
      if (!systems.empty()) systems += " + ";
      systems += _esc(sys_name(letter));
    }
    put(s,
        "<div class=\"card\" style=\"font-size:13px\">{}: <b>{}</b> · {}: {} · {}: {} · {}: {}</div>\n",
        T(tr, "rq.station"), or_dash(q.marker_name), T(tr, "rq.receiver"), or_dash(q.receiver_type), T(tr, "rq.antenna"),
        or_dash(q.antenna_type), T(tr, "rq.systems"),
        systems.empty() ? std::string("—") : systems);
  }

  // Satellite count over time.
  put(s, "<h2>{}</h2>\n<div class=\"card\">", T(tr, "rq.sat_count"));
  {
    // Without epochs the chart function is not called, and an empty result from it leads to the
    // same note.
    const std::string chart = c.t_rel.empty() ? std::string{} : _area_stack(c, q.systems_present, 900, 170, words);
    s += chart.empty() ? "<div class=\"note\">" + T(tr, "rq.no_epoch_chart") + "</div>" : chart;
  }
  s += "</div>\n";

  // SNR and DOP.
  put(s, "<div class=\"grid2\"><div class=\"card\"><h3>{}</h3>", T(tr, "rq.snr_time"));
  {
    std::string chart;
    if (q.snr_available) {
      const std::vector<LineSeries> snr = {{positive_only(c.snr_mean), "#0d9488", tr.tr("rq.snr_mean_legend")},
                                           {positive_only(c.snr_min), "#f59e0b", "min"}};
      chart = _line_chart(c.t_rel, snr, 900, 170, 0.0, std::nullopt, words.minutes);
    }
    s += chart.empty() ? "<div class=\"note\">" + T(tr, "rq.no_snr_chart") + "</div>" : chart;
  }
  put(s, "</div><div class=\"card\"><h3>{}</h3>", T(tr, "rq.dop_time"));
  {
    std::string chart;
    // The DOP series are drawn unthinned from `q`: with at most one sample per 30 s, ten hours
    // give about 1200 points at most.
    if (q.dop_samples > 0) {
      const std::vector<LineSeries> dop = {LineSeries::of(q.pdop_series, "#7c3aed", "PDOP"),
                                           LineSeries::of(q.hdop_series, "#2563eb", "HDOP"),
                                           LineSeries::of(q.vdop_series, "#dc2626", "VDOP")};
      chart = _line_chart(q.dop_t, dop, 900, 170, 0.0, std::nullopt, words.minutes);
    }
    s += chart.empty() ? "<div class=\"note\">" + T(tr, "rq.no_dop_chart") + "</div>" : chart;
  }
  s += "</div></div>\n";

  // Heat map.
  if (q.snr_available) {
    const std::string heat = _snr_heatmap(c, 900, 64, words);
    // An empty heat map drops the whole card, heading included, with no note in its place.
    if (!heat.empty()) put(s, "<div class=\"card pad0\"><h3>{}</h3>{}</div>\n", T(tr, "rq.heatmap"), heat);
  }

  // Sky plot and satellite table.
  // Side by side with a sky plot; without one its note stands on a row of its own above the
  // table, instead of an all but empty card beside it.
  const std::string sky = _skyplot(c, 380, words);
  // The two-column wrapper is opened only when there is a sky plot; the closing tags after the
  // table repeat this test and must stay in step with it.
  put(s, "{}<div class=\"card\"><h3>{}</h3>", sky.empty() ? "" : "<div class=\"grid2\">", T(tr, "rq.skyplot"));
  if (sky.empty()) {
    put(s, "<div class=\"note\">{}</div>", T(tr, "rq.no_sky"));
  } else {
    put(s, "<div style=\"text-align:center\">{}</div>", sky);
  }
  put(s,
      "</div><div class=\"card\"><h3>{}</h3><div class=\"tablewrap\"><table><thead><tr><th>PRN</th>"
      "<th>{}</th><th>{}</th><th>{}</th><th>{}</th><th>{}</th></tr></thead><tbody>",
      T(tr, "rq.sat_table"), T(tr, "rq.col_system"), T(tr, "rq.col_epochs"), T(tr, "rq.col_snr"), T(tr, "rq.col_slips"),
      T(tr, "rq.col_maxel"));
  for (const SatStat* st : q.diagnostics.sat_list()) {
    const char sys = st->system();
    // Mean SNR needs at least one SNR sample, and the highest elevation at least one sky sample,
    // which does not exist without satellite positions. Otherwise the cell shows a dash rather
    // than a misleading 0.
    put(s,
        R"(<tr><td><span style="color:{}">●</span> {}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>)"
        R"(<td>{}</td></tr>)",
        _sys_color(sys, "#333"), _esc(st->sat), _esc(sys_name(sys)), st->epochs,
        st->snr_n > 0 ? fmt::format("{:.0f}", fin(st->mean_snr())) : std::string("—"), st->slips,
        st->samples.empty() ? std::string("—") : fmt::format("{:.0f}°", fin(st->el_max)));
  }
  // With a sky plot three blocks are open here: the table wrapper, the card and the two-column
  // grid. Without one the grid was not opened, so one closing tag less is written.
  s += sky.empty() ? "</tbody></table></div></div>\n" : "</tbody></table></div></div></div>\n";

  // Comment.
  put(s, "<h2>{}</h2>\n<div class=\"card\">", T(tr, "rq.comment"));
  // Escaping the whole note means the address in the Kp tip appears as plain text, not as a link.
  for (const auto& note : comment_notes(q, tr)) put(s, "<p style=\"margin:6px 0\">{}</p>", _esc(note));
  s += "</div>\n";

  // Summary.
  put(s, "<h2>{}</h2>\n<div class=\"card\"><div class=\"tablewrap\"><table><tbody>", T(tr, "rq.summary"));
  // `key` is a catalogue key, while `value` is inserted as it stands, so the calls below escape
  // paths and times themselves.
  auto row = [&](std::string_view key, const std::string& value) {
    put(s, "<tr><th>{}</th><td>{}</td></tr>", T(tr, key), value);
  };
  row("rq.software", T(tr, "rq.software_value"));
  row("rq.obs_file", _esc(q.obs_path.string()));
  {
    std::string navs;
    for (const auto& p : q.nav_paths) {
      if (!navs.empty()) navs += ", ";
      navs += _esc(p.filename().string());
    }
    row("rq.nav_files", navs.empty() ? std::string("—") : navs);
  }
  // Both ends are needed; with only one of them known the row shows a dash.
  row("rq.first_last", q.time_first && q.time_last
                          ? _esc(q.time_first->to_string()) + " → " + _esc(q.time_last->to_string())
                          : std::string("—"));
  row("rq.gaps", T(tr, "rq.gaps_value", {{"n", q.gap_count}, {"s", fmt::format("{:.1f}", fin(q.max_gap_s))}}));
  row("rq.slips_total",
      T(tr, "rq.slips_value", {{"n", q.total_slips}, {"rate", fmt::format("{:.2f}", fin(q.slips_per_min))}}));
  s += "</tbody></table></div></div>\n";

  // Notes.
  if (!q.warnings.empty()) {
    put(s, "<h2>{}</h2>\n<div class=\"card\"><div class=\"note\" style=\"margin-top:0\">", T(tr, "rq.notes"));
    for (std::size_t i = 0; i < q.warnings.size(); ++i) {
      if (i) s += "<br>";
      s += _esc(q.warnings[i]);
    }
    s += "</div></div>\n";
  }

  // The year is cut from the generation time, "2031-04-02 09:30" giving "2031", so a fixed
  // `now_text` fixes the footer as well.
  put(s, "<footer>{}</footer>\n", T(tr, "rq.footer", {{"year", _esc(generated.substr(0, 4))}}));
  s += "</div>\n</body>\n</html>\n";
  return s;
}

// Passes no generation time, so the page carries the local clock's. Only the translator's language
// code is handed on; rendering creates a translator of its own from it.
fs::path build_rinex_report(const RinexQuality& q, const fs::path& out_path, const Translator& translator,
                            std::string_view title) {
  return detail::_write_html(out_path, render_rinex_report(q, translator.language(), title), "rinex report");
}

}  // namespace trv
