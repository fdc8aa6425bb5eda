// RTCM 3 framing, MSM4-MSM7 and legacy observable decoding, epoch assembly and RINEX 3.04
// writing.
//
// Sources: RTCM 10403.3 section 3 (frame), 3.5.16 (MSM header, satellite and signal data,
// DF393-DF420, MSM signal id tables), 3.5.2/3.5.3 (messages 1001-1004, 1009-1012), 3.5.5
// (1020); RINEX 3.04 section 5 and A.2. Departures are listed in rtcm.h.
//
// The converter decodes into a compact cell list (one 40-byte record per satellite signal)
// and writes the file from it; string-keyed structures appear only in the public EpochObs
// view and in the header type lists.
#include "rinex/rtcm.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/constants.h"
#include "core/error.h"
#include "core/log.h"

namespace trv {
namespace {

// ---------------------------------------------------------------------------------------
// CRC-24Q, table-driven (one table lookup per byte).

constexpr std::uint32_t kCrc24Poly = 0x1864CFB;

constexpr std::array<std::uint32_t, 256> make_crc24_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if (crc & 0x1000000u) crc ^= kCrc24Poly;
    }
    table[i] = crc & 0xFFFFFFu;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrc24Table = make_crc24_table();

// ---------------------------------------------------------------------------------------
// Bit access, most significant bit first across byte boundaries. Callers check the bit
// budget of a message before reading; get() still refuses to step outside the buffer and
// reads missing bits as 0, so a wrong budget can never read out of bounds.

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t size_bits() const { return data_.size() * 8; }

  // Unsigned field of `n` bits (n <= 64) at bit position `pos`.
  std::uint64_t get(std::size_t pos, unsigned n) const {
    std::uint64_t v = 0;
    const std::size_t end_bits = size_bits();
    while (n > 0) {
      if (pos >= end_bits) {  // defensive: never reached when the budget was checked
        v <<= n;
        break;
      }
      const unsigned byte = data_[pos >> 3];
      const unsigned off = static_cast<unsigned>(pos & 7u);
      const unsigned avail = 8u - off;
      const unsigned take = std::min(avail, n);
      const unsigned bits = (byte >> (avail - take)) & ((1u << take) - 1u);
      v = (v << take) | bits;
      pos += take;
      n -= take;
    }
    return v;
  }

  // Two's-complement signed field of `n` bits (1 < n < 64).
  std::int64_t get_signed(std::size_t pos, unsigned n) const {
    const std::uint64_t u = get(pos, n);
    const std::uint64_t sign = std::uint64_t{1} << (n - 1);
    return (u & sign) ? static_cast<std::int64_t>(u) - static_cast<std::int64_t>(std::uint64_t{1} << n)
                      : static_cast<std::int64_t>(u);
  }

 private:
  std::span<const std::uint8_t> data_;
};

// ---------------------------------------------------------------------------------------
// Systems and signal tables

// System index in the compact key: text order of the system letters, so that sorting keys
// sorts satellites as the RINEX file lists them ("C05" < "E11" < "G02" < "J01" < "R03").
constexpr int kSysBds = 0;
constexpr int kSysGal = 1;
constexpr int kSysGps = 2;
constexpr int kSysQzs = 3;
constexpr int kSysGlo = 4;
constexpr int kSysSbs = 5;
constexpr int kNumSys = LockTimeMap::kSystems;
constexpr std::array<char, kNumSys> kSysLetter = {'C', 'E', 'G', 'J', 'R', 'S'};
// Order of the systems in the header's type lists.
constexpr std::array<int, kNumSys> kHeaderOrder = {kSysGps, kSysGlo, kSysGal, kSysQzs, kSysBds, kSysSbs};

// MSM signal id (1-32, index id - 1) -> RINEX signal code; "" = no code.
using SignalTable = std::array<std::string_view, 32>;

constexpr SignalTable kGpsSignals = {
    "",   "1C", "1P", "1W", "",   "",   "",   "2C", "2P", "2W", "",   "",   "",   "",   "2S", "2L",
    "2X", "",   "",   "",   "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "1S", "1L", "1X"};
constexpr SignalTable kGloSignals = {
    "",   "1C", "1P", "",   "",   "",   "",   "2C", "2P", "",   "",   "",   "",   "",   "",   "",
    "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   ""};
constexpr SignalTable kGalSignals = {
    "",   "1C", "1A", "1B", "1X", "1Z", "",   "6C", "6A", "6B", "6X", "6Z", "",   "7I", "7Q", "7X",
    "",   "8I", "8Q", "8X", "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "",   "",   ""};
constexpr SignalTable kSbsSignals = {
    "",   "1C", "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",
    "",   "",   "",   "",   "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "",   "",   ""};
constexpr SignalTable kQzsSignals = {
    "",   "1C", "",   "",   "",   "",   "",   "",   "6S", "6L", "6X", "",   "",   "",   "2S", "2L",
    "2X", "",   "",   "",   "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "1S", "1L", "1X"};
constexpr SignalTable kBdsSignals = {
    "",   "2I", "2Q", "2X", "",   "",   "",   "6I", "6Q", "6X", "",   "",   "",   "7I", "7Q", "7X",
    "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   ""};

const SignalTable& signal_table(int sys_index) {
  switch (sys_index) {
    case kSysBds: return kBdsSignals;
    case kSysGal: return kGalSignals;
    case kSysQzs: return kQzsSignals;
    case kSysGlo: return kGloSignals;
    case kSysSbs: return kSbsSignals;
    default: return kGpsSignals;
  }
}

int sys_index_of(char system) {
  switch (system) {
    case 'C': return kSysBds;
    case 'E': return kSysGal;
    case 'G': return kSysGps;
    case 'J': return kSysQzs;
    case 'R': return kSysGlo;
    case 'S': return kSysSbs;
    default: return -1;
  }
}

// RINEX satellite number of an MSM satellite id: QZSS id 1 is PRN 193 (J01), SBAS id 1 is
// PRN 120 (S20); the other systems use the id itself.
int rinex_number(int sys_index, int sat) { return sys_index == kSysSbs ? sat + 19 : sat; }

// The MSM satellite id of a RINEX satellite number (inverse of rinex_number); 0 when none.
int msm_sat_of(int sys_index, int number) {
  const int id = sys_index == kSysSbs ? number - 19 : number;
  return id >= 1 && id <= 64 ? id : 0;
}

// The MSM signal id of a RINEX signal code; 0 when the system has none.
int msm_signal_id_of(int sys_index, std::string_view code) {
  const SignalTable& table = signal_table(sys_index);
  for (std::size_t g = 0; g < 32; ++g) {
    if (!table[g].empty() && table[g] == code) return static_cast<int>(g) + 1;
  }
  return 0;
}

// GPS L2 semi-codeless (2D) exists only in the legacy messages; it takes an id that MSM
// leaves unused, so that it has a place in the compact key.
constexpr int kLegacy2D = 1;

// The RINEX signal code of a cell's signal id (MSM ids plus the legacy 2D).
std::string_view cell_code(int sys_index, int signal_id) {
  if (sys_index == kSysGps && signal_id == kLegacy2D) return "2D";
  return signal_table(sys_index)[static_cast<std::size_t>(signal_id - 1)];
}

// Carrier frequency of a signal (Hz); 0 when unknown (GLONASS without a channel).
double signal_frequency(int sys_index, char band, std::optional<int> glo_channel) {
  if (sys_index == kSysGlo) return glo_channel ? carrier_frequency('R', band, *glo_channel) : 0.0;
  // QZSS L6 (LEX) shares Galileo E6's carrier.
  if (sys_index == kSysQzs && band == '6') return 1278.75e6;
  return carrier_frequency(kSysLetter[static_cast<std::size_t>(sys_index)], band);
}

// Message kinds: MSM4 to MSM7 per system, and the legacy GPS/GLONASS observables.
struct MsgKind {
  int sys_index = -1;  // -1: not an observation message
  int msm = 0;         // 4-7 for MSM; 0 for a legacy message
};

MsgKind msg_kind(int message_type) {
  if (message_type >= 1074 && message_type <= 1127) {
    const int msm = message_type % 10;
    if (msm < 4 || msm > 7) return {};
    switch (message_type / 10) {
      case 107: return {kSysGps, msm};
      case 108: return {kSysGlo, msm};
      case 109: return {kSysGal, msm};
      case 110: return {kSysSbs, msm};
      case 111: return {kSysQzs, msm};
      case 112: return {kSysBds, msm};
      default: return {};
    }
  }
  if (message_type >= 1001 && message_type <= 1004) return {kSysGps, 0};
  if (message_type >= 1009 && message_type <= 1012) return {kSysGlo, 0};
  return {};
}

constexpr double kRangeMs = CLIGHT * 0.001;  // one light-millisecond (m)
constexpr double kP2_4 = 1.0 / 16.0;
constexpr double kP2_10 = 1.0 / 1024.0;
constexpr double kP2_24 = 1.0 / 16777216.0;
constexpr double kP2_29 = 1.0 / 536870912.0;
constexpr double kP2_31 = 1.0 / 2147483648.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kGloRangeUnit = 599584.916;  // GLONASS legacy pseudorange ambiguity (m)
constexpr double kMoscowOffset = 10800.0;     // Moscow time - UTC (s)

// Observation kinds in the compact cell, in the text order of their RINEX letter.
constexpr std::size_t kKinds = 4;
constexpr std::array<char, kKinds> kKindLetter = {'C', 'D', 'L', 'S'};

// One decoded signal of one satellite.
struct Cell {
  std::uint16_t key = 0;  // (sys_index * 64 + sat - 1) * 32 + signal_id - 1
  std::uint8_t lli = 0;   // loss-of-lock digit of the phase
  double pr = kNaN;       // pseudorange (m); NaN = absent
  double phase = kNaN;    // carrier phase (cycles); NaN = absent
  double doppler = kNaN;  // Doppler (Hz); NaN = absent
  double cnr = kNaN;      // carrier-to-noise ratio (dB-Hz); NaN = absent

  int sys_index() const { return key / (64 * 32); }
  int sat() const { return (key / 32) % 64 + 1; }
  int signal_id() const { return key % 32 + 1; }
  int sat_key() const { return key / 32; }  // system and satellite
  double value(std::size_t kind) const {
    switch (kind) {
      case 0: return pr;
      case 1: return doppler;
      case 2: return phase;
      default: return cnr;
    }
  }
};

std::uint16_t make_key(int sys_index, int sat, int signal_id) {
  return static_cast<std::uint16_t>((sys_index * 64 + (sat - 1)) * 32 + (signal_id - 1));
}

// ---------------------------------------------------------------------------------------
// Lock time

// The lock-time interval [min, max) (s) that an indicator guarantees.
struct LockSpan {
  double min = 0.0;
  double max = kInf;
};

// MSM4/MSM5 indicator (4 bits, DF402): 0 under 32 ms, k in 1..14 from 2^(k+4) to 2^(k+5) ms,
// 15 from 524.288 s on.
LockSpan lock_span_msm(unsigned ind) {
  if (ind == 0) return {0.0, 0.032};
  const double lo = std::ldexp(1.0, static_cast<int>(ind) + 4) * 1e-3;
  return {lo, ind >= 15 ? kInf : 2.0 * lo};
}

// MSM6/MSM7 extended indicator (10 bits, DF407): 1 ms steps below 64, then bands of 32 values
// whose step doubles from band to band; 704 is 67108.864 s or more, beyond is reserved.
std::optional<LockSpan> lock_span_msm_ext(unsigned ind) {
  if (ind < 64) return LockSpan{ind * 1e-3, (ind + 1) * 1e-3};
  if (ind > 704) return std::nullopt;
  const unsigned band = (ind - 64) / 32 + 1;
  const double step = std::ldexp(1.0, static_cast<int>(band));
  const double lo = step * (static_cast<double>(ind) - 32.0 * band) * 1e-3;
  return LockSpan{lo, ind == 704 ? kInf : lo + step * 1e-3};
}

// Legacy indicator (7 bits, DF013/DF019/DF043/DF049), in seconds.
LockSpan lock_span_legacy(unsigned ind) {
  struct Band {
    unsigned first;
    double step, offset;  // lock = step * ind - offset
  };
  static constexpr Band kBands[] = {{0, 1, 0}, {24, 2, 24}, {48, 4, 120}, {72, 8, 408}, {96, 16, 1176}, {120, 32, 3096}};
  if (ind >= 127) return {937.0, kInf};
  const Band* b = &kBands[0];
  for (const Band& x : kBands) {
    if (ind >= x.first) b = &x;
  }
  const double lo = b->step * ind - b->offset;
  return {lo, lo + b->step};
}

// Slip test and update for one phase observation seen at `t` (s). The lock restarted when the
// lock time it guarantees went down, or when it is still the shortest one (indicator 0) on a
// later epoch. The first sighting of a signal carries no slip. (A stricter test, lock time
// grown less than the time elapsed, flags slips on real receivers whose extended lock times
// lag the epoch clock, so it is not used.)
bool lock_slipped(LockTimeMap::Entry& e, unsigned ind, LockSpan span, double t) {
  const bool slip = e.ind >= 0 && (span.min < e.min_lock || (ind == 0 && e.ind == 0 && t != e.seen));
  e.ind = static_cast<std::int16_t>(ind);
  e.min_lock = span.min;
  e.seen = t;
  return slip;
}

// ---------------------------------------------------------------------------------------
// Message decoding

// Epoch time of a message before it is placed in a week.
struct MsgTime {
  bool glonass = false;  // GLONASS time of day (Moscow), else GPS-scale seconds of week
  double tow = 0.0;      // GPS scale (BeiDou + 14 s) seconds of week, as decoded
  double tod = 0.0;      // GLONASS: Moscow time of day (s)
  int dow = 7;           // GLONASS: day of week (0 = Sunday), 7 = unknown
  bool valid = true;     // within its week (GLONASS: its day)
};

struct MsgHead {
  int sys_index = -1;
  MsgTime time;
  bool multiple = false;
};

enum class MsgResult { NOT_DECODED, TRUNCATED, BAD_TIME, NO_RANGE, OK };

// Everything a message needs from the rest of the stream.
struct DecodeContext {
  LockTimeMap* lock = nullptr;
  GloChannelMap* glonass = nullptr;
  // Seconds on a continuous scale for slip detection: the stream's resolved epoch time, or
  // the message's own seconds of week when decoding one message.
  double time = 0.0;
  std::size_t* no_channel = nullptr;  // GLONASS signals without a known channel
  // Legacy messages: the phase-minus-pseudorange of every signal (cycles), to undo the
  // ±1500-cycle adjustments of the reference station; NaN = none yet.
  std::vector<double>* legacy_cp = nullptr;
};

// Fixed part of the MSM header: type 12, station 12, epoch 30, multiple 1, IODS 3,
// reserved 7, clock steering 2, external clock 2, smoothing 1, smoothing interval 3,
// satellite mask 64, signal mask 32.
constexpr std::size_t kMsmHeaderBits = 12 + 12 + 30 + 1 + 3 + 7 + 2 + 2 + 1 + 3 + 64 + 32;

// Reads the epoch-time fields (after type and station) of a message of system `sys`.
MsgTime read_time(const BitReader& br, int sys_index, bool legacy) {
  MsgTime t;
  if (sys_index == kSysGlo) {
    t.glonass = true;
    if (legacy) {
      t.tod = static_cast<double>(br.get(24, 27)) * 0.001;
    } else {
      t.dow = static_cast<int>(br.get(24, 3));
      t.tod = static_cast<double>(br.get(27, 27)) * 0.001;
    }
    t.valid = t.tod < 86400.0;
    // Stand-alone GLONASS time on the GPS scale (the stream resolves it properly).
    t.tow = (t.dow < 7 ? t.dow : 0) * 86400.0 + t.tod - kMoscowOffset + 18.0;
    if (t.tow < 0.0) t.tow += GPS_SECONDS_PER_WEEK;
    return t;
  }
  const auto ms = br.get(24, 30);
  t.valid = ms < 604800000u;
  // BeiDou time runs 14 s behind GPS time.
  t.tow = static_cast<double>(ms) * 0.001 + (sys_index == kSysBds ? BDT_GPST_OFFSET : 0.0);
  return t;
}

// Decodes one MSM4-MSM7 payload and appends its usable cells to `cells` (in mask order,
// hence ascending key). Nothing is appended and no state changes unless the result is OK.
// With `reject_bad_time`, an out-of-range epoch field returns BAD_TIME.
MsgResult decode_msm_cells(std::span<const std::uint8_t> payload, MsgKind kind, const DecodeContext& ctx,
                           bool reject_bad_time, MsgHead& head, std::vector<Cell>& cells) {
  const BitReader br(payload);
  const std::size_t total = br.size_bits();
  if (total < kMsmHeaderBits) return MsgResult::TRUNCATED;

  head.sys_index = kind.sys_index;
  head.time = read_time(br, kind.sys_index, false);
  head.multiple = br.get(54, 1) != 0;
  if (reject_bad_time && !head.time.valid) return MsgResult::BAD_TIME;

  const std::uint64_t sat_mask = br.get(73, 64);
  const auto sig_mask = static_cast<std::uint32_t>(br.get(137, 32));
  const int nsat = std::popcount(sat_mask);
  const int nsig = std::popcount(sig_mask);
  const auto mask_cells = static_cast<std::size_t>(nsat) * static_cast<std::size_t>(nsig);
  std::size_t pos = kMsmHeaderBits;
  if (pos + mask_cells > total) return MsgResult::TRUNCATED;

  // Satellite numbers and signal ids in mask order.
  std::array<int, 64> sats{};
  std::array<int, 32> sigs{};
  for (int k = 0, n = 0; k < 64; ++k) {
    if (sat_mask & (std::uint64_t{1} << (63 - k))) sats[static_cast<std::size_t>(n++)] = k + 1;
  }
  for (int k = 0, n = 0; k < 32; ++k) {
    if (sig_mask & (std::uint32_t{1} << (31 - k))) sigs[static_cast<std::size_t>(n++)] = k + 1;
  }
  const std::size_t cell_mask_pos = pos;
  std::size_t ncell = 0;
  for (std::size_t i = 0; i < mask_cells; ++i) ncell += br.get(cell_mask_pos + i, 1);
  pos += mask_cells;

  // Field widths: MSM5 and MSM7 add the extended satellite information and the phase-range
  // rates; MSM6 and MSM7 widen the signal fields.
  const bool rates = kind.msm == 5 || kind.msm == 7;
  const bool ext = kind.msm >= 6;
  const unsigned w_pr = ext ? 20 : 15, w_ph = ext ? 24 : 22, w_lock = ext ? 10 : 4, w_cnr = ext ? 10 : 6;
  const std::size_t sat_bits = rates ? 8 + 4 + 10 + 14 : 8 + 10;
  const std::size_t cell_bits = w_pr + w_ph + w_lock + 1 + w_cnr + (rates ? 15 : 0);
  const auto nsat_z = static_cast<std::size_t>(nsat);
  // A message that announces more than its payload holds is dropped whole.
  if (pos + nsat_z * sat_bits + ncell * cell_bits > total) return MsgResult::TRUNCATED;

  // Field offsets: every field is stored for all satellites (or cells) before the next one.
  const std::size_t p_rng_ms = pos;
  const std::size_t p_ext_info = p_rng_ms + nsat_z * 8;
  const std::size_t p_rng_mod = p_ext_info + (rates ? nsat_z * 4 : 0);
  const std::size_t p_rate = p_rng_mod + nsat_z * 10;
  const std::size_t p_fine_pr = pos + nsat_z * sat_bits;
  const std::size_t p_fine_ph = p_fine_pr + ncell * w_pr;
  const std::size_t p_lock = p_fine_ph + ncell * w_ph;
  const std::size_t p_half = p_lock + ncell * w_lock;
  const std::size_t p_cnr = p_half + ncell;
  const std::size_t p_fine_rate = p_cnr + ncell * w_cnr;
  const std::int64_t pr_invalid = ext ? -524288 : -16384;
  const std::int64_t ph_invalid = ext ? -8388608 : -2097152;
  const double pr_unit = (ext ? kP2_29 : kP2_24) * kRangeMs;
  const double ph_unit = (ext ? kP2_31 : kP2_29) * kRangeMs;
  const double cnr_unit = ext ? kP2_4 : 1.0;

  const SignalTable& table = signal_table(kind.sys_index);
  std::size_t cell = 0;
  for (int s = 0; s < nsat; ++s) {
    const auto si = static_cast<std::size_t>(s);
    const auto rng_ms = br.get(p_rng_ms + si * 8, 8);
    const auto rng_mod = br.get(p_rng_mod + si * 10, 10);
    // 255 whole milliseconds marks an invalid rough range: the satellite yields nothing.
    const bool rough_valid = rng_ms != 255;
    const double rough = (static_cast<double>(rng_ms) + static_cast<double>(rng_mod) * kP2_10) * kRangeMs;
    // Rough phase-range rate (m/s), -8192 = invalid.
    double rough_rate = kNaN;
    if (rates) {
      const auto r = br.get_signed(p_rate + si * 14, 14);
      if (r != -8192) rough_rate = static_cast<double>(r);
    }
    std::optional<int> channel;
    if (kind.sys_index == kSysGlo) {
      // Extended satellite information of GLONASS: frequency channel + 7 (0-13).
      if (rates) {
        const auto info = static_cast<int>(br.get(p_ext_info + si * 4, 4));
        if (info <= 13) channel = info - 7;
      }
      if (!channel && ctx.glonass != nullptr) channel = ctx.glonass->get(sats[si]);
    }
    for (int g = 0; g < nsig; ++g) {
      if (br.get(cell_mask_pos + si * static_cast<std::size_t>(nsig) + static_cast<std::size_t>(g), 1) == 0) {
        continue;
      }
      const std::size_t c = cell++;
      const int sig_id = sigs[static_cast<std::size_t>(g)];
      const std::string_view code = table[static_cast<std::size_t>(sig_id - 1)];
      if (code.empty() || !rough_valid) continue;
      // Bands without a known carrier give nothing (GLONASS without a channel keeps its
      // pseudorange and C/N0).
      const double freq = signal_frequency(kind.sys_index, code[0], channel);
      if (freq <= 0.0 && (kind.sys_index != kSysGlo || carrier_frequency('R', code[0]) <= 0.0)) continue;

      Cell out;
      out.key = make_key(kind.sys_index, sats[si], sig_id);
      const auto fine_pr = br.get_signed(p_fine_pr + c * w_pr, w_pr);
      if (fine_pr != pr_invalid) out.pr = rough + static_cast<double>(fine_pr) * pr_unit;
      const auto fine_ph = br.get_signed(p_fine_ph + c * w_ph, w_ph);
      if (fine_ph != ph_invalid && freq > 0.0) {
        out.phase = (rough + static_cast<double>(fine_ph) * ph_unit) * freq / CLIGHT;
        const auto ind = static_cast<unsigned>(br.get(p_lock + c * w_lock, w_lock));
        // Half-cycle ambiguity: loss-of-lock digit 3 (bits 0 and 1).
        std::uint8_t lli = br.get(p_half + c, 1) != 0 ? 3 : 0;
        if (ctx.lock != nullptr) {
          const std::optional<LockSpan> span = ext ? lock_span_msm_ext(ind) : lock_span_msm(ind);
          LockTimeMap::Entry& e = ctx.lock->at(kind.sys_index, sats[si], sig_id);
          if (span) {
            if (lock_slipped(e, ind, *span, ctx.time)) lli |= 1;
          } else {
            e = LockTimeMap::Entry{};  // reserved indicator: start afresh
          }
        }
        out.lli = lli;
      }
      if (rates && freq > 0.0 && !std::isnan(rough_rate)) {
        const auto fine_rate = br.get_signed(p_fine_rate + c * 15, 15);
        // Doppler is the negative range rate in cycles.
        if (fine_rate != -16384) out.doppler = -(rough_rate + static_cast<double>(fine_rate) * 1e-4) * freq / CLIGHT;
      }
      if (freq <= 0.0 && ctx.no_channel != nullptr) ++*ctx.no_channel;
      const auto cnr = br.get(p_cnr + c * w_cnr, w_cnr);
      if (cnr != 0) out.cnr = static_cast<double>(cnr) * cnr_unit;
      if (std::isnan(out.pr) && std::isnan(out.phase) && std::isnan(out.cnr) && std::isnan(out.doppler)) continue;
      cells.push_back(out);
    }
  }
  // Channels announced by this message serve later messages (MSM4/MSM6 carry none).
  if (kind.sys_index == kSysGlo && rates && ctx.glonass != nullptr) {
    for (int s = 0; s < nsat; ++s) {
      const auto info = static_cast<int>(br.get(p_ext_info + static_cast<std::size_t>(s) * 4, 4));
      if (info <= 13) ctx.glonass->set(sats[static_cast<std::size_t>(s)], info - 7);
    }
  }
  return MsgResult::OK;
}

// Legacy GPS (1001-1004) and GLONASS (1009-1012) observables: one L1 and, for 1003/1004 and
// 1011/1012, one L2 signal per satellite, pseudoranges at 0.02 m with an integer ambiguity in
// light-milliseconds (GLONASS: 2 ms), phases as phase range minus pseudorange at 0.5 mm.
MsgResult decode_legacy_cells(std::span<const std::uint8_t> payload, int message_type, const DecodeContext& ctx,
                              bool reject_bad_time, MsgHead& head, std::vector<Cell>& cells) {
  const bool glo = message_type >= 1009;
  const int variant = message_type - (glo ? 1008 : 1000);  // 1-4
  const bool has_l2 = variant >= 3;
  const bool extended = variant == 2 || variant == 4;  // ambiguity and C/N0 present
  const BitReader br(payload);
  const std::size_t total = br.size_bits();
  const std::size_t head_bits = glo ? 61 : 64;
  if (total < head_bits) return MsgResult::TRUNCATED;
  head.sys_index = glo ? kSysGlo : kSysGps;
  head.time = read_time(br, head.sys_index, true);
  head.multiple = br.get(glo ? 51 : 54, 1) != 0;
  const auto nsat = static_cast<std::size_t>(br.get(glo ? 52 : 55, 5));
  if (reject_bad_time && !head.time.valid) return MsgResult::BAD_TIME;
  static constexpr std::size_t kGpsBits[] = {58, 74, 101, 125};
  static constexpr std::size_t kGloBits[] = {64, 79, 107, 130};
  const std::size_t sat_bits = (glo ? kGloBits : kGpsBits)[variant - 1];
  if (head_bits + nsat * sat_bits > total) return MsgResult::TRUNCATED;
  // Without the ambiguity the pseudorange is known only modulo one (two) light-milliseconds.
  if (!extended) return MsgResult::NO_RANGE;

  const int sys = head.sys_index;
  for (std::size_t s = 0; s < nsat; ++s) {
    std::size_t p = head_bits + s * sat_bits;
    const auto field = [&](unsigned n) {
      const auto v = br.get(p, n);
      p += n;
      return v;
    };
    const auto sfield = [&](unsigned n) {
      const auto v = br.get_signed(p, n);
      p += n;
      return v;
    };
    int sat = static_cast<int>(field(6));
    const bool p_code1 = field(1) != 0;
    std::optional<int> channel;
    if (glo) {
      const int fcn = static_cast<int>(field(5));
      if (fcn <= 13) channel = fcn - 7;
    }
    const auto pr1_raw = field(glo ? 25 : 24);
    const auto ppr1 = sfield(20);
    const auto lock1 = static_cast<unsigned>(field(7));
    const auto amb = field(glo ? 7 : 8);
    const auto cnr1 = field(8);
    unsigned code2 = 0;
    std::int64_t pr21 = 0, ppr2 = 0;
    unsigned lock2 = 0;
    std::uint64_t cnr2 = 0;
    if (has_l2) {
      code2 = static_cast<unsigned>(field(2));
      pr21 = sfield(14);
      ppr2 = sfield(20);
      lock2 = static_cast<unsigned>(field(7));
      cnr2 = field(8);
    }
    // GPS satellite ids 40-58 are SBAS PRN 120-138 (MSM-style ids 1-19).
    int sys_here = sys;
    if (!glo && sat >= 40) {
      sys_here = kSysSbs;
      sat -= 39;
    }
    if (sat < 1 || sat > 64) continue;
    if (glo && channel && ctx.glonass != nullptr) ctx.glonass->set(sat, *channel);
    if (glo && !channel && ctx.glonass != nullptr) channel = ctx.glonass->get(sat);
    // GPS L1 pseudorange 0x80000 is "invalid" (it still anchors the L2 values).
    const bool pr1_valid = glo || pr1_raw != 0x80000u;
    const double pr1 = static_cast<double>(pr1_raw) * 0.02 + static_cast<double>(amb) * (glo ? kGloRangeUnit : kRangeMs);

    const auto add = [&](int sig_id, bool pr_valid, double pr, std::int64_t ppr, unsigned lock_ind,
                         std::uint64_t cnr) {
      const std::string_view code = cell_code(sys_here, sig_id);
      const double freq = signal_frequency(sys_here, code[0], channel);
      Cell out;
      out.key = make_key(sys_here, sat, sig_id);
      if (pr_valid) out.pr = pr;
      if (ppr != -524288 && freq > 0.0) {
        double cp = static_cast<double>(ppr) * 0.0005 * freq / CLIGHT;
        if (ctx.legacy_cp != nullptr) {
          // The station keeps the difference within ±1500 cycles by whole steps of 1500.
          if (ctx.legacy_cp->empty()) ctx.legacy_cp->assign(static_cast<std::size_t>(kNumSys) * 64 * 32, kNaN);
          double& last = (*ctx.legacy_cp)[out.key];
          if (!std::isnan(last)) {
            if (cp < last - 750.0) {
              cp += 1500.0;
            } else if (cp > last + 750.0) {
              cp -= 1500.0;
            }
          }
          last = cp;
        }
        out.phase = pr1 * freq / CLIGHT + cp;
        std::uint8_t lli = 0;
        if (ctx.lock != nullptr) {
          if (lock_slipped(ctx.lock->at(sys_here, sat, sig_id), lock_ind, lock_span_legacy(lock_ind), ctx.time)) {
            lli = 1;
          }
        }
        out.lli = lli;
      } else if (ppr != -524288 && ctx.no_channel != nullptr) {
        ++*ctx.no_channel;
      }
      if (cnr != 0) out.cnr = static_cast<double>(cnr) * 0.25;
      if (!std::isnan(out.pr) || !std::isnan(out.phase) || !std::isnan(out.cnr)) cells.push_back(out);
    };
    // L1: C/A (1C) or P (1P). L2 (GPS): C/A-based (2X), P (2P), cross-correlated (2D),
    // codeless-aided P (2W); GLONASS: C/A (2C) or P (2P).
    const int sig1 = msm_signal_id_of(sys_here, p_code1 ? "1P" : "1C");
    if (sig1 != 0) add(sig1, pr1_valid, pr1, ppr1, lock1, cnr1);
    if (has_l2) {
      static constexpr std::string_view kGpsL2[] = {"2X", "2P", "2D", "2W"};
      const std::string_view c2 = glo ? (code2 != 0 ? "2P" : "2C") : kGpsL2[code2 & 3u];
      const int sig2 = c2 == "2D" ? kLegacy2D : msm_signal_id_of(sys_here, c2);
      if (sig2 != 0) add(sig2, pr21 != -8192, pr1 + static_cast<double>(pr21) * 0.02, ppr2, lock2, cnr2);
    }
  }
  return MsgResult::OK;
}

// ---------------------------------------------------------------------------------------
// Epoch assembly over compact cells

struct CompactEpoch {
  GPSTime time;
  std::uint32_t first = 0;  // index of the first cell
  std::uint32_t count = 0;  // cells, sorted by key, one per (satellite, signal)
};

struct DecodedLog {
  std::vector<CompactEpoch> epochs;
  std::vector<Cell> cells;
  GloChannelMap glonass;  // channels known at the end of the log
  RtcmDecodeStats stats;
};

// Sorts the cells of a closing epoch by key and merges repeated (satellite, signal) cells:
// a later message overwrites the observations it carries and keeps the others.
void finish_cells(std::vector<Cell>& cells, std::size_t first) {
  const auto begin = cells.begin() + static_cast<std::ptrdiff_t>(first);
  std::stable_sort(begin, cells.end(), [](const Cell& a, const Cell& b) { return a.key < b.key; });
  auto out = begin;
  for (auto it = begin; it != cells.end(); ++it) {
    if (it != begin && out->key == it->key) {
      if (!std::isnan(it->pr)) out->pr = it->pr;
      if (!std::isnan(it->phase)) {
        out->phase = it->phase;
        out->lli = it->lli;
      }
      if (!std::isnan(it->doppler)) out->doppler = it->doppler;
      if (!std::isnan(it->cnr)) out->cnr = it->cnr;
    } else {
      if (it != begin) ++out;
      if (out != it) *out = *it;
    }
  }
  cells.erase(out + 1, cells.end());
}

// The instant of a message time near the reference: GPS-scale seconds of week within half a
// week of it, a GLONASS time of day within half a day of it. The GLONASS day-of-week field is
// not used: receivers send 0 or stale values in it (a real 2 Hz log dates Monday as Sunday).
GPSTime resolve_time(const MsgTime& mt, const GPSTime& ref) {
  // Whole seconds and the decoded fraction are kept apart so that the seconds of week come
  // out exactly as decoded (1e9 s since 1980 would cost a double its sub-microsecond digits).
  if (!mt.glonass) {
    int week = ref.week;
    const double d = mt.tow - ref.tow;
    if (d > 302400.0) {
      --week;
    } else if (d < -302400.0) {
      ++week;
    }
    return GPSTime::from_week_tow(week, mt.tow);
  }
  const int leap = leap_seconds(ref.to_utc_datetime());
  // Moscow time of the reference, as days since the GPS epoch and seconds into its day.
  const double glo_tow = ref.tow - leap + kMoscowOffset;
  const double day_in_week = std::floor(glo_tow / 86400.0);
  long long day = static_cast<long long>(ref.week) * 7 + static_cast<long long>(day_in_week);
  const double now_tod = glo_tow - day_in_week * 86400.0;
  if (mt.tod - now_tod > 43200.0) {
    --day;
  } else if (mt.tod - now_tod < -43200.0) {
    ++day;
  }
  const long long whole = day * 86400 - static_cast<long long>(kMoscowOffset) + leap;  // GPS s at the day start
  const long long week = (whole >= 0 ? whole : whole - 604799) / 604800;
  return GPSTime::from_week_tow(static_cast<int>(week), static_cast<double>(whole - week * 604800) + mt.tod);
}

// 1020 (GLONASS ephemeris): slot and frequency channel (+7) right after the type.
constexpr std::size_t kType1020Bits = 12 + 348;

// GLONASS frequency channels announced anywhere in the log (1020, MSM5/MSM7 extended
// satellite information, 1010/1012), the first value per slot. A slot keeps its channel far
// longer than any log, so epochs before the first announcement get their phases too.
//
// Also returns the epoch time of the first message on the GPS scale (any system but
// GLONASS), resolved against `approx_time`: GLONASS times of day are resolved within half a
// day of the reference, so a log that opens with GLONASS messages must not date them from a
// days-old anchor when later messages give the day.
GloChannelMap prescan_glonass_channels(std::span<const std::uint8_t> data, GPSTime& reference) {
  GloChannelMap map;
  bool have_reference = false;
  RtcmFrameWalker walker(data);
  const auto learn = [&](int slot, int channel) {
    if (!map.get(slot)) map.set(slot, channel);
  };
  while (const auto frame = walker.next()) {
    const int type = frame->message_type;
    const BitReader br(frame->payload);
    const std::size_t total = br.size_bits();
    if (!have_reference && total >= 64) {
      const MsgKind kind = msg_kind(type);
      if (kind.sys_index >= 0 && kind.sys_index != kSysGlo && static_cast<int>(br.get(0, 12)) == type) {
        const MsgTime mt = read_time(br, kind.sys_index, kind.msm == 0);
        if (mt.valid) {
          reference = resolve_time(mt, reference);
          have_reference = true;
        }
      }
    }
    if (type == 1020) {
      if (total >= kType1020Bits) learn(static_cast<int>(br.get(12, 6)), static_cast<int>(br.get(18, 5)) - 7);
    } else if ((type == 1085 || type == 1087) && total >= kMsmHeaderBits) {
      const std::uint64_t sat_mask = br.get(73, 64);
      const auto nsat = static_cast<std::size_t>(std::popcount(sat_mask));
      const auto nsig = static_cast<std::size_t>(std::popcount(br.get(137, 32)));
      const std::size_t p_ext = kMsmHeaderBits + nsat * nsig + nsat * 8;
      if (p_ext + nsat * 4 > total) continue;
      for (int k = 0, n = 0; k < 64; ++k) {
        if (!(sat_mask & (std::uint64_t{1} << (63 - k)))) continue;
        const auto info = static_cast<int>(br.get(p_ext + static_cast<std::size_t>(n++) * 4, 4));
        if (info <= 13) learn(k + 1, info - 7);
      }
    } else if ((type == 1010 || type == 1012) && total >= 61) {
      const auto nsat = static_cast<std::size_t>(br.get(52, 5));
      const std::size_t sat_bits = type == 1010 ? 79 : 130;
      if (61 + nsat * sat_bits > total) continue;
      for (std::size_t s = 0; s < nsat; ++s) {
        const std::size_t p = 61 + s * sat_bits;
        const auto fcn = static_cast<int>(br.get(p + 7, 5));
        if (fcn <= 13) learn(static_cast<int>(br.get(p, 6)), fcn - 7);
      }
    }
  }
  return map;
}

DecodedLog decode_log(std::span<const std::uint8_t> data, GPSTime approx_time) {
  DecodedLog log;
  GPSTime ref = approx_time;
  log.glonass = prescan_glonass_channels(data, ref);
  RtcmFrameWalker walker(data);
  LockTimeMap lock;
  std::vector<double> legacy_cp;  // allocated by the first legacy message
  bool pending = false;
  GPSTime pending_time;
  std::size_t pending_first = 0;

  const auto close_pending = [&] {
    if (!pending) return;
    pending = false;
    if (log.cells.size() == pending_first) return;  // no satellite: no epoch
    finish_cells(log.cells, pending_first);
    log.epochs.push_back(CompactEpoch{pending_time, static_cast<std::uint32_t>(pending_first),
                                      static_cast<std::uint32_t>(log.cells.size() - pending_first)});
  };

  MsgHead head;
  std::vector<Cell> fresh;  // cells of the current message
  while (const auto frame = walker.next()) {
    fresh.clear();
    const BitReader br(frame->payload);
    if (frame->message_type == 1020) {
      if (br.size_bits() >= kType1020Bits) {
        log.glonass.set(static_cast<int>(br.get(12, 6)), static_cast<int>(br.get(18, 5)) - 7);
        ++log.stats.glonass_channels;
      } else {
        ++log.stats.msm_truncated;
      }
      continue;
    }
    const MsgKind kind = msg_kind(frame->message_type);
    if (kind.sys_index < 0) {
      ++log.stats.skipped_messages;
      continue;
    }
    // The time comes first: slip detection needs it while the cells are decoded.
    if (br.size_bits() < 64) {
      ++log.stats.msm_truncated;
      continue;
    }
    const MsgTime mt = read_time(br, kind.sys_index, kind.msm == 0);
    if (!mt.valid) {
      ++log.stats.msm_bad_time;
      continue;
    }
    GPSTime t = resolve_time(mt, ref);
    // Early BeiDou MSM (before the 2013 amendment) were stamped in GPS time: a BeiDou
    // message exactly 14 s after the epoch that announced more messages belongs to it.
    if (kind.sys_index == kSysBds && pending && std::fabs((t - pending_time) - BDT_GPST_OFFSET) <= 1e-6) {
      t = pending_time;
      ++log.stats.bds_gps_stamped;
    }
    DecodeContext ctx{&lock, &log.glonass, t.total_seconds(), &log.stats.glonass_no_channel, &legacy_cp};
    const MsgResult r = kind.msm == 0 ? decode_legacy_cells(frame->payload, frame->message_type, ctx, true, head, fresh)
                                      : decode_msm_cells(frame->payload, kind, ctx, true, head, fresh);
    if (r == MsgResult::TRUNCATED) {
      ++log.stats.msm_truncated;
      continue;
    }
    if (r == MsgResult::NO_RANGE) {
      ++log.stats.legacy_no_range;
      continue;
    }
    if (r != MsgResult::OK) {
      ++log.stats.msm_bad_time;
      continue;
    }
    ++(kind.msm == 0 ? log.stats.legacy_decoded : log.stats.msm_decoded);
    ref = t;

    if (pending && std::fabs(t - pending_time) > 1e-6) close_pending();
    if (!pending) {
      // An epoch just closed at the same instant is reopened: encoders that clear the
      // multiple-message bit on every message would otherwise split one instant into several
      // records of the same time.
      if (!log.epochs.empty() && std::fabs(t - log.epochs.back().time) <= 1e-6) {
        pending_time = log.epochs.back().time;
        pending_first = log.epochs.back().first;
        log.epochs.pop_back();
      } else {
        pending_time = t;
        pending_first = log.cells.size();
      }
      pending = true;
    }
    log.cells.insert(log.cells.end(), fresh.begin(), fresh.end());
    if (!head.multiple) close_pending();
  }
  close_pending();
  log.stats.frames = walker.stats();
  log.stats.epochs = log.epochs.size();
  return log;
}

// ---------------------------------------------------------------------------------------
// Observation types of the converted file

// Per system, the codes that occur, sorted as text, and the column of each (kind, signal).
struct TypeLists {
  std::array<std::vector<std::string>, kNumSys> codes;  // by system index
  // column[sys][kind][signal id - 1]: index into codes[sys], -1 when absent
  std::array<std::array<std::array<std::int16_t, 32>, kKinds>, kNumSys> column{};
};

TypeLists build_type_lists(const std::vector<Cell>& cells) {
  std::array<std::array<std::array<bool, 32>, kKinds>, kNumSys> seen{};
  for (const Cell& c : cells) {
    auto& s = seen[static_cast<std::size_t>(c.sys_index())];
    const auto g = static_cast<std::size_t>(c.signal_id() - 1);
    for (std::size_t k = 0; k < kKinds; ++k) {
      if (!std::isnan(c.value(k))) s[k][g] = true;
    }
  }
  TypeLists t;
  for (auto& per_sys : t.column) {
    for (auto& per_kind : per_sys) per_kind.fill(-1);
  }
  for (std::size_t sys = 0; sys < kNumSys; ++sys) {
    const auto code_of = [&](std::size_t k, std::size_t g) {
      return std::string(1, kKindLetter[k]) + std::string(cell_code(static_cast<int>(sys), static_cast<int>(g) + 1));
    };
    for (std::size_t k = 0; k < kKinds; ++k) {
      for (std::size_t g = 0; g < 32; ++g) {
        if (seen[sys][k][g]) t.codes[sys].push_back(code_of(k, g));
      }
    }
    std::sort(t.codes[sys].begin(), t.codes[sys].end());
    for (std::size_t k = 0; k < kKinds; ++k) {
      for (std::size_t g = 0; g < 32; ++g) {
        if (!seen[sys][k][g]) continue;
        const auto it = std::find(t.codes[sys].begin(), t.codes[sys].end(), code_of(k, g));
        t.column[sys][k][g] = static_cast<std::int16_t>(it - t.codes[sys].begin());
      }
    }
  }
  return t;
}

// The public epoch view of the compact log.
std::vector<EpochObs> expand_epochs(const DecodedLog& log) {
  const TypeLists types = build_type_lists(log.cells);
  std::vector<EpochObs> out;
  out.reserve(log.epochs.size());
  std::vector<std::pair<int, CodedObs>> row;
  for (const CompactEpoch& e : log.epochs) {
    EpochObs epoch;
    epoch.time = e.time;
    epoch.obs.reserve(e.count * 3);
    const Cell* begin = log.cells.data() + e.first;
    const Cell* end = begin + e.count;
    for (const Cell* c = begin; c != end;) {
      const Cell* group_end = c;
      while (group_end != end && group_end->sat_key() == c->sat_key()) ++group_end;
      const auto sys = static_cast<std::size_t>(c->sys_index());
      row.clear();
      for (const Cell* x = c; x != group_end; ++x) {
        const auto g = static_cast<std::size_t>(x->signal_id() - 1);
        const std::string_view sig = cell_code(static_cast<int>(sys), x->signal_id());
        for (std::size_t k = 0; k < kKinds; ++k) {
          const double v = x->value(k);
          if (std::isnan(v)) continue;
          const std::string code = std::string(1, kKindLetter[k]) + std::string(sig);
          row.emplace_back(types.column[sys][k][g], CodedObs{v, ObsCode(code), k == 2 ? x->lli : std::uint8_t{0}, 0});
        }
      }
      std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<CodedObs> values;
      values.reserve(row.size());
      for (const auto& [col, v] : row) values.push_back(v);
      epoch.add_sat(SatId{kSysLetter[sys], static_cast<std::uint16_t>(rinex_number(c->sys_index(), c->sat()))}, values);
      c = group_end;
    }
    out.push_back(std::move(epoch));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// RINEX 3.04 writing

struct CalendarFields {
  int year, month, day, hour, minute;
  double second;  // with fraction (microsecond resolution)
};

CalendarFields calendar_fields(const GPSTime& t) {
  using namespace std::chrono;
  const CalendarTime ct = t.to_datetime();
  const auto day = floor<days>(ct);
  const year_month_day ymd{day};
  const hh_mm_ss hms{ct - day};
  return CalendarFields{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                        static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<double>(hms.seconds().count()) +
                            static_cast<double>(hms.subseconds().count()) * 1e-6};
}

void header_line(std::string& out, std::string_view content, std::string_view label) {
  const std::size_t start = out.size();
  out.append(content.substr(0, 60));
  out.append(60 - (out.size() - start), ' ');
  out.append(label);
  out.push_back('\n');
}

// One observation field: value in 14 columns with 3 decimals, the loss-of-lock digit (blank
// when 0) and a blank signal-strength digit. Values that cannot fit 14 columns (impossible
// for MSM ranges, which stay below 2.6e8 cycles) are left blank rather than shifting columns.
void put_value(char* field, double value, std::uint8_t lli) {
  if (!(value > -1e9 && value < 1e10)) return;
  char tmp[32];
  const auto r = fmt::format_to_n(tmp, sizeof tmp, "{:14.3f}", value);
  if (r.size != 14) return;
  std::copy(tmp, tmp + 14, field);
  if (lli != 0) field[14] = static_cast<char>('0' + (lli % 10));
}

// GLONASS header records: the frequency channel of every slot in the file whose channel the
// log announced, and the code-phase bias record with its values left blank (unknown).
void write_glonass_records(std::string& buf, const DecodedLog& log) {
  std::array<bool, 64> present{};
  for (const Cell& c : log.cells) {
    if (c.sys_index() == kSysGlo) present[static_cast<std::size_t>(c.sat() - 1)] = true;
  }
  std::vector<std::pair<int, int>> slots;
  for (int slot = 1; slot <= 64; ++slot) {
    if (!present[static_cast<std::size_t>(slot - 1)]) continue;
    if (const auto ch = log.glonass.get(slot)) slots.emplace_back(slot, *ch);
  }
  // Eight slots per line; continuation lines start with 4 blanks.
  std::size_t i = 0;
  do {
    std::string line = i == 0 ? fmt::format("{:3d} ", slots.size()) : std::string(4, ' ');
    for (std::size_t j = i; j < std::min(slots.size(), i + 8); ++j) {
      line += fmt::format("R{:02d} {:2d} ", slots[j].first, slots[j].second);
    }
    header_line(buf, line, "GLONASS SLOT / FRQ #");
    i += 8;
  } while (i < slots.size());
  std::string bis;
  for (const char* code : {"C1C", "C1P", "C2C", "C2P"}) {
    bis += fmt::format(" {} {:8}", code, "");
  }
  header_line(buf, bis, "GLONASS COD/PHS/BIS");
}

void write_rinex(const DecodedLog& log, std::ostream& out, std::string_view marker_name) {
  const TypeLists types = build_type_lists(log.cells);
  // Output is built in a buffer flushed every 1 MiB; about 40 characters per observation.
  constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  std::string buf;
  buf.reserve(std::min(kFlushAt + 4096, 4096 + log.cells.size() * 64));

  header_line(buf, fmt::format("{:>9}{:11}{:<20}{:<20}", "3.04", "", "OBSERVATION DATA", "M (MIXED)"),
              "RINEX VERSION / TYPE");
  header_line(buf, fmt::format("{:<20}{:<20}{:<20}", "Trevana", "RTCM3->RINEX conv.", ""), "PGM / RUN BY / DATE");
  header_line(buf, ascii_marker_name(marker_name), "MARKER NAME");
  header_line(buf, "", "OBSERVER / AGENCY");
  header_line(buf, "", "REC # / TYPE / VERS");
  header_line(buf, "", "ANT # / TYPE");
  header_line(buf, fmt::format("{:14.4f}{:14.4f}{:14.4f}", 0.0, 0.0, 0.0), "APPROX POSITION XYZ");
  header_line(buf, fmt::format("{:14.4f}{:14.4f}{:14.4f}", 0.0, 0.0, 0.0), "ANTENNA: DELTA H/E/N");
  for (const int sys : kHeaderOrder) {
    const auto& codes = types.codes[static_cast<std::size_t>(sys)];
    if (codes.empty()) continue;
    // 13 types per line; further types go on continuation lines that start with 6 blanks.
    for (std::size_t i = 0; i < codes.size(); i += 13) {
      std::string line = i == 0 ? fmt::format("{}  {:3d}", kSysLetter[static_cast<std::size_t>(sys)], codes.size())
                                : std::string(6, ' ');
      for (std::size_t j = i; j < std::min(codes.size(), i + 13); ++j) {
        line += ' ';
        line += codes[j];
      }
      header_line(buf, line, "SYS / # / OBS TYPES");
    }
  }
  if (!types.codes[kSysGlo].empty()) write_glonass_records(buf, log);
  const CalendarFields f0 = calendar_fields(log.epochs.front().time);
  header_line(buf,
              fmt::format("{:6d}{:>6}{:>6}{:>6}{:>6}{:13.7f}     GPS", f0.year, fmt::format("{:02d}", f0.month),
                          fmt::format("{:02d}", f0.day), fmt::format("{:02d}", f0.hour),
                          fmt::format("{:02d}", f0.minute), f0.second),
              "TIME OF FIRST OBS");
  header_line(buf, "", "END OF HEADER");

  std::string line;
  for (const CompactEpoch& e : log.epochs) {
    const Cell* begin = log.cells.data() + e.first;
    const Cell* end = begin + e.count;
    int nsat = 0;
    for (const Cell* c = begin; c != end; ++c) {
      if (c == begin || c->sat_key() != (c - 1)->sat_key()) ++nsat;
    }
    const CalendarFields f = calendar_fields(e.time);
    fmt::format_to(std::back_inserter(buf), "> {:04d} {:02d} {:02d} {:02d} {:02d}{:11.7f}  0{:3d}\n", f.year, f.month,
                   f.day, f.hour, f.minute, f.second, nsat);
    for (const Cell* c = begin; c != end;) {
      const auto sys = static_cast<std::size_t>(c->sys_index());
      const std::size_t ntypes = types.codes[sys].size();
      line.assign(3 + 16 * ntypes, ' ');
      const int number = rinex_number(c->sys_index(), c->sat());
      line[0] = kSysLetter[sys];
      line[1] = static_cast<char>('0' + number / 10);
      line[2] = static_cast<char>('0' + number % 10);
      const int sat_key = c->sat_key();
      for (; c != end && c->sat_key() == sat_key; ++c) {
        const auto g = static_cast<std::size_t>(c->signal_id() - 1);
        const auto& col = types.column[sys];
        for (std::size_t k = 0; k < kKinds; ++k) {
          const double v = c->value(k);
          if (std::isnan(v)) continue;
          put_value(line.data() + 3 + 16 * static_cast<std::size_t>(col[k][g]), v, k == 2 ? c->lli : 0);
        }
      }
      buf += line;
      buf += '\n';
    }
    if (buf.size() >= kFlushAt) {
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      buf.clear();
    }
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

std::vector<std::uint8_t> read_all(std::istream& in) {
  std::vector<std::uint8_t> bytes;
  char chunk[1 << 16];
  while (in) {
    in.read(chunk, sizeof chunk);
    const auto n = in.gcount();
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("{}: cannot open file", path.string()));
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec) bytes.reserve(static_cast<std::size_t>(size));
  char chunk[1 << 16];
  while (in) {
    in.read(chunk, sizeof chunk);
    const auto n = in.gcount();
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (in.bad()) throw Error(fmt::format("{}: read error", path.string()));
  return bytes;
}

void log_skips(std::string_view source, const RtcmDecodeStats& s) {
  if (s.frames.skipped_bytes != 0 || s.msm_truncated != 0 || s.msm_bad_time != 0) {
    logger("rinex.rtcm")
        ->warn("{}: {} bytes outside valid frames, {} truncated and {} mistimed messages skipped", source,
               s.frames.skipped_bytes, s.msm_truncated, s.msm_bad_time);
  }
  if (s.legacy_no_range != 0) {
    logger("rinex.rtcm")
        ->warn("{}: {} legacy messages without pseudorange ambiguity (1001/1003/1009/1011) skipped", source,
               s.legacy_no_range);
  }
  if (s.glonass_no_channel != 0) {
    logger("rinex.rtcm")
        ->warn("{}: {} GLONASS signals without phase or Doppler (frequency channel unknown)", source,
               s.glonass_no_channel);
  }
}

// Code point -> ASCII replacement for the letters a folder name plausibly holds (Turkish and
// Western European); nullptr for everything else.
const char* fold_letter(char32_t cp) {
  // U+00C0 .. U+00FF
  static constexpr std::array<const char*, 64> kLatin1 = {
      "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
      "D", "N", "O", "O", "O", "O", "O",  nullptr, "O", "U", "U", "U", "U", "Y", "TH", "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y"};
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1[cp - 0xC0];
  switch (cp) {
    case 0x011E: return "G";  // Ğ
    case 0x011F: return "g";  // ğ
    case 0x0130: return "I";  // İ
    case 0x0131: return "i";  // ı
    case 0x015E: return "S";  // Ş
    case 0x015F: return "s";  // ş
    case 0x0152: return "OE";
    case 0x0153: return "oe";
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::uint32_t crc24q(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0;
  for (const std::uint8_t b : data) {
    crc = ((crc << 8) & 0xFFFFFFu) ^ kCrc24Table[((crc >> 16) ^ b) & 0xFFu];
  }
  return crc;
}

std::optional<RtcmFrame> RtcmFrameWalker::next() {
  const std::size_t n = data_.size();
  while (pos_ + 7 <= n) {
    const std::size_t i = pos_;
    if (data_[i] != 0xD3) {
      ++pos_;
      ++stats_.skipped_bytes;
      continue;
    }
    const std::size_t len = (static_cast<std::size_t>(data_[i + 1] & 0x03u) << 8) | data_[i + 2];
    if (len == 0 || i + 3 + len + 3 > n) {
      ++pos_;
      ++stats_.skipped_bytes;
      continue;
    }
    const std::uint32_t crc = crc24q(data_.subspan(i, 3 + len));
    const std::uint32_t stored = (static_cast<std::uint32_t>(data_[i + 3 + len]) << 16) |
                                 (static_cast<std::uint32_t>(data_[i + 4 + len]) << 8) | data_[i + 5 + len];
    if (crc != stored) {
      // Resynchronise on the next 0xD3: one corrupt byte never derails the rest.
      ++pos_;
      ++stats_.skipped_bytes;
      ++stats_.crc_rejects;
      continue;
    }
    RtcmFrame frame;
    frame.offset = i;
    frame.payload = data_.subspan(i + 3, len);
    frame.message_type = len >= 2 ? static_cast<int>((static_cast<unsigned>(frame.payload[0]) << 4) |
                                                     (static_cast<unsigned>(frame.payload[1]) >> 4))
                                  : 0;
    pos_ = i + 3 + len + 3;
    ++stats_.frames;
    return frame;
  }
  // The tail shorter than a minimal frame holds no frame.
  if (pos_ < n) {
    stats_.skipped_bytes += n - pos_;
    pos_ = n;
  }
  return std::nullopt;
}

std::vector<RtcmMessage> iter_frames(std::span<const std::uint8_t> data) {
  std::vector<RtcmMessage> out;
  RtcmFrameWalker walker(data);
  while (const auto f = walker.next()) {
    out.push_back(RtcmMessage{f->message_type, std::vector<std::uint8_t>(f->payload.begin(), f->payload.end())});
  }
  return out;
}

std::vector<RtcmMessage> iter_frames(std::istream& in) {
  const std::vector<std::uint8_t> bytes = read_all(in);
  return iter_frames(std::span<const std::uint8_t>(bytes));
}

std::string_view msm_signal_code(char system, int signal_id) {
  const int sys = sys_index_of(system);
  if (sys < 0 || signal_id < 1 || signal_id > 32) return {};
  return signal_table(sys)[static_cast<std::size_t>(signal_id - 1)];
}

std::optional<int> LockTimeMap::find(SatId sat, std::string_view signal_code) const {
  if (signal_code.size() == 3) signal_code.remove_prefix(1);  // "L1C" -> "1C"
  const int sys = sys_index_of(sat.sys);
  if (sys < 0) return std::nullopt;
  const int id = msm_sat_of(sys, sat.prn);
  const int sig = msm_signal_id_of(sys, signal_code);
  if (id == 0 || sig == 0) return std::nullopt;
  if (entries_.empty()) return std::nullopt;
  const Entry& e = entries_[static_cast<std::size_t>((sys * 64 + (id - 1)) * 32 + (sig - 1))];
  if (e.ind < 0) return std::nullopt;
  return e.ind;
}

std::optional<MsmMessage> decode_msm(std::span<const std::uint8_t> payload, int message_type,
                                     LockTimeMap* last_lock, GloChannelMap* glonass) {
  const MsgKind kind = msg_kind(message_type);
  if (kind.sys_index < 0 || kind.msm == 0) return std::nullopt;
  const BitReader br(payload);
  // The type inside the payload must agree with the one the caller names.
  if (br.size_bits() < 12 || static_cast<int>(br.get(0, 12)) != message_type) return std::nullopt;
  MsgHead head;
  std::vector<Cell> cells;
  DecodeContext ctx{last_lock, glonass, 0.0, nullptr, nullptr};
  if (br.size_bits() >= 64) ctx.time = read_time(br, kind.sys_index, false).tow;
  if (decode_msm_cells(payload, kind, ctx, false, head, cells) != MsgResult::OK) return std::nullopt;
  MsmMessage msg;
  msg.system = kSysLetter[static_cast<std::size_t>(head.sys_index)];
  msg.tow = head.time.tow;
  msg.multiple = head.multiple;
  std::vector<CodedObs> values;
  for (std::size_t i = 0; i < cells.size();) {
    const int sat_key = cells[i].sat_key();
    values.clear();
    std::size_t j = i;
    for (; j < cells.size() && cells[j].sat_key() == sat_key; ++j) {
      const Cell& c = cells[j];
      const std::string_view sig = cell_code(head.sys_index, c.signal_id());
      for (const std::size_t k : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{3}}) {
        const double v = c.value(k);
        if (std::isnan(v)) continue;
        values.push_back(CodedObs{v, ObsCode(std::string(1, kKindLetter[k]) + std::string(sig)),
                                  k == 2 ? c.lli : std::uint8_t{0}, 0});
      }
    }
    msg.obs.add_sat(SatId{msg.system, static_cast<std::uint16_t>(rinex_number(head.sys_index, cells[i].sat()))},
                    values);
    i = j;
  }
  return msg;
}

RtcmObsStream::RtcmObsStream(std::filesystem::path path, GPSTime approx_time)
    : path_(std::move(path)), approx_time_(approx_time) {}

std::vector<EpochObs> RtcmObsStream::epochs() {
  const std::vector<std::uint8_t> bytes = read_file(path_);
  return decode_rtcm_epochs(bytes, approx_time_, &stats_);
}

std::vector<EpochObs> decode_rtcm_epochs(std::span<const std::uint8_t> data, GPSTime approx_time,
                                         RtcmDecodeStats* stats) {
  const DecodedLog log = decode_log(data, approx_time);
  if (stats != nullptr) *stats = log.stats;
  return expand_epochs(log);
}

std::string ascii_marker_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  const auto put = [&](std::string_view s) {
    for (const char ch : s) {
      if (chars >= 60) return;
      out.push_back(ch);
      ++chars;
    }
  };
  std::size_t i = 0;
  while (i < name.size() && chars < 60) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    if (b0 < 0x80) {
      put(b0 < 0x20 || b0 == 0x7F ? "_" : std::string_view(&name[i], 1));
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one '_' per byte.
    const int len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= name.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (!ok) {
      put("_");
      ++i;
      continue;
    }
    const char* folded = fold_letter(cp);
    put(folded != nullptr ? std::string_view(folded) : std::string_view("_"));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

namespace {

DecodedLog decode_checked(std::span<const std::uint8_t> data, GPSTime approx_time, std::string_view source) {
  DecodedLog log = decode_log(data, approx_time);
  if (log.epochs.empty()) {
    throw Error(fmt::format("{}: no MSM observations decoded (not a supported RTCM3 stream?)", source));
  }
  log_skips(source, log.stats);
  return log;
}

}  // namespace

std::size_t convert_rtcm_to_rinex(std::span<const std::uint8_t> data, std::ostream& out, GPSTime approx_time,
                                  std::string_view marker_name, std::string_view source_name,
                                  RtcmDecodeStats* stats) {
  const DecodedLog log = decode_checked(data, approx_time, source_name);
  if (stats != nullptr) *stats = log.stats;
  write_rinex(log, out, marker_name);
  return log.epochs.size();
}

std::size_t convert_rtk_to_rinex(const std::filesystem::path& rtk_path, const std::filesystem::path& out_path,
                                 GPSTime approx_time, std::string_view marker_name) {
  const std::vector<std::uint8_t> bytes = read_file(rtk_path);
  const DecodedLog log = decode_checked(bytes, approx_time, rtk_path.filename().string());
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error(fmt::format("{}: cannot create file", out_path.string()));
  write_rinex(log, out, marker_name);
  out.close();
  if (!out) {
    // A partly written file must not pass for a converted log.
    std::error_code ec;
    std::filesystem::remove(out_path, ec);
    throw Error(fmt::format("{}: write error", out_path.string()));
  }
  return log.epochs.size();
}

}  // namespace trv
