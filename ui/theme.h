// The look of the window: Fusion, one palette and one style sheet built from it. Widgets carry
// object names ("card", "title", "muted", "primary", "accent", "bar_fixed", ...) that the sheet
// selects; no widget sets a colour of its own. Only the dark theme exists in this build; the
// other stored names fall back to it.
#pragma once

#include <QColor>
#include <QString>
#include <string>

class QApplication;

namespace trv::ui {

// Applies the named theme to the whole application.
void apply_theme(QApplication& app, const std::string& name);

// A colour of the active theme by role: "text", "muted", "accent", "bg", "card", "border".
QColor theme_color(const char* role);

}  // namespace trv::ui
