// RTCM 3 raw rover logs: CRC-checked framing, MSM4/MSM5 observation decoding for GPS,
// Galileo and BeiDou, epoch assembly and conversion to a RINEX 3.04 mixed observation file.
//
// Sources: RTCM SC-104 standard 10403.3 (frame layout, CRC-24Q, MSM data fields DF393-DF420,
// MSM signal ids), RINEX 3.04 (observation file layout). Where we depart from them:
// - MSM6/MSM7, GLONASS MSM (its epoch is day-of-week + Moscow time) and every non-MSM
//   message are skipped; ephemerides come from navigation files instead.
// - Half-cycle ambiguity is written as loss-of-lock digit 3 (bits 0 and 1), not 2, so that
//   consumers that only test bit 0 also distrust the phase; a lock-time slip sets bit 0.
// - Rough and fine phase-range rates (Doppler) are not converted.
// - An MSM whose epoch time is a week or more is treated as corrupt and dropped.
// - Consecutive messages of one instant form one epoch even when an encoder clears the
//   multiple-message bit on each of them (no two records of the same time).
// - Epoch times are normalised to seconds of week in [0, 604800) (BeiDou's +14 s can cross
//   the week boundary).
// - An observation-type list longer than 13 codes continues on RINEX continuation lines.
//
// Accuracy: MSM4/MSM5 carry pseudoranges at 2^-24 ms (17.9 mm) and phase ranges at 2^-29 ms
// (0.56 mm, under 0.003 cycles); decoding adds no error beyond double rounding, and the
// RINEX file rounds both to 0.001 (m, cycles).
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

// The last lock-time indicator seen per (satellite, signal), the state of slip detection
// across messages. Compact: one byte per (system, satellite 1-64, MSM signal id 1-32).
class LockTimeMap {
 public:
  LockTimeMap() { clear(); }
  void clear() { ind_.fill(-1); }
  // The stored indicator (0-15) of a satellite and its signal code ("1C", or the observation
  // code "L1C"), or none when the signal was never seen or is not an MSM signal.
  std::optional<int> find(SatId sat, std::string_view signal_code) const;

  // Internal access by (system index, satellite 1-64, signal id 1-32); see rtcm.cpp.
  std::int8_t& at(int sys_index, int sat, int signal_id) {
    return ind_[static_cast<std::size_t>((sys_index * 64 + (sat - 1)) * 32 + (signal_id - 1))];
  }

 private:
  std::array<std::int8_t, 3 * 64 * 32> ind_{};
};

// One decoded MSM4/MSM5 message.
struct MsmMessage {
  char system = 0;        // 'G', 'E' or 'C'
  double tow = 0.0;       // epoch, seconds of week on the GPS scale (BeiDou + 14 s), as decoded
                          // (a corrupt field can exceed one week; see RtcmObsStream)
  bool multiple = false;  // multiple-message bit: more messages of this epoch follow
  // Satellites in mask order, each with its codes in signal-mask order, per signal "C", "L",
  // "S". `obs.time` is not set. Satellites without any usable observation are left out.
  EpochObs obs;
};

// Decodes one MSM4/MSM5 payload of GPS (1074/1075), Galileo (1094/1095) or BeiDou
// (1124/1125). None for any other type, and for a payload shorter than its masks announce
// (nothing beyond the payload is read). `last_lock`, when given, drives slip detection and is
// updated in place.
std::optional<MsmMessage> decode_msm(std::span<const std::uint8_t> payload, int message_type,
                                     LockTimeMap* last_lock = nullptr);

// The RINEX signal code ("1C") of an MSM signal id (1-32) of 'G', 'E' or 'C'; empty when the
// id has no code.
std::string_view msm_signal_code(char system, int signal_id);

// ---------------------------------------------------------------------------------------
// Epoch assembly and conversion

// Counters of one decoded stream.
struct RtcmDecodeStats {
  FrameScanStats frames;            // framing
  std::size_t msm_decoded = 0;      // MSM4/MSM5 messages of G/E/C taken into epochs
  std::size_t msm_truncated = 0;    // masks announce more than the payload holds: skipped
  std::size_t msm_bad_time = 0;     // epoch time of a week or more: skipped
  std::size_t skipped_messages = 0; // other message types (GLONASS MSM, MSM6/7, ephemerides ...)
  std::size_t epochs = 0;           // epochs with at least one satellite
};

// Observation epochs of an RTCM 3 log. The week of every message is resolved against a moving
// reference that starts at `approx_time`, which only needs to lie within half a week of the
// data (the flight's first trigger event serves). Messages of one instant (within 1 µs) are
// merged while the multiple-message bit is set; a message of another instant closes the epoch
// even when the bit was set. Epoch times are normalised (seconds in [0, 604800)).
class RtcmObsStream {
 public:
  RtcmObsStream(std::filesystem::path path, GPSTime approx_time);

  // All epochs of the log: satellites in ascending id order (BeiDou, Galileo, GPS), codes in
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
