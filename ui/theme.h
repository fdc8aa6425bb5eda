// The look of the whole desktop: the Fusion widget style beneath one application style sheet,
// produced from one template and one palette per theme, so every theme changes together when
// the template does. Widgets only choose object names ("card", "title", "accent", "muted",
// "primary", "iconBtn", "bar_fixed", ...); code that paints by hand asks `pal` for a colour.
#pragma once

#include <QColor>
#include <QString>
#include <array>
#include <string>
#include <string_view>

class QApplication;

namespace trv::ui {

struct Theme {
  const char* code;          // stored in the settings: "dark", "light", "ocean"
  const char* display_name;  // shown in the theme choice, the same in every language
};

// The themes in the order of the theme choice.
inline constexpr std::array<Theme, 3> TEMALAR{{
    {"dark", "TRV Gece"},
    {"light", "TRV G\u00FCnd\u00FCz"},
    {"ocean", "Okyanus"},
}};

// The complete style sheet of a theme; an unknown code gives the night ("dark") sheet. Side
// effect: the active palette becomes that theme's palette (`pal` reads it).
QString stylesheet(const std::string& code = "dark");

// The active palette's colour for an entry ("bg", "panel", "panel2", "line", "text", "muted",
// "accent", "accent2", "input", "hover", "danger", "sel_text"), or `fallback` when the entry is
// unknown or no style sheet has been produced yet.
QString pal(std::string_view entry, const QString& fallback = QStringLiteral("#888888"));
inline QColor pal_color(std::string_view entry) { return QColor(pal(entry)); }

// Fusion, a matching QPalette (for what Fusion draws beneath the sheet: radio marks, arrows,
// placeholder text) and the theme's style sheet, applied to the whole application at once, so
// every open window restyles.
void apply_theme(QApplication& app, const std::string& code);

// WCAG contrast ratio of two opaque colours (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);

}  // namespace trv::ui
