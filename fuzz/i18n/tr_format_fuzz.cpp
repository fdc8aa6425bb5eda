// Any text as a catalogue text or key: placeholder filling and lookup never crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "i18n/translator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // First line: the text; the rest: the value of the text parameter "s".
  const std::size_t nl = input.find('\n');
  const std::string_view text = input.substr(0, nl);
  const std::string_view value = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  double real = 0.0;
  if (size >= sizeof real) std::memcpy(&real, data, sizeof real);  // any bit pattern, NaN included
  const trv::TrParams params{{"s", value}, {"n", static_cast<std::int64_t>(size) - 100}, {"km", real},
                             {"x", std::string(value)}};
  (void)trv::format_text(text, params);
  static trv::Translator translator("en");
  (void)translator.tr(text, params);
  return 0;
}
