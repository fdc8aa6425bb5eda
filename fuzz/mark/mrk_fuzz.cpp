// Trigger-file reader on arbitrary bytes: no crash, hang or out-of-bounds read, and the result is
// sorted by time whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mark/mrk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::optional<int> week : {std::optional<int>{}, std::optional<int>{2310}}) {
    const auto events = trv::read_mrk_text(text, week, "fuzz.MRK");
    for (std::size_t i = 1; i < events.size(); ++i) {
      if (events[i].time.total_seconds() < events[i - 1].time.total_seconds()) std::abort();
    }
  }
  return 0;
}
