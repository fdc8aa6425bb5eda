// RTCM 3 frame walker, MSM decoder, epoch assembly and RINEX writer on arbitrary bytes: no
// crash, hang or out-of-bounds read, and nothing non-finite reaches an epoch.
//
// Random bytes almost never form a CRC-valid frame, so besides walking the raw input the
// harness also (a) decodes the input as an MSM payload with the type bits forced, and (b)
// cuts the input into chunks, wraps each in a valid frame with a forced MSM type and runs the
// whole conversion over that stream.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "rinex/rtcm.h"

namespace {

// MSM4-MSM7 of every system, the legacy observables and the GLONASS ephemeris (channels).
constexpr int kTypes[] = {1074, 1075, 1076, 1077, 1084, 1085, 1086, 1087, 1094, 1095, 1096, 1097, 1104, 1107,
                          1114, 1115, 1116, 1117, 1124, 1125, 1126, 1127, 1001, 1002, 1003, 1004, 1009, 1010,
                          1011, 1012, 1020};

void force_type(std::vector<std::uint8_t>& p, int type) {
  if (p.size() < 2) return;
  p[0] = static_cast<std::uint8_t>(type >> 4);
  p[1] = static_cast<std::uint8_t>((p[1] & 0x0Fu) | ((type & 0x0F) << 4));
}

void check_epoch(const trv::EpochObs& e) {
  for (const trv::CodedObs& o : e.obs) {
    if (!std::isfinite(o.value) || o.lli > 3) std::abort();
  }
  for (const trv::SatObs& s : e.sats) {
    if (s.count == 0 || s.first + s.count > e.obs.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The converter's skip warnings would flood the output.
  static const bool quiet = [] {
    trv::logger("rinex.rtcm")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::span<const std::uint8_t> in(data, size);

  // Raw walk: payload views stay inside the input.
  trv::RtcmFrameWalker walker(in);
  while (const auto f = walker.next()) {
    if (f->payload.data() < data || f->payload.data() + f->payload.size() > data + size) std::abort();
  }
  if (size < 3) return 0;

  // The input as one MSM payload.
  const int type = kTypes[data[0] % std::size(kTypes)];
  std::vector<std::uint8_t> payload(in.begin() + 1, in.end());
  force_type(payload, type);
  trv::LockTimeMap lock;
  trv::GloChannelMap glonass;
  if (const auto msg = trv::decode_msm(payload, type, &lock, &glonass)) check_epoch(msg->obs);

  // The input as a stream of valid frames.
  std::vector<std::uint8_t> stream;
  for (std::size_t pos = 1; pos + 1 < size;) {
    const std::size_t len = std::min<std::size_t>(1 + data[pos] * 4u, size - pos - 1);
    std::vector<std::uint8_t> chunk(in.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                                    in.begin() + static_cast<std::ptrdiff_t>(pos + 1 + len));
    force_type(chunk, kTypes[data[pos] % std::size(kTypes)]);
    const std::size_t start = stream.size();
    stream.push_back(0xD3);
    stream.push_back(static_cast<std::uint8_t>((chunk.size() >> 8) & 0x03u));
    stream.push_back(static_cast<std::uint8_t>(chunk.size() & 0xFFu));
    stream.insert(stream.end(), chunk.begin(), chunk.end());
    const std::uint32_t crc = trv::crc24q(std::span(stream).subspan(start));
    stream.push_back(static_cast<std::uint8_t>(crc >> 16));
    stream.push_back(static_cast<std::uint8_t>(crc >> 8));
    stream.push_back(static_cast<std::uint8_t>(crc));
    pos += 1 + len;
  }
  const trv::GPSTime anchor{2300, 302400.0};
  for (const trv::EpochObs& e : trv::decode_rtcm_epochs(stream, anchor)) {
    if (!(e.time.tow >= 0.0 && e.time.tow < 604800.0)) std::abort();
    check_epoch(e);
  }
  std::ostringstream out;
  try {
    trv::convert_rtcm_to_rinex(stream, out, anchor, "FUZZ");
  } catch (const trv::Error&) {
    // no epochs: the expected refusal
  }
  return 0;
}
