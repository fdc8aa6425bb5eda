// GNSS diagnostics of one flight: the rover's raw observations and the merged solution turned
// into per-epoch series (satellite counts by constellation, SNR, DOP, ratio, horizontal noise,
// height above the base, status), per-satellite statistics with sky samples, slips, and the
// completeness of the recording. The report draws these next to the solution quality so that a
// noisy stretch can be blamed on weak geometry / low SNR (GNSS side) or on the platform.
//
// Read-only post-processing: the filter is never run again. Counting, SNR and DOP use every
// solution epoch; satellite positions (for elevation and azimuth) are computed on at most about
// 500 epochs per flight, since they only feed pictures.
//
// Every record is a plain value with a header-only cereal `serialize` template: it is built in
// the flight's solving process and travels back with the flight result.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coords.h"
#include "core/serialize.h"
#include "ppk/solution.h"
#include "rinex/nav.h"
#include "rinex/types.h"

namespace trv {

namespace detail {

// Constellations in report order; a letter's place is its index + 1.
inline constexpr std::array<char, 7> _SYS_ORDER = {'G', 'R', 'E', 'C', 'J', 'I', 'S'};

// At most this many solution epochs get satellite positions (see the stride rule in
// collect_diagnostics).
inline constexpr int _SKY_MAX_SAMPLES = 500;

}  // namespace detail

// Display name of a constellation letter ("GPS", "GLONASS", "Galileo", "BeiDou", "QZSS",
// "NavIC", "SBAS"); empty for any other letter.
std::string_view sys_name(char letter);

// Place of a letter in the report order, 1..7; 9 for a letter outside the table.
int sys_place(char letter);

// Estimated receiver-to-satellite distance (km) for an elevation (degrees) and a constellation
// letter, on a spherical earth (R = 6371 km) with the satellite on a sphere R + h:
// rho = -R sin(el) + sqrt(R^2 sin^2(el) + 2 R h + h^2). Orbit heights h: G 20200, R 19100,
// E 23200, C 21500, J 32000, I 10750, S 35786 km; any other letter 20200 km.
// At the zenith rho = h; at the horizon about 25 800 km for GPS.
double slant_range_km(double elevation_deg, char system);

// One sky sample of a satellite.
struct SkySample {
  double el = 0.0;   // elevation, degrees, > 0
  double az = 0.0;   // azimuth clockwise from north, degrees in [0, 360)
  double snr = 0.0;  // dB-Hz; 0 when the epoch had none

  friend bool operator==(const SkySample&, const SkySample&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(el, az, snr);
  }
};

// The signal strength of one satellite at one time, for the heat map: SNR is known from the
// observations alone, so it is kept whether or not the satellite's orbit is known.
struct SnrSample {
  double t = 0.0;    // minutes since the first epoch of the record
  double snr = 0.0;  // dB-Hz, > 0

  friend bool operator==(const SnrSample&, const SnrSample&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(t, snr);
  }
};

// Statistics of one satellite over one flight.
struct SatStat {
  std::string sat;                 // "G05": system letter and two-digit number, as the reader gives it
  int epochs = 0;                  // epochs in which it was observed (and its system selected)
  int slips = 0;                   // epochs with bit 0 of the loss-of-lock indicator on any observable
  double snr_sum = 0.0;            // sum of its positive per-epoch SNR values, dB-Hz
  int snr_n = 0;                   // number of those values
  double el_max = 0.0;             // highest elevation in the sky samples, degrees (0: never seen above the horizon)
  std::vector<SkySample> samples;  // sky samples in time order
  std::vector<SnrSample> track;    // SNR over time, one sample per sampling step (Diagnostics::track_step_min)

  // snr_sum / snr_n, or 0 when snr_n is 0 (dB-Hz).
  double mean_snr() const { return snr_n > 0 ? snr_sum / snr_n : 0.0; }
  // The system letter (first character of `sat`); 0 for an empty id.
  char system() const { return sat.empty() ? '\0' : sat.front(); }
  // Mean estimated slant range over the sky samples (km); 0 without samples.
  double mean_slant_km() const;

  friend bool operator==(const SatStat&, const SatStat&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(sat, epochs, slips, snr_sum, snr_n, el_max, samples, track);
  }
};

// Everything gathered for one flight. Every per-epoch series has exactly one element per
// solution epoch, in solution order, sharing its index with `t_rel`.
struct Diagnostics {
  std::vector<double> t_rel;                    // minutes since the first solution epoch
  std::vector<int> nsat_total;                  // satellites of the selected systems in the epoch
  std::map<char, std::vector<int>> nsat_by_sys; // per letter of the report order (all seven; zeros when unselected/unseen)
  std::vector<double> snr_mean;                 // mean of the epoch's positive SNR values, dB-Hz; 0 when none
  std::vector<double> snr_min;                  // smallest of those values, dB-Hz; 0 when none
  std::vector<double> pdop, hdop, vdop;         // copied from the solution epoch
  std::vector<double> ratio;                    // ratio-test value of the solution epoch (0: no fix tried)
  std::vector<double> sigma_h;                  // sqrt(sE^2 + sN^2) of the solution, centimetres
  std::vector<double> agl;                      // ellipsoidal height of the epoch's geometry position above the base, m
  std::vector<SolutionStatus> status;           // solution status (text by to_string)
  std::vector<double> slip_t;                   // t_rel of every slip: one entry per satellite and epoch with a slip
  std::map<std::string, SatStat> sats;          // every satellite of a selected system seen in a matched rover epoch
  double duration_min = 0.0;                    // last solution time minus first, minutes
  std::string used_systems;                     // letters (report order) whose count series has a non-zero value
  int total_slips = 0;                          // sum of the satellites' slips
  double mean_snr_overall = 0.0;                // sum snr_sum / sum snr_n over all satellites; 0 when none
  std::optional<double> completeness_pct;       // epochs present / expected, percent (may exceed 100)
  int gap_count = 0;                            // intervals longer than 1.5 x nominal + 0.05 s
  double max_gap_s = 0.0;                       // largest positive interval between rover epochs, s
  std::optional<double> interval_s;             // nominal rover interval (median step), s
  double track_step_min = 0.0;                  // time each SnrSample of a satellite's track stands for, minutes
  std::map<char, int> unused_sats;              // systems in the rover epochs but not selected: letter -> satellites

  // The satellites with at least one epoch, by place of their system in the report order
  // (unknown letters last) and then by their number (an unreadable number counts as 0).
  // Pointers into `sats`, valid while the record is unchanged.
  std::vector<const SatStat*> sat_list() const;

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(t_rel, nsat_total, nsat_by_sys, snr_mean, snr_min, pdop, hdop, vdop, ratio, sigma_h, agl, status,
       slip_t, sats, duration_min, used_systems, total_slips, mean_snr_overall, completeness_pct, gap_count,
       max_gap_s, interval_s, track_step_min, unused_sats);
  }
};

namespace detail {

// Best SNR of one satellite in one epoch (dB-Hz): the largest value of its signal-strength
// observables ("S1C", "S2W", ...) when above 0; otherwise the largest signal-strength flag
// carried beside the other observables (1..9) times 6, so that the two scales never mix on a
// chart (flag 7 gives 42); 0 when there is neither.
double _snr_of(std::span<const CodedObs> observables);

// Index 0..6 of a constellation letter in report order, or -1.
int _sys_index(char letter);

// Median of a non-empty list (mean of the two middle values for an even count); reorders `v`.
double _median_of(std::vector<double>& v);

// Fills interval_s, gap_count, max_gap_s and completeness_pct of `d` from the rover epoch
// times (continuous GPS seconds, in recording order). Fewer than 3 epochs leave them untouched.
void _completeness(Diagnostics& d, std::span<const double> epoch_seconds);
// The same from the rover epochs.
void _completeness(Diagnostics& d, std::span<const EpochObs> rover_epochs);

}  // namespace detail

// Builds the diagnostics of one flight. `rover_epochs`: the rover's epochs in time order;
// `solutions`: the merged solution (one per rover epoch, time order); `nav`: the navigation data
// the flight was solved with; `base_ecef`: base antenna position, ECEF m; `systems`: the
// constellation letters the engine was configured with (others are ignored entirely).
// No solution epochs give an empty record (completeness not computed either).
Diagnostics collect_diagnostics(std::span<const EpochObs> rover_epochs, std::span<const SolutionEpoch> solutions,
                                const NavData& nav, const Vec3& base_ecef, std::string_view systems = "GREC");

}  // namespace trv
