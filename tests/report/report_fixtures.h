// Shared by the report tests: an HTML document parsed by libxml2 with XPath queries, and small
// flight records with or without GNSS diagnostics.
#pragma once

#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/coords.h"
#include "report/inputs.h"
#include "xpath_query.h"

namespace trv::testing {

// A parsed HTML document (the browser-like parser of libxml2, so `<br>` and `<meta>` are fine).
class Html {
 public:
  explicit Html(const std::string& text) {
    doc_ = htmlReadMemory(text.data(), static_cast<int>(text.size()), "report.html", "UTF-8",
                          HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    if (doc_) ctx_ = xmlXPathNewContext(doc_);
  }
  ~Html() {
    if (ctx_) xmlXPathFreeContext(ctx_);
    if (doc_) xmlFreeDoc(doc_);
  }
  Html(const Html&) = delete;
  Html& operator=(const Html&) = delete;

  bool ok() const { return doc_ != nullptr; }
  // Text content (attr empty) or the attribute of every node matching the expression.
  std::vector<std::string> all(const std::string& xpath, const std::string& attr = {}) const {
    return testing::xpath_all(ctx_, xpath, attr);
  }
  std::size_t count(const std::string& xpath) const { return all(xpath).size(); }
  std::string first(const std::string& xpath, const std::string& attr = {}) const {
    const auto v = all(xpath, attr);
    return v.empty() ? "<none>" : v.front();
  }

 private:
  htmlDocPtr doc_ = nullptr;
  xmlXPathContextPtr ctx_ = nullptr;
};

// Diagnostics of `epochs` one-second epochs: 9 GPS and 6 GLONASS satellites; SNR about 42 dB-Hz
// unless `with_snr` is false.
inline Diagnostics make_diag(int epochs = 120, bool with_snr = true) {
  Diagnostics d;
  for (char c : detail::_SYS_ORDER) d.nsat_by_sys[c];
  for (int k = 0; k < epochs; ++k) {
    d.t_rel.push_back(k / 60.0);
    d.nsat_total.push_back(15);
    for (char c : detail::_SYS_ORDER) d.nsat_by_sys[c].push_back(c == 'G' ? 9 : c == 'R' ? 6 : 0);
    d.snr_mean.push_back(with_snr ? 42.0 : 0.0);
    d.snr_min.push_back(with_snr ? 33.0 : 0.0);
    d.pdop.push_back(1.8);
    d.hdop.push_back(1.0);
    d.vdop.push_back(1.5);
    d.ratio.push_back(6.0);
    d.sigma_h.push_back(1.2);
    d.agl.push_back(100.0);
    d.status.push_back(SolutionStatus::FIXED);
  }
  for (int i = 0; i < 15; ++i) {
    SatStat s;
    s.sat = i < 9 ? fmt::format("G{:02d}", i + 1) : fmt::format("R{:02d}", i - 8);
    s.epochs = epochs;
    if (with_snr) {
      s.snr_sum = 42.0 * epochs;
      s.snr_n = epochs;
    }
    for (int k = 0; k < 20; ++k) s.samples.push_back({30.0 + k, std::fmod(24.0 * i + k, 360.0), with_snr ? 42.0 : 0.0});
    s.el_max = 49.0;
    d.sats[s.sat] = s;
  }
  d.used_systems = "GR";
  d.mean_snr_overall = with_snr ? 42.0 : 0.0;
  d.duration_min = (epochs - 1) / 60.0;
  d.completeness_pct = 99.2;
  d.gap_count = 1;
  d.interval_s = 1.0;
  return d;
}

inline EventSolution make_event(double lat, double lon, double h, SolutionStatus st = SolutionStatus::FIXED) {
  EventSolution e;
  e.lat = lat;
  e.lon = lon;
  e.height_ell = h;
  e.status = st;
  e.sigma_h = 0.02;
  e.sigma_v = 0.03;
  return e;
}

// A solved flight near 39.9 N 32.8 E: `events` triggers on a line, 100 epochs (90 fixed,
// 10 float), a base file "BASE.26O", diagnostics when asked.
inline FlightReport make_flight(std::string name, std::string color, bool with_diag = true, int events = 12) {
  FlightReport f;
  f.name = std::move(name);
  f.color = std::move(color);
  const GPSTime t0 = GPSTime::from_week_tow(2400, 3600.0);
  for (int k = 0; k < 100; ++k) {
    const auto st = k < 90 ? SolutionStatus::FIXED : SolutionStatus::FLOAT;
    f.solutions.push_back(SolutionEpoch::make(t0.add_seconds(k), Vec3::Zero(), st));
    ++f.counts[st];
  }
  for (int k = 0; k < events; ++k) f.events.push_back(make_event(39.9 + 0.0003 * k, 32.8, 1000.0 + 0.5 * k));
  f.base_ecef = geodetic_to_ecef(39.9 * DEG2RAD, 32.79 * DEG2RAD, 950.0);
  f.base_ortho = 913.5;
  f.base_marker_name = "ANK1";
  f.base_receiver = "RX-9";
  f.base_antenna = "ANT-3";
  f.base_file = "BASE.26O";
  f.base_antenna_height = 1.5;
  f.airborne_min = 18.4;
  f.logging_min = 22.0;
  f.baseline_m = 1250.0;
  f.mean_agl = 98.6;
  f.mean_pdop = 1.7;
  if (with_diag) f.diagnostics = make_diag();
  return f;
}

}  // namespace trv::testing
