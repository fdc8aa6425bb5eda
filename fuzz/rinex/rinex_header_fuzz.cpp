// Header parser on arbitrary bytes: no crash, hang or out-of-bounds read; the stream-based and
// the buffered parse agree, and the reader is left inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "rinex/header.h"
#include "rinex/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  trv::LineReader lr = trv::LineReader::from_memory(text);
  const trv::RinexHeader a = trv::parse_header(lr);
  std::istringstream in(text);
  const trv::RinexHeader b = trv::parse_header(in);
  if (a.header_lines != b.header_lines || a.warnings != b.warnings || a.obs_types != b.obs_types ||
      a.comments != b.comments) {
    std::abort();
  }
  if (a.header_lines < 0 || a.header_lines > 2000 || lr.tell() > text.size()) std::abort();
  return 0;
}
