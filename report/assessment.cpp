// The report's data assessment. Every sentence is written only when the job's own numbers call
// for it, so reports of different surveys read differently. Turkish for "tr", English for any
// other language code.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/constants.h"
#include "report/charts.h"
#include "report/report.h"

namespace trv::detail {

namespace {

// Thresholds of the sentences.
constexpr double kLowFloatPct = 12.0;        // below: fixed points are at centimetre level
constexpr double kHighPdop = 3.0;            // above: PDOP may have raised the float share
constexpr double kSolidSats = 35.0;          // satellites for very solid integrity
constexpr double kEnoughSats = 22.0;         // satellites for sufficient integrity
constexpr double kWeakSnrDrop = 4.0;         // dB-Hz below the flight's mean marks a weak constellation
constexpr double kWeakSlipRate = 0.02;       // slips per satellite-epoch above which it is weak
constexpr double kWeakCount = 3.0;           // mean satellites in view below which it is weak
constexpr int kMinEpochs = 20;               // more epochs than this before a suggestion is made
constexpr double kWeakFloatSinglePct = 8.0;  // float + single share that makes a constellation suggestion worth it
constexpr double kRatioFloatPct = 20.0;      // float share from which the dynamic ratio is suggested
constexpr double kLowMedianRatio = 3.0;      // median ratio below which it is suggested
constexpr std::size_t kTerrainMinEvents = 5;
constexpr double kSlopedPct = 12.0;
constexpr double kFarBaseKm = 15.0;
constexpr double kFairBaseKm = 8.0;

template <class... T>
std::string f(fmt::format_string<T...> fs, T&&... args) {
  return fmt::format(fs, std::forward<T>(args)...);
}

double fin(double v) { return std::isfinite(v) ? v : 0.0; }

std::string note(const std::vector<std::string>& sentences, std::string_view tail = {}) {
  std::string s = "<div class='note'>";
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    if (i) s += ' ';
    s += sentences[i];
  }
  s += tail;
  s += "</div>";
  return s;
}

double mean_int(const std::vector<int>& v) {
  if (v.empty()) return 0.0;
  double sum = 0.0;
  for (int x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

std::string constellation_name(char letter) {
  switch (letter) {
    case 'G': return "GPS";
    case 'R': return "GLONASS";
    case 'E': return "Galileo";
    case 'C': return "BeiDou";
    case 'J': return "QZSS";
    default: return _esc(std::string(1, letter));
  }
}

// Is constellation `letter` weak in this flight? False when it has no satellite with epochs.
bool weak_constellation(const Diagnostics& d, char letter) {
  long long ep = 0, slips = 0;
  double snr_sum = 0.0;
  int snr_n = 0;
  bool any = false;
  for (const auto& [id, st] : d.sats) {
    if (st.system() != letter || st.epochs < 1) continue;
    any = true;
    ep += st.epochs;
    slips += st.slips;
    if (const double m = st.mean_snr(); m > 0) {
      snr_sum += m;
      ++snr_n;
    }
  }
  if (!any) return false;
  const double msn = snr_n ? snr_sum / snr_n : 0.0;
  const double slip_rate = static_cast<double>(slips) / static_cast<double>(std::max<long long>(ep, 1));
  double mcnt = 0.0;
  if (const auto it = d.nsat_by_sys.find(letter); it != d.nsat_by_sys.end()) mcnt = mean_int(it->second);
  const double overall = d.mean_snr_overall;
  return (overall > 0 && msn > 0 && msn < overall - kWeakSnrDrop) || slip_rate > kWeakSlipRate ||
         (mcnt > 0 && mcnt < kWeakCount);
}

std::string gzk_link() { return f(R"(<a href="{}"><b>GZK</b></a>)", GZK_GLOSSARY_URL); }

}  // namespace

std::string _interpretations(std::span<const FlightReport> flights, const StatusCounts& counts, std::string_view lang) {
  const bool tr = lang == "tr";
  const double total = counts.total() > 0 ? static_cast<double>(counts.total()) : 1.0;
  const double fixed_pct = 100.0 * counts[SolutionStatus::FIXED] / total;
  const double float_pct = 100.0 * counts[SolutionStatus::FLOAT] / total;
  const double single_pct = 100.0 * counts[SolutionStatus::SINGLE] / total;

  double mean_sats = 0.0, mean_snr = 0.0, mean_pdop = 0.0;
  {
    double s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int n1 = 0, n2 = 0, n3 = 0;
    for (const auto& fl : flights) {
      if (fl.diagnostics && !fl.diagnostics->nsat_total.empty()) {
        s1 += mean_int(fl.diagnostics->nsat_total);
        ++n1;
      }
      if (fl.diagnostics && fl.diagnostics->mean_snr_overall > 0) {
        s2 += fl.diagnostics->mean_snr_overall;
        ++n2;
      }
      if (fl.mean_pdop > 0) {
        s3 += fl.mean_pdop;
        ++n3;
      }
    }
    if (n1) mean_sats = s1 / n1;
    if (n2) mean_snr = s2 / n2;
    if (n3) mean_pdop = s3 / n3;
  }

  std::string out;

  // 1. Solution split.
  {
    std::vector<std::string> s;
    s.push_back(tr ? f("<b>Çözüm dağılımı:</b> fotoğraf/epokların <b>%{:.0f}</b>'i SABİT (fixed), <b>%{:.0f}</b>'i "
                       "KAYAN (float) çözüldü.",
                       fixed_pct, float_pct)
                   : f("<b>Solution split:</b> <b>{:.0f}%</b> of photos/epochs are FIXED, <b>{:.0f}%</b> are FLOAT.",
                       fixed_pct, float_pct));
    if (float_pct < kLowFloatPct) {
      s.push_back(tr ? "Float oranı düşük — sabit noktalar santimetre seviyesindedir."
                     : "Float share is low — fixed points are at centimetre level.");
    } else {
      s.push_back(tr ? "Float fotoğraflar desimetre seviyesindedir; yoğun float olan bölgelerde yer kontrol noktası "
                       "(YKN) ile destek veya yeniden uçuş önerilir."
                     : "Float photos are at decimetre level; where float is dense, support with ground control "
                       "points or a re-flight is recommended.");
    }
    if (mean_pdop > kHighPdop) {
      s.push_back(tr ? f("Ortalama PDOP <b>{:.1f}</b> — float oranını artırmış olabilir.", fin(mean_pdop))
                     : f("Mean PDOP <b>{:.1f}</b> — may have raised the float share.", fin(mean_pdop)));
    }
    out += note(s);
  }

  // 2. GNSS integrity.
  if (mean_sats > 0) {
    std::vector<std::string> s;
    std::string first = tr ? f("<b>GNSS bütünlüğü:</b> ortalama <b>{:.0f} eşzamanlı uydu</b> izlendi", mean_sats)
                           : f("<b>GNSS integrity:</b> on average <b>{:.0f} simultaneous satellites</b> were tracked",
                               mean_sats);
    if (mean_snr != 0) {
      first += tr ? f(", ortalama sinyal <b>~{:.0f} dB-Hz</b>", fin(mean_snr))
                  : f(", mean signal <b>~{:.0f} dB-Hz</b>", fin(mean_snr));
    }
    first += ".";
    s.push_back(first);
    if (mean_sats >= kSolidSats) {
      s.push_back(tr ? "GZK-PPK için çok sağlam bir bütünlük (35+ uydu)."
                     : "Very solid integrity for GZK-PPK (35+ satellites).");
    } else if (mean_sats >= kEnoughSats) {
      s.push_back(tr ? "GZK-PPK için yeterli; 35+ uydu ideal bütünlüktür." : "Sufficient for GZK-PPK; 35+ satellites is ideal.");
    } else {
      s.push_back(tr ? "Uydu sayısı düşük — fix oranı bundan etkilenmiş olabilir."
                     : "Satellite count is low — the fix ratio may have been affected.");
    }
    s.push_back(tr ? "Her türlü hava koşulunda ortalama <b>35</b> üzerine çıkmıyorsa bu GNSS alıcınızla ilgilidir; "
                     "alıcı yazılımının güncel olduğundan emin olun."
                   : "If the average never exceeds <b>35</b> in any weather, the cause is your GNSS receiver; make "
                     "sure its firmware is up to date.");
    out += note(s);
  }

  // 3. A constellation that gave poor data in some flights.
  {
    std::map<char, int> tally;
    std::vector<char> found_order;
    for (const auto& fl : flights) {
      if (!fl.diagnostics) continue;
      const Diagnostics& d = *fl.diagnostics;
      for (char letter : _SYS_ORDER) {
        if (d.used_systems.find(letter) == std::string::npos) continue;
        if (!weak_constellation(d, letter)) continue;
        if (tally[letter]++ == 0) found_order.push_back(letter);
      }
    }
    if (!tally.empty() && total > kMinEpochs && float_pct + single_pct >= kWeakFloatSinglePct) {
      char named = found_order.front();
      for (char c : found_order) {
        if (tally[c] > tally[named]) named = c;  // strictly more: a tie keeps the one found first
      }
      std::string src;
      for (const auto& fl : flights) {
        if (fl.base_file.empty()) continue;
        src = "<b>" + _esc(std::filesystem::path(fl.base_file).filename().string()) + "</b>";
        break;
      }
      if (src.empty()) src = tr ? "kullandığınız baz dosyası" : "your base file";
      const std::string nm = constellation_name(named);
      out += note({tr ? f("<b>Öneri:</b> {} ve uçuş verisine göre <b>{}</b> uydularından sağlıklı veri alınamamış. "
                          "Fotoğraflardan beklediğiniz doğruluğu elde edemezseniz, GZK işlemini {} uydularını "
                          "kullanmadan yeniden yaparak uçuşu tekrarlamadan veriyi değerlendirmeyi deneyebilirsiniz.",
                          src, nm, nm)
                      : f("<b>Suggestion:</b> based on {} and the flight data, healthy measurements could not be "
                          "obtained from <b>{}</b> satellites. If you do not reach the accuracy you expect from the "
                          "photos, you can re-run the GZK without {} satellites and evaluate the data without "
                          "repeating the flight.",
                          src, nm, nm)});
    }
  }

  // 4. The dynamic ratio test, when fixes were marginal and float is common.
  {
    std::vector<double> ratios;
    for (const auto& fl : flights) {
      if (!fl.diagnostics) continue;
      for (double r : fl.diagnostics->ratio) {
        if (r > 0) ratios.push_back(r);
      }
    }
    if (!ratios.empty() && total > kMinEpochs) {
      const std::size_t mid = ratios.size() / 2;  // upper median for an even count
      std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(mid), ratios.end());
      const double med = ratios[mid];
      if (float_pct >= kRatioFloatPct && med < kLowMedianRatio) {
        out += note({tr ? f("<b>Öneri:</b> çözümlerin ortanca ratio değeri <b>{:.1f}</b> ve float payı yüksek. Ayarlar "
                            "bölümündeki deneysel <b>dinamik ratio</b> seçeneğini etkinleştirip işlemi yeniden "
                            "deneyebilirsiniz.",
                            med)
                        : f("<b>Suggestion:</b> the median ratio is <b>{:.1f}</b> and the float share is high. You can "
                            "enable the experimental <b>dynamic ratio</b> option in Settings and run again.",
                            med)});
      }
    }
  }

  // 5. Terrain character from the solved photo positions.
  {
    std::vector<double> h, lat, lon;
    for (const auto& fl : flights) {
      for (const auto& e : fl.events) {
        if (e.status == SolutionStatus::NONE) continue;
        h.push_back(e.height_ell);
        lat.push_back(e.lat);
        lon.push_back(e.lon);
      }
    }
    if (h.size() >= kTerrainMinEvents) {
      const auto [hmin, hmax] = std::minmax_element(h.begin(), h.end());
      const auto [lat0, lat1] = std::minmax_element(lat.begin(), lat.end());
      const auto [lon0, lon1] = std::minmax_element(lon.begin(), lon.end());
      double lat_c = 0.0;
      for (double v : lat) lat_c += v;
      lat_c /= static_cast<double>(lat.size());
      const double h_range = *hmax - *hmin;
      const double span = std::max({(*lon1 - *lon0) * std::cos(lat_c * DEG2RAD) * 111320.0,
                                    (*lat1 - *lat0) * 110540.0, 1.0});
      const double slope_pct = 100.0 * h_range / span;
      std::vector<std::string> s;
      s.push_back(tr ? f("<b>Arazi karakteri:</b> uçuş boyunca elipsoidal yükseklik aralığı <b>~{:.0f} m</b>, yatay "
                         "yayılım <b>~{:.1f} km</b> — ortalama eğim <b>≈ %{:.0f}</b>.",
                         fin(h_range), fin(span / 1000.0), fin(slope_pct))
                     : f("<b>Terrain character:</b> ellipsoidal height range along the flight <b>~{:.0f} m</b>, "
                         "horizontal spread <b>~{:.1f} km</b> — mean slope <b>≈ {:.0f}%</b>.",
                         fin(h_range), fin(span / 1000.0), fin(slope_pct)));
      if (slope_pct > kSlopedPct) {
        s.push_back(tr ? "<b>Belirgin eğimli arazi.</b>" : "<b>Clearly sloped terrain.</b>");
      } else {
        s.push_back(tr ? "<b>Görece düz arazi.</b>" : "<b>Relatively flat terrain.</b>");
      }
      out += note(s, _terrain_svg(h, lat, lon, tr ? "tr" : "en"));
    }
  }

  // 6. Base station distance.
  if (!flights.empty()) {
    const FlightReport* far = &flights.front();
    for (const auto& fl : flights) {
      if (fl.baseline_m > far->baseline_m) far = &fl;
    }
    const double base_km = far->baseline_m / 1000.0;
    std::vector<std::string> s;
    s.push_back(tr ? f("<b>Baz istasyonu:</b> en uzun baz uzunluğu (baz↔uçuş) <b>≈ {:.1f} km</b>.", fin(base_km))
                   : f("<b>Base station:</b> longest baseline (base↔flight) <b>≈ {:.1f} km</b>.", fin(base_km)));
    const std::string gzk = gzk_link();
    if (base_km > kFarBaseKm) {
      s.push_back(tr ? f("Baz oldukça uzak — {} hataları baz uzunluğuyla artar; sonraki uçuşta bazı çalışma alanına "
                         "daha yakın (ideal &lt;10 km) kurun.",
                         gzk)
                     : f("The base is quite far — {} errors grow with baseline; set it closer (ideal &lt;10 km) next "
                         "time.",
                         gzk));
    } else if (base_km > kFairBaseKm) {
      s.push_back(tr ? f("Baz uzunluğu kabul edilebilir; daha yakın kurulum {} marjını artırır.", gzk)
                     : f("Baseline is acceptable; a closer setup improves the {} margin.", gzk));
    } else {
      s.push_back(tr ? f("Baz-uçuş mesafesi kısa — {} için ideal.", gzk)
                     : f("Short base-to-flight distance — ideal for {}.", gzk));
    }
    out += note(s);
  }
  return out;
}

}  // namespace trv::detail
