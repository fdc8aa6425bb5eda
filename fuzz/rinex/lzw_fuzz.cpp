// Unix compress (.Z) decoder on arbitrary bytes: no crash, hang or out-of-bounds read, nothing
// thrown from a read; damage ends the output with one warning; a rewind gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rinex/byte_source.h"
#include "rinex/lzw.h"

namespace {

// LZW output can grow quadratically with its input (every code one byte longer than the last);
// this much is enough to reach every state of the decoder.
constexpr std::size_t kMaxOut = std::size_t{16} << 20;

std::string drain(trv::ByteSource& src) {
  std::string out;
  char buf[8191];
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
  auto src = trv::lzw_source(trv::memory_source(bytes), "fuzz.Z");
  const std::string first = drain(*src);
  std::vector<trv::InputWarning> w1;
  src->append_warnings(w1);
  if (w1.size() > 1) std::abort();
  if (!src->rewind()) std::abort();
  const std::string second = drain(*src);
  if (first != second) std::abort();
  // The whole detection chain over the same bytes (gzip, compress, compact RINEX layers).
  auto chain = trv::open_input_memory(bytes, "fuzz.bin");
  drain(*chain);
  return 0;
}
