// The string catalogue: every user-visible text of the program, in Turkish and English.
//
// The texts live in i18n/strings.tsv (key <TAB> Turkish <TAB> English, one entry a line) and
// are built into the program; the table is parsed once, on first use, and never changes
// afterwards, so any thread may read it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace trv {

// Language codes in display order; "tr" is the default everywhere.
inline constexpr std::array<std::string_view, 2> LANGUAGES{"tr", "en"};
inline constexpr std::string_view DEFAULT_LANGUAGE = "tr";

// Index of `code` in LANGUAGES, absent for a code without texts.
std::optional<std::size_t> language_index(std::string_view code);

struct CatalogueEntry {
  std::string_view key;                             // ASCII "group.name"
  std::array<std::string_view, LANGUAGES.size()> texts;  // UTF-8, in LANGUAGES order
  std::string_view text(std::size_t language) const { return texts[language]; }
};

// The immutable catalogue, `STRINGS`. An empty value type: every instance reads the same
// process-wide table, so it can be a constant without static-initialisation-order trouble.
class StringCatalogue {
 public:
  // The entry of `key`, nullptr when the catalogue has no such key.
  const CatalogueEntry* find(std::string_view key) const;
  std::size_t size() const;
  // Entries in catalogue-file order.
  const std::vector<CatalogueEntry>& entries() const;
  auto begin() const { return entries().begin(); }
  auto end() const { return entries().end(); }
  // Lines of the catalogue file that could not be read (wrong field count, duplicate key);
  // zero for a healthy build, checked by the tests.
  std::size_t bad_lines() const;
};

inline constexpr StringCatalogue STRINGS{};

}  // namespace trv
