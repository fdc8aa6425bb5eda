/*
 * Parses the tab-separated text embedded in the program into one indexed table and answers the
 * catalogue's lookups from it. The first call that reaches table() runs build_table(); later calls
 * read the finished result, going from a key through a hash index to a position in the entry list.
 * Entries hold only views of strings owned by the same table, so it must not change after the
 * build. A line that does not fit is logged, counted and left out.
 */
#include "i18n/strings.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/log.h"

namespace trv {
namespace detail {
// Generated from strings.tsv at build time (embed_tsv.cmake).
extern const unsigned char STRINGS_TSV[];
extern const std::size_t STRINGS_TSV_SIZE;
}  // namespace detail

namespace {

// "\n" is a line break, "\t" a tab and "\\" a backslash; any other backslash stays as it is.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char next = field[i + 1];
      if (next == 'n' || next == 't' || next == '\\') {
        out += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
        // Skipping the second character keeps it from starting another escape: two backslashes and
        // an "n" give a backslash and the letter, not a line break.
        ++i;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Moving a table keeps the views valid, because the strings stay in the same heap block; the views
// in a copy would still point into the original.
struct Table {
  std::vector<std::string> storage;  // unescaped texts; stable once filled (reserved up front)
  std::vector<CatalogueEntry> entries;
  std::unordered_map<std::string_view, std::size_t> index;
  std::size_t bad_lines = 0;
};

Table build_table() {
  Table t;
  const std::string_view data(reinterpret_cast<const char*>(detail::STRINGS_TSV), detail::STRINGS_TSV_SIZE);
  // The extra one covers a last line without a line break; comments and blank lines count too, so
  // this is an upper bound.
  const std::size_t line_count = static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  // Every entry stores its key and one text per language; reserving keeps the views valid.
  t.storage.reserve(line_count * (1 + LANGUAGES.size()));
  t.entries.reserve(line_count);

  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < data.size()) {
    std::size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) eol = data.size();
    std::string_view line = data.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    // A checkout with Windows line ends still reads the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    std::array<std::string_view, 1 + LANGUAGES.size()> fields{};
    std::size_t n = 0;
    std::size_t start = 0;
    bool too_many = false;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      const std::string_view field = line.substr(start, tab == std::string_view::npos ? line.npos : tab - start);
      // Checked before storing: a tab after the last text opens a fourth, empty field, and the
      // line is rejected.
      if (n == fields.size()) {
        too_many = true;
        break;
      }
      fields[n++] = field;
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (too_many || n != fields.size() || fields[0].empty()) {
      ++t.bad_lines;
      logger("i18n")->error("string catalogue line {}: expected key and {} texts", line_no, LANGUAGES.size());
      continue;
    }
    CatalogueEntry entry;
    entry.key = t.storage.emplace_back(fields[0]);
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) entry.texts[i] = t.storage.emplace_back(unescape(fields[i + 1]));
    // The first entry of a key wins; the strings of a rejected duplicate stay in storage, within
    // the reserved room.
    if (t.index.count(entry.key)) {
      ++t.bad_lines;
      logger("i18n")->error("string catalogue line {}: duplicate key {}", line_no, entry.key);
      continue;
    }
    t.index.emplace(entry.key, t.entries.size());
    t.entries.push_back(entry);
  }
  return t;
}

const Table& table() {
  static const Table t = build_table();
  return t;
}

}  // namespace

std::optional<std::size_t> language_index(std::string_view code) {
  for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
    if (LANGUAGES[i] == code) return i;
  }
  return std::nullopt;
}

const CatalogueEntry* StringCatalogue::find(std::string_view key) const {
  const Table& t = table();
  const auto it = t.index.find(key);
  return it == t.index.end() ? nullptr : &t.entries[it->second];
}

std::size_t StringCatalogue::size() const { return table().entries.size(); }

const std::vector<CatalogueEntry>& StringCatalogue::entries() const { return table().entries; }

std::size_t StringCatalogue::bad_lines() const { return table().bad_lines; }

}  // namespace trv
