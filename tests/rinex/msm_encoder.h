// A small MSM4-MSM7 and legacy (1002/1004/1010/1012) encoder for tests and benchmarks: builds
// RTCM 3 frames from pseudoranges, carrier phases and range rates so that decoding can be
// checked against known values (round trips) and large logs can be fabricated. Not a general
// RTCM encoder: no other message kinds, and the
// caller keeps each phase within the MSM fine-phase window (±2^-8 ms ≈ ±1171 m of the rough
// range), as a receiver does by choosing its phase ambiguity; PhaseAligner helps with that.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "rinex/rtcm.h"
#include "rinex/types.h"

namespace trv::testsupport {

inline constexpr double kRangeMs = CLIGHT * 0.001;  // m per light-millisecond

struct MsmCellIn {
  int signal_id = 2;                 // MSM signal id 1-32
  std::optional<double> pr_m;        // pseudorange (m); none = invalid field
  std::optional<double> phase_cyc;   // carrier phase (cycles); none = invalid field
  double wavelength_m = 0.0;         // of the signal (m); needed when phase_cyc is given
  int lock = 15;                     // lock-time indicator 0-15 (MSM6/MSM7: 0-1023)
  bool half = false;                 // half-cycle ambiguity bit
  double cnr = 45;                   // dB-Hz 0-63 (MSM6/MSM7: steps of 1/16); 0 = not available
  std::optional<double> rate_mps;    // phase-range rate (m/s), MSM5/MSM7; none = invalid
};

struct MsmSatIn {
  MsmSatIn(int sat_number, std::vector<MsmCellIn> sat_cells, std::optional<double> rough = std::nullopt,
           bool invalid = false)
      : sat(sat_number), cells(std::move(sat_cells)), rough_m(rough), rough_invalid(invalid) {}

  int sat = 1;                       // satellite number 1-64
  std::vector<MsmCellIn> cells;      // any order; one per signal id
  int ext_info = 0;                  // MSM5/MSM7 extended satellite info (GLONASS: channel + 7)
  std::optional<double> rough_m;     // rough range (m); default: from the first pseudorange
  bool rough_invalid = false;        // write 255 whole milliseconds
};

struct MsmMsgIn {
  int message_type = 1075;           // 1074/1075/1094/1095/1124/1125 (others encode as MSM4/5 by last digit)
  std::uint32_t epoch_ms = 0;        // epoch field (ms of week; BeiDou: BDT)
  bool multiple = false;             // multiple-message bit
  int station = 0;                   // reference station id
  std::vector<MsmSatIn> sats;        // any order
};

class BitWriter {
 public:
  void put(unsigned n, std::uint64_t v) {
    for (unsigned i = 0; i < n; ++i) {
      const bool bit = (v >> (n - 1 - i)) & 1u;
      if (nbits_ % 8 == 0) bytes_.push_back(0);
      if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (nbits_ % 8));
      ++nbits_;
    }
  }
  void put_signed(unsigned n, std::int64_t v) { put(n, static_cast<std::uint64_t>(v) & ((std::uint64_t{1} << n) - 1)); }
  std::vector<std::uint8_t> bytes() const { return bytes_; }
  std::size_t bits() const { return nbits_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t nbits_ = 0;
};

// The payload of one MSM4 to MSM7 message (by the last digit of the type).
inline std::vector<std::uint8_t> encode_msm_payload(const MsmMsgIn& msg) {
  const bool msm5 = msg.message_type % 10 == 5 || msg.message_type % 10 == 7;  // rates and extended info
  const bool ext = msg.message_type % 10 >= 6;                                  // wide signal fields
  std::vector<MsmSatIn> sats = msg.sats;
  std::sort(sats.begin(), sats.end(), [](const MsmSatIn& a, const MsmSatIn& b) { return a.sat < b.sat; });
  std::vector<int> sigs;
  for (const auto& s : sats) {
    for (const auto& c : s.cells) sigs.push_back(c.signal_id);
  }
  std::sort(sigs.begin(), sigs.end());
  sigs.erase(std::unique(sigs.begin(), sigs.end()), sigs.end());

  BitWriter w;
  w.put(12, static_cast<std::uint64_t>(msg.message_type));
  w.put(12, static_cast<std::uint64_t>(msg.station));
  w.put(30, msg.epoch_ms);
  w.put(1, msg.multiple ? 1 : 0);
  w.put(3, 0);   // IODS
  w.put(7, 0);   // reserved
  w.put(2, 0);   // clock steering
  w.put(2, 0);   // external clock
  w.put(1, 0);   // smoothing
  w.put(3, 0);   // smoothing interval
  std::uint64_t sat_mask = 0;
  for (const auto& s : sats) sat_mask |= std::uint64_t{1} << (64 - s.sat);
  w.put(64, sat_mask);
  std::uint32_t sig_mask = 0;
  for (const int g : sigs) sig_mask |= std::uint32_t{1} << (32 - g);
  w.put(32, sig_mask);

  // Cells in satellite order, then signal-mask order.
  struct CellOut {
    const MsmCellIn* in;
    double rough_m;
    std::size_t sat_index;
  };
  std::vector<CellOut> cells;
  std::vector<double> rough(sats.size(), 0.0);
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const auto& s = sats[i];
    double r = 0.0;
    if (s.rough_m) {
      r = *s.rough_m;
    } else {
      for (const auto& c : s.cells) {
        if (c.pr_m) {
          r = *c.pr_m;
          break;
        }
      }
    }
    // Rough range at its resolution of 2^-10 ms.
    rough[i] = std::round(r / kRangeMs * 1024.0) / 1024.0 * kRangeMs;
    for (const int g : sigs) {
      const auto it = std::find_if(s.cells.begin(), s.cells.end(), [&](const MsmCellIn& c) { return c.signal_id == g; });
      w.put(1, it != s.cells.end() ? 1 : 0);
      if (it != s.cells.end()) cells.push_back(CellOut{&*it, rough[i], i});
    }
  }
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const double ms = rough[i] / kRangeMs;
    const auto whole = static_cast<std::uint64_t>(std::floor(ms));
    w.put(8, sats[i].rough_invalid ? 255 : whole);
  }
  if (msm5) {
    for (std::size_t i = 0; i < sats.size(); ++i) w.put(4, static_cast<std::uint64_t>(sats[i].ext_info));
  }
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const double ms = rough[i] / kRangeMs;
    const auto mod = static_cast<std::uint64_t>(std::llround((ms - std::floor(ms)) * 1024.0)) & 0x3FFu;
    w.put(10, mod);
  }
  // Rough rate: whole metres per second of the satellite's first cell with a rate.
  std::vector<std::optional<double>> rough_rate(sats.size());
  for (std::size_t i = 0; i < sats.size(); ++i) {
    for (const auto& c : sats[i].cells) {
      if (c.rate_mps) {
        rough_rate[i] = std::round(*c.rate_mps);
        break;
      }
    }
  }
  if (msm5) {
    for (std::size_t i = 0; i < sats.size(); ++i) {
      w.put_signed(14, rough_rate[i] ? static_cast<std::int64_t>(*rough_rate[i]) : -8192);
    }
  }
  const unsigned w_pr = ext ? 20 : 15, w_ph = ext ? 24 : 22, w_lock = ext ? 10 : 4, w_cnr = ext ? 10 : 6;
  const double pr_scale = ext ? 536870912.0 : 16777216.0;
  const double ph_scale = ext ? 2147483648.0 : 536870912.0;
  const std::int64_t pr_invalid = ext ? -524288 : -16384, ph_invalid = ext ? -8388608 : -2097152;
  for (const auto& c : cells) {
    if (!c.in->pr_m) {
      w.put_signed(w_pr, pr_invalid);
      continue;
    }
    const auto v = std::llround((*c.in->pr_m - c.rough_m) / kRangeMs * pr_scale);
    if (v <= pr_invalid || v > -pr_invalid - 1) throw std::runtime_error("pseudorange outside the fine window");
    w.put_signed(w_pr, v);
  }
  for (const auto& c : cells) {
    if (!c.in->phase_cyc) {
      w.put_signed(w_ph, ph_invalid);
      continue;
    }
    const double phase_m = *c.in->phase_cyc * c.in->wavelength_m;
    const auto v = std::llround((phase_m - c.rough_m) / kRangeMs * ph_scale);
    if (v <= ph_invalid || v > -ph_invalid - 1) throw std::runtime_error("phase outside the fine window");
    w.put_signed(w_ph, v);
  }
  for (const auto& c : cells) w.put(w_lock, static_cast<std::uint64_t>(c.in->lock));
  for (const auto& c : cells) w.put(1, c.in->half ? 1 : 0);
  for (const auto& c : cells) w.put(w_cnr, static_cast<std::uint64_t>(std::llround(c.in->cnr * (ext ? 16.0 : 1.0))));
  if (msm5) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const auto& c = cells[i];
      const std::optional<double> rr = rough_rate[c.sat_index];
      if (!c.in->rate_mps || !rr) {
        w.put_signed(15, -16384);
        continue;
      }
      w.put_signed(15, std::llround((*c.in->rate_mps - *rr) / 1e-4));
    }
  }
  return w.bytes();
}

// One satellite of a legacy observation message (1002/1004 GPS, 1010/1012 GLONASS).
struct LegacySatIn {
  int sat = 1;                 // GPS PRN or GLONASS slot
  int channel = 0;             // GLONASS frequency channel (-7..+6)
  bool p_code1 = false;        // L1 P code instead of C/A
  double pr1_m = 2.2e7;        // L1 pseudorange (m)
  double phase1_cyc = 0.0;     // L1 phase (cycles); its difference to the pseudorange must stay
                               // within the 20-bit window after the ±1500-cycle adjustment
  int lock1 = 127;             // lock-time indicator 0-127
  double cnr1 = 45.0;          // dB-Hz in steps of 0.25; 0 = not available
  unsigned code2 = 0;          // L2 code indicator (GPS 0-3, GLONASS 0-1)
  double pr2_m = 2.2e7;        // L2 pseudorange (m)
  double phase2_cyc = 0.0;     // L2 phase (cycles)
  int lock2 = 127;
  double cnr2 = 40.0;
};

// The payload of a 1002/1004/1010/1012 message. `epoch_ms`: GPS ms of week, or GLONASS ms of
// the Moscow day. The phase-range minus pseudorange difference is kept within ±750 cycles by
// whole steps of 1500 cycles, as a reference station does.
inline std::vector<std::uint8_t> encode_legacy_payload(int type, std::uint32_t epoch_ms, bool multiple,
                                                       const std::vector<LegacySatIn>& sats) {
  const bool glo = type >= 1009;
  const bool l2 = type == 1004 || type == 1012;
  const double unit = glo ? 599584.916 : kRangeMs;
  BitWriter w;
  w.put(12, static_cast<std::uint64_t>(type));
  w.put(12, 0);
  w.put(glo ? 27 : 30, epoch_ms);
  w.put(1, multiple ? 1 : 0);
  w.put(5, sats.size());
  w.put(1, 0);
  w.put(3, 0);
  for (const LegacySatIn& s : sats) {
    const double f1 = carrier_frequency(glo ? 'R' : 'G', '1', s.channel);
    const double f2 = carrier_frequency(glo ? 'R' : 'G', '2', s.channel);
    const double amb = std::floor(s.pr1_m / unit);
    const auto pr1 = std::llround((s.pr1_m - amb * unit) / 0.02);
    const double pr1_q = static_cast<double>(pr1) * 0.02 + amb * unit;
    const auto diff = [&](double phase_cyc, double f) {
      double cyc = phase_cyc - pr1_q * f / CLIGHT;
      cyc -= 1500.0 * std::round(cyc / 1500.0);
      return std::llround(cyc * CLIGHT / f / 0.0005);
    };
    w.put(6, static_cast<std::uint64_t>(s.sat));
    w.put(1, s.p_code1 ? 1 : 0);
    if (glo) w.put(5, static_cast<std::uint64_t>(s.channel + 7));
    w.put(glo ? 25 : 24, static_cast<std::uint64_t>(pr1));
    w.put_signed(20, diff(s.phase1_cyc, f1));
    w.put(7, static_cast<std::uint64_t>(s.lock1));
    w.put(glo ? 7 : 8, static_cast<std::uint64_t>(amb));
    w.put(8, static_cast<std::uint64_t>(std::llround(s.cnr1 * 4.0)));
    if (l2) {
      w.put(2, s.code2);
      w.put_signed(14, std::llround((s.pr2_m - pr1_q) / 0.02));
      w.put_signed(20, diff(s.phase2_cyc, f2));
      w.put(7, static_cast<std::uint64_t>(s.lock2));
      w.put(8, static_cast<std::uint64_t>(std::llround(s.cnr2 * 4.0)));
    }
  }
  return w.bytes();
}

// The payload of a 1020 message carrying only what the decoder reads (slot and channel);
// the ephemeris fields are zero.
inline std::vector<std::uint8_t> encode_1020_payload(int slot, int channel) {
  BitWriter w;
  w.put(12, 1020);
  w.put(6, static_cast<std::uint64_t>(slot));
  w.put(5, static_cast<std::uint64_t>(channel + 7));
  while (w.bits() < 12 + 348) w.put(1, 0);
  return w.bytes();
}

// A complete frame: preamble, 6 reserved bits, 10-bit length, payload, CRC-24Q.
inline std::vector<std::uint8_t> make_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() > 1023) throw std::runtime_error("payload longer than 1023 bytes");
  std::vector<std::uint8_t> f;
  f.reserve(payload.size() + 6);
  f.push_back(0xD3);
  f.push_back(static_cast<std::uint8_t>((payload.size() >> 8) & 0x03u));
  f.push_back(static_cast<std::uint8_t>(payload.size() & 0xFFu));
  f.insert(f.end(), payload.begin(), payload.end());
  const std::uint32_t crc = crc24q(f);
  f.push_back(static_cast<std::uint8_t>(crc >> 16));
  f.push_back(static_cast<std::uint8_t>(crc >> 8));
  f.push_back(static_cast<std::uint8_t>(crc));
  return f;
}

inline void append_frame(std::vector<std::uint8_t>& stream, const MsmMsgIn& msg) {
  const auto payload = encode_msm_payload(msg);
  const auto f = make_frame(payload);
  stream.insert(stream.end(), f.begin(), f.end());
}

// Keeps every carrier phase inside the fine-phase window the way a receiver does: at the
// first sighting of a (system, satellite, signal) a whole number of cycles is chosen that
// brings the phase range next to the pseudorange, and kept for the rest of the stream.
class PhaseAligner {
 public:
  // The phase to encode (cycles) for the true phase `phase_cyc` and pseudorange `pr_m`.
  double align(char sys, int sat, int signal_id, double phase_cyc, double pr_m, double wavelength_m) {
    const auto key = std::make_tuple(sys, sat, signal_id);
    auto it = shift_.find(key);
    if (it == shift_.end()) {
      it = shift_.emplace(key, std::round(pr_m / wavelength_m - phase_cyc)).first;
    }
    return phase_cyc + it->second;
  }
  // The whole cycles added to a signal's phase (0 when never seen).
  double shift(char sys, int sat, int signal_id) const {
    const auto it = shift_.find(std::make_tuple(sys, sat, signal_id));
    return it == shift_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::tuple<char, int, int>, double> shift_;
};

// The MSM signal id of a RINEX signal code ("1C") of 'G', 'E' or 'C'; 0 when there is none.
inline int msm_signal_id(char sys, std::string_view signal_code) {
  for (int id = 1; id <= 32; ++id) {
    if (msm_signal_code(sys, id) == signal_code) return id;
  }
  return 0;
}

// Encodes one epoch as MSM4 to MSM7 messages (`msm` = 4..7), one per system present in the
// order G, E, C, with the multiple-message bit set on all but the last. Per signal, "C" gives the
// pseudorange, "L" the phase (shifted by whole cycles through `aligner`), "S" the C/N0 (45 when
// absent). Codes of other kinds or without MSM signal id are left out.
inline void append_epoch(std::vector<std::uint8_t>& stream, const EpochObs& epoch, int msm, PhaseAligner& aligner) {
  std::vector<MsmMsgIn> msgs;
  for (const char sys : {'G', 'E', 'C'}) {
    MsmMsgIn msg;
    msg.message_type = (sys == 'G' ? 1070 : sys == 'E' ? 1090 : 1120) + msm;
    // BeiDou messages carry BeiDou time, 14 s behind GPS time.
    const double tow = epoch.time.tow - (sys == 'C' ? BDT_GPST_OFFSET : 0.0);
    msg.epoch_ms = static_cast<std::uint32_t>(std::llround((tow < 0 ? tow + 604800.0 : tow) * 1000.0));
    for (const SatObs& s : epoch.sats) {
      if (s.sat.sys != sys) continue;
      std::map<int, MsmCellIn> cells;
      std::optional<double> first_pr;
      for (const CodedObs& o : epoch.obs_of(s)) {
        if (o.code.size() != 3) continue;
        const int id = msm_signal_id(sys, o.code.view().substr(1));
        if (id == 0) continue;
        MsmCellIn& c = cells[id];
        c.signal_id = id;
        c.wavelength_m = wavelength(sys, o.code.band());
        if (o.code.type() == 'C') {
          c.pr_m = o.value;
          if (!first_pr) first_pr = o.value;
        } else if (o.code.type() == 'L') {
          c.phase_cyc = o.value;
        } else if (o.code.type() == 'S') {
          c.cnr = static_cast<int>(std::lround(o.value));
        }
      }
      if (cells.empty()) continue;
      MsmSatIn sat(s.sat.prn, {});
      for (auto& [id, c] : cells) {
        if (c.phase_cyc) {
          const double pr = c.pr_m ? *c.pr_m : first_pr.value_or(*c.phase_cyc * c.wavelength_m);
          c.phase_cyc = aligner.align(sys, s.sat.prn, id, *c.phase_cyc, pr, c.wavelength_m);
        }
        sat.cells.push_back(c);
      }
      msg.sats.push_back(std::move(sat));
    }
    if (!msg.sats.empty()) msgs.push_back(std::move(msg));
  }
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].multiple = i + 1 < msgs.size();
    append_frame(stream, msgs[i]);
  }
}

// MSM5 (true) or MSM4 (false).
inline void append_epoch(std::vector<std::uint8_t>& stream, const EpochObs& epoch, bool msm5, PhaseAligner& aligner) {
  append_epoch(stream, epoch, msm5 ? 5 : 4, aligner);
}

}  // namespace trv::testsupport
