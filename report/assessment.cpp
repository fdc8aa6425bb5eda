// The report's data assessment. Every sentence is written only when the job's own numbers call
// for it, so reports of different surveys read differently, and every sentence follows from the
// figures it quotes. Texts from the catalogue: Turkish for "tr", English for any other code.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/constants.h"
#include "report/charts.h"
#include "i18n/translator.h"
#include "report/report.h"

namespace trv::detail {

namespace {

// Thresholds of the sentences.
constexpr double kLowFloatPct = 12.0;        // below: fixed points are at centimetre level
constexpr double kHighPdop = 3.0;            // above: PDOP may have raised the float share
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

// A horizontal distance: metres below a kilometre (a 15 m spread must not read "0.0 km"),
// kilometres with one decimal from there.
std::string distance(double m) {
  m = fin(m);
  if (m < 1.0) return f("{:.2f} m", m);
  if (m < 1000.0) return f("{:.0f} m", m);
  return f("{:.1f} km", m / 1000.0);
}

}  // namespace

std::string _interpretations(std::span<const FlightReport> flights, const StatusCounts& counts, std::string_view lang) {
  const bool turkish = lang == "tr";
  const Translator tr(turkish ? "tr" : "en");
  const auto T = [&](std::string_view key, const TrParams& params = {}) { return tr.tr(key, params); };
  // The processing's name: the Turkish glossary term (a link) or the plain English one.
  const std::string ppk_plain = turkish ? "GZK-PPK" : "PPK";
  const std::string ppk_link = turkish ? gzk_link() : "PPK";

  const double total = counts.total() > 0 ? static_cast<double>(counts.total()) : 1.0;
  const double fixed_pct = 100.0 * counts[SolutionStatus::FIXED] / total;
  const double float_pct = 100.0 * counts[SolutionStatus::FLOAT] / total;
  const double single_pct = 100.0 * counts[SolutionStatus::SINGLE] / total;

  double mean_sats = 0.0, mean_snr = 0.0, mean_pdop = 0.0;
  std::string used;  // constellations any flight tracked, report order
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
    for (char c : _SYS_ORDER) {
      for (const auto& fl : flights) {
        if (fl.diagnostics && fl.diagnostics->used_systems.find(c) != std::string::npos) {
          used.push_back(c);
          break;
        }
      }
    }
  }

  std::string out;

  // 1. Solution split.
  {
    std::vector<std::string> s;
    s.push_back(T("int.split", {{"fixed", f("{:.0f}", fixed_pct)}, {"float", f("{:.0f}", float_pct)}}));
    s.push_back(T(float_pct < kLowFloatPct ? "int.float_low" : "int.float_high"));
    if (mean_pdop > kHighPdop) s.push_back(T("int.pdop_high", {{"pdop", f("{:.1f}", fin(mean_pdop))}}));
    out += note(s);
  }

  // 2. GNSS integrity, judged against what the tracked constellations can give: 9 GPS
  // satellites are plenty for a GPS-only receiver, 19 are few for four constellations.
  if (mean_sats > 0) {
    std::vector<std::string> s;
    std::string names;
    for (char c : used) names += (names.empty() ? "" : " + ") + constellation_name(c);
    std::string first = T("int.gnss_open", {{"sats", f("{:.0f}", mean_sats)}, {"names", names}});
    if (mean_snr != 0) first += T("int.gnss_snr", {{"snr", f("{:.0f}", fin(mean_snr))}});
    first += ".";
    s.push_back(first);
    const SatExpectation want = _sat_expectation(used.size());
    if (mean_sats >= want.solid) {
      s.push_back(T("int.gnss_solid", {{"ppk", ppk_plain}, {"solid", f("{:.0f}", want.solid)}}));
    } else if (mean_sats >= want.enough) {
      s.push_back(T("int.gnss_enough", {{"ppk", ppk_plain}, {"solid", f("{:.0f}", want.solid)}}));
    } else {
      s.push_back(T("int.gnss_low", {{"enough", f("{:.0f}", want.enough)}}));
      s.push_back(T("int.gnss_receiver"));
    }
    out += note(s);
  }

  // 3. A constellation that gave poor data in some flights. Leaving out a flight's only
  // constellation would leave nothing to solve with: such a flight never names one.
  {
    std::map<char, int> tally;
    std::vector<char> found_order;
    for (const auto& fl : flights) {
      if (!fl.diagnostics) continue;
      const Diagnostics& d = *fl.diagnostics;
      if (d.used_systems.size() < 2) continue;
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
      if (src.empty()) src = T("int.your_base_file");
      out += note({T("int.drop_system", {{"src", src}, {"nm", constellation_name(named)}})});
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
        out += note({T("int.ratio", {{"med", f("{:.1f}", med)}})});
      }
    }
  }

  // 5. Terrain character from the fixed and float photo positions: a single (code) position
  // is metres off in height and would invent slopes.
  {
    std::vector<double> h, lat, lon;
    for (const auto& fl : flights) {
      for (const auto& e : fl.events) {
        if (e.status != SolutionStatus::FIXED && e.status != SolutionStatus::FLOAT) continue;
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
      s.push_back(T("int.terrain", {{"h_range", f("{:.0f}", fin(h_range))},
                                    {"span", distance(span)},
                                    {"slope", f("{:.0f}", fin(slope_pct))}}));
      s.push_back(T(slope_pct > kSlopedPct ? "int.terrain_sloped" : "int.terrain_flat"));
      out += note(s, _terrain_svg(h, lat, lon, turkish ? "tr" : "en"));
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
    s.push_back(T("int.base", {{"base", distance(far->baseline_m)}}));
    if (base_km > kFarBaseKm) {
      s.push_back(T("int.base_far", {{"ppk", ppk_link}}));
    } else if (base_km > kFairBaseKm) {
      s.push_back(T("int.base_fair", {{"ppk", ppk_link}}));
    } else {
      s.push_back(T("int.base_short", {{"ppk", ppk_link}}));
    }
    out += note(s);
  }
  return out;
}

}  // namespace trv::detail
