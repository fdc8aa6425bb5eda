// Translator: picks the text of the active language from the catalogue, fills in named
// parameters and tells subscribers (the windows' re-render functions) when the language
// changes, so a switch takes effect at once without a restart. No UI toolkit: the command
// line, the pipeline and the report writers use the same object.
//
//   tr("val.base_too_far", {{"km", 23.456}})      // "... ~23.5 km ..."
//   tr("panel.done", {{"tagged", 12}, {"culled", 0}, {"skipped", 1}})
//
// Text lookup never fails: a missing key renders as the key itself, a missing parameter
// leaves the text with all its placeholders unfilled.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "i18n/strings.h"

namespace trv {

class Error;

// One parameter value: an integer, a real or a text. Implicit from the usual C++ types so
// parameter lists read naturally; bool and char are refused (they would print as numbers).
class TrValue {
 public:
  using Variant = std::variant<std::int64_t, double, std::string>;

  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
             !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>)
  TrValue(T v) : value_(from_integer(v)) {}  // NOLINT(google-explicit-constructor)
  template <std::floating_point T>
  TrValue(T v) : value_(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)
  TrValue(const char* s) : value_(std::string(s ? s : "")) {}  // NOLINT(google-explicit-constructor)
  TrValue(std::string s) : value_(std::move(s)) {}             // NOLINT(google-explicit-constructor)
  TrValue(std::string_view s) : value_(std::string(s)) {}      // NOLINT(google-explicit-constructor)
  TrValue(bool) = delete;
  TrValue(char) = delete;

  const Variant& value() const { return value_; }
  bool operator==(const TrValue&) const = default;

 private:
  template <typename T>
  static Variant from_integer(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      // Beyond the signed range the decimal text is kept as it is.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(v);
    }
    return static_cast<std::int64_t>(v);
  }
  Variant value_;
};

// Named parameters, name → value.
using TrParams = std::map<std::string, TrValue, std::less<>>;

// Parameters as carried by trv::Error (all texts).
TrParams to_params(const std::map<std::string, std::string>& params);

// Fills the placeholders of `text`: "{name}" or "{name:format}" with a number format such as
// ".1f" (the fmt/Python format mini-language); "{{" and "}}" stand for single braces. Integers
// print in decimal, reals in their shortest exact form (or by the format), texts as they are;
// a text that holds a number is formatted as a number when the placeholder asks for a real
// format. Parameters the text does not name are ignored. When the text names a parameter that
// is not given, a placeholder is malformed or a format does not fit its value, the text comes
// back unchanged.
std::string format_text(std::string_view text, const TrParams& params);

class Translator {
 public:
  using Callback = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  // An unknown code gives "tr".
  explicit Translator(std::string_view language = DEFAULT_LANGUAGE);
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // The text of `key` in the active language with `params` filled in; see the file comment.
  // Without parameters the text is returned as it stands, placeholders included.
  std::string tr(std::string_view key, const TrParams& params = {}) const;
  // A user-facing error: its catalogue key and parameters, or its message when it has no key.
  std::string tr(const Error& error) const;
  // A text about a count `n`, given to it as the parameter "n": the entry `key` + "_one" when
  // n is 1 and the catalogue has that entry, else `key` ("1 flight", "2 flights"). Turkish keeps
  // a noun singular after a numeral, so its two entries read alike.
  std::string tr_count(std::string_view key, std::int64_t n, TrParams params = {}) const;

  // The active language code; any thread.
  std::string language() const;
  // Switches to `code` and calls every subscriber once, in subscription order, on a copy of
  // the list (a callback may subscribe or unsubscribe; that counts from the next switch).
  // Unknown codes and the active code are ignored. A throwing callback is logged and skipped.
  void set_language(std::string_view code);
  // Start-up only: takes the stored code as it is (a hand-edited "de" renders in English),
  // without validation and without notifying anyone.
  void assign_language(std::string_view code);

  // Appends `callback` (duplicates allowed) and calls it once before returning, so a widget's
  // first render happens at subscription. The id removes exactly this subscription.
  SubscriptionId subscribe(Callback callback);
  // Removes the subscription; nothing when it is gone already.
  void unsubscribe(SubscriptionId id);
  std::size_t subscriber_count() const;

 private:
  mutable std::mutex language_mutex_;
  std::string language_;
  mutable std::mutex subscribers_mutex_;
  std::vector<std::pair<SubscriptionId, Callback>> subscribers_;
  SubscriptionId next_id_ = 1;
};

// The process-wide translator, language "tr" from start-up.
Translator& default_translator();
// The free forms act on the default translator.
std::string tr(std::string_view key, const TrParams& params = {});
std::string tr(const Error& error);
void set_language(std::string_view code);
std::string current_language();

}  // namespace trv
