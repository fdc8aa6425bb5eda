/*
 * Looks up texts in the string catalogue, fills their placeholders and runs callbacks when the
 * active language changes. tr() finds the entry, picks a language with fallbacks and passes the
 * text to format_text(), which hands each placeholder to format_value(); when one fails, the
 * partly built output is dropped and the original text returned. The language code and the
 * subscriber list have separate mutexes, held one at a time and released before a callback runs,
 * so callbacks can call back into the translator.
 */
#include "i18n/translator.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"

namespace trv {
namespace {

std::shared_ptr<spdlog::logger> i18n_log() {
  static const auto l = logger("i18n");
  return l;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The presentation type of a format spec when it asks for a real ("f", "e", "g", "%" ...).
bool wants_real(std::string_view spec) {
  if (spec.empty()) return false;
  // The last character decides: ".2" ends in a digit and counts as a real, while ".2s" ends in a
  // letter and stays a text format.
  const char type = spec.back();
  if (type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' || type == 'G' || type == '%') {
    return true;
  }
  // A precision without a type (".2") also means a real for numbers.
  return spec.find('.') != std::string_view::npos && !(type >= 'a' && type <= 'z') && !(type >= 'A' && type <= 'Z');
}

// Widths and precisions beyond this are never meant for a message and would only let a
// stray text allocate without bound.
constexpr int MAX_SPEC_NUMBER = 255;

bool spec_numbers_sane(std::string_view spec) {
  // -1 means that no run of digits is open. The limit is tested after each digit, so the number
  // cannot overflow; "10.300" fails at 300.
  int number = -1;
  for (const char c : spec) {
    if (c >= '0' && c <= '9') {
      number = (number < 0 ? 0 : number) * 10 + (c - '0');
      if (number > MAX_SPEC_NUMBER) return false;
    } else {
      number = -1;
    }
  }
  return true;
}

// One value by one spec; false when the spec does not fit the value.
bool format_value(const TrValue& value, std::string_view spec, std::string& out) {
  if (!spec_numbers_sane(spec)) return false;
  try {
    if (const auto* s = std::get_if<std::string>(&value.value())) {
      if (spec.empty()) {
        out += *s;
        return true;
      }
      if (wants_real(spec)) {
        // A number that travelled as text (error parameters) still takes a real format.
        double d = 0.0;
        const char* first = s->data();
        const char* last = first + s->size();
        const auto [ptr, ec] = std::from_chars(first, last, d);
        // The whole text must be a number: "23.456" with ".1f" gives 23.5, but "12 km" is refused.
        if (ec != std::errc() || ptr != last) return false;
        return format_value(TrValue(d), spec, out);
      }
      // The inner format call only builds the pattern: the spec ">8" becomes "{:>8}".
      fmt::format_to(std::back_inserter(out), fmt::runtime(fmt::format("{{:{}}}", spec)), *s);
      return true;
    }
    if (const auto* i = std::get_if<std::int64_t>(&value.value())) {
      // fmt refuses a real type or a precision for an integer, so 12 with ".1f" is converted first
      // and prints as 12.0.
      if (wants_real(spec)) return format_value(TrValue(static_cast<double>(*i)), spec, out);
      if (spec.empty()) {
        fmt::format_to(std::back_inserter(out), "{}", *i);
      } else {
        fmt::format_to(std::back_inserter(out), fmt::runtime(fmt::format("{{:{}}}", spec)), *i);
      }
      return true;
    }
    const double d = std::get<double>(value.value());
    if (spec.empty()) {
      fmt::format_to(std::back_inserter(out), "{}", d);
    } else if (spec.back() == '%') {
      // A percentage: the number times 100 in fixed notation, then the percent sign.
      std::string fixed(spec);
      fixed.back() = 'f';
      // Without a precision six decimals are used: "%" becomes "f", then ".6f", and 0.25 prints as
      // 25.000000%. With ".0%" it prints as 25%.
      if (fixed.find('.') == std::string::npos) fixed.insert(fixed.size() - 1, ".6");
      fmt::format_to(std::back_inserter(out), fmt::runtime(fmt::format("{{:{}}}", fixed)), d * 100.0);
      out += '%';
    } else {
      fmt::format_to(std::back_inserter(out), fmt::runtime(fmt::format("{{:{}}}", spec)), d);
    }
    return true;
  } catch (const fmt::format_error&) {
    return false;
  }
}

}  // namespace

TrParams to_params(const std::map<std::string, std::string>& params) {
  TrParams out;
  for (const auto& [name, value] : params) out.emplace(name, TrValue(value));
  return out;
}

// Works in one pass from left to right. Inserted values are not scanned again, so braces inside a
// parameter come out as they are.
std::string format_text(std::string_view text, const TrParams& params) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      return std::string(text);  // a lone closing brace
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return std::string(text);
    const std::string_view field = text.substr(i + 1, close - i - 1);
    const std::size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    const std::string_view spec = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
    // The field ends at the first closing brace, so a nested "{x:{w}}" yields the spec "{w" and is
    // refused here.
    if (name.empty() || spec.find('{') != std::string_view::npos) return std::string(text);
    for (const char n : name) {
      if (!is_name_char(n)) return std::string(text);
    }
    const auto it = params.find(name);
    if (it == params.end()) return std::string(text);
    if (!format_value(it->second, spec, out)) return std::string(text);
    i = close + 1;
  }
  return out;
}

Translator::Translator(std::string_view language)
    : language_(language_index(language) ? std::string(language) : std::string(DEFAULT_LANGUAGE)) {}

std::string Translator::tr(std::string_view key, const TrParams& params) const {
  const CatalogueEntry* entry = STRINGS.find(key);
  if (!entry) {
    i18n_log()->debug("missing i18n key: {}", key);
    return std::string(key);
  }
  // One read of the active code: the whole text is in one language even during a switch.
  const std::optional<std::size_t> lang = language_index(language());
  std::string_view text = lang ? entry->text(*lang) : std::string_view();
  // Reached for an empty text or a code outside LANGUAGES, which assign_language() can store. The
  // dereference relies on "en" staying in LANGUAGES.
  if (text.empty()) text = entry->text(*language_index("en"));
  if (text.empty()) text = key;
  // format_text() is skipped here, so doubled braces stay doubled as well.
  if (params.empty()) return std::string(text);
  return format_text(text, params);
}

std::string Translator::tr(const Error& error) const {
  if (error.key().empty()) return error.what();
  return tr(error.key(), to_params(error.params()));
}

std::string Translator::tr_count(std::string_view key, std::int64_t n, TrParams params) const {
  params.insert_or_assign("n", n);
  if (n == 1) {
    const std::string one = std::string(key) + "_one";
    // The entry is looked up first because tr() would return the unknown "_one" key itself instead
    // of falling back to the plain entry.
    if (STRINGS.find(one) != nullptr) return tr(one, params);
  }
  return tr(key, params);
}

std::string Translator::language() const {
  // The code is returned by value, since a reference would be read after the lock is released,
  // while another thread may be changing the string.
  std::lock_guard lock(language_mutex_);
  return language_;
}

void Translator::set_language(std::string_view code) {
  if (!language_index(code)) return;
  {
    std::lock_guard lock(language_mutex_);
    // Comparison and change share one lock, so when two threads switch to the same code at once,
    // only the one that changes it notifies.
    if (language_ == code) return;
    language_ = std::string(code);
  }
  std::vector<std::pair<SubscriptionId, Callback>> callbacks;
  {
    std::lock_guard lock(subscribers_mutex_);
    // std::mutex is not recursive, so calling subscribe() from a callback under this lock would
    // lock it twice. A callback removed during the round is still called from the copy, so
    // whatever it uses must outlive the round.
    callbacks = subscribers_;
  }
  for (const auto& [id, callback] : callbacks) {
    try {
      callback();
    } catch (const std::exception& e) {
      i18n_log()->error("retranslate callback failed: {}", e.what());
    } catch (...) {
      i18n_log()->error("retranslate callback failed: unknown exception");
    }
  }
}

void Translator::assign_language(std::string_view code) {
  std::lock_guard lock(language_mutex_);
  language_ = std::string(code);
}

Translator::SubscriptionId Translator::subscribe(Callback callback) {
  SubscriptionId id = 0;
  {
    std::lock_guard lock(subscribers_mutex_);
    id = next_id_++;
    // Registered before the first render, so a switch arriving in between is not missed; the
    // callback may then run twice, even on two threads at once. It is stored as a copy because it
    // is still called below.
    subscribers_.emplace_back(id, callback);
  }
  // The first render; a failure here is logged like one during a switch and the
  // subscription stays, so the next switch retries.
  try {
    if (callback) callback();
  } catch (const std::exception& e) {
    i18n_log()->error("retranslate callback failed: {}", e.what());
  } catch (...) {
    i18n_log()->error("retranslate callback failed: unknown exception");
  }
  return id;
}

void Translator::unsubscribe(SubscriptionId id) {
  std::lock_guard lock(subscribers_mutex_);
  // Ids are handed out in rising order and not reused, so at most one element matches.
  const auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [id](const auto& s) { return s.first == id; });
  if (it != subscribers_.end()) subscribers_.erase(it);
}

std::size_t Translator::subscriber_count() const {
  std::lock_guard lock(subscribers_mutex_);
  return subscribers_.size();
}

Translator& default_translator() {
  // Built on first use, so a call during the static initialisation of another source file finds it
  // ready.
  static Translator instance;
  return instance;
}

std::string tr(std::string_view key, const TrParams& params) { return default_translator().tr(key, params); }

std::string tr(const Error& error) { return default_translator().tr(error); }

void set_language(std::string_view code) { default_translator().set_language(code); }

std::string current_language() { return default_translator().language(); }

}  // namespace trv
