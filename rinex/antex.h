// Receiver antenna calibrations in the ANTEX format (versions 1.3 and 1.4, plain or gzip):
// phase-centre offsets per frequency and the azimuth-independent phase-centre variation row,
// turned into a range correction for the double-difference filter.
//
// Matching is by the antenna type text a RINEX header declares ("ANT # / TYPE"), reduced to a
// fixed 20-character key (model in 16, radome in 4, "NONE" when blank), so receivers that space
// the field differently from the calibration file still match. Satellite antenna blocks and
// azimuth-dependent rows are not kept: on short baselines their effect stays below a millimetre.
// An unknown antenna, an unknown frequency or a missing row gives a correction of 0.
//
// The table crosses into worker processes: every record has a header-only `serialize` template.
// The archive site must include cereal's map, string, vector and array support
// (cereal/types/{map,string,vector,array}.hpp).
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trv {

// One antenna model's calibration.
struct AntennaCal {
  std::string key;      // 20-character antenna key (model 16 + radome 4), upper case
  double zen1 = 0.0;    // first zenith angle of the PCV rows, degrees
  double zen2 = 90.0;   // last zenith angle of the PCV rows, degrees
  double dzen = 5.0;    // zenith step of the PCV rows, degrees
  std::map<std::string, std::array<double, 3>> pco;        // frequency code ("G01") -> north, east, up offset, m
  std::map<std::string, std::vector<double>> pcv_noazi;    // frequency code -> PCV per zenith grid point, m

  // Azimuth-independent phase-centre variation of `freq` at `elevation_deg` (degrees), m,
  // linearly interpolated on the zenith grid (clamped to its ends); 0 without a row or with a
  // step of 0 or less.
  double pcv(std::string_view freq, double elevation_deg) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(key, zen1, zen2, dzen, pco, pcv_noazi);
  }
};

// The antenna calibrations of one or more ANTEX files.
struct AntexTable {
  std::map<std::string, AntennaCal> antennas;  // antenna key -> calibration
  std::map<std::string, bool> type_mean;       // antenna key -> calibration is a type mean (no serial number)

  std::size_t size() const { return antennas.size(); }
  bool empty() const { return antennas.empty(); }

  // The calibration of an antenna type text (any spacing), or nullptr when there is none or the
  // text is empty or blank. The pointer lives as long as the table is not modified.
  const AntennaCal* lookup(std::string_view antenna_type) const;

  // Metres to add to the modelled geometric range of a receiver with this antenna, for a system
  // letter ('G', 'R', 'E', 'C', 'J', 'I', 'S'), RINEX band digit, elevation and azimuth (rad):
  // PCV at the elevation minus the projection of the phase-centre offset on the line of sight.
  // 0 for an unknown antenna or frequency, or a frequency without an offset.
  double range_correction(std::string_view antenna_type, char system, char band, double elevation,
                          double azimuth) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(antennas, type_mean);
  }
};

// The fixed 20-character key of an antenna type field (see the header comment).
std::string normalize_antenna_key(std::string_view raw);

// The ANTEX frequency code ("G01", "E05") of a system letter and band digit; empty when unknown.
std::string_view antex_frequency_code(char system, char band);

// Range correction of one calibration (see AntexTable::range_correction).
double range_correction(const AntennaCal& cal, char system, char band, double elevation, double azimuth);

// Reads an ANTEX file, plain or gzip (told by its first two bytes). Never fails on content:
// bad lines are skipped. Throws trv::Error when the file cannot be opened or decompressed.
AntexTable parse_antex(const std::filesystem::path& path);

// The same from the file's bytes (plain or gzip); `source` names it in messages.
AntexTable parse_antex_bytes(std::string_view bytes, std::string_view source = "<memory>");

// The calibrations that ship with the program ("igs20.atx.gz" in the data folder, with the
// optional "antex_supplement.atx" beside it overriding entries of the same key), or nullptr
// when the shipped file is missing or unusable (a later call tries again). Loaded at most once
// per process; later calls return the same table. Thread-safe.
const AntexTable* load_bundled_antex();

namespace detail {

// Uncached loading of the shipped file and its supplement from `shipped` (the supplement is
// looked for in the same folder); logs the warnings of load_bundled_antex. Empty on failure.
std::optional<AntexTable> _load_bundled_from(const std::filesystem::path& shipped);

// All numbers of `text` in the ANTEX form: optional sign, digits, optional point and digits,
// optional exponent with E or e.
std::vector<double> _antex_numbers(std::string_view text);

}  // namespace detail

}  // namespace trv
