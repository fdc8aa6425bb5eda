/*
 * Turns a theme code into the look of the application. `stylesheet` picks a palette, records it as
 * the active one and fills the named places of a single template with its colours. `apply_theme`
 * sets the Fusion style, asks for that sheet and builds the matching QPalette from the palette
 * just recorded. `pal` reads the same shared record for code that paints by hand, and
 * `contrast_ratio` stands apart, working on two colours alone.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/data_dir.h"
#include "ui/qt_text.h"

namespace trv::ui {
namespace {

using Palette = std::map<std::string, QString, std::less<>>;

// The three palettes carry the same twelve entry names, and a new theme needs them all:
// `qt_palette` reads its entries with `at`, which throws when one is absent, while `stylesheet`
// would leave the placeholder standing in the sheet. The `std::less<>` comparator lets `find` take
// a string_view without building a std::string.
const std::map<std::string, Palette, std::less<>>& palettes() {
  static const std::map<std::string, Palette, std::less<>> all{
      {"dark",
       {{"bg", "#0b1220"}, {"panel", "#111a2c"}, {"panel2", "#16213a"}, {"line", "#1e293b"},
        {"text", "#e2e8f0"}, {"muted", "#94a3b8"}, {"accent", "#14b8a6"}, {"accent2", "#0d9488"},
        {"input", "#0e1626"}, {"hover", "#1b2740"}, {"danger", "#ef4444"}, {"sel_text", "#04121f"}}},
      {"light",
       {{"bg", "#eef1f6"}, {"panel", "#ffffff"}, {"panel2", "#f4f6fa"}, {"line", "#d9e0ea"},
        {"text", "#0f172a"}, {"muted", "#5b687e"}, {"accent", "#0b7a99"}, {"accent2", "#096480"},
        {"input", "#ffffff"}, {"hover", "#e3eaf3"}, {"danger", "#c2352f"}, {"sel_text", "#ffffff"}}},
      {"ocean",
       {{"bg", "#070d1c"}, {"panel", "#0c1630"}, {"panel2", "#122042"}, {"line", "#1f3463"},
        {"text", "#dbe6fb"}, {"muted", "#8a9fc9"}, {"accent", "#5b9dff"}, {"accent2", "#2f6fe0"},
        {"input", "#0a1328"}, {"hover", "#17294f"}, {"danger", "#ef5b6b"}, {"sel_text", "#04101f"}}},
  };
  return all;
}

// The palette of the sheet produced last; empty until then. UI thread only.
std::optional<Palette>& active_palette() {
  static std::optional<Palette> active;
  return active;
}

#ifdef __APPLE__
constexpr const char* FONT_RULE = "";
#else
constexpr const char* FONT_RULE = "font-family: 'Segoe UI', sans-serif;";
#endif

// {name} is a palette entry, {font_rule} the font declaration, {check_url} the check mark.
// Status colours (#10b981, #f59e0b, #ef4444) are the report's and the same in every theme.
constexpr const char* TEMPLATE = R"(QWidget { background: {bg}; color: {text}; {font_rule} font-size: 13px; }
QMainWindow, QDialog { background: {bg}; }
QFrame#card { background: {panel}; border: 1px solid {line}; border-radius: 12px; }
QLabel { background: transparent; }
QLabel#title { font-size: 17px; font-weight: 700; }
QLabel#accent { color: {accent}; font-weight: 600; }
QLabel#muted { color: {muted}; }
QLabel#logo { background: qlineargradient(x1:0,y1:0,x2:1,y2:1, stop:0 {accent}, stop:1 #0ea5e9); color: {sel_text}; font-weight: 800; font-size: 15px; border-radius: 10px; padding: 6px 10px; }
QPushButton { background: {panel2}; border: 1px solid {line}; border-radius: 8px; padding: 7px 16px; }
QPushButton:hover { background: {hover}; border-color: {accent}; }
QPushButton:disabled { color: {muted}; }
QPushButton#primary { background: {accent}; color: {sel_text}; font-weight: 700; border: none; padding: 10px 22px; font-size: 14px; }
QPushButton#primary:hover { background: {accent2}; }
QPushButton#primary:disabled { background: {line}; color: {muted}; }
QPushButton:focus { outline: none; border-color: {accent}; }
QPushButton#primary:focus { border: 2px solid {text}; padding: 8px 20px; }
QPushButton#iconBtn { font-size: 17px; padding: 2px; min-width: 32px; max-width: 32px; min-height: 32px; max-height: 32px; }
QComboBox, QLineEdit, QDoubleSpinBox, QSpinBox { background: {input}; border: 1px solid {line}; border-radius: 8px; padding: 5px 9px; selection-background-color: {accent}; selection-color: {sel_text}; }
QComboBox:hover, QLineEdit:focus { border-color: {accent}; }
QComboBox QAbstractItemView { background: {panel}; border: 1px solid {line}; selection-background-color: {accent}; selection-color: {sel_text}; }
QTreeWidget, QTableWidget, QListWidget, QTextEdit { background: {panel}; border: 1px solid {line}; border-radius: 10px; alternate-background-color: {panel2}; }
QHeaderView::section { background: {panel2}; color: {muted}; border: none; border-bottom: 1px solid {line}; padding: 6px; font-weight: 600; }
QTableWidget::item:selected, QTreeWidget::item:selected { background: {accent}; color: {sel_text}; }
QProgressBar { background: {input}; border: 1px solid {line}; border-radius: 8px; text-align: center; min-height: 18px; color: {text}; }
QProgressBar::chunk { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 {accent2}, stop:1 {accent}); border-radius: 7px; }
QProgressBar#bar_fixed::chunk { background: #10b981; border-radius: 7px; }
QProgressBar#bar_float::chunk { background: #f59e0b; border-radius: 7px; }
QProgressBar#bar_single::chunk { background: #ef4444; border-radius: 7px; }
QCheckBox { spacing: 8px; }
QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px; border: 1.5px solid {muted}; background: {input}; }
QCheckBox::indicator:hover { border-color: {accent}; }
QCheckBox::indicator:checked { background: {accent}; border-color: {accent}; image: url("{check_url}"); }
QTableWidget::indicator, QTreeWidget::indicator, QListWidget::indicator { width: 17px; height: 17px; border-radius: 5px; border: 1.5px solid {muted}; background: {input}; }
QTableWidget::indicator:hover, QTreeWidget::indicator:hover, QListWidget::indicator:hover { border-color: #10b981; }
QTableWidget::indicator:checked, QTreeWidget::indicator:checked, QListWidget::indicator:checked { background: #10b981; border-color: #10b981; image: url("{check_url}"); }
QMenuBar { background: {bg}; }
QMenuBar::item { padding: 6px 10px; }
QMenuBar::item:selected { background: {hover}; border-radius: 6px; }
QMenu { background: {panel}; border: 1px solid {line}; }
QMenu::item:selected { background: {accent}; color: {sel_text}; }
QToolTip { background: {panel2}; color: {text}; border: 1px solid {accent}; border-radius: 6px; padding: 6px 8px; }
QStatusBar { background: {panel}; color: {muted}; border-top: 1px solid {line}; }
QScrollBar:vertical { background: transparent; width: 10px; }
QScrollBar::handle:vertical { background: {line}; border-radius: 5px; min-height: 30px; }
QScrollBar::handle:vertical:hover { background: {accent}; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; }
QSplitter::handle { background: {line}; width: 2px; }
QFrame#card QLabel, QFrame#card QCheckBox, QFrame#card QRadioButton { background: transparent; }
QRadioButton { spacing: 8px; background: transparent; }
QRadioButton::indicator { width: 16px; height: 16px; border-radius: 9px; border: 1.5px solid {muted}; background: {input}; }
QRadioButton::indicator:hover { border-color: {accent}; }
QRadioButton::indicator:checked { background: qradialgradient(cx:0.5,cy:0.5,radius:0.5,fx:0.5,fy:0.5, stop:0 {accent}, stop:0.45 {accent}, stop:0.55 {input}, stop:1 {input}); border-color: {accent}; }
QLabel:disabled, QCheckBox:disabled, QRadioButton:disabled, QComboBox:disabled, QLineEdit:disabled, QHeaderView::section:disabled { color: {muted}; }
QCheckBox::indicator:disabled, QTableWidget::indicator:disabled { border-color: {muted}; }
QLineEdit:read-only { color: {muted}; }
QTableWidget QLineEdit { border-radius: 0; padding: 0 4px; border: 1px solid {accent}; }
QScrollBar:horizontal { background: transparent; height: 10px; }
QScrollBar::handle:horizontal { background: {line}; border-radius: 5px; min-width: 30px; }
QScrollBar::handle:horizontal:hover { background: {accent}; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }
QTableCornerButton::section { background: {panel2}; border: none; }
QLabel#notice { color: {danger}; }
)";

// The path ends up inside url("...") in the sheet, where a backslash would start an escape, so it
// is written with forward slashes on Windows too. When the asset is not found the result is empty
// and a checked box shows only its fill colour.
QString check_url() {
  const auto file = find_asset_file("tik.svg");
  return file.empty() ? QString() : q(file.generic_string());
}

QPalette qt_palette(const Palette& p) {
  const auto c = [&](const char* name) { return QColor(p.at(name)); };
  QPalette out;
  out.setColor(QPalette::Window, c("bg"));
  out.setColor(QPalette::WindowText, c("text"));
  out.setColor(QPalette::Base, c("input"));
  out.setColor(QPalette::AlternateBase, c("panel2"));
  out.setColor(QPalette::Text, c("text"));
  out.setColor(QPalette::Button, c("panel2"));
  out.setColor(QPalette::ButtonText, c("text"));
  out.setColor(QPalette::Highlight, c("accent"));
  out.setColor(QPalette::HighlightedText, c("sel_text"));
  out.setColor(QPalette::ToolTipBase, c("panel2"));
  out.setColor(QPalette::ToolTipText, c("text"));
  out.setColor(QPalette::PlaceholderText, c("muted"));
  out.setColor(QPalette::Link, c("accent"));
  // This has to come last. A role set without a group applies to the active, inactive and disabled
  // groups alike, so the calls above would overwrite the muted colour if the disabled group were
  // set before them.
  for (auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    out.setColor(QPalette::Disabled, role, c("muted"));
  }
  return out;
}

// Undoes the sRGB curve for one colour part from 0 to 1, giving linear light. Very dark values lie
// on the straight piece, the rest follow the power: 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
double channel(double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The weights add up to 1, so black gives 0 and white 1; green counts most because the eye is most
// sensitive to it. Alpha is not read, which is why the colours have to be opaque.
double luminance(const QColor& c) {
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

// Works in two stages: plain replacement for the two places that are not palette entries, then one
// pass over the text for the palette names. The fallback lookup is dereferenced unchecked, so
// "dark" has to stay in `palettes`.
QString stylesheet(const std::string& code) {
  const auto& all = palettes();
  auto it = all.find(code);
  if (it == all.end()) it = all.find("dark");
  const Palette& p = it->second;
  active_palette() = p;
  QString css = QString::fromUtf8(TEMPLATE);
  // These two go first: their names also fit the placeholder pattern, but no palette has an entry
  // for them, so the pass below would leave them in the sheet as they stand.
  css.replace("{font_rule}", QString::fromUtf8(FONT_RULE));
  css.replace("{check_url}", check_url());
  // Matches a name only when both braces touch it, as in `{panel2}`. The braces that open the
  // sheet's own blocks are followed by a space, so they pass through untouched.
  static const QRegularExpression placeholder(R"(\{([a-z_0-9]+)\})");
  QString out;
  out.reserve(css.size());
  qsizetype last = 0;
  // The result grows in a second string, so match offsets into `css` stay valid. In `color:
  // {text};` with the dark palette the match spans 7 to 13: `color: ` is copied, `#e2e8f0` is
  // added, `last` becomes 13 and the next copy starts at the semicolon.
  for (auto m = placeholder.globalMatch(css); m.hasNext();) {
    const auto match = m.next();
    out += css.mid(last, match.capturedStart() - last);
    const auto entry = p.find(match.captured(1).toStdString());
    out += entry != p.end() ? entry->second : match.captured(0);
    last = match.capturedEnd();
  }
  out += css.mid(last);
  return out;
}

// Callers get a copy of the colour, so a value kept by a widget does not follow a later theme
// change and has to be asked for again.
QString pal(std::string_view entry, const QString& fallback) {
  const auto& active = active_palette();
  if (!active) return fallback;
  const auto it = active->find(entry);
  return it != active->end() ? it->second : fallback;
}

void apply_theme(QApplication& app, const std::string& code) {
  if (app.style() == nullptr || app.style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
    app.setStyle(QStyleFactory::create("Fusion"));
  }
  // Has to run before the next line: this call fills `active_palette`, and dereferencing that
  // record while it is empty would be undefined behaviour.
  const QString css = stylesheet(code);
  app.setPalette(qt_palette(*active_palette()));
  app.setStyleSheet(css);
}

// The lighter colour goes on top whichever way the arguments come, so the result is at least 1.
// The added 0.05 keeps black from dividing by zero: black and white give 1.05 / 0.05 = 21, two
// equal colours give 1.
double contrast_ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace trv::ui
