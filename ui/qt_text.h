// The one crossing between the domain's UTF-8 strings and Qt's texts.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

#include "i18n/translator.h"

namespace trv::ui {

inline QString q(const std::string& s) { return QString::fromStdString(s); }
inline QString q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }
inline std::string s(const QString& text) { return text.toStdString(); }
inline std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdString()); }

// The catalogue text of `key` in the translator's active language.
inline QString qtr(const Translator& t, std::string_view key, const TrParams& params = {}) {
  return q(t.tr(key, params));
}

}  // namespace trv::ui
