// Compact RINEX decoder on arbitrary bytes (from memory): no crash, hang or out-of-bounds read,
// nothing thrown from a read; a second pass after a rewind gives the same text and warnings;
// and the decoded text goes through the observation reader like any RINEX file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/error.h"
#include "rinex/byte_source.h"
#include "rinex/crinex.h"
#include "rinex/line_reader.h"
#include "rinex/obs_reader.h"

namespace {

// Decoded output can be far larger than its input (one short line per satellite stands for a
// full observation line); this much tells everything a harness can learn.
constexpr std::size_t kMaxOut = std::size_t{8} << 20;

std::string drain(trv::ByteSource& src) {
  std::string out;
  char buf[4093];
  while (out.size() < kMaxOut) {
    const std::size_t n = src.read(buf, sizeof buf);
    if (n == 0) break;
    if (n > sizeof buf) std::abort();
    out.append(buf, n);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto src = trv::crinex_source(trv::memory_source(bytes), "fuzz.crx");
  const std::string first = drain(*src);
  std::vector<trv::InputWarning> w1;
  src->append_warnings(w1);
  if (!src->rewind()) std::abort();
  const std::string second = drain(*src);
  std::vector<trv::InputWarning> w2;
  src->append_warnings(w2);
  if (first != second || w1 != w2) std::abort();
  for (const trv::InputWarning& w : w1) {
    if (w.key.rfind("input.crx_", 0) != 0 || w.params.at("file") != "fuzz.crx") std::abort();
  }
  if (first.size() < kMaxOut) {
    try {
      trv::ObsReader r = trv::ObsReader::from_memory(first, "fuzz.rnx");
      for (const trv::EpochObs& e : r.epochs()) {
        if (e.sats.empty()) std::abort();
      }
    } catch (const trv::Error&) {
      // Decoded text without observation types.
    }
  }
  return 0;
}
