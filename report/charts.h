// SVG chart primitives of the reports. Each function turns data into one self-contained inline
// `svg` element returned as text, or into an empty text when there is nothing to draw (the
// caller then leaves the chart out or shows a note). Charts are drawn in a fixed `viewBox` and
// scale to the card that holds them; their look comes from the report stylesheet's classes
// (`chart`, `ax`, `grid`, `tick`, `big`, `sub`, `lg`, `pielab`, `sky`, `zen`, `route`, `routebg`).
//
// Conventions: coordinates with one decimal unless a chart says otherwise; numbers formatted
// independently of the process locale; every text that comes from data passes through `_esc`;
// statuses in the order fixed, float, single, none; constellations in the order G R E C J I S.
// The charts' own words (the minute unit, "satellites", the SNR scale's end, the compass letters)
// come from the caller in the report's language (`ChartWords`); the Turkish words are the
// default.
//
// Axis labels name the value at their own position: round values (steps of 1, 2 or 5 x 10^n,
// with the decimals the step needs) placed where they belong, never evenly spaced fractions of
// the range printed rounded. A value axis whose end the caller leaves open extends to the next
// multiple of its step. The unit word sits at the right end of a horizontal axis; a label that
// would run into it is left out.
//
// Output size is bounded where inputs can be long: the status strip draws about 2000 bars at
// most, the sky plot about 60 dots per satellite, the heat map `cols` cells per satellite, the
// terrain surface 48 x 48 nodes from about 500 points. Points of a line that would not change
// the drawing (repeated points, middle points of a horizontal run) are not written.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ppk/events.h"
#include "ppk/solution.h"
#include "report/diagnostics.h"
#include "report/inputs.h"

namespace trv {

// Display texts of the four statuses, indexed by rank (fixed, float, single, none).
using StatusLabels = std::array<std::string, 4>;

// The words the charts draw themselves, in the report's language.
struct ChartWords {
  std::string minutes = "dk";        // time axis unit
  std::string satellites = "uydu";   // under the constellation donut's total
  std::string strong = "güçlü→";     // the strong end of the SNR colour scale
  std::string north = "K", east = "D", south = "G", west = "B";  // sky plot compass letters
};

// One line of a time chart.
struct LineSeries {
  std::vector<std::optional<double>> values;  // one per time; absent (or non-finite) entries are skipped
  std::string color;                          // stroke colour
  std::string label;                          // legend text; empty: not in the legend
  bool points = false;                        // dots instead of a line: absent values then leave no bridge

  // A series with every value present.
  static LineSeries of(std::span<const double> values, std::string color, std::string label = {});
};

namespace detail {

// Solution status colours, indexed by rank.
inline constexpr std::array<std::string_view, 4> _COLORS = {"#059669", "#d97706", "#dc2626", "#94a3b8"};
// Constellation colours in the order of _SYS_ORDER.
inline constexpr std::array<std::string_view, 7> _SYS_COLORS = {"#2563eb", "#dc2626", "#059669", "#d97706",
                                                                "#7c3aed", "#db2777", "#64748b"};
inline constexpr std::string_view _ACCENT = "#0d9488";  // the theme's teal

inline std::string_view _status_color(SolutionStatus s) { return _COLORS[static_cast<std::size_t>(rank(s))]; }
// Colour of a constellation letter, `fallback` for a letter outside the table.
std::string_view _sys_color(char letter, std::string_view fallback = "#888");

// HTML escape of a data text: & < > " ' become character references. Control characters that
// XML forbids are dropped and malformed UTF-8 bytes become U+FFFD, so the result is always
// well-formed markup.
std::string _esc(std::string_view text);

// Plot box of a time chart and its two axis lines (bottom and left, class "ax").
struct Axes {
  double x0 = 0.0, y0 = 0.0;  // plot left and top
  double w = 0.0, h = 0.0;    // plot width and height
  std::string markup;
};
Axes _axes(double width, double height, double pad_l = 48, double pad_b = 26, double pad_t = 10, double pad_r = 12);

// Multi-line time chart; `times` in minutes. Value axis from `y0v`/`y1v` when given, else from
// the data (a flat range is widened to lo..lo+1) rounded out to the grid step; grid lines at
// about five round steps, time labels at round minutes. Empty when there is no time, no series
// or no present value.
std::string _line_chart(std::span<const double> times, std::span<const LineSeries> series, double width = 900,
                        double height = 170, std::optional<double> y0v = std::nullopt,
                        std::optional<double> y1v = std::nullopt, std::string_view x_unit = "dk");

// Stacked satellite count per constellation of `systems` (layers in report order).
std::string _area_stack(const Diagnostics& d, std::string_view systems, double width = 900, double height = 170,
                        const ChartWords& words = {});

// Donut of the mean satellite count per constellation (means below 0.05 are left out).
std::string _sat_pie(const Diagnostics& d, double size = 190, const ChartWords& words = {});

// Heat colour of an SNR (dB-Hz): red at 22 and below, amber about 34, green from 46;
// "#e5e9f0" for no SNR (0 or less).
std::string _snr_color(double snr);

// Satellite-by-time SNR heat map: one row per satellite, `cols` columns over the record's common
// time axis (0 to its duration); each SNR sample of a satellite's track fills the columns of its
// own time span (its time to the next sampling step), so a satellite is drawn only where it was
// observed. Needs no orbit: SNR comes from the observations. Empty without any SNR.
std::string _snr_heatmap(const Diagnostics& d, double width = 900, int cols = 64, const ChartWords& words = {});

// Polar sky plot of the satellites' sky samples coloured by SNR.
std::string _skyplot(const Diagnostics& d, double size = 380, const ChartWords& words = {});

// Solution-status donut with a legend.
std::string _svg_donut(const StatusCounts& counts, const StatusLabels& labels, double size = 210);

// Status strip over time of all flights' solution epochs, with round minutes above it.
std::string _svg_timeline(std::span<const FlightReport> flights, double width = 900, double height = 74,
                          const ChartWords& words = {});

// One stacked status bar per flight.
std::string _svg_flight_compare(std::span<const FlightReport> flights, const StatusLabels& labels,
                                double width = 900);

// Histogram of the horizontal sigma (cm) of the solved events, labelled at round centimetres;
// empty with fewer than 3. Bin edges fall on the colour thresholds (5 and 20 cm), so every bar
// holds values of one colour class only: the bin width is the smallest of 0.5, 1, 2.5 and 5 cm
// that covers the largest value in at most `bins` bars; values beyond the last bar (above
// `bins` x 5 cm) are counted in it and its label says so ("≥").
std::string _svg_accuracy_hist(std::span<const EventSolution> events, double width = 900, double height = 150,
                               int bins = 18);

// Map of the solved photo positions (status colours) and the flights' bases. A flight whose
// base position is unknown (the zero vector) has no base marker. The scale bar is a round length
// (1, 2 or 5 x 10^n m) of at most a third of the mapped span.
std::string _svg_route(std::span<const FlightReport> flights, double size = 680);

// Photo positions (degrees) and an interpolated surface, coloured by height (m); `lang` "tr"
// gives the Turkish title, anything else the English one. Empty with fewer than 5 points.
std::string _terrain_svg(std::span<const double> heights, std::span<const double> lats,
                         std::span<const double> lons, std::string_view lang = "tr");

}  // namespace detail

}  // namespace trv
