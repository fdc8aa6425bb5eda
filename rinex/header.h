// Tolerant RINEX header parser shared by the observation reader, the navigation reader and
// the folder scanner (RINEX 2.11 to 4.02, observation and navigation).
//
// Receivers of many makes break the fixed-column layout: labels drift left or right,
// trailing blanks are cut, tabs appear, extra characters follow a label, lower case shows
// up. Labels are therefore found by normalised containment rather than at column 61, and
// numbers are pulled out with a tolerant pattern. Nothing in a header makes parsing fail:
// every problem becomes a line in `RinexHeader::warnings`.
//
// Text: lines are split at "\n", "\r\n" and a lone "\r". Header text is taken as UTF-8;
// undecodable bytes become U+FFFD (never an error) and column slices count characters.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coords.h"
#include "core/gps_time.h"
#include "rinex/types.h"

namespace trv {

class LineReader;

// Everything the header parser keeps.
struct RinexHeader {
  double version = 0.0;             // "RINEX VERSION / TYPE"; 0.0 when not given
  std::string file_type;            // one upper-case character ("O", "N", "G", ...) or empty
  std::string system = "M";         // one upper-case character; "M" mixed / not given
  std::string program;              // "PGM / RUN BY / DATE", first 20 characters trimmed
  std::string marker_name;          // "MARKER NAME"
  std::string marker_number;        // "MARKER NUMBER"
  std::string marker_type;          // "MARKER TYPE" upper case ("GEODETIC", "AIRBORNE", ...); RINEX 3 and later
  std::string receiver_number;      // "REC # / TYPE / VERS"
  std::string receiver_type;
  std::string receiver_version;
  std::string antenna_number;       // "ANT # / TYPE"
  std::string antenna_type;
  std::optional<Vec3> approx_xyz;   // ECEF (m); absent when not given or all zero
  Vec3 antenna_delta_hen{0.0, 0.0, 0.0};  // antenna height, east, north eccentricity (m)
  std::optional<double> interval;   // observation interval (s), > 0
  std::optional<GPSTime> time_first;  // "TIME OF FIRST OBS" (not shifted for its time system)
  std::optional<GPSTime> time_last;   // "TIME OF LAST OBS"
  std::string time_system = "GPS";  // GPS, GLO, GAL, BDT, QZS, UTC or IRN
  // System letter -> observation codes in header order ("G" -> {"C1C", "L1C", ...}); the key
  // "*" holds a version-2 file's single list ({"C1", "L1", ...}). Codes are upper case.
  std::map<std::string, std::vector<std::string>> obs_types;
  std::map<std::string, int> glonass_fcn;  // "R01" -> frequency channel number (-7..+6)
  std::optional<int> leap_seconds;  // GPS - UTC (s)
  std::vector<double> iono_alpha;   // Klobuchar alpha, up to 4 values (s, s/sc, s/sc^2, s/sc^3)
  std::vector<double> iono_beta;    // Klobuchar beta, up to 4 values (s, s/sc, ...)
  std::vector<std::string> comments;  // "COMMENT" lines, trimmed
  std::vector<std::string> warnings;  // the parser's own findings, one line each
  int header_lines = 0;             // header lines consumed (a data line taken back is not counted)
};

// Parses a header from the current position of `in` (which must be seekable, opened in
// binary mode for exact positions) and leaves it at the first data record: after
// "END OF HEADER", or at the start of the first line that looks like data when that label is
// missing. At most 2000 lines are read. Never fails.
RinexHeader parse_header(std::istream& in);

// The same over the buffered line reader (the fast path used by the readers).
RinexHeader parse_header(LineReader& lines);

// The header of a RINEX file alone (cheap: reads only the header lines). Throws trv::Error
// naming the file when it cannot be opened.
RinexHeader read_rinex_header(const std::filesystem::path& path);

// The labels the parser knows (40), single-blank and upper case.
const std::vector<std::string>& known_labels();

// Label identification of one raw line (line end optional): the content before the label and
// the canonical label, or (line without its end, "") when no known label is present.
std::pair<std::string, std::string> identify_label(std::string_view line);

namespace detail {

// The tolerant number scanner: every substring of the form [+-]? (digits [. digits] | . digits)
// ([DdEe] [+-]? digits)?, D/d read as E, in order. Overflow gives +-inf, underflow 0.
std::vector<double> _floats(std::string_view text);

// A header time ("2024  6 24 10 0 30.0000000 GPS"): year, month, day, hour, minute, seconds.
// Needs six numbers; two-digit years: < 80 -> 20xx, 80..99 -> 19xx. Impossible date: none.
std::optional<GPSTime> _parse_header_time(std::string_view content);

// Calendar fields -> GPS time, the calendar minute taken as GPS time plus `sec` seconds.
// Two-digit years as above. None for an impossible date (month, day, hour 0-23, minute 0-59).
std::optional<GPSTime> _epoch_time(long long year, long long month, long long day, long long hour,
                                   long long minute, double sec);

// Replaces undecodable UTF-8 with U+FFFD (one per maximal ill-formed subsequence).
std::string sanitize_utf8(std::string_view text);

// A quoted literal of `text` for warning messages: single quotes (double quotes when the text
// holds a single quote and no double quote), backslash escapes for control characters.
std::string quoted_literal(std::string_view text);

}  // namespace detail
}  // namespace trv
