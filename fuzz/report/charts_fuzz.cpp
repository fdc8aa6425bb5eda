// Charts from arbitrary data: names with any bytes, values including NaN, infinities and huge
// magnitudes, inconsistent series lengths. No chart may crash, and every non-empty chart must
// be well-formed XML whose geometry attributes are plain numbers.
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/charts.h"

namespace {

using namespace trv;

// Picks one of four value sources, so that charts see ordinary data as well as extremes; raw bit
// patterns alone would seldom give a plausible plot.
double any_double(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      double v = 0;
      const auto bytes = in.ConsumeBytes<unsigned char>(sizeof v);
      // Near the end of the input fewer than eight bytes may come back; they overwrite the front
      // of v and the rest stays zero. The empty case skips memcpy, whose source could be null.
      if (!bytes.empty()) std::memcpy(&v, bytes.data(), bytes.size());
      return v;  // any bit pattern: NaN, infinities, denormals
    }
    case 1: return in.ConsumeFloatingPointInRange<double>(-1e3, 1e3);
    // Small whole numbers make exact zeros, negatives and repeated values likely, such as a series
    // whose minimum equals its maximum.
    case 2: return in.ConsumeIntegralInRange<int>(-5, 60);
    default: return in.ConsumeFloatingPoint<double>();
  }
}

// Geometry attributes must hold numbers only: no "nan" or "inf" from overflowing input. Texts
// and colours come from the data and may spell anything.
void check_numbers(const xmlNode* node) {
  // Siblings are walked by the loop and children by recursion, so stack depth follows the nesting
  // of the SVG, not its number of elements.
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    for (const xmlAttr* a = node->properties; a; a = a->next) {
      const std::string name = reinterpret_cast<const char*>(a->name);
      if (name == "fill" || name == "stroke" || name == "style" || name == "class") continue;
      // libxml2 allocates this string for the caller, hence the xmlFree once it is copied. An
      // attribute with an empty value can give null, which is read as "".
      xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
      const std::string value = v ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
      if (value.find("nan") != std::string::npos || value.find("inf") != std::string::npos) std::abort();
    }
    check_numbers(node->children);
  }
}

void check(const std::string& svg) {
  // An empty string is how a chart declines to draw, so it passes.
  if (svg.empty()) return;
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "f.svg", "UTF-8",
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // Without the recover option a malformed document gives null, for example when a "<" from a name
  // reaches the markup unescaped.
  if (!doc) std::abort();
  check_numbers(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
}

}  // namespace

// Builds one random set of inputs, then hands it to each chart in turn. Once the data runs out the
// provider returns the lower bound of each range, so later loops get zero rounds and the run ends
// quickly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(64);

  Diagnostics d;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 80);
  for (std::size_t i = 0; i < n; ++i) {
    // The index gives an evenly rising time axis; the other branch allows unordered, repeated or
    // non-finite times.
    d.t_rel.push_back(in.ConsumeBool() ? static_cast<double>(i) : any_double(in));
    d.nsat_total.push_back(in.ConsumeIntegralInRange<int>(-2, 60));
    d.snr_mean.push_back(any_double(in));
    // Each system is appended only on some epochs, so its list can be shorter than t_rel: 80
    // epochs may leave 30 entries for 'G' and none for 'E'.
    if (in.ConsumeBool()) d.nsat_by_sys['G'].push_back(in.ConsumeIntegralInRange<int>(-2, 40));
    if (in.ConsumeBool()) d.nsat_by_sys['E'].push_back(in.ConsumeIntegralInRange<int>(0, 40));
  }
  const std::size_t nsat = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t k = 0; k < nsat; ++k) {
    SatStat s;
    // Reusing the shared name lets satellites collide; the later one then replaces the earlier in
    // d.sats.
    s.sat = in.ConsumeBool() ? name : in.ConsumeRandomLengthString(6);
    // Drawn independently of the sample count, so a satellite can claim 0 epochs and still carry
    // 150 samples.
    s.epochs = in.ConsumeIntegralInRange<int>(0, 3);
    const std::size_t m = in.ConsumeIntegralInRange<std::size_t>(0, 150);
    for (std::size_t j = 0; j < m; ++j) s.samples.push_back({any_double(in), any_double(in), any_double(in)});
    d.sats[s.sat] = s;
  }
  d.mean_snr_overall = any_double(in);

  std::vector<FlightReport> flights(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& f : flights) {
    f.name = in.ConsumeBool() ? name : in.ConsumeRandomLengthString(40);
    f.color = in.ConsumeRandomLengthString(10);
    // Negative counts are included, so totals can be zero or below even when single entries are
    // not.
    for (int s = 0; s < 4; ++s) f.counts.n[static_cast<std::size_t>(s)] = in.ConsumeIntegralInRange<int>(-3, 1000);
    f.base_ecef = Vec3(any_double(in), any_double(in), any_double(in));
    const std::size_t ne = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t j = 0; j < ne; ++j) {
      EventSolution e;
      e.lat = any_double(in);
      e.lon = any_double(in);
      e.sigma_h = any_double(in);
      e.status = static_cast<SolutionStatus>(in.ConsumeIntegralInRange<int>(0, 3));
      f.events.push_back(e);
      f.solutions.push_back(SolutionEpoch::make(GPSTime{in.ConsumeIntegralInRange<int>(0, 3000), any_double(in)},
                                                Vec3::Zero(), e.status));
    }
  }
  std::vector<double> h, lat, lon;
  const std::size_t nt = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  for (std::size_t j = 0; j < nt; ++j) {
    h.push_back(any_double(in));
    lat.push_back(any_double(in));
    lon.push_back(any_double(in));
  }
  const StatusLabels labels = {name, in.ConsumeRandomLengthString(8), "x", ""};
  std::vector<LineSeries> lines(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& l : lines) {
    l.label = in.ConsumeBool() ? name : "";
    l.color = in.ConsumeRandomLengthString(8);
    // The bound n + 2 lets a series outrun the time axis: with 10 epochs it may hold 12 values.
    const std::size_t m = in.ConsumeIntegralInRange<std::size_t>(0, n + 2);
    for (std::size_t j = 0; j < m; ++j) {
      // A missing value stands for a gap in the line, which differs from a NaN that is present.
      l.values.push_back(in.ConsumeBool() ? std::optional<double>(any_double(in)) : std::nullopt);
    }
  }
  const auto y0 = in.ConsumeBool() ? std::optional<double>(any_double(in)) : std::nullopt;

  // Some calls below draw their last argument from the same input, so reordering them changes what
  // a saved input reproduces.
  check(detail::_line_chart(d.t_rel, lines, 900, 170, y0));
  check(detail::_area_stack(d, in.ConsumeRandomLengthString(5)));
  check(detail::_sat_pie(d));
  // The range takes in -1 and 0, so the chart has to handle a size argument that is not positive.
  check(detail::_snr_heatmap(d, 900, in.ConsumeIntegralInRange<int>(-1, 100)));
  check(detail::_skyplot(d));
  // With no flights the donut gets default counts, since flights[0] would not exist.
  check(detail::_svg_donut(flights.empty() ? StatusCounts{} : flights[0].counts, labels));
  check(detail::_svg_timeline(flights));
  check(detail::_svg_flight_compare(flights, labels));
  check(detail::_svg_accuracy_hist(flights.empty() ? std::vector<EventSolution>{} : flights[0].events, 900, 150,
                                   in.ConsumeIntegralInRange<int>(-1, 40)));
  check(detail::_svg_route(flights));
  check(detail::_terrain_svg(h, lat, lon, name));
  return 0;
}
