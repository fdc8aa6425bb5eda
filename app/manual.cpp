// The manual page of `trevana`, made from the parser's own option table so that an option added
// to the command line shows up here (and, without a description below, is caught by a test).
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/cli.h"

namespace trv::app {
namespace {

// Both views point at string literals, so an entry owns nothing and stays valid for the whole run.
// The text is escaped by roff() when the page is built; roff markup written here would be printed
// literally.
struct ManualEntry {
  std::string_view option;  // as the parser names it, "--process"
  std::string_view text;    // the manual's paragraph; plain ASCII, no roff
};

// The help screen keeps its short texts (several options have none there); a reader of the
// manual wants what each option does and what it changes in the outputs and exit status.
constexpr ManualEntry OPTION_MANUAL[] = {
    {"--selftest",
     "Generate a synthetic flight with known truth, process it and grade the result. Prints one summary line "
     "and SELFTEST PASS or SELFTEST FAIL; exit status 0 on pass, 1 on fail. Takes precedence over --process."},
    {"--process",
     "Process the survey folder FOLDER without the desktop: find and group its flights, pair each with a base "
     "station, solve the PPK trajectories, position the camera events, write the geotagged photo copies, the "
     "trajectories and the report. The folder itself is only read."},
    {"--out",
     "Output folder (default: the subfolder Trevana of the processed folder). It is checked before any work; "
     "exit status 1 when it cannot be created or written."},
    {"--tg20",
     "Apply the TG20 orthometric reduction: heights are also given above the geoid, from the grid "
     "tg20_geoid.npz in the data folder (see FILES). The same as --geoid tg20."},
    {"--crs",
     "Output coordinate system, as an EPSG code such as EPSG:32654 (or any system PROJ knows). The camera "
     "CSV gains the two coordinates, named after the system's axes, and a crs column; the merged track is "
     "also written as <flight>_<code>.pos in that system. Default: the UTM zone of the survey, the TM3 zone "
     "inside Turkiye. An unknown system ends the run with exit status 1 before any work."},
    {"--geoid",
     "Geoid of the orthometric heights: egm96 (the global grid egm96_15.gtx of proj-data), tg20 (the grid "
     "tg20_geoid.npz in the data folder, the same as --tg20) or a grid FILE that PROJ reads (GTX, GeoTIFF) "
     "or in the grid cache form (.npz). The camera CSV, the track file and the EXIF altitude of the photos "
     "then hold orthometric heights; the XMP packet keeps the ellipsoidal height. Outside the grid a point "
     "has no orthometric height."},
    {"--systems",
     "Constellations to use, as letters of G (GPS), R (GLONASS), E (Galileo) and C (BeiDou); default GREC. "
     "Any other letter is a usage error (exit status 2)."},
    {"--antex",
     "ANTEX (.atx) file for antenna phase-centre (PCO/PCV) corrections, of any brand. Without it the "
     "calibrations in the data folder are used when present."},
    {"--kml",
     "Also write the KML coverage file <project>_kapsama.kml: the approximate covered area, the flight "
     "routes and the camera positions (off by default; slower)."},
    {"--cull",
     "Screen the photos for damage and blur: damaged photos (empty, unreadable, undecodable, without a "
     "capture time) are not tagged; blurred ones are tagged into the sibling folder <output>_ayiklanan."},
};

// Text for the body of a roff paragraph: backslashes escaped, a dash that starts an option
// ("--out") or stands alone written as a minus sign (a hyphen inside a word stays a hyphen, so
// "post-processing" can break there), and a line never starting with a control character.
std::string roff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // Starting from a blank makes a dash at the very beginning count as the start of an option.
  // "--out" becomes "\-\-out", because the second dash follows a dash and not a letter or digit,
  // while "post-processing" comes through unchanged.
  char prev = ' ';
  for (const char c : text) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    const bool in_word = std::isalnum(static_cast<unsigned char>(prev)) != 0;
    if (c == '\\') {
      // "\e" prints a backslash; a bare one would start a roff escape and swallow what follows.
      out += "\\e";
    } else if (c == '-' && !in_word) {
      out += "\\-";
    } else {
      out += c;
    }
    prev = c;
  }
  // Only the first character is checked, so the text must be a single line. "\&" has no width and
  // merely keeps the dot or quote out of the first column: ".npz" becomes "\&.npz".
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Finds the entry by exact name. An empty view means there is no manual text, and both callers
// test for just that, so an entry with an empty text would count as undescribed. The view points
// into the static table and can be kept.
std::string_view manual_text(std::string_view option) {
  for (const auto& e : OPTION_MANUAL) {
    if (e.option == option) return e.text;
  }
  return {};
}

}  // namespace

// Compares the two tables in both directions: first each parser option is looked up in the manual,
// then each manual entry among the parser's options. An empty result means that they agree;
// otherwise each string is a readable message naming one option.
std::vector<std::string> manual_mismatches() {
  const auto options = command_line_options();
  std::vector<std::string> out;
  for (const auto& o : options) {
    if (manual_text(o.name).empty()) out.push_back(o.name + " has no manual text");
  }
  for (const auto& e : OPTION_MANUAL) {
    const bool known = std::any_of(options.begin(), options.end(), [&](const CliOptionInfo& o) { return o.name == e.option; });
    if (!known) out.push_back(std::string(e.option) + " is not an option of the parser");
  }
  return out;
}

// Builds the page from top to bottom in one string. A roff request counts only at the start of a
// line, so each piece appended must end with a line feed. Requests and font changes are written as
// literals, and only running text and names go through roff().
std::string manual_page(std::string_view version) {
  const auto options = command_line_options();
  std::string s;
  s += fmt::format(".TH TREVANA 1 \"\" \"Trevana {}\" \"User Commands\"\n", roff(version));
  // This literal is already escaped and must not pass through roff(), which would turn "\-" into
  // "\e\-" and print the backslash.
  s += ".SH NAME\ntrevana \\- post-processing of survey drone flights (PPK, geotagged photos, report)\n";

  s += ".SH SYNOPSIS\n.B trevana\n";
  for (const auto& o : options) {
    // An empty value name marks a switch. An option with a value gets it in italics after the bold
    // name: --out with OUT gives "[\fB\-\-out\fR \fIOUT\fR]". Roff joins these lines into one
    // paragraph.
    if (o.value_name.empty()) {
      s += fmt::format("[\\fB{}\\fR]\n", roff(o.name));
    } else {
      s += fmt::format("[\\fB{}\\fR \\fI{}\\fR]\n", roff(o.name), roff(o.value_name));
    }
  }

  s += ".SH DESCRIPTION\n";
  // The ".PP" that follows is added outside roff(), since it has to stay a request that starts the
  // next paragraph.
  s += roff(
           "Trevana groups the flights of a survey folder, pairs each with the base station whose recording "
           "overlaps it most, computes a post-processed kinematic (PPK) trajectory, positions every camera "
           "exposure on it, writes geotagged copies of the photos, corrects LiDAR trajectories and writes one "
           "self-contained HTML report, Trevana_Report.html.") +
       "\n.PP\n";
  s += roff(
           "Without --selftest or --process the desktop application starts. Originals are never written, and "
           "existing outputs are never replaced: a numbered name (<name>_2, <name>_3, ...) is chosen instead.") +
       "\n";

  s += ".SH OPTIONS\n";
  for (const auto& o : options) {
    // After .TP the next line is the tag and the text behind it the indented body, so the name
    // line must come directly after it and before the description.
    s += ".TP\n";
    if (o.value_name.empty()) {
      s += fmt::format("\\fB{}\\fR\n", roff(o.name));
    } else {
      s += fmt::format("\\fB{}\\fR \\fI{}\\fR\n", roff(o.name), roff(o.value_name));
    }
    const std::string_view text = manual_text(o.name);
    // An option the manual does not describe falls back to its help text; if that is empty too,
    // only a blank line follows the tag.
    s += roff(text.empty() ? std::string_view(o.help) : text) + "\n";
  }
  // command_line_options leaves out help and version, so their entries are written by hand here.
  s += ".TP\n\\fB\\-h\\fR, \\fB\\-\\-help\\fR\nPrint the usage and exit.\n";
  s += ".TP\n\\fB\\-\\-version\\fR\nPrint the program name and version and exit.\n";

  s += ".SH EXIT STATUS\n";
  // These statuses are plain text, tied to the EXIT_ constants in app/cli.h only by hand.
  // manual_mismatches compares option names and does not notice a changed status.
  s += ".TP\n0\nThe self-test passed, or the job completed: every flight found was processed and every "
       "output written.\n";
  s += ".TP\n1\nThe self-test failed, the output folder cannot be used, or the job ended with an error "
       "(the error text is written to standard error).\n";
  s += ".TP\n2\nUsage error, or the processed folder is missing or holds no flight.\n";
  s += ".TP\n3\nThe job ran and wrote its report, but not everything was done: a flight was not processed "
       "(no base, no rover, an unusable raw log, a failed solve), an output could not be written, or an input "
       "changed while it was read. The report lists each with its reason; so does standard error.\n";

  s += ".SH FILES\n";
  s += roff(
           "Calibration files are read from the data folder: the folder named by TRV_DATA_DIR when it is set "
           "(then only there), else <executable folder>/../share/trevana/data, then <executable folder>/data. "
           "Trevana works without them and says so.") +
       "\n";
  s += ".TP\n.I tg20_geoid.npz\n" +
       roff("The TG20 geoid grid for --tg20, in the grid cache form; trevana-geoid-pack converts a plain-text "
            "grid into it.") +
       "\n";
  s += ".TP\n.I igs20.atx.gz\n" +
       roff("The IGS antenna calibrations (igs20.atx, gzipped), for antenna phase-centre corrections.") + "\n";
  s += ".TP\n.I antex_supplement.atx\n" +
       roff("Optional antenna calibrations beside igs20.atx.gz; its entries win over those of the same antenna.") +
       "\n";

  s += ".SH ENVIRONMENT\n.TP\n.B TRV_DATA_DIR\n" +
       roff("When set and not empty, the only folder searched for the calibration files.") + "\n";

  s += ".SH SEE ALSO\n";
  // .BR sets its arguments alternately in bold and roman without a space between them, which gives
  // a bold name directly followed by "(1)".
  s += ".BR trevana-rinex-check (1)\nchecks a RINEX observation file on its own,\n";
  s += ".BR trevana-geoid-pack (1)\nconverts a geoid grid into the grid cache form,\n";
  s += ".BR trevana-synth (1)\nwrites a synthetic flight.\n";
  return s;
}

}  // namespace trv::app
