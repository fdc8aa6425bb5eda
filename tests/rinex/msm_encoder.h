// A small MSM4/MSM5 encoder for tests and benchmarks: builds RTCM 3 frames from pseudoranges
// and carrier phases so that decoding can be checked against known values (round trips) and
// large logs can be fabricated. Not a general RTCM encoder: no other message kinds, and the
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
  int lock = 15;                     // lock-time indicator 0-15
  bool half = false;                 // half-cycle ambiguity bit
  int cnr = 45;                      // dB-Hz 0-63; 0 = not available
};

struct MsmSatIn {
  MsmSatIn(int sat_number, std::vector<MsmCellIn> sat_cells, std::optional<double> rough = std::nullopt,
           bool invalid = false)
      : sat(sat_number), cells(std::move(sat_cells)), rough_m(rough), rough_invalid(invalid) {}

  int sat = 1;                       // satellite number 1-64
  std::vector<MsmCellIn> cells;      // any order; one per signal id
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

// The payload of one MSM4 (type ending in 4) or MSM5 (ending in 5) message.
inline std::vector<std::uint8_t> encode_msm_payload(const MsmMsgIn& msg) {
  const bool msm5 = msg.message_type % 10 == 5;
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
      if (it != s.cells.end()) cells.push_back(CellOut{&*it, rough[i]});
    }
  }
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const double ms = rough[i] / kRangeMs;
    const auto whole = static_cast<std::uint64_t>(std::floor(ms));
    w.put(8, sats[i].rough_invalid ? 255 : whole);
  }
  if (msm5) {
    for (std::size_t i = 0; i < sats.size(); ++i) w.put(4, 0);
  }
  for (std::size_t i = 0; i < sats.size(); ++i) {
    const double ms = rough[i] / kRangeMs;
    const auto mod = static_cast<std::uint64_t>(std::llround((ms - std::floor(ms)) * 1024.0)) & 0x3FFu;
    w.put(10, mod);
  }
  if (msm5) {
    for (std::size_t i = 0; i < sats.size(); ++i) w.put_signed(14, -8192);  // rate: invalid
  }
  for (const auto& c : cells) {
    if (!c.in->pr_m) {
      w.put_signed(15, -16384);
      continue;
    }
    const auto v = std::llround((*c.in->pr_m - c.rough_m) / kRangeMs * 16777216.0);
    if (v <= -16384 || v > 16383) throw std::runtime_error("pseudorange outside the fine window");
    w.put_signed(15, v);
  }
  for (const auto& c : cells) {
    if (!c.in->phase_cyc) {
      w.put_signed(22, -2097152);
      continue;
    }
    const double phase_m = *c.in->phase_cyc * c.in->wavelength_m;
    const auto v = std::llround((phase_m - c.rough_m) / kRangeMs * 536870912.0);
    if (v <= -2097152 || v > 2097151) throw std::runtime_error("phase outside the fine window");
    w.put_signed(22, v);
  }
  for (const auto& c : cells) w.put(4, static_cast<std::uint64_t>(c.in->lock));
  for (const auto& c : cells) w.put(1, c.in->half ? 1 : 0);
  for (const auto& c : cells) w.put(6, static_cast<std::uint64_t>(c.in->cnr));
  if (msm5) {
    for (std::size_t i = 0; i < cells.size(); ++i) w.put_signed(15, -16384);  // fine rate: invalid
  }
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

// Encodes one epoch as MSM4 or MSM5 messages, one per system present in the order G, E, C,
// with the multiple-message bit set on all but the last. Per signal, "C" gives the
// pseudorange, "L" the phase (shifted by whole cycles through `aligner`), "S" the C/N0 (45 when
// absent). Codes of other kinds or without MSM signal id are left out.
inline void append_epoch(std::vector<std::uint8_t>& stream, const EpochObs& epoch, bool msm5, PhaseAligner& aligner) {
  std::vector<MsmMsgIn> msgs;
  for (const char sys : {'G', 'E', 'C'}) {
    MsmMsgIn msg;
    msg.message_type = (sys == 'G' ? 1074 : sys == 'E' ? 1094 : 1124) + (msm5 ? 1 : 0);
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

}  // namespace trv::testsupport
