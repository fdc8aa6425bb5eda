// RTCM 3 raw logs: CRC-checked framing, observation decoding (MSM4 to MSM7 of GPS, GLONASS,
// Galileo, QZSS, BeiDou and SBAS; the legacy GPS and GLONASS messages 1001-1004 and
// 1009-1012), epoch assembly and conversion to a RINEX 3.04 mixed observation file.
//
// Sources: RTCM SC-104 standard 10403.3 (frame layout, CRC-24Q, MSM data fields DF393-DF420,
// MSM signal ids, legacy observables DF009-DF054, GLONASS ephemeris 1020 for the frequency
// channel), RINEX 3.04 (observation file layout). Where we depart from them:
// - Every non-observation message except 1020 (GLONASS channel numbers) is skipped;
//   ephemerides come from navigation files instead.
// - 1001, 1003, 1009 and 1011 carry no whole-millisecond ambiguity of the pseudorange: their
//   ranges are unusable without an approximate position, so these messages give nothing.
// - Half-cycle ambiguity is written as loss-of-lock digit 3 (bits 0 and 1), not 2, so that
//   consumers that only test bit 0 also distrust the phase.
// - A phase is flagged as slipped (bit 0) when the lock time its indicator guarantees went
//   down (compared in seconds, so the 4-bit, 10-bit and legacy scales agree), or when the
//   indicator stays at its shortest value (0) on a later epoch; the first sighting of a
//   signal carries no slip.
// - A GLONASS phase or Doppler needs the satellite's frequency channel (MSM5/MSM7 extended
//   satellite information, 1010/1012, or 1020 anywhere in the log: a slot keeps its channel
//   far longer than a log lasts); without it only the pseudorange and C/N0 are written.
// - GLONASS epochs are dated from the Moscow time of day resolved within half a day of the
//   running reference (the day-of-week field of GLONASS MSM is not used: receivers leave it
//   at 0), so a Moscow midnight inside a log keeps the epochs continuous. The reference
//   starts at the first GPS-scale message of the log, so only a log holding nothing but
//   GLONASS needs `approx_time` within half a day. GPS-UTC leap seconds come from the table
//   in core.
// - An epoch whose time field lies beyond its period (a week, a GLONASS day) is treated as
//   corrupt and its message dropped.
// - BeiDou MSM of early encoders carry GPS time instead of BeiDou time; a BeiDou message
//   exactly 14 s after an epoch still open for more messages (multiple-message bit) is taken
//   as such and joins that epoch.
// - Consecutive messages of one instant form one epoch even when an encoder clears the
//   multiple-message bit on each of them (no two records of the same time).
// - Epoch times are normalised to seconds of week in [0, 604800) (BeiDou's +14 s can cross
//   the week boundary); the week follows the data, so a log that crosses a GPS week keeps
//   its dates.
// - An observation-type list longer than 13 codes continues on RINEX continuation lines.
//
// Accuracy: MSM4/MSM5 carry pseudoranges at 2^-24 ms (17.9 mm) and phase ranges at 2^-29 ms
// (0.56 mm); MSM6/MSM7 at 2^-29 ms (0.56 mm) and 2^-31 ms (0.14 mm); the legacy messages at
// 0.02 m and 0.5 mm. Decoding adds no error beyond double rounding, and the RINEX file
// rounds to 0.001 (m, cycles, Hz, dB-Hz).
//
// Bad input: any byte string is safe. Bytes outside CRC-valid frames are skipped one by one;
// a message whose masks announce more than its payload holds is skipped without reading past
// its end; unknown signals and invalid fields drop only the affected observations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/gps_time.h"
#include "rinex/types.h"

namespace trv {

// ---------------------------------------------------------------------------------------
// Framing

// CRC-24Q (polynomial 0x1864CFB, initial value 0, MSB first, no final inversion).
std::uint32_t crc24q(std::span<const std::uint8_t> data);

// One CRC-valid frame.
struct RtcmFrame {
  int message_type = 0;                      // first 12 bits of the payload (0 when shorter)
  std::span<const std::uint8_t> payload;     // view into the walked buffer
  std::size_t offset = 0;                    // byte offset of the 0xD3 preamble in the buffer
};

// Counters of the frame walk.
struct FrameScanStats {
  std::size_t frames = 0;         // CRC-valid frames
  std::size_t skipped_bytes = 0;  // bytes not inside any valid frame
  std::size_t crc_rejects = 0;    // preamble positions with a plausible length but a bad CRC
};

// Walks a buffer frame by frame. A candidate frame is a 0xD3 byte followed by a 10-bit
// non-zero length whose frame (3 + length + 3 bytes) fits in the buffer and whose CRC-24Q
// matches; anything else advances one byte, so one corrupt byte costs at most the frame it
// sits in. The 6 reserved bits after the preamble are not checked (some encoders set them).
// Work per byte is bounded by one CRC over at most 1026 bytes.
class RtcmFrameWalker {
 public:
  explicit RtcmFrameWalker(std::span<const std::uint8_t> data) : data_(data) {}

  // The next valid frame, or none at the end of the buffer.
  std::optional<RtcmFrame> next();
  const FrameScanStats& stats() const { return stats_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  FrameScanStats stats_;
};

// An owned frame (type and payload copy), as handed out by iter_frames.
struct RtcmMessage {
  int message_type = 0;                 // first 12 bits of the payload
  std::vector<std::uint8_t> payload;    // the payload bytes (without header and CRC)
};

// Every CRC-valid frame of a stream, in order; reads the whole stream into memory.
std::vector<RtcmMessage> iter_frames(std::istream& in);
std::vector<RtcmMessage> iter_frames(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------------------
// MSM decoding

// Slip detection state per (satellite, signal): the last lock-time indicator, the lock time
// it guarantees and when it was seen. Compact: one record per (system, satellite 1-64, MSM
// signal id 1-32); the legacy messages use the MSM id of their signal.
class LockTimeMap {
 public:
  struct Entry {
    double seen = 0.0;      // time of the observation (s, any continuous scale)
    double min_lock = 0.0;  // the lock time the indicator guarantees (s)
    std::int16_t ind = -1;  // raw indicator; -1 = never seen
  };
  static constexpr int kSystems = 6;  // C E G J R S

  // The table is allocated on first use: a stream without phases costs nothing.
  void clear() { entries_.clear(); }
  // The stored indicator of a satellite and its signal code ("1C", or the observation code
  // "L1C"), or none when the signal was never seen or is not an MSM signal of the system.
  std::optional<int> find(SatId sat, std::string_view signal_code) const;

  // Internal access by (system index, satellite 1-64, signal id 1-32); see rtcm.cpp.
  Entry& at(int sys_index, int sat, int signal_id) {
    if (entries_.empty()) entries_.resize(static_cast<std::size_t>(kSystems) * 64 * 32);
    return entries_[static_cast<std::size_t>((sys_index * 64 + (sat - 1)) * 32 + (signal_id - 1))];
  }

 private:
  std::vector<Entry> entries_;
};

// GLONASS frequency channel numbers (-7..+6) by slot 1-64, as learned from the stream.
class GloChannelMap {
 public:
  GloChannelMap() { known_.fill(kUnknown); }
  std::optional<int> get(int slot) const {
    if (slot < 1 || slot > 64 || known_[static_cast<std::size_t>(slot - 1)] == kUnknown) return std::nullopt;
    return known_[static_cast<std::size_t>(slot - 1)];
  }
  // Channels outside -7..+6 are not stored.
  void set(int slot, int channel) {
    if (slot >= 1 && slot <= 64 && channel >= -7 && channel <= 6) {
      known_[static_cast<std::size_t>(slot - 1)] = static_cast<std::int8_t>(channel);
    }
  }

 private:
  static constexpr std::int8_t kUnknown = -128;
  std::array<std::int8_t, 64> known_{};
};

// One decoded MSM message.
struct MsmMessage {
  char system = 0;        // 'G', 'R', 'E', 'J', 'C' or 'S'
  double tow = 0.0;       // epoch, seconds of week on the GPS scale (BeiDou + 14 s), as decoded
                          // (a corrupt field can exceed one week; see RtcmObsStream). GLONASS:
                          // from the day of week (Sunday when unknown) and the Moscow time of
                          // day with today's 18 leap seconds; the stream decoder resolves the
                          // day and the leap seconds against its reference instead.
  bool multiple = false;  // multiple-message bit: more messages of this epoch follow
  // Satellites in mask order, each with its codes in signal-mask order, per signal "C", "D",
  // "L", "S". `obs.time` is not set. Satellites without any usable observation are left out.
  // QZSS satellites are numbered J01 = PRN 193, SBAS ones S20 = PRN 120.
  EpochObs obs;
};

// Decodes one MSM4 to MSM7 payload of GPS (1074-1077), GLONASS (1084-1087), Galileo
// (1094-1097), SBAS (1104-1107), QZSS (1114-1117) or BeiDou (1124-1127). None for any other
// type, and for a payload shorter than its masks announce (nothing beyond the payload is
// read). `last_lock`, when given, drives slip detection and is updated in place; `glonass`,
// when given, supplies GLONASS frequency channels and learns those of MSM5/MSM7 messages.
std::optional<MsmMessage> decode_msm(std::span<const std::uint8_t> payload, int message_type,
                                     LockTimeMap* last_lock = nullptr, GloChannelMap* glonass = nullptr);

// The RINEX signal code ("1C") of an MSM signal id (1-32) of 'G', 'R', 'E', 'J', 'C' or 'S';
// empty when the id has no code.
std::string_view msm_signal_code(char system, int signal_id);

// ---------------------------------------------------------------------------------------
// Epoch assembly and conversion

// Counters of one decoded stream.
struct RtcmDecodeStats {
  FrameScanStats frames;            // framing
  std::size_t msm_decoded = 0;      // MSM4-MSM7 messages taken into epochs
  std::size_t legacy_decoded = 0;   // 1002/1004/1010/1012 messages taken into epochs
  std::size_t legacy_no_range = 0;  // 1001/1003/1009/1011: no full pseudorange, nothing taken
  std::size_t glonass_channels = 0; // 1020 messages read for their frequency channel
  std::size_t msm_truncated = 0;    // masks or counts announce more than the payload holds
  std::size_t msm_bad_time = 0;     // epoch time beyond its week (GLONASS: its day): skipped
  std::size_t glonass_no_channel = 0; // GLONASS signals without phase/Doppler: channel unknown
  std::size_t bds_gps_stamped = 0;  // BeiDou MSM stamped in GPS time, joined to their epoch
  std::size_t skipped_messages = 0; // other message types (ephemerides, station data ...)
  std::size_t epochs = 0;           // epochs with at least one satellite
};

// Observation epochs of an RTCM 3 log. The week of every message is resolved against a moving
// reference that starts at `approx_time`, which only needs to lie within half a week of the
// data (half a day for a log of GLONASS alone; the flight's first trigger event serves).
// Messages of one instant (within 1 µs) are merged while the multiple-message bit is set; a
// message of another instant closes the epoch even when the bit was set. Epoch times are normalised (seconds in [0, 604800)).
class RtcmObsStream {
 public:
  RtcmObsStream(std::filesystem::path path, GPSTime approx_time);

  // All epochs of the log: satellites in ascending id order (C, E, G, J, R, S), codes in
  // the order of the converted file's type lists (sorted as text). Reads the whole file;
  // throws trv::Error naming the file when it cannot be read.
  std::vector<EpochObs> epochs();
  // Counters of the last epochs() call.
  const RtcmDecodeStats& stats() const { return stats_; }

 private:
  std::filesystem::path path_;
  GPSTime approx_time_;
  RtcmDecodeStats stats_;
};

// The same from bytes already in memory.
std::vector<EpochObs> decode_rtcm_epochs(std::span<const std::uint8_t> data, GPSTime approx_time,
                                         RtcmDecodeStats* stats = nullptr);

// Marker name made pure ASCII for the RINEX header. Rule: the text is read as UTF-8; Turkish
// and Western European letters lose their diacritics (Ç→C, Ğ→G, İ→I, ı→i, Ö→O, Ş→S, Ü→U,
// é→e, ß→ss, Æ→AE ...); every other non-ASCII character, every undecodable byte and every
// control character becomes '_'; the result is cut to the 60 columns of the field.
std::string ascii_marker_name(std::string_view name);

// Converts an RTCM 3 log into a RINEX 3.04 mixed observation file and returns the number of
// epochs written. Throws trv::Error: "{file}: no MSM observations decoded (not a supported
// RTCM3 stream?)" ({file} = the log's file name) when no epoch results, and an error naming
// the file when the log cannot be read or the output cannot be written (a partly written
// output is removed).
std::size_t convert_rtk_to_rinex(const std::filesystem::path& rtk_path, const std::filesystem::path& out_path,
                                 GPSTime approx_time, std::string_view marker_name = "ROVER");

// The same from bytes in memory into a stream (`source_name` names the log in the error).
std::size_t convert_rtcm_to_rinex(std::span<const std::uint8_t> data, std::ostream& out, GPSTime approx_time,
                                  std::string_view marker_name = "ROVER",
                                  std::string_view source_name = "RTCM3 stream",
                                  RtcmDecodeStats* stats = nullptr);

}  // namespace trv
