// The one exception type for job-ending problems. A user-facing failure carries a catalogue
// key and its parameters so that the edge can render it in the active language; `what()`
// holds an English rendering for logs.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace trv {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(std::string key, std::map<std::string, std::string> params, const std::string& message)
      : std::runtime_error(message), key_(std::move(key)), params_(std::move(params)) {}
  const std::string& key() const { return key_; }  // empty for internal errors
  const std::map<std::string, std::string>& params() const { return params_; }

 private:
  std::string key_;
  std::map<std::string, std::string> params_;
};

}  // namespace trv
