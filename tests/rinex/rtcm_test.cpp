/*
 * Exercises the path from raw RTCM3 bytes to RINEX 3.04 text: frame search and CRC, MSM and legacy
 * decoding, epoch assembly with week resolution, and the written observation file. Many inputs are
 * built in memory by the message encoder, framed, decoded again and compared with the values that
 * went in, within the rounding the message fields impose. Others are captured streams and boundary
 * vectors from a shared data directory, and the checks that need them are skipped when it is
 * absent. Lock times and GLONASS channels outlive a single message, so the caller owns those maps
 * and a test passes the same one to consecutive decodes when history matters.
 */
#include "rinex/rtcm.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/constants.h"
#include "core/error.h"
#include "tests/rinex/msm_encoder.h"

namespace trv {
namespace {

namespace fs = std::filesystem;
using testsupport::MsmCellIn;
using testsupport::MsmMsgIn;
using testsupport::MsmSatIn;
using testsupport::append_frame;
using testsupport::kRangeMs;

// TRV_SHARED_DATA_DIR has to be defined as a string by the build; the tests check for the
// subdirectory or file they need before reading from it.
const fs::path kRtcmData = fs::path(TRV_SHARED_DATA_DIR) / "rtcm";

// A path that cannot be opened gives an empty vector rather than an error, so a missing file shows
// up later as a failed size or count check.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Keeps stream order, so comparing the result also checks that frames come out in the order they
// were sent.
std::vector<int> types_of(const std::vector<RtcmMessage>& frames) {
  std::vector<int> t;
  for (const auto& f : frames) t.push_back(f.message_type);
  return t;
}

// Takes no channel number, so the GLONASS cases, whose carrier depends on the channel, supply
// their own wavelength or frequency.
double lambda(char sys, char band) { return wavelength(sys, band); }

// A GPS cell on L1 C/A (signal id 2) with a pseudorange and a phase next to it.
MsmCellIn l1(double pr, int lock = 15, bool half = false, int cnr = 45) {
  // The extra quarter cycle keeps the phase from being an exact multiple of the pseudorange, so a
  // decoder that derived one from the other would be noticed.
  return MsmCellIn{2, pr, pr / lambda('G', '1') + 0.25, lambda('G', '1'), lock, half, cnr};
}

// The time is the millisecond of the GPS week. `multiple` announces that more messages of the same
// instant follow; false lets the epoch close after this one.
MsmMsgIn gps_msg(std::uint32_t ms, bool multiple, std::vector<MsmSatIn> sats, int type = 1075) {
  return MsmMsgIn{type, ms, multiple, 0, std::move(sats)};
}

// ---------------------------------------------------------------------------------------
// Framing

TEST(Crc24q, CheckValueAndRealFrames) {
  // Catalogue check value of CRC-24/LTE-A (= CRC-24Q): "123456789" -> 0xCDE703.
  const std::string check = "123456789";
  EXPECT_EQ(crc24q(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCDE703u);
  // The CRC register starts at zero and has no final inversion, so no input leaves zero.
  EXPECT_EQ(crc24q({}), 0u);

  const fs::path one = kRtcmData / "single-frames" / "1075_frame.bin";
  // The constants above are checked even without the shared data; only the real frame is skipped.
  if (!fs::exists(one)) GTEST_SKIP() << "shared RTCM data absent";
  const auto bytes = read_bytes(one);
  ASSERT_GT(bytes.size(), 6u);
  // The last three bytes of a frame hold the CRC, most significant byte first, and it covers
  // everything before them, preamble and length included.
  const std::uint32_t stored = (std::uint32_t{bytes[bytes.size() - 3]} << 16) |
                               (std::uint32_t{bytes[bytes.size() - 2]} << 8) | bytes[bytes.size() - 1];
  EXPECT_EQ(crc24q(std::span(bytes).first(bytes.size() - 3)), stored);
}

TEST(IterFrames, ResynchronisesAfterBadBytes) {
  // Three different message types, so the list of decoded types shows exactly which frames
  // survived.
  std::vector<std::uint8_t> f1, f2, f3;
  append_frame(f1, gps_msg(1000, false, {{3, {l1(2.1e7)}}}));
  append_frame(f2, gps_msg(2000, false, {{5, {l1(2.2e7)}}}, 1074));
  append_frame(f3, gps_msg(3000, false, {{7, {l1(2.3e7)}}}, 1094));
  const auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto corrupt_mid = f2;
  // One flipped bit in the middle hits the payload and leaves the length field intact, so the
  // frame is still delimited correctly and only its CRC can reject it.
  corrupt_mid[corrupt_mid.size() / 2] ^= 0x10;
  auto f3_cut = f3;
  // Without its last CRC byte the frame's declared length reaches one byte past the end of the
  // buffer.
  f3_cut.resize(f3.size() - 1);
  // A well-formed zero-length frame: preamble, length 0 and its CRC.
  std::vector<std::uint8_t> zero = {0xD3, 0x00, 0x00};
  // With no payload, the CRC covers just the three header bytes.
  const std::uint32_t zc = crc24q(zero);
  zero.insert(zero.end(), {static_cast<std::uint8_t>(zc >> 16), static_cast<std::uint8_t>(zc >> 8),
                           static_cast<std::uint8_t>(zc)});
  // Reserved bits set after the preamble are not checked.
  auto reserved = f2;
  // 0xFC sets the upper six bits of the second byte and leaves the lower two, which are the top of
  // the 10-bit length. The CRC covers these bits too, so it is recomputed below; otherwise the
  // frame would be rejected for its CRC instead.
  reserved[1] |= 0xFC;
  {
    const std::uint32_t c = crc24q(std::span(reserved).first(reserved.size() - 3));
    reserved[reserved.size() - 3] = static_cast<std::uint8_t>(c >> 16);
    reserved[reserved.size() - 2] = static_cast<std::uint8_t>(c >> 8);
    reserved[reserved.size() - 1] = static_cast<std::uint8_t>(c);
  }

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<int> types;
  };
  // Stray preambles matter because the bytes after them read as a length. In the noise case D3 3F
  // FF claims 1023 payload bytes and D3 00 05 claims five with two left. A length that overruns
  // the buffer must therefore move the search on to the next byte, not end it, or the good frames
  // behind a stray 0xD3 would be lost.
  const Case cases[] = {
      {"clean", cat({f1, f2, f3}), {1075, 1074, 1094}},
      {"garbage and stray preambles between frames", cat({{0x00, 0xD3, 0xD3, 0x01}, f1, {0xD3, 0x00}, f2, {0xFF}, f3}),
       {1075, 1074, 1094}},
      {"one corrupt byte loses only its frame", cat({f1, corrupt_mid, f3}), {1075, 1094}},
      {"length running past the end", cat({f1, f2, f3_cut}), {1075, 1074}},
      {"zero-length frame skipped", cat({zero, f1}), {1075}},
      {"reserved bits ignored", cat({reserved}), {1074}},
      {"nothing but noise", {0xD3, 0x3F, 0xFF, 0xD3, 0x00, 0x05, 0x01, 0x02}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(types_of(iter_frames(std::span<const std::uint8_t>(c.bytes))), c.types) << c.name;
  }

  // Counters and payload views of the walker.
  const auto bytes = cat({{0x00, 0x01}, f1, corrupt_mid, f3});
  // Walks two garbage bytes, a good frame, a corrupt one and a good one, so the counters have
  // known values.
  RtcmFrameWalker w(bytes);
  std::vector<std::size_t> offsets;
  while (const auto f = w.next()) {
    offsets.push_back(f->offset);
    // Framing adds six bytes: three of header and three of CRC.
    EXPECT_EQ(f->payload.size() + 6, f->message_type == 1075 ? f1.size() : f3.size());
  }
  // Offsets count from the start of the buffer to the preamble: 2 for the first frame, then past
  // that frame and the whole corrupt one.
  EXPECT_EQ(offsets, (std::vector<std::size_t>{2, 2 + f1.size() + corrupt_mid.size()}));
  EXPECT_EQ(w.stats().frames, 2u);
  // A rejected frame counts as skipped in full, in addition to the two leading bytes.
  EXPECT_EQ(w.stats().skipped_bytes, 2 + corrupt_mid.size());
  // Only a lower bound, because the search through the rejected frame may meet further 0xD3 bytes
  // and fail their CRC as well.
  EXPECT_GE(w.stats().crc_rejects, 1u);
}

TEST(IterFrames, RealCorruptStreams) {
  const fs::path dir = kRtcmData / "corrupt-streams";
  if (!fs::exists(dir)) GTEST_SKIP() << "shared RTCM data absent";
  struct Case {
    const char* name;
    const char* file;
    std::vector<int> types;
    // Whether the stream holds observations the converter can use; being framed is not enough, as
    // the MSM3 log shows.
    bool converts;
  };
  const Case cases[] = {
      // The same capture twice; in the second one byte of the 1005 frame is changed.
      {"mixed traffic", "pygpsdata-MIXED-RTCM3.log", {1005, 1077, 1087, 1097, 1127, 1230, 4072}, true},
      {"bad CRC drops one frame", "pygpsdata-MIXED-RTCM3BADCRC.log", {1077, 1087, 1097, 1127, 1230, 4072}, true},
      // UBX traffic only: no RTCM frame at all.
      {"bad headers", "pygpsdata-BADHDR.log", {}, false},
      {"MSM3 is framed but not decoded", "pygpsdata-RTCMMSM3.log", {1073, 1083, 1093}, false},
  };
  for (const Case& c : cases) {
    std::ifstream in(dir / c.file, std::ios::binary);
    // Uses the stream overload of iter_frames, while the conversion below works on the same file
    // as bytes in memory.
    auto got = types_of(iter_frames(in));
    // The expected lists are in numeric order, not in the order of the capture.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.types) << c.name;
    // MSM7 converts; a stream without observation messages is refused.
    const auto bytes = read_bytes(dir / c.file);
    std::ostringstream out;
    if (c.converts) {
      // The reference time only has to be valid here, since just the number of epochs is checked
      // and not their dates.
      EXPECT_GE(convert_rtcm_to_rinex(bytes, out, GPSTime{2200, 0.0}), 1u) << c.name;
    } else {
      // Framed messages without usable observations must raise an error instead of producing a
      // RINEX file with a header and no epochs.
      EXPECT_THROW(convert_rtcm_to_rinex(bytes, out, GPSTime{2200, 0.0}), Error) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------
// MSM decoding against the boundary-value vectors and their decoded field tables

struct VectorSig {
  int sat = 0;
  std::string code;  // band digit + attribute, as the vector's decoder names the signal
  // Empty when the dump says None, which means the message marks that fine value as invalid and
  // the decoder must not output an observation for it.
  std::optional<double> fine_pr_ms, fine_ph_ms;
  int lock = 0, half = 0;
  std::optional<int> cnr;
};
// The range shared by the satellite's signals, split as in the message into whole milliseconds and
// a fraction. Without the whole part, none of its signals has a usable range.
struct VectorSat {
  int sat = 0;
  std::optional<int> rough_ms;
  double mod_ms = 0.0;
};
struct VectorMsg {
  long long epoch_ms = -1;
  int multiple = -1;
  std::vector<VectorSat> sats;
  std::vector<VectorSig> sigs;
};

// Reads the Rust-debug field dump of one vector (only the fields MSM4/MSM5 decoding uses).
VectorMsg parse_vector(const fs::path& txt) {
  std::ifstream in(txt);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Strips blanks on both sides and also the comma that ends a dump line, so numbers and quoted
  // characters can be used directly.
  const auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t,");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  VectorMsg m;
  // Satellite and signal blocks both have a `satellite_id` field; this remembers which kind of
  // block is open so that the number goes to the right record.
  bool in_sig = false;
  // The body moves the index itself when a value sits on the following lines, so those lines are
  // not parsed again as fields.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const auto colon = l.find(':');
    const std::string key = colon == std::string::npos ? trim(l) : trim(l.substr(0, colon));
    const std::string rest = colon == std::string::npos ? "" : trim(l.substr(colon + 1));
    // Handles the three ways a number is printed: None, a bare value, or "Some(" with the value on
    // the next line. The last form advances the index, so call this at most once per field.
    const auto opt = [&]() -> std::optional<double> {
      if (rest == "None") return std::nullopt;
      if (rest == "Some(") return std::stod(trim(lines[++i]));
      return std::stod(rest);
    };
    // Compares only the end of the line because the block name has a message-specific prefix. Each
    // opening line appends a record, and the fields after it fill the newest one, so a block's
    // opening line must come before its fields.
    if (key.ends_with("Sat {")) {
      m.sats.emplace_back();
      in_sig = false;
    } else if (key.ends_with("Sig {")) {
      m.sigs.emplace_back();
      in_sig = true;
    } else if (key.ends_with("epoch_time_ms")) {
      m.epoch_ms = std::stoll(rest);
    } else if (key == "msm_multiple_message_flag") {
      m.multiple = std::stoi(rest);
    } else if (key == "satellite_id") {
      (in_sig ? m.sigs.back().sat : m.sats.back().sat) = std::stoi(rest);
    } else if (key == "gnss_satellite_rough_range_integer_ms") {
      // None leaves the field empty, which later removes the satellite's signals from the expected
      // set.
      const auto v = opt();
      if (v) m.sats.back().rough_ms = static_cast<int>(*v);
    } else if (key == "gnss_satellite_rough_range_mod1ms_ms") {
      m.sats.back().mod_ms = std::stod(rest);
    } else if (key == "signal_id") {
      // The two lines below hold the band and a quoted attribute: `1,` and `'C',` become "1" and
      // "'C'", and taking the character inside the quotes gives "1C".
      const std::string band = trim(lines[i + 1]);
      const std::string attr = trim(lines[i + 2]);
      m.sigs.back().code = band + attr.substr(1, 1);
      // Steps over the two lines just used; the loop's own increment then moves to the line after
      // them.
      i += 2;
    } else if (key == "gnss_signal_fine_pseudorange_ms") {
      m.sigs.back().fine_pr_ms = opt();
    } else if (key == "gnss_signal_fine_phaserange_ms") {
      m.sigs.back().fine_ph_ms = opt();
    } else if (key == "gnss_phaserange_lock_time_ind") {
      m.sigs.back().lock = std::stoi(rest);
    } else if (key == "half_cycle_ambiguity_ind") {
      m.sigs.back().half = std::stoi(rest);
    } else if (key == "gnss_signal_cnr_dbhz") {
      const auto v = opt();
      if (v) m.sigs.back().cnr = static_cast<int>(*v);
    }
  }
  return m;
}

// Scans all 32 positions of the MSM signal mask to see whether the decoder knows this code for the
// system. A signal it has no code for is left out of the decoded observations, so the expected set
// must leave it out too.
bool has_code(char sys, const std::string& code) {
  for (int id = 1; id <= 32; ++id) {
    if (msm_signal_code(sys, id) == code) return true;
  }
  return false;
}

// Builds the expected observations independently from the field dump and compares them both ways:
// each decoded value must be expected, and the counts must agree.
TEST(DecodeMsm, BoundaryVectorsMatchTheirFieldTables) {
  const fs::path dir = kRtcmData / "edge-vectors";
  if (!fs::exists(dir)) GTEST_SKIP() << "shared RTCM data absent";
  const std::map<int, char> systems = {{1074, 'G'}, {1075, 'G'}, {1094, 'E'}, {1095, 'E'}, {1124, 'C'}, {1125, 'C'}};
  int checked_values = 0;
  for (const auto& [type, sys] : systems) {
    for (int k = 0; k < 4; ++k) {
      const std::string stem = fmt::format("msg{}_{}", type, k);
      SCOPED_TRACE(stem);
      const VectorMsg v = parse_vector(dir / (stem + ".txt"));
      const auto frames = iter_frames(std::span<const std::uint8_t>(read_bytes(dir / (stem + ".rtcm"))));
      ASSERT_EQ(frames.size(), 1u);
      ASSERT_EQ(frames[0].message_type, type);
      const auto msg = decode_msm(frames[0].payload, type);
      ASSERT_TRUE(msg.has_value());
      EXPECT_EQ(msg->system, sys);
      // BeiDou time runs 14 s behind GPS time, so its epoch is shifted forward; the sum is not
      // wrapped at the end of the week.
      EXPECT_DOUBLE_EQ(msg->tow, static_cast<double>(v.epoch_ms) * 0.001 + (sys == 'C' ? 14.0 : 0.0));
      EXPECT_EQ(msg->multiple, v.multiple == 1);

      // Expected observations from the field table.
      std::map<std::pair<int, std::string>, ObsValue> expect;
      for (const VectorSig& s : v.sigs) {
        const auto sat = std::find_if(v.sats.begin(), v.sats.end(), [&](const VectorSat& x) { return x.sat == s.sat; });
        ASSERT_NE(sat, v.sats.end());
        if (!sat->rough_ms || !has_code(sys, s.code)) continue;
        // Whole milliseconds plus the fraction, turned into metres by the distance light travels
        // in one millisecond.
        const double rough = (*sat->rough_ms + sat->mod_ms) * kRangeMs;
        // The fine value is a small correction in milliseconds added to the satellite's rough
        // range; pseudorange and phase share that rough part.
        if (s.fine_pr_ms) expect[{s.sat, "C" + s.code}] = ObsValue{rough + *s.fine_pr_ms * kRangeMs, 0, 0};
        if (s.fine_ph_ms) {
          // The message sends phase as a range, so metres times frequency over the speed of light
          // gives cycles. The band is the first character of the code.
          const double f = carrier_frequency(sys, s.code[0]);
          expect[{s.sat, "L" + s.code}] =
              ObsValue{(rough + *s.fine_ph_ms * kRangeMs) * f / CLIGHT, static_cast<std::uint8_t>(s.half ? 3 : 0), 0};
        }
        // A C/N0 of zero means the field is not available, so no S observation is expected rather
        // than one with value 0.
        if (s.cnr && *s.cnr != 0) expect[{s.sat, "S" + s.code}] = ObsValue{static_cast<double>(*s.cnr), 0, 0};
      }
      // Counted so that an observation missing from the decoder's output is noticed; the lookup
      // below can only find surplus ones.
      std::size_t got = 0;
      for (const SatObs& so : msg->obs.sats) {
        for (const CodedObs& o : msg->obs.obs_of(so)) {
          if (o.code.type() == 'D') continue;  // MSM5 Doppler: checked on real logs against convbin
          ++got;
          const auto it = expect.find({so.sat.prn, o.code.to_string()});
          ASSERT_NE(it, expect.end()) << so.sat.to_string() << " " << o.code.to_string();
          // Tolerance: 1e-6 of the value, far below any field resolution (0.018 mm, 0.5 µm).
          EXPECT_NEAR(o.value, it->second.value, 1e-6 + std::fabs(it->second.value) * 1e-12)
              << so.sat.to_string() << " " << o.code.to_string();
          EXPECT_EQ(o.lli, it->second.lli) << so.sat.to_string() << " " << o.code.to_string();
          EXPECT_EQ(o.snr, 0);
          ++checked_values;
        }
      }
      EXPECT_EQ(got, expect.size());
    }
  }
  // Keeps the test from passing on vectors that parsed to nothing, in which case the loops would
  // compare no values at all.
  EXPECT_GT(checked_values, 500);
}

TEST(DecodeMsm, SingleRealFramesOfEachType) {
  const fs::path dir = kRtcmData / "single-frames";
  if (!fs::exists(dir)) GTEST_SKIP() << "shared RTCM data absent";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    // The file name starts with the four-digit message type, for example "1075_frame.bin".
    const int type = std::stoi(entry.path().filename().string().substr(0, 4));
    const auto frames = iter_frames(std::span<const std::uint8_t>(read_bytes(entry.path())));
    ASSERT_EQ(frames.size(), 1u) << entry.path();
    EXPECT_EQ(frames[0].message_type, type);
    // MSM4 to MSM7 of every system decode; legacy observables need a stream (decode_msm is MSM only).
    const bool decoded = type >= 1074 && type <= 1127 && type % 10 >= 4 && type % 10 <= 7;
    const auto msg = decode_msm(frames[0].payload, type);
    EXPECT_EQ(msg.has_value(), decoded) << type;
    if (msg) {
      if (type / 10 != 110) EXPECT_GT(msg->obs.nsats(), 0u) << type;  // the SBAS frame's signals are all unusable
      EXPECT_GE(msg->tow, 0.0);
      // The upper bound is 14 s beyond a week because the BeiDou shift is added without wrapping
      // into the next week.
      EXPECT_LT(msg->tow, 604800.0 + 14.0);
    }
  }
}

// Each case encodes a hand-built message and lists the complete expected output, so observations
// that should have been dropped fail the test as much as wrong values do.
TEST(DecodeMsm, FieldRulesOnEncodedMessages) {
  const double pr = 21234567.891;
  const double wl1 = lambda('G', '1');
  const double wl2 = lambda('G', '2');
  struct Case {
    const char* name;
    MsmMsgIn msg;
    char sys;
    double tow;
    // satellite -> code -> expected value (NaN: present, value not checked) and lli
    std::map<std::string, std::map<std::string, std::pair<double, int>>> expect;
  };
  // Marks an observation whose presence and loss-of-lock indicator are checked while its value is
  // not.
  const double any = std::nan("");
  // Where a cell has no pseudorange, the satellite entry carries `pr` after its cells so that a
  // rough range can still be encoded. BeiDou's 100000 ms must come out as 114.0 s. The GPS cases
  // with signal id 5 check that an unknown signal's bits are still consumed: skipping it without
  // reading would shift the fields of the cells behind it.
  const std::vector<Case> cases = {
      {"MSM4 GPS L1 C/A",
       {1074, 100000, false, 0, {{5, {MsmCellIn{2, pr, pr / wl1 + 0.5, wl1, 15, false, 41}}}}},
       'G', 100.0,
       {{"G05", {{"C1C", {pr, 0}}, {"L1C", {pr / wl1 + 0.5, 0}}, {"S1C", {41, 0}}}}}},
      {"MSM5 BeiDou epoch shifted by 14 s",
       {1125, 100000, false, 0, {{12, {MsmCellIn{2, pr, pr / lambda('C', '2'), lambda('C', '2'), 15, false, 30}}}}},
       'C', 114.0,
       {{"C12", {{"C2I", {pr, 0}}, {"L2I", {pr / lambda('C', '2'), 0}}, {"S2I", {30, 0}}}}}},
      {"Galileo E5a and E1, satellite 36",
       {1095, 5000, true, 0,
        {{36, {MsmCellIn{22, pr, pr / lambda('E', '5'), lambda('E', '5'), 9, false, 0},
               MsmCellIn{2, pr + 1.0, std::nullopt, 0.0, 0, false, 44}}}}},
       'E', 5.0,
       {{"E36", {{"C5I", {pr, 0}}, {"L5I", {pr / lambda('E', '5'), 0}}, {"C1C", {pr + 1.0, 0}}, {"S1C", {44, 0}}}}}},
      {"invalid fine pseudorange keeps the phase; half cycle gives 3",
       {1075, 0, false, 0, {{1, {MsmCellIn{2, std::nullopt, pr / wl1, wl1, 15, true, 45}}, pr}}},
       'G', 0.0,
       {{"G01", {{"L1C", {pr / wl1, 3}}, {"S1C", {45, 0}}}}}},
      {"invalid rough range drops the satellite, not its neighbour",
       {1074, 0, false, 0, {{1, {l1(pr)}, std::nullopt, true}, {2, {l1(pr + 7.0)}}}},
       'G', 0.0,
       {{"G02", {{"C1C", {pr + 7.0, 0}}, {"L1C", {any, 0}}, {"S1C", {45, 0}}}}}},
      {"signal id without code is consumed and skipped",
       // GPS id 5 has no code; the cells after it must still line up.
       {1075, 0, false, 0,
        {{3, {MsmCellIn{5, pr + 3.0, std::nullopt, 0.0, 15, false, 20}, MsmCellIn{10, pr, pr / wl2, wl2, 15, false, 38}}},
         {4, {MsmCellIn{5, pr + 4.0, std::nullopt, 0.0, 15, false, 21}}}}},
       'G', 0.0,
       {{"G03", {{"C2W", {pr, 0}}, {"L2W", {pr / wl2, 0}}, {"S2W", {38, 0}}}}}},
      {"everything invalid: no satellite",
       {1074, 0, false, 0, {{9, {MsmCellIn{2, std::nullopt, std::nullopt, 0.0, 0, false, 0}}, pr}}},
       'G', 0.0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = testsupport::encode_msm_payload(c.msg);
    // No lock map is given, so a loss-of-lock value here can come only from the half-cycle flag.
    const auto msg = decode_msm(payload, c.msg.message_type);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->system, c.sys);
    EXPECT_DOUBLE_EQ(msg->tow, c.tow);
    EXPECT_EQ(msg->multiple, c.msg.multiple);
    std::map<std::string, std::map<std::string, std::pair<double, int>>> got;
    for (const SatObs& s : msg->obs.sats) {
      for (const CodedObs& o : msg->obs.obs_of(s)) got[s.sat.to_string()][o.code.to_string()] = {o.value, o.lli};
    }
    // Equal sizes here and per satellite, together with the lookup of each expected code, rule out
    // extra observations. A missing satellite fails too, because indexing the map creates an empty
    // entry whose size does not match.
    ASSERT_EQ(got.size(), c.expect.size());
    for (const auto& [sat, codes] : c.expect) {
      ASSERT_EQ(got[sat].size(), codes.size()) << sat;
      for (const auto& [code, v] : codes) {
        ASSERT_TRUE(got[sat].count(code)) << sat << " " << code;
        // Message resolution: 2^-24 ms (0.018 mm) for ranges, 2^-29 ms for phases.
        // Message resolution: pseudorange 2^-24 ms (17.9 mm), phase 2^-29 ms (0.56 mm, at
        // most 0.003 cycles), C/N0 1 dB-Hz; the encoder rounds, so half of that.
        const double tol = code[0] == 'C' ? 0.009 : code[0] == 'L' ? 0.0016 : 0.0;
        if (!std::isnan(v.first)) {
          EXPECT_NEAR(got[sat][code].first, v.first, tol) << sat << " " << code;
        }
        EXPECT_EQ(got[sat][code].second, v.second) << sat << " " << code;
      }
    }
  }
}

TEST(DecodeMsm, RefusesOtherTypesAndShortPayloads) {
  // Two satellites, so that some of the shortened payloads end between or inside the data blocks
  // and not only in the header.
  const auto good = testsupport::encode_msm_payload(gps_msg(0, false, {{1, {l1(2e7)}}, {2, {l1(2.1e7)}}}));
  ASSERT_TRUE(decode_msm(good, 1075).has_value());
  // Masks announcing more than the payload holds: every proper prefix is refused (the
  // encoder's last byte always carries data bits).
  for (std::size_t n = 0; n < good.size(); ++n) {
    const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(decode_msm(cut, 1075).has_value()) << n;
  }
  // Types that are not MSM4-MSM7, and a type that disagrees with the payload.
  for (const int type : {1073, 1083, 1128, 1004, 1012, 1005, 1137}) {
    auto p = testsupport::encode_msm_payload(MsmMsgIn{type, 0, false, 0, {{1, {l1(2e7)}}}});
    EXPECT_FALSE(decode_msm(p, type).has_value()) << type;
  }
  // The type passed by the caller must agree with the number in the payload's first 12 bits, since
  // MSM4 and MSM5 lay out their fields differently.
  EXPECT_FALSE(decode_msm(good, 1074).has_value());
}

// The 4-bit indicator stands for a minimum lock time that doubles with each step: 3 means at least
// 128 ms and 15 at least 524288 ms. A lower value than at the previous epoch therefore means that
// tracking was interrupted, and bit 0 of the indicator on the phase is set.
TEST(DecodeMsm, LockTimeDropIsASlip) {
  const double pr = 2.2e7;
  struct Step {
    int lock;
    bool half;
    int lli;  // expected on L1C
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A half-cycle ambiguity already gives 3, which includes the slip bit, so the drop from 9 to 2
  // adds nothing visible. Once the ambiguity is gone and the lock unchanged, the value returns to
  // 0.
  const Case cases[] = {
      // Steps are one second apart.
      {"first sighting carries no slip, then 15 -> 3 is one", {{15, false, 0}, {15, false, 0}, {3, false, 1}, {4, false, 0}}},
      // Indicator 0 is a lock under 32 ms: still 0 a second later, the lock restarted.
      {"the shortest lock on a later epoch restarted", {{0, false, 0}, {0, false, 1}, {3, false, 0}, {2, false, 1}}},
      {"rising and equal indicators keep the lock", {{0, false, 0}, {6, false, 0}, {7, false, 0}, {7, false, 0}, {15, false, 0}}},
      {"half cycle with and without slip stays 3", {{9, true, 3}, {2, true, 3}, {2, false, 0}}},
  };
  for (const Case& c : cases) {
    // A fresh map per case; indicators left over from the previous case would otherwise turn a
    // first sighting into a slip.
    LockTimeMap lock;
    EXPECT_FALSE(lock.find(SatId{'G', 7}, "1C").has_value()) << c.name;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The one-second spacing matters for indicator 0: a lock that is still under 32 ms after a
      // full second cannot be the same lock.
      const auto p = testsupport::encode_msm_payload(gps_msg(
          static_cast<std::uint32_t>(i * 1000), false, {{7, {l1(pr, c.steps[i].lock, c.steps[i].half)}}}));
      const auto msg = decode_msm(p, 1075, &lock);
      ASSERT_TRUE(msg.has_value());
      const auto v = msg->obs.get(SatId{'G', 7}, ObsCode("L1C"));
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->lli, c.steps[i].lli) << c.name << " step " << i;
      // The map must hold the newest indicator even after a slip, or the next epoch would be
      // compared with an outdated one and report the slip again.
      EXPECT_EQ(lock.find(SatId{'G', 7}, "L1C"), c.steps[i].lock) << c.name;
    }
    // Without a map there is never a slip.
    const auto p = testsupport::encode_msm_payload(gps_msg(0, false, {{7, {l1(pr, 0)}}}));
    EXPECT_EQ(decode_msm(p, 1075)->obs.get(SatId{'G', 7}, ObsCode("L1C"))->lli, 0) << c.name;
  }
}

// Covers the high-resolution messages: one signal for each table row, with the RINEX satellite,
// code and carrier it must map to.
TEST(DecodeMsm, Msm6AndMsm7OfEverySystem) {
  const double pr = 22345678.9012;
  const double rate = -1234.5678;  // m/s
  struct Case {
    int type;
    int sat;
    int signal_id;
    int ext_info;      // GLONASS: channel + 7
    const char* id;    // RINEX satellite
    const char* code;  // RINEX signal
    double freq;       // Hz
  };
  // A GLONASS channel is sent with 7 added, so 4 means channel -3 and the L1 carrier is 1602 MHz -
  // 3 x 0.5625 MHz = 1600.3125 MHz. Satellite numbers are not always kept: SBAS satellite 4 is PRN
  // 123, which RINEX writes as S23.
  const Case cases[] = {
      {1077, 5, 2, 0, "G05", "1C", 1575.42e6},
      {1087, 9, 2, 4, "R09", "1C", 1602.0e6 - 3 * 562.5e3},
      {1087, 9, 9, 4, "R09", "2P", 1246.0e6 - 3 * 437.5e3},
      {1097, 11, 23, 0, "E11", "5Q", 1176.45e6},
      {1117, 1, 9, 0, "J01", "6S", 1278.75e6},
      {1117, 2, 17, 0, "J02", "2X", 1227.60e6},
      {1127, 30, 14, 0, "C30", "7I", 1207.14e6},
      {1107, 4, 2, 0, "S23", "1C", 1575.42e6},
      {1076, 5, 2, 0, "G05", "1C", 1575.42e6},  // MSM6: no Doppler
      {1086, 9, 2, 4, "R09", "1C", 1602.0e6 - 3 * 562.5e3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The wavelength comes from the frequency in the table, so a decoder that used the wrong band
    // or channel would give a phase far outside the tolerance.
    const double wl = CLIGHT / c.freq;
    MsmSatIn sat(c.sat, {MsmCellIn{c.signal_id, pr, pr / wl + 0.3, wl, 500, false, 43.6875, rate}});
    sat.ext_info = c.ext_info;
    const auto payload = testsupport::encode_msm_payload(MsmMsgIn{c.type, 3600000, false, 0, {sat}});
    LockTimeMap lock;
    GloChannelMap glonass;
    // MSM6 carries no channel: it comes from the map, as it would from an earlier 1020.
    if (c.type == 1086) glonass.set(9, -3);
    const auto msg = decode_msm(payload, c.type, &lock, &glonass);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(msg->obs.nsats(), 1u);
    const SatId id = *SatId::parse(c.id);
    // Puts the observation kind in front of the signal, so 'C' and "1C" make the code C1C.
    const auto get = [&](char kind) { return msg->obs.get(id, ObsCode(std::string(1, kind) + c.code)); };
    ASSERT_TRUE(get('C').has_value());
    // Resolutions: 2^-29 ms (0.56 mm) for the pseudorange, 2^-31 ms (0.14 mm) for the phase.
    EXPECT_NEAR(get('C')->value, pr, 0.0003);
    ASSERT_TRUE(get('L').has_value());
    EXPECT_NEAR(get('L')->value, pr / wl + 0.3, 0.0001 / wl);
    // Exact comparison works because C/N0 is sent in steps of 1/16 dB-Hz and 43.6875 is 699/16.
    EXPECT_EQ(get('S')->value, 43.6875);
    if (c.type % 10 == 7) {
      ASSERT_TRUE(get('D').has_value());
      // Doppler has the opposite sign to the range rate: -1234.5678 m/s on L1 is an approaching
      // satellite and gives about +6487.7 Hz.
      EXPECT_NEAR(get('D')->value, -rate / wl, 0.00006 / wl);
    } else {
      EXPECT_FALSE(get('D').has_value());
    }
    // For MSM7 the decoder itself has to store the channel found in the satellite data, so that
    // later messages without one can use it.
    if (c.ext_info != 0) EXPECT_EQ(glonass.get(9), -3);
  }
  // GLONASS MSM4 without any channel: pseudorange and C/N0, no phase.
  const auto p4 = testsupport::encode_msm_payload(
      MsmMsgIn{1084, 3600000, false, 0, {{9, {MsmCellIn{2, pr, pr / 0.187, 0.187, 15, false, 40}}}}});
  // Called without a channel map. The phase arrives as a range and cannot be expressed in cycles
  // when the carrier is unknown, while the pseudorange does not depend on the carrier.
  const auto m4 = decode_msm(p4, 1084);
  ASSERT_TRUE(m4.has_value());
  EXPECT_TRUE(m4->obs.get(SatId{'R', 9}, ObsCode("C1C")).has_value());
  EXPECT_FALSE(m4->obs.get(SatId{'R', 9}, ObsCode("L1C")).has_value());
}

// Same rule as for the 4-bit indicator, with the finer 10-bit scale of MSM6 and MSM7.
TEST(DecodeMsm, ExtendedLockTimeSlips) {
  // MSM7 lock indicators (10 bits) one second apart: 700 is 2^21 x 28 ms, 100 is 144 ms.
  const double pr = 2.2e7, wl = lambda('G', '1');
  struct Step {
    int lock;
    int lli;
  };
  // A single step down is enough: 64 means at least 64 ms and 63 at least 63 ms, so the last pair
  // is a slip. The second 0 is one as well, because a lock that began before the previous epoch
  // would be a second old by now.
  const std::vector<Step> steps = {{700, 0}, {704, 0}, {100, 1}, {0, 1}, {0, 1}, {64, 0}, {63, 1}};
  LockTimeMap lock;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto p = testsupport::encode_msm_payload(MsmMsgIn{
        1077, static_cast<std::uint32_t>(i * 1000), false, 0, {{7, {MsmCellIn{2, pr, pr / wl, wl, steps[i].lock, false, 40}}}}});
    const auto msg = decode_msm(p, 1077, &lock);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(msg->obs.get(SatId{'G', 7}, ObsCode("L1C"))->lli, steps[i].lli) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Legacy observables

TEST(RtcmLegacy, GpsAndGlonassL1L2WithPhaseRollover) {
  using testsupport::LegacySatIn;
  // Sunday 2024-02-04 (week 2300), GPS 1000 s = UTC 00:16:22 = Moscow 03:16:22 (11782 s).
  const double wl1 = lambda('G', '1'), wl2 = lambda('G', '2');
  // The GLONASS carriers for channel 2, the channel given to slot 5 below.
  const double rf1 = 1602.0e6 + 2 * 562.5e3, rf2 = 1246.0e6 + 2 * 437.5e3;
  std::vector<std::uint8_t> bytes;
  // Phase minus pseudorange: 700, 760, 820 cycles, across the station's ±750-cycle window.
  const double drift[] = {700.0, 760.0, 820.0};
  // The fall to 3 on the last epoch is a slip. It is applied to L1 for GPS and to L2 for GLONASS,
  // so the two frequencies must be tracked separately.
  const int locks[] = {127, 127, 3};
  for (int k = 0; k < 3; ++k) {
    // Ranges change from epoch to epoch, so the phase has to be rebuilt from the current
    // pseudorange and not from the first one.
    const double g = 21000000.0 + 700.0 * k, r = 19500000.0 - 300.0 * k;
    // The drift is added on L1 and subtracted on L2, so the window is crossed in both directions:
    // 760 lies past +750 and -760 past -750.
    LegacySatIn gs{7, 0, false, g, g / wl1 + drift[k], locks[k], 45.25, 0, g + 3.2, g / wl2 - drift[k], 127, 38.5};
    // The flag and the L2 code number choose the signal names: this satellite's C/A-or-P flag
    // gives 1P and its L2 code 2 gives 2D, while the satellite above gets 1C and 2X.
    LegacySatIn gd{8, 0, true, g + 1e5, (g + 1e5) / wl1, 127, 44.0, 2, g + 1e5 + 1.0, (g + 1e5) / wl2, 127, 30.0};
    LegacySatIn rs{5, 2, false, r, r * rf1 / CLIGHT + drift[k], 127, 41.0, 1, r + 2.0, r * rf2 / CLIGHT + 5.0, locks[k], 36.75};
    const auto gp = testsupport::encode_legacy_payload(1004, static_cast<std::uint32_t>(1000000 + 1000 * k), true, {gs, gd});
    // Both messages describe the same instant in different clocks, GPS time of week and Moscow
    // time of day, and must end up in one epoch.
    const auto rp = testsupport::encode_legacy_payload(1012, static_cast<std::uint32_t>(11782000 + 1000 * k), false, {rs});
    for (const auto* p : {&gp, &rp}) {
      const auto f = testsupport::make_frame(*p);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
  }
  // A 1003 (no pseudorange ambiguity) gives nothing.
  auto p3 = testsupport::encode_legacy_payload(1004, 1003000, false, {LegacySatIn{}});
  // The type fills the first 12 bits: 1003 is 0x3EB, so 0x3E goes into the first byte and 0xB into
  // the upper half of the second. The patch has to come before framing, or the CRC would not
  // match.
  p3[0] = static_cast<std::uint8_t>(1003 >> 4);
  p3[1] = static_cast<std::uint8_t>((p3[1] & 0x0F) | ((1003 & 0x0F) << 4));
  const auto f3b = testsupport::make_frame(p3);
  bytes.insert(bytes.end(), f3b.begin(), f3b.end());

  RtcmDecodeStats stats;
  const auto epochs = decode_rtcm_epochs(bytes, GPSTime{2300, 0.0}, &stats);
  // Two messages in each of three epochs; the 1003 is counted separately and, although it is
  // stamped 1003 s, adds no fourth epoch.
  EXPECT_EQ(stats.legacy_decoded, 6u);
  EXPECT_EQ(stats.legacy_no_range, 1u);
  ASSERT_EQ(epochs.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const EpochObs& e = epochs[static_cast<std::size_t>(k)];
    EXPECT_EQ(e.time, GPSTime::from_week_tow(2300, 1000.0 + k));
    const double g = 21000000.0 + 700.0 * k, r = 19500000.0 - 300.0 * k;
    const SatId g07{'G', 7}, g08{'G', 8}, r05{'R', 5};
    // Pseudoranges are sent in 2 cm steps, so rounding costs up to 1 cm. L2 is sent as a
    // difference from L1, which adds a second rounding and doubles the tolerance.
    EXPECT_NEAR(e.get(g07, ObsCode("C1C"))->value, g, 0.01);
    EXPECT_NEAR(e.get(g07, ObsCode("C2X"))->value, g + 3.2, 0.02);
    // Whole phase cycles survive the station's 1500-cycle steps; 0.5 mm resolution.
    EXPECT_NEAR(e.get(g07, ObsCode("L1C"))->value, g / wl1 + drift[k], 0.01);
    EXPECT_NEAR(e.get(g07, ObsCode("L2X"))->value, g / wl2 - drift[k], 0.01);
    EXPECT_EQ(e.get(g07, ObsCode("S1C"))->value, 45.25);
    EXPECT_EQ(e.get(g07, ObsCode("S2X"))->value, 38.5);
    // Only the epoch whose lock indicator fell is marked; the 1500-cycle wrap between the first
    // two epochs must not be reported as a slip.
    EXPECT_EQ(e.get(g07, ObsCode("L1C"))->lli, k == 2 ? 1 : 0);
    EXPECT_TRUE(e.get(g08, ObsCode("C1P")).has_value());
    EXPECT_TRUE(e.get(g08, ObsCode("L2D")).has_value());
    EXPECT_NEAR(e.get(r05, ObsCode("C1C"))->value, r, 0.01);
    EXPECT_NEAR(e.get(r05, ObsCode("C2P"))->value, r + 2.0, 0.02);
    EXPECT_NEAR(e.get(r05, ObsCode("L1C"))->value, r * rf1 / CLIGHT + drift[k], 0.01);
    EXPECT_NEAR(e.get(r05, ObsCode("L2P"))->value, r * rf2 / CLIGHT + 5.0, 0.01);
    EXPECT_EQ(e.get(r05, ObsCode("L2P"))->lli, k == 2 ? 1 : 0);
    EXPECT_EQ(e.get(r05, ObsCode("S2P"))->value, 36.75);
  }

  // The converted file lists the slot's channel and the GLONASS bias record.
  std::ostringstream out;
  // Decodes the same bytes again, this time through the writer, which needs the channel to fill
  // the GLONASS slot record.
  convert_rtcm_to_rinex(bytes, out, GPSTime{2300, 0.0});
  const std::string text = out.str();
  EXPECT_NE(text.find("  1 R05  2                                                  GLONASS SLOT / FRQ #\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" C1C          C1P          C2C          C2P                 GLONASS COD/PHS/BIS\n"),
            std::string::npos);
  EXPECT_NE(text.find("R    6 C1C C2P L1C L2P S1C S2P"), std::string::npos) << text;
  // The list is the union over the satellites: G07 contributes 1C and 2X, G08 contributes 1P and
  // 2D. Three kinds for four signals make 12 types.
  EXPECT_NE(text.find("G   12 C1C C1P C2D C2X L1C L1P L2D L2X S1C S1P S2D S2X"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------
// Epoch assembly

struct Msg {
  int type;
  // Milliseconds in the sending system's own time, so a BeiDou 86000 is the same instant as a GPS
  // 100000.
  std::uint32_t ms;
  bool multiple;
  int sat;
};

// Builds one framed message with a single satellite and signal for each entry; only time, system,
// satellite and the continuation bit matter to the assembly test.
std::vector<std::uint8_t> stream_of(const std::vector<Msg>& msgs) {
  std::vector<std::uint8_t> bytes;
  for (const Msg& m : msgs) {
    // The type without its last digit identifies the system, so 1073 and 1075 are both GPS; a type
    // outside the three listed groups is treated as GLONASS.
    const char sys = m.type / 10 == 107 ? 'G' : m.type / 10 == 109 ? 'E' : m.type / 10 == 112 ? 'C' : 'R';
    // Signal 2 of BeiDou is B1I, which RINEX puts in band 2, unlike the band 1 of GPS and Galileo.
    const double wl = sys == 'R' ? 0.19 : lambda(sys, sys == 'C' ? '2' : '1');
    const double pr = 2.1e7 + m.sat * 1000.0;
    append_frame(bytes, MsmMsgIn{m.type, m.ms, m.multiple, 0, {{m.sat, {MsmCellIn{2, pr, pr / wl, wl, 15, false, 40}}}}});
  }
  return bytes;
}

// Messages carry no week number, so the decoder picks the week that puts the time closest to a
// reference, and that reference then moves along with the data.
TEST(RtcmEpochs, AssemblyAndWeekResolution) {
  const int W = 2300;
  struct Case {
    const char* name;
    GPSTime approx;
    std::vector<Msg> msgs;
    std::vector<std::pair<GPSTime, std::string>> expect;  // epoch time, satellites joined
  };
  // With the anchor at 604000 s, a time of 200 s is 1000 s ahead in the next week but 603800 s
  // back in the same one, so the next week wins; the Sunday case mirrors this. Messages of one
  // instant are joined even when the continuation bit is clear, and 604800000 ms is refused
  // because a week's last valid millisecond is one less.
  const Case cases[] = {
      {"three systems of one instant, the last closes",
       {W, 1000.0},
       {{1075, 100000, true, 1}, {1095, 100000, true, 2}, {1125, 86000, false, 3}},
       {{{W, 100.0}, "C03 E02 G01"}}},
      {"another instant closes the pending epoch even with the bit set",
       {W, 1000.0},
       {{1075, 100000, true, 1}, {1095, 100000, true, 2}, {1075, 101000, true, 1}, {1095, 101000, false, 2}},
       {{{W, 100.0}, "E02 G01"}, {{W, 101.0}, "E02 G01"}}},
      {"bit cleared on every message: one epoch per instant",
       {W, 1000.0},
       {{1075, 100000, false, 1}, {1095, 100000, false, 2}, {1075, 100200, false, 1}},
       {{{W, 100.0}, "E02 G01"}, {{W, 100.2}, "G01"}}},
      {"Saturday-night anchor puts early seconds in the next week",
       {W, 604000.0},
       {{1075, 200000, false, 1}},
       {{{W + 1, 200.0}, "G01"}}},
      {"Sunday-morning anchor puts late seconds in the week before",
       {W, 200.0},
       {{1075, 604000000, false, 1}},
       {{{W - 1, 604000.0}, "G01"}}},
      {"the reference follows the data across the week boundary",
       {W, 604700.0},
       {{1075, 604799000, false, 1}, {1125, 604786000, true, 2}, {1075, 0, false, 1}, {1075, 400000, false, 1}},
       // BeiDou 604786 s + 14 s is the first second of the next week, like the GPS message.
       {{{W, 604799.0}, "G01"}, {{W + 1, 0.0}, "C02 G01"}, {{W + 1, 400.0}, "G01"}}},
      {"MSM3 and a week-long epoch field are ignored",
       {W, 1000.0},
       {{1073, 100000, true, 4}, {1075, 604800000, false, 6}, {1075, 100000, false, 1}},
       {{{W, 100.0}, "G01"}}},
  };
  for (const Case& c : cases) {
    RtcmDecodeStats stats;
    const auto epochs = decode_rtcm_epochs(stream_of(c.msgs), c.approx, &stats);
    ASSERT_EQ(epochs.size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < epochs.size(); ++i) {
      EXPECT_EQ(epochs[i].time.week, c.expect[i].first.week) << c.name << " epoch " << i;
      EXPECT_NEAR(epochs[i].time.tow, c.expect[i].first.tow, 1e-9) << c.name << " epoch " << i;
      std::string sats;
      // Joined in stored order, so the test also requires satellites sorted by system letter,
      // although in the first case they arrive as G, E, C.
      for (const SatObs& s : epochs[i].sats) sats += (sats.empty() ? "" : " ") + s.sat.to_string();
      EXPECT_EQ(sats, c.expect[i].second) << c.name << " epoch " << i;
    }
    // The counter must agree with the list returned, so epochs still pending at the end of the
    // data have to be included.
    EXPECT_EQ(stats.epochs, epochs.size());
  }
}

// Merging works per observation, not per satellite or signal: a second message may replace one
// value and leave another in place.
TEST(RtcmEpochs, RepeatedSignalOverwritesOnlyWhatItCarries) {
  const double pr = 2.3e7;
  const double wl = lambda('G', '1');
  std::vector<std::uint8_t> bytes;
  // The continuation bit keeps the epoch open, so the second message joins it.
  append_frame(bytes, MsmMsgIn{1075, 5000, true, 0, {{8, {MsmCellIn{2, pr, pr / wl, wl, 15, false, 40}}}}});
  // Same instant again: new pseudorange, invalid phase, new C/N0.
  append_frame(bytes, MsmMsgIn{1074, 5000, false, 0, {{8, {MsmCellIn{2, pr + 2.0, std::nullopt, wl, 15, false, 47}}}}});
  const auto epochs = decode_rtcm_epochs(bytes, GPSTime{2300, 0.0});
  ASSERT_EQ(epochs.size(), 1u);
  const SatId g08{'G', 8};
  EXPECT_NEAR(epochs[0].get(g08, ObsCode("C1C"))->value, pr + 2.0, 0.009);
  // The second message has no valid phase, so the first message's value must survive.
  EXPECT_NEAR(epochs[0].get(g08, ObsCode("L1C"))->value, pr / wl, 0.0016);
  EXPECT_EQ(epochs[0].get(g08, ObsCode("S1C"))->value, 47.0);
  // Codes in the order of the file's type list (sorted as text).
  std::vector<std::string> codes;
  for (const CodedObs& o : epochs[0].obs_of(g08)) codes.push_back(o.code.to_string());
  EXPECT_EQ(codes, (std::vector<std::string>{"C1C", "L1C", "S1C"}));
}

// ---------------------------------------------------------------------------------------
// RINEX writing

TEST(AsciiMarkerName, FoldsOrReplacesNonAscii) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A replaced character gives one underscore, however many bytes it has, while each byte of
  // broken UTF-8 gives its own. Folding can lengthen a name, as ß becomes "ss". Some literals are
  // split in two because a hex escape takes in every hex digit that follows, so the "e" after \x9F
  // would become part of the number.
  const Case cases[] = {
      {"plain", "FLIGHT_01", "FLIGHT_01"},
      {"Turkish letters", "U\xC3\xA7u\xC5\x9F_\xC4\xB0zm\xC4\xB1r_\xC4\x9F\xC3\xB6\xC3\xBC", "Ucus_Izmir_gou"},
      {"Western letters", "Stra\xC3\x9F" "e \xC3\x89t\xC3\xA9 \xC3\x86", "Strasse Ete AE"},
      {"other scripts and symbols", "\xE8\x88\xAA\xE6\x8B\x8D-\xE2\x82\xAC" "1", "__-_1"},
      {"control characters and broken UTF-8", std::string("a\tb\x01" "c\xC3") + "\xFF", "a_b_c__"},
      {"cut to 60 columns", std::string(70, 'x'), std::string(60, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_marker_name(c.in), c.out) << c.name;
}

// Compares the whole file as text, so column widths, blank fields and the order of records are all
// fixed here.
TEST(ConvertRtcm, WritesTheRinex304Layout) {
  // GPS G05 with L1 C/A (slip on the second epoch) and L2C; Galileo E11 E1C without C/N0;
  // BeiDou C02 B1I with half-cycle ambiguity. The second epoch lacks the L2C signal.
  const double wl1 = lambda('G', '1');
  const double wl2 = lambda('G', '2');
  const double wle = lambda('E', '1');
  const double wlc = lambda('C', '2');
  const double g = 20000000.000, e = 24000000.000, c = 38000000.000;
  std::vector<std::uint8_t> bytes;
  // Week 2300 (Sunday 2024-02-04) + 3600.5 s.
  append_frame(bytes, MsmMsgIn{1075, 3600500, true, 0,
                               {{5, {MsmCellIn{2, g, g / wl1 + 0.125, wl1, 10, false, 45},
                                     MsmCellIn{15, g + 1.5, g / wl2 - 3.0, wl2, 10, false, 38}}}}});
  append_frame(bytes, MsmMsgIn{1094, 3600500, true, 0, {{11, {MsmCellIn{2, e, e / wle + 10.0, wle, 10, false, 0}}}}});
  // 3586.5 s of BeiDou time plus 14 s is 3600.5 s of GPS time, the instant of the two messages
  // before it. The clear continuation bit closes the epoch.
  append_frame(bytes, MsmMsgIn{1124, 3586500, false, 0, {{2, {MsmCellIn{2, c, c / wlc, wlc, 10, true, 33}}}}});
  // The lock indicator falls from 10 to 2 (at least 16384 ms to at least 64 ms), which sets the
  // slip digit on L1C.
  append_frame(bytes, MsmMsgIn{1075, 3601000, false, 0, {{5, {MsmCellIn{2, g + 100.0, (g + 100.0) / wl1 + 0.125, wl1, 2, false, 44}}}}});

  std::ostringstream out;
  // Returns the number of epochs written, and the marker name must reach the header in ASCII.
  EXPECT_EQ(convert_rtcm_to_rinex(bytes, out, GPSTime{2300, 0.0}, "Deneme U\xC3\xA7u\xC5\x9F"), 2u);
  // An observation takes 16 columns: 14 for the value, then one for loss of lock and one for
  // signal strength. So "197875971.9173" is 197875971.917 followed by a 3. G05 keeps blank columns
  // for the missing L2C, because the header's type list applies to the whole file. Galileo has no
  // S type because its C/N0 was zero. The pseudoranges differ by a few millimetres from the inputs
  // because of the message resolution.
  const std::string expect =
      "     3.04           OBSERVATION DATA    M (MIXED)           RINEX VERSION / TYPE\n"
      "Trevana             RTCM3->RINEX conv.                      PGM / RUN BY / DATE\n"
      "Deneme Ucus                                                 MARKER NAME\n"
      "                                                            OBSERVER / AGENCY\n"
      "                                                            REC # / TYPE / VERS\n"
      "                                                            ANT # / TYPE\n"
      "        0.0000        0.0000        0.0000                  APPROX POSITION XYZ\n"
      "        0.0000        0.0000        0.0000                  ANTENNA: DELTA H/E/N\n"
      "G    6 C1C C2S L1C L2S S1C S2S                              SYS / # / OBS TYPES\n"
      "E    2 C1C L1C                                              SYS / # / OBS TYPES\n"
      "C    3 C2I L2I S2I                                          SYS / # / OBS TYPES\n"
      "  2024    02    04    01    00    0.5000000     GPS         TIME OF FIRST OBS\n"
      "                                                            END OF HEADER\n"
      "> 2024 02 04 01 00  0.5000000  0  3\n"
      "C02  37999999.991   197875971.9173         33.000  \n"
      "E11  24000000.000   126120861.247  \n"
      "G05  20000000.000    20000001.501   105100709.495    81896653.653          45.000          38.000  \n"
      "> 2024 02 04 01 00  1.0000000  0  1\n"
      "G05  20000099.995                   105101234.9991                         44.000                  \n";
  EXPECT_EQ(out.str(), expect);
}

TEST(ConvertRtcm, ContinuationLineBeyondThirteenTypes) {
  // GPS with five signals: 15 types, more than the 13 one header line holds.
  std::vector<MsmCellIn> cells;
  // The signal ids stand for 1C, 1P, 2P, 2L and 5I; the header sorts them as text, so 2L comes
  // before 2P.
  for (const auto& [id, band] : std::vector<std::pair<int, char>>{{2, '1'}, {3, '1'}, {9, '2'}, {16, '2'}, {22, '5'}}) {
    const double wl = lambda('G', band);
    cells.push_back(MsmCellIn{id, 2e7, 2e7 / wl, wl, 15, false, 40});
  }
  std::vector<std::uint8_t> bytes;
  append_frame(bytes, MsmMsgIn{1075, 1000, false, 0, {{1, cells}}});
  std::ostringstream out;
  convert_rtcm_to_rinex(bytes, out, GPSTime{2300, 0.0});
  const std::string text = out.str();
  EXPECT_NE(text.find("G   15 C1C C1P C2L C2P C5I L1C L1P L2L L2P L5I S1C S1P S2L  SYS / # / OBS TYPES\n"),
            std::string::npos)
      << text;
  // The two remaining types go on a second line with the system letter and count left blank.
  EXPECT_NE(text.find("       S2P S5I                                              SYS / # / OBS TYPES\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("MARKER NAME"), std::string::npos);
  // No marker name was passed, so the default one is expected.
  EXPECT_NE(text.find("ROVER"), std::string::npos);
}

TEST(ConvertRtcm, FileErrorsAndEmptyLogs) {
  const fs::path dir = fs::temp_directory_path() / "trv_rtcm_test";
  fs::create_directories(dir);
  const fs::path empty = dir / "empty.RTK";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the converter reads it.
  std::ofstream(empty, std::ios::binary) << "not rtcm at all";
  const fs::path out = dir / "out.obs";
  // Removes the output of an earlier interrupted run, which would make the check for a missing
  // file below fail.
  fs::remove(out);
  // Caught by hand because the message is checked as well; it names the file without its
  // directory.
  try {
    convert_rtk_to_rinex(empty, out, GPSTime{2300, 0.0});
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "empty.RTK: no MSM observations decoded (not a supported RTCM3 stream?)");
  }
  EXPECT_FALSE(fs::exists(out)) << "nothing written for a failed conversion";
  EXPECT_THROW(convert_rtk_to_rinex(dir / "missing.RTK", out, GPSTime{2300, 0.0}), Error);

  std::vector<std::uint8_t> bytes;
  append_frame(bytes, gps_msg(1000, false, {{1, {l1(2e7)}}}));
  const fs::path log = dir / "good.RTK";
  std::ofstream(log, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  // A missing output directory is an error and is not created; the input is valid, so nothing else
  // can cause the failure.
  EXPECT_THROW(convert_rtk_to_rinex(log, dir / "no-such-dir" / "out.obs", GPSTime{2300, 0.0}), Error);
  // The same log converts once the output path is usable, which shows that the failures above came
  // from their paths or contents.
  EXPECT_EQ(convert_rtk_to_rinex(log, out, GPSTime{2300, 0.0}), 1u);
  EXPECT_TRUE(fs::exists(out));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trv
