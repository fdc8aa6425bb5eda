// Shared RINEX value types: satellite ids, observation codes, one observable and one epoch.
//
// The in-memory epoch is flat so that consumers (the PPK engine, diagnostics, the quality
// check) can walk it without string maps:
//
//   for (const SatObs& s : epoch.sats) {            // satellites in file order
//     for (const CodedObs& o : epoch.obs_of(s)) {   // codes in header type-list order
//       use(s.sat, o.code, o.value, o.lli, o.snr);
//     }
//   }
//
// Lookups by id are linear scans over a few dozen entries (cheap at these sizes):
// `epoch.find(sat)`, `epoch.get(sat, code)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"

namespace trv {

// A satellite: system letter (one of G R E C J S I) and number. Text form "G05": the letter
// and the number with at least two digits (a three-digit number keeps its three digits).
struct SatId {
  char sys = 0;       // system letter; 0 for "no satellite"
  std::uint16_t prn = 0;  // satellite number within the system, > 0 when valid

  constexpr bool valid() const { return sys != 0 && prn != 0; }
  std::string to_string() const;  // "G05", "S120"

  // Parses a normalised id ("G05", "G5", "g 5") or a raw field; see normalize_sat.
  static std::optional<SatId> parse(std::string_view text, char default_system = 'G');

  friend constexpr bool operator==(const SatId&, const SatId&) = default;
  friend constexpr auto operator<=>(const SatId&, const SatId&) = default;
  template <class Archive>
  void serialize(Archive& ar) {
    ar(sys, prn);
  }
};

// Satellite id normalisation of a raw field. Tabs count as blanks; the field is trimmed and
// upper-cased; a field starting with a digit (single-system version-2 files) gets
// `default_system` in front. The letter must be one of G R E C J S I and the rest, trimmed, a
// whole number above 0. " 5", "G 5" and "g05" all give "G05". Empty or unreadable: none.
std::optional<std::string> normalize_sat(std::string_view raw, char default_system = 'G');

// An observation code as written in the header: RINEX 3 three-character codes ("C1C",
// "L2W") or RINEX 2 two-character codes ("C1", "P2", "L1"). Fixed size, no allocation.
struct ObsCode {
  std::array<char, 4> c{};  // upper-case characters, NUL-padded (c[3] is always 0)

  constexpr ObsCode() = default;
  // Takes the first three characters of `text` (no validation; the header parser only
  // produces valid codes).
  explicit ObsCode(std::string_view text);

  constexpr char type() const { return c[0]; }   // 'C' code, 'L' phase, 'D' Doppler, 'S' SNR
  constexpr char band() const { return c[1]; }   // RINEX band digit '1', '2', '5', ...
  constexpr char attribute() const { return c[2]; }  // tracking attribute ('C', 'W', ...); 0 for v2 codes
  constexpr std::size_t size() const { return c[0] == 0 ? 0 : c[1] == 0 ? 1 : c[2] == 0 ? 2 : 3; }
  std::string_view view() const { return std::string_view(c.data(), size()); }
  std::string to_string() const { return std::string(view()); }

  friend constexpr bool operator==(const ObsCode&, const ObsCode&) = default;
  friend constexpr auto operator<=>(const ObsCode&, const ObsCode&) = default;
};

// One observable.
struct ObsValue {
  double value = 0.0;     // pseudorange (m), carrier phase (cycles), Doppler (Hz) or signal strength (dB-Hz)
  std::uint8_t lli = 0;   // loss-of-lock indicator digit (0-9); bit 0 = cycle slip, bit 1 = half-cycle
  std::uint8_t snr = 0;   // signal-strength digit (0-9)

  friend bool operator==(const ObsValue&, const ObsValue&) = default;
};

// One observable together with its code: the element of an epoch's flat observation list.
// Same fields as ObsValue plus the code, packed into 16 bytes.
struct CodedObs {
  double value = 0.0;     // as ObsValue::value
  ObsCode code;           // observation code
  std::uint8_t lli = 0;   // as ObsValue::lli
  std::uint8_t snr = 0;   // as ObsValue::snr

  ObsValue obs() const { return ObsValue{value, lli, snr}; }
  friend bool operator==(const CodedObs&, const CodedObs&) = default;
};

// One satellite's slice of an epoch's flat observation list.
struct SatObs {
  SatId sat;
  std::uint32_t first = 0;  // index of its first entry in EpochObs::obs
  std::uint32_t count = 0;  // number of entries (>= 1 in epochs handed out by the reader)

  friend bool operator==(const SatObs&, const SatObs&) = default;
};

// All observations of one receiver at one epoch.
//
// Semantics: a map satellite -> (map code -> ObsValue), satellites in file order, codes in
// the order of the header's type list. Stored as two flat vectors; entries of a satellite
// are contiguous and `sats[i].first` increases with i.
struct EpochObs {
  GPSTime time;                // epoch time (receiver time, GPS scale)
  int flag = 0;                // RINEX epoch flag (0 or 1 in epochs handed out by the reader)
  std::vector<SatObs> sats;    // satellites in file order
  std::vector<CodedObs> obs;   // all observations, grouped by satellite

  std::size_t nsats() const { return sats.size(); }
  bool empty() const { return sats.empty(); }

  std::span<const CodedObs> obs_of(const SatObs& s) const {
    return std::span<const CodedObs>(obs.data() + s.first, s.count);
  }
  // The satellite's entry, or nullptr when absent.
  const SatObs* find(SatId sat) const;
  bool has(SatId sat) const { return find(sat) != nullptr; }
  // The satellite's observations (empty span when absent).
  std::span<const CodedObs> obs_of(SatId sat) const;
  // One observable, or none when the satellite or the code is absent.
  std::optional<ObsValue> get(SatId sat, ObsCode code) const;

  // Building (reuses capacity): clear(), then add_sat() per satellite in order.
  void clear() {
    sats.clear();
    obs.clear();
  }
  // Appends a satellite with its observations (ignored when `values` is empty). A satellite
  // that is already present has its observations replaced and keeps its place.
  void add_sat(SatId sat, std::span<const CodedObs> values);

  // Equality compares the map semantics (time, flag, satellites in order, codes in order).
  friend bool operator==(const EpochObs& a, const EpochObs& b);
};

}  // namespace trv

template <>
struct std::hash<trv::SatId> {
  std::size_t operator()(const trv::SatId& s) const noexcept {
    return (static_cast<std::size_t>(static_cast<unsigned char>(s.sys)) << 16) ^ s.prn;
  }
};

template <>
struct std::hash<trv::ObsCode> {
  std::size_t operator()(const trv::ObsCode& c) const noexcept {
    return static_cast<std::size_t>(static_cast<unsigned char>(c.c[0])) |
           (static_cast<std::size_t>(static_cast<unsigned char>(c.c[1])) << 8) |
           (static_cast<std::size_t>(static_cast<unsigned char>(c.c[2])) << 16);
  }
};
