// RTCM 3 framing, MSM4/MSM5 decoding, epoch assembly and RINEX 3.04 writing.
//
// Sources: RTCM 10403.3 section 3 (frame), 3.5.16 (MSM header, satellite and signal data,
// DF393-DF420) and table 3.5-91/-96/-105 (MSM signal ids); RINEX 3.04 section 5 and A.2.
// Departures are listed in rtcm.h.
//
// The converter decodes into a compact cell list (one 24-byte record per satellite signal)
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
// MSM tables

// System index in the compact key: text order of the system letters, so that sorting keys
// sorts satellites as the RINEX file lists them ("C05" < "E11" < "G02").
constexpr int kSysBds = 0;
constexpr int kSysGal = 1;
constexpr int kSysGps = 2;
constexpr std::array<char, 3> kSysLetter = {'C', 'E', 'G'};

// MSM signal id (1-32, index id - 1) -> RINEX signal code; "" = no code.
using SignalTable = std::array<std::string_view, 32>;

constexpr SignalTable kGpsSignals = {
    "",   "1C", "1P", "1W", "",   "",   "",   "2C", "2P", "2W", "",   "",   "",   "",   "2S", "2L",
    "2X", "",   "",   "",   "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "1S", "1L", "1X"};
constexpr SignalTable kGalSignals = {
    "",   "1C", "1A", "1B", "1X", "1Z", "",   "6C", "6A", "6B", "6X", "6Z", "",   "7I", "7Q", "7X",
    "",   "8I", "8Q", "8X", "",   "5I", "5Q", "5X", "",   "",   "",   "",   "",   "",   "",   ""};
constexpr SignalTable kBdsSignals = {
    "",   "2I", "2Q", "2X", "",   "",   "",   "6I", "6Q", "6X", "",   "",   "",   "7I", "7Q", "7X",
    "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   "",   ""};

const SignalTable& signal_table(int sys_index) {
  switch (sys_index) {
    case kSysBds: return kBdsSignals;
    case kSysGal: return kGalSignals;
    default: return kGpsSignals;
  }
}

int sys_index_of(char system) {
  switch (system) {
    case 'C': return kSysBds;
    case 'E': return kSysGal;
    case 'G': return kSysGps;
    default: return -1;
  }
}

struct MsmKind {
  int sys_index = -1;  // -1: not a decoded type
  bool msm5 = false;
};

MsmKind msm_kind(int message_type) {
  switch (message_type) {
    case 1074: return {kSysGps, false};
    case 1075: return {kSysGps, true};
    case 1094: return {kSysGal, false};
    case 1095: return {kSysGal, true};
    case 1124: return {kSysBds, false};
    case 1125: return {kSysBds, true};
    default: return {};
  }
}

constexpr double kRangeMs = CLIGHT * 0.001;  // one light-millisecond (m)
constexpr double kP2_10 = 1.0 / 1024.0;
constexpr double kP2_24 = 1.0 / 16777216.0;
constexpr double kP2_29 = 1.0 / 536870912.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Observation kinds in the compact cell, in the text order of their RINEX letter.
constexpr std::array<char, 3> kKindLetter = {'C', 'L', 'S'};

// One decoded signal of one satellite.
struct Cell {
  std::uint16_t key = 0;  // (sys_index * 64 + sat - 1) * 32 + signal_id - 1
  std::uint8_t lli = 0;   // loss-of-lock digit of the phase
  std::uint8_t cnr = 0;   // carrier-to-noise ratio (dB-Hz); 0 = absent
  double pr = kNaN;       // pseudorange (m); NaN = absent
  double phase = kNaN;    // carrier phase (cycles); NaN = absent

  int sys_index() const { return key / (64 * 32); }
  int sat() const { return (key / 32) % 64 + 1; }
  int signal_id() const { return key % 32 + 1; }
  int sat_key() const { return key / 32; }  // system and satellite
};

std::uint16_t make_key(int sys_index, int sat, int signal_id) {
  return static_cast<std::uint16_t>((sys_index * 64 + (sat - 1)) * 32 + (signal_id - 1));
}

struct MsmHead {
  int sys_index = -1;
  double tow = 0.0;        // seconds of week, GPS scale, as decoded
  bool multiple = false;
  bool time_valid = true;  // the epoch field is below one week
};

enum class MsmResult { NOT_DECODED, TRUNCATED, BAD_TIME, OK };

// Fixed part of the MSM header: type 12, station 12, epoch 30, multiple 1, IODS 3,
// reserved 7, clock steering 2, external clock 2, smoothing 1, smoothing interval 3,
// satellite mask 64, signal mask 32.
constexpr std::size_t kMsmHeaderBits = 12 + 12 + 30 + 1 + 3 + 7 + 2 + 2 + 1 + 3 + 64 + 32;

// Decodes one MSM4/MSM5 payload and appends its usable cells to `cells` (in mask order,
// hence ascending key). Nothing is appended and `lock` is untouched unless the result is OK.
// With `reject_bad_time`, an epoch field of a week or more returns BAD_TIME.
MsmResult decode_cells(std::span<const std::uint8_t> payload, int message_type, LockTimeMap* lock,
                       bool reject_bad_time, MsmHead& head, std::vector<Cell>& cells) {
  const MsmKind kind = msm_kind(message_type);
  if (kind.sys_index < 0) return MsmResult::NOT_DECODED;
  const BitReader br(payload);
  const std::size_t total = br.size_bits();
  if (total < kMsmHeaderBits) return MsmResult::TRUNCATED;
  // The type inside the payload must agree with the one the caller names.
  if (static_cast<int>(br.get(0, 12)) != message_type) return MsmResult::NOT_DECODED;

  const auto epoch_ms = br.get(24, 30);
  head.sys_index = kind.sys_index;
  head.multiple = br.get(54, 1) != 0;
  head.time_valid = epoch_ms < 604800000u;
  // BeiDou time runs 14 s behind GPS time.
  head.tow = static_cast<double>(epoch_ms) * 0.001 + (kind.sys_index == kSysBds ? BDT_GPST_OFFSET : 0.0);
  if (reject_bad_time && !head.time_valid) return MsmResult::BAD_TIME;

  const std::uint64_t sat_mask = br.get(73, 64);
  const auto sig_mask = static_cast<std::uint32_t>(br.get(137, 32));
  const int nsat = std::popcount(sat_mask);
  const int nsig = std::popcount(sig_mask);
  const auto mask_cells = static_cast<std::size_t>(nsat) * static_cast<std::size_t>(nsig);
  std::size_t pos = kMsmHeaderBits;
  if (pos + mask_cells > total) return MsmResult::TRUNCATED;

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

  // Bit budget of the satellite and signal data; a message that announces more than its
  // payload holds is dropped whole rather than decoded in part.
  const std::size_t sat_bits = kind.msm5 ? 8 + 4 + 10 + 14 : 8 + 10;
  const std::size_t cell_bits = kind.msm5 ? 15 + 22 + 4 + 1 + 6 + 15 : 15 + 22 + 4 + 1 + 6;
  const auto nsat_z = static_cast<std::size_t>(nsat);
  if (pos + nsat_z * sat_bits + ncell * cell_bits > total) return MsmResult::TRUNCATED;

  // Field offsets: every field is stored for all satellites (or cells) before the next one.
  const std::size_t p_rng_ms = pos;
  const std::size_t p_rng_mod = p_rng_ms + nsat_z * (kind.msm5 ? 8 + 4 : 8);
  const std::size_t sig_start = pos + nsat_z * sat_bits;
  const std::size_t p_fine_pr = sig_start;
  const std::size_t p_fine_ph = p_fine_pr + ncell * 15;
  const std::size_t p_lock = p_fine_ph + ncell * 22;
  const std::size_t p_half = p_lock + ncell * 4;
  const std::size_t p_cnr = p_half + ncell * 1;

  const SignalTable& table = signal_table(kind.sys_index);
  const char system = kSysLetter[static_cast<std::size_t>(kind.sys_index)];
  std::size_t cell = 0;
  for (int s = 0; s < nsat; ++s) {
    const auto si = static_cast<std::size_t>(s);
    const auto rng_ms = br.get(p_rng_ms + si * 8, 8);
    const auto rng_mod = br.get(p_rng_mod + si * 10, 10);
    // 255 whole milliseconds marks an invalid rough range: the satellite yields nothing.
    const bool rough_valid = rng_ms != 255;
    const double rough = (static_cast<double>(rng_ms) + static_cast<double>(rng_mod) * kP2_10) * kRangeMs;
    for (int g = 0; g < nsig; ++g) {
      if (br.get(cell_mask_pos + si * static_cast<std::size_t>(nsig) + static_cast<std::size_t>(g), 1) == 0) {
        continue;
      }
      const std::size_t c = cell++;
      const int sig_id = sigs[static_cast<std::size_t>(g)];
      const std::string_view code = table[static_cast<std::size_t>(sig_id - 1)];
      if (code.empty() || !rough_valid) continue;
      const double freq = carrier_frequency(system, code[0]);
      if (freq <= 0.0) continue;

      Cell out;
      out.key = make_key(kind.sys_index, sats[si], sig_id);
      const auto fine_pr = br.get_signed(p_fine_pr + c * 15, 15);
      if (fine_pr != -16384) out.pr = rough + static_cast<double>(fine_pr) * kP2_24 * kRangeMs;
      const auto fine_ph = br.get_signed(p_fine_ph + c * 22, 22);
      if (fine_ph != -2097152) {
        out.phase = (rough + static_cast<double>(fine_ph) * kP2_29 * kRangeMs) * freq / CLIGHT;
        const auto lock_ind = static_cast<std::int8_t>(br.get(p_lock + c * 4, 4));
        // Half-cycle ambiguity: loss-of-lock digit 3 (bits 0 and 1).
        std::uint8_t lli = br.get(p_half + c, 1) != 0 ? 3 : 0;
        if (lock != nullptr) {
          std::int8_t& last = lock->at(kind.sys_index, sats[si], sig_id);
          // A lock-time indicator that went down means the lock restarted: a slip. The first
          // sighting of a signal (no stored value) sets no slip.
          if (last >= 0 && lock_ind < last) lli |= 1;
          last = lock_ind;
        }
        out.lli = lli;
      }
      out.cnr = static_cast<std::uint8_t>(br.get(p_cnr + c * 6, 6));
      if (std::isnan(out.pr) && std::isnan(out.phase) && out.cnr == 0) continue;
      cells.push_back(out);
    }
  }
  return MsmResult::OK;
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
      if (it->cnr != 0) out->cnr = it->cnr;
    } else {
      if (it != begin) ++out;
      if (out != it) *out = *it;
    }
  }
  cells.erase(out + 1, cells.end());
}

DecodedLog decode_log(std::span<const std::uint8_t> data, GPSTime approx_time) {
  DecodedLog log;
  RtcmFrameWalker walker(data);
  LockTimeMap lock;
  GPSTime ref = approx_time;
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

  MsmHead head;
  std::vector<Cell> fresh;  // cells of the current message
  while (const auto frame = walker.next()) {
    fresh.clear();
    const MsmResult r = decode_cells(frame->payload, frame->message_type, &lock, true, head, fresh);
    if (r == MsmResult::NOT_DECODED) {
      ++log.stats.skipped_messages;
      continue;
    }
    if (r == MsmResult::TRUNCATED) {
      ++log.stats.msm_truncated;
      continue;
    }
    if (r == MsmResult::BAD_TIME) {
      ++log.stats.msm_bad_time;
      continue;
    }
    ++log.stats.msm_decoded;

    // Week of the message: the one that puts it within half a week of the reference.
    int week = ref.week;
    const double d = head.tow - ref.tow;
    if (d > 302400.0) {
      --week;
    } else if (d < -302400.0) {
      ++week;
    }
    const GPSTime t = GPSTime::from_week_tow(week, head.tow);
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
  std::array<std::vector<std::string>, 3> codes;  // by system index
  // column[sys][kind][signal id - 1]: index into codes[sys], -1 when absent
  std::array<std::array<std::array<std::int16_t, 32>, 3>, 3> column{};
};

TypeLists build_type_lists(const std::vector<Cell>& cells) {
  std::array<std::array<std::array<bool, 32>, 3>, 3> seen{};
  for (const Cell& c : cells) {
    auto& s = seen[static_cast<std::size_t>(c.sys_index())];
    const auto g = static_cast<std::size_t>(c.signal_id() - 1);
    if (!std::isnan(c.pr)) s[0][g] = true;
    if (!std::isnan(c.phase)) s[1][g] = true;
    if (c.cnr != 0) s[2][g] = true;
  }
  TypeLists t;
  for (auto& per_sys : t.column) {
    for (auto& per_kind : per_sys) per_kind.fill(-1);
  }
  for (std::size_t sys = 0; sys < 3; ++sys) {
    const SignalTable& table = signal_table(static_cast<int>(sys));
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t g = 0; g < 32; ++g) {
        if (seen[sys][k][g]) t.codes[sys].push_back(std::string(1, kKindLetter[k]) + std::string(table[g]));
      }
    }
    std::sort(t.codes[sys].begin(), t.codes[sys].end());
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t g = 0; g < 32; ++g) {
        if (!seen[sys][k][g]) continue;
        const std::string code = std::string(1, kKindLetter[k]) + std::string(table[g]);
        const auto it = std::find(t.codes[sys].begin(), t.codes[sys].end(), code);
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
      const SignalTable& table = signal_table(c->sys_index());
      row.clear();
      for (const Cell* x = c; x != group_end; ++x) {
        const auto g = static_cast<std::size_t>(x->signal_id() - 1);
        const auto add = [&](std::size_t kind, double value, std::uint8_t lli) {
          const std::string code = std::string(1, kKindLetter[kind]) + std::string(table[g]);
          row.emplace_back(types.column[sys][kind][g], CodedObs{value, ObsCode(code), lli, 0});
        };
        if (!std::isnan(x->pr)) add(0, x->pr, 0);
        if (!std::isnan(x->phase)) add(1, x->phase, x->lli);
        if (x->cnr != 0) add(2, static_cast<double>(x->cnr), 0);
      }
      std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<CodedObs> values;
      values.reserve(row.size());
      for (const auto& [col, v] : row) values.push_back(v);
      epoch.add_sat(SatId{kSysLetter[sys], static_cast<std::uint16_t>(c->sat())}, values);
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
  for (const int sys : {kSysGps, kSysGal, kSysBds}) {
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
      line[0] = kSysLetter[sys];
      line[1] = static_cast<char>('0' + c->sat() / 10);
      line[2] = static_cast<char>('0' + c->sat() % 10);
      const int sat_key = c->sat_key();
      for (; c != end && c->sat_key() == sat_key; ++c) {
        const auto g = static_cast<std::size_t>(c->signal_id() - 1);
        const auto& col = types.column[sys];
        if (!std::isnan(c->pr)) put_value(line.data() + 3 + 16 * static_cast<std::size_t>(col[0][g]), c->pr, 0);
        if (!std::isnan(c->phase)) {
          put_value(line.data() + 3 + 16 * static_cast<std::size_t>(col[1][g]), c->phase, c->lli);
        }
        if (c->cnr != 0) {
          put_value(line.data() + 3 + 16 * static_cast<std::size_t>(col[2][g]), static_cast<double>(c->cnr), 0);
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
  if (s.frames.skipped_bytes == 0 && s.msm_truncated == 0 && s.msm_bad_time == 0) return;
  logger("rinex.rtcm")
      ->warn("{}: {} bytes outside valid frames, {} truncated and {} mistimed MSM messages skipped", source,
             s.frames.skipped_bytes, s.msm_truncated, s.msm_bad_time);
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
  if (sys < 0 || sat.prn < 1 || sat.prn > 64) return std::nullopt;
  const SignalTable& table = signal_table(sys);
  for (std::size_t g = 0; g < 32; ++g) {
    if (!table[g].empty() && table[g] == signal_code) {
      const std::int8_t v = ind_[static_cast<std::size_t>((sys * 64 + (sat.prn - 1)) * 32) + g];
      if (v < 0) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<MsmMessage> decode_msm(std::span<const std::uint8_t> payload, int message_type,
                                     LockTimeMap* last_lock) {
  MsmHead head;
  std::vector<Cell> cells;
  if (decode_cells(payload, message_type, last_lock, false, head, cells) != MsmResult::OK) return std::nullopt;
  MsmMessage msg;
  msg.system = kSysLetter[static_cast<std::size_t>(head.sys_index)];
  msg.tow = head.tow;
  msg.multiple = head.multiple;
  const SignalTable& table = signal_table(head.sys_index);
  std::vector<CodedObs> values;
  for (std::size_t i = 0; i < cells.size();) {
    const int sat_key = cells[i].sat_key();
    values.clear();
    std::size_t j = i;
    for (; j < cells.size() && cells[j].sat_key() == sat_key; ++j) {
      const Cell& c = cells[j];
      const std::string_view sig = table[static_cast<std::size_t>(c.signal_id() - 1)];
      const auto code = [&](char kind) { return ObsCode(std::string(1, kind) + std::string(sig)); };
      if (!std::isnan(c.pr)) values.push_back(CodedObs{c.pr, code('C'), 0, 0});
      if (!std::isnan(c.phase)) values.push_back(CodedObs{c.phase, code('L'), c.lli, 0});
      if (c.cnr != 0) values.push_back(CodedObs{static_cast<double>(c.cnr), code('S'), 0, 0});
    }
    msg.obs.add_sat(SatId{msg.system, static_cast<std::uint16_t>(cells[i].sat())}, values);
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
