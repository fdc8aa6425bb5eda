// A problem a reader of an outside file met and went past (damaged bytes, a cut compressed
// stream, records it could not use). It travels as a catalogue key with its parameters, so the
// edge renders it in the active language, and carries an English rendering for logs.
#pragma once

#include <map>
#include <string>

namespace trv {

struct InputWarning {
  std::string key;                              // catalogue key, e.g. "input.tail_zeros"
  std::map<std::string, std::string> params;    // "file", "offset", "bytes", ...
  std::string message;                          // English, for logs

  bool operator==(const InputWarning&) const = default;
};

}  // namespace trv
