/*
 * Reads satellite ids from raw text and keeps the two vectors of the flat epoch in step. Both text
 * readers go through split_sat, which checks the field and hands back the system letter and bare
 * digits; one then builds a number, the other a padded string. The epoch lookups by id start from
 * find and cut the satellite's slice out of obs by its first and count. add_sat maintains those
 * offsets, and the lookups and the equality rely on them.
 */
#include "rinex/types.h"

#include <algorithm>
#include <charconv>

namespace trv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_system_letter(char c) {
  switch (c) {
    case 'G': case 'R': case 'E': case 'C': case 'J': case 'S': case 'I':
      return true;
    default:
      return false;
  }
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

// The shared part of normalize_sat and SatId::parse: system letter and the digits of the
// number without leading zeros (empty when the field is not a satellite id).
struct SatParts {
  char sys = 0;
  std::string_view digits;  // no leading zeros, at least one digit, value > 0
};

// The digits returned are a view into scratch, so the caller's string must outlive the result and
// stay unchanged while it is read.
std::optional<SatParts> split_sat(std::string_view raw, char default_system, std::string& scratch) {
  // Tabs count as blanks.
  scratch.assign(raw);
  std::replace(scratch.begin(), scratch.end(), '\t', ' ');
  std::string_view s = trim_blanks(scratch);
  if (s.empty()) return std::nullopt;
  char sys = upper(s.front());
  std::string_view rest;
  if (sys >= '0' && sys <= '9') {
    // A single-system version-2 file writes only the number.
    sys = upper(default_system);
    rest = s;
  } else {
    rest = s.substr(1);
  }
  // This also checks a default letter put in for a bare number, so a default outside the seven
  // systems gives none.
  if (!is_system_letter(sys)) return std::nullopt;
  rest = trim_blanks(rest);
  // One plus sign may stand straight before the digits: "G+5" reads as 5, while "G+ 5" fails on
  // the blank in the loop below.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
  // Leading zeros are gone by now, so "000" has become "0" and this one comparison catches a zero
  // number.
  if (rest == "0") return std::nullopt;
  return SatParts{sys, rest};
}

}  // namespace

std::string SatId::to_string() const {
  std::string out(1, sys == 0 ? '?' : sys);
  if (prn < 10) out += '0';
  out += std::to_string(prn);
  return out;
}

std::optional<SatId> SatId::parse(std::string_view text, char default_system) {
  std::string scratch;
  const auto parts = split_sat(text, default_system, scratch);
  // With at most five digits from_chars cannot overflow, so its result needs no check. "G70000"
  // gets past here and is refused by the 16-bit limit below; normalize_sat has no such limit.
  if (!parts || parts->digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(parts->digits.data(), parts->digits.data() + parts->digits.size(), value);
  if (value == 0 || value > 0xFFFF) return std::nullopt;
  return SatId{parts->sys, static_cast<std::uint16_t>(value)};
}

std::optional<std::string> normalize_sat(std::string_view raw, char default_system) {
  std::string scratch;
  const auto parts = split_sat(raw, default_system, scratch);
  if (!parts) return std::nullopt;
  std::string out(1, parts->sys);
  if (parts->digits.size() < 2) out += '0';
  out += parts->digits;
  return out;
}

ObsCode::ObsCode(std::string_view text) {
  // c starts as zeros, so places not written stay NUL: "C1" leaves c[2] at 0 and size() gives 2.
  for (std::size_t i = 0; i < 3 && i < text.size(); ++i) c[i] = text[i];
}

const SatObs* EpochObs::find(SatId sat) const {
  for (const SatObs& s : sats) {
    if (s.sat == sat) return &s;
  }
  return nullptr;
}

// The span looks into obs, so a later add_sat or clear can leave it dangling.
std::span<const CodedObs> EpochObs::obs_of(SatId sat) const {
  const SatObs* s = find(sat);
  if (s == nullptr) return {};
  return obs_of(*s);
}

std::optional<ObsValue> EpochObs::get(SatId sat, ObsCode code) const {
  for (const CodedObs& o : obs_of(sat)) {
    if (o.code == code) return o.obs();
  }
  return std::nullopt;
}

void EpochObs::add_sat(SatId sat, std::span<const CodedObs> values) {
  // An empty list also leaves a satellite that is already present as it was; it does not remove
  // it.
  if (values.empty()) return;
  for (std::size_t i = 0; i < sats.size(); ++i) {
    if (sats[i].sat != sat) continue;
    // Replace in place: drop the old entries, insert the new ones at the same spot and
    // shift the later satellites' offsets.
    SatObs& s = sats[i];
    const auto first = obs.begin() + s.first;
    // values must not be a slice of this epoch's own obs, because the erase moves the entries it
    // would point to.
    obs.erase(first, first + s.count);
    obs.insert(obs.begin() + s.first, values.begin(), values.end());
    // Signed, since the new list may be shorter, and taken before count is overwritten: going from
    // 4 entries to 2 gives -2, and a later satellite's first moves from 10 to 8.
    const auto delta = static_cast<std::int64_t>(values.size()) - static_cast<std::int64_t>(s.count);
    s.count = static_cast<std::uint32_t>(values.size());
    for (std::size_t j = i + 1; j < sats.size(); ++j) {
      sats[j].first = static_cast<std::uint32_t>(static_cast<std::int64_t>(sats[j].first) + delta);
    }
    return;
  }
  sats.push_back(SatObs{sat, static_cast<std::uint32_t>(obs.size()), static_cast<std::uint32_t>(values.size())});
  obs.insert(obs.end(), values.begin(), values.end());
}

bool operator==(const EpochObs& a, const EpochObs& b) {
  if (!(a.time == b.time) || a.flag != b.flag || a.sats.size() != b.sats.size()) return false;
  for (std::size_t i = 0; i < a.sats.size(); ++i) {
    if (a.sats[i].sat != b.sats[i].sat) return false;
    const auto x = a.obs_of(a.sats[i]);
    const auto y = b.obs_of(b.sats[i]);
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
  }
  return true;
}

}  // namespace trv
