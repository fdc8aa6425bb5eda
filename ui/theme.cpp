#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <map>

namespace trv::ui {
namespace {

struct Colors {
  QString bg = "#0f172a", card = "#172033", field = "#0b1222", border = "#2a3650", text = "#e2e8f0",
          muted = "#8b9ab3", accent = "#14b8a6", accent_hover = "#0d9488", on_accent = "#04211e",
          fixed = "#22c55e", float_ = "#f59e0b", single = "#ef4444", selection = "#134e4a";
};

const Colors& colors() {
  static const Colors c;
  return c;
}

QString style_sheet(const Colors& c) {
  QString css = R"(
QMainWindow, QWidget#central { background: @bg; }
QToolTip { background: @card; color: @text; border: 1px solid @border; padding: 4px; }
QFrame#card { background: @card; border: 1px solid @border; border-radius: 8px; }
QFrame#card QLabel { background: transparent; }
QLabel#title { color: @text; font-size: 15px; font-weight: 600; }
QLabel#appTitle { color: @text; font-size: 20px; font-weight: 700; }
QLabel#muted { color: @muted; }
QLabel#accent { color: @accent; font-weight: 600; }
QLabel#resultLine { color: @text; font-weight: 600; }
QPushButton { background: @field; color: @text; border: 1px solid @border; border-radius: 6px;
              padding: 6px 12px; }
QPushButton:hover { border-color: @accent; }
QPushButton:disabled { color: @muted; background: @card; border-color: @card; }
QPushButton#primary { background: @accent; color: @on_accent; border: none; font-weight: 700; }
QPushButton#primary:hover { background: @accent_hover; }
QPushButton#primary:disabled { background: @border; color: @muted; }
QPushButton#iconBtn { font-size: 16px; padding: 4px 10px; }
QLineEdit, QComboBox { background: @field; color: @text; border: 1px solid @border; border-radius: 5px;
                       padding: 4px 6px; selection-background-color: @selection; }
QLineEdit:disabled, QComboBox:disabled { color: @muted; }
QComboBox QAbstractItemView { background: @card; color: @text; selection-background-color: @selection; }
QCheckBox { color: @text; spacing: 6px; }
QCheckBox:disabled { color: @muted; }
QListWidget, QTableWidget { background: @field; alternate-background-color: @card; color: @text;
                            border: 1px solid @border; border-radius: 5px; gridline-color: @border;
                            selection-background-color: @selection; selection-color: @text; }
QHeaderView::section { background: @card; color: @muted; border: none; border-bottom: 1px solid @border;
                       padding: 5px 6px; font-weight: 600; }
QTableCornerButton::section { background: @card; border: none; }
QProgressBar { background: @field; border: 1px solid @border; border-radius: 5px; color: @text;
               text-align: center; min-height: 18px; }
QProgressBar::chunk { background: @accent; border-radius: 4px; }
QProgressBar#bar_fixed::chunk { background: @fixed; }
QProgressBar#bar_float::chunk { background: @float; }
QProgressBar#bar_single::chunk { background: @single; }
QStatusBar { background: @card; color: @muted; border-top: 1px solid @border; }
QStatusBar QLabel { color: @muted; padding: 2px 10px; }
QSplitter::handle { background: transparent; }
QMenu { background: @card; color: @text; border: 1px solid @border; }
QMenu::item:selected { background: @selection; }
)";
  const std::map<QString, QString> vars{
      {"@bg", c.bg},        {"@card", c.card},     {"@field", c.field},       {"@border", c.border},
      {"@text", c.text},    {"@muted", c.muted},   {"@accent_hover", c.accent_hover},
      {"@accent", c.accent}, {"@on_accent", c.on_accent}, {"@fixed", c.fixed}, {"@float", c.float_},
      {"@single", c.single}, {"@selection", c.selection}};
  // Longest names first, so "@accent" does not eat the start of "@accent_hover".
  for (const char* name : {"@accent_hover", "@on_accent", "@selection", "@border", "@single", "@accent",
                           "@field", "@fixed", "@float", "@muted", "@card", "@text", "@bg"}) {
    css.replace(name, vars.at(name));
  }
  return css;
}

QPalette palette(const Colors& c) {
  QPalette p;
  p.setColor(QPalette::Window, QColor(c.bg));
  p.setColor(QPalette::WindowText, QColor(c.text));
  p.setColor(QPalette::Base, QColor(c.field));
  p.setColor(QPalette::AlternateBase, QColor(c.card));
  p.setColor(QPalette::Text, QColor(c.text));
  p.setColor(QPalette::Button, QColor(c.card));
  p.setColor(QPalette::ButtonText, QColor(c.text));
  p.setColor(QPalette::Highlight, QColor(c.accent));
  p.setColor(QPalette::HighlightedText, QColor(c.on_accent));
  p.setColor(QPalette::ToolTipBase, QColor(c.card));
  p.setColor(QPalette::ToolTipText, QColor(c.text));
  p.setColor(QPalette::PlaceholderText, QColor(c.muted));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(c.muted));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(c.muted));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(c.muted));
  return p;
}

}  // namespace

void apply_theme(QApplication& app, const std::string&) {
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setPalette(palette(colors()));
  app.setStyleSheet(style_sheet(colors()));
}

QColor theme_color(const char* role) {
  const Colors& c = colors();
  const std::string r = role;
  if (r == "text") return QColor(c.text);
  if (r == "muted") return QColor(c.muted);
  if (r == "accent") return QColor(c.accent);
  if (r == "bg") return QColor(c.bg);
  if (r == "card") return QColor(c.card);
  if (r == "border") return QColor(c.border);
  return QColor(c.text);
}

}  // namespace trv::ui
