// The report half of the RINEX quality check: one self-contained HTML page in the processing
// report's stylesheet, drawn with the same chart functions. Every text is fixed Turkish; data
// texts (file names, header fields, reasons) pass through _esc.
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

template <class... T>
void put(std::string& s, fmt::format_string<T...> f, T&&... args) {
  fmt::format_to(std::back_inserter(s), f, std::forward<T>(args)...);
}

// A number fit for a label: non-finite values show as 0.
double fin(double v) { return std::isfinite(v) ? v : 0.0; }

std::string local_now_text() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// 12345 -> "12.345".
std::string thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return v < 0 ? "-" + out : out;
}

std::string_view verdict_color(std::string_view verdict) {
  if (verdict == VERDICT_OK) return detail::_COLORS[0];
  if (verdict == VERDICT_RISKY) return detail::_COLORS[1];
  return detail::_COLORS[2];
}

std::string kpi_box(std::string_view value, std::string_view label) {
  return fmt::format(R"(<div class="box"><div class="v">{}</div><div class="l">{}</div></div>)", value, label);
}

std::vector<std::optional<double>> positive_only(const std::vector<double>& v) {
  std::vector<std::optional<double>> out;
  out.reserve(v.size());
  for (double x : v) out.push_back(x > 0 ? std::optional<double>(x) : std::nullopt);
  return out;
}

// Every `stride`-th element, from the first.
template <class T>
std::vector<T> every(const std::vector<T>& v, std::size_t stride) {
  if (stride <= 1) return v;
  std::vector<T> out;
  out.reserve(v.size() / stride + 1);
  for (std::size_t i = 0; i < v.size(); i += stride) out.push_back(v[i]);
  return out;
}

// The diagnostics as charted: above 2500 epochs the time, count and SNR series keep every
// (epochs / 2500)-th element; satellite statistics and totals stay whole.
Diagnostics chart_data(const Diagnostics& d) {
  const std::size_t n = d.t_rel.size();
  const auto limit = static_cast<std::size_t>(detail::_MAX_CHART_POINTS);
  const std::size_t stride = n > limit ? n / limit : 1;
  Diagnostics c;
  c.t_rel = every(d.t_rel, stride);
  c.nsat_total = every(d.nsat_total, stride);
  for (const auto& [letter, v] : d.nsat_by_sys) c.nsat_by_sys[letter] = every(v, stride);
  c.snr_mean = every(d.snr_mean, stride);
  c.snr_min = every(d.snr_min, stride);
  c.sats = d.sats;
  c.used_systems = d.used_systems;
  c.mean_snr_overall = d.mean_snr_overall;
  c.duration_min = d.duration_min;
  return c;
}

std::string verdict_card(std::string_view title, std::string_view verdict, double score,
                         const std::vector<std::string>& reasons) {
  const std::string_view color = verdict_color(verdict);
  std::string s;
  put(s, R"(<div class="card" style="border-top:5px solid {}"><h3>{}</h3>)", color, _esc(title));
  put(s,
      R"(<div style="color:{};font-size:23px;font-weight:800">{} <span class="muted" style="font-size:12px">(%{} )"
      R"(uygunluk puanı)</span></div>)",
      color, _esc(detail::_upper_letters(verdict)), fmt::format("{:.0f}", fin(score * 100.0)));
  s += R"(<ul style="font-size:12.5px;line-height:1.7;padding-left:18px">)";
  if (reasons.empty()) {
    s += "<li>Değerlendirme için yeterli veri yok.</li>";
  } else {
    for (const auto& r : reasons) put(s, "<li>{}</li>", _esc(r));
  }
  s += "</ul></div>";
  return s;
}

std::vector<std::string> comment_notes(const RinexQuality& q) {
  std::vector<std::string> notes;
  if (q.n_epochs > 0 && q.mean_sats >= PPK_SATS_EXCELLENT) {
    notes.push_back(
        fmt::format("Ortalama {:.0f} uydu ile çok-sistemli GNSS bütünlüğü mükemmel seviyede.", fin(q.mean_sats)));
  }
  // The weakest constellation, the first of equals in the report order.
  std::optional<std::pair<char, double>> weakest;
  for (char c : detail::_SYS_ORDER) {
    const auto it = q.sats_by_sys_mean.find(c);
    if (it == q.sats_by_sys_mean.end()) continue;
    if (!weakest || it->second < weakest->second) weakest = {c, it->second};
  }
  if (weakest && weakest->second < 3.0) {
    notes.push_back(fmt::format("{} sistemi zayıf görünüyor (ort. {:.1f} uydu) — diğer sistemler ağırlığı taşıyor.",
                                sys_name(weakest->first), fin(weakest->second)));
  }
  if (q.duration_min < 5.0) {
    notes.push_back(fmt::format(
        "Kayıt süresi ({:.1f} dk) kısa — bu muhtemelen sadece bir ön-kontrol kaydı; asıl uçuşun kendisi daha uzun "
        "sürecekse PPK açısından sorun olmayabilir, ama bu dosya TEK BAŞINA değerlendirilirse riskli görünür.",
        fin(q.duration_min)));
  }
  if (!q.nav_available) {
    notes.emplace_back(
        "Navigasyon (efemeris) dosyası verilmediği için PDOP ve gökyüzü dağılımı hesaplanamadı — yalnızca uydu "
        "sayısı/SNR/kayma metrikleri kullanılabildi.");
  }
  notes.push_back(fmt::format(
      "İpucu: uçuştan önce Kp indeksini / uzay havasını kontrol edin (ör. NOAA SWPC — {}). Kp≥{} jeomanyetik fırtına "
      "RTK'da kilitlenmeyi zorlaştırabilir, PPK'da ek kaymalara yol açabilir.",
      kSpaceWeatherUrl, KP_STORM_THRESHOLD));
  notes.emplace_back(
      "İpucu: uçuşa çıkmadan önce alıcıyı birkaç dakika çalıştırıp RINEX kaydı toplayın ve bu analizle "
      "değerlendirin — sahada erken uyarı, havada sürpriz olmasından iyidir.");
  if (q.rtk_verdict != VERDICT_OK || q.ppk_verdict != VERDICT_OK) {
    notes.emplace_back(
        "Sonuç \"uygun\" değilse ve takvim izin veriyorsa, uçuşu farklı bir saate veya güne ertelemeyi değerlendirin "
        "(uydu geometrisi ve iyonosferik aktivite gün içinde/günden güne değişir).");
  }
  return notes;
}

std::string or_dash(std::string_view text) { return text.empty() ? std::string("—") : _esc(text); }

}  // namespace

std::string render_rinex_report(const RinexQuality& q, std::string_view lang, std::string_view title,
                                std::optional<std::string> now_text) {
  using namespace detail;
  const Diagnostics c = chart_data(q.diagnostics);
  const std::string file_name = q.obs_path.filename().string();
  const std::string generated = now_text ? *now_text : local_now_text();
  const std::string logo = _logo_data_uri();

  std::string s;
  s.reserve(256 * 1024);
  put(s, "<!DOCTYPE html>\n<html lang=\"{}\">\n<head>\n<meta charset=\"utf-8\">\n", _esc(lang));
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  put(s, "<title>{} — {}</title>\n<style>\n{}</style>\n</head>\n<body>\n", _esc(title), _esc(file_name), _CSS);

  // Header.
  s += "<div class=\"wrap\">\n<header>";
  if (!logo.empty()) put(s, R"(<img class="logo" src="{}" width="46" height="46" alt="">)", logo);
  put(s, "<h1><small>VELMORA · TREVANA</small>{}</h1>", _esc(title));
  put(s,
      R"(<div style="margin-left:auto;text-align:right;font-size:12.5px;opacity:.95">Dosya: <b>{}</b><br>)"
      R"(Üretildi: {}</div>)",
      _esc(file_name), _esc(generated));
  s += "</header>\n";

  // Verdicts.
  s += "<h2>RTK / PPK Uygunluk Değerlendirmesi</h2>\n<div class=\"grid2\">";
  s += verdict_card("RTK için uygunluk", q.rtk_verdict, q.rtk_score, q.rtk_reasons);
  s += verdict_card("PPK için uygunluk", q.ppk_verdict, q.ppk_score, q.ppk_reasons);
  s += "</div>\n";

  // Overview.
  s += "<h2>Genel Bakış</h2>\n<div class=\"kpi\">";
  s += kpi_box(_fmt_dur(q.duration_min), "Kayıt süresi");
  s += kpi_box(q.interval_s ? fmt::format("{:.1f} sn", fin(*q.interval_s)) : std::string("—"), "Epok aralığı");
  s += kpi_box(thousands(q.n_epochs), "Epok sayısı");
  s += kpi_box(q.completeness_pct ? fmt::format("%{:.1f}", fin(*q.completeness_pct)) : std::string("—"),
               "Veri tamlığı");
  s += kpi_box(fmt::format("{:.0f}", fin(q.mean_sats)), "Ort. eşzamanlı uydu");
  s += kpi_box(std::to_string(q.distinct_sats), "Toplam görülen uydu (oturum)");
  s += kpi_box(fmt::format("{:.0f}", fin(q.p05_sats)), "En zayıf an (p05) uydu");
  s += kpi_box(q.snr_mean ? fmt::format("{:.0f} dB-Hz", fin(*q.snr_mean)) : std::string("—"), "Ort. SNR");
  s += kpi_box(q.pdop_mean ? fmt::format("{:.1f}", fin(*q.pdop_mean)) : std::string("—"), "Ort. PDOP");
  s += kpi_box(q.obs_per_slip ? fmt::format("{:.0f}", fin(*q.obs_per_slip)) : std::string("∞"), "Gözlem/kayma");
  s += kpi_box(q.multipath_rms ? fmt::format("{:.2f} m", fin(*q.multipath_rms)) : std::string("—"),
               "Çoklu-yol (RMS, deneysel)");
  s += "</div>\n";
  s += "<div class=\"card\"><div class=\"note\" style=\"margin-top:0\"><b>Not:</b> \"Ort. eşzamanlı uydu\" bir anda "
       "tipik olarak görülen uydu sayısıdır\n(fix geometrisini belirleyen budur); \"Toplam görülen uydu\" ise oturum "
       "boyunca\ndoğan/batan TÜM uyduların toplamıdır ve her zaman daha yüksek çıkar — bu bir\nhata değil, iki farklı "
       "ölçüttür.</div></div>\n";
  {
    std::string systems;
    for (char letter : q.systems_present) {
      if (!systems.empty()) systems += " + ";
      systems += _esc(sys_name(letter));
    }
    put(s,
        "<div class=\"card\" style=\"font-size:13px\">İstasyon: <b>{}</b> · Alıcı: {} · Anten: {} · Sistemler: {}</div>\n",
        or_dash(q.marker_name), or_dash(q.receiver_type), or_dash(q.antenna_type),
        systems.empty() ? std::string("—") : systems);
  }

  // Satellite count over time.
  s += "<h2>Uydu Sayısı (Zaman)</h2>\n<div class=\"card\">";
  {
    const std::string chart = c.t_rel.empty() ? std::string{} : _area_stack(c, q.systems_present);
    s += chart.empty() ? std::string("<div class=\"note\">Grafik için epok verisi yok.</div>") : chart;
  }
  s += "</div>\n";

  // SNR and DOP.
  s += "<div class=\"grid2\"><div class=\"card\"><h3>SNR (Zaman)</h3>";
  {
    std::string chart;
    if (q.snr_available) {
      const std::vector<LineSeries> snr = {{positive_only(c.snr_mean), "#0d9488", "ort."},
                                           {positive_only(c.snr_min), "#f59e0b", "min"}};
      chart = _line_chart(c.t_rel, snr, 900, 170, 0.0);
    }
    s += chart.empty() ? std::string("<div class=\"note\">Dosyada SNR gözlemi yok.</div>") : chart;
  }
  s += "</div><div class=\"card\"><h3>DOP (Zaman)</h3>";
  {
    std::string chart;
    if (q.dop_samples > 0) {
      const std::vector<LineSeries> dop = {LineSeries::of(q.pdop_series, "#7c3aed", "PDOP"),
                                           LineSeries::of(q.hdop_series, "#2563eb", "HDOP"),
                                           LineSeries::of(q.vdop_series, "#dc2626", "VDOP")};
      chart = _line_chart(q.dop_t, dop, 900, 170, 0.0);
    }
    s += chart.empty() ? std::string("<div class=\"note\">Nav verisi yok — DOP hesaplanamadı.</div>") : chart;
  }
  s += "</div></div>\n";

  // Heat map.
  if (q.snr_available) {
    const std::string heat = _snr_heatmap(c);
    if (!heat.empty()) put(s, "<div class=\"card pad0\"><h3>SNR Isı Haritası</h3>{}</div>\n", heat);
  }

  // Sky plot and satellite table.
  s += "<div class=\"grid2\"><div class=\"card\"><h3>Gökyüzü Dağılımı (Sky Plot)</h3>";
  {
    const std::string sky = _skyplot(c);
    if (sky.empty()) {
      s += "<div class=\"note\">Nav verisi yok — hesaplanamadı.</div>";
    } else {
      put(s, "<div style=\"text-align:center\">{}</div>", sky);
    }
  }
  s += "</div><div class=\"card\"><h3>Uydu Tablosu</h3><div class=\"tablewrap\"><table><thead><tr><th>PRN</th>"
       "<th>Sistem</th><th>Epok</th><th>Ort. SNR</th><th>Kayma</th><th>Maks. Yük. Açı</th></tr></thead><tbody>";
  for (const SatStat* st : q.diagnostics.sat_list()) {
    const char sys = st->system();
    put(s,
        R"(<tr><td><span style="color:{}">●</span> {}</td><td>{}</td><td>{}</td><td>{:.0f}</td><td>{}</td>)"
        R"(<td>{:.0f}°</td></tr>)",
        _sys_color(sys, "#333"), _esc(st->sat), _esc(sys_name(sys)), st->epochs, fin(st->mean_snr()), st->slips,
        fin(st->el_max));
  }
  s += "</tbody></table></div></div></div>\n";

  // Comment.
  s += "<h2>Yorum</h2>\n<div class=\"card\">";
  for (const auto& note : comment_notes(q)) put(s, "<p style=\"margin:6px 0\">{}</p>", _esc(note));
  s += "</div>\n";

  // Summary.
  s += "<h2>Özet</h2>\n<div class=\"card\"><div class=\"tablewrap\"><table><tbody>";
  auto row = [&](std::string_view head, const std::string& value) {
    put(s, "<tr><th>{}</th><td>{}</td></tr>", head, value);
  };
  row("Yazılım", "Trevana — RINEX Kalite Analizi");
  row("Gözlem dosyası", _esc(q.obs_path.string()));
  {
    std::string navs;
    for (const auto& p : q.nav_paths) {
      if (!navs.empty()) navs += ", ";
      navs += _esc(p.filename().string());
    }
    row("Nav dosyaları", navs.empty() ? std::string("—") : navs);
  }
  row("İlk/son epok", q.time_first && q.time_last
                          ? _esc(q.time_first->to_string()) + " → " + _esc(q.time_last->to_string())
                          : std::string("—"));
  row("Boşluk sayısı / en uzun boşluk", fmt::format("{} / {:.1f} sn", q.gap_count, fin(q.max_gap_s)));
  row("Toplam kayma (cycle-slip)", fmt::format("{} ({:.2f} /dk)", q.total_slips, fin(q.slips_per_min)));
  s += "</tbody></table></div></div>\n";

  // Notes.
  if (!q.warnings.empty()) {
    s += "<h2>Notlar</h2>\n<div class=\"card\"><div class=\"note\" style=\"margin-top:0\">";
    for (std::size_t i = 0; i < q.warnings.size(); ++i) {
      if (i) s += "<br>";
      s += _esc(q.warnings[i]);
    }
    s += "</div></div>\n";
  }

  put(s,
      "<footer><b>Trevana</b> — RINEX Veri Kalite Analizi<br>© {} Velmora. Bu analiz kaydın kendisine dayanır; "
      "baz istasyonu ve uçuş koşulları sonucu ayrıca etkiler.</footer>\n",
      _esc(generated.substr(0, 4)));
  s += "</div>\n</body>\n</html>\n";
  return s;
}

fs::path build_rinex_report(const RinexQuality& q, const fs::path& out_path, const Translator& translator,
                            std::string_view title) {
  return detail::_write_html(out_path, render_rinex_report(q, translator.language(), title), "rinex report");
}

}  // namespace trv
